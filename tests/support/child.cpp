/*
 * Starts programs as child processes whose standard output and error go to two files in the
 * object's own Sandbox, and turns the way they end into an exit code or a signal. The constructor
 * prepares environment, arguments and files and launches; wait() stores the final status in
 * status_, after which neither kill() nor the destructor tries to end the process. The fork and
 * CreateProcessW versions number their statuses differently, so callers read them through
 * exited(), exit_status() and signal_of(). run_child() and run_program() wrap a child's whole life
 * in one call.
 */
#include "tests/support/child.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <cwctype>
#else
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifndef _WIN32
extern char** environ;
#endif

namespace tiltora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef _WIN32

bool exited(int status) {
    return WIFEXITED(status);
}
int exit_status(int status) {
    return WEXITSTATUS(status);
}
int signal_of(int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Setup that fails after fork() cannot throw into the test, so it shows as the child's exit code:
// 126 when a limit, the user or the directory cannot be set, 127 when execve() fails.
Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    // Everything the child needs is built before fork(): between fork() and exec() only
    // async-signal-safe calls are allowed in a process that has other threads.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : variables)
        env_text.push_back(name + "=" + value);
    // envp only borrows the characters of env_text, so it is filled once env_text is complete: an
    // earlier pointer could dangle when push_back moves the strings. The same goes for args and
    // argp, and both arrays must end in a null pointer for execve().
    std::vector<char*> envp;
    for (std::string& text : env_text)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args)
        argp.push_back(arg.data());
    argp.push_back(nullptr);

    const std::string dir = options.working_dir.string();
    const std::string out_path = (files_ / "out").string();
    const std::string err_path = (files_ / "err").string();
    // O_CLOEXEC closes these two descriptors at execve(); the copies that dup2() puts at 1 and 2
    // do not carry the flag and stay open in the program.
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0)
        throw std::runtime_error("cannot open the output files of a child");

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            ::dup2(null_fd, 0);
        if (options.file_size_limit) {
            struct sigaction ignore {};
            // An ignored signal stays ignored across execve(), which a handler would not, so a
            // write past the limit returns an error instead of ending the program.
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGXFSZ, &ignore, nullptr);
            const rlimit limit{static_cast<rlim_t>(*options.file_size_limit),
                               static_cast<rlim_t>(*options.file_size_limit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(126);
        }
        // The groups go first: once setuid() has given up root, the process may no longer change
        // them. The user's number serves as group number too, so user 1000 runs with group 1000.
        if (options.user) {
            const gid_t group = static_cast<gid_t>(*options.user);
            if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 ||
                ::setuid(*options.user) != 0)
                ::_exit(126);
        }
        // Comes after the change of user, so that user must be able to enter the directory. A
        // relative argv[0] is looked up from here.
        if (!dir.empty() && ::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    process_ = pid;
}

