/*
 * Chooses and orders the photos of a folder, and guards two steps around turning them. list_photos
 * filters the folder's entries by extension, temporary name and file type, then sorts them by a
 * key computed once per entry. remove_leftover_siblings clears what interrupted turns left, one
 * photo at a time, so that one failure does not hold up the rest. refuse_link_out_of_folder throws
 * for a link whose target is not directly in the photo's folder.
 */
#include "run/listing.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "engine/file/replace.h"
#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"
#include "run/text.h"

namespace tiltora {

namespace fs = std::filesystem;

std::string lower_extension(const fs::path& file_name) {
    // Dots are ASCII, so the U+FFFD of undecodable bytes cannot move them.
    const std::string name = display_text(file_name.filename());
    const std::size_t first = name.find_first_not_of('.');
    if (first == std::string::npos)
        return {};
    const std::size_t dot = name.rfind('.');
    // For "..jpg" the first other character is at 2 and the last dot at 1, so there is no
    // extension; "a.b.JPG" has its last dot at 3 and gives ".jpg".
    if (dot == std::string::npos || dot < first || dot + 1 == name.size())
        return {};
    std::string extension = name.substr(dot);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

std::vector<PhotoEntry> list_photos(const fs::path& folder) {
    struct Keyed {
        std::u32string key;
        PhotoEntry entry;
    };
    std::vector<Keyed> found;
    for (const platform::FolderEntry& item : platform::list_folder(folder)) {
        const fs::path& file_name = item.name;
        std::string extension = lower_extension(file_name);
        if (std::find(SUPPORTED.begin(), SUPPORTED.end(), extension) == SUPPORTED.end())
            continue;
        // A turn's temporary sibling, left by one that was cut short: ours, not a photo.
        if (is_temp_sibling(file_name))
            continue;
        // Follows links; an entry that cannot be examined (a broken link, a loop) is no photo.
        if (!item.regular_file)
            continue;
        found.push_back({name_order_key(file_name),
                         {folder / file_name, display_text(file_name), std::move(extension)}});
    }
    // Names that differ only in case can share a key; the raw name then decides, so the order does
    // not depend on how the folder was listed.
    std::sort(found.begin(), found.end(), [](const Keyed& a, const Keyed& b) {
        if (a.key != b.key)
            return a.key < b.key;
        return a.entry.path.filename().native() < b.entry.path.filename().native();
    });
    std::vector<PhotoEntry> photos;
    photos.reserve(found.size());
    for (auto& keyed : found)
        photos.push_back(std::move(keyed.entry));
    return photos;
}

void remove_leftover_siblings(const std::vector<fs::path>& photos) noexcept {
    for (const fs::path& photo : photos) {
        try {
            const fs::path sibling = temp_sibling(photo);
            std::error_code ec;
            // The link itself is looked at, not its target. This check comes before the lock, so
            // photos without a sibling are never locked.
            if (!fs::exists(fs::symlink_status(sibling, ec)))
                continue;
            // Waits 0 ms for the lock and keeps it until the sibling is removed at the end of this
            // block.
            const platform::LockedFile held(photo, std::chrono::milliseconds(0));
            (void)platform::remove_file(sibling);
        } catch (...) {
            // Locked by a turn under way, or gone: it stays for now.
        }
    }
}

void refuse_link_out_of_folder(const fs::path& photo,
                               const std::optional<platform::FileIdentity>& read) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(photo, ec)))
        return;
    // A bare name such as "a.jpg" has no parent path, and canonical needs one that exists.
    const fs::path parent = photo.has_parent_path() ? photo.parent_path() : fs::path(".");
    std::error_code target_ec;
    std::error_code folder_ec;
    const fs::path target = fs::canonical(photo, target_ec);
    const fs::path folder = fs::canonical(parent, folder_ec);
    // Fails closed: if either path cannot be resolved, the link is refused.
    bool inside = !target_ec && !folder_ec && target.parent_path() == folder;
    // Ties the check to the bytes already read: a link pointed at another file since then is
    // refused, even within the folder.
    if (inside && read) {
        const auto now = platform::file_identity(target);
        inside = now && now->same_file_as(*read);
    }
    if (!inside)
        throw std::runtime_error(std::string(LINK_OUT_OF_FOLDER_MESSAGE));
}

}  // namespace tiltora
