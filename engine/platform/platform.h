// The few file-system and environment services that differ between POSIX and Windows.
// One implementation per platform, beside this file: posix.cpp, windows.cpp and folder_windows.cpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tiltora::platform {

// Value of an environment variable (UTF-8 on Windows); nullopt when unset.
std::optional<std::string> environment(const char* name);
// The same value as a path. Use this for folders: on Windows it is read in wide characters,
// so a folder name outside the ANSI code page survives.
std::optional<std::filesystem::path> environment_path(const char* name);
// The user's home folder: HOME (Windows: USERPROFILE) when set and not empty, else the
// system's record of the user. Throws std::runtime_error when neither gives one.
std::filesystem::path home_dir();
// The folder that holds the running program, links resolved. Throws on failure.
std::filesystem::path program_dir();

// From now on the console's interrupt (Ctrl+C: POSIX SIGINT; Windows Ctrl+C and Ctrl+Break)
// sets `flag` instead of ending the process; every later interrupt only sets it again. Calls
// that the signal interrupts are restarted (POSIX: SA_RESTART). A process that was started
// with interrupts ignored keeps ignoring them. `flag` must live until the process ends. Main
// thread, before other threads start. Throws std::system_error.
void stop_on_interrupt(std::atomic<bool>& flag);

// Creates `path` (which must not exist), writes `data`, flushes it to stable storage and
// closes it. Throws std::system_error; a partly written file is removed again.
void write_new_file(const std::filesystem::path& path, std::span<const std::byte> data);
// The whole content of the file `path` names (links followed), read from its start; the file is
// opened so that others may go on reading, writing and deleting it. Windows: a file that another
// program has opened for itself alone (a sharing violation) is waited for, polled, for at most
// LOCK_WAIT, then FileInUse (declared below, a std::runtime_error) is thrown. Throws
// std::system_error on other failures.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
// Flushes an existing file's content to stable storage. Throws std::system_error.
void sync_file(const std::filesystem::path& path);

// Copies what describes `from` beside its content onto `to`: the owner and group where this
// process may give them (silently left otherwise, as a user who is not the owner cannot), the
// extended attributes (Linux: the `user.` namespace and the access ACL; Windows: the alternate
// data streams and the hidden, system, archive and not-indexed attributes), the permission bits
// (Windows: the read-only attribute) and the access and modification times in full precision
// (Windows: also the creation time). `accessed`, in the units of FileIdentity's times, replaces
// `from`'s access time: the one taken before this program read the file. Returns false when
// the bits or times could not be copied; never throws.
bool copy_attributes(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::optional<std::int64_t> accessed = std::nullopt) noexcept;

// Moves `from` over `to` in one atomic step and makes the rename durable (POSIX: the folder is
// flushed; Windows: MOVEFILE_WRITE_THROUGH). Throws std::system_error when the move fails, and
// then `to` is untouched. Once the move has happened nothing is thrown: a folder that refuses to
// be flushed is not reported, since the caller must not take the new file for the old one.
// `from` should be flushed first (write_new_file, sync_file). Windows: a move refused because
// another program has one of the files open for now (an antivirus scanner, the indexer, a sync
// client, a viewer) is tried again for up to LOCK_WAIT, and then fails with FileInUse (declared
// below), a std::runtime_error.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the entry `path` names (a link itself, not its target; never a folder), also when it
// is read-only: Windows refuses to delete such a file, so the bit is lifted for the deletion and
// given back to the file, which other names of it (hard links) keep. Returns false when there is
// no such entry. Throws std::system_error.
bool remove_file(const std::filesystem::path& path);

// Waits while another program has `path` open in a way that keeps anything from being moved
// over it or deleting it (Windows: opened without FILE_SHARE_DELETE, as many viewers do), for at
// most LOCK_WAIT, then throws FileInUse (declared below). Called before a turn keeps the
// photo's original for undo, so that a photo that cannot be replaced leaves no kept link that
// could not be deleted either. POSIX renames over open files: returns at once.
void wait_until_replaceable(const std::filesystem::path& path);

class LockedFile;
class Folder;
struct FileIdentity;

// Moves `from` over `to` as replace_file does, while `held` (the file `to` names, open and
// locked by the caller, who has checked it and found `expected`) is still held. The lock keeps
// out other turns, not other programs: when `to` turns out not to be that file any more at the
// moment of the move (another program saved over it or into it since the check), nothing is
// replaced, `to` keeps that program's version and false is returned. Linux exchanges the two
// names and looks at what left `to` (putting it back when it is not the held file); Windows
// renames over the held file with the POSIX-semantics rename (Windows 10 1709 and later, on
// NTFS), or, where that is not supported, lets `held` go and moves only if `to` is still the
// held file, checked immediately before each attempt. A file in use is waited for as
// replace_file waits (FileInUse). Throws std::system_error when the move fails otherwise.
bool replace_held_file(const std::filesystem::path& from, const std::filesystem::path& to,
                       LockedFile& held, const FileIdentity& expected);

