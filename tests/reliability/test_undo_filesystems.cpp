// Undo where the photos' file system has no hard links: a FAT image mounted through a loop
// device (as root, with Debian's dosfstools). The run keeps copies of the originals, and the undo
// gives every photo back byte for byte with its modification time. Elsewhere the copy path is
// covered by the run tests, which turn hard links off.
#include <gtest/gtest.h>

#include <map>

#include "run/undo.h"
#include "tests/reliability/reliability_support.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

// A FAT image of a few megabytes mounted at `where`, unmounted on destruction; error() says why
// not where it cannot be made or mounted.
class ScopedFat {
  public:
    ScopedFat(const fs::path& image, const fs::path& where) : where_(where) {
        fs::create_directories(where);
        const Finished made = run_child({"/sbin/mkfs.vfat", "-C", image.string(), "16384"});
        if (made.exit_code != 0) {
            error_ = "mkfs.vfat failed: " + made.err;
            return;
        }
        const Finished mounted =
            run_child({"/bin/mount", "-o", "loop", image.string(), where.string()});
        if (mounted.exit_code != 0) {
            error_ = mounted.err;
            return;
        }
        ok_ = true;
    }
    ~ScopedFat() {
        if (ok_)
            (void)run_child({"/bin/umount", where_.string()});
    }
    ScopedFat(const ScopedFat&) = delete;
    ScopedFat& operator=(const ScopedFat&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

  private:
    fs::path where_;
    bool ok_ = false;
    std::string error_;
};

TEST(UndoFileSystems, OnFatTheOriginalsAreCopiesAndTheUndoGivesEveryPhotoBack) {
#ifdef _WIN32
    GTEST_SKIP() << "a FAT image is made and mounted with Linux tools";
#else
    if (!running_as_root())
        GTEST_SKIP() << "mounting a FAT image through a loop device needs root";
    if (!fs::exists("/sbin/mkfs.vfat"))
        GTEST_SKIP() << "mkfs.vfat is missing (Debian's dosfstools; scripts/setup.sh --tests)";
    Sandbox box;
    ScopedFat fat(box / "fat.img", box / "fat");
    if (!fat.ok())
        GTEST_SKIP() << "cannot mount a FAT image here (a container without the vfat module or "
                        "loop devices): "
                     << fat.error();
    const fs::path folder = box / "fat" / "photos";
    fs::create_directory(folder);
    std::map<std::string, std::vector<std::uint8_t> > before;
    std::map<std::string, std::int64_t> modified;
    for (const char* name : {"a.jpg", "b.png", "c.tif"}) {
        make_marked_band_photo(folder / name);
        before[name] = read_bytes(folder / name);
        modified[name] = modified_ns(folder / name);
    }

    CliHome home;
    const Finished run = run_child(home.command(folder), home.options());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const auto& [name, bytes] : before)
        ASSERT_EQ(check_marked_band_photo(folder / name, bytes), PhotoCheck::turned) << name;
    const std::string journal = read_text(folder / UNDO_FOLDER_NAME / "journal");
    EXPECT_EQ(journal.find(" link "), std::string::npos) << journal;
    EXPECT_NE(journal.find(" copy "), std::string::npos) << journal;

    const Finished undo = run_child(home.command(folder, {"--undo"}), home.options());
    EXPECT_EQ(undo.exit_code, 0) << undo.err;
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(read_bytes(folder / name), bytes) << name;
        EXPECT_EQ(modified_ns(folder / name), modified[name]) << name;
    }
    EXPECT_EQ(undo_size(folder).photos, 0u);
#endif
}

}  // namespace
}  // namespace tiltora::test
