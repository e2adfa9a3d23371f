/*
 * Checks how a folder's entries become a list of photos: which names count, how their extension is
 * read, and in what order they come. The extension rule is tested on bare strings; the listing is
 * tested on a real folder in a sandbox, filled with near misses and names from several scripts.
 * What the platform cannot create, such as links or names that are not UTF-8, is left out of both
 * the folder and the expected list, so one test body serves every system.
 */
#include <gtest/gtest.h>

#include "run/listing.h"
#include "tests/support/sandbox.h"

namespace tiltora {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

// Leading dots belong to the stem, so ".jpg" and "..jpg" have no extension while "._photo.jpg" has
// one. A trailing space is kept, which makes "photo.jpg " end in ".jpg ", and a byte that is not
// UTF-8 in the stem does no harm.
TEST(Listing, LastExtensionInLowerCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"photo.JPG", ".jpg"},   {"a.b.TIFF", ".tiff"},   {".jpg", ""},
        {"..jpg", ""},           {"photo.", ""},          {"noext", ""},
        {"._photo.jpg", ".jpg"}, {"photo.jpg ", ".jpg "}, {"x.Jpeg", ".jpeg"},
        {"caf\xE9.PNG", ".png"}};
    for (const auto& [name, extension] : cases)
        EXPECT_EQ(lower_extension(name), extension) << name;
}

TEST(Listing, TakesPhotoFilesDirectlyInTheFolderInLowerCasedCodePointOrder) {
    Sandbox box;
    const fs::path folder = box / "photos";
    fs::create_directories(folder / "nested");
    const char* files[] = {"photo.JPG",
                           "photo10.jpg",
                           "photo2.jpg",
                           "a.jpg",
                           "B.jpg",
                           ".jpg",
                           "..jpg",
                           "photo.jpe",
                           "photo.jpg.zip",
                           "photo.",
                           "x.TIFF",
                           "y.Tif",
                           "z.bmp",
                           "w.PNG",
                           "v.jpeg",
                           "._photo.jpg",
                           "Tiltora - Needs Review.txt",
                           "a.__kvturn_tmp__.jpg",  // a turn's leftover: not a photo
                           "b~0123abcd.__kvturn_tmp__.PNG",
                           "Zebra.jpg",
                           "ábc.jpg",
                           "Äpfel.jpg",
                           "Ω.jpg",
                           "ψ.jpg",
                           "Я.jpg",
                           "ю.jpg",
                           "\xEF\xBD\x9A.jpg" /* U+FF5A */,
                           "\xF0\x9F\x98\x80.jpg" /* U+1F600 */,
                           "\xE9t\xE9.jpg",
                           "nested/inner.jpg"};
    // Windows names are UTF-16: one that is not UTF-8 cannot exist there.
    const std::string not_utf8 = "\xE9t\xE9.jpg";
#ifdef _WIN32
    const bool with_raw_name = false;
#else
    const bool with_raw_name = true;
#endif
    // The helper returns the reason why links cannot be made; an empty text means they can.
    const bool with_links = test::symlinks_unavailable().empty();
    for (const char* name : files) {
        if (name == not_utf8 && !with_raw_name)
            continue;
        const std::string text = name;
        // Going through u8string makes the path read the bytes as UTF-8 on Windows too, where a
        // plain narrow string would be taken in the system's code page.
        test::write_text(folder / fs::path(std::u8string(text.begin(), text.end())), "x");
    }
    // A photo's extension is not enough: this folder must stay out of the list.
    fs::create_directory(folder / "dir.jpg");
    if (with_links) {
        // Link targets are relative to the link's own folder. Only this one leads to a regular
        // file, so it alone is expected, under the link's name and not as z.bmp.
        fs::create_symlink("z.bmp", folder / "link.png");
        fs::create_symlink("nowhere.jpg", folder / "dangling.jpg");
        fs::create_symlink("dir.jpg", folder / "dirlink.jpg");
    }

    std::vector<std::string> names;
    for (const PhotoEntry& photo : list_photos(folder)) {
        names.push_back(photo.name);
        // Compared through the path's own file name, because photo.name may hold U+FFFD where the
        // real name has an undecodable byte.
        EXPECT_EQ(photo.path, folder / photo.path.filename());
    }
    // U+FF5A comes before U+1F600 by code point, after it by UTF-16 unit; an undecodable byte
    // sorts as U+DCE9.
    std::vector<std::string> expected{"._photo.jpg",
                                      "a.jpg",
                                      "B.jpg",
                                      "link.png",
                                      "photo.JPG",
                                      "photo10.jpg",
                                      "photo2.jpg",
                                      "v.jpeg",
                                      "w.PNG",
                                      "x.TIFF",
                                      "y.Tif",
                                      "z.bmp",
                                      "Zebra.jpg",
                                      "ábc.jpg",
                                      "Äpfel.jpg",
                                      "ψ.jpg",
                                      "Ω.jpg",
                                      "ю.jpg",
                                      "Я.jpg",
                                      "\xEF\xBF\xBDt\xEF\xBF\xBD.jpg",
                                      "\xEF\xBD\x9A.jpg",
                                      "\xF0\x9F\x98\x80.jpg"};
    if (!with_links)
        std::erase(expected, "link.png");
    if (!with_raw_name)
        std::erase(expected, "\xEF\xBF\xBDt\xEF\xBF\xBD.jpg");
    EXPECT_EQ(names, expected);
    const auto photos = list_photos(folder);
    // Entry 5 is photo10.jpg, or photo2.jpg when link.png is absent; the extension is the same
    // either way.
    EXPECT_EQ(photos[5].extension, ".jpg");
    // Index 19 is the undecodable name only if link.png is listed before it; without links it
    // would move to 18.
    if (with_raw_name && with_links) {
        EXPECT_EQ(photos[19].path.filename(), fs::path(not_utf8))
            << "the real name is kept for the file";
    }
}

TEST(Listing, AFolderThatCannotBeListedThrows) {
    Sandbox box;
    // A missing folder must be told apart from an empty one, so it raises an error instead of
    // giving an empty list.
    EXPECT_THROW(list_photos(box / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace tiltora
