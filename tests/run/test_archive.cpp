// Runs over archives: several folders, trees of folders, chosen photos, shares for several
// processes, dry runs, and tiltora-cli's JSON lines read back by Python's json module.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "engine/constants.h"
#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"
#include "run/json_lines.h"
#include "run/plan.h"
#include "run/review_file.h"
#include "run/review_list.h"
#include "run/tree_undo.h"
#include "run/undo.h"
#include "tests/run/run_support.h"
#include "tests/support/child.h"
#include "tests/support/host.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Reports name photos in subfolders with the platform's own separator, so expected lines are
// joined with this. The command line tests also tell Windows from the rest by it.
const std::string SEP = "\\";
#else
const std::string SEP = "/";
#endif

// A tree of three levels: photos at each, a hidden folder and the undo folder (never entered),
// a link to a folder (named once, not entered), a broken photo in a subfolder.
struct Tree {
    explicit Tree(const fs::path& root) {
        fs::create_directories(root / "2019" / "Summer");
        fs::create_directories(root / ".thumbnails");
        // The side that carries the band decides the outcome: left is turned clockwise, bottom by
        // 180°, right counter-clockwise, and top stays as it is. So each of the three visible
        // folders has exactly one photo to turn, which the undo counts in the tests rely on.
        make_edge_bands_photo(root / "a.jpg", {.left = 240});
        make_edge_bands_photo(root / "b.png", {.top = 240});
        make_edge_bands_photo(root / "2019" / "c.jpg", {.bottom = 240});
        write_text(root / "2019" / "broken.jpg", "not a picture");
        make_edge_bands_photo(root / "2019" / "Summer" / "d.tif", {.right = 240});
        make_edge_bands_photo(root / "2019" / "Summer" / "e.jpg", {.top = 240});
        make_edge_bands_photo(root / ".thumbnails" / "hidden.jpg", {.left = 240});
        // An empty answer means that links can be made. Tests look at this flag before they expect
        // a line about the linked folder.
        links = symlinks_unavailable().empty();
        if (links)
            fs::create_directory_symlink("2019", root / "linked");
    }
    bool links = false;
};

TEST(ArchiveTest, ATreeRunsEachFolderAsARunOfItsOwnAndItsUndoGivesEverythingBack) {
    ASSERT_TRUE(probe_jpegtran());
    RunSandbox box;
    const Tree tree(box.folder);
    std::map<fs::path, std::vector<std::uint8_t>> before;
    // The iterator does not follow links to folders by default, so the photos behind "linked" are
    // not taken twice. The photo in the hidden folder is taken too, so the comparison after the
    // undo also covers it.
    for (const auto& item : fs::recursive_directory_iterator(box.folder)) {
        if (item.is_regular_file() && !item.is_symlink())
            before[item.path()] = read_bytes(item.path());
    }

    RecordingObserver observer;
    RunRequest request;
    request.folders = {box.folder};
    request.recursive = true;
    worker(request, observer, box.environment);

    // The whole tree is counted, the hidden folder is not entered, the link is named once.
    const auto statuses = observer.with_prefix("status Checking photo");
    // This has to stop the test on a mismatch, because front() and back() below are undefined on
    // an empty vector. The six are a.jpg, b.png, c.jpg, broken.jpg, d.tif and e.jpg.
    ASSERT_EQ(statuses.size(), 6u) << ::testing::PrintToString(observer.calls);
    EXPECT_EQ(statuses.front(), "status Checking photo 1 of 6…");
    EXPECT_EQ(statuses.back(), "status Checking photo 6 of 6…");
    if (tree.links) {
        // The link is named by its full path, while the photos below are named relative to the
        // folder given.
        EXPECT_EQ(observer.with_prefix("detail " + (box.folder / "linked").string()).size(), 1u);
    }
    const auto details = observer.with_prefix("detail ");
    const auto has = [&](const std::string& line) {
        return std::find(details.begin(), details.end(), "detail " + line) != details.end();
    };
    EXPECT_TRUE(has("a.jpg: turned 90° clockwise"));
    EXPECT_TRUE(has("2019" + SEP + "c.jpg: turned 180°"));
    EXPECT_TRUE(has("2019" + SEP + "Summer" + SEP + "d.tif: turned 90° counter-clockwise"));
    // The rotated ones are a.jpg, c.jpg and d.tif. broken.jpg is the one that needs review and the
    // reason for the single list, and b.png and e.jpg are already upright.
    EXPECT_TRUE(has("Done! 6 photos checked. 3 rotated. 1 need review. 1 review lists written."));
    EXPECT_EQ(read_bytes(box.folder / ".thumbnails" / "hidden.jpg"),
              before[box.folder / ".thumbnails" / "hidden.jpg"]);

    // Each folder has its own list, as a run of that folder alone writes it, and its own undo.
    EXPECT_FALSE(fs::exists(box.folder / REVIEW_LIST_NAME));
    // The list names the photo without "2019" in front, because names in a list are relative to
    // the list's own folder.
    EXPECT_EQ(read_text(box.folder / "2019" / REVIEW_LIST_NAME),
              review_list_text({"broken.jpg    (could not be changed; the photo was left alone)"}));
    EXPECT_EQ(undo_size(box.folder).photos, 1u);
    EXPECT_EQ(undo_size(box.folder / "2019").photos, 1u);
    EXPECT_EQ(undo_size(box.folder / "2019" / "Summer").photos, 1u);
    // Both optionals are checked before they are read. For a tree the report's undo names the
    // folder given, not the last folder gone through.
    ASSERT_TRUE(observer.report && observer.report->undo);
    EXPECT_EQ(observer.report->undo->folder, box.folder);

    // The command line gives the whole tree back.
    ProgramRun undo{{cli_tool().string(), "--undo", "--recursive", box.folder.string()}, {}, {}};
    const ProgramResult undone = run_program(undo);
    EXPECT_EQ(undone.status, 0) << undone.err;
    for (const auto& [path, bytes] : before)
        EXPECT_EQ(read_bytes(path), bytes) << path;
    // The undo takes back the review list as well as the turns.
    EXPECT_FALSE(fs::exists(box.folder / "2019" / REVIEW_LIST_NAME));
}

