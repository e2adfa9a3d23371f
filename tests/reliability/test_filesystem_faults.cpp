// File-system faults around a folder run: a full disk, a file-size limit, a read-only folder,
// an unreadable photo, photos that vanish or change during the run, a folder reached through a
// symbolic link, names that are not ASCII or not UTF-8, two copies of the program on one folder
// and two copies downloading the model at once. Each must end with every photo either untouched
// or completely turned, and with a clear message.
//
// Some cases need root (mounting a tmpfs) or an unprivileged user (permission bits stop only
// those): they are skipped with a message where that is not available.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "engine/constants.h"
#include "engine/platform/platform.h"
#include "run/worker.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/local_server.h"
#include "tests/support/pictures.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned NOBODY = 65534;

class FileSystemFaults : public ::testing::Test {
  protected:
    // Band photos (all need a quarter turn) in `dir`; remembers their bytes.
    void make_photos(const fs::path& dir, const std::vector<std::string>& names) {
        make_photo_files(dir, std::vector<fs::path>(names.begin(), names.end()));
    }
    void make_photo_files(const fs::path& dir, const std::vector<fs::path>& names) {
        for (const fs::path& name : names) {
            make_marked_band_photo(dir / name);
            original[dir / name] = read_bytes(dir / name);
            states[dir / name] = file_state(dir / name);
        }
    }
    void expect_untouched(const fs::path& photo) {
        EXPECT_EQ(file_state(photo), states[photo]) << photo.filename() << " was changed";
    }
    void expect_turned(const fs::path& photo) {
        std::string why;
        EXPECT_EQ(check_marked_band_photo(photo, original[photo], &why), PhotoCheck::turned)
            << photo.filename() << " " << why;
    }
    // Every photo either untouched or a complete turned photo; returns how many are turned.
    int expect_nothing_lost() {
        int turned = 0;
        for (const auto& [photo, bytes] : original) {
            std::string why;
            const PhotoCheck state = check_marked_band_photo(photo, bytes, &why);
            EXPECT_NE(state, PhotoCheck::damaged) << why;
            turned += state == PhotoCheck::turned ? 1 : 0;
        }
        return turned;
    }

    CliHome home;
    Sandbox box;
    std::map<fs::path, std::vector<std::uint8_t>> original;
    std::map<fs::path, FileState> states;
};

const std::vector<std::string> FOUR = {"a.jpg", "b.png", "c.jpeg", "d.tif"};

TEST_F(FileSystemFaults, AFullDiskFailsEachTurnAndThenTheReviewList) {
    if (!running_as_root())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path folder = box / "small";
    ScopedTmpfs disk(folder, 16 * 1024 * 1024);
    if (!disk.ok())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    make_photos(folder, FOUR);
    // Fill the disk but for one page, room for the review list; hardly a turned photo fits.
    {
        std::vector<std::uint8_t> filler(256 * 1024, 0x5a);
        std::ofstream out(folder / "filler.bin", std::ios::binary);
        while (fs::space(folder).available > 8 * 1024) {
            const auto room = fs::space(folder).available - 4 * 1024;
            out.write(reinterpret_cast<const char*>(filler.data()),
                      static_cast<std::streamsize>(std::min<std::uintmax_t>(room, filler.size())));
            out.flush();
            if (!out)
                break;
        }
    }
    Finished run = run_child(home.command(folder), home.options());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_nothing_lost();
    EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});
    // What did not fit is listed and untouched (a small LZW TIFF may fit and be turned).
    const auto entries = review_entries(folder);
    EXPECT_GE(entries.size(), 2u);
    for (const auto& [name, remark] : entries) {
        EXPECT_EQ(remark, FAILED_REMARK) << name;
        expect_untouched(folder / name);
    }
    for (const std::string& name : FOUR)
        states[folder / name] = file_state(folder / name);

    // No room at all: the review list cannot be written either, and the run says why.
    fs::remove(folder / "Tiltora - Needs Review.txt");
    {
        std::ofstream out(folder / "filler2.bin", std::ios::binary);
        const std::vector<char> block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }
    run = run_child(home.command(folder), home.options());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("Could not finish: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    for (const std::string& name : FOUR)
        expect_untouched(folder / name);
    EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});
}