#ifdef _WIN32
namespace detail {
// Tests turn the POSIX-semantics rename off to exercise the other path where both exist.
extern bool posix_rename_enabled;
}  // namespace detail
#endif

// One entry of a folder, as list_folder gives it.
struct FolderEntry {
    std::filesystem::path name;  // the entry's own name, without the folder
    bool regular_file = false;   // a regular file, or a link to one (the link followed)
    bool folder = false;         // a folder itself, not a link to one
};

// The entries of `folder` ("." and ".." left out) in the system's order. Windows lists with
// FindFirstFileExW on the long form of the path, so folders past 260 characters can be listed.
// Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);

// Which file a path names at a moment, to notice that a file changed between two moments (it was
// replaced, rewritten or touched meanwhile).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;  // inode / file index
    std::uint64_t size = 0;
    // Times in the system's own units (POSIX: nanoseconds; Windows: 100-nanosecond steps).
    std::int64_t modified = 0;
    std::int64_t changed = 0;  // status change time where the system keeps one, else 0
    // The last access, which reading the file may move: not part of the identity (==).
    std::int64_t accessed = 0;

    friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
        return a.device == b.device && a.file == b.file && a.size == b.size &&
               a.modified == b.modified && a.changed == b.changed;
    }
    // The same file, whatever happened to its content or times.
    bool same_file_as(const FileIdentity& other) const {
        return device == other.device && file == other.file;
    }
};

// The identity of the file that `path` names (links followed); nullopt when it cannot be read.
// Never throws.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept;

// How long LockedFile waits for a file that another program holds locked (or, on Windows, open
// for writing) before it gives up with FileInUse.
inline constexpr std::chrono::milliseconds LOCK_WAIT{5000};

// The failure of a LockedFile whose file stayed in use by someone else for LOCK_WAIT.
class FileInUse : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A file opened for reading, with an exclusive advisory lock on that open file held while the
// object lives (POSIX: flock; Windows: LockFileEx on a byte far past any real end of file, so
// that reading the file through other handles stays possible). Other LockedFile objects on the
// same file, in this process or another, wait for it. The file is opened so that it can still
// be renamed over or deleted while open (Windows: shared for reading and deleting, not for
// writing, so no other program can write it while it is held). The lock belongs to the file opened,
// not to its name: once the name is given to another file, a LockedFile of that name locks the new
// file, so a holder must check that the name still names its file (identity() against
// file_identity()). The system drops the lock when the process ends. On a file system that cannot
// lock (some network shares) the file is open but unlocked; locked() says so.
class LockedFile {
  public:
    // Opens `path` (links followed) and waits up to `wait` for the lock, polling. Throws
    // FileInUse when it is still held by another open file after that, std::system_error on
    // other failures.
    explicit LockedFile(const std::filesystem::path& path,
                        std::chrono::milliseconds wait = LOCK_WAIT);
    // Opens the regular file `name` of `folder`, never through a link (UnsafeEntry otherwise).
    LockedFile(const Folder& folder, const std::filesystem::path& name,
               std::chrono::milliseconds wait = LOCK_WAIT);
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool locked() const { return locked_; }
    std::intptr_t native_handle() const { return handle_; }
    // The identity of the open file, wherever its name has gone. Throws std::system_error.
    FileIdentity identity() const;
    // The whole content of the open file, read from its start. Throws std::system_error.
    std::vector<std::uint8_t> read_all() const;
    // The SHA-256 of the whole content, read from its start in pieces. Throws std::system_error.
    std::array<std::uint8_t, 32> sha256() const;
    // Releases the lock and closes the file early (replace_held_file where the system cannot
    // rename over an open file). identity() and read_all() throw afterwards.
    void close() noexcept;

  private:
    std::filesystem::path path_;  // for messages only
    std::intptr_t handle_;
    bool locked_ = false;
};

