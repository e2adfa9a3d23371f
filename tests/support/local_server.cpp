/*
 * Runs a Python server as a separate process and gives tests its URLs and its log of requests. The
 * constructor builds one command line, makes a certificate first when HTTPS is asked for, starts
 * the process and then polls a port file until a number appears in it. Both url() overloads rest
 * on that port, so they work only once the constructor has finished. The sandbox folder work_ is
 * the meeting place of both sides: it holds the served files, port file, log, certificate, key and
 * server output.
 */
#include "tests/support/local_server.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tiltora::test {

namespace fs = std::filesystem;

// root_ can be built from work_ because work_ is declared before it, and members are initialised
// in declaration order.
LocalServer::LocalServer(Scheme scheme) : root_(work_ / "root") {
    fs::create_directory(root_);
    const fs::path port_file = work_ / "port";
    std::string command = shell_quote(host_path(debian_python())) + " " +
                          host_arg(source_dir() / "tests/support/http_server.py") + " " +
                          (scheme == Scheme::silent ? std::string("--silent") : host_arg(root_)) +
                          " " + host_arg(port_file) + " " + host_arg(work_ / "log");
    if (scheme == Scheme::https) {
        certificate_ = work_ / "cert.pem";
        const fs::path key = work_ / "key.pem";
        // RSA, not ECDSA: Wine's certificate chain check found a fresh self-signed ECDSA
        // certificate's signature invalid in 3 of 240 runs, so the HTTPS tests failed at random
        // under Wine.
        const HostResult made = run_host(
            "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes "
            "-keyout " +
            host_arg(key) + " -out " + host_arg(certificate_) +
            " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
        if (made.status != 0)
            throw std::runtime_error("openssl could not make a certificate: " + made.output);
        command += " " + host_arg(certificate_) + " " + host_arg(key);
    }
    server_ = std::make_unique<HostProcess>(command, work_ / "server-output");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string port;
    // A round sleeps 10 ms, so the check on the process in rounds 19, 39, 59 and so on comes about
    // every 200 ms.
    for (int round = 0; port.empty(); ++round) {
        if (std::ifstream in(port_file); in)
            in >> port;
        // Asking the host whether the server still runs costs a process start under Wine.
        if (port.empty() && round % 20 == 19 && !server_->running())
            throw std::runtime_error("the test server ended at start: " +
                                     read_text(work_ / "server-output"));
        if (port.empty() && std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the test server did not start in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = port;
    // The two-argument url() reads port_, so port_ is set first. A silent server gets an http
    // base.
    base_ = url("", scheme == Scheme::https ? Scheme::https : Scheme::http);
}

LocalServer::~LocalServer() = default;

std::string LocalServer::url(std::string_view path) const {
    return base_ + std::string(path);
}

std::string LocalServer::url(std::string_view path, Scheme scheme) const {
    return (scheme == Scheme::https ? "https://127.0.0.1:" : "http://127.0.0.1:") + port_ +
           std::string(path);
}

std::vector<std::string> LocalServer::requests() const {
    std::vector<std::string> lines;
    // If the log cannot be opened, the first getline() fails and the list is empty.
    std::ifstream in(work_ / "log");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace tiltora::test