TEST_F(FileSystemFaults, AFileSizeLimitFailsEachTurnAndLeavesNoPartialFile) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no per-process file-size limit (RLIMIT_FSIZE)";
#endif
    const fs::path folder = box / "photos";
    fs::create_directory(folder);
    make_photos(folder, FOUR);
    ChildOptions options = home.options();
    options.file_size_limit = 8 * 1024;  // the review list fits; the turned JPEGs do not
    const Finished run = run_child(home.command(folder), options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_nothing_lost();
    EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});
    // What could not be written is listed and untouched (a small LZW TIFF may fit and be turned).
    const auto entries = review_entries(folder);
    EXPECT_GE(entries.size(), 2u);
    for (const auto& [name, remark] : entries) {
        EXPECT_EQ(remark, FAILED_REMARK) << name;
        expect_untouched(folder / name);
    }
}

TEST_F(FileSystemFaults, AReadOnlyFolderEndsTheRunWithTheSystemsReasonAndTouchesNothing) {
    if (!running_as_root())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const fs::path folder = box / "readonly";
    ScopedTmpfs disk(folder, 16 * 1024 * 1024);
    if (!disk.ok())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    make_photos(folder, FOUR);
    ASSERT_TRUE(disk.remount(true)) << disk.error();
    const Finished run = run_child(home.command(folder), home.options());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("Could not finish: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Read-only file system"), std::string::npos) << run.err;
    for (const std::string& name : FOUR)
        expect_untouched(folder / name);
    ASSERT_TRUE(disk.remount(false));
}

// Permission bits stop only an unprivileged user: these runs are made as "nobody".
// The libraries a program loads from outside the system's folders (ONNX Runtime from the
// build's dependency folder, say), as the dynamic loader resolves them.
#ifndef _WIN32
std::vector<fs::path> private_libraries(const fs::path& program) {
    std::vector<fs::path> found;
    FILE* pipe = ::popen(("ldd '" + program.string() + "'").c_str(), "r");
    if (!pipe)
        return found;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string text = line;
        const auto arrow = text.find("=> /");
        if (arrow == std::string::npos)
            continue;
        const std::string path = text.substr(arrow + 3, text.find(" (", arrow) - arrow - 3);
        if (path.rfind("/lib", 0) != 0 && path.rfind("/usr/", 0) != 0)
            found.emplace_back(path);
    }
    ::pclose(pipe);
    return found;
}
#endif

class AsUnprivilegedUser : public FileSystemFaults {
  protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "a run as another user needs POSIX users and root; Wine runs every "
                        "program as the one user of its prefix";
#else
        if (!running_as_root())
            GTEST_SKIP() << "needs root to start a run as another user";
        // The sandbox, the data folder and the photo folder must be reachable by that user.
        fs::permissions(box.path(), fs::perms::all, fs::perm_options::replace);
        fs::permissions(home.sandbox.path(), fs::perms::all, fs::perm_options::replace);
        // So must the program and the libraries it loads: the build may sit where that user
        // cannot go (a clone under root's home), so it runs a copy from the sandbox.
        const fs::path program_dir = box / "program";
        fs::create_directory(program_dir);
        program = program_dir / cli_tool().filename();
        fs::copy_file(cli_tool(), program);
        for (const fs::path& library : private_libraries(cli_tool()))
            fs::copy_file(library, program_dir / library.filename());
        for (const auto& entry : fs::directory_iterator(program_dir))
            fs::permissions(entry.path(),
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::replace);
        fs::permissions(program_dir, fs::perms::all, fs::perm_options::replace);
        library_path = program_dir.string();
        // A sanitizer build reads its leak suppressions at exit: that user needs a copy too.
        if (const char* lsan = std::getenv("LSAN_OPTIONS")) {
            std::string options = lsan;
            const std::string key = "suppressions=";
            if (const auto at = options.find(key); at != std::string::npos) {
                const auto end = options.find(':', at);
                const fs::path file = options.substr(at + key.size(), end - at - key.size());
                const fs::path copy = program_dir / "lsan.supp";
                fs::copy_file(file, copy);
                fs::permissions(copy, fs::perms::all, fs::perm_options::replace);
                options.replace(at + key.size(), file.string().size(), copy.string());
            }
            lsan_options = options;
        }
        // Without arguments the program starts, prints its usage and exits with 2: anything
        // else means that user cannot even start it, and the photos would say nothing.
        const Finished started = run_child({program.string()}, nobody());
        ASSERT_EQ(started.exit_code, 2)
            << "the program did not start as an unprivileged user: " << started.err;