// An exclusive lock on a file, held while the object lives; the file is created when missing
// and not deleted on release. Use a file of its own that nobody deletes or replaces: a lock on
// a file that is later unlinked or renamed over no longer excludes a process that opens the
// new file of that name. The lock excludes other processes and also other FileLock objects of
// this process (POSIX: flock on a separate open file; Windows: LockFileEx). It is advisory on
// POSIX: it only keeps out code that takes the same lock. The system drops it when the process
// ends, so a crashed holder never blocks the next one.
class FileLock {
  public:
    // Blocks until the lock is held. Throws std::system_error.
    explicit FileLock(const std::filesystem::path& path);
    // The lock file `name` of `folder`, made for this user alone when missing and never opened
    // through a link; waits up to `wait` for the lock, then throws FileInUse. Throws UnsafeEntry
    // for a link or a file that is not regular, std::system_error on other failures.
    FileLock(const Folder& folder, const std::filesystem::path& name,
             std::chrono::milliseconds wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    std::intptr_t handle_;
};

// ---- Folders worked through a handle ----
//
// A photo folder may be shared with other users (a family NAS, a group folder): anything in it
// that this program did not just make may have been planted. A Folder is opened once and then
// used through its handle, so that a folder renamed away and a link put in its place later do
// not move what the program reads, writes or deletes; names in it are never followed through a
// link (POSIX: openat and friends with O_NOFOLLOW; Windows: a handle that keeps the folder from
// being renamed or deleted while it is open, and every name checked for a reparse point).

// What stands under a name, links not followed.
enum class EntryKind { missing, file, folder, link, other };

struct EntryStatus {
    EntryKind kind = EntryKind::missing;
    FileIdentity identity;
    std::uint64_t links = 0;        // names of the file (hard links); 0 where not known
    unsigned perms = 0;             // permission bits as std::filesystem numbers them
    bool owned_by_user = false;     // owned by the user this process runs as
    bool others_may_enter = false;  // POSIX: any group or other permission bit; Windows: false
    bool others_may_write = false;  // POSIX: the group or other write bit; Windows: false
};

// A name in a folder that is not what it must be for what was asked: a link, a reparse point,
// a folder where a file was expected, a FIFO or a device, a file too large to read whole.
class UnsafeEntry : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Folder {
  public:
    // Opens the folder that `path` names; links on the way are followed (the folder the user
    // chose). Throws std::system_error.
    explicit Folder(const std::filesystem::path& path);
    // Opens the folder `name` directly in `parent`, never through a link: nullopt when nothing
    // of that name is there. Throws UnsafeEntry when it is a link, a reparse point or not a
    // folder, std::system_error on other failures.
    static std::optional<Folder> open_in(const Folder& parent, const std::filesystem::path& name);
    // Creates the folder `name` in `parent` for this user alone (POSIX 0700; Windows: a
    // protected access list for the user, hidden), or opens the one that is there as open_in
    // does. Throws as open_in does.
    static Folder create_private_in(const Folder& parent, const std::filesystem::path& name);
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The path it was opened by, for messages (and, on Windows, for the calls under the held
    // handle).
    const std::filesystem::path& path() const { return path_; }
    // The folder itself, through its handle. Throws std::system_error.
    EntryStatus status() const;
    // Takes every permission from the group and others (POSIX; nothing on Windows). Throws.
    void make_private() const;
    // What stands under `name` in it, links not followed. Never throws: an entry that cannot
    // be examined is reported as EntryKind::other.
    EntryStatus status(const std::filesystem::path& name) const noexcept;
    // Every name in it but "." and "..". Throws std::system_error.
    std::vector<std::filesystem::path> names() const;

    // The content of the regular file `name`, never through a link and never waiting on a FIFO
    // or a device: nullopt when nothing is there; UnsafeEntry when it is not a regular file or
    // holds more than `max_bytes`; std::system_error on other failures.
    std::optional<std::vector<std::uint8_t>> read(const std::filesystem::path& name,
                                                  std::uint64_t max_bytes) const;
    // Creates the file `name` for this user alone (0600), writes `data` and flushes it: false
    // when anything stands there already (never written through). Throws std::system_error; a
    // partly written file is removed again.
    bool create(const std::filesystem::path& name, std::span<const std::byte> data) const;
    // Removes the file or link `name` (never what a link names, never a folder); nothing there
    // is fine. Windows lifts a read-only attribute for it. Throws std::system_error.
    void remove(const std::filesystem::path& name) const;
    // Moves `from` of this folder to `to` in `target` (which may be this folder) in one atomic
    // step, replacing what stands there, and flushes both folders. Throws std::system_error.
    void rename(const std::filesystem::path& from, const Folder& target,
                const std::filesystem::path& to) const;
    // Flushes the folder's entries to stable storage where the system allows it. Never throws.
    void sync() const noexcept;
    // Sets the permission bits (std::filesystem's numbering; Windows: the read-only attribute
    // from the owner's write bit) of the regular file `name`, through a handle on it, never
    // through a link. False when that cannot be done. Never throws.
    bool set_permissions(const std::filesystem::path& name, unsigned perms) const noexcept;
    // copy_attributes onto the regular file `name` of this folder, through a handle on it.
    bool copy_attributes_to(const std::filesystem::path& from, const std::filesystem::path& name,
                            std::optional<std::int64_t> accessed = std::nullopt) const noexcept;
    // Gives the file that `held` has open (and `held_path` names) the second name `name` in
    // this folder: false where the file system cannot link or the new name would not be that
    // file (a link planted in between). Throws std::system_error on other failures.
    bool link_to(const LockedFile& held, const std::filesystem::path& held_path,
                 const std::filesystem::path& name) const;

    std::intptr_t native_handle() const { return handle_; }

  private:
    Folder(std::filesystem::path path, std::intptr_t handle)
        : path_(std::move(path)), handle_(handle) {}
    std::filesystem::path path_;
    std::intptr_t handle_;
};

// A file of a Folder opened for appending lines (the undo journal), never through a link.
class AppendFile {
  public:
    // Opens the existing regular file `name` of `folder`. Throws UnsafeEntry for a link or a
    // file that is not regular, std::system_error on other failures.
    AppendFile(const Folder& folder, const std::filesystem::path& name);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    // Appends `text` in full; with `durable`, flushes it to stable storage. Throws
    // std::system_error.
    void append(std::string_view text, bool durable);

