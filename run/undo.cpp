#include "run/undo.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "engine/turn/rotate.h"
#include "engine/turn/turn_failure.h"
#include "run/listing.h"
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

constexpr std::string_view HEADER = "TILTORA UNDO 1";

// The longest journal read: an entry is about 450 bytes, so this holds half a million photos.
constexpr std::uint64_t MAX_JOURNAL_BYTES = std::uint64_t{256} << 20;
// How long a run, an undo or a forget waits for another copy that works on the same folder.
constexpr std::chrono::seconds UNDO_LOCK_WAIT{10};
constexpr std::string_view DAMAGED_MESSAGE =
    "The undo record of this folder is damaged, so nothing was changed.";

// --- Journal lines ---------------------------------------------------------------------------
//
//   TILTORA UNDO 1
//   review none|kept
//   turn INDEX NAME CORRECTION link|copy ORIGINAL KEPT WRITTEN WRITTEN_SHA256 ORIGINAL_SHA256|-
//        PERMS .
//   placed INDEX IDENTITY .
//   dropped INDEX .          (the turn failed after its entry: the photo was never renamed)
//   list none|IDENTITY SHA256 .   (the review list the run left in the folder, once written)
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

// The review list a run left: the one it wrote, or none.
struct ListRecord {
    bool written = false;
    platform::FileIdentity identity;
    Digest sha{};
};

