// Where the program keeps its files: the resource folder, the per-user data folder and the model.
#pragma once

#include <filesystem>
#include <string_view>

namespace tiltora {

// The resource folder joined with `name`; does not check that the file exists.
std::filesystem::path resource_path(std::string_view name);

// Creates (with parents) and returns the per-user data folder:
// base/"Brennick"/"Tiltora", base being %LOCALAPPDATA% when set and not empty, else
// home/"AppData"/"Local". Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path data_dir();

// data_dir()/"models"/MODEL_NAME. Creates the data folder, not the models folder.
std::filesystem::path model_path();

// The download file beside a model file: its last extension replaced by ".download".
std::filesystem::path download_path_for(const std::filesystem::path& model_file);

// The presence rule: the file exists and is at least MODEL_MIN_BYTES long.
bool model_present(const std::filesystem::path& model_file);
bool model_present();  // for model_path()

}  // namespace tiltora
