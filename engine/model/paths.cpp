// Program folders: the resource folder, the per-user data folder and the model file.
#include "engine/model/paths.h"

#include <array>
#include <system_error>

#include "engine/constants.h"
#include "engine/platform/platform.h"

namespace fs = std::filesystem;

namespace tiltora {

fs::path resource_path(std::string_view name) {
    // The resources sit beside the program in the Windows program folder, and in share/tiltora
    // beside bin/ where Linux packages put programs and their data apart. A program run from
    // its build folder (<source>/<build>/app/) finds them in the source tree's resources/
    // folder instead, which the two last candidates cover without any setting a user could
    // trip over.
    const fs::path dir = platform::program_dir();
    const std::array<fs::path, 5> candidates{
        dir, dir / "resources", dir / ".." / "share" / "tiltora", dir / ".." / "resources",
        dir / ".." / ".." / "resources"};
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (fs::is_regular_file(candidate / name, error)) {
            return (candidate / name).lexically_normal();
        }
    }
    return dir / name;
}

fs::path data_dir() {
    fs::path base;
    if (auto local = platform::environment_path("LOCALAPPDATA"); local && !local->empty()) {
        base = *local;
    } else {
        base = platform::home_dir() / "AppData" / "Local";
    }
    fs::path dir = base / "Brennick" / std::string(APP_NAME);
    fs::create_directories(dir);
    return dir;
}

fs::path model_path() {
    return data_dir() / "models" / std::string(MODEL_NAME);
}

fs::path download_path_for(const fs::path& model_file) {
    fs::path download = model_file;
    download.replace_extension(".download");
    return download;
}

bool model_present(const fs::path& model_file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(model_file, error);
    return !error && size >= MODEL_MIN_BYTES;
}

bool model_present() {
    return model_present(model_path());
}

}  // namespace tiltora
