// Windows implementation of the platform layer's folders worked through a handle. Windows has no
// openat: a folder is held open without delete sharing, so that nobody can rename or delete it
// (and put something else under its name) while it is held, and every name in it is checked for
// a reparse point (a symbolic link or junction) and opened without following one.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "engine/platform/platform.h"
#include "engine/platform/windows_support.h"

namespace fs = std::filesystem;

namespace tiltora::platform {

namespace {

using win::Handle;
using win::identity_of;
using win::throw_last_error;
using win::utf8;

// The user this process runs as; nullptr when it cannot be told.
std::vector<std::uint8_t> user_sid() {
    // Every failure here ends in an empty vector, which the callers test for with empty() before
    // using it as a SID.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    Handle owned(token);
    DWORD size = 0;
    // The first call has no buffer and is expected to fail; it only fills in the size needed. If
    // it fails for another reason, size stays 0 and the check below returns empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    // The SID that TOKEN_USER points to lies inside `buffer`, which dies with this function, so
    // its bytes are copied out.
    const DWORD length = GetLengthSid(user->User.Sid);
    const auto* sid = static_cast<const std::uint8_t*>(user->User.Sid);
    return std::vector<std::uint8_t>(sid, sid + length);
}

// Whether the object's owner is this user. A volume that keeps no owners (FAT, exFAT) and a
// system that cannot say count as the user's: nothing else could be told there.
bool owned_by_user(HANDLE handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return true;
    }
    std::vector<std::uint8_t> me = user_sid();
    // `owner` points into `descriptor`, so it may be used only until LocalFree below.
    bool mine = owner == nullptr || me.empty() || EqualSid(owner, me.data());
    if (!mine && owner != nullptr) {
        // An elevated user's files are owned by the Administrators group.
        BOOL member = FALSE;
        // With a null token, Windows checks the token the caller is running under. In a process
        // that is not elevated the Administrators group is not enabled, so files owned by that
        // group count as the user's only in an elevated run.
        if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) &&
            CheckTokenMembership(nullptr, owner, &member) && member) {
            mine = true;
        }
    }
    LocalFree(descriptor);
    return mine;
}

// Works from an open handle and not from a name, so the answer is about the very object the caller
// holds, whatever is done to the name afterwards.
EntryStatus status_from(HANDLE handle) {
    EntryStatus status;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        // An object that cannot be examined is neither file nor folder, so callers that require
        // one of these kinds refuse it. The other fields keep their defaults.
        status.kind = EntryKind::other;
        return status;
    }
    const DWORD attributes = info.dwFileAttributes;
    // The reparse test must come first: a junction carries the directory attribute as well and
    // would otherwise pass for a folder. Only what is left after both tests is asked whether it
    // lies on a disk, which sorts out devices and pipes.
    status.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? EntryKind::link
                  : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? EntryKind::folder
                  : GetFileType(handle) == FILE_TYPE_DISK          ? EntryKind::file
                                                                   : EntryKind::other;
    status.identity = identity_of(handle, info);
    status.links = info.nNumberOfLinks;
    // Windows has just the read-only attribute to offer here, so perms takes one of two values.
    // set_permissions maps the other way by the owner's write bit.
    status.perms = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444u : 0666u;
    status.owned_by_user = owned_by_user(handle);
    return status;
}

// Opens `path` without following a reparse point.
HANDLE open_entry(const fs::path& path, DWORD access, DWORD share, DWORD disposition) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all.
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so that status_from can see it is one;
    // callers must make that check on the handle, since opening a link succeeds.
    return CreateFileW(path.c_str(), access, share, nullptr, disposition,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The regular file `name` of `folder`: its path, after checking that no reparse point stands
// there. Throws UnsafeEntry otherwise.
fs::path regular_file(const Folder& folder, const fs::path& name) {
    const fs::path path = folder.path() / name;
    const EntryStatus status = folder.status(name);
    if (status.kind == EntryKind::missing) {
        // A missing file is reported as a system error, so that it can be told from an entry of
        // the wrong kind, which gives UnsafeEntry. An entry that exists but cannot be opened has
        // the kind `other` and falls under the second.
        throw_last_error(ERROR_FILE_NOT_FOUND, "Could not open", path);
    }
    if (status.kind != EntryKind::file) {
        throw UnsafeEntry(utf8(path) + " is a link or not a regular file.");
    }
    return path;
}

}  // namespace