// A folder whose run fails part way (here its observer throws while it shows the progress of the
// folder's second photo) is counted as not finished, its other photos are left alone, and the
// next folder is still gone through whole: batch by batch, and with the photos of both folders
// read ahead on the run's threads.
TEST(ArchiveTest, AFolderThatFailsPartWayLeavesTheNextFolderWhole) {
    ASSERT_TRUE(probe_jpegtran());
    for (const int threads : {3, 4, 8}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        RunSandbox box;
        // More photos in A than are read ahead on four threads, so that B's first one is not
        // yet read when A fails.
        fs::create_directories(box.folder / "A");
        fs::create_directories(box.folder / "B");
        // Twelve photos here and three in B make the total of 15 that the hook below waits for.
        for (int k = 1; k <= 12; ++k)
            make_edge_bands_photo(box.folder / "A" / (std::to_string(k) + ".jpg"), {.left = 240});
        for (const char* name : {"1.jpg", "2.jpg", "3.jpg"})
            make_edge_bands_photo(box.folder / "B" / name, {.left = 240});
        // The photos are all made from the same description, so the bytes of one stand for any
        // photo that has not been turned.
        const std::vector<std::uint8_t> untouched = read_bytes(box.folder / "A" / "2.jpg");
        box.environment.session.intra_op_threads = threads;
        RecordingObserver observer;
        bool thrown = false;
        // The flag makes the hook throw once only, so the rest of the run reports normally. The
        // hook is called before the line is recorded, so "Checking photo 2 of 15" is missing from
        // the recorded calls.
        observer.on_call = [&](const std::string& line) {
            if (!thrown && line == checking(2, 15)) {
                thrown = true;
                throw std::runtime_error("observer failed");
            }
        };
        RunRequest request;
        request.folders = {box.folder};
        request.recursive = true;
        worker(request, observer, box.environment);

        const auto details = observer.with_prefix("detail ");
        // Asks for exactly one report and for changed bytes, so a photo that is reported twice, or
        // reported but not written, fails.
        const auto turned = [&](const std::string& folder, const std::string& name) {
            return std::count(details.begin(), details.end(),
                              "detail " + folder + SEP + name + ": turned 90° clockwise") == 1 &&
                   read_bytes(box.folder / folder / name) != untouched;
        };
        // This photo was finished before the throw and stays turned: a failing folder does not
        // take back what it has already done.
        EXPECT_TRUE(turned("A", "1.jpg"));
        for (int k = 2; k <= 12; ++k)
            EXPECT_EQ(read_bytes(box.folder / "A" / (std::to_string(k) + ".jpg")), untouched) << k;
        for (const char* name : {"1.jpg", "2.jpg", "3.jpg"})
            EXPECT_TRUE(turned("B", name)) << name;
        const std::vector<std::string> done = observer.with_prefix("status Done!");
        ASSERT_EQ(done.size(), 1u);
        // The four are 1.jpg of A and the three photos of B.
        EXPECT_NE(done[0].find("4 rotated."), std::string::npos) << done[0];
        EXPECT_NE(done[0].find("1 folders could not be finished."), std::string::npos) << done[0];
    }
}

