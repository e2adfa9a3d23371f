#include "tests/support/local_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tiltora::test {

namespace fs = std::filesystem;

namespace {

// Starts a child; with `quiet` its output goes to /dev/null.
pid_t spawn(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("could not start " + args[0]);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

LocalServer::LocalServer(Scheme scheme) : root_(work_ / "root") {
    fs::create_directory(root_);
    const fs::path port_file = work_ / "port";
    std::vector<std::string> args{debian_python().string(),
                                  (source_dir() / "tests/support/http_server.py").string(),
                                  root_.string(), port_file.string(), (work_ / "log").string()};
    if (scheme == Scheme::https) {
        certificate_ = work_ / "cert.pem";
        const fs::path key = work_ / "key.pem";
        int status =
            wait_for(spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(),
                            "-out", certificate_.string(), "-days", "2", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"},
                           true));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("openssl could not make a certificate");
        }
        args.push_back(certificate_.string());
        args.push_back(key.string());
    }
    pid_ = spawn(args);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string port;
    while (port.empty()) {
        if (std::ifstream in(port_file); in) {
            in >> port;
        }
        int status = 0;
        if (port.empty() && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the test server ended at start");
        }
        if (port.empty() && std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGTERM);
            wait_for(pid_);
            pid_ = -1;
            throw std::runtime_error("the test server did not start in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    base_ = (scheme == Scheme::https ? "https://127.0.0.1:" : "http://127.0.0.1:") + port;
}

LocalServer::~LocalServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        wait_for(pid_);
    }
}

std::string LocalServer::url(std::string_view path) const {
    return base_ + std::string(path);
}

std::vector<std::string> LocalServer::requests() const {
    std::vector<std::string> lines;
    std::ifstream in(work_ / "log");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace tiltora::test