Folder::Folder(const fs::path& path)
    : path_(path), handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
    // Unlike open_in, this opens the path without FILE_FLAG_OPEN_REPARSE_POINT, so a link given as
    // the starting folder is followed, and it shares deletion.
    Handle handle(CreateFileW(path.c_str(),
                              FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL, SHARE_ALL,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        throw_last_error(GetLastError(), "Could not open", path);
    }
    // Release hands the handle over to this object; without it the local Handle would close it at
    // the end of the constructor.
    handle_ = reinterpret_cast<std::intptr_t>(handle.release());
}

// A missing folder gives nullopt, while a link, a plain file or a failed open throws, so a caller
// can treat absence as an ordinary case.
std::optional<Folder> Folder::open_in(const Folder& parent, const fs::path& name) {
    const fs::path path = parent.path() / name;
    // Not shared for deleting: while it is held, nobody can rename it or put anything else
    // under its name.
    Handle handle(open_entry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    if (!handle.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        throw_last_error(error, "Could not open", path);
    }
    // The kind is checked after opening, on the handle that will be kept: what was checked and
    // what is held are then the same object.
    if (status_from(handle.get()).kind != EntryKind::folder) {
        throw UnsafeEntry(utf8(path) + " is a link or not a folder.");
    }
    return Folder(path, reinterpret_cast<std::intptr_t>(handle.release()));
}

// Makes the folder if it is missing and opens it through open_in in either case. A folder that is
// already there is accepted with the access rights and attributes it has, provided open_in finds
// that it is a real folder and no link.
Folder Folder::create_private_in(const Folder& parent, const fs::path& name) {
    const fs::path path = parent.path() / name;
    // Full control for this user alone, inherited by what is made in it, nothing inherited
    // from the photo folder.
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    // Stays null when the user or the descriptor text cannot be worked out. CreateDirectoryW then
    // gives the folder the default security, with what it inherits from its parent.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::vector<std::uint8_t> me = user_sid();
    LPWSTR sid_text = nullptr;
    if (!me.empty() && ConvertSidToStringSidW(const_cast<std::uint8_t*>(me.data()), &sid_text)) {
        // P shuts out entries inherited from the parent, OICI passes this entry on to files and
        // folders made inside, and FA grants full access. It is the only entry in the list, so no
        // other account is granted anything.
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid_text) + L")";
        LocalFree(sid_text);
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                 &descriptor, nullptr)) {
            security.lpSecurityDescriptor = descriptor;
        }
    }
    const BOOL made = CreateDirectoryW(path.c_str(), &security);
    // Read at once, because LocalFree below may change the thread's last error.
    const DWORD error = made ? ERROR_SUCCESS : GetLastError();
    LocalFree(descriptor);
    // The existing entry may be of any kind at this point; open_in below decides whether it will
    // do.
    if (!made && error != ERROR_ALREADY_EXISTS) {
        throw_last_error(error, "Could not create", path);
    }
    if (made) {
        // Explorer shows folders whose names begin with a dot: this one is the program's own.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
        }
    }
    auto folder = open_in(parent, name);
    // The folder can vanish between its creation and this open, so nullopt is turned into an error
    // here.
    if (!folder) {
        throw_last_error(ERROR_PATH_NOT_FOUND, "Could not open", path);
    }
    // A Folder owns its handle and can be moved but not copied, hence the move out of the
    // optional.
    return std::move(*folder);
}

// A moved-from Folder holds INVALID_HANDLE_VALUE, so the handle is closed once, by its last owner.
Folder::~Folder() {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
        CloseHandle(handle);
    }
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

Folder& Folder::operator=(Folder&& other) noexcept {
    // Without this test, assigning an object to itself would close the handle it goes on holding.
    if (this != &other) {
        HANDLE handle = reinterpret_cast<HANDLE>(handle_);
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
            CloseHandle(handle);
        }
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
    }
    return *this;
}

// Asks the held handle, not the path, so it describes the folder that was opened.
EntryStatus Folder::status() const {
    return status_from(reinterpret_cast<HANDLE>(handle_));
}

