// POSIX implementation of the platform layer (Linux and other Unix systems).
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2, RENAME_EXCHANGE
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

// After the standard headers, which tell whether this is glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sched.h>
#include <sys/xattr.h>
#endif

#include "engine/platform/platform.h"

namespace fs = std::filesystem;

namespace tiltora::platform {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Closes a descriptor on scope exit unless released; close() errors are only reported where
// the caller asks for them (after writing).
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

int open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int openat_retrying(int dir, const fs::path& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int fsync_retrying(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

timespec timespec_of(std::int64_t ns) {
    timespec time{};
    time.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    time.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (time.tv_nsec < 0) {
        time.tv_nsec += 1'000'000'000;
        time.tv_sec -= 1;
    }
    return time;
}

FileIdentity identity_of(const struct stat& info) {
    FileIdentity identity{static_cast<std::uint64_t>(info.st_dev),
                          static_cast<std::uint64_t>(info.st_ino),
                          static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                          nanoseconds(info.st_ctim)};
    identity.accessed = nanoseconds(info.st_atim);
    return identity;
}

#if defined(__linux__)
// The extended attributes that belong to the photo rather than to the system: what file
// managers store (`user.`, tags and comments) and the access ACL, which widens the permission
// bits. security.* labels are the system's to give; trusted.* needs privileges.
enum class Attributes { user, acl };

bool wanted_attribute(std::string_view name, Attributes which) {
    return which == Attributes::user ? name.rfind("user.", 0) == 0
                                     : name == "system.posix_acl_access";
}

void copy_extended_attributes(const fs::path& from, int to, Attributes which) {
    std::vector<char> names;
    for (;;) {
        const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
        if (size <= 0) {
            return;
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::listxattr(from.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            return;  // changed between the two calls in a way we cannot follow: skip
        }
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        const std::size_t length = ::strnlen(name, names.size() - at);
        at += length + 1;
        if (!wanted_attribute(std::string_view(name, length), which)) {
            continue;
        }
        const ssize_t size = ::getxattr(from.c_str(), name, nullptr, 0);
        if (size < 0) {
            continue;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::getxattr(from.c_str(), name, value.data(), value.size());
        if (got < 0) {
            continue;
        }
        (void)::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0);
    }
}
#endif

}  // namespace

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<fs::path> environment_path(const char* name) {
    auto value = environment(name);
    if (!value) {
        return std::nullopt;
    }
    return fs::path(*value);
}

fs::path home_dir() {
    if (auto home = environment("HOME"); home && !home->empty()) {
        return fs::path(*home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return fs::path(found->pw_dir);
    }
    throw std::runtime_error("Could not find the home folder.");
}

fs::path program_dir() {
    // /proc/self/exe is the running program with every link resolved.
    return fs::read_symlink("/proc/self/exe").parent_path();
}

namespace {
// The flag that SIGINT sets. A lock-free atomic: the one kind of object a handler may touch.
std::atomic<std::atomic<bool>*> interrupt_flag{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) {
    if (std::atomic<bool>* flag = interrupt_flag.load())
        flag->store(true);
}
}  // namespace

void stop_on_interrupt(std::atomic<bool>& flag) {
    interrupt_flag.store(&flag);
    struct sigaction old {};
    if (sigaction(SIGINT, nullptr, &old) != 0)
        throw std::system_error(errno, std::generic_category(), "sigaction");
    // A program started with interrupts ignored (a background job of a shell) keeps them so.
    if (old.sa_handler == SIG_IGN)
        return;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "sigaction");
}

void write_new_file(const fs::path& path, std::span<const std::byte> data) {
    if (!create_new_file(path, data)) {
        throw_errno(EEXIST, "Could not create", path);
    }
}

namespace {

// Writes all of `data` to `fd`; 0, or the errno of the failure (EIO for a write of nothing).
int write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::byte*>(data);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// create_new_file for the name `name` of the folder `dir` (AT_FDCWD: a path), never through a
// link, with `mode`; `shown` names it in messages.
bool create_at(int dir, const fs::path& name, const fs::path& shown, mode_t mode,
               std::span<const std::byte> data) {
    Fd fd(openat_retrying(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    if (fd.get() < 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw_errno(errno, "Could not create", shown);
    }
    // From here on the file is ours: any failure removes it so no partial file is left.
    auto fail = [&](int error, const char* what) {
        ::close(fd.release());
        ::unlinkat(dir, name.c_str(), 0);
        throw_errno(error, what, shown);
    };
    if (const int error = write_all(fd.get(), data.data(), data.size()); error != 0) {
        fail(error, "Could not write");
    }
    if (fsync_retrying(fd.get()) != 0) {
        fail(errno, "Could not flush");
    }
    // A failing close() can be the first report of a failed write (e.g. on NFS).
    if (::close(fd.release()) != 0 && errno != EINTR) {
        const int error = errno;
        ::unlinkat(dir, name.c_str(), 0);
        throw_errno(error, "Could not close", shown);
    }
    return true;
}

}  // namespace

bool create_new_file(const fs::path& path, std::span<const std::byte> data) {
    return create_at(AT_FDCWD, path, path, 0666, data);
}

void sync_file(const fs::path& path) {
    // fsync works on a read-only descriptor, so this also serves files without write permission.
    Fd fd(open_retrying(path, O_RDONLY));
    if (fd.get() < 0) {
        throw_errno(errno, "Could not open", path);
    }
    if (fsync_retrying(fd.get()) != 0) {
        throw_errno(errno, "Could not flush", path);
    }
}

namespace {

// copy_attributes onto the open file `to`: everything is set through the descriptor, so that a
// link put in place of the file's name meanwhile changes nothing else.
bool copy_attributes_fd(const fs::path& from, int to, std::optional<std::int64_t> accessed) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
        return false;
    }
    // Owner first: chown clears the set-user-ID and set-group-ID bits, which chmod then puts
    // back. A user who is not root may only give the file a group of their own; what is refused
    // is left, as for a copy made by that user.
    struct stat made {};
    if (::fstat(to, &made) != 0 || !S_ISREG(made.st_mode)) {
        return false;
    }
    if (made.st_uid != st.st_uid || made.st_gid != st.st_gid) {
        if (::fchown(to, st.st_uid, st.st_gid) != 0) {
            (void)::fchown(to, static_cast<uid_t>(-1), st.st_gid);
        }
    }
#if defined(__linux__)
    // Before chmod, which may take away the write permission that setting them needs.
    copy_extended_attributes(from, to, Attributes::user);
#endif
    bool ok = ::fchmod(to, st.st_mode & 07777) == 0;
#if defined(__linux__)
    // After chmod: setting the access ACL sets the group bits from its mask.
    copy_extended_attributes(from, to, Attributes::acl);
#endif
    const struct timespec times[2] = {accessed ? timespec_of(*accessed) : st.st_atim, st.st_mtim};
    ok = ::futimens(to, times) == 0 && ok;
    return ok;
}

// Opens the regular file `name` of the folder `dir` (AT_FDCWD: a path) for its attributes,
// never through a link and never waiting on a FIFO. Only a file of this user's is opened (any
// file for root): attributes are only ever copied onto files this program made.
int open_own_file(int dir, const fs::path& name) {
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    const uid_t me = ::geteuid();
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (me != 0 && info.st_uid != me)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool copy_attributes(const fs::path& from, const fs::path& to,
                     std::optional<std::int64_t> accessed) noexcept {
    Fd fd(open_own_file(AT_FDCWD, to));
    return fd.get() >= 0 && copy_attributes_fd(from, fd.get(), accessed);
}

namespace {

// A rename is only durable once the folder's entry is on disk. It has already happened, so a
// folder that cannot be flushed (some file systems refuse fsync on folders) is not reported: the
// caller must not think the target is still the old file.
void flush_folder_of(const fs::path& file) {
    fs::path folder = file.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    int dir = open_retrying(folder, O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync_retrying(dir);
        ::close(dir);
    }
}

// More than any file this program reads in one piece.
constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::size_t>::max() / 4;

// Reads the open file `fd` to its end: from its position with read(), or from its start with
// pread() (`from_start`, which leaves the position alone). `size` (what fstat said, or -1) is
// only a hint: the loop reads whatever the file holds when it is read. nullopt when it holds
// more than `max_bytes`.
std::optional<std::vector<std::uint8_t>> read_to_end(int fd, bool from_start, std::int64_t size,
                                                     std::uint64_t max_bytes,
                                                     const fs::path& path) {
    max_bytes = std::min(max_bytes, NO_LIMIT);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(
        size >= 0 ? std::min(static_cast<std::uint64_t>(size), max_bytes) + 1
                  : std::min(std::uint64_t{1} << 16, max_bytes + 1)));
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            if (data.size() > max_bytes) {
                return std::nullopt;
            }
            data.resize(std::min<std::uint64_t>(data.size() * 2, max_bytes + 1));
        }
        const ssize_t n = from_start ? ::pread(fd, data.data() + used, data.size() - used,
                                               static_cast<off_t>(used))
                                     : ::read(fd, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, "Could not read", path);
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    if (used > max_bytes) {
        return std::nullopt;
    }
    data.resize(used);
    return data;
}

}  // namespace

std::vector<std::uint8_t> read_file(const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        throw_errno(errno, "Could not open", path);
    }
    struct stat st {};
    const bool known = ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
    return *read_to_end(file.get(), false, known ? st.st_size : -1, NO_LIMIT, path);
}

std::vector<FolderEntry> list_folder(const fs::path& folder) {
    std::vector<FolderEntry> entries;
    for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
        std::error_code ec;
        FolderEntry entry{item.path().filename()};
        // Follows links; an entry that cannot be examined (a broken link, a loop) is neither.
        entry.regular_file = item.is_regular_file(ec) && !ec;
        entry.folder = item.is_directory(ec) && !ec && !item.is_symlink(ec) && !ec;
        entries.push_back(std::move(entry));
    }
    return entries;
}

void wait_until_replaceable(const fs::path&) {}

bool remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    throw_errno(errno, "Could not delete", path);
}

