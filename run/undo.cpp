#include "run/undo.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "engine/rotate.h"
#include "run/review_list.h"
#include "run/text.h"
#include "run/worker.h"

namespace tiltora {

namespace fs = std::filesystem;

namespace detail {
bool hard_links_enabled = true;
}  // namespace detail

namespace {

using Digest = platform::Sha256::Digest;

// The undo folder's files. The kept originals carry no photo extension, so that photo libraries
// which index hidden folders do not show them as duplicates.
constexpr std::string_view JOURNAL_NAME = "journal";
constexpr std::string_view JOURNAL_NEW_NAME = "journal.new";
constexpr std::string_view LOCK_NAME = "lock";  // never deleted: see platform::FileLock
constexpr std::string_view REVIEW_BEFORE_NAME = "review-before";
constexpr std::string_view REVIEW_RESTORE_NAME = "review-restore";
constexpr std::string_view KEPT_SUFFIX = ".original";
constexpr std::string_view STAMP_SUFFIX = ".times";

constexpr std::string_view HEADER = "TILTORA UNDO 1";
constexpr std::string_view DAMAGED_MESSAGE =
    "The undo record of this folder is damaged, so nothing was changed.";

fs::path undo_dir(const fs::path& folder) {
    return folder / UNDO_FOLDER_NAME;
}

fs::path kept_path(const fs::path& dir, std::uint64_t index) {
    return dir / (std::to_string(index) + std::string(KEPT_SUFFIX));
}

// --- Journal lines ---------------------------------------------------------------------------
//
//   TILTORA UNDO 1
//   review none|kept
//   turn INDEX NAME CORRECTION link|copy ORIGINAL KEPT WRITTEN WRITTEN_SHA256 ORIGINAL_SHA256|-
//        PERMS .
//   placed INDEX IDENTITY .
//   dropped INDEX .          (the turn failed after its entry: the photo was never renamed)
//
// Fields are separated by one space; NAME is the hex of the file name's native code units;
// an identity is five numbers (device, file, size, modified, changed); PERMS the original's
// permission bits as std::filesystem numbers them. Every line ends with " ."
// and a line end, so a line cut short by a crash is recognised and ignored.

constexpr char HEX[] = "0123456789abcdef";

std::string hex_of(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> bytes_of(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(hex.size() / 2);
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (std::size_t k = 0; k < hex.size(); k += 2) {
        const int high = digit(hex[k]);
        const int low = digit(hex[k + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

std::string name_field(const fs::path& name) {
    const auto& native = name.native();
    return hex_of(std::span(reinterpret_cast<const std::uint8_t*>(native.data()),
                            native.size() * sizeof(fs::path::value_type)));
}

std::optional<fs::path> name_from(std::string_view field) {
    const auto bytes = bytes_of(field);
    if (!bytes || bytes->empty() || bytes->size() % sizeof(fs::path::value_type) != 0)
        return std::nullopt;
    fs::path::string_type native(bytes->size() / sizeof(fs::path::value_type), {});
    std::copy(bytes->begin(), bytes->end(), reinterpret_cast<std::uint8_t*>(native.data()));
    fs::path name(native);
    // Only a plain name directly in the folder.
    if (name != name.filename() || name == "." || name == "..")
        return std::nullopt;
    return name;
}

std::string identity_field(const platform::FileIdentity& id) {
    return std::to_string(id.device) + ' ' + std::to_string(id.file) + ' ' +
           std::to_string(id.size) + ' ' + std::to_string(id.modified) + ' ' +
           std::to_string(id.changed);
}

std::string digest_field(const Digest& digest) {
    return hex_of(digest);
}

struct Entry {
    std::uint64_t index = 0;
    fs::path name;
    int correction = 0;
    bool linked = false;
    platform::FileIdentity original;
    platform::FileIdentity kept;
    platform::FileIdentity written;
    Digest written_sha{};
    std::optional<Digest> original_sha;
    unsigned perms = 0;
    std::optional<platform::FileIdentity> placed;  // after the rename, when recorded
};

struct Journal {
    bool review_kept = false;
    std::vector<Entry> entries;
};

std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
        const std::size_t space = line.find(' ', start);
        if (space == std::string_view::npos) {
            fields.push_back(line.substr(start));
            break;
        }
        fields.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    return fields;
}

template <typename T>
bool number(std::string_view text, T& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

bool identity_from(const std::vector<std::string_view>& f, std::size_t at,
                   platform::FileIdentity& id) {
    return number(f[at], id.device) && number(f[at + 1], id.file) && number(f[at + 2], id.size) &&
           number(f[at + 3], id.modified) && number(f[at + 4], id.changed);
}

bool digest_from(std::string_view text, Digest& digest) {
    const auto bytes = bytes_of(text);
    if (!bytes || bytes->size() != digest.size())
        return false;
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    return true;
}

// Reads the journal; nullopt when there is none. Throws std::runtime_error(DAMAGED_MESSAGE)
// when its complete lines do not make sense.
std::optional<Journal> read_journal(const fs::path& dir) {
    const fs::path file = dir / JOURNAL_NAME;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return std::nullopt;
    const std::vector<std::uint8_t> bytes = read_whole_file(file);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    Journal journal;
    std::size_t pos = 0;
    std::size_t number_of_line = 0;
    const auto damaged = [] { return std::runtime_error(std::string(DAMAGED_MESSAGE)); };
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            break;  // cut short by a crash: its photo was never renamed
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const std::vector<std::string_view> f = split(line);
        ++number_of_line;
        if (number_of_line == 1) {
            if (line != HEADER)
                throw damaged();
            continue;
        }
        if (number_of_line == 2) {
            if (f.size() != 2 || f[0] != "review" || (f[1] != "none" && f[1] != "kept"))
                throw damaged();
            journal.review_kept = f[1] == "kept";
            continue;
        }
        if (f.empty() || f.back() != ".")
            throw damaged();
        if (f[0] == "turn" && f.size() == 24) {
            Entry e;
            const auto name = name_from(f[2]);
            if (!number(f[1], e.index) || !name || !number(f[3], e.correction) ||
                (f[4] != "link" && f[4] != "copy") || !identity_from(f, 5, e.original) ||
                !identity_from(f, 10, e.kept) || !identity_from(f, 15, e.written) ||
                !digest_from(f[20], e.written_sha) || !number(f[22], e.perms)) {
                throw damaged();
            }
            e.name = *name;
            e.linked = f[4] == "link";
            if (f[21] != "-") {
                Digest d{};
                if (!digest_from(f[21], d))
                    throw damaged();
                e.original_sha = d;
            }
            journal.entries.push_back(std::move(e));
        } else if (f[0] == "dropped" && f.size() == 3) {
            std::uint64_t index = 0;
            if (!number(f[1], index))
                throw damaged();
            std::erase_if(journal.entries, [&](const Entry& e) { return e.index == index; });
        } else if (f[0] == "placed" && f.size() == 8) {
            std::uint64_t index = 0;
            platform::FileIdentity id;
            if (!number(f[1], index) || !identity_from(f, 2, id))
                throw damaged();
            for (Entry& e : journal.entries) {
                if (e.index == index)
                    e.placed = id;
            }
        } else {
            throw damaged();
        }
    }
    if (number_of_line < 2)
        throw damaged();
    return journal;
}

// --- Files of the undo folder ----------------------------------------------------------------

// A rename or a new link is durable once the folder's entry is on disk. Some file systems and
// Windows refuse to flush a folder; their own journaling has to do.
void flush_folder(const fs::path& dir) noexcept {
    try {
        platform::sync_file(dir);
    } catch (...) {
    }
}

Digest digest_of(std::span<const std::uint8_t> data) {
    platform::Sha256 sha;
    sha.update(data);
    return sha.finish();
}

Digest digest_of_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::system_error(errno, std::generic_category(), "Could not open " + file.string());
    platform::Sha256 sha;
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
        in.read(reinterpret_cast<char*>(buffer.data()),
                static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        sha.update(std::span(buffer.data(), got));
        if (!in)
            break;
    }
    if (in.bad())
        throw std::system_error(errno, std::generic_category(), "Could not read " + file.string());
    return sha.finish();
}

// Deletes one of our files. A kept original carries the photo's bits, read-only among them,
// and a kept link that is still a name of the photo (a turn that never reached its rename)
// shares them with it: platform::remove_file deletes the file whatever its bits and leaves them
// to its other names, so the photo (the second argument) needs nothing more.
void remove_ours(const fs::path& file, const fs::path& = {}) {
    platform::remove_file(file);
}

// Deletes the journal first (so that what is left is never taken for a record), then every
// other file of the undo folder but its lock.
void clear_undo_dir(const fs::path& dir, const std::optional<Journal>& journal,
                    const fs::path& folder) {
    const fs::path file = dir / JOURNAL_NAME;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) {
        remove_ours(file);
        flush_folder(dir);
    }
    for (const platform::FolderEntry& item : platform::list_folder(dir)) {
        const fs::path& name = item.name;
        if (name == LOCK_NAME)
            continue;
        fs::path photo;
        if (journal) {
            for (const Entry& e : journal->entries) {
                if (name == kept_path(dir, e.index).filename())
                    photo = folder / e.name;
            }
        }
        // This program makes no folders in it; one that is there is not ours to empty.
        if (!item.folder)
            remove_ours(dir / name, photo);
    }
}

std::optional<Journal> read_journal_or_none(const fs::path& dir) noexcept {
    try {
        return read_journal(dir);
    } catch (...) {
        return std::nullopt;
    }
}

void write_line(std::ofstream& out, const fs::path& file, const std::string& line, bool durable) {
    out << line << '\n';
    out.flush();
    if (!out)
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                "Could not write " + file.string());
    if (durable)
        platform::sync_file(file);
}

}  // namespace

// --- The journal of a run --------------------------------------------------------------------

struct UndoJournal::State {
    fs::path folder;
    fs::path dir;
    std::optional<platform::FileLock> lock;
    std::ofstream out;
    bool begun = false;
    std::uint64_t next_index = 0;
    int correction = 0;
    std::uint64_t pending = 0;  // index of the entry whose rename comes next
    std::uint64_t pending_size = 0;
    fs::path pending_photo;
    platform::FileIdentity pending_written;
    Digest pending_written_sha{};
    fs::path pending_kept;
    fs::perms pending_perms = fs::perms::none;
    bool has_pending = false;
    std::uint64_t turned = 0;
    std::uint64_t kept_bytes = 0;