struct Journal {
    bool review_kept = false;
    std::vector<Entry> entries;
    std::optional<ListRecord> list;  // missing in journals of runs that ended before writing it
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
std::optional<Journal> read_journal(const platform::Folder& dir) {
    std::optional<std::vector<std::uint8_t>> read;
    try {
        read = dir.read(JOURNAL_NAME, MAX_JOURNAL_BYTES);
    } catch (const platform::UnsafeEntry&) {
        throw std::runtime_error(std::string(DAMAGED_MESSAGE));
    }
    if (!read)
        return std::nullopt;
    const std::vector<std::uint8_t>& bytes = *read;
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
        } else if (f[0] == "list" && f.size() == 3 && f[1] == "none") {
            journal.list = ListRecord{};
        } else if (f[0] == "list" && f.size() == 8) {
            ListRecord record;
            record.written = true;
            if (!identity_from(f, 1, record.identity) || !digest_from(f[6], record.sha))
                throw damaged();
            journal.list = record;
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

// The undo folder is refused unless it is a real folder of this user's that nobody else may
// change: anything else in a shared folder may have been put there by another user.
class UnsafeUndoFolder : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Opens the photo folder's undo folder, creating it for this user alone when `create`;
// nullopt when there is none. Throws UnsafeUndoFolder. One that only others may read or enter
// (made by an earlier version) is closed to them.
std::optional<platform::Folder> open_undo_dir(const platform::Folder& photos, bool create) {
    std::optional<platform::Folder> dir;
    try {
        if (create)
            dir.emplace(platform::Folder::create_private_in(photos, UNDO_FOLDER_NAME));
        else
            dir = platform::Folder::open_in(photos, UNDO_FOLDER_NAME);
    } catch (const platform::UnsafeEntry&) {
        throw UnsafeUndoFolder(std::string(UNSAFE_UNDO_FOLDER_MESSAGE));
    }
    if (!dir)
        return dir;
    const platform::EntryStatus status = dir->status();
    if (status.kind != platform::EntryKind::folder || !status.owned_by_user ||
        status.others_may_write)
        throw UnsafeUndoFolder(std::string(UNSAFE_UNDO_FOLDER_MESSAGE));
    if (status.others_may_enter)
        dir->make_private();
    return dir;
}

void lock_undo_dir(std::optional<platform::FileLock>& lock, const platform::Folder& dir) {
    try {
        lock.emplace(dir, LOCK_NAME, UNDO_LOCK_WAIT);
    } catch (const platform::FileInUse&) {
        throw TurnFailure(TurnFailureKind::in_use, std::string(ANOTHER_COPY_MESSAGE));
    } catch (const platform::UnsafeEntry&) {
        throw UnsafeUndoFolder(std::string(UNSAFE_UNDO_FOLDER_MESSAGE));
    }
}

fs::path kept_name(std::uint64_t index) {
    return std::to_string(index) + std::string(KEPT_SUFFIX);
}

#ifdef _WIN32
bool read_only(unsigned perms) {
    return (perms & static_cast<unsigned>(fs::perms::owner_write)) == 0;
}
#endif

// Deletes one of our files of the undo folder. Windows refuses to delete a read-only file: the
// attribute is lifted for it, and a kept link that is still a name of `photo` (a turn that never
// reached its rename) shares that attribute, which is put back on the photo.
void remove_ours(const platform::Folder& dir, const fs::path& name, const fs::path& photo = {}) {
    const platform::EntryStatus before = dir.status(name);
    if (before.kind == platform::EntryKind::missing)
        return;
    dir.remove(name);
#ifdef _WIN32
    if (!photo.empty() && before.kind == platform::EntryKind::file && read_only(before.perms)) {
        const auto named = platform::file_identity(photo);
        std::error_code ec;
        if (named && named->same_file_as(before.identity))
            fs::permissions(
                photo, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                fs::perm_options::remove, ec);
    }
#else
    (void)photo;
#endif
}

// Deletes the journal first (so that what is left is never taken for a record), then every
// other file of the undo folder but its lock. Folders in it are not ours to empty.
void clear_undo_dir(const platform::Folder& dir, const std::optional<Journal>& journal,
                    const fs::path& folder) {
    if (dir.status(JOURNAL_NAME).kind != platform::EntryKind::missing) {
        remove_ours(dir, JOURNAL_NAME);
        dir.sync();
    }
    std::unordered_map<fs::path::string_type, fs::path> photo_of;
    if (journal) {
        for (const Entry& e : journal->entries)
            photo_of[kept_name(e.index).native()] = folder / e.name;
    }
    // The record of checked photos is no undo data: it stays.
    for (const fs::path& name : dir.names()) {
        if (name == LOCK_NAME || name == CHECKED_RECORD_NAME ||
            dir.status(name).kind == platform::EntryKind::folder)
            continue;
        const auto photo = photo_of.find(name.native());
        remove_ours(dir, name, photo == photo_of.end() ? fs::path() : photo->second);
    }
}

std::optional<Journal> read_journal_or_none(const platform::Folder& dir) noexcept {
    try {
        return read_journal(dir);
    } catch (...) {
        return std::nullopt;
    }
}

// What stands as the folder's review list now, for the journal's record of it.
std::optional<ListRecord> review_list_record(const platform::Folder& photos) {
    const platform::EntryStatus status = photos.status(REVIEW_LIST_NAME);
    if (status.kind == platform::EntryKind::missing)
        return ListRecord{};
    if (status.kind != platform::EntryKind::file)
        return std::nullopt;
    const auto bytes = photos.read(REVIEW_LIST_NAME, MAX_REVIEW_LIST_BYTES);
    if (!bytes)
        return ListRecord{};
    ListRecord record;
    record.written = true;
    record.identity = status.identity;
    record.sha = digest_of(*bytes);
    return record;
}

}  // namespace

// --- The journal of a run --------------------------------------------------------------------

struct UndoJournal::State {
    fs::path folder;
    std::optional<platform::Folder> photos;
    std::optional<platform::Folder> dir;
    std::optional<platform::FileLock> lock;
    std::optional<platform::AppendFile> out;
    std::string no_undo;       // why this run keeps no undo, when it keeps none
    std::string lock_failure;  // why its turns cannot keep their originals
    TurnFailureKind lock_failure_kind = TurnFailureKind::io;
    bool begun = false;
    std::uint64_t next_index = 0;
    int correction = 0;
    std::uint64_t pending = 0;  // index of the entry whose rename comes next
    std::uint64_t pending_size = 0;
    fs::path pending_photo;
    platform::FileIdentity pending_written;
    Digest pending_written_sha{};
    fs::path pending_kept;
    unsigned pending_perms = 0;
    bool has_pending = false;
    std::uint64_t turned = 0;
    std::uint64_t kept_bytes = 0;
    std::set<std::pair<std::uint64_t, std::uint64_t>> kept_files;  // device, file
    // The status-change times that keeping originals gave files (a second link), by file.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> touched;

