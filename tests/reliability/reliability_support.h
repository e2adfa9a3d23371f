// Helpers of the reliability tests: the command-line front end with a data folder of its own,
// the forced models, what a test compares to decide that a file was not touched, and mounts.
// Child processes and the band photos are the shared ones (tests/support).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/review_format.h"
#include "tests/support/band_photos.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

namespace tiltora::test {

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
