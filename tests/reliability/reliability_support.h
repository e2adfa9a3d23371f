// Helpers of the reliability tests: child processes that can be killed, limited or run as
// another user; the command-line front end with a data folder of its own; photos that the
// steerable model wants turned; and the check that a photo is either its original or a complete
// turned photo.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/review_format.h"
#include "tests/support/sandbox.h"

namespace tiltora::test {

// ---- Child processes ----

struct ChildOptions {
    // Variables set (or, with nullopt, removed) on top of this process's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // POSIX only (a child cannot start with them on Windows):
    std::optional<std::uint64_t> file_size_limit;  // RLIMIT_FSIZE; SIGXFSZ ignored: writes fail
    std::optional<unsigned> user;  // run as this user (and its group) instead of root
};

#ifdef _WIN32
// Windows has no signals; Child::kill(SIGKILL) terminates the process.
inline constexpr int SIGKILL = 9;
#endif

// A child process whose standard output and error go to files of its own.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~Child();  // kills and reaps a child that is still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void kill(int signal);
    // Waits until the child ends; nullopt when it is still running after `limit`. The status is
    // read with exited() and exit_status().
    std::optional<int> wait(std::chrono::milliseconds limit);
    // The child's output so far.
    std::string out() const;
    std::string err() const;

  private:
    Sandbox files_;
    std::intptr_t process_ = -1;  // POSIX: the process id; Windows: the process handle
    int killed_by_ = 0;           // Windows: the signal that kill() stood in for
    std::optional<int> status_;
};

// Whether a status from Child::wait is a normal exit, and its exit code.
bool exited(int status);
int exit_status(int status);
int signal_of(int status);  // the signal that ended it, 0 when it exited

struct Finished {
    int exit_code = -1;  // -1 when the child did not exit normally
    int signal = 0;      // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
};

// Runs a child to its end; fails the calling test (and kills the child) after `limit`.
Finished run_child(const std::vector<std::string>& argv, const ChildOptions& options = {},
                   std::chrono::milliseconds limit = std::chrono::minutes(3));

// ---- The command-line front end ----

// A data folder for tiltora-cli: LOCALAPPDATA points here, and the program's model file in it
// is a copy of the padded steerable fixture (or is left missing, for the download tests).
struct CliHome {
    explicit CliHome(bool with_model = true);
    Sandbox sandbox;
    std::filesystem::path local_app_data;
    std::filesystem::path model_file;  // LOCALAPPDATA/Brennick/Tiltora/models/MODEL_NAME

    ChildOptions options() const;
    // tiltora-cli FOLDER ARGS... with this home.
    std::vector<std::string> command(const std::filesystem::path& folder,
                                     const std::vector<std::string>& args = {}) const;
};

std::filesystem::path reliability_helper();
// A padded model that asks for `correction` (90, 180 or -90) on every photo, sure of it.
std::filesystem::path forced_model(int correction);

// ---- Files ----

// What a test compares to decide that a file was not touched.
struct FileState {
    std::vector<std::uint8_t> bytes;
    std::int64_t modified_ns = 0;
    unsigned mode = 0;
    bool exists = false;
    friend bool operator==(const FileState&, const FileState&) = default;
};
FileState file_state(const std::filesystem::path& path);
// The inode of the file `path` names: a photo that was replaced has a new one. 0 when missing.
std::uint64_t inode_of(const std::filesystem::path& path);
std::int64_t modified_ns(const std::filesystem::path& path);

// The review list entries of a folder: file name → its remark (the text after the four spaces);
// empty when there is no list.
std::vector<std::pair<std::string, std::string>> review_entries(
    const std::filesystem::path& folder);
inline const std::string FAILED_REMARK(review_format::FAILED_REMARK);

// Temporary siblings ("*.__kvturn_tmp__.*") in a folder.
std::vector<std::filesystem::path> temp_siblings(const std::filesystem::path& folder);

// ---- Photos the steerable model turns ----

inline constexpr int BAND_PHOTO_WIDTH = 1280;  // multiples of 16: every JPEG turn is perfect
inline constexpr int BAND_PHOTO_HEIGHT = 960;

// A BAND_PHOTO_WIDTH × BAND_PHOTO_HEIGHT photo, dark with a bright band on its left edge and a
// mid-grey mark in its top-left corner, in the format that its extension names. The steerable
// model asks for a quarter turn clockwise, sure of it; once turned, it sees an upright photo.
void make_band_photo(const std::filesystem::path& path);

enum class PhotoCheck { original, turned, damaged };
// Whether `path` holds `original` byte for byte, a complete photo turned a quarter clockwise
// (decodes without a warning, sides swapped, Orientation 1, the band at the top) or anything
// else. `why` receives the reason for `damaged`.
PhotoCheck check_band_photo(const std::filesystem::path& path,
                            const std::vector<std::uint8_t>& original, std::string* why = nullptr);

// ---- Mounts (root only) ----

// A tmpfs of `bytes` at `where`, unmounted on destruction; ok() is false where mounting is not
// allowed.
class ScopedTmpfs {
  public:
    ScopedTmpfs(const std::filesystem::path& where, std::uint64_t bytes);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    bool ok() const { return ok_; }
    // Makes the mount read-only (or writable again); false on failure.
    bool remount(bool read_only);
    std::string error() const { return error_; }

  private:
    std::filesystem::path where_;
    std::uint64_t bytes_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace tiltora::test