// The window's undo of a tree: one result named from the folder given, what changed since left
// alone; deleting what is kept empties every folder's undo.
TEST(ArchiveTest, ATreeIsGivenBackAndForgottenAsOne) {
    ASSERT_TRUE(probe_jpegtran());
    RunSandbox box;
    const Tree tree(box.folder);
    const std::vector<std::uint8_t> a = read_bytes(box.folder / "a.jpg");
    RecordingObserver observer;
    RunRequest request;
    request.folders = {box.folder};
    request.recursive = true;
    worker(request, observer, box.environment);
    // The sum over the three folders, with one turned photo in each.
    EXPECT_EQ(tree_undo_size(box.folder).photos, 3u);
    // The folder given comes first and each parent before its subfolder. The hidden folder and the
    // link are not among them.
    EXPECT_EQ(tree_folders(box.folder), (std::vector<fs::path>{box.folder, box.folder / "2019",
                                                               box.folder / "2019" / "Summer"}));

    // A photo changed after the run stays as it is, named from the folder given.
    make_edge_bands_photo(box.folder / "2019" / "Summer" / "d.tif", {.top = 240});
    // d.tif no longer has the bytes the run left, so writing its original back would lose the
    // later change. Only a.jpg and c.jpg are restored.
    const UndoResult undone = undo_tree(box.folder);
    EXPECT_EQ(undone.restored, 2u);
    EXPECT_EQ(undone.changed, (std::vector<std::string>{"2019" + SEP + "Summer" + SEP + "d.tif"}));
    EXPECT_TRUE(undone.failed.empty());
    EXPECT_EQ(read_bytes(box.folder / "a.jpg"), a);
    // The original of d.tif is still kept after the undo skipped it, so one photo remains until
    // the tree is forgotten.
    EXPECT_EQ(tree_undo_size(box.folder).photos, 1u);
    EXPECT_TRUE(forget_tree(box.folder).empty());
    EXPECT_EQ(tree_undo_size(box.folder).photos, 0u);
    // With nothing kept any more the undo throws instead of returning an empty result, so a caller
    // has to be ready for that.
    EXPECT_THROW(undo_tree(box.folder), std::runtime_error);
}

#ifdef _WIN32
// Windows hides a folder by its attribute as well as by a leading dot: a tree run enters neither.
TEST(ArchiveTest, AFolderWithTheHiddenAttributeIsNotEntered) {
    RunSandbox box;
    for (const char* name : {"Hidden", "Shown"}) {
        fs::create_directories(box.folder / name);
        make_edge_bands_photo(box.folder / name / "a.jpg", {.top = 240});
    }
    ASSERT_TRUE(SetFileAttributesW((box.folder / "Hidden").c_str(), FILE_ATTRIBUTE_HIDDEN));
    // Setting the attribute can succeed on a file system that does not keep it, so it is read back
    // before the test relies on it.
    if (!platform::hidden_by_attribute(box.folder / "Hidden"))
        GTEST_SKIP() << "this file system keeps no hidden attribute (Wine without extended "
                        "attributes)";
    EXPECT_FALSE(platform::hidden_by_attribute(box.folder / "Shown"));
    RunRequest request;
    request.folders = {box.folder};
    request.recursive = true;
    std::vector<fs::path> planned;
    for (const FolderPlan& plan : plan_run(request).folders)
        planned.push_back(plan.folder);
    // The folder given is planned although it holds no photo of its own.
    const std::vector<fs::path> expected{box.folder, box.folder / "Shown"};
    EXPECT_EQ(planned, expected);
    EXPECT_EQ(tree_folders(box.folder), expected);
}
#endif

TEST(ArchiveTest, ChosenPhotosAndSharesKeepTheListLinesOfTheOtherPhotos) {
    ASSERT_TRUE(probe_jpegtran());
    RunSandbox box;
    // Bands on two opposite sides leave the program unsure, so the photo is listed for review and
    // not turned.
    make_edge_bands_photo(box.folder / "a.jpg", {.left = 240, .right = 240});  // unsure
    make_edge_bands_photo(box.folder / "b.jpg", {.left = 240, .right = 240});  // unsure
    write_text(box.folder / "c.jpg", "broken");
    RecordingObserver whole;
    worker(box.folder, whole, box.environment);
    const std::string list = read_text(box.folder / REVIEW_LIST_NAME);

    // Running b.jpg again alone leaves the lines of a.jpg and c.jpg where they were.
    write_text(box.folder / "b.jpg", "broken now");
    RecordingObserver chosen;
    RunRequest request;
    // A request that names files and no folders covers just those photos, while the review list it
    // updates belongs to their whole folder.
    request.files = {box.folder / "b.jpg"};
    worker(request, chosen, box.environment);
    const std::vector<ReviewEntry> lines = read_review_list(box.folder / REVIEW_LIST_NAME);
    ASSERT_EQ(lines.size(), 3u) << read_text(box.folder / REVIEW_LIST_NAME);
    // The old line of b.jpg is gone and its new one follows the kept lines, so the order is a, c,
    // b and not the order of the names.
    EXPECT_EQ(lines[0].name, "a.jpg");
    EXPECT_EQ(lines[1].name, "c.jpg");
    EXPECT_EQ(lines[2].line, "b.jpg    (could not be changed; the photo was left alone)");
}

