// Undo of a run on real folders: the run's journal and kept originals (hard links, or copies where
// links are turned off as on FAT), and the undo that gives every photo back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#ifdef _WIN32
#include <windows.h>
#endif

#include "engine/file/replace.h"
#include "engine/photo.h"
#include "engine/turn/rotate.h"
#include "run/listing.h"
#include "run/undo.h"
#include "run/worker.h"
#include "tests/run/run_support.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

const std::string REVIEW = "Tiltora - Needs Review.txt";

// Everything of a file that an undo must give back. The access time is not: the run itself
// reads every photo, which moves it.
struct FileState {
    std::vector<std::uint8_t> bytes;
    std::int64_t modified_ns = 0;
    fs::perms perms = fs::perms::none;
    friend bool operator==(const FileState&, const FileState&) = default;
};

FileState state_of(const fs::path& file) {
    return {read_bytes(file), file_times(file).modified_ns, fs::status(file).permissions()};
}

std::uint64_t file_number(const fs::path& file) {
    return platform::file_identity(file).value().file;
}

// Hard links (the default) or copies, as on a file system without links.
class UndoTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(probe_jpegtran());
        detail::hard_links_enabled = GetParam();
    }
    void TearDown() override {
        detail::hard_links_enabled = true;
        // Read-only photos must not keep the sandbox from being removed on Windows.
        for (const auto& item : fs::recursive_directory_iterator(box.folder))
            fs::permissions(item.path(), fs::perms::owner_write, fs::perm_options::add);
    }

    void run_folder(RecordingObserver& observer) { worker(box.folder, observer, box.environment); }
    void run_folder() {
        RecordingObserver observer;
        run_folder(observer);
    }
    fs::path photo(const std::string& name) const { return box.folder / name; }

    RunSandbox box;
};

