// Which files of a folder a run handles, and in which order.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/platform.h"

namespace tiltora {

// File name extensions of photos, compared with a name's last extension in lower case.
inline constexpr std::array<std::string_view, 6> SUPPORTED{".bmp",  ".png", ".jpg",
                                                           ".jpeg", ".tif", ".tiff"};

struct PhotoEntry {
    std::filesystem::path path;  // the folder as given, joined with the entry's own name
    std::string name;            // the file name as valid UTF-8 (display_text), for texts
    std::string extension;       // the last extension in lower case, e.g. ".jpg"
};

// The last extension of a file name in lower case, with its dot; empty when it has none. Leading
// dots do not start an extension (".jpg" and "..jpg" have none), nor does a final dot
// ("photo." has none). Only ASCII letters are lower-cased: every extension in SUPPORTED is
// ASCII, and no other letter may stand in for one.
std::string lower_extension(const std::filesystem::path& file_name);

// The photos directly in `folder`: entries that are regular files or links to regular files,
// whose lower_extension is in SUPPORTED; hidden and system files included, the temporary
// siblings of turns (is_temp_sibling) left out. Sorted by
// name_order_key (lower-cased, by code point), ties by the raw name. Throws
// std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<PhotoEntry> list_photos(const std::filesystem::path& folder);

// Deletes the temporary siblings that an earlier turn of these photos left behind (a killed run,
// a power cut): each while holding its photo's lock, which a turn in progress holds for as long
// as its sibling exists, so that another copy's turn under way is never disturbed; a photo that
// is locked now keeps its sibling for a later run. Never throws.
void remove_leftover_siblings(const std::vector<std::filesystem::path>& photos) noexcept;

inline constexpr std::string_view LINK_OUT_OF_FOLDER_MESSAGE =
    "This photo is a link to a file in another folder, so it was left alone: turning it would "
    "place a copy of that file, and of its original, in this folder, where others who may read "
    "the folder could read them.";

// A photo named by a symbolic link is turned only when the link leads to a file directly in the
// photo's own folder, and `read` (the identity taken when it was read, when given) is that
// file's: a link to
// a file elsewhere may lead to any file the user can read, and turning it would publish a copy
// of that file in a folder others may read. Throws std::runtime_error(LINK_OUT_OF_FOLDER_MESSAGE).
// Does nothing for a photo that is no link.
void refuse_link_out_of_folder(const std::filesystem::path& photo,
                               const std::optional<platform::FileIdentity>& read);

}  // namespace tiltora
