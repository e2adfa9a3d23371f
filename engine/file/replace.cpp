#include "engine/file/replace.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"

namespace fs = std::filesystem;

namespace tiltora {

namespace {

using NativeChar = fs::path::value_type;

std::uint32_t unit_value(NativeChar unit) {
    return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<NativeChar>>(unit));
}

// Bytes of the unit in UTF-8. A name within NAME_MAX_UNITS bytes of UTF-8 is also within that
// many UTF-16 units, so it fits NTFS as well as the byte-counting file systems that Windows
// reaches through network shares (and Wine through its host).
std::size_t utf8_bytes(NativeChar unit) {
    if constexpr (sizeof(NativeChar) == 1) {
        return 1;
    } else {
        const std::uint32_t u = unit_value(unit);
        return u < 0x80 ? 1 : u < 0x800 ? 2 : (u >= 0xD800 && u <= 0xDFFF) ? 2 : 3;
    }
}

std::size_t utf8_bytes(const fs::path::string_type& text) {
    std::size_t bytes = 0;
    for (const NativeChar unit : text)
        bytes += utf8_bytes(unit);
    return bytes;
}

// Whether a cut before this unit would split a character: a UTF-8 continuation byte, or the
// second half of a UTF-16 surrogate pair.
bool continues_character(NativeChar unit) {
    const std::uint32_t u = unit_value(unit);
    return sizeof(NativeChar) == 1 ? (u & 0xC0u) == 0x80u : (u >= 0xDC00u && u <= 0xDFFFu);
}

}  // namespace

fs::path temp_sibling(const fs::path& photo) {
    using String = fs::path::string_type;
    const fs::path name = photo.filename();
    String stem = name.stem().native();
    const String extension = name.extension().native();
    const String marker = fs::path(".__kvturn_tmp__").native();
    if (utf8_bytes(stem) + utf8_bytes(marker) + utf8_bytes(extension) > platform::NAME_MAX_UNITS) {
        // FNV-1a over the whole name's units: the same photo gets the same sibling, so a leftover
        // of an interrupted turn is found again.
        std::uint32_t hash = 2166136261u;
        for (const NativeChar unit : name.native())
            hash = (hash ^ unit_value(unit)) * 16777619u;
        char digits[10];
        std::snprintf(digits, sizeof digits, "~%08x", static_cast<unsigned>(hash));
        const String tag = fs::path(digits).native();
        const std::size_t fixed = utf8_bytes(marker) + utf8_bytes(extension) + utf8_bytes(tag);
        const std::size_t room =
            platform::NAME_MAX_UNITS - std::min(platform::NAME_MAX_UNITS, fixed);
        std::size_t cut = 0;
        for (std::size_t used = 0; cut < stem.size() && used + utf8_bytes(stem[cut]) <= room; ++cut)
            used += utf8_bytes(stem[cut]);
        while (cut > 0 && cut < stem.size() && continues_character(stem[cut]))
            --cut;
        stem.resize(cut);
        stem += tag;
    }
    return photo.parent_path() / fs::path(stem + marker + extension);
}

bool is_temp_sibling(const fs::path& file_name) {
    using String = fs::path::string_type;
    const String stem = file_name.filename().stem().native();
    const String marker = fs::path(".__kvturn_tmp__").native();
    return !file_name.filename().extension().empty() && stem.size() >= marker.size() &&
           stem.compare(stem.size() - marker.size(), marker.size(), marker) == 0;
}

void check_unchanged(const platform::LockedFile& photo, const fs::path& path,
                     const platform::FileIdentity* expected) {
    const platform::FileIdentity open = photo.identity();
    const auto named = platform::file_identity(path);
    if ((expected != nullptr && open != *expected) || !named || !named->same_file_as(open)) {
        throw TurnFailure(TurnFailureKind::changed, std::string(PHOTO_CHANGED_MESSAGE));
    }
}

void lock_unchanged(std::optional<platform::LockedFile>& slot, const fs::path& photo,
                    const platform::FileIdentity* expected) {
    try {
        slot.emplace(photo);
    } catch (const platform::FileInUse&) {
        throw TurnFailure(TurnFailureKind::in_use, std::string(PHOTO_IN_USE_MESSAGE));
    }
    check_unchanged(*slot, photo, expected);
}

