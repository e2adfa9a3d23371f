#include "engine/replace.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "engine/platform.h"
#include "engine/rotate.h"

namespace fs = std::filesystem;

namespace tiltora {

void check_unchanged(const platform::LockedFile& photo, const fs::path& path,
                     const platform::FileIdentity* expected) {
    const platform::FileIdentity open = photo.identity();
    const auto named = platform::file_identity(path);
    if ((expected != nullptr && open != *expected) || !named || !named->same_file_as(open)) {
        throw std::runtime_error(std::string(PHOTO_CHANGED_MESSAGE));
    }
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

std::vector<std::uint8_t> read_whole_file(const fs::path& path) {
    return platform::read_file(path);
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
                throw std::runtime_error(std::string(PHOTO_IN_USE_MESSAGE));
            }
            hooks->before_replace(photo, *held, *checked, temp);
            // A hook may add a link to the photo, which moves only its status-change time.
            const platform::FileIdentity now = held->identity();
            if (now.device != checked->device || now.file != checked->file ||
                now.size != checked->size || now.modified != checked->modified) {
                throw std::runtime_error(std::string(PHOTO_CHANGED_MESSAGE));
            }
            checked = now;
        }
        try {
            if (held == nullptr) {
                platform::replace_file(temp, photo);
            } else if (!platform::replace_held_file(temp, photo, *held, *checked)) {
                throw std::runtime_error(std::string(PHOTO_CHANGED_MESSAGE));
            }
        } catch (const platform::FileInUse&) {
            // Another program has the photo open so that nothing can be moved over it: the same
            // sentence as for a photo it keeps locked.
            throw std::runtime_error(std::string(PHOTO_IN_USE_MESSAGE));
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
