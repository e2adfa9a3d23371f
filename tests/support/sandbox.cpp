/*
 * Gives tests temporary folders, file access, file times, checks of what the platform can do, and
 * the paths of fixtures and tools. The probes for symbolic links and odd names try the operation
 * in a Sandbox of their own and remember the answer for the rest of the process; an empty string
 * means the feature works, other text says why not. Text and binary access share read_bytes() and
 * write_bytes(). File times have one implementation for Windows and one for POSIX, both in
 * nanoseconds since 1970. Paths fixed at build time pass through build_path().
 */
#include "tests/support/sandbox.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Every test program links this file. ONNX Runtime leaves one small allocation of its own
// unreachable when its environment is created; it is not ours to free, and without this the leak
// checker would fail every test that opens a session.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its C name. Each "leak:" line drops the leaks whose
    // call stack matches the pattern, so leaks that pass through the Qt core library are ignored
    // as well.
    return "leak:libonnxruntime.so\nleak:libQt6Core.so\n";
}

namespace tiltora::test {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = fs::temp_directory_path() / ("tiltora-test-" + std::to_string(rd()));
        // create_directory() returns false when the folder already exists, so a name in use leads
        // to another attempt and two sandboxes never share a folder. Other errors throw at once.
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a sandbox folder");
}

Sandbox::~Sandbox() {
    // Errors are collected here and ignored, because an exception leaving a destructor would end
    // the process.
    std::error_code ec;
    // Tests take write permission away from folders; give it back so removal works.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // fs::permissions() follows symbolic links, so without this test a link could change a
        // file outside the sandbox. A folder gets its rights back before increment() opens it to
        // descend.
        if (!it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The iteration yields the contents of path_ but not path_ itself.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string symlinks_unavailable() {
    // The lambda runs once, at the first call; later calls return the stored answer.
    static const std::string reason = [] {
        const Sandbox box;
        std::error_code ec;
        // The target need not exist: a dangling link is enough to show that links can be made.
        fs::create_symlink("target", box / "link", ec);
        if (!ec)
            return std::string();
#ifdef _WIN32
        return "no symbolic links here (Wine 8 does not implement them; Windows allows them "
               "with developer mode or the right privilege): " +
               ec.message();
#else
        return "no symbolic links here: " + ec.message();
#endif
    }();
    return reason;
}

std::string invalid_names_unavailable() {
#ifdef _WIN32
    static const std::string reason = [] {
        const Sandbox box;
        // 0xD800 is the first half of a surrogate pair, here without its second half.
        const fs::path probe = box / L"probe\xD800";
        const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            // The file was opened with no sharing, so it could not be deleted while this handle is
            // open.
            CloseHandle(file);
            DeleteFileW(probe.c_str());
            return std::string();
        }
        return std::string(
            "names with an unpaired UTF-16 surrogate cannot be made here (Wine "
            "cannot store them on a Linux file system; NTFS can)");
    }();
    return reason;
#else
    return "";
#endif
}

fs::path utf8_path(const std::string& text) {
    // A char8_t string is taken as UTF-8 on every platform, whereas a plain std::string would be
    // read in the native narrow encoding on Windows.
    return fs::path(std::u8string(text.begin(), text.end()));
}

bool running_under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports its version; Windows' does not.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

bool running_as_root() {
#ifdef _WIN32
    return false;
#else
    // Permission checks go by the effective user, and root passes them whatever a folder's mode
    // bits say.
    return ::geteuid() == 0;
#endif
}

#ifdef _WIN32

namespace {

// 100-nanosecond steps between 1601 and 1970.
constexpr std::int64_t EPOCH_STEPS = 116'444'736'000'000'000;

std::int64_t to_ns(FILETIME t) {
    // The high half is widened before the shift, which would not fit in 32 bits. A time 10,000,000
    // steps after EPOCH_STEPS is one second, so it gives 1,000,000,000 ns.
    const std::int64_t steps =
        static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
    return (steps - EPOCH_STEPS) * 100;
}
FILETIME from_ns(std::int64_t ns) {
    // Whatever is finer than 100 ns is lost: 1,999 ns becomes 19 steps and reads back as 1,900.
    const auto steps = static_cast<std::uint64_t>(ns / 100 + EPOCH_STEPS);
    return {static_cast<DWORD>(steps & 0xFFFFFFFF), static_cast<DWORD>(steps >> 32)};
}

HANDLE open_for(const fs::path& path, DWORD access) {
    // CreateFileW() opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. Sharing everything lets
    // other handles on the file keep reading, writing or deleting it.
    const HANDLE file =
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                path.string());
    return file;
}

}  // namespace

