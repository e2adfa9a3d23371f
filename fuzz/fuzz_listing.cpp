// Listing a real folder whose entries have arbitrary byte names. The input is several names
// separated by NUL bytes; a name ending in '/' becomes a folder, a name starting with '>' a
// symbolic link (to the first file made, or dangling when there is none). list_photos must list
// exactly the regular files and links to them whose extension is supported, each once, with its
// display name and extension, in name order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/file/replace.h"
#include "engine/turn/rotate.h"
#include "fuzz/fuzz_support.h"
#include "run/listing.h"
#include "run/text.h"

namespace {

using tiltora::fuzz::require;
namespace fs = std::filesystem;

// Rebuilds the order that list_photos sorts by: name_order_key first, then the raw bytes. "A.jpg"
// and "a.jpg" share a key, so the bytes decide, and 'A' (0x41) comes before 'a' (0x61).
bool before(const std::string& a, const std::string& b) {
    const auto ka = tiltora::name_order_key(fs::path(a));
    const auto kb = tiltora::name_order_key(fs::path(b));
    if (ka != kb)
        return ka < kb;
    return a < b;
}

// A photo's extension, and not a temporary sibling of a turn (the program's own, never listed).
bool supported(const std::string& name) {
    if (tiltora::is_temp_sibling(fs::path(name)))
        return false;
    const std::string ext = tiltora::lower_extension(fs::path(name));
    return std::find(tiltora::SUPPORTED.begin(), tiltora::SUPPORTED.end(), ext) !=
           tiltora::SUPPORTED.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path folder = tiltora::fuzz::scratch_folder() / "folder";
    // The path is kept between inputs, so entries left by the previous input must go first, or
    // they would be listed without being expected.
    fs::remove_all(folder);
    fs::create_directory(folder);

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::set<std::string> made;
    std::set<std::string> expected;
    std::string first_file;
    std::size_t start = 0;
    // The `<=` admits one last empty name after a trailing NUL, which is skipped below. For the
    // three bytes 'a', NUL, 'b', start goes 0, 2, 4, and 4 ends the loop.
    while (start <= input.size() && made.size() < 12) {
        std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos)
            end = input.size();
        std::string raw(input.substr(start, end - start));
        start = end + 1;

        // Both marks are read from the raw name before trimming. ">x/" carries both and becomes
        // the folder "x", since the folder branch is tested first.
        const bool is_folder = !raw.empty() && raw.back() == '/';
        const bool is_link = !raw.empty() && raw.front() == '>';
        std::string name = raw;
        if (is_folder)
            name.pop_back();
        if (is_link && !name.empty())
            name.erase(0, 1);
        std::replace(name.begin(), name.end(), '/', '_');
        // Cutting has to precede the duplicate test, because two long names may become equal only
        // here.
        if (name.size() > 255)
            name.resize(255);
        // insert runs last, so empty and dot names never enter `made` or count towards the 12.
        if (name.empty() || name == "." || name == ".." || !made.insert(name).second)
            continue;

        const fs::path entry = folder / name;
        std::error_code ec;
        if (is_folder) {
            fs::create_directory(entry, ec);
        } else if (is_link) {
            // The target is relative and resolves from the link's own folder, so the bare file
            // name is enough.
            fs::create_symlink(first_file.empty() ? fs::path("missing") : fs::path(first_file),
                               entry, ec);
            // The link's own name decides, not its target's: "b.png" linking to "a.txt" is
            // expected.
            if (!ec && !first_file.empty() && supported(name))
                expected.insert(name);
        } else {
            tiltora::fuzz::write_bytes(entry, std::span<const std::uint8_t>());
            if (first_file.empty())
                first_file = name;
            if (supported(name))
                expected.insert(name);
        }
        require(!ec, "could not make a folder entry");
    }

    const std::vector<tiltora::PhotoEntry> photos = tiltora::list_photos(folder);
    std::set<std::string> listed;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const tiltora::PhotoEntry& photo = photos[i];
        const std::string name = photo.path.filename().native();
        require(photo.path == folder / name, "the entry's path is not folder / name");
        require(listed.insert(name).second, "a photo is listed twice");
        require(photo.name == tiltora::display_text(fs::path(name)), "wrong display name");
        require(photo.extension == tiltora::lower_extension(fs::path(name)), "wrong extension");
        if (i > 0) {
            const std::string previous = photos[i - 1].path.filename().native();
            // Comparing neighbours is enough because the order is transitive.
            require(before(previous, name), "the photos are not in name order");
        }
    }
    require(listed == expected, "the listing differs from the folder's photos");
    return 0;
}