    void write(const std::string& line, bool durable) { out->append(line + '\n', durable); }

    void note_touched(const platform::EntryStatus& kept) {
        if (kept.kind == platform::EntryKind::file)
            touched[{kept.identity.device, kept.identity.file}] = kept.identity.changed;
    }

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
            write("dropped " + std::to_string(pending) + " .", true);
            remove_ours(*dir, pending_kept, pending_photo);
            if (photos)
                note_touched(photos->status(pending_photo.filename()));
        } catch (...) {
        }
    }

    // The previous journal and its originals go; the review list as it stands now (before this
    // run writes its own) is kept; the new journal's first lines are on disk in one piece.
    void begin() {
        clear_undo_dir(*dir, read_journal_or_none(*dir), folder);
        bool review_kept = false;
        std::optional<std::vector<std::uint8_t>> review;
        try {
            review = photos->read(REVIEW_LIST_NAME, MAX_REVIEW_LIST_BYTES);
        } catch (const platform::UnsafeEntry&) {
            // A link, a FIFO or a huge file is no list of ours: nothing is kept of it.
        }
        if (review) {
            dir->create(REVIEW_BEFORE_NAME, std::as_bytes(std::span(*review)));
            const platform::EntryStatus list = photos->status(REVIEW_LIST_NAME);
            if (list.kind == platform::EntryKind::file)
                (void)dir->set_permissions(REVIEW_BEFORE_NAME, list.perms & 0666);
            review_kept = true;
        }
        const std::string head =
            std::string(HEADER) + "\nreview " + (review_kept ? "kept" : "none") + "\n";
        dir->remove(JOURNAL_NEW_NAME);
        dir->create(JOURNAL_NEW_NAME, std::as_bytes(std::span(head)));
        dir->rename(JOURNAL_NEW_NAME, *dir, JOURNAL_NAME);
        out.emplace(*dir, JOURNAL_NAME);
        begun = true;
    }
};

UndoJournal::UndoJournal(fs::path folder) : state_(std::make_unique<State>()) {
    state_->folder = std::move(folder);
}

UndoJournal::~UndoJournal() {
    state_->drop_pending();
}

void UndoJournal::hold_folder() {
    State& s = *state_;
    if (s.lock)
        return;
    if (!s.photos)
        s.photos.emplace(s.folder);
    s.dir = open_undo_dir(*s.photos, true);
    lock_undo_dir(s.lock, *s.dir);
}

void UndoJournal::prepare_turn(int correction) {
    State& s = *state_;
    s.drop_pending();
    s.correction = correction;
    if (s.lock || !s.no_undo.empty())
        return;
    if (!s.lock_failure.empty())
        throw TurnFailure(s.lock_failure_kind, s.lock_failure);
    try {
        if (!s.photos)
            s.photos.emplace(s.folder);
        s.dir = open_undo_dir(*s.photos, true);
        lock_undo_dir(s.lock, *s.dir);
    } catch (const UnsafeUndoFolder& unsafe) {
        s.dir.reset();
        s.no_undo = unsafe.what();
    } catch (const std::exception& failure) {
        s.dir.reset();
        // Another copy working on the folder is said as it is; any other failure of the undo
        // folder keeps this photo from being turned.
        const bool in_use = turn_failure_kind(failure) == TurnFailureKind::in_use;
        s.lock_failure = in_use ? std::string(failure.what())
                                : std::string(
                                      "The original could not be kept for undo, so the "
                                      "photo was left alone: ") +
                                      failure.what();
        s.lock_failure_kind = in_use ? TurnFailureKind::in_use : TurnFailureKind::io;
        throw TurnFailure(s.lock_failure_kind, s.lock_failure);
    }
}

