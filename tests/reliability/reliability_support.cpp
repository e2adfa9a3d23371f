/*
 * Gives the reliability tests a sandboxed home for running the command-line tool, snapshots of
 * files to compare before and after a run, a reader for the review list, and small tmpfs mounts. A
 * CliHome lays out the data folder first; its options and command then point a child process at
 * that folder and at the pictures. The file helpers report a missing file through zero or a
 * default state instead of throwing, so a test can look at a path that may be gone.
 */
#include "tests/reliability/reliability_support.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mount.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "engine/constants.h"
#include "engine/file/replace.h"
#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"

namespace tiltora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The program settles this once at its start; so does every test process.
class JpegTransformer : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(probe_jpegtran()); }
};
// The initialiser registers the environment before main runs. GoogleTest owns the object and
// deletes it, so it must not be freed here.
[[maybe_unused]] const auto* const jpeg_transformer =
    ::testing::AddGlobalTestEnvironment(new JpegTransformer);

}  // namespace

// ---- The command-line front end ----

CliHome::CliHome(bool with_model)
    : local_app_data(sandbox / "LocalAppData"),
      model_file(local_app_data / "Brennick" / "Tiltora" / "models" / std::string(MODEL_NAME)) {
    // The folder is made even without a model, so the child then finds it empty.
    fs::create_directories(model_file.parent_path());
    if (with_model)
        fs::copy_file(fixture_model("padded.onnx"), model_file);
}

ChildOptions CliHome::options() const {
    ChildOptions options;
    // Steers the child to the sandbox instead of the real user's data.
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
    // Scales units of 100 ns to nanoseconds: 5 becomes 500.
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
    // The cast comes before the multiplication so that the product is computed in 64 bits: 2 s and
    // 5 ns give 2000000005.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::uint64_t inode_of(const fs::path& path) {
    struct stat st {};
    // Writing in place keeps the inode, while renaming another file over the path changes it. Two
    // missing files both give 0 and so compare equal.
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
    // Drops the file type bits and keeps the permissions: 0100644 becomes 0644.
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
        // Searching from the end keeps a name that itself contains this gap whole. "a.jpg
        // (locked)" has its gap at 5, giving "a.jpg" and, from 9, "(locked)".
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
    // Looks at this folder alone, not its subfolders, and throws if it cannot be read.
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".__kvturn_tmp__") != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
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
    // Mounting needs privileges, so a refusal is recorded instead of thrown.
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, data.c_str()) == 0) {
        ok_ = true;
    } else {
        error_ = std::strerror(errno);
    }
}

ScopedTmpfs::~ScopedTmpfs() {
    // Unmounts just what the constructor mounted. MNT_DETACH lets this succeed while files there
    // are still open.
    if (ok_)
        ::umount2(where_.c_str(), MNT_DETACH);
}

bool ScopedTmpfs::remount(bool read_only) {
    const std::string data = "size=" + std::to_string(bytes_) + ",mode=0777";
    // Leaving out MS_RDONLY makes the mount writable again. Going read-only fails with EBUSY while
    // a file there is open for writing; ok_ is untouched, so the destructor still unmounts.
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    if (::mount("tmpfs", where_.c_str(), "tmpfs", flags, data.c_str()) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    return true;
}

#endif

}  // namespace tiltora::test