// Nothing to do on Windows: create_private_in passes the access list along when the folder is
// made.
void Folder::make_private() const {}

EntryStatus Folder::status(const fs::path& name) const noexcept {
    const fs::path path = path_ / name;
    // READ_CONTROL is needed to read the owner. No right to the data is requested, so a file that
    // another program has open without sharing can still be examined.
    Handle handle(open_entry(path, FILE_READ_ATTRIBUTES | READ_CONTROL, SHARE_ALL, OPEN_EXISTING));
    if (!handle.valid()) {
        const DWORD error = GetLastError();
        EntryStatus status;
        // Only a clear "not found" counts as missing. Any other error, such as denied access,
        // gives `other`, so that callers do not take the name for free.
        status.kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                          ? EntryKind::missing
                          : EntryKind::other;
        return status;
    }
    return status_from(handle.get());
}

// Lists files, folders and links alike, in the order the system gives them; callers that care
// about the kind must ask status(name).
std::vector<fs::path> Folder::names() const {
    WIN32_FIND_DATAW found{};
    const fs::path pattern = path_ / L"*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    std::vector<fs::path> names;
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Ordinary folders contain at least "." and "..", but the root of an empty drive has
        // neither and reports this error, which means an empty list.
        if (error == ERROR_FILE_NOT_FOUND) {
            return names;
        }
        throw_last_error(error, "Could not list", path_);
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.emplace_back(name);
        }
    } while (FindNextFileW(search, &found));
    // The loop stops both at the end and on a failure, and only the error code tells them apart.
    // It is read before FindClose can change it, and a listing that broke off is thrown away
    // instead of being returned as complete.
    const DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        throw_last_error(error, "Could not list", path_);
    }
    return names;
}

std::optional<std::vector<std::uint8_t>> Folder::read(const fs::path& name,
                                                      std::uint64_t max_bytes) const {
    const fs::path path = path_ / name;
    Handle handle(open_entry(path, GENERIC_READ, SHARE_ALL, OPEN_EXISTING));
    if (!handle.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        throw_last_error(error, "Could not open", path);
    }
    const EntryStatus status = status_from(handle.get());
    if (status.kind != EntryKind::file) {
        throw UnsafeEntry(utf8(path) + " is a link or not a regular file.");
    }
    // Refuses early, before any memory is set aside. The file can still grow while it is read, so
    // the limit is applied again in the loop.
    if (status.identity.size > max_bytes) {
        throw UnsafeEntry(utf8(path) + " is too large to be read.");
    }
    // The extra byte lets the end of the file be seen without growing the buffer. For 10 bytes the
    // buffer is 11: the first read gets 10, the second asks for 1 and gets 0, which ends the loop.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(status.identity.size) + 1);
    std::size_t used = 0;
    for (;;) {
        // Reached when the file has grown since its size was taken. With max_bytes 100 and a size
        // of 60 the buffer starts at 61, then grows to 101 (122 cut to the limit plus one);
        // filling that too proves the file is over the limit.
        if (used == data.size()) {
            if (data.size() > max_bytes) {
                throw UnsafeEntry(utf8(path) + " is too large to be read.");
            }
            data.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(data.size() * 2, max_bytes + 1)));
        }
        DWORD got = 0;
        // ReadFile counts in a DWORD, so a large file is read in pieces of at most 1 GiB.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size() - used, 1u << 30));
        if (!ReadFile(handle.get(), data.data() + used, piece, &got, nullptr)) {
            throw_last_error(GetLastError(), "Could not read", path);
        }
        if (got == 0) {
            break;
        }
        used += got;
    }
    if (used > max_bytes) {
        throw UnsafeEntry(utf8(path) + " is too large to be read.");
    }
    // Drops the spare room, leaving exactly the bytes read, which may be fewer than the size seen
    // at first.
    data.resize(used);
    return data;
}