void UndoJournal::before_replace(const fs::path& photo, platform::LockedFile& held,
                                 const platform::FileIdentity& checked, const fs::path& temp) {
    State& s = *state_;
    s.drop_pending();
    if (!s.no_undo.empty())
        return;
    try {
        if (!s.lock)
            throw std::logic_error("prepare_turn() was not called before the turn.");
        if (!s.begun)
            s.begin();
        const platform::Folder& dir = *s.dir;
        const std::uint64_t index = s.next_index++;
        const fs::path kept = kept_name(index);
        remove_ours(dir, kept);
        // A link named as the photo is kept as a copy: a link to it from the undo folder would
        // point elsewhere when its target is relative.
        bool linked = detail::hard_links_enabled &&
                      s.photos->status(photo.filename()).kind != platform::EntryKind::link &&
                      dir.link_to(held, photo, kept);
        std::optional<Digest> original_sha;
        platform::EntryStatus kept_status;
        if (linked) {
            kept_status = dir.status(kept);
            const platform::FileIdentity& id = kept_status.identity;
            if (kept_status.kind != platform::EntryKind::file || !id.same_file_as(checked) ||
                id.size != checked.size || id.modified != checked.modified) {
                remove_ours(dir, kept);
                throw TurnFailure(TurnFailureKind::changed, std::string(PHOTO_CHANGED_MESSAGE));
            }
            dir.sync();
        } else {
            // The held file's content, which is exactly what was checked and judged.
            const std::vector<std::uint8_t> bytes = held.read_all();
            if (bytes.size() != checked.size)
                throw TurnFailure(TurnFailureKind::changed, std::string(PHOTO_CHANGED_MESSAGE));
            original_sha = digest_of(bytes);
            if (!dir.create(kept, std::as_bytes(std::span(bytes))))
                throw std::runtime_error("Could not create " + (dir.path() / kept).string());
            (void)dir.copy_attributes_to(photo, kept);
            kept_status = dir.status(kept);
            if (kept_status.kind != platform::EntryKind::file)
                throw std::runtime_error("Could not check " + (dir.path() / kept).string());
            dir.sync();
        }
        // The photo's own bits, as the kept file has them (a link shares them): Windows lifts
        // a photo's read-only bit for the move over it, and a link shares that too.
        const unsigned perms = kept_status.perms;
        const auto written = platform::file_identity(temp);
        if (!written)
            throw std::runtime_error("Could not check " + temp.string());
        const Digest written_sha = digest_of_file(temp);
        const std::string line = "turn " + std::to_string(index) + ' ' +
                                 name_field(photo.filename()) + ' ' + std::to_string(s.correction) +
                                 ' ' + (linked ? "link" : "copy") + ' ' + identity_field(checked) +
                                 ' ' + identity_field(kept_status.identity) + ' ' +
                                 identity_field(*written) + ' ' + digest_field(written_sha) + ' ' +
                                 (original_sha ? digest_field(*original_sha) : std::string("-")) +
                                 ' ' + std::to_string(perms) + " .";
        s.write(line, true);
        s.pending = index;
        s.pending_size = checked.size;
        s.pending_kept = kept;
        s.pending_perms = perms;
        s.pending_photo = photo;
        s.pending_written = *written;
        s.pending_written_sha = written_sha;
        s.has_pending = true;
    } catch (const std::exception& failure) {
        if (turn_failure_kind(failure) == TurnFailureKind::changed)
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
    try {
        const platform::Folder& dir = *s.dir;
        platform::EntryStatus kept = dir.status(s.pending_kept);
        // Through a handle on the kept file itself, never through a name that may lead
        // elsewhere.
        if (kept.kind == platform::EntryKind::file && kept.perms != s.pending_perms &&
            dir.set_permissions(s.pending_kept, s.pending_perms))
            kept = dir.status(s.pending_kept);
        // Hard links of one file share its space: it is counted once.
        if (s.kept_files.insert({kept.identity.device, kept.identity.file}).second)
            s.kept_bytes += s.pending_size;
        s.note_touched(kept);
    } catch (...) {
        s.kept_bytes += s.pending_size;
    }
    // Not flushed: without it the undo still knows the photo by its size, time and content.
    try {
        if (const auto id = platform::file_identity(photo))
            s.write("placed " + std::to_string(s.pending) + ' ' + identity_field(*id) + " .",
                    false);
    } catch (...) {
    }
}

void UndoJournal::after_review_list() noexcept {
    State& s = *state_;
    s.drop_pending();
    if (!s.begun || !s.out)
        return;
    try {
        const std::optional<ListRecord> record = review_list_record(*s.photos);
        if (!record)
            return;
        s.write(record->written ? "list " + identity_field(record->identity) + ' ' +
                                      digest_field(record->sha) + " ."
                                : std::string("list none ."),
                true);
    } catch (...) {
    }
}

bool UndoJournal::status_changed_by_undo(const platform::FileIdentity& recorded,
                                         const platform::FileIdentity& now) const noexcept {
    const auto touched = state_->touched.find({now.device, now.file});
    return touched != state_->touched.end() && touched->second == now.changed &&
           now.same_file_as(recorded) && now.size == recorded.size &&
           now.modified == recorded.modified;
}

const std::string& UndoJournal::no_undo_reason() const noexcept {
    return state_->no_undo;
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

Outcome undo_one(const platform::Folder& photos, const platform::Folder& dir, const Entry& e) {
    const fs::path photo = photos.path() / e.name;
    const fs::path kept = kept_name(e.index);
    if (photos.status(e.name).kind == platform::EntryKind::missing)
        return Outcome::changed;
    platform::LockedFile held(photo);
    const platform::FileIdentity now = held.identity();
    if (const auto named = platform::file_identity(photo); !named || !named->same_file_as(now))
        return Outcome::changed;
    std::optional<Digest> content_sha;
    const auto sha = [&] {
        if (!content_sha)
            content_sha = held.sha256();
        return *content_sha;
    };
    if (is_original(e, now, sha)) {
        // Never renamed, or given back already: an extra link of the original can go.
        remove_ours(dir, kept, photo);
        return Outcome::not_turned;
    }
    const bool same_file = !e.placed || now.same_file_as(*e.placed);
    if (!same_file || !same_times_and_size(now, e.written) || sha() != e.written_sha)
        return Outcome::changed;

    // Only the file the journal names goes back: a regular file (never a link) that is the
    // original itself, or the copy of it that this user made.
    const platform::EntryStatus kept_now = dir.status(kept);
    if (kept_now.kind == platform::EntryKind::missing)
        throw std::runtime_error("The kept original is missing.");
    if (kept_now.kind != platform::EntryKind::file)
        throw std::runtime_error("The kept original is not a regular file.");
    if (e.linked) {
        if (!kept_now.identity.same_file_as(e.original) ||
            !same_times_and_size(kept_now.identity, e.original))
            throw std::runtime_error("The kept original was changed.");
    } else {
        if (!kept_now.owned_by_user || !kept_now.identity.same_file_as(e.kept) ||
            !same_times_and_size(kept_now.identity, e.kept) || !e.original_sha)
            throw std::runtime_error("The kept original was changed.");
        // Read without moving its access time where the system allows it.
        const platform::LockedFile copy(dir, kept);
        if (copy.sha256() != *e.original_sha)
            throw std::runtime_error("The kept original was changed.");
    }
    // The kept file itself goes back under the photo's name: its content, times and bits are
    // the original's, and the move is one atomic step.
    const platform::FileIdentity expected = held.identity();
    if (!platform::replace_held_file(dir, kept, photos, e.name, held, expected))
        return Outcome::changed;
    return Outcome::restored;
}

// Puts back the review list as it was before the run, unless a later run (or the user) has
// changed it since: then it stays, and false is returned.
bool restore_review_list(const platform::Folder& photos, const platform::Folder& dir,
                         const Journal& journal) {
    if (journal.list) {
        const platform::EntryStatus now = photos.status(REVIEW_LIST_NAME);
        bool ours = false;
        if (!journal.list->written) {
            ours = now.kind == platform::EntryKind::missing;
        } else if (now.kind == platform::EntryKind::file &&
                   now.identity.same_file_as(journal.list->identity) &&
                   same_times_and_size(now.identity, journal.list->identity)) {
            try {
                const auto bytes = photos.read(REVIEW_LIST_NAME, MAX_REVIEW_LIST_BYTES);
                ours = bytes && digest_of(*bytes) == journal.list->sha;
            } catch (const platform::UnsafeEntry&) {
            }
        }
        if (!ours)
            return false;
    }
    if (!journal.review_kept) {
        delete_review_list(photos.path() / REVIEW_LIST_NAME);
        return true;
    }
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = dir.read(REVIEW_BEFORE_NAME, MAX_REVIEW_LIST_BYTES);
    } catch (const platform::UnsafeEntry&) {
    }
    if (!bytes)
        return true;
    const platform::EntryStatus before = dir.status(REVIEW_BEFORE_NAME);
    remove_ours(dir, REVIEW_RESTORE_NAME);
    dir.create(REVIEW_RESTORE_NAME, std::as_bytes(std::span(*bytes)));
    (void)dir.set_permissions(REVIEW_RESTORE_NAME, before.perms & 0666);
    dir.rename(REVIEW_RESTORE_NAME, photos, REVIEW_LIST_NAME);
    return true;
}

}  // namespace

