// Replacing a photo that the turn holds open and locked, on the real file system: the new
// content takes the photo's name while the lock is held where the system allows, and no other
// program can write the photo meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/platform/platform.h"
#include "tests/support/sandbox.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace tiltora::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    test::write_text(path, text);
}

struct Way {
    const char* name;
    bool posix_rename;  // Windows: try the POSIX-semantics rename first
};

class ReplaceHeldFile : public ::testing::TestWithParam<Way> {
  protected:
#ifdef _WIN32
    void SetUp() override {
        detail::posix_rename_enabled = GetParam().posix_rename;
    }
    void TearDown() override {
        detail::posix_rename_enabled = true;
    }
#else
    void SetUp() override {
        if (!GetParam().posix_rename)
            GTEST_SKIP() << "POSIX has only the one way: rename(2) over the open file";
    }
#endif
};

TEST_P(ReplaceHeldFile, TheNewContentTakesTheNameOfTheHeldPhoto) {
    test::Sandbox box;
    const fs::path photo = box / "photo.png";
    const fs::path temp = box / "photo.__kvturn_tmp__.png";
    write(photo, "old");
    LockedFile held(photo);
    write(temp, "new");
    EXPECT_TRUE(replace_held_file(temp, photo, held, held.identity()));
    EXPECT_EQ(test::read_text(photo), "new");
    EXPECT_FALSE(fs::exists(temp));
}

TEST_P(ReplaceHeldFile, AReadOnlyPhotoIsReplacedToo) {
    test::Sandbox box;
    const fs::path photo = box / "photo.png";
    const fs::path temp = box / "photo.__kvturn_tmp__.png";
    write(photo, "old");
    fs::permissions(photo, fs::perms::owner_write, fs::perm_options::remove);
    LockedFile held(photo);
    write(temp, "new");
    EXPECT_TRUE(replace_held_file(temp, photo, held, held.identity()));
    EXPECT_EQ(test::read_text(photo), "new");
}

#ifndef _WIN32
// Another program may save the photo in the moment after the turn's last check: by renaming
// its own file over it, or by writing into it. Its version must survive the replacement.
TEST(ReplaceHeldFile, ASaveByAnotherProgramJustBeforeTheMoveIsKept) {
    struct Save {
        const char* name;
        void (*save)(const fs::path& photo, const fs::path& folder);
    };
    const Save saves[] = {
        {"renamed over it",
         [](const fs::path& photo, const fs::path& folder) {
             write(folder / "editor.tmp", "theirs");
             fs::rename(folder / "editor.tmp", photo);
         }},
        {"written into it", [](const fs::path& photo, const fs::path&) { write(photo, "theirs"); }},
    };
    for (const Save& s : saves) {
        SCOPED_TRACE(s.name);
        test::Sandbox box;
        const fs::path photo = box / "photo.png";
        const fs::path temp = box / "photo.__kvturn_tmp__.png";
        write(photo, "old");
        LockedFile held(photo);
        const FileIdentity checked = held.identity();
        write(temp, "ours");
        s.save(photo, box.path());
        EXPECT_FALSE(replace_held_file(temp, photo, held, checked));
        EXPECT_EQ(test::read_text(photo), "theirs");
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Ways, ReplaceHeldFile,
                         ::testing::Values(Way{"PosixRenameFirst", true},
                                           Way{"LetGoAndMove", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

#ifdef _WIN32
TEST(HeldPhoto, NoOtherProgramCanWriteItWhileItIsHeld) {
    test::Sandbox box;
    const fs::path photo = box / "photo.png";
    write(photo, "old");
    {
        LockedFile held(photo);
        HANDLE writer = CreateFileW(photo.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        if (writer != INVALID_HANDLE_VALUE)
            CloseHandle(writer);
        // Reading stays possible, as a viewer would.
        HANDLE reader = CreateFileW(photo.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        if (reader != INVALID_HANDLE_VALUE)
            CloseHandle(reader);
    }
    // Once let go, the photo can be written again.
    HANDLE writer = CreateFileW(photo.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
}
#endif

}  // namespace
}  // namespace tiltora::platform