  private:
    std::filesystem::path path_;
    std::intptr_t handle_;
};

// Moves `from` of `from_folder` over `to` of `to_folder` as replace_held_file does for paths.
bool replace_held_file(const Folder& from_folder, const std::filesystem::path& from,
                       const Folder& to_folder, const std::filesystem::path& to, LockedFile& held,
                       const FileIdentity& expected);

// SHA-256 of data fed in pieces (POSIX: OpenSSL's libcrypto; Windows: the system's CNG, bcrypt),
// to tell later whether a file still holds what was written. Throws std::runtime_error when the
// system's implementation fails.
class Sha256 {
  public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> data);
    // The digest of everything fed; the object takes no more data afterwards.
    Digest finish();

  private:
    void* state_ = nullptr;
    void* extra_ = nullptr;
};

// The longest file name that the common file systems accept: 255 bytes on the POSIX ones, 255
// UTF-16 code units on NTFS.
inline constexpr std::size_t NAME_MAX_UNITS = 255;

// write_new_file, except that an entry already standing at `path` (a file, a link, anything)
// is reported by returning false instead of throwing; it is never written through.
bool create_new_file(const std::filesystem::path& path, std::span<const std::byte> data);

// Unicode's simple lower-case mapping of one code point, whatever the user's locale (Windows:
// the invariant locale's; POSIX: the C.UTF-8 locale's, ASCII only where that is missing).
// Thread-safe.
char32_t lower_code_point(char32_t c) noexcept;

// The program's arguments after its name: POSIX argv's bytes as they are; Windows the UTF-16
// command line (GetCommandLineW) in UTF-8, so that a folder name outside the ANSI code page
// arrives whole instead of "best fit" converted into the name of another folder (an unpaired
// surrogate, which no UTF-8 can carry, becomes U+FFFD).
std::vector<std::string> program_arguments(int argc, char** argv);

// The name of the mutex that a running Tiltora.exe or tiltora-cli.exe holds (Windows), by which
// the installer and the uninstaller (packaging/windows/tiltora.nsi) tell that the program runs
// and refuse to replace or remove its files.
inline constexpr std::string_view RUNNING_MUTEX_NAME = "Local\\Brennick.Tiltora.Running";
// Marks this process as a running copy of the program until it ends: Windows creates (or opens)
// the mutex RUNNING_MUTEX_NAME and keeps its handle open; POSIX does nothing. Main thread, once,
// at start; never fails (a program that cannot make its mark runs unmarked).
void mark_program_running() noexcept;

// Whether the system marks the folder (or file) at `path` as hidden beyond its name: Windows its
// hidden attribute; POSIX never (there a name that starts with a dot is what hides, which the
// caller checks on every system). False when it cannot be told. Never throws.
bool hidden_by_attribute(const std::filesystem::path& path) noexcept;

// Reads and writes `stream` as bytes, with no line-end translation (Windows: _O_BINARY); does
// nothing elsewhere. Never throws.
void use_binary_mode(std::FILE* stream) noexcept;

// Whether `stream` is a terminal (a console on Windows).
bool is_terminal(std::FILE* stream) noexcept;
// Makes the console take UTF-8 and VT sequences where the system needs telling (Windows); does
// nothing elsewhere.
void prepare_console() noexcept;
// Writes the UTF-8 `text` to `stream` and flushes it: to a Windows console as UTF-16
// (WriteConsoleW), which shows it whatever the console's code page; anywhere else (POSIX, a
// file, a pipe) the bytes as they are. Never throws.
void write_text(std::FILE* stream, std::string_view text) noexcept;

// Asks the allocator to keep large freed blocks for reuse (glibc; nothing elsewhere): the lossless
// turn's coefficient arrays are tens of megabytes, and handing them back to the system after
// each photo costs a third of the turn in fresh page faults. Called once; thread-safe.
void keep_large_allocations() noexcept;

// How many processors this process may run on (its affinity mask, where the system has one);
// at least 1.
unsigned usable_processors() noexcept;

}  // namespace tiltora::platform
