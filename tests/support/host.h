// Programs of the machine that runs the tests: Debian's python3, openssl, exiftool, jpegtran.
// On Linux that is this machine; under Wine it is the Linux host, which a Windows program can
// start but not wait on, so a command there reports its end through a file that is polled.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tiltora::test {

struct HostResult {
    int status = -1;     // the command's exit status; -1 when it could not be run
    std::string output;  // standard output and error, interleaved
};

// Runs `command` with the host's /bin/sh and waits for it. Paths in it must be host_path()s.
HostResult run_host(const std::string& command);

// The path as the host's programs see it (under Wine: the Linux path of a Windows path).
std::string host_path(const std::filesystem::path& path);
// `text` quoted for /bin/sh.
std::string shell_quote(const std::string& text);
// shell_quote(host_path(path)).
std::string host_arg(const std::filesystem::path& path);

// A program of this build (tiltora-cli, tiltora-tensor) run to its end as a child process.
struct ProgramRun {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // Variables set (or, with nullopt, removed) on top of this process's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::filesystem::path working_dir;  // empty: this process's
};
struct ProgramResult {
    int status = -1;  // exit code; -1 when it did not exit normally
    std::string out;
    std::string err;
};
ProgramResult run_program(const ProgramRun& run);

#ifdef _WIN32
// The command line that gives a program `argv` back through the C runtime's parser.
std::wstring windows_command_line(const std::vector<std::string>& argv);
// This process's environment with `changes`, as a block for CreateProcessW.
std::wstring windows_environment_block(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

// A process started by start_windows_process: its process and thread handles.
struct StartedProcess {
    void* process = nullptr;
    void* thread = nullptr;
};
// CreateProcessW of `program` with `command` and the environment block `environment`, the
// handles `out` and `err` as its standard output and error (inherited), in `dir` (empty: this
// process's). Wine under load now and then refuses to start a process for a reason of its own
// ("Internal error"): such a start is tried again, a bounded number of times, each retry said on
// standard error. Throws std::system_error when the program cannot be started.
StartedProcess start_windows_process(const std::string& program, std::wstring command,
                                     std::wstring environment, const std::wstring& dir, void* out,
                                     void* err);
#endif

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
