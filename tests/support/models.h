// The fixture models as a run finds them: padded past the presence rule's 50,000,000 bytes, and
// put where a run or the command line looks for its model.
#pragma once

#include <filesystem>
#include <string>

namespace tiltora::test {

// The copy of fixture model `name` padded with an unused initializer (made once per test process
// with Debian's python3-onnx); for "steerable.onnx", the build's own "padded.onnx".
std::filesystem::path padded_fixture(const std::string& name);

// Makes `where` name the model file `model` (POSIX: a symbolic link; Windows: a copy).
void link_model(const std::filesystem::path& model, const std::filesystem::path& where);

// The padded steerable model copied into `folder` (as "padded.onnx"); its path.
std::filesystem::path copy_model_into(const std::filesystem::path& folder);

}  // namespace tiltora::test
