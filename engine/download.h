// The one network access of the program: fetching the orientation model.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "engine/constants.h"

namespace tiltora {

using ProgressCallback = std::function<void(double fraction)>;

// Where the model comes from and where it goes. The defaults are the program's own; tests
// point both elsewhere (a server on 127.0.0.1, a temporary folder).
struct ModelSource {
    std::string url{MODEL_URL};
    std::filesystem::path model_file;  // empty: model_path()
    std::filesystem::path ca_file;     // extra trusted certificate (tests only); empty: system's
};

// Makes sure the model file is there and returns its path. Fetches the URL by HTTPS GET into
// the download file (redirects followed, certificate verified) and moves it over the model file
// in one atomic replace. `progress` (may be empty) is called on the calling thread with the
// fraction done, only when the server announced a length. Failures throw std::runtime_error
// with the fetcher's message; an existing model file is never damaged. Two processes downloading
// at once are serialised by an exclusive lock on the download file.
std::filesystem::path download_model(const ProgressCallback& progress = {},
                                     const ModelSource& source = {});

}  // namespace tiltora