// Returns false when the name is taken, leaving what is there alone, so a caller can try another
// name. On true the data has been flushed; on a failure after creation the partial file is deleted
// before the throw.
bool Folder::create(const fs::path& name, std::span<const std::byte> data) const {
    const fs::path path = path_ / name;
    // CREATE_NEW fails on anything already there, a link included: nothing is written through.
    Handle handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return false;
        }
        throw_last_error(error, "Could not create", path);
    }
    const auto remove_and_fail = [&](DWORD error, const char* what) {
        // The file was opened without sharing, so it must be closed before DeleteFileW can remove
        // it. The error is passed in as an argument because both calls may overwrite the last
        // error.
        CloseHandle(handle.release());
        DeleteFileW(path.c_str());
        throw_last_error(error, what, path);
    };
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD wrote = 0;
        // A write that makes no progress counts as a failure; otherwise the loop could run
        // forever.
        if (!WriteFile(handle.get(), data.data() + done, piece, &wrote, nullptr) || wrote == 0) {
            remove_and_fail(GetLastError(), "Could not write");
        }
        done += wrote;
    }
    if (!FlushFileBuffers(handle.get())) {
        remove_and_fail(GetLastError(), "Could not flush");
    }
    return true;
}

// An entry that is already gone counts as removed. A real folder is refused, even an empty one; a
// link to a folder is not.
void Folder::remove(const fs::path& name) const {
    const fs::path path = path_ / name;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return;
        }
        throw_last_error(error, "Could not delete", path);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        throw_last_error(ERROR_DIRECTORY, "Could not delete", path);
    }
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only) {
        // DeleteFileW refuses read-only files, so the attribute is cleared first and put back
        // below if the removal fails.
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    // A directory link (junction) is removed as a folder entry, never what it leads to.
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                             ? RemoveDirectoryW(path.c_str())
                             : DeleteFileW(path.c_str());
    if (!removed) {
        const DWORD error = GetLastError();
        if (read_only) {
            SetFileAttributesW(path.c_str(), attributes);
        }
        // Someone else may have removed the entry since its attributes were read, which leaves
        // what was wanted.
        if (error != ERROR_FILE_NOT_FOUND) {
            throw_last_error(error, "Could not delete", path);
        }
    }
}

void Folder::rename(const fs::path& from, const Folder& target, const fs::path& to) const {
    // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of turning into
    // a copy that is not atomic. Write-through makes the call wait until the move is on disk.
    if (!MoveFileExW((path_ / from).c_str(), (target.path() / to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw_last_error(GetLastError(), "Could not replace", target.path() / to);
    }
}

// Nothing to do here, as rename already asks for write-through.
void Folder::sync() const noexcept {}

bool Folder::set_permissions(const fs::path& name, unsigned perms) const noexcept {
    const fs::path path = path_ / name;
    if (status(name).kind != EntryKind::file) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    // Only the owner's write bit (0200) counts: 0644 and 0600 make the file writable, 0444 and
    // 0555 make it read-only. The other bits have no counterpart in the attribute.
    const bool read_only = (perms & static_cast<unsigned>(fs::perms::owner_write)) == 0;
    const DWORD wanted = read_only ? attributes | FILE_ATTRIBUTE_READONLY
                                   : attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // Writes only when something changes, so a file that already has the wanted state succeeds
    // without being touched.
    return wanted == attributes || SetFileAttributesW(path.c_str(), wanted);
}

bool Folder::copy_attributes_to(const fs::path& from, const fs::path& name,
                                std::optional<std::int64_t> accessed) const noexcept {
    // `name` is an entry of this folder and must be a regular file, while `from` is a path used as
    // given.
    if (status(name).kind != EntryKind::file) {
        return false;
    }
    return copy_attributes(from, path_ / name, accessed);
}

bool Folder::link_to(const LockedFile& held, const fs::path& held_path,
                     const fs::path& name) const {
    const fs::path path = path_ / name;
    if (!CreateHardLinkW(path.c_str(), held_path.c_str(), nullptr)) {
        const DWORD error = GetLastError();
        // These errors mean that a link cannot be made here, for instance on a volume without hard
        // links, and are answered with false so the caller can do without one. Others, such as a
        // name that is already taken, throw.
        if (error == ERROR_NOT_SAME_DEVICE || error == ERROR_INVALID_FUNCTION ||
            error == ERROR_NOT_SUPPORTED || error == ERROR_TOO_MANY_LINKS ||
            error == ERROR_ACCESS_DENIED || error == ERROR_CALL_NOT_IMPLEMENTED) {
            return false;
        }
        throw_last_error(error, "Could not link", path);
    }
    // CreateHardLinkW works from a path, not from the held handle, so held_path may by now name
    // another file. The new entry is therefore compared with the identity of the locked file and
    // removed again if it differs.
    const EntryStatus made = status(name);
    if (made.kind != EntryKind::file || !made.identity.same_file_as(held.identity())) {
        remove(name);
        return false;
    }
    return true;
}

AppendFile::AppendFile(const Folder& folder, const fs::path& name)
    : path_(folder.path() / name), handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system put writes at the end of the file.
    // Writing is not shared, so a second AppendFile on the same file cannot be opened meanwhile;
    // others may read, rename or delete it. The file must already exist.
    Handle handle(open_entry(path_, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING));
    if (!handle.valid()) {
        throw_last_error(GetLastError(), "Could not open", path_);
    }
    if (status_from(handle.get()).kind != EntryKind::file) {
        throw UnsafeEntry(utf8(path_) + " is a link or not a regular file.");
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle.release());
}

AppendFile::~AppendFile() {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
        CloseHandle(handle);
    }
}