UndoSize undo_size(const fs::path& folder) noexcept {
    UndoSize size;
    try {
        const platform::Folder photos(folder);
        const std::optional<platform::Folder> dir = open_undo_dir(photos, false);
        if (!dir)
            return size;
        const std::optional<Journal> journal = read_journal_or_none(*dir);
        if (!journal)
            return size;
        std::set<std::pair<std::uint64_t, std::uint64_t>> counted;
        for (const Entry& e : journal->entries) {
            const platform::EntryStatus kept = dir->status(kept_name(e.index));
            const auto photo = platform::file_identity(folder / e.name);
            // A photo that is still (or again) its original was not turned, or is given back;
            // a kept link that is still the photo's own file holds no space of its own.
            if (kept.kind != platform::EntryKind::file ||
                (photo &&
                 (photo->same_file_as(kept.identity) ||
                  (photo->same_file_as(e.original) && same_times_and_size(*photo, e.original))))) {
                continue;
            }
            ++size.photos;
            // Several photos may be links of one file: its space is held once.
            if (counted.insert({kept.identity.device, kept.identity.file}).second)
                size.kept_bytes += kept.identity.size;
        }
    } catch (...) {
    }
    return size;
}

namespace {

// The undo folder of a folder for --undo and --forget: nullopt when there is none. Throws
// std::runtime_error with the sentence for the user when it is not this user's own.
std::optional<platform::Folder> existing_undo_dir(const platform::Folder& photos) {
    try {
        return open_undo_dir(photos, false);
    } catch (const UnsafeUndoFolder& unsafe) {
        throw std::runtime_error(unsafe.what());
    }
}

}  // namespace

