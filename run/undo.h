// Undo of a folder's last run that turned photos. Each such run keeps a journal and the original
// of every photo it turned in UNDO_FOLDER_NAME inside the photo folder: a second hard link to the
// original file where the file system has them (no byte is copied), else a copy. The folder is on
// the photos' own volume, so a link is always possible where the file system supports links, and
// the listing of a run never lists it (it is a folder, not a photo).
//
// Crash safety: the kept original and the journal's entry for a photo are on disk before the
// photo's rename. An entry whose photo is still the original file (the run was killed before the
// rename, or the rename refused a photo another program saved) counts as not turned.
//
// The journal of a folder is replaced when the next run turns its first photo; a run that turns
// nothing leaves it. One lock file in the undo folder keeps a run, an undo and a forget on the same
// folder one after the other, in this process or another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file/replace.h"

namespace tiltora {

inline constexpr std::string_view UNDO_FOLDER_NAME = ".tiltora-undo";

inline constexpr std::string_view NOTHING_TO_UNDO_MESSAGE =
    "There is no run to undo in this folder.";

// The undo folder is this user's alone: a link, a reparse point, a folder of another user's or
// one that others may change is never used (another user of a shared folder may have made it).
inline constexpr std::string_view UNSAFE_UNDO_FOLDER_MESSAGE =
    "The undo folder \".tiltora-undo\" in this folder is not yours alone (it is a link, belongs "
    "to another user, or other users may change it), so it was not used. Delete it to have undo "
    "in this folder again.";
inline constexpr std::string_view ANOTHER_COPY_MESSAGE =
    "Another copy of Tiltora is working on this folder. Try again when it has finished.";

namespace detail {
// Tests turn hard links off to exercise the copy that file systems without links get.
extern bool hard_links_enabled;
}  // namespace detail

// The journal of one run, filled in by its turns (turn_in_place with this object as hooks). It
// touches the folder only when the run is about to turn its first photo: prepare_turn() then
// takes the folder's undo lock, held until this object is destroyed, and when the first turn
// reaches its rename the previous journal goes and a new one begins. One turn at a time; any one
// thread at a time.
class UndoJournal final : public ReplaceHooks {
  public:
    explicit UndoJournal(std::filesystem::path folder);
    ~UndoJournal() override;
    UndoJournal(const UndoJournal&) = delete;
    UndoJournal& operator=(const UndoJournal&) = delete;

    // Call before each turn, with its correction (for the record), before the turn takes the
    // photo's lock: the first call waits for the undo lock (another run, undo or forget of the
    // folder), and a photo's lock is never held while waiting for it. Throws std::runtime_error
    // when the undo folder cannot be made; the photo must then not be turned.
    void prepare_turn(int correction);

    // Takes the folder's undo lock (if this object does not hold it yet), held until this
    // object is destroyed, without beginning a journal: for work on the folder's files that
    // other runs of it must not do at the same time. Throws std::system_error.
    void hold_folder();

    // Keeps the original (link or copy) and makes the entry durable. A failure here fails the
    // turn: no photo is turned without its original kept.
    void before_replace(const std::filesystem::path& photo, platform::LockedFile& held,
                        const platform::FileIdentity& checked,
                        const std::filesystem::path& temp) override;
    // Records the identity the photo has after the rename.
    void after_replace(const std::filesystem::path& photo) noexcept override;
    // Records the review list the run has just written into the folder (or that it left none),
    // so that an undo gives back the list from before the run only while that list is still
    // the one this run left.
    void after_review_list() noexcept;

    // Why this run keeps no undo (the folder's undo folder is not the user's own), or empty.
    // The run's turns then go on without keeping their originals.
    const std::string& no_undo_reason() const noexcept;
    // Whether a file's identity differs from `recorded` only by the status change that keeping
    // an original gave it (a second link to a photo with several names): its content is as
    // it was read.
    bool status_changed_by_undo(const platform::FileIdentity& recorded,
                                const platform::FileIdentity& now) const noexcept;

    // Photos whose rename this run has done, and the bytes their kept originals hold.
    std::uint64_t turned() const noexcept;
    std::uint64_t kept_bytes() const noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// What the folder's journal can still give back: the photos it records as turned whose original
// is kept, and the bytes those originals hold. Zero and zero without a journal. Never throws.
struct UndoSize {
    std::uint64_t photos = 0;
    std::uint64_t kept_bytes = 0;
};
UndoSize undo_size(const std::filesystem::path& folder) noexcept;

struct UndoResult {
    std::uint64_t restored = 0;
    std::vector<std::string> changed;  // names of photos changed since the run, left as they are
    std::vector<std::string> failed;   // "name: reason" of photos that could not be given back
    bool review_list_left = false;     // the review list was changed since the run: it stays
};

// Gives back every photo of the folder's last journal whose file is still the one the run wrote
// (identity and SHA-256 of the content checked), by a durable atomic replace with the original's
// content, times and permission bits, and puts back the review list as it was before that run.
// A photo changed since is left alone and named in the result. When every photo was given back
// the journal and its originals are deleted; otherwise they stay, for another try. Killed at any
// moment, every photo is the run's version or the original, and undoing again finishes the job.
// Throws std::runtime_error(NOTHING_TO_UNDO_MESSAGE) without a journal, and on a damaged one.
UndoResult undo_last_run(const std::filesystem::path& folder);

// Deletes the folder's journal and the originals it keeps; the photos stay as they are. Nothing
// happens without a journal. Throws std::system_error.
void forget_undo(const std::filesystem::path& folder);

// SHA-256 of a file's content. Throws std::system_error when it cannot be read.
platform::Sha256::Digest file_digest(const std::filesystem::path& file);

// The file `name` of the folder's undo folder, read as the undo data is (never through a link,
// only from an undo folder of this user's own, at most `max_bytes`): nullopt when it is not
// there or cannot be read so. Never throws.
std::optional<std::vector<std::uint8_t>> read_undo_file(const std::filesystem::path& folder,
                                                        const std::filesystem::path& name,
                                                        std::uint64_t max_bytes);
// Replaces the file `name` of the folder's undo folder (made for this user alone if needed) with
// `data`, owner-only, flushed, in one atomic rename. The caller holds the folder's undo lock.
// Throws std::runtime_error.
void write_undo_file(const std::filesystem::path& folder, const std::filesystem::path& name,
                     std::span<const std::byte> data);

// The name of the record of checked photos in the undo folder (run/checked_record.h), which the
// replacement of the undo data leaves in place.
inline constexpr std::string_view CHECKED_RECORD_NAME = "checked";

// "Undo keeps 1.2 GB of originals until the next run of this folder; …"
std::string undo_space_text(std::uint64_t kept_bytes);
// `text` (valid UTF-8) with every control character written as \xHH, for names that come from
// the undo record or the review list: a name may carry terminal escapes.
std::string shown_name(std::string_view text);
// The lines that tell the user what an undo did.
std::vector<std::string> undo_report_lines(const UndoResult& result);

}  // namespace tiltora
