// POSIX implementation of the platform layer (Linux and other Unix systems).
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

#include "engine/platform.h"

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

void copy_extended_attributes(const fs::path& from, const fs::path& to, Attributes which) {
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
        (void)::setxattr(to.c_str(), name, value.data(), static_cast<std::size_t>(got), 0);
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

bool create_new_file(const fs::path& path, std::span<const std::byte> data) {
    Fd fd(open_retrying(path, O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (fd.get() < 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw_errno(errno, "Could not create", path);
    }
    // From here on the file is ours: any failure removes it so no partial file is left.
    auto fail = [&](int error, const char* what) {
        ::close(fd.release());
        ::unlink(path.c_str());
        throw_errno(error, what, path);
    };
    const std::byte* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno, "Could not write");
        }
        if (n == 0) {
            fail(EIO, "Could not write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (fsync_retrying(fd.get()) != 0) {
        fail(errno, "Could not flush");
    }
    // A failing close() can be the first report of a failed write (e.g. on NFS).
    if (::close(fd.release()) != 0 && errno != EINTR) {
        int error = errno;
        ::unlink(path.c_str());
        throw_errno(error, "Could not close", path);
    }
    return true;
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

bool copy_attributes(const fs::path& from, const fs::path& to,
                     std::optional<std::int64_t> accessed) noexcept {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
        return false;
    }
    // Owner first: chown clears the set-user-ID and set-group-ID bits, which chmod then puts
    // back. A user who is not root may only give the file a group of their own; what is refused
    // is left, as for a copy made by that user.
    struct stat made {};
    if (::stat(to.c_str(), &made) == 0 && (made.st_uid != st.st_uid || made.st_gid != st.st_gid)) {
        if (::chown(to.c_str(), st.st_uid, st.st_gid) != 0) {
            (void)::chown(to.c_str(), static_cast<uid_t>(-1), st.st_gid);
        }
    }
#if defined(__linux__)
    // Before chmod, which may take away the write permission that setting them needs.
    copy_extended_attributes(from, to, Attributes::user);
#endif
    bool ok = ::chmod(to.c_str(), st.st_mode & 07777) == 0;
#if defined(__linux__)
    // After chmod: setting the access ACL sets the group bits from its mask.
    copy_extended_attributes(from, to, Attributes::acl);
#endif
    const struct timespec times[2] = {accessed ? timespec_of(*accessed) : st.st_atim, st.st_mtim};
    ok = ::utimensat(AT_FDCWD, to.c_str(), times, 0) == 0 && ok;
    return ok;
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

}  // namespace

std::vector<std::uint8_t> read_file(const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        throw_errno(errno, "Could not open", path);
    }
    struct stat st {};
    // The size is a hint: the loop reads whatever the file holds when it is read.
    const bool known = ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
    std::vector<std::uint8_t> data(known ? static_cast<std::size_t>(st.st_size) + 1
                                         : std::size_t{1} << 16);
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            data.resize(data.size() * 2);
        }
        const ssize_t got = ::read(file.get(), data.data() + used, data.size() - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, "Could not read", path);
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    data.resize(used);
    return data;
}

void create_hidden_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) {
        return;
    }
    const int error = errno;
    struct stat st {};
    if (error != EEXIST || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw_errno(error, "Could not create", path);
    }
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

bool replace_held_file(const fs::path& from, const fs::path& to, LockedFile& held,
                       const FileIdentity& expected) {
    // rename(2) replaces a name whatever holds the old file open; the lock stays to the end.
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    // The lock keeps out other turns, not other programs: one may save the photo in the moment
    // between the caller's last check and the move. Exchanging the two names and then looking
    // at what left the photo's name catches that save; it is put back and nothing is lost.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat info {};
        // A rename changes the status-change time, never the content, size or write time.
        const bool same = ::stat(from.c_str(), &info) == 0 &&
                          static_cast<std::uint64_t>(info.st_dev) == expected.device &&
                          static_cast<std::uint64_t>(info.st_ino) == expected.file &&
                          static_cast<std::uint64_t>(info.st_size) == expected.size &&
                          identity_of(info).modified == expected.modified;
        if (!same) {
            // Back as it was: the other program's version under the photo's name, ours under
            // the temporary one (which the caller deletes).
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0 &&
                ::rename(from.c_str(), to.c_str()) != 0) {
                throw_errno(errno, "Could not put back", to);
            }
            return false;
        }
        // What left the name is the old photo, or the link that named it.
        ::unlink(from.c_str());
        flush_folder_of(to);
        return true;
    }
    // File systems without the exchange (some network and FUSE ones) take the plain rename.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        throw_errno(errno, "Could not replace", to);
    }
#endif
    (void)held;
    replace_file(from, to);
    return true;
}

LockedFile::LockedFile(const fs::path& path, std::chrono::milliseconds wait)
    : path_(path), handle_(-1) {
    Fd fd(open_retrying(path, O_RDONLY));
    if (fd.get() < 0) {
        throw_errno(errno, "Could not open", path);
    }
    // Polled, not blocking: a lock that another program never lets go must not stop the run.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(2);
    int rc;
    for (;;) {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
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
        locked_ = true;
    } else if (errno != ENOLCK && errno != EBADF && errno != EOPNOTSUPP && errno != EINVAL) {
        throw_errno(errno, "Could not lock", path);
    }
    // Otherwise the file system cannot lock (NFS emulates flock with byte-range locks, which
    // want a writable descriptor, and a read-only photo must still be turned): the caller's
    // checks on the open file still hold, only other copies are not kept out.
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
    // The size is a hint: the loop reads whatever the file holds when it is read.
    const bool known = ::fstat(fd, &info) == 0 && info.st_size >= 0;
    std::vector<std::uint8_t> data(known ? static_cast<std::size_t>(info.st_size) + 1
                                         : std::size_t{1} << 16);
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            data.resize(data.size() * 2);
        }
        const ssize_t n =
            ::pread(fd, data.data() + used, data.size() - used, static_cast<off_t>(used));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, "Could not read", path_);
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    data.resize(used);
    return data;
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

void mark_program_running() noexcept {}

std::vector<fs::path> program_arguments(int argc, char** argv) {
    std::vector<fs::path> arguments;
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

}  // namespace tiltora::platform
