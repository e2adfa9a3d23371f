// Test helpers shared by every test executable: a temporary folder per test, whole-file I/O,
// and where the fixtures live.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tiltora::test {

// A fresh folder under the system's temporary folder, removed (with its content) on destruction.
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

// The path separator in the paths the program shows (a run's details, the review window).
#ifdef _WIN32
inline const std::string SEP = "\\";
#else
inline const std::string SEP = "/";
#endif

// Empty where this process can make symbolic links; otherwise why not (for a skipped test).
std::string symlinks_unavailable();
// Empty where a file name may hold what is not valid text in the platform's encoding (POSIX:
// bytes that are not UTF-8; Windows: unpaired UTF-16 surrogates); otherwise why not.
std::string invalid_names_unavailable();
// The path that UTF-8 `text` names, on every platform (std::filesystem reads a plain string
// in the ANSI code page on Windows).
std::filesystem::path utf8_path(const std::string& text);
// Whether this is a Windows program running under Wine.
bool running_under_wine();
// Whether this process runs as root, for whom permission bits stop nothing (false on Windows).
bool running_as_root();

// A file's access and modification times in nanoseconds since 1970, links followed. Windows
// keeps them in steps of FILE_TIME_STEP_NS.
struct FileTimes {
    std::int64_t accessed_ns = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileTimes&, const FileTimes&) = default;
};
#ifdef _WIN32
inline constexpr std::int64_t FILE_TIME_STEP_NS = 100;
#else
inline constexpr std::int64_t FILE_TIME_STEP_NS = 1;
#endif
// Both throw std::system_error.
FileTimes file_times(const std::filesystem::path& path);
void set_file_times(const std::filesystem::path& path, FileTimes times);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// The Qt image format name ("JPEG", "PNG", "BMP", "TIFF") that a photo's extension names, in any
// letter case. Throws for other extensions.
std::string image_format_for(const std::filesystem::path& path);

// A path the build recorded (under Wine: the host's path through the Z: drive).
std::filesystem::path build_path(const char* path);

std::filesystem::path source_dir();
std::filesystem::path corpus_dir();
std::filesystem::path fixture_model(const std::string& name);  // e.g. "steerable.onnx"
// A script of tests/fixtures, e.g. "make_models.py".
std::filesystem::path fixture_script(const std::string& name);
// The independent checker of a turned photo of `format` ("bmp", "png", "tiff"), run with
// Debian's python3 as CHECKER ORIGINAL TURNED SYMMETRY [...]: tests/fixtures/FORMAT_check_turn.py.
std::filesystem::path turn_checker(const std::string& format);
std::filesystem::path debian_python();
std::filesystem::path tensor_tool();
std::filesystem::path cli_tool();

}  // namespace tiltora::test