UndoResult undo_last_run(const fs::path& folder) {
    const platform::Folder photos(folder);
    const std::optional<platform::Folder> dir = existing_undo_dir(photos);
    if (!dir)
        throw std::runtime_error(std::string(NOTHING_TO_UNDO_MESSAGE));
    std::optional<platform::FileLock> lock;
    lock_undo_dir(lock, *dir);
    // Under the lock: a run that was replacing the journal has finished.
    const std::optional<Journal> journal = read_journal(*dir);
    if (!journal)
        throw std::runtime_error(std::string(NOTHING_TO_UNDO_MESSAGE));
    UndoResult result;
    std::vector<fs::path> photos_of_run;
    for (const Entry& e : journal->entries)
        photos_of_run.push_back(folder / e.name);
    remove_leftover_siblings(photos_of_run);
    for (const Entry& e : journal->entries) {
        const std::string name = display_text(e.name);
        try {
            switch (undo_one(photos, *dir, e)) {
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
    try {
        result.review_list_left = !restore_review_list(photos, *dir, *journal);
    } catch (const std::exception& failure) {
        result.failed.push_back(display_text(REVIEW_LIST_NAME) +
                                ": could not be put back: " + valid_utf8(failure.what()));
    }
    if (result.changed.empty() && result.failed.empty())
        clear_undo_dir(*dir, journal, folder);
    return result;
}

void forget_undo(const fs::path& folder) {
    const platform::Folder photos(folder);
    const std::optional<platform::Folder> dir = existing_undo_dir(photos);
    if (!dir)
        return;
    std::optional<platform::FileLock> lock;
    lock_undo_dir(lock, *dir);
    clear_undo_dir(*dir, read_journal_or_none(*dir), folder);
}

platform::Sha256::Digest file_digest(const fs::path& file) {
    return digest_of_file(file);
}

std::optional<std::vector<std::uint8_t>> read_undo_file(const fs::path& folder,
                                                        const fs::path& name,
                                                        std::uint64_t max_bytes) {
    try {
        const platform::Folder photos(folder);
        const std::optional<platform::Folder> dir = open_undo_dir(photos, false);
        if (!dir)
            return std::nullopt;
        return dir->read(name, max_bytes);
    } catch (...) {
        return std::nullopt;
    }
}

void write_undo_file(const fs::path& folder, const fs::path& name,
                     std::span<const std::byte> data) {
    const platform::Folder photos(folder);
    const std::optional<platform::Folder> dir = open_undo_dir(photos, true);
    fs::path fresh = name;
    fresh += ".new";
    dir->remove(fresh);
    if (!dir->create(fresh, data))
        throw std::system_error(std::make_error_code(std::errc::file_exists),
                                "Could not create " + (dir->path() / fresh).string());
    dir->rename(fresh, *dir, name);
}

std::string undo_space_text(std::uint64_t kept_bytes) {
    return "Undo keeps " + size_text(kept_bytes) +
           " of originals until the next run of this folder; until then they take that much "
           "space on the drive";
}

std::string shown_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        // C1 controls are U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
        const bool c1 = c == 0xC2 && k + 1 < text.size() &&
                        static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[k + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            const unsigned value = c1 ? static_cast<unsigned char>(text[++k]) : c;
            out += "\\x";
            out += HEX[value >> 4];
            out += HEX[value & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::vector<std::string> undo_report_lines(const UndoResult& result) {
    std::vector<std::string> lines;
    lines.push_back(with_commas(result.restored) +
                    (result.restored == 1 ? " photo was given back as it was"
                                          : " photos were given back as they were") +
                    " before the run.");
    for (const std::string& name : result.changed)
        lines.push_back(shown_name(name) + ": changed since the run, so it was left as it is.");
    for (const std::string& failure : result.failed)
        lines.push_back(shown_name(failure));
    if (result.review_list_left)
        lines.push_back("The review list was changed since the run, so it was left as it is.");
    if (!result.changed.empty() || !result.failed.empty())
        lines.push_back(
            "The originals of the photos left as they are stay kept until the next "
            "run of this folder.");
    return lines;
}

}  // namespace tiltora
