#include "tests/reliability/reliability_support.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "engine/codec/decode.h"
#include "engine/constants.h"
#include "engine/file/replace.h"
#include "engine/metadata/exif.h"
#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"
#include "tests/support/host.h"
#include "tests/support/pictures.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace tiltora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The program settles this once at its start; so does every test process.
class JpegTransformer : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(probe_jpegtran()); }
};
[[maybe_unused]] const auto* const jpeg_transformer =
    ::testing::AddGlobalTestEnvironment(new JpegTransformer);

}  // namespace

// ---- Child processes ----

#ifndef _WIN32

bool exited(int status) {
    return WIFEXITED(status);
}
int exit_status(int status) {
    return WEXITSTATUS(status);
}
int signal_of(int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    // Everything the child needs is built before fork(): between fork() and exec() only
    // async-signal-safe calls are allowed in a process that has other threads.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : variables)
        env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : env_text)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args)
        argp.push_back(arg.data());
    argp.push_back(nullptr);

    const std::string out_path = (files_ / "out").string();
    const std::string err_path = (files_ / "err").string();
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0)
        throw std::runtime_error("cannot open the output files of a child");

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            ::dup2(null_fd, 0);
        if (options.file_size_limit) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGXFSZ, &ignore, nullptr);
            const rlimit limit{static_cast<rlim_t>(*options.file_size_limit),
                               static_cast<rlim_t>(*options.file_size_limit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(126);
        }
        if (options.user) {
            const gid_t group = static_cast<gid_t>(*options.user);
            if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 ||
                ::setuid(*options.user) != 0)
                ::_exit(126);
        }
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    process_ = pid;
}

