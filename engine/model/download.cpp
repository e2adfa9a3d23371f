// Fetching the orientation model with libcurl.
#include "engine/model/download.h"

#include <curl/curl.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "engine/model/paths.h"
#include "engine/platform/platform.h"

namespace fs = std::filesystem;

namespace tiltora {

namespace {

constexpr long MAX_REDIRECTS = 20;

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            throw std::runtime_error(curl_easy_strerror(code));
        }
    });
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// State shared with the C callbacks, which must not let an exception escape into libcurl.
struct Transfer {
    std::ofstream out;
    fs::path file;
    curl_off_t written = 0;
    const ProgressCallback* progress = nullptr;
    const std::atomic<bool>* stop = nullptr;
    bool stopped = false;
    CURL* handle = nullptr;
    double last_fraction = -1.0;
    std::exception_ptr failure;
};

std::system_error write_error(const fs::path& file) {
    const int error = errno != 0 ? errno : EIO;
    // UTF-8 on every platform: on Windows string() would use the ANSI code page, and throw for a
    // folder name outside it.
    const std::u8string name = file.u8string();
    return std::system_error(error, std::generic_category(),
                             "Could not write " + std::string(name.begin(), name.end()));
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    errno = 0;
    transfer->out.write(data, static_cast<std::streamsize>(bytes));
    if (!transfer->out) {
        transfer->failure = std::make_exception_ptr(write_error(transfer->file));
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->written += static_cast<curl_off_t>(bytes);
    return bytes;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    // libcurl calls this about once a second also while nothing arrives.
    if (transfer->stop != nullptr && transfer->stop->load()) {
        transfer->stopped = true;
        return 1;
    }
    if (transfer->progress == nullptr || !*transfer->progress || total <= 0) {
        return 0;
    }
    // The counters start again for every hop of a redirect; only the final response's count
    // belongs to the model, so the fraction never jumps back.
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
        return 0;
    }
    const double fraction =
        static_cast<double>(now < total ? now : total) / static_cast<double>(total);
    if (fraction <= transfer->last_fraction) {
        return 0;
    }
    transfer->last_fraction = fraction;
    try {
        (*transfer->progress)(fraction);
    } catch (...) {
        transfer->failure = std::current_exception();
        return 1;
    }
    return 0;
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
    if (CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK) {
        throw std::runtime_error(curl_easy_strerror(code));
    }
}

// Fetches `source.url` into `file` (which must not exist) and flushes it to disk.
void fetch(const ModelSource& source, const fs::path& file, const ProgressCallback& progress,
           const std::atomic<bool>* stop) {
    init_curl_once();
    CurlHandle handle(curl_easy_init());
    if (!handle) {
        throw std::runtime_error("Could not start the download.");
    }
    Transfer transfer;
    transfer.file = file;
    transfer.progress = &progress;
    transfer.stop = stop;
    transfer.handle = handle.get();
    transfer.out.open(file, std::ios::binary | std::ios::trunc);
    if (!transfer.out) {
        throw write_error(file);
    }

    char message[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    const bool https = source.url.rfind("https://", 0) == 0;
    set(h, CURLOPT_ERRORBUFFER, message);
    set(h, CURLOPT_URL, source.url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Following a redirect from HTTPS to plain HTTP would give up the certificate check.
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    set(h, CURLOPT_FOLLOWLOCATION, 1L);
    set(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(h, CURLOPT_FAILONERROR, 1L);
    // The download runs on a worker thread: signals belong to the program, not to libcurl.
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!source.ca_file.empty()) {
        set(h, CURLOPT_CAINFO, source.ca_file.string().c_str());
    }
    // No overall time limit (a slow line may need long), but a transfer that stands still is
    // given up instead of hanging the run forever. The speed check starts only once the
    // connection is made: a server that accepts and never answers the TLS handshake is given
    // up by the connection's own limit (libcurl's default is five minutes).
    set(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(source.stall_limit.count()));
    set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(source.stall_limit.count()));
    set(h, CURLOPT_WRITEFUNCTION, on_data);
    set(h, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(h, CURLOPT_NOPROGRESS, 0L);
    set(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(h, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));

    const CURLcode code = curl_easy_perform(h);
    if (transfer.stopped) {
        throw DownloadStopped();
    }
    if (transfer.failure) {
        std::rethrow_exception(transfer.failure);
    }
    if (code != CURLE_OK) {
        throw std::runtime_error(message[0] != '\0' ? message : curl_easy_strerror(code));
    }
    // libcurl already fails a body that ends short of its Content-Length; this guards the
    // file against anything that slips past that check.
    curl_off_t announced = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && transfer.written < announced) {
        throw std::runtime_error("transfer closed with " +
                                 std::to_string(announced - transfer.written) +
                                 " bytes remaining to read");
    }

    errno = 0;
    transfer.out.close();
    if (!transfer.out) {
        throw write_error(file);
    }
    platform::sync_file(file);
}

}  // namespace

fs::path download_model(const ProgressCallback& progress, const ModelSource& source,
                        const std::atomic<bool>* stop) {
    const fs::path model_file = source.model_file.empty() ? model_path() : source.model_file;
    const fs::path folder = model_file.parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder);
    }
    if (model_present(model_file)) {
        return model_file;
    }

    fs::path lock_file = model_file;
    lock_file.replace_extension(".lock");
    const platform::FileLock lock(lock_file);
    if (model_present(model_file)) {
        return model_file;  // another copy of the program fetched it while we waited
    }

    const fs::path download = download_path_for(model_file);
    fs::remove(download);
    try {
        fetch(source, download, progress, stop);
        platform::replace_file(download, model_file);
    } catch (...) {
        std::error_code ignored;
        fs::remove(download, ignored);
        throw;
    }
    return model_file;
}

}  // namespace tiltora
