#include "tests/support/sandbox.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

// Every test program links this file. ONNX Runtime leaves one small allocation of its own
// unreachable when its environment is created; it is not ours to free, and without this the leak
// checker would fail every test that opens a session.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libonnxruntime.so\nleak:libQt6Core.so\n";
}

namespace tiltora::test {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = fs::temp_directory_path() / ("tiltora-test-" + std::to_string(rd()));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a sandbox folder");
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // Tests take write permission away from folders; give it back so removal works.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
    auto bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

void write_text(const fs::path& path, const std::string& text) {
    write_bytes(path, {text.begin(), text.end()});
}

std::string image_format_for(const fs::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".jpg" || ext == ".jpeg")
        return "JPEG";
    if (ext == ".png")
        return "PNG";
    if (ext == ".bmp")
        return "BMP";
    if (ext == ".tif" || ext == ".tiff")
        return "TIFF";
    throw std::runtime_error("no image format for " + path.string());
}

fs::path source_dir() {
    return TILTORA_SOURCE_DIR;
}
fs::path corpus_dir() {
    return TILTORA_CORPUS_DIR;
}
fs::path fixture_model(const std::string& name) {
    return fs::path(TILTORA_FIXTURE_MODEL_DIR) / name;
}
fs::path debian_python() {
    return TILTORA_DEBIAN_PYTHON;
}
fs::path tensor_tool() {
    return TILTORA_TENSOR_TOOL;
}
fs::path cli_tool() {
    return TILTORA_CLI_TOOL;
}

}  // namespace tiltora::test