void replace_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw_errno(errno, "Could not replace", to);
    }
    flush_folder_of(to);
}

std::optional<FileIdentity> file_identity(const fs::path& path) noexcept {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return identity_of(info);
}

namespace {

void flush_dir(int dir) noexcept {
    if (dir == AT_FDCWD) {
        return;
    }
    (void)fsync_retrying(dir);
}

// replace_held_file with each name relative to a folder's descriptor (AT_FDCWD: a path).
bool replace_held_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to,
                     const FileIdentity& expected) {
    // rename(2) replaces a name whatever holds the old file open; the lock stays to the end.
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    // The lock keeps out other turns, not other programs: one may save the photo in the moment
    // between the caller's last check and the move. Exchanging the two names and then looking
    // at what left the photo's name catches that save; it is put back and nothing is lost.
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat info {};
        // A rename changes the status-change time, never the content, size or write time.
        // What left the name may be a link that named the held file: it is followed.
        const bool same = ::fstatat(from_dir, from.c_str(), &info, 0) == 0 &&
                          static_cast<std::uint64_t>(info.st_dev) == expected.device &&
                          static_cast<std::uint64_t>(info.st_ino) == expected.file &&
                          static_cast<std::uint64_t>(info.st_size) == expected.size &&
                          identity_of(info).modified == expected.modified;
        if (!same) {
            // Back as it was: the other program's version under the photo's name, ours under
            // the temporary one (which the caller deletes).
            if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCHANGE) != 0 &&
                ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
                throw_errno(errno, "Could not put back", to);
            }
            return false;
        }
        // What left the name is the old photo, or the link that named it.
        ::unlinkat(from_dir, from.c_str(), 0);
        if (to_dir == AT_FDCWD) {
            flush_folder_of(to);
        } else {
            flush_dir(to_dir);
            flush_dir(from_dir);
        }
        return true;
    }
    // File systems without the exchange (some network and FUSE ones) take the plain rename.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        throw_errno(errno, "Could not replace", to);
    }