    fs::path journal_file() const { return dir / JOURNAL_NAME; }

    // A turn whose entry was written but whose rename never came (it failed, or another program
    // saved the photo in the moment before it): the entry goes, and its kept original with it.
    void drop_pending() noexcept {
        if (!has_pending)
            return;
        has_pending = false;
        try {
            // Renamed after all (a file system may number a renamed file anew): the entry stays.
            const auto now = platform::file_identity(pending_photo);
            if (now && (now->same_file_as(pending_written) ||
                        (now->size == pending_written.size &&
                         digest_of_file(pending_photo) == pending_written_sha))) {
                return;
            }
            write_line(out, journal_file(), "dropped " + std::to_string(pending) + " .", true);
            remove_ours(pending_kept, pending_photo);
        } catch (...) {
        }
    }

    // The previous journal and its originals go; the review list as it stands now (before this
    // run writes its own) is kept; the new journal's first lines are on disk in one piece.
    void begin() {
        std::error_code ec;
        clear_undo_dir(dir, read_journal_or_none(dir), folder);
        const fs::path review = folder / REVIEW_LIST_NAME;
        bool review_kept = false;
        if (fs::is_regular_file(review, ec)) {
            const std::vector<std::uint8_t> bytes = read_whole_file(review);
            platform::write_new_file(dir / REVIEW_BEFORE_NAME, std::as_bytes(std::span(bytes)));
            review_kept = true;
        }
        const std::string head =
            std::string(HEADER) + "\nreview " + (review_kept ? "kept" : "none") + "\n";
        const fs::path fresh = dir / JOURNAL_NEW_NAME;
        platform::write_new_file(fresh, std::as_bytes(std::span(head)));
        platform::replace_file(fresh, journal_file());
        out.open(journal_file(), std::ios::binary | std::ios::app);
        if (!out)
            throw std::system_error(errno, std::generic_category(),
                                    "Could not open " + journal_file().string());
        begun = true;
    }
};

UndoJournal::UndoJournal(fs::path folder) : state_(std::make_unique<State>()) {
    state_->dir = undo_dir(folder);
    state_->folder = std::move(folder);
}

UndoJournal::~UndoJournal() {
    state_->drop_pending();
}

void UndoJournal::prepare_turn(int correction) {
    State& s = *state_;
    s.drop_pending();
    s.correction = correction;
    if (s.lock)
        return;
    try {
        platform::create_hidden_folder(s.dir);
        s.lock.emplace(s.dir / LOCK_NAME);
    } catch (const std::exception& failure) {
        throw std::runtime_error(std::string("The original could not be kept for undo, so the "
                                             "photo was left alone: ") +
                                 failure.what());
    }
}

void UndoJournal::before_replace(const fs::path& photo, platform::LockedFile& held,
                                 const platform::FileIdentity& checked, const fs::path& temp) {
    State& s = *state_;
    s.drop_pending();
    try {
        if (!s.lock)
            throw std::logic_error("prepare_turn() was not called before the turn.");
        if (!s.begun)
            s.begin();
        const std::uint64_t index = s.next_index++;
        const fs::path kept = kept_path(s.dir, index);
        remove_ours(kept);
        std::error_code ec;
        // A link named as the photo is kept as a copy: a link to it from the undo folder would
        // point elsewhere when its target is relative.
        bool linked = detail::hard_links_enabled && !fs::is_symlink(fs::symlink_status(photo, ec));
        if (linked) {
            fs::create_hard_link(photo, kept, ec);
            linked = !ec;
        }
        std::optional<Digest> original_sha;
        platform::FileIdentity kept_identity;
        // Windows lifts a photo's read-only bit for the move over it, and a link shares it.
        const fs::perms perms = fs::status(photo).permissions();
        if (linked) {
            const auto id = platform::file_identity(kept);
            if (!id || !id->same_file_as(checked) || id->size != checked.size ||
                id->modified != checked.modified) {
                remove_ours(kept);
                throw std::runtime_error(std::string(PHOTO_CHANGED_MESSAGE));
            }
            flush_folder(s.dir);
            kept_identity = *id;
        } else {
            // The held file's content, which is exactly what was checked and judged.
            const std::vector<std::uint8_t> bytes = held.read_all();
            if (bytes.size() != checked.size)
                throw std::runtime_error(std::string(PHOTO_CHANGED_MESSAGE));
            original_sha = digest_of(bytes);
            platform::write_new_file(kept, std::as_bytes(std::span(bytes)));
            (void)platform::copy_attributes(photo, kept);
            const auto id = platform::file_identity(kept);
            if (!id)
                throw std::runtime_error("Could not check " + kept.string());
            kept_identity = *id;
            flush_folder(s.dir);
        }
        const auto written = platform::file_identity(temp);
        if (!written)
            throw std::runtime_error("Could not check " + temp.string());
        const Digest written_sha = digest_of_file(temp);
        const std::string line = "turn " + std::to_string(index) + ' ' +
                                 name_field(photo.filename()) + ' ' + std::to_string(s.correction) +
                                 ' ' + (linked ? "link" : "copy") + ' ' + identity_field(checked) +
                                 ' ' + identity_field(kept_identity) + ' ' +
                                 identity_field(*written) + ' ' + digest_field(written_sha) + ' ' +
                                 (original_sha ? digest_field(*original_sha) : std::string("-")) +
                                 ' ' + std::to_string(static_cast<unsigned>(perms)) + " .";
        write_line(s.out, s.journal_file(), line, true);
        s.pending = index;
        s.pending_size = checked.size;
        s.pending_kept = kept;
        s.pending_perms = perms;
        s.pending_photo = photo;
        s.pending_written = *written;
        s.pending_written_sha = written_sha;
        s.has_pending = true;
    } catch (const std::exception& failure) {
        if (failure.what() == PHOTO_CHANGED_MESSAGE)
            throw;
        throw std::runtime_error(std::string("The original could not be kept for undo, so the "
                                             "photo was left alone: ") +
                                 failure.what());
    }
}

void UndoJournal::after_replace(const fs::path& photo) noexcept {
    State& s = *state_;
    if (!s.has_pending)
        return;
    s.has_pending = false;
    ++s.turned;
    s.kept_bytes += s.pending_size;
    std::error_code ec;
    if (fs::status(s.pending_kept, ec).permissions() != s.pending_perms)
        fs::permissions(s.pending_kept, s.pending_perms, fs::perm_options::replace, ec);
    // Not flushed: without it the undo still knows the photo by its size, time and content.
    try {
        if (const auto id = platform::file_identity(photo)) {
            write_line(s.out, s.journal_file(),
                       "placed " + std::to_string(s.pending) + ' ' + identity_field(*id) + " .",
                       false);
        }
    } catch (...) {
    }
}

std::uint64_t UndoJournal::turned() const noexcept {
    return state_->turned;
}

std::uint64_t UndoJournal::kept_bytes() const noexcept {
    return state_->kept_bytes;
}

// --- Undo ------------------------------------------------------------------------------------

namespace {

bool same_times_and_size(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.size == b.size && a.modified == b.modified;
}

// Still (or again) the original: the kept link's file, the copy moved back by an undo, or, where
// a rename may give a file a new number (FAT on Windows), the original's content.
bool is_original(const Entry& e, const platform::FileIdentity& now,
                 const std::function<Digest()>& content) {
    if (now.same_file_as(e.original) && same_times_and_size(now, e.original))
        return true;
    if (!e.linked && now.same_file_as(e.kept) && same_times_and_size(now, e.kept))
        return true;
    return e.original_sha && now.size == e.original.size && content() == *e.original_sha;
}

enum class Outcome { restored, not_turned, changed };

Outcome undo_one(const fs::path& folder, const fs::path& dir, const Entry& e) {
    const fs::path photo = folder / e.name;
    const fs::path kept = kept_path(dir, e.index);
    std::error_code ec;
    if (!fs::exists(photo, ec))
        return Outcome::changed;
    platform::LockedFile held(photo);
    const platform::FileIdentity now = held.identity();
    if (const auto named = platform::file_identity(photo); !named || !named->same_file_as(now))
        return Outcome::changed;
    std::optional<std::vector<std::uint8_t>> content;
    std::optional<Digest> content_sha;
    const auto sha = [&] {
        if (!content_sha) {
            content = held.read_all();
            content_sha = digest_of(*content);
        }
        return *content_sha;
    };
    if (is_original(e, now, sha)) {
        // Never renamed, or given back already: an extra link of the original can go.
        if (fs::exists(fs::symlink_status(kept, ec)))
            remove_ours(kept, photo);
        return Outcome::not_turned;
    }
    const bool same_file = !e.placed || now.same_file_as(*e.placed);
    if (!same_file || !same_times_and_size(now, e.written) || sha() != e.written_sha)
        return Outcome::changed;
    content.reset();

    const auto kept_now = platform::file_identity(kept);
    if (!kept_now)
        throw std::runtime_error("The kept original is missing.");
    if (e.linked) {
        if (!kept_now->same_file_as(e.original) || !same_times_and_size(*kept_now, e.original))
            throw std::runtime_error("The kept original was changed.");
        // The bits, should a move over the photo have lifted its read-only bit (Windows) before
        // the run could put it back.
        const auto perms = static_cast<fs::perms>(e.perms);
        if (fs::status(kept, ec).permissions() != perms)
            fs::permissions(kept, perms, fs::perm_options::replace, ec);
    } else {
        // Reading the copy may move its access time; a stamp carries its times over the read.
        const fs::path stamp = dir / (std::to_string(e.index) + std::string(STAMP_SUFFIX));
        remove_ours(stamp);
        platform::write_new_file(stamp, {});
        (void)platform::copy_attributes(kept, stamp);
        const bool intact = same_times_and_size(*kept_now, e.kept) && e.original_sha &&
                            digest_of_file(kept) == *e.original_sha;
        (void)platform::copy_attributes(stamp, kept);
        remove_ours(stamp);
        if (!intact)
            throw std::runtime_error("The kept original was changed.");
    }
    // The kept file itself goes back under the photo's name: its content, times and bits are
    // the original's, and the move is one atomic step.
    const platform::FileIdentity expected = held.identity();
    if (!platform::replace_held_file(kept, photo, held, expected))
        return Outcome::changed;
    return Outcome::restored;
}

void restore_review_list(const fs::path& folder, const fs::path& dir, const Journal& journal) {
    const fs::path review = folder / REVIEW_LIST_NAME;
    if (!journal.review_kept) {
        delete_review_list(review);
        return;
    }
    const fs::path before = dir / REVIEW_BEFORE_NAME;
    std::error_code ec;
    if (!fs::is_regular_file(before, ec))
        return;
    const std::vector<std::uint8_t> bytes = read_whole_file(before);
    const fs::path fresh = dir / REVIEW_RESTORE_NAME;
    remove_ours(fresh);
    platform::write_new_file(fresh, std::as_bytes(std::span(bytes)));
    platform::replace_file(fresh, review);
}

}  // namespace

UndoSize undo_size(const fs::path& folder) noexcept {
    UndoSize size;
    const fs::path dir = undo_dir(folder);
    const std::optional<Journal> journal = read_journal_or_none(dir);
    if (!journal)
        return size;
    for (const Entry& e : journal->entries) {
        const auto kept = platform::file_identity(kept_path(dir, e.index));
        const auto photo = platform::file_identity(folder / e.name);
        // A photo that is still (or again) its original was not turned, or is given back; a
        // kept link that is still the photo's own file holds no space of its own.
        if (!kept ||
            (photo && (photo->same_file_as(*kept) || (photo->same_file_as(e.original) &&
                                                      same_times_and_size(*photo, e.original))))) {
            continue;
        }
        ++size.photos;
        size.kept_bytes += kept->size;
    }
    return size;
}

UndoResult undo_last_run(const fs::path& folder) {
    const fs::path dir = undo_dir(folder);
    std::error_code ec;
    if (!fs::is_regular_file(dir / JOURNAL_NAME, ec))
        throw std::runtime_error(std::string(NOTHING_TO_UNDO_MESSAGE));
    platform::FileLock lock(dir / LOCK_NAME);
    const std::optional<Journal> journal = read_journal(dir);
    if (!journal)
        throw std::runtime_error(std::string(NOTHING_TO_UNDO_MESSAGE));
    UndoResult result;
    for (const Entry& e : journal->entries) {
        const std::string name = display_text(e.name);
        try {
            switch (undo_one(folder, dir, e)) {
                case Outcome::restored:
                    ++result.restored;
                    break;
                case Outcome::changed:
                    result.changed.push_back(name);
                    break;
                case Outcome::not_turned:
                    break;
            }
        } catch (const std::exception& failure) {
            result.failed.push_back(name +
                                    ": could not be given back: " + valid_utf8(failure.what()));
        }
    }
    restore_review_list(folder, dir, *journal);
    if (result.changed.empty() && result.failed.empty())
        clear_undo_dir(dir, journal, folder);
    return result;
}

void forget_undo(const fs::path& folder) {
    const fs::path dir = undo_dir(folder);
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return;
    platform::FileLock lock(dir / LOCK_NAME);
    clear_undo_dir(dir, read_journal_or_none(dir), folder);
}

std::string undo_space_text(std::uint64_t kept_bytes) {
    return "Undo keeps " + size_text(kept_bytes) +
           " of originals until the next run of this folder";
}

std::vector<std::string> undo_report_lines(const UndoResult& result) {
    std::vector<std::string> lines;
    lines.push_back(with_commas(result.restored) +
                    (result.restored == 1 ? " photo was given back as it was"
                                          : " photos were given back as they were") +
                    " before the run.");
    for (const std::string& name : result.changed)
        lines.push_back(name + ": changed since the run, so it was left as it is.");
    for (const std::string& failure : result.failed)
        lines.push_back(failure);
    if (!result.changed.empty() || !result.failed.empty())
        lines.push_back(
            "The originals of the photos left as they are stay kept until the next "
            "run of this folder.");
    return lines;
}

}  // namespace tiltora