        folder = box / "photos";
        fs::create_directory(folder);
        make_photos(folder, FOUR);
        for (const auto& entry : fs::recursive_directory_iterator(home.sandbox.path()))
            ASSERT_EQ(::chown(entry.path().c_str(), NOBODY, NOBODY), 0);
        for (const std::string& name : FOUR)
            ASSERT_EQ(::chown((folder / name).c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(::chown(folder.c_str(), NOBODY, NOBODY), 0);
        for (const std::string& name : FOUR)
            states[folder / name] = file_state(folder / name);
#endif
    }
    ChildOptions nobody() const {
        ChildOptions options = home.options();
        options.user = NOBODY;
        // Searched before the program's own run path.
        options.environment.emplace_back("LD_LIBRARY_PATH", library_path);
        if (lsan_options)
            options.environment.emplace_back("LSAN_OPTIONS", *lsan_options);
        return options;
    }
    std::vector<std::string> command() const {
        std::vector<std::string> argv = home.command(folder);
        argv[0] = program.string();
        return argv;
    }
    fs::path folder;
    fs::path program;
    std::string library_path;
    std::optional<std::string> lsan_options;
};

// ---- A shared folder: another user who may write into the photo folder, not elsewhere ----
//
// The victim ("nobody") runs the program on a folder that others may write into (as a group
// folder on a NAS); the other user plants links, journals, lists and locks there. Nothing outside
// the photo folder may change, no photo may be lost, and the victim is told what happened.
#ifndef _WIN32
constexpr unsigned OTHER_USER = 1501;

std::string hex_text(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string identity_text(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    const auto ns = [](const timespec& t) {
        return std::to_string(static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
    };
    return std::to_string(info.st_dev) + ' ' + std::to_string(info.st_ino) + ' ' +
           std::to_string(info.st_size) + ' ' + ns(info.st_mtim) + ' ' + ns(info.st_ctim);
}

std::string sha_text(const fs::path& file) {
    platform::Sha256 sha;
    sha.update(read_bytes(file));
    const auto digest = sha.finish();
    return hex_text(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

class SharedFolder : public AsUnprivilegedUser {
  protected:
    void SetUp() override {
        AsUnprivilegedUser::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (const std::string why = symlinks_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        // Anyone may write into the photo folder; the victim's own files elsewhere are private.
        fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
        victim = box / "victim";
        fs::create_directories(victim / "docs");
        write_text(victim / ".bashrc", "alias ls='ls --color'\n");
        write_text(victim / "docs" / "letter.txt", "Dear Ann,\n");
        make_marked_band_photo(victim / "private.bmp");
        for (const fs::path& p : {victim / "docs", victim / ".bashrc",
                                  victim / "docs" / "letter.txt", victim / "private.bmp", victim})
            ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
        fs::permissions(victim, fs::perms::owner_all, fs::perm_options::replace);
        for (const fs::path& p :
             {victim / ".bashrc", victim / "docs" / "letter.txt", victim / "private.bmp"}) {
            fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::replace);
            outside[p] = file_state(p);
        }
    }
    // Something of the other user's in the photo folder.
    void plant(const fs::path& path) {
        ASSERT_EQ(::lchown(path.c_str(), OTHER_USER, OTHER_USER), 0) << path;
    }
    fs::path undo() const { return folder / ".tiltora-undo"; }
    void expect_outside_untouched() {
        for (const auto& [file, state] : outside)
            EXPECT_EQ(file_state(file), state) << file << " outside the photo folder changed";
        EXPECT_TRUE(fs::exists(victim / "docs" / "letter.txt"));
    }
    Finished run(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = command();
        argv.insert(argv.end() - 1, args.begin(), args.end());
        return run_child(argv, nobody(), std::chrono::seconds(90));
    }
    fs::path victim;
    std::map<fs::path, FileState> outside;
};

TEST_F(SharedFolder, APlantedJournalWithALinkToTheVictimsFileChangesNothing) {
    // The other user's own photo as "the turned one", the victim's file as "the original".
    make_marked_band_photo(folder / "evil.jpg");
    plant(folder / "evil.jpg");
    fs::create_directory(undo());
    fs::permissions(undo(), fs::perms::all, fs::perm_options::replace);
    fs::create_symlink(victim / ".bashrc", undo() / "0.original");
    write_text(undo() / "journal", "TILTORA UNDO 1\nreview none\nturn 0 " + hex_text("evil.jpg") +
                                       " 90 link " + identity_text(victim / ".bashrc") + ' ' +
                                       identity_text(victim / ".bashrc") + ' ' +
                                       identity_text(folder / "evil.jpg") + ' ' +
                                       sha_text(folder / "evil.jpg") + " - 4095 .\n");
    for (const fs::path& p : {undo(), undo() / "0.original", undo() / "journal"})
        plant(p);
    const Finished undone = run({"--undo"});
    EXPECT_EQ(undone.exit_code, 1) << undone.err;
    EXPECT_NE(undone.err.find("is not yours alone"), std::string::npos) << undone.err;
    expect_outside_untouched();
    const Finished forgot = run({"--forget"});
    EXPECT_EQ(forgot.exit_code, 1) << forgot.err;
    expect_outside_untouched();
    EXPECT_TRUE(fs::is_symlink(undo() / "0.original"));
}

TEST_F(SharedFolder, AnUndoFolderThatIsALinkIsNeverUsed) {
    struct Case {
        const char* name;
        fs::path target;
    };
    for (const Case& c : {Case{"to another folder", victim / "docs"}, Case{"to the folder", "."}}) {
        SCOPED_TRACE(c.name);
        make_photos(folder, FOUR);
        for (const std::string& name : FOUR)
            ASSERT_EQ(::chown((folder / name).c_str(), NOBODY, NOBODY), 0);
        fs::remove(undo());
        fs::create_symlink(c.target, undo());
        plant(undo());
        const Finished turned = run();
        EXPECT_EQ(turned.exit_code, 0) << turned.err;
        EXPECT_NE(turned.err.find("is not yours alone"), std::string::npos) << turned.err;
        EXPECT_EQ(expect_nothing_lost(), 4);
        for (const std::string& name : FOUR)
            EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
        for (const char* action : {"--forget", "--undo"}) {
            const Finished refused = run({action});
            EXPECT_EQ(refused.exit_code, 1) << action << refused.err;
            EXPECT_NE(refused.err.find("is not yours alone"), std::string::npos) << refused.err;
        }
        expect_outside_untouched();
        EXPECT_EQ(fs::read_symlink(undo()), c.target);
        EXPECT_EQ(expect_nothing_lost(), 4);
    }
}

TEST_F(SharedFolder, AnUndoFolderOthersMayChangeIsNotUsedAndOneTheyMayReadIsClosedToThem) {
    fs::create_directory(undo());
    ASSERT_EQ(::chown(undo().c_str(), NOBODY, NOBODY), 0);
    fs::permissions(undo(), fs::perms::all, fs::perm_options::replace);
    const Finished open_to_all = run();
    EXPECT_EQ(open_to_all.exit_code, 0) << open_to_all.err;
    EXPECT_NE(open_to_all.err.find("is not yours alone"), std::string::npos) << open_to_all.err;
    EXPECT_FALSE(fs::exists(undo() / "journal"));
    // Made by an earlier version, readable by all: the next run closes it and keeps its undo.
    fs::permissions(undo(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    make_photos(folder, {"e.jpg"});
    ASSERT_EQ(::chown((folder / "e.jpg").c_str(), NOBODY, NOBODY), 0);
    const Finished closed = run();
    EXPECT_EQ(closed.exit_code, 0) << closed.err;
    // The folder is closed to others; what the program makes in it is the user's alone (a kept
    // original that is a second link of the photo keeps the photo's own bits).
    EXPECT_EQ(fs::status(undo()).permissions(), fs::perms::owner_all);
    for (const char* name : {"journal", "lock"})
        EXPECT_EQ(fs::status(undo() / name).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
}

TEST_F(SharedFolder, AReviewListThatIsALinkIsNeitherCopiedNorPublished) {
    const fs::path list = folder / "Tiltora - Needs Review.txt";
    fs::create_symlink(victim / ".bashrc", list);
    plant(list);
    const Finished turned = run();
    EXPECT_EQ(turned.exit_code, 0) << turned.err;
    EXPECT_FALSE(fs::exists(undo() / "review-before"));
    const Finished undone = run({"--undo"});
    EXPECT_EQ(undone.exit_code, 0) << undone.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(list)));
    expect_outside_untouched();
    for (const std::string& name : FOUR)
        expect_untouched(folder / name);
}

TEST_F(SharedFolder, APhotoLinkedToAFileInAnotherFolderIsLeftAloneAndListed) {
    fs::create_symlink(victim / "private.bmp", folder / "x.bmp");
    plant(folder / "x.bmp");
    const Finished turned = run();
    EXPECT_EQ(turned.exit_code, 0) << turned.err;
    EXPECT_NE((turned.out + turned.err)
                  .find("x.bmp: could not be changed: This photo is a link to a file in "
                        "another folder"),
              std::string::npos)
        << turned.out << turned.err;
    EXPECT_TRUE(fs::is_symlink(folder / "x.bmp"));
    const auto entries = review_entries(folder);
    EXPECT_EQ(entries,
              (std::vector<std::pair<std::string, std::string>>{{"x.bmp", FAILED_REMARK}}));
    // No copy of the private photo anywhere in the folder.
    const auto secret = read_bytes(victim / "private.bmp");
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (fs::is_regular_file(fs::symlink_status(item.path()))) {
            EXPECT_NE(read_bytes(item.path()), secret) << item.path();
        }
    }
    expect_outside_untouched();
}

TEST_F(SharedFolder, FifosAndHugeFilesAreRefusedWithoutWaitingOrReadingThem) {
    const fs::path list = folder / "Tiltora - Needs Review.txt";
    ASSERT_EQ(::mkfifo(list.c_str(), 0666), 0);
    plant(list);
    const Finished turned = run();
    EXPECT_EQ(turned.exit_code, 0) << turned.err;
    EXPECT_EQ(expect_nothing_lost(), 4);
    // The victim's own undo folder, its journal made a FIFO, then a 2 GB sparse file.
    fs::remove(undo() / "journal");
    ASSERT_EQ(::mkfifo((undo() / "journal").c_str(), 0600), 0);
    ASSERT_EQ(::chown((undo() / "journal").c_str(), NOBODY, NOBODY), 0);
    const Finished fifo = run({"--undo"});
    EXPECT_EQ(fifo.exit_code, 1) << fifo.err;
    EXPECT_NE(fifo.err.find("damaged"), std::string::npos) << fifo.err;
    fs::remove(undo() / "journal");
    { std::ofstream sparse(undo() / "journal"); }
    fs::resize_file(undo() / "journal", std::uint64_t{2} << 30);
    ASSERT_EQ(::chown((undo() / "journal").c_str(), NOBODY, NOBODY), 0);
    const Finished huge = run({"--undo"});
    EXPECT_EQ(huge.exit_code, 1) << huge.err;
    EXPECT_NE(huge.err.find("damaged"), std::string::npos) << huge.err;
    EXPECT_EQ(expect_nothing_lost(), 4);
}

TEST_F(SharedFolder, AnotherCopyHoldingTheLockIsWaitedForABoundedTimeWithAMessage) {
    const Finished turned = run();
    ASSERT_EQ(turned.exit_code, 0) << turned.err;
    ASSERT_EQ(fs::status(undo() / "lock").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    const platform::FileLock held(undo() / "lock");
    const auto started = std::chrono::steady_clock::now();
    const Finished undone = run({"--undo"});
    EXPECT_EQ(undone.exit_code, 1) << undone.err;
    EXPECT_NE(undone.err.find("Another copy of Tiltora is working on this folder."),
              std::string::npos)
        << undone.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(expect_nothing_lost(), 4);
}
#endif

TEST_F(AsUnprivilegedUser, APhotoWithoutReadPermissionIsListedAndTheOthersAreTurned) {
    fs::permissions(folder / "b.png", fs::perms::none, fs::perm_options::replace);
    states[folder / "b.png"] = file_state(folder / "b.png");
    const Finished run = run_child(command(), nobody());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_untouched(folder / "b.png");
    for (const std::string name : {"a.jpg", "c.jpeg", "d.tif"})
        expect_turned(folder / name);
    EXPECT_EQ(review_entries(folder),
              (std::vector<std::pair<std::string, std::string>>{{"b.png", FAILED_REMARK}}));
}

TEST_F(AsUnprivilegedUser, AFolderWithoutWritePermissionEndsTheRunAndTouchesNothing) {
    fs::permissions(folder,
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    const Finished run = run_child(command(), nobody());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("Could not finish: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
    for (const std::string& name : FOUR)
        expect_untouched(folder / name);
    EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});
}

// Reports of an in-process run, with a hook on each status line.
class HookObserver : public RunObserver {
  public:
    std::function<void(const std::string&)> on_status;
    std::vector<std::string> statuses;
    std::vector<std::string> errors;
    void set_progress(double) override {}
    void set_status(const std::string& text) override {
        statuses.push_back(text);
        if (on_status)
            on_status(text);
    }
    void append_detail(const std::string&) override {}
    void show_error(const std::string&, const std::string& text) override {
        errors.push_back(text);
    }
    void run_finished(const RunReport&) override {}
    double current_threshold() override { return 0.9; }
    void run_ended() override {}
};

RunEnvironment local_environment(const fs::path& model_file) {
    RunEnvironment environment;
    environment.model.model_file = model_file;
    environment.model.url = "http://127.0.0.1:9/never-fetched";
    environment.session.intra_op_threads = 1;
    return environment;
}

TEST_F(FileSystemFaults, APhotoThatVanishesDuringTheRunIsListedAndNothingIsRecreated) {
    const fs::path folder = box / "photos";
    fs::create_directory(folder);
    const std::vector<std::string> names = {"1.jpg", "2.jpg", "3.png", "4.jpg"};
    make_photos(folder, names);
    HookObserver observer;
    observer.on_status = [&](const std::string& text) {
        if (text.rfind("Checking photo 1 of", 0) == 0)
            fs::remove(folder / "3.png");
    };
    worker(folder, observer, local_environment(home.model_file));
    EXPECT_EQ(observer.errors, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(folder / "3.png"));
    for (const std::string name : {"1.jpg", "2.jpg", "4.jpg"})
        expect_turned(folder / name);
    EXPECT_EQ(review_entries(folder),
              (std::vector<std::pair<std::string, std::string>>{{"3.png", FAILED_REMARK}}));
    EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});
}

// A second program replaces photos (atomically, as an editor saving would) at random moments
// while the run classifies and turns them. The new version is the picture already upright, saved
// by another encoder: the run must leave it alone, and above all never put a turn of the old
// version over it. A photo that was replaced must end as the new version, byte for byte.
// The turn holds the photo open and locked, and checks just before its rename that the name
// still names the file it read; a save in between makes it refuse.
TEST_F(FileSystemFaults, SlowPhotosReplacedDuringTheRunAreNeverOverwrittenByTheOldVersion) {
    const fs::path folder = box / "photos";
    const fs::path versions = box / "versions";
    fs::create_directory(folder);
    fs::create_directory(versions);
    std::vector<std::string> names;
    for (int k = 0; k < 24; ++k)
        names.push_back("p" + std::to_string(10 + k) + (k % 3 == 2 ? ".png" : ".jpg"));
    make_photos(versions, names);
    std::map<std::string, std::vector<std::uint8_t>> upright;
    for (const std::string& name : names) {
        const RgbPicture turned = turned_picture(load_picture(versions / name), 90);
        const fs::path out = versions / ("upright-" + name);
        save_picture(out, turned, 80);
        upright[name] = read_bytes(out);
    }
    std::mt19937 random(std::random_device{}());
    int replaced_total = 0;
    int lost = 0;
    int refused_total = 0;
    for (int round = 0; round < 6; ++round) {
        // The photos and whatever the last round left, its undo folder included.
        for (const auto& entry : fs::directory_iterator(folder))
            fs::remove_all(entry.path());
        for (const std::string& name : names)
            fs::copy_file(versions / name, folder / name);
        std::atomic<bool> done{false};
        std::vector<std::string> replaced;
        int saves_refused = 0;
        std::thread editor([&] {
            std::uniform_int_distribution<int> pause(0, 40);
            for (const std::string& name : names) {
                if (done)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
                const fs::path staged = versions / "staged.tmp";
                write_bytes(staged, upright[name]);
                // Windows may refuse to rename over a photo the run holds open; that save did
                // not happen (the editor would say so), and the photo is judged as not replaced.
                std::error_code refused;
                fs::rename(staged, folder / name, refused);
                if (refused) {
                    ++saves_refused;
                    continue;
                }
                replaced.push_back(name);
            }
        });
        HookObserver observer;
        worker(folder, observer, local_environment(home.model_file));
        done = true;
        editor.join();
        EXPECT_EQ(observer.errors, std::vector<std::string>{});
        for (const std::string& name : names) {
            const bool was_replaced =
                std::find(replaced.begin(), replaced.end(), name) != replaced.end();
            const std::vector<std::uint8_t> now = read_bytes(folder / name);
            if (was_replaced) {
                ++replaced_total;
                if (now != upright[name]) {
                    ++lost;
                    ADD_FAILURE() << "round " << round << ": the new version of " << name
                                  << " was overwritten";
                }
            } else {
                std::string why;
                EXPECT_NE(check_marked_band_photo(folder / name, read_bytes(versions / name), &why),
                          PhotoCheck::damaged)
                    << why;
            }
        }
        EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});
        refused_total += saves_refused;
    }
    std::printf(
        "[ figures  ] %d photos replaced during runs, %d new versions lost, %d saves refused by "
        "the system\n",
        replaced_total, lost, refused_total);
}

TEST_F(FileSystemFaults, AFolderThatIsASymbolicLinkIsRunInItsTarget) {
    if (const std::string why = symlinks_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const fs::path real = box / "real";
    fs::create_directory(real);
    make_photos(real, {"a.jpg", "b.png"});
    write_text(real / "broken.jpg", "not a picture");
    const fs::path link = box / "link";
    fs::create_directory_symlink(real, link);
    const Finished run = run_child(home.command(link), home.options());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_turned(real / "a.jpg");
    expect_turned(real / "b.png");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(real / "Tiltora - Needs Review.txt"));
    EXPECT_NE(run.err.find((link / "Tiltora - Needs Review.txt").string()), std::string::npos)
        << run.err;
}

TEST_F(FileSystemFaults, NamesThatAreNotAsciiAreTurnedAndNamesThatAreNotUtf8ListedReadably) {
    const fs::path folder = box / "photos";
    fs::create_directory(folder);
    const fs::path accented =
        utf8_path("F\xC3\xA9rias \xE7\x85\xA7\xE7\x89\x87 \xF0\x9F\x93\xB7.jpg");
    const fs::path decomposed = utf8_path("Cafe\xCC\x81 ete\xCC\x81.png");  // e + combining accent
    // Not valid text (POSIX: not UTF-8; Windows: unpaired surrogates), and no picture.
#ifdef _WIN32
    const fs::path broken = L"kaputt \xDC00\xDFFF.jpg";
#else
    const fs::path broken = "kaputt \xFF\xFE.jpg";
#endif
    const bool with_broken = invalid_names_unavailable().empty();
    make_photo_files(folder, {accented, decomposed});
    if (with_broken)
        write_text(folder / broken, "not a picture");
    const Finished run = run_child(home.command(folder), home.options());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_turned(folder / accented);
    expect_turned(folder / decomposed);
    if (!with_broken)
        GTEST_SKIP() << invalid_names_unavailable();
    EXPECT_EQ(read_text(folder / broken), "not a picture");
    const std::string list = read_text(folder / "Tiltora - Needs Review.txt");
    EXPECT_NE(list.find("kaputt \xEF\xBF\xBD\xEF\xBF\xBD.jpg    " + FAILED_REMARK),
              std::string::npos)
        << list;
}

// A photo whose name is not valid UTF-8 (a Latin-1 name copied from an old disc, say) is turned
// like any other: the decoders open it by its native name.
TEST_F(FileSystemFaults, APhotoWhoseNameIsNotUtf8IsTurned) {
    const fs::path folder = box / "photos";
    fs::create_directory(folder);
    if (const std::string why = invalid_names_unavailable(); !why.empty())
        GTEST_SKIP() << why;
#ifdef _WIN32
    const std::vector<fs::path> names = {L"Sommer \xDCE4.jpg", L"Sommer \xDCE4.png"};
#else
    const std::vector<fs::path> names = {"Sommer \xE4\xF6\xFC.jpg", "Sommer \xE4\xF6\xFC.png"};
#endif
    make_photo_files(folder, names);
    const Finished run = run_child(home.command(folder), home.options());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (const fs::path& name : names)
        expect_turned(folder / name);
}

// Two copies of the program on one folder at once. Each photo must be turned exactly once (a
// second turn would lay the band on the right) or left as it was; none may be partial.
// The copies meet at the lock on the open photo: the second finds the name moved on to the
// first one's result and refuses (the photo is listed, never turned twice).
TEST_F(FileSystemFaults, SlowTwoCopiesOnOneFolderTurnEachPhotoOnce) {
    const fs::path folder = box / "photos";
    fs::create_directory(folder);
    std::vector<std::string> names;
    for (int k = 0; k < 16; ++k)
        names.push_back("p" + std::to_string(10 + k) + (k % 4 == 3 ? ".png" : ".jpg"));
    make_photos(folder, names);
    std::map<std::string, std::vector<std::uint8_t>> first;
    for (const std::string& name : names)
        first[name] = read_bytes(folder / name);
    int twice = 0, listed = 0, rounds = 0;
    for (; rounds < 5; ++rounds) {
        for (const std::string& name : names)
            write_bytes(folder / name, first[name]);
        fs::remove(folder / "Tiltora - Needs Review.txt");
        Child one(home.command(folder), home.options());
        Child two(home.command(folder), home.options());
        const auto a = one.wait(3min);
        const auto b = two.wait(3min);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(exited(*a) && exit_status(*a) == 0) << one.err();
        EXPECT_TRUE(exited(*b) && exit_status(*b) == 0) << two.err();
        for (const std::string& name : names) {
            std::string why;
            const PhotoCheck state = check_marked_band_photo(folder / name, first[name], &why);
            if (state == PhotoCheck::damaged) {
                ++twice;
                ADD_FAILURE() << "round " << rounds << ": " << why;
            }
        }
        listed += static_cast<int>(review_entries(folder).size());
        EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});
    }
    std::printf(
        "[ figures  ] two copies, %d rounds of %zu photos: %d damaged or turned twice, "
        "%d listed in the last list written\n",
        rounds, names.size(), twice, listed);
}

TEST_F(FileSystemFaults, TwoCopiesDownloadingAtOnceMakeOneIntactModel) {
    LocalServer server;
    fs::copy_file(fixture_model("padded.onnx"), server.root() / "model.onnx");
    const fs::path model = box / "models" / std::string(MODEL_NAME);
    const std::vector<std::string> command = {reliability_helper().string(), "download",
                                              server.url("/slow/model.onnx"), model.string()};
    Child one(command);
    Child two(command);
    const auto a = one.wait(2min);
    const auto b = two.wait(2min);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(exited(*a) && exit_status(*a) == 0) << one.err();
    EXPECT_TRUE(exited(*b) && exit_status(*b) == 0) << two.err();
    EXPECT_EQ(server.requests().size(), 1u) << "the second copy waited and found the model";
    EXPECT_TRUE(read_bytes(model) == read_bytes(fixture_model("padded.onnx")));
    EXPECT_FALSE(fs::exists(box / "models" / "orientation_model_v2_0.9882.download"));
}

}  // namespace
}  // namespace tiltora::test