void remove_leftover(const fs::path& temp) {
    std::error_code ec;
    // symlink_status: a dangling link of that name is a leftover too and must go.
    if (!fs::exists(fs::symlink_status(temp, ec))) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            throw std::system_error(ec, "Could not check " + temp.string());
        }
        return;
    }
    // A folder of that name: only when empty (fs::remove, not remove_all), as with content it is
    // not ours to empty.
    if (fs::is_directory(fs::symlink_status(temp, ec))) {
        if (!fs::remove(temp, ec) || ec) {
            if (!ec) {
                ec = std::make_error_code(std::errc::io_error);
            }
            throw std::system_error(ec, "Could not delete " + temp.string());
        }
        return;
    }
    // A file, also a read-only one (as the photo it was made for), which Windows refuses to
    // delete without help.
    platform::remove_file(temp);
}

namespace {

void finish(const fs::path& photo, const fs::path& temp,
            const std::function<void(const fs::path&)>& verify, bool flush,
            platform::LockedFile* held, const platform::FileIdentity* before, ReplaceHooks* hooks) {
    try {
        if (flush) {
            platform::sync_file(temp);
        }
        // The photo as the verification's own checks will find it; what changes after them is
        // caught at the move.
        std::optional<platform::FileIdentity> checked =
            held != nullptr ? std::optional(held->identity()) : std::nullopt;
        verify(temp);
        // After the read-back, which may have updated the sibling's access time.
        (void)platform::copy_attributes(
            photo, temp, before != nullptr ? std::optional(before->accessed) : std::nullopt);
        if (hooks != nullptr && held != nullptr) {
            try {
                platform::wait_until_replaceable(photo);
            } catch (const platform::FileInUse&) {
                throw TurnFailure(TurnFailureKind::in_use, std::string(PHOTO_IN_USE_MESSAGE));
            }
            hooks->before_replace(photo, *held, *checked, temp);
            // A hook may add a link to the photo, which moves only its status-change time.
            const platform::FileIdentity now = held->identity();
            if (now.device != checked->device || now.file != checked->file ||
                now.size != checked->size || now.modified != checked->modified) {
                throw TurnFailure(TurnFailureKind::changed, std::string(PHOTO_CHANGED_MESSAGE));
            }
            checked = now;
        }
        try {
            if (held == nullptr) {
                platform::replace_file(temp, photo);
            } else if (!platform::replace_held_file(temp, photo, *held, *checked)) {
                throw TurnFailure(TurnFailureKind::changed, std::string(PHOTO_CHANGED_MESSAGE));
            }
        } catch (const platform::FileInUse&) {
            // Another program has the photo open so that nothing can be moved over it: the same
            // sentence as for a photo it keeps locked.
            throw TurnFailure(TurnFailureKind::in_use, std::string(PHOTO_IN_USE_MESSAGE));
        }
    } catch (...) {
        // If the rename itself failed the photo is still the old file, so the sibling is junk;
        // replace_file reports no failure once the rename has happened. It carries the photo's
        // attributes by now, read-only among them.
        try {
            platform::remove_file(temp);
        } catch (...) {
        }
        throw;
    }
    if (hooks != nullptr && held != nullptr)
        hooks->after_replace(photo);
}

}  // namespace

void replace_photo(const fs::path& photo, const fs::path& temp,
                   const std::function<void(const fs::path&)>& verify, platform::LockedFile* held,
                   const platform::FileIdentity* before, ReplaceHooks* hooks) {
    finish(photo, temp, verify, true, held, before, hooks);
}

void commit_turn(const fs::path& path, platform::LockedFile& photo,
                 const platform::FileIdentity* expected,
                 const std::function<void(const fs::path&)>& write,
                 const std::function<void(const fs::path&)>& verify, ReplaceHooks* hooks) {
    const fs::path temp = temp_sibling(path);
    remove_leftover(temp);
    write(temp);
    finish(
        path, temp,
        [&](const fs::path& file) {
            verify(file);
            // The lock keeps out other turns, not other programs: one that saved the photo
            // meanwhile keeps its version.
            check_unchanged(photo, path, expected);
        },
        false, &photo, expected, hooks);
}

void write_and_replace(const fs::path& photo, const fs::path& temp,
                       std::span<const std::uint8_t> data,
                       const std::function<void(const fs::path&)>& verify,
                       platform::LockedFile* held, const platform::FileIdentity* before,
                       ReplaceHooks* hooks) {
    // write_new_file has flushed the content already.
    platform::write_new_file(temp, std::as_bytes(data));
    finish(photo, temp, verify, false, held, before, hooks);
}

}  // namespace tiltora