TEST(ArchiveTest, SharesAreWholeFoldersStableAndSplitEveryPhotoOnce) {
    // Fixed values: the split may never change between releases or machines.
    EXPECT_EQ(shard_of("", 1), 0u);
    // The empty path is the folder given itself. Split in three, it falls in share 2, "2019" in
    // share 1 and "2020" in share 0.
    EXPECT_EQ(shard_of("", 3), 2u);
    EXPECT_EQ(shard_of("2019", 3), 1u);
    EXPECT_EQ(shard_of("2020", 3), 0u);
    // Both spellings must give the same share, or machines with different separators would split
    // one tree differently.
    EXPECT_EQ(shard_of("2019/Summer", 3), shard_of(fs::path("2019") / "Summer", 3));

    RunSandbox box;
    const Tree tree(box.folder);
    // This folder falls in share 0. With the folder given in 2 and "2019" in 1, none of the three
    // shares is empty, as the loop below demands.
    fs::create_directories(box.folder / "2020");
    make_edge_bands_photo(box.folder / "2020" / "f.jpg", {.top = 240});
    // Maps each planned folder to its photos. A folder planned without photos gets no entry,
    // because the key is made when the first photo is inserted.
    const auto photos_of = [](const RunRequest& request) {
        std::map<fs::path, std::set<fs::path>> folders;
        for (const FolderPlan& plan : plan_run(request).folders) {
            EXPECT_TRUE(plan.whole) << plan.folder;
            for (const PhotoEntry& photo : plan.photos)
                folders[plan.folder].insert(photo.path);
        }
        return folders;
    };
    RunRequest request;
    request.folders = {box.folder};
    request.recursive = true;
    const auto every = photos_of(request);
    // The folder given, "2019", "2019/Summer" and "2020"; the hidden folder is left out.
    ASSERT_EQ(every.size(), 4u);

    // Each folder, with all its photos, is in exactly one share, and every share has some.
    std::map<fs::path, std::set<fs::path>> shared;
    request.shard_count = 3;
    // The request's own field is the loop counter, so each pass plans the next share without
    // building a new request.
    for (request.shard_index = 0; request.shard_index < 3; ++request.shard_index) {
        const auto share = photos_of(request);
        EXPECT_FALSE(share.empty()) << request.shard_index;
        // emplace reports false when the folder is already there, which means that an earlier
        // share had it too. The comparison after the loop then shows that no folder or photo was
        // left out.
        for (const auto& [folder, photos] : share)
            EXPECT_TRUE(shared.emplace(folder, photos).second) << folder;
    }
    EXPECT_EQ(shared, every);

    // Chosen photos go by the folder the list names, however it is spelt.
    RunRequest chosen;
    // c.jpg is named twice and broken.jpg by way of ".", yet the plan must hold one folder with
    // two photos.
    chosen.files = {box.folder / "2019" / "c.jpg", box.folder / "2019" / "." / "broken.jpg",
                    box.folder / "2019" / "" / "c.jpg"};
    chosen.shard_count = 3;
    std::size_t groups = 0;
    for (chosen.shard_index = 0; chosen.shard_index < 3; ++chosen.shard_index) {
        for (const FolderPlan& plan : plan_run(chosen).folders) {
            // The checks in this loop do not run when nothing is planned, so the groups are
            // counted: one in all three shares together, neither none nor two.
            ++groups;
            EXPECT_EQ(plan.folder, box.folder / "2019");
            EXPECT_EQ(plan.photos.size(), 2u);
        }
    }
    EXPECT_EQ(groups, 1u);
}

TEST(ArchiveTest, JsonQuotingAndRawNames) {
    EXPECT_EQ(json_quote("a\"b\\c\n\t\x01é"), "\"a\\\"b\\\\c\\u000a\\u0009\\u0001é\"");
    // A name that is valid UTF-8 has no raw form, so the result is empty.
    EXPECT_EQ(raw_name_hex(utf8_path("é.jpg")), "");
#ifndef _WIN32
    // The byte ff cannot occur in UTF-8, so the whole name is given in hex, two digits a byte: ff,
    // then 2e 6a 70 67 for ".jpg".
    EXPECT_EQ(raw_name_hex(fs::path("\xff.jpg")), "ff2e6a7067");
#endif
}

// The photos a run judged (one status line each) and its summary.
struct Judged {
    std::size_t count = 0;
    std::string summary;
};
// Runs the folder once with the record of checked photos in use. The flag is set on a copy, so the
// sandbox's own environment stays as it was, but the current model file is taken over on each
// call.
Judged incremental_run(RunSandbox& box, double threshold = 0.9) {
    RecordingObserver observer(threshold);
    RunEnvironment environment = box.environment;
    environment.incremental = true;
    worker(box.folder, observer, environment);
    const auto done = observer.with_prefix("detail Done!");
    // Seven characters are cut off, the length of "detail ". Without a "Done!" line the summary
    // holds all recorded calls, so a failed comparison shows what the run did instead.
    return {observer.with_prefix("status Checking photo").size(),
            done.empty() ? ::testing::PrintToString(observer.calls) : done.front().substr(7)};
}

