// Which files of a folder a run handles, and in which order.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tiltora