// With `durable` the text is flushed to disk before the call returns. If a write fails part of the
// way, the pieces written before it stay in the file.
void AppendFile::append(std::string_view text, bool durable) {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD wrote = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
        if (!WriteFile(handle, text.data() + done, piece, &wrote, nullptr) || wrote == 0) {
            throw_last_error(GetLastError(), "Could not write", path_);
        }
        done += wrote;
    }
    if (durable && !FlushFileBuffers(handle)) {
        throw_last_error(GetLastError(), "Could not flush", path_);
    }
}

bool replace_held_file(const Folder& from_folder, const fs::path& from, const Folder& to_folder,
                       const fs::path& to, LockedFile& held, const FileIdentity& expected) {
    // Goes by full paths, which the two folders supply, to the overload that does the work.
    return replace_held_file(from_folder.path() / from, to_folder.path() / to, held, expected);
}

LockedFile::LockedFile(const Folder& folder, const fs::path& name, std::chrono::milliseconds wait)
    : LockedFile(regular_file(folder, name), wait) {}

std::array<std::uint8_t, 32> LockedFile::sha256() const {
    Sha256 sha;
    // The whole content is in memory while it is hashed, so this needs as much room as the file is
    // large.
    const std::vector<std::uint8_t> content = read_all();
    sha.update(content);
    return sha.finish();
}

FileLock::FileLock(const Folder& folder, const fs::path& name, std::chrono::milliseconds wait)
    : handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
    const fs::path path = folder.path() / name;
    const EntryStatus status = folder.status(name);
    // A missing file is fine, since the open below creates it.
    if (status.kind != EntryKind::missing && status.kind != EntryKind::file) {
        throw UnsafeEntry(utf8(path) + " is a link or not a regular file.");
    }
    Handle file(open_entry(path, GENERIC_READ | GENERIC_WRITE, SHARE_ALL, OPEN_ALWAYS));
    if (!file.valid()) {
        throw_last_error(GetLastError(), "Could not open", path);
    }
    // Checked again on the handle, because the entry may have changed between the first look and
    // the open.
    if (status_from(file.get()).kind != EntryKind::file) {
        throw UnsafeEntry(utf8(path) + " is a link or not a regular file.");
    }
    // The whole possible range, as the other constructor locks it; polled up to `wait`.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        OVERLAPPED whole{};
        if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                       MAXDWORD, &whole)) {
            break;
        }
        const DWORD error = GetLastError();
        // These two codes mean that someone else holds the lock, which is worth waiting for. Any
        // other error would not pass with time and is thrown at once.
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            throw_last_error(error, "Could not lock", path);
        }
        // Tested after an attempt, so even a wait of 0 tries once. The pauses run 5, 10, 20, 40,
        // 80 and then 100 ms, and a sleep is not cut short at the deadline: with a wait of 12 ms
        // the tries come at about 0, 5 and 15 ms.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw FileInUse("Could not lock " + utf8(path) + ": it is in use");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    // The lock belongs to this handle and lasts as long as it stays open, so the handle must pass
    // to the object; on the throwing paths above, the local Handle closes it.
    handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

}  // namespace tiltora::platform
