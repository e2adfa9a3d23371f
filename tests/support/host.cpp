/*
 * Runs shell commands on the host and collects their exit status and output. On POSIX run_host()
 * reads a pipe from popen(); under Wine it writes the command into a script, starts /bin/sh on it
 * and polls for a status file. HostProcess keeps only the process id, as text, and does its
 * checking and stopping through further run_host() commands. Paths that go into a command pass
 * through host_arg(), which translates and quotes them.
 */
#include "tests/support/host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include "tests/support/sandbox.h"

namespace tiltora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Nothing is special to the shell between single quotes except the quote itself, which therefore
// closes the string, appears escaped and opens it again: it's becomes 'it'\''s'. Empty text
// becomes '', still one argument.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string host_arg(const fs::path& path) {
    return shell_quote(host_path(path));
}

// The failed expectation does not stop the test, so the output is returned even then.
std::string host_output(const std::string& command) {
    const HostResult result = run_host(command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return result.output;
}

std::vector<std::string> exiftool_values(const fs::path& file,
                                         const std::vector<std::string>& tags) {
    // -f prints a "-" for an absent tag and -s3 prints bare values, so line i belongs to tags[i].
    // Standard error is dropped in the command because run_host() would mix warnings in as extra
    // values.
    std::string command = "exiftool -m -f -n -s3";
    for (const std::string& tag : tags)
        command += " -" + tag;
    std::istringstream lines(host_output(command + " " + host_arg(file) + " 2>/dev/null"));
    std::vector<std::string> values;
    for (std::string line; std::getline(lines, line);)
        values.push_back(line);
    return values;
}

#ifdef _WIN32

namespace {

// Wine's own export: the Unix name of a Windows path, allocated on the process heap.
using UnixNameFunction = char*(__cdecl*)(const WCHAR*);

UnixNameFunction unix_name_function() {
    static const UnixNameFunction function = [] {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return reinterpret_cast<UnixNameFunction>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    }();
    return function;
}

// Starts /bin/sh on `script` (a file, so that no quoting passes through a Windows command
// line). Wine hands back no process for a Unix program: completion is signalled by files.
void start_shell(const fs::path& script) {
    std::wstring command = L"/bin/sh " + fs::path(host_path(script)).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Wine under load refuses a start now and then, as a Child's start says
    // (tests/support/child.cpp).
    constexpr int ATTEMPTS = 6;
    auto pause = std::chrono::milliseconds(200);
    for (int attempt = 1;; ++attempt) {
        std::wstring line = command;
        if (CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           nullptr, &startup, &process))
            break;
        const DWORD error = GetLastError();
        if (attempt == ATTEMPTS || error == ERROR_FILE_NOT_FOUND)
            throw std::runtime_error("cannot start the host's /bin/sh (error " +
                                     std::to_string(error) + ")");
        std::fprintf(stderr,
                     "[ retry    ] the host's /bin/sh did not start (error %lu); starting it "
                     "again (attempt %d of %d)\n",
                     static_cast<unsigned long>(error), attempt + 1, ATTEMPTS);
        std::fflush(stderr);
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
    if (process.hProcess)
        CloseHandle(process.hProcess);
    if (process.hThread)
        CloseHandle(process.hThread);
}

// The file's existence is the whole signal, so the script must make it appear with its content
// complete. Pauses grow from 1 ms through 2, 4, 8 and 16 to at most 20.
void wait_for_file(const fs::path& file, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = 1ms;
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the host command did not finish in time");
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, 20ms);
    }
}

}  // namespace

std::string host_path(const fs::path& path) {
    const fs::path absolute = fs::absolute(path);
    const UnixNameFunction function = unix_name_function();
    if (!function)
        throw std::runtime_error("host paths need Wine");
    char* name = function(absolute.wstring().c_str());
    if (!name)
        throw std::runtime_error("no host path for " + path.string());
    // Copied first, because the name belongs to the process heap and is freed on the next line.
    std::string result = name;
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

HostResult run_host(const std::string& command) {
    const Sandbox work;
    const fs::path output = work / "output";
    const fs::path status = work / "status";
    // The status is written under another name and then renamed, so the poll cannot find an empty
    // file, on which std::stoi would throw. The parentheses put the whole command under the
    // redirection and confine an exit in it to a subshell, so the lines after it still run. The
    // Sandbox has to outlive the wait.
    write_text(work / "run.sh", "(" + command + ") > " + host_arg(output) + " 2>&1 < /dev/null\n" +
                                    "echo $? > " + host_arg(work / "status.part") + "\n" + "mv " +
                                    host_arg(work / "status.part") + " " + host_arg(status) + "\n");
    start_shell(work / "run.sh");
    wait_for_file(status, std::chrono::seconds(600));
    HostResult result;
    result.status = std::stoi(read_text(status));
    result.output = read_text(output);
    return result;
}

HostProcess::HostProcess(const std::string& command, const fs::path& log) {
    const Sandbox work;
    const fs::path pid = work / "pid";
    // exec replaces the subshell with the command, so $! is the id of the command itself and a
    // later kill reaches it. The ampersand lets the script go on to publish that id.
    write_text(work / "start.sh", "(exec " + command + ") > " + host_arg(log) +
                                      " 2>&1 < /dev/null &\n" + "echo $! > " +
                                      host_arg(work / "pid.part") + "\n" + "mv " +
                                      host_arg(work / "pid.part") + " " + host_arg(pid) + "\n");
    start_shell(work / "start.sh");
    wait_for_file(pid, std::chrono::seconds(60));
    pid_ = read_text(pid);
    while (!pid_.empty() && (pid_.back() == '\n' || pid_.back() == '\r'))
        pid_.pop_back();
}

#else

std::string host_path(const fs::path& path) {
    return path.string();
}

HostResult run_host(const std::string& command) {
    HostResult result;
    FILE* pipe = ::popen(("(" + command + ") 2>&1 < /dev/null").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    // Reads until every writer has closed the pipe, so a background process that kept it open
    // would hold run_host() here.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

HostProcess::HostProcess(const std::string& command, const fs::path& log) {
    // The command's output goes to the log and not into run_host()'s pipe, so run_host() returns
    // as soon as echo has printed the id.
    const HostResult started =
        run_host("(exec " + command + ") > " + host_arg(log) + " 2>&1 < /dev/null & echo $!");
    pid_ = started.output;
    // The newline from echo has to go: in stop() it would put the semicolon at the start of a
    // line, a shell syntax error.
    while (!pid_.empty() && (pid_.back() == '\n' || pid_.back() == '\r'))
        pid_.pop_back();
    if (started.status != 0 || pid_.empty())
        throw std::runtime_error("cannot start " + command);
}

#endif

bool HostProcess::running() const {
    return !pid_.empty() && run_host("kill -0 " + pid_).status == 0;
}

// Waits at most 500 rounds of 0.01 seconds, about 5 seconds plus the cost of the checks. Clearing
// pid_ makes a second call, such as the destructor's, return at once, and running() false.
void HostProcess::stop() {
    if (pid_.empty())
        return;
    // Bounded: an orphan that nobody reaps stays visible to kill -0 after it ended.
    run_host("kill " + pid_ + "; n=0; while kill -0 " + pid_ +
             " 2>/dev/null && [ $n -lt 500 ]; do sleep 0.01; n=$((n + 1)); done");
    pid_.clear();
}

HostProcess::~HostProcess() {
    // stop() can throw through run_host(), and an exception that left a destructor would end the
    // test program.
    try {
        stop();
    } catch (...) {
    }
}

}  // namespace tiltora::test