TEST(ArchiveTest, AnIncrementalRunSkipsWhatIsUnchangedAndJudgesAgainWhatChanged) {
    ASSERT_TRUE(probe_jpegtran());
    RunSandbox box;
    for (int k = 0; k < 200; ++k)
        make_edge_bands_photo(box.folder / ("p" + std::to_string(k) + ".jpg"), {.top = 240});
    make_edge_bands_photo(box.folder / "turn.jpg", {.left = 240});
    make_edge_bands_photo(box.folder / "unsure.jpg", {.left = 240, .right = 240});
    const Judged first = incremental_run(box);
    // 200 upright photos, one to turn and one unsure.
    EXPECT_EQ(first.count, 202u);
    EXPECT_EQ(first.summary,
              "Done! 202 photos checked. 1 rotated. 1 need review. 0 skipped as unchanged.");
    const std::string list = read_text(box.folder / REVIEW_LIST_NAME);

    // Nothing changed: nothing is judged, the turned photo is recorded as the turn left it, the
    // unsure one stays listed.
    const Judged second = incremental_run(box);
    EXPECT_EQ(second.count, 0u);
    EXPECT_EQ(second.summary,
              "Done! 202 photos checked. 0 rotated. 1 need review. 202 skipped as unchanged.");
    EXPECT_EQ(read_text(box.folder / REVIEW_LIST_NAME), list);

    // A touched photo and a replaced one (same bytes, another file) are judged again; so is a
    // new photo, whose turn replaces the undo data but not the record.
    FileTimes times = file_times(box.folder / "p1.jpg");
    // The step is ten seconds in nanoseconds, so a file system that keeps coarse times, such as
    // FAT with its two seconds, still shows a change.
    times.modified_ns += 10'000'000'000;
    set_file_times(box.folder / "p1.jpg", times);
    // Copying under another name and renaming puts a new file in the place of p2.jpg, which
    // writing into the old one would not do. The temporary name is gone before the next run looks
    // at the folder.
    fs::copy_file(box.folder / "p2.jpg", box.folder / "copy.tmp");
    fs::rename(box.folder / "copy.tmp", box.folder / "p2.jpg");
    make_edge_bands_photo(box.folder / "new.jpg", {.left = 240});
    const Judged third = incremental_run(box);
    EXPECT_EQ(third.count, 3u);
    // Of 203 photos p1, p2 and new.jpg are judged, which leaves 200 skipped. unsure.jpg is among
    // the skipped and still counts as needing review, because its line stays in the list.
    EXPECT_EQ(third.summary,
              "Done! 203 photos checked. 1 rotated. 1 need review. 200 skipped as unchanged.");
    // The one photo is new.jpg: its turn took the place of the undo data of turn.jpg. The next run
    // judges nothing, so the record still knows both.
    EXPECT_EQ(undo_size(box.folder).photos, 1u);
    EXPECT_EQ(incremental_run(box).count, 0u);

    // Another caution level or another model file judges everything again.
    EXPECT_EQ(incremental_run(box, 0.95).count, 203u);
    // The run before wrote its record for the new level, so repeating that level skips everything
    // again.
    EXPECT_EQ(incremental_run(box, 0.95).count, 0u);
    // The old name must go first, because copy_file refuses a target that exists. The copy has the
    // same bytes, so the next count shows that a replaced model file is noticed even when its
    // content is equal.
    fs::remove(box.environment.model.model_file);
    fs::copy_file(fixture_model("padded.onnx"), box.environment.model.model_file);
    EXPECT_EQ(incremental_run(box, 0.95).count, 203u);

    // A damaged record is ignored, never trusted.
    const fs::path record = box.folder / UNDO_FOLDER_NAME / CHECKED_RECORD_NAME;
    std::string text = read_text(record);
    // Only the first photo entry is spoilt, yet all 203 photos are judged again, so one bad entry
    // discards the whole record. If the text held no "photo ", replace would throw and the test
    // would fail instead of passing on an undamaged record.
    text.replace(text.find("photo "), 6, "photo zz");
    write_text(record, text);
    EXPECT_EQ(incremental_run(box, 0.95).count, 203u);
    // The run above wrote a complete record again, which is now cut short after 100 bytes.
    write_text(record, read_text(record).substr(0, 100));
    EXPECT_EQ(incremental_run(box, 0.95).count, 203u);
}

