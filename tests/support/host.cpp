#include "tests/support/host.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <cwctype>
#else
#include <sys/wait.h>
#endif

#include "tests/support/sandbox.h"

namespace tiltora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    // Wine under load refuses a start now and then, as start_windows_process says.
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

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

HANDLE inheritable_output(const fs::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path.string());
    return file;
}

// An argument as UTF-16: UTF-8 text as such; anything else (a path's string(), which this
// runtime writes in its own narrow form) as fs::path reads it back.
std::wstring wide_argument(const std::string& arg) {
    try {
        return utf8_path(arg).wstring();
    } catch (const std::exception&) {
        return fs::path(arg).wstring();
    }
}

}  // namespace

std::wstring windows_command_line(const std::vector<std::string>& argv) {
    std::wstring command;
    for (const std::string& arg : argv)
        command += (command.empty() ? L"" : L" ") + quoted_argument(wide_argument(arg));
    return command;
}

std::wstring windows_environment_block(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    // Names are case-insensitive; the block is sorted by them.
    const auto upper = [](std::wstring name) {
        for (wchar_t& c : name)
            c = static_cast<wchar_t>(std::towupper(c));
        return name;
    };
    std::map<std::wstring, std::wstring> variables;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
            const std::wstring text = entry;
            const auto equals = text.find(L'=', 1);
            if (equals != std::wstring::npos)
                variables[upper(text.substr(0, equals))] = text;
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) {
        const std::wstring wide_name = fs::path(name).wstring();
        if (value) {
            variables[upper(wide_name)] = wide_name + L"=" + fs::path(*value).wstring();
        } else {
            variables.erase(upper(wide_name));
        }
    }
    std::wstring block;
    for (const auto& entry : variables)
        block += entry.second + L'\0';
    return block + L'\0';
}

StartedProcess start_windows_process(const std::string& program, std::wstring command,
                                     std::wstring environment, const std::wstring& dir, void* out,
                                     void* err) {
    // Failures that say something about the program, not about the moment: never retried.
    const auto lasting = [](DWORD error) {
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
               error == ERROR_BAD_EXE_FORMAT || error == ERROR_ACCESS_DENIED ||
               error == ERROR_INVALID_PARAMETER || error == ERROR_DIRECTORY;
    };
    constexpr int ATTEMPTS = 6;
    auto pause = std::chrono::milliseconds(200);
    for (int attempt = 1;; ++attempt) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = static_cast<HANDLE>(out);
        startup.hStdError = static_cast<HANDLE>(err);
        PROCESS_INFORMATION process{};
        // CreateProcessW may write into the command line: a fresh copy for every attempt.
        std::wstring line = command;
        if (CreateProcessW(fs::path(program).wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT, environment.data(),
                           dir.empty() ? nullptr : dir.c_str(), &startup, &process))
            return {process.hProcess, process.hThread};
        const DWORD error = GetLastError();
        const std::system_error failure(static_cast<int>(error), std::system_category(),
                                        "CreateProcess " + program);
        if (lasting(error) || attempt == ATTEMPTS)
            throw failure;
        std::fprintf(stderr, "[ retry    ] %s; starting it again (attempt %d of %d)\n",
                     failure.what(), attempt + 1, ATTEMPTS);
        std::fflush(stderr);
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

ProgramResult run_program(const ProgramRun& run) {
    const Sandbox files;
    const HANDLE out = inheritable_output(files / "out");
    const HANDLE err = inheritable_output(files / "err");
    StartedProcess process;
    try {
        process = start_windows_process(run.argv.at(0), windows_command_line(run.argv),
                                        windows_environment_block(run.environment),
                                        run.working_dir.wstring(), out, err);
    } catch (...) {
        CloseHandle(out);
        CloseHandle(err);
        throw;
    }
    CloseHandle(out);
    CloseHandle(err);
    WaitForSingleObject(process.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.process, &code);
    CloseHandle(process.process);
    CloseHandle(process.thread);
    ProgramResult result;
    result.status = static_cast<int>(code);
    result.out = read_text(files / "out");
    result.err = read_text(files / "err");
    return result;
}

std::string host_path(const fs::path& path) {
    const fs::path absolute = fs::absolute(path);
    const UnixNameFunction function = unix_name_function();
    if (!function)
        throw std::runtime_error("host paths need Wine");
    char* name = function(absolute.wstring().c_str());
    if (!name)
        throw std::runtime_error("no host path for " + path.string());
    std::string result = name;
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

HostResult run_host(const std::string& command) {
    const Sandbox work;
    const fs::path output = work / "output";
    const fs::path status = work / "status";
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
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ProgramResult run_program(const ProgramRun& run) {
    const Sandbox files;
    std::string command;
    if (!run.working_dir.empty())
        command += "cd " + host_arg(run.working_dir) + " && ";
    command += "env";
    for (const auto& [name, value] : run.environment)
        command += value ? " " + shell_quote(name + "=" + *value) : " -u " + shell_quote(name);
    for (const std::string& arg : run.argv)
        command += " " + shell_quote(arg);
    command += " > " + host_arg(files / "out") + " 2> " + host_arg(files / "err");
    ProgramResult result;
    result.status = run_host(command).status;
    result.out = read_text(files / "out");
    result.err = read_text(files / "err");
    return result;
}

HostProcess::HostProcess(const std::string& command, const fs::path& log) {
    const HostResult started =
        run_host("(exec " + command + ") > " + host_arg(log) + " 2>&1 < /dev/null & echo $!");
    pid_ = started.output;
    while (!pid_.empty() && (pid_.back() == '\n' || pid_.back() == '\r'))
        pid_.pop_back();
    if (started.status != 0 || pid_.empty())
        throw std::runtime_error("cannot start " + command);
}

#endif

bool HostProcess::running() const {
    return !pid_.empty() && run_host("kill -0 " + pid_).status == 0;
}

void HostProcess::stop() {
    if (pid_.empty())
        return;
    // Bounded: an orphan that nobody reaps stays visible to kill -0 after it ended.
    run_host("kill " + pid_ + "; n=0; while kill -0 " + pid_ +
             " 2>/dev/null && [ $n -lt 500 ]; do sleep 0.01; n=$((n + 1)); done");
    pid_.clear();
}

HostProcess::~HostProcess() {
    try {
        stop();
    } catch (...) {
    }
}

}  // namespace tiltora::test