Child::~Child() {
    // An id of -1 given to kill() would reach every process this one may signal, hence the test
    // for a positive id. The wait reaps the child, so that no zombie stays, and ends before files_
    // is destroyed.
    if (process_ > 0 && !status_) {
        ::kill(static_cast<pid_t>(process_), SIGKILL);
        int status = 0;
        while (::waitpid(static_cast<pid_t>(process_), &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Does nothing once wait() has stored a status: the child is reaped then and the system may have
// given its id to another process.
void Child::kill(int signal) {
    if (process_ > 0 && !status_)
        ::kill(static_cast<pid_t>(process_), signal);
}

// Polls about every millisecond, as waitpid() has no time limit of its own. The stored status
// answers later calls, because a reaped child cannot be waited for again.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (status_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
        if (done == static_cast<pid_t>(process_)) {
            status_ = status;
            return status_;
        }
        if (done < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waitpid");
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

#else

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted_argument(const std::wstring& arg) {
    // An empty argument needs the quotes, or it would vanish from the command line. Backslashes
    // alone need none, because the parser treats them as special only in front of a double quote.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes in front of a quote are doubled and one more escapes the quote: one
        // backslash before a quote becomes 1 * 2 + 1 = 3. In front of other characters they are
        // written as they were.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote follows, so backslashes at the end are doubled too: one becomes two, and
    // the quote still closes the argument.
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

// The command line that gives a program `argv` back through the C runtime's parser.
std::wstring windows_command_line(const std::vector<std::string>& argv) {
    std::wstring command;
    for (const std::string& arg : argv)
        command += (command.empty() ? L"" : L" ") + quoted_argument(wide_argument(arg));
    return command;
}

// This process's environment with `changes`, as a block for CreateProcessW.
std::wstring windows_environment_block(
    const std::vector<std::pair<std::string, std::optional<std::string> > >& changes) {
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
            // Searching from index 1 keeps the entries whose name itself starts with an equals
            // sign, such as =C:=C:\dir, where the name is =C: and not empty.
            const auto equals = text.find(L'=', 1);
            if (equals != std::wstring::npos)
                variables[upper(text.substr(0, equals))] = text;
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) {
        const std::wstring wide_name = fs::path(name).wstring();
        if (value) {
            // The key in capitals makes Path and PATH one variable, while the text keeps the
            // spelling of the change.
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

struct StartedProcess {
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
};

// CreateProcessW of `program` with `command` and the environment block `environment`, the
// handles `out` and `err` as its standard output and error (inherited), in `dir` (empty: this
// process's). Wine under load now and then refuses to start a process for a reason of its own
// ("Internal error"): such a start is tried again, a bounded number of times, each retry said on
// standard error. Throws std::system_error when the program cannot be started.
StartedProcess start_windows_process(const std::string& program, std::wstring command,
                                     std::wstring environment, const std::wstring& dir, HANDLE out,
                                     HANDLE err) {
    // Failures that say something about the program, not about the moment: never retried.
    const auto lasting = [](DWORD error) {
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
               error == ERROR_BAD_EXE_FORMAT || error == ERROR_ACCESS_DENIED ||
               error == ERROR_INVALID_PARAMETER || error == ERROR_DIRECTORY;
    };
    constexpr int ATTEMPTS = 6;
    // Doubles after each failed start: 200, 400, 800, 1600 and 3200 ms, so six failures give up
    // after about 6.2 seconds of pauses.
    auto pause = std::chrono::milliseconds(200);
    for (int attempt = 1;; ++attempt) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION process{};
        // CreateProcessW may write into the command line: a fresh copy for every attempt.
        std::wstring line = command;
        // The output handles reach the child only because inheritance is on (TRUE). The
        // environment block is UTF-16, which CREATE_UNICODE_ENVIRONMENT has to say, or it would be
        // read as 8-bit text.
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

}  // namespace

// A Windows status is the exit code; a child that kill() ended is recorded as minus the signal.
bool exited(int status) {
    return status >= 0;
}
int exit_status(int status) {
    return status;
}
int signal_of(int status) {
    return status < 0 ? -status : 0;
}

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (options.file_size_limit || options.user)
        throw std::runtime_error("file-size limits and other users are POSIX only");
    std::wstring block = windows_environment_block(options.environment);
    std::wstring command = windows_command_line(argv);

    const HANDLE out = inheritable_output(files_ / "out");
    const HANDLE err = inheritable_output(files_ / "err");
    StartedProcess process;
    try {
        process = start_windows_process(argv.at(0), command, block, options.working_dir.wstring(),
                                        out, err);
    } catch (...) {
        CloseHandle(out);
        CloseHandle(err);
        throw;
    }
    // The child has its own copies by now. Only the process handle is kept, for wait(), kill() and
    // the destructor.
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(process.thread);
    process_ = reinterpret_cast<std::intptr_t>(process.process);
}

Child::~Child() {
    if (process_ == -1)
        return;
    const HANDLE process = reinterpret_cast<HANDLE>(process_);
    if (!status_) {
        // 137 is 128 + 9, the code that kill(SIGKILL) gives too. TerminateProcess does not wait
        // for the end, so the next line does.
        TerminateProcess(process, 137);
        WaitForSingleObject(process, INFINITE);
    }
    CloseHandle(process);
}

// Encodes the signal in the exit code: kill(9) ends the child with 137, wait() turns that into -9,
// and signal_of() gives 9 again. killed_by_ is set only when the termination was accepted.
void Child::kill(int signal) {
    if (process_ != -1 && !status_ &&
        TerminateProcess(reinterpret_cast<HANDLE>(process_), 128 + static_cast<UINT>(signal)))
        killed_by_ = signal;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (status_)
        return status_;
    const HANDLE process = reinterpret_cast<HANDLE>(process_);
    if (WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    // A kill that came after the child had ended by itself leaves its own exit code.
    status_ = killed_by_ != 0 && code == 128 + static_cast<DWORD>(killed_by_)
                  ? -killed_by_
                  : static_cast<int>(code);
    return status_;
}

#endif

std::string Child::out() const {
    return read_text(files_ / "out");
}
std::string Child::err() const {
    return read_text(files_ / "err");
}

// A child that overruns the limit is a non-fatal test failure, so the caller still gets a result:
// signal SIGKILL, exit_code left at -1, and the output written until then. The second wait() lets
// the killed child end before its files are read.
Finished run_child(const std::vector<std::string>& argv, const ChildOptions& options,
                   std::chrono::milliseconds limit) {
    Child child(argv, options);
    const std::optional<int> status = child.wait(limit);
    Finished finished;
    if (!status) {
        ADD_FAILURE() << argv.front() << " did not end within " << limit.count() << " ms";
        child.kill(SIGKILL);
        child.wait(10s);
        finished.signal = SIGKILL;
    } else if (exited(*status)) {
        finished.exit_code = exit_status(*status);
    } else {
        finished.signal = signal_of(*status);
    }
    finished.out = child.out();
    finished.err = child.err();
    return finished;
}

// Judges nothing itself: a nonzero exit code is returned without a test failure, and a child ended
// by a signal gives -1.
ProgramResult run_program(const ProgramRun& run) {
    ChildOptions options;
    options.environment = run.environment;
    options.working_dir = run.working_dir;
    Child child(run.argv, options);
    ProgramResult result;
    const int status = *child.wait(24h);
    result.status = exited(status) ? exit_status(status) : -1;
    result.out = child.out();
    result.err = child.err();
    return result;
}

}  // namespace tiltora::test