// tiltora-cli in a sandbox with its own data folder.
class ArchiveCliTest : public ::testing::Test {
  protected:
    // The model is put where the tool looks below LOCALAPPDATA, and cli() points that variable at
    // this folder.
    void SetUp() override {
        const fs::path models = box.sandbox / "appdata" / "Brennick" / "Tiltora" / "models";
        fs::create_directories(models);
        link_model(fixture_model("padded.onnx"), models / MODEL_NAME);
    }

    // The tool starts in the sandbox, so arguments such as "photos" are relative and the paths in
    // its output begin the same way.
    ProgramResult cli(std::vector<std::string> arguments) {
        ProgramRun run{{cli_tool().string()},
                       {{"LOCALAPPDATA", (box.sandbox / "appdata").string()}},
                       box.sandbox.path()};
        run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
        return run_program(run);
    }

    // Python's json module reads every line of `out`: each photo object as one line
    // "OUTCOME<TAB>hex of the path's bytes" (from path_raw when there is one, after checking
    // that such a file exists), then "summary<TAB>" and the summary's checked count.
    std::vector<std::string> parsed(const std::string& out) {
        // Both files have fixed names in the sandbox, so calls must follow one another; two at
        // once would overwrite each other's input.
        const fs::path lines = box.sandbox / "out.jsonl";
        write_text(lines, out);
        const fs::path script = box.sandbox / "read.py";
        // A failed assertion ends Python with a non-zero status, which the check below reports.
        // For "win" the backslashes are changed to slashes only to look up the file and compare
        // its name; the printed hex is that of the path exactly as the tool wrote it.
        write_text(
            script,
            "import json, os, sys\n"
            "os.chdir(sys.argv[2])\n"
            "rows = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]\n"
            "assert rows and rows[-1].get('summary') is True, rows[-1:]\n"
            "for r in rows[:-1]:\n"
            "    assert 'summary' not in r\n"
            "    raw = bytes.fromhex(r['path_raw']) if 'path_raw' in r else "
            "r['path'].encode('utf-8')\n"
            "    on_host = raw.replace(b'\\\\', b'/') if sys.argv[3] == 'win' else raw\n"
            "    assert os.path.exists(on_host), raw\n"
            "    shown = r['path'].replace('\\\\', '/') if sys.argv[3] == 'win' else r['path']\n"
            "    assert r['name'] == os.path.basename(shown)\n"
            "    print(r['outcome'] + '\\t' + raw.hex())\n"
            "print('summary\\t%d' % rows[-1]['checked'])\n");
        const HostResult result =
            run_host(host_arg(debian_python()) + " " + host_arg(script) + " " + host_arg(lines) +
                     " " + host_arg(box.sandbox.path()) + (SEP == "/" ? " posix" : " win"));
        EXPECT_EQ(result.status, 0) << result.output;
        std::vector<std::string> rows;
        std::istringstream text(result.output);
        for (std::string line; std::getline(text, line);)
            rows.push_back(line);
        return rows;
    }

    static std::string hex(const std::string& bytes) {
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string out;
        // The bytes are read as unsigned because a negative char would index before the table. For
        // example c3 gives the digits at 12 and 3, "c3", in lower case as Python's hex() writes
        // them.
        for (const unsigned char c : bytes) {
            out += DIGITS[c >> 4];
            out += DIGITS[c & 0xf];
        }
        return out;
    }

    RunSandbox box;
};

TEST_F(ArchiveCliTest, JsonLinesAreTheOnlyStandardOutputAndNameAwkwardPhotos) {
    std::vector<std::string> names = {"plain.jpg", "caf\xc3\xa9 \xf0\x9f\x93\xb7.jpg", "-dash.jpg",
                                      "100% #1 & 'x'.png"};
#ifndef _WIN32
    // Characters Windows keeps out of names.
    names.push_back("quote \" and \\ back.jpg");
    names.push_back("tab\there.png");
    names.push_back("line\nbreak.jpg");
    // The byte e9 followed by "t" is not UTF-8, so this name can only be checked through path_raw.
    // Not every file system accepts such a name, so that is asked first.
    if (invalid_names_unavailable().empty())
        names.push_back("latin1 \xe9t\xe9.jpg");
#endif
    for (const std::string& name : names)
        make_edge_bands_photo(box.folder / utf8_path(name), {.left = 240});
    write_text(box.folder / "broken.jpg", "no picture");

    const ProgramResult result = cli({"--json", "--strict", "photos"});
    // With --strict the photo that could not be changed makes the status 3, although the run
    // itself went through.
    EXPECT_EQ(result.status, 3) << result.err;
    const std::vector<std::string> rows = parsed(result.out);
    // One row for each name, one for broken.jpg and the summary.
    ASSERT_EQ(rows.size(), names.size() + 2) << result.out;
    std::set<std::string> turned;
    for (const std::string& row : rows) {
        if (row.rfind("turned\t", 0) == 0)
            turned.insert(row.substr(7));
    }
    for (const std::string& name : names)
        EXPECT_EQ(turned.count(hex("photos" + SEP + name)), 1u) << name;
    EXPECT_NE(std::find(rows.begin(), rows.end(), "failed\t" + hex("photos" + SEP + "broken.jpg")),
              rows.end());
    EXPECT_EQ(rows.back(), "summary\t" + std::to_string(names.size() + 1));
    // The details went to standard error.
    EXPECT_NE(result.err.find("plain.jpg: turned 90° clockwise"), std::string::npos);
    // Without --strict the same run is a finished one.
    EXPECT_EQ(cli({"--json", "photos"}).status, 0);
}

