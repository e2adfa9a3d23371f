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

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// The Qt image format name ("JPEG", "PNG", "BMP", "TIFF") that a photo's extension names, in any
// letter case. Throws for other extensions.
std::string image_format_for(const std::filesystem::path& path);

std::filesystem::path source_dir();
std::filesystem::path corpus_dir();
std::filesystem::path fixture_model(const std::string& name);  // e.g. "steerable.onnx"
std::filesystem::path debian_python();
std::filesystem::path tensor_tool();
std::filesystem::path cli_tool();

}  // namespace tiltora::test