#endif
    (void)expected;
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
        throw_errno(errno, "Could not replace", to);
    }
    if (to_dir == AT_FDCWD) {
        flush_folder_of(to);
    } else {
        flush_dir(to_dir);
        flush_dir(from_dir);
    }
    return true;
}

}  // namespace

bool replace_held_file(const fs::path& from, const fs::path& to, LockedFile& held,
                       const FileIdentity& expected) {
    (void)held;
    return replace_held_at(AT_FDCWD, from, AT_FDCWD, to, expected);
}

bool replace_held_file(const Folder& from_folder, const fs::path& from, const Folder& to_folder,
                       const fs::path& to, LockedFile& held, const FileIdentity& expected) {
    (void)held;
    return replace_held_at(static_cast<int>(from_folder.native_handle()), from,
                           static_cast<int>(to_folder.native_handle()), to, expected);
}

namespace {

// Takes the exclusive lock of an open file for LockedFile, polled: a lock that another program
// never lets go must not stop the run. False where the file system cannot lock.
bool lock_polled(int fd, std::chrono::milliseconds wait, const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(2);
    int rc;
    for (;;) {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
        if (rc == 0 || (errno != EWOULDBLOCK && errno != EINTR)) {
            break;
        }
        if (errno == EWOULDBLOCK) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw FileInUse("Could not lock " + path.string() + ": it is in use");
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }
    if (rc == 0) {
        return true;
    }
    if (errno != ENOLCK && errno != EBADF && errno != EOPNOTSUPP && errno != EINVAL) {
        throw_errno(errno, "Could not lock", path);
    }
    // The file system cannot lock (NFS emulates flock with byte-range locks, which want a
    // writable descriptor, and a read-only photo must still be turned): the caller's checks on
    // the open file still hold, only other copies are not kept out.
    return false;
}

}  // namespace

