// The review window's work off the GUI thread: thumbnails of the listed photos, and turning the
// photos the user chose. Each job runs on threads of its own that touch nothing but the job's
// shared state; the window polls it. Destroying a job object never waits: its threads finish the
// photo in hand and end on their own (review_work_in_progress() tells when they have).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec/thumbnail.h"
#include "engine/photo.h"
#include "engine/platform/platform.h"
#include "run/review_file.h"

namespace tiltora {

// Why a photo of the list is not offered for turning because it changed after the run.
inline constexpr std::string_view REVIEW_PHOTO_CHANGED_MESSAGE =
    "The photo was changed after it was checked, so it was left alone.";

// True while a thread of any review job still runs. Any thread.
bool review_work_in_progress() noexcept;

// A time of `identity` to compare with another file's modification time: the later of its
// modification and status change times (a file written with its old times kept still counts as
// changed where the system keeps a change time).
std::int64_t latest_time(const platform::FileIdentity& identity);

struct ThumbnailResult {
    enum class State {
        shown,    // `thumbnail` and `identity` hold what the user sees
        changed,  // the photo changed after the review list was written
        failed,   // `reason` says why no picture could be made
    };
    std::size_t index = 0;
    State state = State::failed;
    std::optional<platform::FileIdentity> identity;
    Thumbnail thumbnail;
    std::string reason;
};

class ThumbnailMaker {
  public:
    // Makes the thumbnails of `photos` (an empty path: none for that index) on `threads` threads,
    // each at most `max_side` pixels. A photo whose latest_time() is later than `list_time` is
    // reported as changed (nullopt: no such check).
    ThumbnailMaker(std::vector<std::filesystem::path> photos, int max_side,
                   std::optional<std::int64_t> list_time, int threads);
    // The same with a time for each photo (the lists of several folders were written at
    // different times).
    ThumbnailMaker(std::vector<std::filesystem::path> photos, int max_side,
                   std::vector<std::optional<std::int64_t>> list_times, int threads);
    ~ThumbnailMaker();
    ThumbnailMaker(const ThumbnailMaker&) = delete;
    ThumbnailMaker& operator=(const ThumbnailMaker&) = delete;

    // The photos still waiting are made from `index` on first (the rows in view), then the rest.
    void prefer_from(std::size_t index);
    // The thumbnails finished since the last call.
    std::vector<ThumbnailResult> take_results();
    // Whether every thumbnail has been made and taken.
    bool done() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// The file that the user saw is the one turned: throws std::runtime_error with
// REVIEW_PHOTO_CHANGED_MESSAGE unless `photo` still has identity `seen`, then reads it and turns
// it by `correction` with turn_in_place (which checks the identity again under its lock).
void turn_reviewed_photo(const std::filesystem::path& photo, const platform::FileIdentity& seen,
                         int correction);
// turn_reviewed_photo's checks and reading, without the turn: the photo as read, for
// turn_in_place by `correction`.
JudgedPhoto read_reviewed_photo(const std::filesystem::path& photo,
                                const platform::FileIdentity& seen);

struct ReviewTurn {
    std::size_t index = 0;  // the entry's place in the list, for the caller
    std::filesystem::path photo;
    platform::FileIdentity seen;
    int correction = 0;    // 90, 180, -90; 0 turns nothing but takes the entry off the list
    std::string line;      // the entry's line in the review list
    std::size_t list = 0;  // which of the lists given to ReviewApply holds the entry
};

struct ReviewOutcome {
    std::size_t index = 0;
    bool done = false;   // turned (or, for correction 0, taken off the list)
    std::string reason;  // why not, when not done
};

// What the photos that Apply reads side by side may hold together: their files while they are
// read, and their turns computed ahead (about 70 MB for a 12-megapixel JPEG). At least one photo
// is read at a time, whatever its size.
inline constexpr std::uint64_t REVIEW_AHEAD_BUDGET = 512ull << 20;

class ReviewApply {
  public:
    // Turns the photos in order on a thread of its own; then takes the entries that were done off
    // the review list at `list` (remove_from_review_list, with `entries` as read before). The
    // photos are read, and their JPEG turns computed (compute_turn_ahead), as many at a time as
    // `threads` and REVIEW_AHEAD_BUDGET allow; the files are changed one at a time, in order.
    ReviewApply(std::filesystem::path list, std::vector<ReviewEntry> entries,
                std::vector<ReviewTurn> turns, std::size_t threads = 1);
    // A review list and its entries as read before.
    struct List {
        std::filesystem::path path;
        std::vector<ReviewEntry> entries;
    };
    // The same for the lists of several folders: each turn names its list, and each list that
    // had turns is brought up to date at the end.
    ReviewApply(std::vector<List> lists, std::vector<ReviewTurn> turns, std::size_t threads = 1);
    // Stops after the photo in hand; the list is still brought up to date on the way out.
    ~ReviewApply();
    ReviewApply(const ReviewApply&) = delete;
    ReviewApply& operator=(const ReviewApply&) = delete;

    struct Progress {
        std::size_t finished = 0;  // photos dealt with so far
        std::size_t total = 0;
        std::vector<ReviewOutcome> outcomes;  // since the last poll
        bool over = false;                    // every photo dealt with and the list written
        std::string list_failure;  // when over: why a list could not be written (each, by path)
    };
    Progress poll();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tiltora