FileTimes file_times(const fs::path& path) {
    const HANDLE file = open_for(path, FILE_READ_ATTRIBUTES);
    FILETIME accessed{}, modified{};
    const BOOL ok = GetFileTime(file, nullptr, &accessed, &modified);
    CloseHandle(file);
    if (!ok)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                path.string());
    return {to_ns(accessed), to_ns(modified)};
}

void set_file_times(const fs::path& path, FileTimes times) {
    const HANDLE file = open_for(path, FILE_WRITE_ATTRIBUTES);
    const FILETIME accessed = from_ns(times.accessed_ns), modified = from_ns(times.modified_ns);
    // The null pointer leaves the creation time as it is.
    const BOOL ok = SetFileTime(file, nullptr, &accessed, &modified);
    CloseHandle(file);
    if (!ok)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                path.string());
}

#else

FileTimes file_times(const fs::path& path) {
    struct stat st {};
    // stat() follows a symbolic link, so the times are those of its target; utimensat() with flags
    // 0 below does the same.
    if (::stat(path.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), path.string());
    return {std::int64_t{st.st_atim.tv_sec} * 1'000'000'000 + st.st_atim.tv_nsec,
            std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void set_file_times(const fs::path& path, FileTimes times) {
    // The order is fixed: access time first, then modification time. 1,500,000,000 ns splits into
    // 1 second and 500,000,000 ns.
    const timespec values[2] = {
        {static_cast<time_t>(times.accessed_ns / 1'000'000'000), times.accessed_ns % 1'000'000'000},
        {static_cast<time_t>(times.modified_ns / 1'000'000'000),
         times.modified_ns % 1'000'000'000}};
    if (::utimensat(AT_FDCWD, path.c_str(), values, 0) != 0)
        throw std::system_error(errno, std::generic_category(), path.string());
}

#endif

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    // Binary mode keeps Windows from translating line ends, so the bytes come back exactly as
    // stored.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A stream that failed to open ignores write() and stays failed, so the one check below covers
    // opening too.
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
    auto bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

void write_text(const fs::path& path, const std::string& text) {
    write_bytes(path, {text.begin(), text.end()});
}

std::string image_format_for(const fs::path& path) {
    // Goes by the name alone, not the content: "Photo.JPG" gives "JPEG".
    std::string ext = path.extension().string();
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".jpg" || ext == ".jpeg")
        return "JPEG";
    if (ext == ".png")
        return "PNG";
    if (ext == ".bmp")
        return "BMP";
    if (ext == ".tif" || ext == ".tiff")
        return "TIFF";
    throw std::runtime_error("no image format for " + path.string());
}

fs::path build_path(const char* path) {
#ifdef _WIN32
    // The build ran on the Linux host: its absolute paths are reached through Wine's Z: drive.
    if (path[0] == '/')
        return fs::path("Z:" + std::string(path)).make_preferred();
#endif
    // Elsewhere, and for paths without a leading slash, the path stays as given. Under Windows
    // "/src/a" has become "Z:\src\a" above.
    return path;
}

fs::path source_dir() {
    return build_path(TILTORA_SOURCE_DIR);
}
fs::path corpus_dir() {
    return build_path(TILTORA_CORPUS_DIR);
}
fs::path fixture_model(const std::string& name) {
    return build_path(TILTORA_FIXTURE_MODEL_DIR) / name;
}
fs::path fixture_script(const std::string& name) {
    return source_dir() / "tests" / "fixtures" / name;
}
fs::path turn_checker(const std::string& format) {
    // "png" gives tests/fixtures/png_check_turn.py under the source folder.
    return fixture_script(format + "_check_turn.py");
}
fs::path debian_python() {
    return build_path(TILTORA_DEBIAN_PYTHON);
}
fs::path tensor_tool() {
    return build_path(TILTORA_TENSOR_TOOL);
}
fs::path cli_tool() {
    return build_path(TILTORA_CLI_TOOL);
}

}  // namespace tiltora::test