TEST_P(UndoTest, ARunThenAnUndoGivesEveryFileBackWithItsTimesAndBits) {
    make_edge_bands_photo(photo("a.jpg"), {.left = 240});
    make_edge_bands_photo(photo("b.png"), {.bottom = 240});
    make_edge_bands_photo(photo("c.tif"), {.right = 240});
    make_edge_bands_photo(photo("d.bmp"), {.top = 240});  // upright: not turned
    write_text(photo(REVIEW), "the list of an earlier run\n");
    std::int64_t when = 1'400'000'000'000'000'000;
    for (const char* name : {"a.jpg", "b.png", "c.tif", "d.bmp"}) {
        when += 86'400'123'456'700;
        set_file_times(photo(name), {when + 3'600'000'000'000, when});
    }
    fs::permissions(photo("b.png"),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(photo("c.tif"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::map<std::string, FileState> before;
    std::map<std::string, std::uint64_t> number;
    std::uint64_t original_bytes = 0;
    for (const char* name : {"a.jpg", "b.png", "c.tif", "d.bmp", REVIEW.c_str()}) {
        before[name] = state_of(photo(name));
        number[name] = file_number(photo(name));
    }
    for (const char* name : {"a.jpg", "b.png", "c.tif"})
        original_bytes += before[name].bytes.size();

    RecordingObserver observer;
    run_folder(observer);
    ASSERT_EQ(observer.with_prefix("status Done!"),
              std::vector<std::string>{"status Done! 4 photos checked. 3 rotated. 0 need review."});
    for (const char* name : {"a.jpg", "b.png", "c.tif"})
        ASSERT_NE(read_bytes(photo(name)), before[name].bytes) << name;
    ASSERT_FALSE(fs::exists(photo(REVIEW)));
    // The undo folder is no photo of a later run.
    std::vector<std::string> listed;
    for (const PhotoEntry& entry : list_photos(box.folder))
        listed.push_back(entry.name);
    EXPECT_EQ(listed, (std::vector<std::string>{"a.jpg", "b.png", "c.tif", "d.bmp"}));
#ifdef _WIN32
    // Explorer shows names that begin with a dot; the attribute hides the folder there. (Wine
    // reports every dot-name hidden, so only Windows itself tells this apart.)
    const DWORD attributes = GetFileAttributesW((box.folder / ".tiltora-undo").c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
#endif
    const UndoSize size = undo_size(box.folder);
    EXPECT_EQ(size.photos, 3u);
    EXPECT_EQ(size.kept_bytes, original_bytes);
    ASSERT_TRUE(observer.report && observer.report->undo);
    EXPECT_EQ(observer.report->undo->folder, box.folder);
    EXPECT_EQ(observer.report->undo->kept_bytes, original_bytes);

    const UndoResult result = undo_last_run(box.folder);
    EXPECT_EQ(result.restored, 3u);
    EXPECT_EQ(result.changed, std::vector<std::string>{});
    EXPECT_EQ(result.failed, std::vector<std::string>{});
    // The review list is given back as it was (its content).
    EXPECT_EQ(read_bytes(photo(REVIEW)), before[REVIEW].bytes);
    before.erase(REVIEW);
    for (const auto& [name, state] : before) {
        EXPECT_EQ(state_of(photo(name)), state) << name;
        // A kept link is the original file itself; a copy is a new file with its content.
        if (name != "d.bmp") {
            EXPECT_EQ(file_number(photo(name)) == number[name], GetParam()) << name;
        }
    }
    EXPECT_EQ(undo_size(box.folder).photos, 0u);
    EXPECT_THROW(undo_last_run(box.folder), std::runtime_error);
}

// A photo edited after the run (same size and times, one byte different), one deleted, one that
// is again the original: only the photo still as the run wrote it is given back; the others are
// named, and their originals stay until forgotten.
TEST_P(UndoTest, APhotoChangedSinceTheRunIsLeftAloneAndNamed) {
    make_edge_bands_photo(photo("a.jpg"), {.left = 240});
    make_edge_bands_photo(photo("b.png"), {.bottom = 240});
    make_edge_bands_photo(photo("c.tif"), {.right = 240});
    const FileState c_before = state_of(photo("c.tif"));
    run_folder();

    std::vector<std::uint8_t> edited = read_bytes(photo("a.jpg"));
    const FileTimes a_times = file_times(photo("a.jpg"));
    edited[edited.size() / 2] ^= 0x01;
    write_bytes(photo("a.jpg"), edited);
    set_file_times(photo("a.jpg"), a_times);
    fs::remove(photo("b.png"));

    const UndoResult result = undo_last_run(box.folder);
    EXPECT_EQ(result.restored, 1u);
    EXPECT_EQ(result.changed, (std::vector<std::string>{"a.jpg", "b.png"}));
    EXPECT_EQ(result.failed, std::vector<std::string>{});
    EXPECT_EQ(state_of(photo("c.tif")), c_before);
    EXPECT_EQ(read_bytes(photo("a.jpg")), edited);
    EXPECT_FALSE(fs::exists(photo("b.png")));
    const std::vector<std::string> report = undo_report_lines(result);
    ASSERT_EQ(report.size(), 4u);
    EXPECT_EQ(report[0], "1 photo was given back as it was before the run.");
    EXPECT_EQ(report[1], "a.jpg: changed since the run, so it was left as it is.");

    // Undoing again changes nothing more; forgetting deletes the originals, not the photos.
    EXPECT_EQ(undo_last_run(box.folder).restored, 0u);
    EXPECT_EQ(undo_size(box.folder).photos, 2u);
    forget_undo(box.folder);
    EXPECT_EQ(undo_size(box.folder).photos, 0u);
    EXPECT_EQ(read_bytes(photo("a.jpg")), edited);
    EXPECT_EQ(state_of(photo("c.tif")), c_before);
    EXPECT_THROW(undo_last_run(box.folder), std::runtime_error);
}

// A run that turns nothing leaves the previous undo; the next run that turns replaces it.
TEST_P(UndoTest, OnlyARunThatTurnsReplacesTheUndo) {
    make_edge_bands_photo(photo("a.jpg"), {.left = 240});
    run_folder();
    const std::vector<std::uint8_t> a_turned = read_bytes(photo("a.jpg"));
    make_edge_bands_photo(photo("b.bmp"), {.top = 240});
    RecordingObserver nothing;
    run_folder(nothing);
    ASSERT_TRUE(nothing.report);
    EXPECT_FALSE(nothing.report->undo);
    EXPECT_EQ(undo_size(box.folder).photos, 1u);

    make_edge_bands_photo(photo("c.png"), {.bottom = 240});
    const std::vector<std::uint8_t> c_before = read_bytes(photo("c.png"));
    run_folder();
    EXPECT_EQ(undo_size(box.folder).photos, 1u);
    EXPECT_EQ(undo_last_run(box.folder).restored, 1u);
    EXPECT_EQ(read_bytes(photo("c.png")), c_before);
    EXPECT_EQ(read_bytes(photo("a.jpg")), a_turned);
}

// Hooks that keep the original and then fail, as a refused rename does: the run drops the entry
// and its kept original. Killed before it can, the entry stays, and its photo, still the
// original, counts as not turned.
class FailBeforeRename final : public ReplaceHooks {
  public:
    explicit FailBeforeRename(UndoJournal& journal) : journal_(journal) {}
    void before_replace(const fs::path& p, platform::LockedFile& held,
                        const platform::FileIdentity& checked, const fs::path& temp) override {
        journal_.before_replace(p, held, checked, temp);
        throw std::runtime_error("stopped before the rename");
    }
    void after_replace(const fs::path& p) noexcept override { journal_.after_replace(p); }

  private:
    UndoJournal& journal_;
};

TEST_P(UndoTest, AnEntryWhosePhotoWasNeverRenamedCountsAsNotTurned) {
    make_edge_bands_photo(photo("a.jpg"), {.left = 240});
    make_edge_bands_photo(photo("b.png"), {.bottom = 240});
    const FileState a_before = state_of(photo("a.jpg"));
    const FileState b_before = state_of(photo("b.png"));
    {
        UndoJournal journal(box.folder);
        FailBeforeRename failing(journal);
        JudgedPhoto a = read_photo(photo("a.jpg"), false);
        journal.prepare_turn(90);
        EXPECT_THROW(turn_in_place(a, 90, &failing), std::runtime_error);
        JudgedPhoto b = read_photo(photo("b.png"), false);
        journal.prepare_turn(180);
        turn_in_place(b, 180, &journal);
        EXPECT_EQ(journal.turned(), 1u);
    }
    EXPECT_EQ(read_bytes(photo("a.jpg")), a_before.bytes);
    ASSERT_NE(read_bytes(photo("b.png")), b_before.bytes);
    EXPECT_EQ(undo_size(box.folder).photos, 1u);
    const fs::path journal = box.folder / UNDO_FOLDER_NAME / "journal";
    std::string text = read_text(journal);
    const std::size_t dropped = text.find("dropped 0 .\n");
    ASSERT_NE(dropped, std::string::npos) << text;
    EXPECT_FALSE(fs::exists(box.folder / UNDO_FOLDER_NAME / "0.original"));
    // As a kill before the drop leaves it.
    write_text(journal, text.erase(dropped, std::string("dropped 0 .\n").size()));

    const UndoResult result = undo_last_run(box.folder);
    EXPECT_EQ(result.restored, 1u);
    EXPECT_EQ(result.changed, std::vector<std::string>{});
    EXPECT_EQ(state_of(photo("a.jpg")), a_before);
    EXPECT_EQ(state_of(photo("b.png")), b_before);
}

// A crash may cut the journal's last line short: that line is ignored. A journal whose complete
// lines make no sense changes nothing.
TEST_P(UndoTest, ACutLastLineIsIgnoredAndADamagedJournalChangesNothing) {
    make_edge_bands_photo(photo("a.jpg"), {.left = 240});
    const std::vector<std::uint8_t> a_before = read_bytes(photo("a.jpg"));
    run_folder();
    const fs::path journal = box.folder / UNDO_FOLDER_NAME / "journal";
    const std::string text = read_text(journal);

    write_text(journal, text + "garbage line .\n");
    const std::vector<std::uint8_t> a_turned = read_bytes(photo("a.jpg"));
    EXPECT_THROW(undo_last_run(box.folder), std::runtime_error);
    EXPECT_EQ(read_bytes(photo("a.jpg")), a_turned);

    write_text(journal, text + "turn 1 6232");
    EXPECT_EQ(undo_last_run(box.folder).restored, 1u);
    EXPECT_EQ(read_bytes(photo("a.jpg")), a_before);
}

// Another user swaps the kept original for a link once the journal line is written: the bits the
// run puts back go onto the kept file through a handle of its own, never through the link, and
// an undo refuses a kept original that is a link.
class SwapKeptForLink final : public ReplaceHooks {
  public:
    SwapKeptForLink(UndoJournal& journal, fs::path kept, fs::path victim)
        : journal_(journal), kept_(std::move(kept)), victim_(std::move(victim)) {}
    void before_replace(const fs::path& p, platform::LockedFile& held,
                        const platform::FileIdentity& checked, const fs::path& temp) override {
        journal_.before_replace(p, held, checked, temp);
        fs::remove(kept_);
        fs::create_symlink(victim_, kept_);
    }
    void after_replace(const fs::path& p) noexcept override { journal_.after_replace(p); }

  private:
    UndoJournal& journal_;
    fs::path kept_;
    fs::path victim_;
};

TEST_P(UndoTest, AKeptOriginalSwappedForALinkChangesNothingElsewhere) {
    if (const std::string why = symlinks_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    make_edge_bands_photo(photo("a.jpg"), {.left = 240});
    fs::permissions(photo("a.jpg"), fs::perms::all);
    const fs::path victim = box.sandbox / "victim.txt";
    write_text(victim, "private\n");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    const FileState victim_before = state_of(victim);
    {
        UndoJournal journal(box.folder);
        SwapKeptForLink swapping(journal, box.folder / UNDO_FOLDER_NAME / "0.original", victim);
        JudgedPhoto a = read_photo(photo("a.jpg"), false);
        journal.prepare_turn(90);
        turn_in_place(a, 90, &swapping);
    }
    EXPECT_EQ(state_of(victim), victim_before);
    const UndoResult result = undo_last_run(box.folder);
    EXPECT_EQ(result.restored, 0u);
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_NE(result.failed[0].find("not a regular file"), std::string::npos) << result.failed[0];
    EXPECT_EQ(state_of(victim), victim_before);
}

// An undo that finds the review list changed since its run (a later run wrote one, say) leaves
// that list; one that finds the run's own list gives back the list from before the run.
TEST_P(UndoTest, TheReviewListIsGivenBackOnlyWhileItIsTheRunsOwn) {
    make_edge_bands_photo(photo("a.jpg"), {.left = 240});
    run_folder();
    ASSERT_FALSE(fs::exists(photo(REVIEW)));
    write_text(photo(REVIEW), "a later run's list\n");
    UndoResult result = undo_last_run(box.folder);
    EXPECT_EQ(result.restored, 1u);
    EXPECT_TRUE(result.review_list_left);
    EXPECT_EQ(read_text(photo(REVIEW)), "a later run's list\n");
    EXPECT_NE(std::find(undo_report_lines(result).begin(), undo_report_lines(result).end(),
                        "The review list was changed since the run, so it was left as it is."),
              undo_report_lines(result).end());

    make_edge_bands_photo(photo("b.png"), {.bottom = 240});
    write_text(photo(REVIEW), "before the run\n");
    run_folder();
    ASSERT_FALSE(fs::exists(photo(REVIEW)));  // nothing to review: the run deleted the list
    result = undo_last_run(box.folder);
    EXPECT_FALSE(result.review_list_left);
    EXPECT_EQ(read_text(photo(REVIEW)), "before the run\n");
}

// A photo with several names is one file: keeping the original of one name moves the file's
// status-change time, which the other names' photos, read before, must not take for a change;
// its space is counted once.
TEST_P(UndoTest, APhotoWithSeveralNamesIsReadOnceAndItsSpaceCountedOnce) {
    make_edge_bands_photo(photo("a.jpg"), {.left = 240});
    std::error_code ec;
    fs::create_hard_link(photo("a.jpg"), photo("b.jpg"), ec);
    if (ec)
        GTEST_SKIP() << "no hard links here: " << ec.message();
    const std::uint64_t size = fs::file_size(photo("a.jpg"));
    UndoJournal journal(box.folder);
    JudgedPhoto a = read_photo(photo("a.jpg"), false);
    JudgedPhoto b = read_photo(photo("b.jpg"), false);
    journal.prepare_turn(90);
    turn_in_place(a, 90, &journal);
    const platform::FileIdentity now = platform::file_identity(photo("b.jpg")).value();
    EXPECT_EQ(journal.status_changed_by_undo(*b.identity(), now), GetParam());
    if (GetParam()) {
        b.note_status_change(now);
        journal.prepare_turn(90);
        EXPECT_NO_THROW(turn_in_place(b, 90, &journal));
        EXPECT_EQ(journal.turned(), 2u);
        EXPECT_EQ(journal.kept_bytes(), size);
        EXPECT_EQ(undo_size(box.folder).kept_bytes, size);
    }
}

// A killed turn leaves its temporary sibling: the next run and an undo delete it, each under its
// photo's lock, which a turn under way holds; a photo held now keeps it for later.
TEST(LeftoverSiblings, TheNextRunAndAnUndoDeleteWhatAKilledTurnLeft) {
    ASSERT_TRUE(probe_jpegtran());
    RunSandbox box;
    const fs::path turned = box.folder / "a.jpg";
    const fs::path upright = box.folder / "u.bmp";
    const fs::path held = box.folder / "h.png";
    make_edge_bands_photo(turned, {.left = 240});
    make_edge_bands_photo(upright, {.top = 240});
    make_edge_bands_photo(held, {.top = 240});
    write_text(temp_sibling(upright), "half a photo");
    write_text(temp_sibling(held), "half a photo");
    {
        const platform::LockedFile holding(held);
        RecordingObserver observer;
        worker(box.folder, observer, box.environment);
        EXPECT_EQ(
            observer.with_prefix("status Done!"),
            std::vector<std::string>{"status Done! 3 photos checked. 1 rotated. 0 need review."});
    }
    EXPECT_FALSE(fs::exists(temp_sibling(upright)));
    EXPECT_TRUE(fs::exists(temp_sibling(held)));
    write_text(temp_sibling(turned), "half a photo");
    EXPECT_EQ(undo_last_run(box.folder).restored, 1u);
    EXPECT_FALSE(fs::exists(temp_sibling(turned)));
}

TEST(UndoText, NamesFromTheRecordAreShownWithTheirControlCharactersEscaped) {
    UndoResult result;
    result.changed.push_back("a\x1b[2J.jpg");
    result.failed.push_back(
        "b\x9b"
        "c.jpg: could not be given back: x");
    result.failed.back().replace(1, 1, "\xc2\x9b");
    const std::vector<std::string> lines = undo_report_lines(result);
    EXPECT_EQ(lines[1], "a\\x1b[2J.jpg: changed since the run, so it was left as it is.");
    EXPECT_EQ(lines[2], "b\\x9bc.jpg: could not be given back: x");
}

INSTANTIATE_TEST_SUITE_P(Keep, UndoTest, ::testing::Values(true, false),
                         [](const auto& param_info) {
                             return param_info.param ? "HardLink" : "Copy";
                         });

}  // namespace
}  // namespace tiltora::test