Child::~Child() {
    if (process_ > 0 && !status_) {
        ::kill(static_cast<pid_t>(process_), SIGKILL);
        int status = 0;
        while (::waitpid(static_cast<pid_t>(process_), &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void Child::kill(int signal) {
    if (process_ > 0 && !status_)
        ::kill(static_cast<pid_t>(process_), signal);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (status_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
        if (done == static_cast<pid_t>(process_)) {
            status_ = status;
            return status_;
        }
        if (done < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waitpid");
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

#else

// A Windows status is the exit code; a child that kill() ended is recorded as minus the signal.
bool exited(int status) {
    return status >= 0;
}
int exit_status(int status) {
    return status;
}
int signal_of(int status) {
    return status < 0 ? -status : 0;
}

namespace {

HANDLE inheritable_output(const fs::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open the output files of a child");
    return file;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (options.file_size_limit || options.user)
        throw std::runtime_error("file-size limits and other users are POSIX only");
    std::wstring block = windows_environment_block(options.environment);
    std::wstring command = windows_command_line(argv);

    const HANDLE out = inheritable_output(files_ / "out");
    const HANDLE err = inheritable_output(files_ / "err");
    StartedProcess process;
    try {
        process = start_windows_process(argv.at(0), command, block, {}, out, err);
    } catch (...) {
        CloseHandle(out);
        CloseHandle(err);
        throw;
    }
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(process.thread);
    process_ = reinterpret_cast<std::intptr_t>(process.process);
}

Child::~Child() {
    if (process_ == -1)
        return;
    const HANDLE process = reinterpret_cast<HANDLE>(process_);
    if (!status_) {
        TerminateProcess(process, 137);
        WaitForSingleObject(process, INFINITE);
    }
    CloseHandle(process);
}

void Child::kill(int signal) {
    if (process_ != -1 && !status_ &&
        TerminateProcess(reinterpret_cast<HANDLE>(process_), 128 + static_cast<UINT>(signal)))
        killed_by_ = signal;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (status_)
        return status_;
    const HANDLE process = reinterpret_cast<HANDLE>(process_);
    if (WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    // A kill that came after the child had ended by itself leaves its own exit code.
    status_ = killed_by_ != 0 && code == 128 + static_cast<DWORD>(killed_by_)
                  ? -killed_by_
                  : static_cast<int>(code);
    return status_;
}

#endif

std::string Child::out() const {
    return read_text(files_ / "out");
}
std::string Child::err() const {
    return read_text(files_ / "err");
}

Finished run_child(const std::vector<std::string>& argv, const ChildOptions& options,
                   std::chrono::milliseconds limit) {
    Child child(argv, options);
    const std::optional<int> status = child.wait(limit);
    Finished finished;
    if (!status) {
        ADD_FAILURE() << argv.front() << " did not end within " << limit.count() << " ms";
        child.kill(SIGKILL);
        child.wait(10s);
        finished.signal = SIGKILL;
    } else if (exited(*status)) {
        finished.exit_code = exit_status(*status);
    } else {
        finished.signal = signal_of(*status);
    }
    finished.out = child.out();
    finished.err = child.err();
    return finished;
}

// ---- The command-line front end ----

CliHome::CliHome(bool with_model)
    : local_app_data(sandbox / "LocalAppData"),
      model_file(local_app_data / "Brennick" / "Tiltora" / "models" / std::string(MODEL_NAME)) {
    fs::create_directories(model_file.parent_path());
    if (with_model)
        fs::copy_file(fixture_model("padded.onnx"), model_file);
}

ChildOptions CliHome::options() const {
    ChildOptions options;
    options.environment.emplace_back("LOCALAPPDATA", local_app_data.string());
    return options;
}

std::vector<std::string> CliHome::command(const fs::path& folder,
                                          const std::vector<std::string>& args) const {
    std::vector<std::string> argv{cli_tool().string(), folder.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

fs::path reliability_helper() {
    return TILTORA_RELIABILITY_HELPER;
}

fs::path forced_model(int correction) {
    return fs::path(TILTORA_FORCED_MODEL_DIR) / ("forced_" + std::to_string(correction) + ".onnx");
}

// ---- Files ----

#ifdef _WIN32

std::int64_t modified_ns(const fs::path& path) {
    const auto identity = platform::file_identity(path);
    return identity ? identity->modified * 100 : 0;
}

std::uint64_t inode_of(const fs::path& path) {
    const auto identity = platform::file_identity(path);
    return identity ? identity->file : 0;
}

FileState file_state(const fs::path& path) {
    FileState state;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        return state;
    state.exists = true;
    state.modified_ns = modified_ns(path);
    state.mode = static_cast<unsigned>(status.permissions()) & 07777;
    state.bytes = read_bytes(path);
    return state;
}

#else

std::int64_t modified_ns(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::uint64_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

FileState file_state(const fs::path& path) {
    FileState state;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return state;
    state.exists = true;
    state.modified_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    state.mode = st.st_mode & 07777;
    state.bytes = read_bytes(path);
    return state;
}

#endif

std::vector<std::pair<std::string, std::string>> review_entries(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::ifstream in(folder / "Tiltora - Needs Review.txt", std::ios::binary);
    if (!in)
        return entries;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
#ifdef _WIN32
        // Windows lists end their lines with CR LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
#endif
        if (++number <= 5)
            continue;
        const auto gap = line.rfind("    (");
        if (gap == std::string::npos) {
            entries.emplace_back(line, "");
        } else {
            entries.emplace_back(line.substr(0, gap), line.substr(gap + 4));
        }
    }
    return entries;
}

std::vector<fs::path> temp_siblings(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".__kvturn_tmp__") != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

// ---- Photos the steerable model turns ----

namespace {

constexpr int BAND = 240;
constexpr int DARK = 16;
constexpr int MARK = 110;
constexpr int MARK_SIDE = 96;
constexpr int BAND_SIDE = BAND_PHOTO_WIDTH * 35 / 100;

double mean_of(const detail::Picture& picture, int x0, int y0, int w, int h) {
    double sum = 0;
    for (int y = y0; y < y0 + h; ++y) {
        const std::uint8_t* row =
            picture.pixels.get() + static_cast<std::size_t>(y) * picture.width * picture.channels;
        for (int x = x0; x < x0 + w; ++x)
            sum += row[static_cast<std::size_t>(x) * picture.channels];
    }
    return sum / (static_cast<double>(w) * h);
}

}  // namespace

void make_band_photo(const fs::path& path) {
    RgbPicture image(BAND_PHOTO_WIDTH, BAND_PHOTO_HEIGHT, DARK);
    image.fill(0, 0, BAND_SIDE, BAND_PHOTO_HEIGHT, BAND);
    image.fill(0, 0, MARK_SIDE, MARK_SIDE, MARK);
    save_picture(path, image);
}

PhotoCheck check_band_photo(const fs::path& path, const std::vector<std::uint8_t>& original,
                            std::string* why) {
    const auto damaged = [&](const std::string& reason) {
        if (why)
            *why = path.filename().string() + ": " + reason;
        return PhotoCheck::damaged;
    };
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_bytes(path);
    } catch (const std::exception& e) {
        return damaged(e.what());
    }
    if (bytes == original)
        return PhotoCheck::original;
    if (exif::orientation_of(bytes) != 1)
        return damaged("Orientation is not 1");
    detail::Picture picture;
    try {
        picture = detail::decode_photo(path);
    } catch (const std::exception& e) {
        return damaged(std::string("does not decode: ") + e.what());
    }
    if (picture.width != BAND_PHOTO_HEIGHT || picture.height != BAND_PHOTO_WIDTH) {
        return damaged("size " + std::to_string(picture.width) + "x" +
                       std::to_string(picture.height));
    }
    // Turned a quarter clockwise: the band lies along the top, the mark in the top-right corner.
    const int w = picture.width;
    const double top = mean_of(picture, MARK_SIDE + 20, 20, w - 2 * MARK_SIDE - 40, 200);
    const double bottom = mean_of(picture, 20, picture.height - 220, w - 40, 200);
    const double mark = mean_of(picture, w - MARK_SIDE + 16, 16, MARK_SIDE - 32, MARK_SIDE - 32);
    if (top < BAND - 12 || bottom > DARK + 12 || mark < MARK - 12 || mark > MARK + 12) {
        return damaged("not the photo turned a quarter clockwise (top " + std::to_string(top) +
                       ", bottom " + std::to_string(bottom) + ", mark " + std::to_string(mark) +
                       ")");
    }
    return PhotoCheck::turned;
}

// ---- Mounts ----

#ifdef _WIN32

ScopedTmpfs::ScopedTmpfs(const fs::path& where, std::uint64_t bytes)
    : where_(where), bytes_(bytes), error_("Windows has no tmpfs") {}
ScopedTmpfs::~ScopedTmpfs() = default;
bool ScopedTmpfs::remount(bool) {
    return false;
}

#else

ScopedTmpfs::ScopedTmpfs(const fs::path& where, std::uint64_t bytes)
    : where_(where), bytes_(bytes) {
    fs::create_directories(where_);
    const std::string data = "size=" + std::to_string(bytes_) + ",mode=0777";
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, data.c_str()) == 0) {
        ok_ = true;
    } else {
        error_ = std::strerror(errno);
    }
}

ScopedTmpfs::~ScopedTmpfs() {
    if (ok_)
        ::umount2(where_.c_str(), MNT_DETACH);
}

bool ScopedTmpfs::remount(bool read_only) {
    const std::string data = "size=" + std::to_string(bytes_) + ",mode=0777";
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    if (::mount("tmpfs", where_.c_str(), "tmpfs", flags, data.c_str()) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    return true;
}

#endif

}  // namespace tiltora::test