LockedFile::LockedFile(const fs::path& path, std::chrono::milliseconds wait)
    : path_(path), handle_(-1) {
    Fd fd(open_retrying(path, O_RDONLY));
    if (fd.get() < 0) {
        throw_errno(errno, "Could not open", path);
    }
    locked_ = lock_polled(fd.get(), wait, path);
    handle_ = fd.release();
}

LockedFile::LockedFile(const Folder& folder, const fs::path& name, std::chrono::milliseconds wait)
    : path_(folder.path() / name), handle_(-1) {
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    const int dir = static_cast<int>(folder.native_handle());
#if defined(O_NOATIME)
    // Reading a file of one's own need not move its access time (the kept copy of a photo).
    int opened = openat_retrying(dir, name, flags | O_NOATIME);
    if (opened < 0 && errno == EPERM) {
        opened = openat_retrying(dir, name, flags);
    }
#else
    const int opened = openat_retrying(dir, name, flags);
#endif
    Fd fd(opened);
    if (fd.get() < 0) {
        if (errno == ELOOP) {
            throw UnsafeEntry(path_.string() + " is a link.");
        }
        throw_errno(errno, "Could not open", path_);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw UnsafeEntry(path_.string() + " is not a regular file.");
    }
    locked_ = lock_polled(fd.get(), wait, path_);
    handle_ = fd.release();
}

LockedFile::~LockedFile() {
    close();
}

void LockedFile::close() noexcept {
    if (handle_ >= 0) {
        // Closing the descriptor releases the lock.
        ::close(static_cast<int>(handle_));
        handle_ = -1;
        locked_ = false;
    }
}

