// What a file manager keeps beside a photo survives its turn: owner and group, extended
// attributes (Windows: alternate data streams and attributes), the access time from before the
// program read it. And a photo with a name at the file system's limit can be turned.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/file/replace.h"
#include "engine/photo.h"
#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"
#include "tests/support/pictures.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
using tiltora::test::read_bytes;
using tiltora::test::Sandbox;

namespace {

tiltora::test::RgbPicture picture() {
    tiltora::test::RgbPicture image(48, 32, 40);
    image.fill(0, 0, 12, 8, 250);
    return image;
}

// A photo turned the way a run turns it: read (and judged), then turned in place.
void turn_like_a_run(const fs::path& photo) {
    tiltora::JudgedPhoto judged = tiltora::read_photo(photo, false);
    tiltora::turn_in_place(judged, 90);
}

bool turned(const fs::path& photo) {
    const tiltora::test::RgbPicture now = tiltora::test::load_picture(photo);
    return now.width == 32 && now.height == 48;
}

constexpr const char* KINDS[] = {"photo.jpg", "photo.png", "photo.tif", "photo.bmp"};

class FileAttributes : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(tiltora::probe_jpegtran()); }
    Sandbox box;
};

}  // namespace

// An old access time: a read moves it on most mounts (relatime updates an access time that is
// older than the modification time), and the turn gives back the one from before its read.
TEST_F(FileAttributes, TheAccessTimeIsTheOneFromBeforeTheRead) {
    for (const char* kind : KINDS) {
        SCOPED_TRACE(kind);
        const fs::path photo = box / kind;
        tiltora::test::save_picture(photo, picture());
        const tiltora::test::FileTimes old{978'307'200'123'456'700, 1'009'843'200'987'654'300};
        tiltora::test::set_file_times(photo, old);
        turn_like_a_run(photo);
        // Before anything here reads the photo again.
        EXPECT_EQ(tiltora::test::file_times(photo), old);
        EXPECT_TRUE(turned(photo));
    }
}

#ifndef _WIN32

// A 0640 photo of another user, turned by root: it stays that user's, so that user can still
// read it. Extended attributes of the user namespace (a file manager's tags and comments) come
// along.
TEST_F(FileAttributes, OwnerGroupAndUserAttributesFollowTheTurn) {
    const bool root = tiltora::test::running_as_root();
    for (const char* kind : KINDS) {
        SCOPED_TRACE(kind);
        const fs::path photo = box / kind;
        tiltora::test::save_picture(photo, picture());
        const std::string tags = "family,1998,grandma";
        const std::string comment = "Summer at the lake";
        const bool xattrs =
            ::setxattr(photo.c_str(), "user.xdg.tags", tags.data(), tags.size(), 0) == 0;
        if (!xattrs) {
            ASSERT_TRUE(errno == ENOTSUP || errno == EPERM) << std::strerror(errno);
        } else {
            ASSERT_EQ(
                ::setxattr(photo.c_str(), "user.xdg.comment", comment.data(), comment.size(), 0),
                0);
        }
        if (root) {
            ASSERT_EQ(::chown(photo.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(photo.c_str(), 0640), 0);

        turn_like_a_run(photo);

        EXPECT_TRUE(turned(photo));
        struct stat st {};
        ASSERT_EQ(::stat(photo.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_gid, 65534u);
        }
        if (xattrs) {
            char value[64] = {};
            const ssize_t size = ::getxattr(photo.c_str(), "user.xdg.tags", value, sizeof value);
            EXPECT_EQ(std::string(value, size > 0 ? static_cast<std::size_t>(size) : 0), tags);
            const ssize_t other =
                ::getxattr(photo.c_str(), "user.xdg.comment", value, sizeof value);
            EXPECT_EQ(std::string(value, other > 0 ? static_cast<std::size_t>(other) : 0), comment);
        }
    }
    if (!root)
        GTEST_SKIP() << "only root can give a file to another user; the rest was checked";
}

#else

// Attributes a user sets in Explorer, and an alternate data stream (where Windows keeps a
// download's zone mark), come along.
TEST_F(FileAttributes, HiddenArchiveAndAlternateStreamsFollowTheTurn) {
    for (const char* kind : KINDS) {
        SCOPED_TRACE(kind);
        const fs::path photo = box / kind;
        tiltora::test::save_picture(photo, picture());
        ASSERT_TRUE(
            SetFileAttributesW(photo.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
        const std::wstring stream = photo.wstring() + L":Zone.Identifier";
        const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
        HANDLE file = CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool streams = file != INVALID_HANDLE_VALUE && !tiltora::test::running_under_wine();
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, zone.data(), static_cast<DWORD>(zone.size()), &written, nullptr);
            CloseHandle(file);
        }

        turn_like_a_run(photo);

        EXPECT_TRUE(turned(photo));
        const DWORD attributes = GetFileAttributesW(photo.c_str());
        EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
        EXPECT_NE(attributes & FILE_ATTRIBUTE_ARCHIVE, 0u);
        if (streams) {
            EXPECT_EQ(tiltora::test::read_text(fs::path(stream)), zone);
        }
    }
    if (tiltora::test::running_under_wine())
        GTEST_SKIP() << "Wine keeps no alternate data streams; the attributes were checked";
}

#endif

// Names at the file system's limit (255 bytes here, 255 UTF-16 units on Windows): the temporary
// sibling's name is shortened to fit, at a character boundary, and stays the photo's own.
TEST_F(FileAttributes, APhotoWithANameAtTheLimitIsTurned) {
    struct Case {
        std::string stem;  // UTF-8
        const char* extension;
    };
    const std::string e_acute = "\xC3\xA9";  // two bytes, one character
    std::string accented;
    while (accented.size() + 2 <= 251)
        accented += e_acute;
    const Case cases[] = {
        {std::string(251, 'a'), ".jpg"},
        {std::string(250, 'b'), ".png"},
        {accented, ".jpg"},  // 250 bytes of two-byte characters: a cut can land inside one
    };
    for (const Case& c : cases) {
        std::string name = c.stem + c.extension;
        if (name.size() > 255)
            name = c.stem.substr(0, 255 - std::string(c.extension).size()) + c.extension;
        SCOPED_TRACE(std::to_string(name.size()) + "-byte name");
        const fs::path photo = box / tiltora::test::utf8_path(name);
        tiltora::test::save_picture(photo, picture());
        const fs::path temp = tiltora::temp_sibling(photo);
        EXPECT_LE(temp.filename().u8string().size(), tiltora::platform::NAME_MAX_UNITS);
        EXPECT_EQ(temp.parent_path(), photo.parent_path());
        EXPECT_NE(temp.filename().string().find(".__kvturn_tmp__"), std::string::npos);
        EXPECT_EQ(temp.extension(), photo.extension());
        EXPECT_EQ(tiltora::temp_sibling(photo), temp) << "the same photo, the same sibling";
        EXPECT_TRUE(tiltora::is_temp_sibling(temp.filename()));
        EXPECT_FALSE(tiltora::is_temp_sibling(photo.filename()));

        turn_like_a_run(photo);

        EXPECT_TRUE(turned(photo));
        EXPECT_EQ(std::distance(fs::directory_iterator(box.path()), {}), 1);
        fs::remove(photo);
    }
}

TEST(TempSibling, LongNamesThatShareTheKeptPartGetSiblingsOfTheirOwn) {
    const std::string common(240, 'x');
    std::set<fs::path> siblings;
    for (const char* tail : {"1.jpg", "2.jpg", "3.JPG"})
        siblings.insert(tiltora::temp_sibling(fs::path("folder") / (common + tail)));
    EXPECT_EQ(siblings.size(), 3u);
    // Short names keep the plain form.
    EXPECT_EQ(tiltora::temp_sibling(fs::path("f") / "IMG_1.JPG"),
              fs::path("f") / "IMG_1.__kvturn_tmp__.JPG");
}
