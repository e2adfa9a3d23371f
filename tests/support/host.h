// Programs of the machine that runs the tests: Debian's python3, openssl, exiftool, jpegtran.
// On Linux that is this machine; under Wine it is the Linux host, which a Windows program can
// start but not wait on, so a command there reports its end through a file that is polled.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tiltora::test {

struct HostResult {
    int status = -1;     // the command's exit status; -1 when it could not be run
    std::string output;  // standard output and error, interleaved
};

// Runs `command` with the host's /bin/sh and waits for it. Paths in it must be host_path()s.
HostResult run_host(const std::string& command);

// run_host(command)'s output; a test failure (naming the command and its output) unless it
// exits with 0.
std::string host_output(const std::string& command);
// exiftool's numeric values of `tags` (names as exiftool takes them after "-") for `file`, one
// a tag, "-" for each one that is absent.
std::vector<std::string> exiftool_values(const std::filesystem::path& file,
                                         const std::vector<std::string>& tags);

// The path as the host's programs see it (under Wine: the Linux path of a Windows path).
std::string host_path(const std::filesystem::path& path);
// `text` quoted for /bin/sh.
std::string shell_quote(const std::string& text);
// shell_quote(host_path(path)).
std::string host_arg(const std::filesystem::path& path);

// A command of the host's shell running in the background until stop() or destruction.
class HostProcess {
  public:
    // Starts `command`, one simple command that the shell execs; its output goes to `log` (a
    // local path).
    HostProcess(const std::string& command, const std::filesystem::path& log);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Whether it still runs.
    bool running() const;
    // Ends it (SIGTERM) and waits until it is gone.
    void stop();

  private:
    std::string pid_;
};

}  // namespace tiltora::test