FileIdentity LockedFile::identity() const {
    struct stat info {};
    if (::fstat(static_cast<int>(handle_), &info) != 0) {
        throw_errno(errno, "Could not check", path_);
    }
    return identity_of(info);
}

std::vector<std::uint8_t> LockedFile::read_all() const {
    const int fd = static_cast<int>(handle_);
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0 && info.st_size >= 0;
    return *read_to_end(fd, true, known ? info.st_size : -1, NO_LIMIT, path_);
}

FileLock::FileLock(const fs::path& path) : handle_(-1) {
    Fd fd(open_retrying(path, O_RDWR | O_CREAT, 0666));
    if (fd.get() < 0) {
        throw_errno(errno, "Could not open", path);
    }
    // flock() locks belong to the open file description, so two threads of one process that
    // open the file separately exclude each other just as two processes do.
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        throw_errno(errno, "Could not lock", path);
    }
    handle_ = fd.release();
}

FileLock::~FileLock() {
    if (handle_ >= 0) {
        // Closing the descriptor releases the lock.
        ::close(static_cast<int>(handle_));
    }
}

Sha256::Sha256() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        throw std::runtime_error("Could not start a SHA-256 digest.");
    }
    state_ = context;
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_));
}

void Sha256::update(std::span<const std::uint8_t> data) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data.data(), data.size()) != 1)
        throw std::runtime_error("Could not compute a SHA-256 digest.");
}

Sha256::Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), digest.data(), &length) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("Could not compute a SHA-256 digest.");
    }
    return digest;
}

char32_t lower_code_point(char32_t c) noexcept {
    if (c < 0x80) {
        return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
        return c;
    }
    // The C.UTF-8 locale carries Unicode's simple case mapping whatever the user's own locale is.
    static const locale_t unicode =
        ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (unicode == static_cast<locale_t>(nullptr)) {
        return c;
    }
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), unicode));
}

bool is_terminal(std::FILE* stream) noexcept {
    return ::isatty(::fileno(stream)) != 0;
}

void prepare_console() noexcept {}

bool hidden_by_attribute(const fs::path&) noexcept {
    return false;
}

void use_binary_mode(std::FILE*) noexcept {}

void mark_program_running() noexcept {}

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int k = 1; k < argc; ++k)
        arguments.emplace_back(argv[k]);
    return arguments;
}

void write_text(std::FILE* stream, std::string_view text) noexcept {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void keep_large_allocations() noexcept {
#if defined(__GLIBC__)
    // A function-local static is initialised once, thread-safely.
    static const bool kept = [] {
        ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
        return true;
    }();
    (void)kept;
#endif
}

unsigned usable_processors() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// ---- Folders worked through a handle ----

namespace {

EntryStatus status_of(const struct stat& info) {
    EntryStatus status;
    if (S_ISREG(info.st_mode)) {
        status.kind = EntryKind::file;
    } else if (S_ISDIR(info.st_mode)) {
        status.kind = EntryKind::folder;
    } else if (S_ISLNK(info.st_mode)) {
        status.kind = EntryKind::link;
    } else {
        status.kind = EntryKind::other;
    }
    status.identity = identity_of(info);
    status.links = static_cast<std::uint64_t>(info.st_nlink);
    status.perms = static_cast<unsigned>(info.st_mode & 07777);
    status.owned_by_user = info.st_uid == ::geteuid();
    status.others_may_enter = (info.st_mode & 077) != 0;
    status.others_may_write = (info.st_mode & 022) != 0;
    return status;
}

fs::path in(const Folder& folder, const fs::path& name) {
    return folder.path() / name;
}

int dir_of(const Folder& folder) {
    return static_cast<int>(folder.native_handle());
}

// Opens `name` of `dir` as a folder, never through a link; -1 with errno ENOENT when missing.
int open_child_folder(int dir, const fs::path& name, const fs::path& shown) {
    const int fd = openat_retrying(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        return fd;
    }
    const int error = errno;
    if (error == ENOENT) {
        return -1;
    }
    struct stat info {};
    if (error == ELOOP || error == ENOTDIR ||
        (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode))) {
        throw UnsafeEntry(shown.string() + " is a link or not a folder.");
    }
    throw_errno(error, "Could not open", shown);
}

}  // namespace

