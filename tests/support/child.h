// Child processes of the tests: a program started with its own output files that can be waited
// on, killed, limited or run as another user, and a program of this build run to its end. One
// launcher for both, on POSIX (fork and exec) and on Windows (CreateProcessW).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sandbox.h"

namespace tiltora::test {

struct ChildOptions {
    // Variables set (or, with nullopt, removed) on top of this process's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::filesystem::path working_dir;  // empty: this process's
    // POSIX only (a child cannot start with them on Windows):
    std::optional<std::uint64_t> file_size_limit;  // RLIMIT_FSIZE; SIGXFSZ ignored: writes fail
    std::optional<unsigned> user;  // run as this user (and its group) instead of root
};

#ifdef _WIN32
// Windows has no signals; Child::kill(SIGKILL) terminates the process.
inline constexpr int SIGKILL = 9;
#endif

// A child process whose standard output and error go to files of its own; argv[0] is the
// program's path (no search of PATH).
class Child {
  public:
    Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~Child();  // kills and reaps a child that is still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void kill(int signal);
    // Waits until the child ends; nullopt when it is still running after `limit`. The status is
    // read with exited() and exit_status().
    std::optional<int> wait(std::chrono::milliseconds limit);
    // The child's output so far.
    std::string out() const;
    std::string err() const;

  private:
    Sandbox files_;
    std::intptr_t process_ = -1;  // POSIX: the process id; Windows: the process handle
    int killed_by_ = 0;           // Windows: the signal that kill() stood in for
    std::optional<int> status_;
};

// Whether a status from Child::wait is a normal exit, and its exit code.
bool exited(int status);
int exit_status(int status);
int signal_of(int status);  // the signal that ended it, 0 when it exited

struct Finished {
    int exit_code = -1;  // -1 when the child did not exit normally
    int signal = 0;      // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
};

// Runs a child to its end; fails the calling test (and kills the child) after `limit`.
Finished run_child(const std::vector<std::string>& argv, const ChildOptions& options = {},
                   std::chrono::milliseconds limit = std::chrono::minutes(3));

// A program of this build (tiltora-cli, tiltora-tensor) run to its end as a child process,
// however long it takes.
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

}  // namespace tiltora::test
