// The one network access of the program: fetching the orientation model.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "engine/constants.h"

namespace tiltora {

using ProgressCallback = std::function<void(double fraction)>;

// Where the model comes from and where it goes. The defaults are the program's own; tests
// point them elsewhere (a server on 127.0.0.1, a temporary folder, a short stall limit).
struct ModelSource {
    std::string url{MODEL_URL};
    std::filesystem::path model_file;  // empty: model_path()
    std::filesystem::path ca_file;     // extra trusted certificate (tests only); empty: system's
    // A connection (with its TLS handshake) not made within this time, or a transfer that
    // moves less than one byte per second for this long, is given up. There is no other time
    // limit: a slow but moving download may take as long as it needs.
    std::chrono::seconds stall_limit{60};
};

// Thrown by download_model when its stop flag was set: the download was given up on request.
class DownloadStopped : public std::runtime_error {
  public:
    DownloadStopped() : std::runtime_error("The download was stopped.") {}
};

// Makes sure the model file is there and returns its path.
//
// 1. Creates the model file's folder (with parents).
// 2. Returns at once when model_present(model_file).
// 3. Takes an exclusive FileLock on the lock file beside the model file (its extension replaced
//    by ".lock"; created once, never deleted) and holds it until the end. A second process or
//    thread downloading the same model waits here, and returns at once when the first one
//    succeeded (the presence rule is checked again under the lock). The lock is on a file of
//    its own because the download file is deleted and renamed over the model: a lock on it
//    would stop excluding anyone as soon as its name pointed to a new file.
// 4. Deletes a download file left behind (download_path_for(model_file)).
// 5. Fetches the URL by a GET into the download file: redirects followed (at most 20, to HTTPS
//    only when the URL is HTTPS), the server's certificate verified, no header or credential of
//    our own. `progress` (may be empty) is called on the calling thread with
//    min(received, announced) / announced, rising, only while the final response announces a
//    length; a server that announces none gets no progress calls.
// 6. Flushes the download file to disk and moves it over the model file in one atomic replace.
//
// Failures throw std::runtime_error with the fetcher's message (an HTTP error status reads
// "The requested URL returned error: 404"; a transfer that ends short of the announced length
// fails too) or std::system_error / std::filesystem::filesystem_error for the file steps. A
// failed download removes its download file and never touches an existing model file. An
// exception thrown by `progress` ends the download and is passed on unchanged.
//
// `stop` (may be null; any thread may set it) is looked at while connecting and transferring,
// at least once a second also while the server sends nothing: once it is true the download
// ends within about a second, throwing DownloadStopped, with its download file removed.
std::filesystem::path download_model(const ProgressCallback& progress = {},
                                     const ModelSource& source = {},
                                     const std::atomic<bool>* stop = nullptr);

}  // namespace tiltora