Folder::Folder(const fs::path& path) : path_(path), handle_(-1) {
    const int fd = open_retrying(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        throw_errno(errno, "Could not open", path);
    }
    handle_ = fd;
}

std::optional<Folder> Folder::open_in(const Folder& parent, const fs::path& name) {
    const fs::path shown = in(parent, name);
    const int fd = open_child_folder(dir_of(parent), name, shown);
    if (fd < 0) {
        return std::nullopt;
    }
    return Folder(shown, fd);
}

Folder Folder::create_private_in(const Folder& parent, const fs::path& name) {
    if (::mkdirat(dir_of(parent), name.c_str(), 0700) != 0 && errno != EEXIST) {
        throw_errno(errno, "Could not create", in(parent, name));
    }
    auto folder = open_in(parent, name);
    if (!folder) {
        throw_errno(ENOENT, "Could not open", in(parent, name));
    }
    return std::move(*folder);
}

Folder::~Folder() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) {
            ::close(static_cast<int>(handle_));
        }
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

EntryStatus Folder::status() const {
    struct stat info {};
    if (::fstat(dir_of(*this), &info) != 0) {
        throw_errno(errno, "Could not check", path_);
    }
    return status_of(info);
}

void Folder::make_private() const {
    struct stat info {};
    if (::fstat(dir_of(*this), &info) != 0 || ::fchmod(dir_of(*this), info.st_mode & 0700) != 0) {
        throw_errno(errno, "Could not change the permissions of", path_);
    }
}

