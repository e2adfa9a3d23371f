// A real HTTP or HTTPS server on 127.0.0.1 for the download tests (tests/support/http_server.py
// run by Debian's Python on the host). The paths it answers are listed in the script:
// /file/NAME, /nolength/NAME, /short/NAME, /stall/NAME, /slow/NAME, /status/CODE,
// /redirect/N/REST, /loop and /location/URL. NAME is a file in root(). A silent server accepts
// every connection and never answers, neither HTTP nor a TLS handshake.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace tiltora::test {

class LocalServer {
  public:
    enum class Scheme { http, https, silent };

    // Starts the server on a free port and waits until it listens. For HTTPS a self-signed
    // certificate for 127.0.0.1 is made with openssl first. Throws std::runtime_error.
    explicit LocalServer(Scheme scheme = Scheme::http);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // The folder whose files the server hands out.
    const std::filesystem::path& root() const { return root_; }
    // "http://127.0.0.1:PORT" + path (path starts with '/'); "https://…" for an HTTPS server.
    // A silent server answers neither, so either scheme may be asked for.
    std::string url(std::string_view path) const;
    std::string url(std::string_view path, Scheme scheme) const;
    // The server's certificate (HTTPS only), to be trusted explicitly by the client.
    const std::filesystem::path& certificate() const { return certificate_; }
    // The request lines received so far ("GET /file/model.bin"), in order of arrival; "ACCEPT"
    // for each connection of a silent server.
    std::vector<std::string> requests() const;

  private:
    Sandbox work_;
    std::filesystem::path root_;
    std::filesystem::path certificate_;
    std::string base_;
    std::string port_;
    std::unique_ptr<HostProcess> server_;
};

}  // namespace tiltora::test