TEST_F(ArchiveCliTest, ADryRunChangesNothingAndWritesNoListAndNoUndo) {
    make_edge_bands_photo(box.folder / "a.jpg", {.left = 240});
    make_edge_bands_photo(box.folder / "b.jpg", {.left = 240, .right = 240});
    const std::vector<std::uint8_t> a = read_bytes(box.folder / "a.jpg");
    // Without --json the details go to standard output, which is where they are looked for here.
    const ProgramResult result = cli({"--dry-run", "photos"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("a.jpg: would be turned 90° clockwise"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Dry run! 2 photos checked. 1 would be rotated. 1 need review. "
                              "Nothing was changed."),
              std::string::npos)
        << result.out;
    EXPECT_EQ(read_bytes(box.folder / "a.jpg"), a);
    EXPECT_FALSE(fs::exists(box.folder / REVIEW_LIST_NAME));
    EXPECT_FALSE(fs::exists(box.folder / UNDO_FOLDER_NAME));
}

TEST_F(ArchiveCliTest, SeveralFoldersFilesFromAndSharesEachHandleEveryPhotoOnce) {
    fs::create_directories(box.folder / "x");
    fs::create_directories(box.sandbox / "more");
    for (int k = 0; k < 9; ++k)
        make_edge_bands_photo(box.folder / ("p" + std::to_string(k) + ".jpg"), {.top = 240});
    make_edge_bands_photo(box.folder / "x" / "deep.jpg", {.top = 240});
    make_edge_bands_photo(box.sandbox / "more" / "m.png", {.top = 240});

    // A multiset keeps repeats, so a photo handled by two shares makes it differ from the rows of
    // the whole run; a set would hide that.
    std::multiset<std::string> shared;
    for (int i = 0; i < 3; ++i) {
        const ProgramResult part =
            cli({"--json", "-r", "--shard", std::to_string(i) + "/3", "photos", "more"});
        ASSERT_EQ(part.status, 0) << part.err;
        for (const std::string& row : parsed(part.out)) {
            if (row.rfind("summary", 0) != 0)
                shared.insert(row);
        }
    }
    // All these photos are upright, so the runs of the shares changed nothing and the whole run
    // must give the same outcomes.
    const ProgramResult whole = cli({"--json", "--recursive", "photos", "more"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::vector<std::string> rows = parsed(whole.out);
    rows.pop_back();
    // Nine photos in the folder, deep.jpg and m.png, after the summary row has been taken off.
    EXPECT_EQ(rows.size(), 11u);
    EXPECT_EQ(shared, std::multiset<std::string>(rows.begin(), rows.end()));

    // Exactly the photos a list names, one a line or NUL-separated, from a file or standard input.
    write_text(box.sandbox / "list.txt", "photos/p1.jpg\r\nphotos/x/deep.jpg\n\nmore/m.png\n");
    // The rows are compared in order, so the photos must come as the list names them. The CR
    // before the first line end and the blank line must not become part of a name or a photo of
    // their own.
    const std::vector<std::string> expected = {
        "upright\t" + hex("photos" + SEP + "p1.jpg"),
        "upright\t" + hex("photos" + SEP + "x" + SEP + "deep.jpg"),
        "upright\t" + hex("more" + SEP + "m.png"), "summary\t3"};
    EXPECT_EQ(parsed(cli({"--json", "--files-from", "list.txt"}).out), expected);
    // Given as bytes because of the NUL between the two names. The last name has no NUL after it
    // and must still be read.
    write_bytes(box.sandbox / "list0",
                {'p', 'h', 'o', 't', 'o', 's', '/', 'p', '1', '.', 'j', 'p',
                 'g', 0,   'm', 'o', 'r', 'e', '/', 'm', '.', 'p', 'n', 'g'});
    const std::vector<std::string> two = {"upright\t" + hex("photos" + SEP + "p1.jpg"),
                                          "upright\t" + hex("more" + SEP + "m.png"), "summary\t2"};
    EXPECT_EQ(parsed(cli({"--json", "-0", "--files-from=list0"}).out), two);
#ifndef _WIN32
    // The argument after the script becomes $0, so the tool's path needs no quoting inside the
    // script text. The "-" makes the tool read the list from standard input.
    ProgramRun piped{
        {"/bin/sh", "-c", "\"$0\" --json --null --files-from - < list0", cli_tool().string()},
        {{"LOCALAPPDATA", (box.sandbox / "appdata").string()}},
        box.sandbox.path()};
    EXPECT_EQ(parsed(run_program(piped).out), two);
#endif
}

TEST_F(ArchiveCliTest, SharesRunAtOnceNeverMeetInAFolderAndTheTreeIsGivenBackWhole) {
    ASSERT_TRUE(probe_jpegtran());
    // A folder in each share (the folder given 2, "a" and "b" 1, "c" and "c/d" 0), with photos
    // to turn and unsure ones in several.
    for (const char* sub : {"a", "b", "c/d"})
        fs::create_directories(box.folder / sub);
    // Each of the five folders gets three photos to turn and an upright one, which makes 20; the
    // two unsure ones below bring the total to 22.
    for (const fs::path& folder : {box.folder, box.folder / "a", box.folder / "b", box.folder / "c",
                                   box.folder / "c" / "d"}) {
        for (int k = 0; k < 3; ++k)
            make_edge_bands_photo(folder / ("turn" + std::to_string(k) + ".jpg"), {.left = 240});
        make_edge_bands_photo(folder / "up.png", {.top = 240});
    }
    make_edge_bands_photo(box.folder / "a" / "unsure.jpg", {.left = 240, .right = 240});
    make_edge_bands_photo(box.folder / "c" / "unsure.jpg", {.left = 240, .right = 240});
    std::map<fs::path, std::vector<std::uint8_t>> before;
    for (const auto& item : fs::recursive_directory_iterator(box.folder))
        if (item.is_regular_file())
            before[item.path()] = read_bytes(item.path());

    // Each thread writes to its own element, so no lock is needed, and all are joined before the
    // results are read. The lambda takes i by value because the loop goes on changing it while the
    // threads run.
    std::array<ProgramResult, 3> parts;
    {
        std::vector<std::thread> shards;
        for (int i = 0; i < 3; ++i)
            shards.emplace_back([&, i] {
                parts[i] = cli({"--json", "-r", "--shard", std::to_string(i) + "/3", "photos"});
            });
        for (std::thread& shard : shards)
            shard.join();
    }
    std::multiset<std::string> rows;
    for (const ProgramResult& part : parts) {
        EXPECT_EQ(part.status, 0) << part.err;
        EXPECT_EQ(part.err.find("Another copy"), std::string::npos) << part.err;
        // The outputs are parsed here and not in the threads, since parsed() writes to the same
        // two files each time.
        for (const std::string& row : parsed(part.out))
            if (row.rfind("summary", 0) != 0)
                rows.insert(row);
    }
    EXPECT_EQ(rows.size(), 22u);
    // 22 rows that are also 22 different ones: no photo is missing and none was handled by two
    // shares.
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), 22u);
    EXPECT_EQ(rows.count("turned\t" + hex("photos" + SEP + "c" + SEP + "d" + SEP + "turn2.jpg")),
              1u);
    // Only the turned photos are kept for the undo, so the upright and the unsure ones do not
    // count.
    for (const fs::path& folder :
         {box.folder, box.folder / "a", box.folder / "b", box.folder / "c", box.folder / "c" / "d"})
        EXPECT_EQ(undo_size(folder).photos, 3u) << folder;
    EXPECT_TRUE(fs::exists(box.folder / "a" / REVIEW_LIST_NAME));
    EXPECT_TRUE(fs::exists(box.folder / "c" / REVIEW_LIST_NAME));

    // One process without --shard gives back what three processes turned, because each folder
    // carries its own undo.
    const ProgramResult undone = cli({"--undo", "--recursive", "photos"});
    EXPECT_EQ(undone.status, 0) << undone.out << undone.err;
    for (const auto& [path, bytes] : before)
        EXPECT_EQ(read_bytes(path), bytes) << path;
    EXPECT_FALSE(fs::exists(box.folder / "a" / REVIEW_LIST_NAME));
    EXPECT_FALSE(fs::exists(box.folder / "c" / REVIEW_LIST_NAME));
}

TEST_F(ArchiveCliTest, VersionAndUsageErrors) {
    const ProgramResult version = cli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tiltora-cli ", 0), 0u);
    // In turn: an index that must be below the count, a share without a count, a split into none,
    // -0 without a list to read, an undo asked for JSON, and a list file that does not exist.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--shard", "3/3", "photos"},
                                               {"--shard", "1", "photos"},
                                               {"--shard=0/0", "photos"},
                                               {"-0", "photos"},
                                               {"--undo", "--json", "photos"},
                                               {"--files-from", "nowhere.txt"}}) {
        const ProgramResult result = cli(arguments);
        EXPECT_EQ(result.status, 2) << arguments.front() << result.err;
        // The complaint must stay off standard output, where a program reading JSON lines would
        // take it for a result.
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace tiltora::test