EntryStatus Folder::status(const fs::path& name) const noexcept {
    struct stat info {};
    if (::fstatat(dir_of(*this), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        EntryStatus status;
        status.kind = errno == ENOENT ? EntryKind::missing : EntryKind::other;
        return status;
    }
    return status_of(info);
}

std::vector<fs::path> Folder::names() const {
    // fdopendir takes the descriptor it is given: a second one reads from the start.
    const int fd = openat_retrying(dir_of(*this), ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        throw_errno(errno, "Could not list", path_);
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const int error = errno;
        ::close(fd);
        throw_errno(error, "Could not list", path_);
    }
    std::vector<fs::path> names;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(listing);
        if (item == nullptr) {
            const int error = errno;
            ::closedir(listing);
            if (error != 0) {
                throw_errno(error, "Could not list", path_);
            }
            return names;
        }
        const std::string_view name = item->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
}

std::optional<std::vector<std::uint8_t>> Folder::read(const fs::path& name,
                                                      std::uint64_t max_bytes) const {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    Fd fd(openat_retrying(dir_of(*this), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        if (errno == ELOOP) {
            throw UnsafeEntry(in(*this, name).string() + " is a link.");
        }
        throw_errno(errno, "Could not open", in(*this, name));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw_errno(errno, "Could not check", in(*this, name));
    }
    if (!S_ISREG(info.st_mode)) {
        throw UnsafeEntry(in(*this, name).string() + " is not a regular file.");
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        throw UnsafeEntry(in(*this, name).string() + " is too large to be read.");
    }
    // Read to the limit and one byte past it, whatever the size said: the file may grow.
    auto data = read_to_end(fd.get(), false, info.st_size, max_bytes, in(*this, name));
    if (!data) {
        throw UnsafeEntry(in(*this, name).string() + " is too large to be read.");
    }
    return data;
}

bool Folder::create(const fs::path& name, std::span<const std::byte> data) const {
    return create_at(dir_of(*this), name, in(*this, name), 0600, data);
}

void Folder::remove(const fs::path& name) const {
    if (::unlinkat(dir_of(*this), name.c_str(), 0) != 0 && errno != ENOENT) {
        throw_errno(errno, "Could not delete", in(*this, name));
    }
}

void Folder::rename(const fs::path& from, const Folder& target, const fs::path& to) const {
    if (::renameat(dir_of(*this), from.c_str(), dir_of(target), to.c_str()) != 0) {
        throw_errno(errno, "Could not replace", in(target, to));
    }
    target.sync();
    if (&target != this) {
        sync();
    }
}

void Folder::sync() const noexcept {
    flush_dir(dir_of(*this));
}

bool Folder::set_permissions(const fs::path& name, unsigned perms) const noexcept {
    Fd fd(open_own_file(dir_of(*this), name));
    return fd.get() >= 0 && ::fchmod(fd.get(), static_cast<mode_t>(perms & 07777)) == 0;
}

bool Folder::copy_attributes_to(const fs::path& from, const fs::path& name,
                                std::optional<std::int64_t> accessed) const noexcept {
    Fd fd(open_own_file(dir_of(*this), name));
    return fd.get() >= 0 && copy_attributes_fd(from, fd.get(), accessed);
}

bool Folder::link_to(const LockedFile& held, const fs::path& held_path,
                     const fs::path& name) const {
    const FileIdentity expected = held.identity();
    const int dir = dir_of(*this);
    // The open file itself, through /proc, so that no name on the way can be swapped; where
    // /proc is missing, the name, not followed, and then checked.
    const std::string self = "/proc/self/fd/" + std::to_string(held.native_handle());
    int rc = ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        rc = ::linkat(AT_FDCWD, held_path.c_str(), dir, name.c_str(), 0);
    }
    if (rc != 0) {
        if (errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV || errno == EMLINK ||
            errno == ENOSYS) {
            return false;
        }
        throw_errno(errno, "Could not link", in(*this, name));
    }
    const EntryStatus made = status(name);
    if (made.kind != EntryKind::file || !made.identity.same_file_as(expected)) {
        ::unlinkat(dir, name.c_str(), 0);
        return false;
    }
    return true;
}

AppendFile::AppendFile(const Folder& folder, const fs::path& name)
    : path_(folder.path() / name), handle_(-1) {
    Fd fd(openat_retrying(dir_of(folder), name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ELOOP) {
            throw UnsafeEntry(path_.string() + " is a link.");
        }
        throw_errno(errno, "Could not open", path_);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw UnsafeEntry(path_.string() + " is not a regular file.");
    }
    handle_ = fd.release();
}

AppendFile::~AppendFile() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

void AppendFile::append(std::string_view text, bool durable) {
    const int fd = static_cast<int>(handle_);
    if (const int error = write_all(fd, text.data(), text.size()); error != 0) {
        throw_errno(error, "Could not write", path_);
    }
    if (durable && fsync_retrying(fd) != 0) {
        throw_errno(errno, "Could not flush", path_);
    }
}

std::array<std::uint8_t, 32> LockedFile::sha256() const {
    Sha256 sha;
    std::vector<std::uint8_t> chunk(std::size_t{1} << 20);
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(static_cast<int>(handle_), chunk.data(), chunk.size(), at);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, "Could not read", path_);
        }
        if (n == 0) {
            return sha.finish();
        }
        sha.update(std::span(chunk.data(), static_cast<std::size_t>(n)));
        at += n;
    }
}

FileLock::FileLock(const Folder& folder, const fs::path& name, std::chrono::milliseconds wait)
    : handle_(-1) {
    const fs::path shown = folder.path() / name;
    Fd fd(openat_retrying(dir_of(folder), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (fd.get() < 0) {
        if (errno == ELOOP) {
            throw UnsafeEntry(shown.string() + " is a link.");
        }
        throw_errno(errno, "Could not open", shown);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw UnsafeEntry(shown.string() + " is not a regular file.");
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            throw_errno(errno, "Could not lock", shown);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw FileInUse("Could not lock " + shown.string() + ": it is in use");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    handle_ = fd.release();
}

}  // namespace tiltora::platform
