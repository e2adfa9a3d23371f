// Reading the review list back, thumbnails, turning the photos the user chose, and the list that
// is left afterwards.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/codec/thumbnail.h"
#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"
#include "run/review_file.h"
#include "run/review_format.h"
#include "run/review_jobs.h"
#include "run/review_list.h"
#include "tests/run/run_support.h"
#include "tests/support/pictures.h"
#include "tests/support/sandbox.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;
using Kind = ReviewEntry::Kind;

using review_format::failed_line;
using review_format::unsure_line;

// Waits at least 30 seconds (3000 × 10 ms) before giving up. The assertion returns from this
// helper only: the calling test is marked as failed but runs on.
void wait_for_review_threads() {
    for (int i = 0; i < 3000 && review_work_in_progress(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(review_work_in_progress());
}

TEST(ReviewList, ReadsWhatTheRunWritesAndKeepsWhatItCannotRead) {
    // The third name itself contains four spaces and a bracket, so cutting a line at the first
    // such gap would shorten the name to "odd". The last four lines each miss the format in a
    // different way.
    const std::vector<std::string> lines{
        unsure_line("a.jpg", "87.0", "90° clockwise"),
        failed_line("b.png"),
        unsure_line("odd    (name).tif", "100.0", "90° counter-clockwise"),
        unsure_line("c.jpg", "5.5", "upright"),
        unsure_line("d.jpg", "87", "180°"),        // percent without its decimal
        unsure_line("e.jpg", "87.0", "sideways"),  // unknown wording
        "f.jpg (program confidence: 80.0%; suggested orientation: 180°)",  // one space
        "just some words",
    };
    const auto entries = parse_review_list(review_list_text(lines));
    // As many entries as lines: the heading that review_list_text puts in front yields none, and a
    // line that cannot be read still yields one.
    ASSERT_EQ(entries.size(), lines.size());
    struct Expected {
        Kind kind;
        std::string name;
        std::string percent;
        int suggestion;
    };
    // Suggestions are degrees clockwise, so counter-clockwise is -90. Failed and unreadable
    // entries carry 0 as well, so 0 means upright only together with Kind::unsure.
    const std::vector<Expected> expected{
        {Kind::unsure, "a.jpg", "87.0", 90},
        {Kind::failed, "b.png", "", 0},
        {Kind::unsure, "odd    (name).tif", "100.0", -90},
        {Kind::unsure, "c.jpg", "5.5", 0},
        {Kind::unreadable, "", "", 0},
        {Kind::unreadable, "", "", 0},
        {Kind::unreadable, "", "", 0},
        {Kind::unreadable, "", "", 0},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // The full line is kept for unreadable entries too, without its line end; the list can
        // then be rewritten without losing them.
        EXPECT_EQ(entries[i].line, lines[i]);
        EXPECT_EQ(entries[i].kind, expected[i].kind);
        EXPECT_EQ(entries[i].name, expected[i].name);
        EXPECT_EQ(entries[i].percent, expected[i].percent);
        EXPECT_EQ(entries[i].suggestion, expected[i].suggestion);
    }
}

TEST(ReviewList, ToleratesAListEditedByHand) {
    // CR LF endings, a byte-order mark, the heading gone, blank lines between entries.
    const std::string text = "\xEF\xBB\xBF" + failed_line("x.jpg") + "\r\n\r\n   \r\n" +
                             unsure_line("y.jpg", "70.0", "180°") + "\r\n" +
                             "TILTORA — PHOTOS TO REVIEW";  // no line end, out of place
    const auto entries = parse_review_list(text);
    // Five pieces of text give three entries: the two blank ones vanish, and the heading, which is
    // skipped at its usual place, counts as an unreadable line at the end.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].kind, Kind::failed);
    EXPECT_EQ(entries[0].name, "x.jpg");
    EXPECT_EQ(entries[1].kind, Kind::unsure);
    EXPECT_EQ(entries[1].suggestion, 180);
    EXPECT_EQ(entries[2].kind, Kind::unreadable);
    EXPECT_TRUE(parse_review_list("").empty());
    EXPECT_TRUE(parse_review_list(review_list_text({})).empty());
}

TEST(ReviewList, RemovingEntriesRewritesTheRestExactlyAndDeletesAnEmptyList) {
    Sandbox box;
    const fs::path list = box / "Tiltora - Needs Review.txt";
    const std::vector<std::string> lines{unsure_line("a.jpg", "80.0", "180°"), failed_line("b.jpg"),
                                         unsure_line("c.jpg", "70.0", "90° clockwise"),
                                         unsure_line("a.jpg", "80.0", "180°")};
    write_review_list(list, lines);
    // These entries are read once and passed to each removal below, although the file changes in
    // between. The file on disk decides what stays as long as it exists.
    const auto entries = read_review_list(list);
    // A duplicate line is taken out once per resolved entry.
    remove_from_review_list(list, entries, {lines[0], lines[2]});
    EXPECT_EQ(read_text(list), review_list_text({lines[1], lines[3]}));

    // An entry added by hand since the list was read stays; only what was resolved goes.
    write_text(list, read_text(list) + "hand-written note\n");
    remove_from_review_list(list, entries, {lines[3]});
    EXPECT_EQ(read_text(list), review_list_text({lines[1], "hand-written note"}));

    remove_from_review_list(list, entries, {lines[1], "hand-written note"});
    // Once no entry is left the file goes too, instead of staying behind with a heading only.
    EXPECT_FALSE(fs::exists(list));

    // Gone meanwhile: what was read before stands in for it.
    remove_from_review_list(list, entries, {lines[0]});
    EXPECT_EQ(read_text(list), review_list_text({lines[1], lines[2], lines[3]}));
}

// In a shared folder another user may put a link to a file of the user's in place of the list
// while the review window is open: its lines are never read into the list written back, and a
// FIFO or a huge file in its place is refused without waiting or reading it.
TEST(ReviewList, AListSwappedForALinkOrAFifoIsNotReadAndTheLinkedFileStays) {
    if (const std::string why = symlinks_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    Sandbox box;
    const fs::path list = box / "Tiltora - Needs Review.txt";
    const std::vector<std::string> lines{unsure_line("a.jpg", "80.0", "180°"),
                                         failed_line("b.jpg")};
    write_review_list(list, lines);
    const auto entries = read_review_list(list);
    const fs::path secret = box / "secret.txt";
    write_text(secret, "private line one\nprivate line two\n");
    fs::remove(list);
    fs::create_symlink(secret, list);
    EXPECT_THROW(read_review_list(list), std::runtime_error);
    remove_from_review_list(list, entries, {lines[0]});
    EXPECT_FALSE(fs::is_symlink(list));
    EXPECT_EQ(read_text(list), review_list_text({lines[1]}));
    EXPECT_EQ(read_text(secret), "private line one\nprivate line two\n");
#ifndef _WIN32
    fs::remove(list);
    ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
    EXPECT_THROW(read_review_list(list), std::runtime_error);
    fs::remove(list);
    { std::ofstream sparse(list); }
    fs::resize_file(list, std::uint64_t{2} << 30);
    EXPECT_THROW(read_review_list(list), std::runtime_error);
#endif
}

TEST(ReviewList, NamesMapToThePhotosOfTheFolder) {
    Sandbox box;
    make_edge_bands_photo(box / "b.jpg", {});
    make_edge_bands_photo(box / "A.PNG", {});
    write_text(box / "notes.txt", "x");
    const auto photos = photos_by_listed_name(box.path());
    ASSERT_EQ(photos.size(), 2u);
    EXPECT_EQ(photos.at("b.jpg"), box / "b.jpg");
    EXPECT_EQ(photos.at("A.PNG"), box / "A.PNG");
    // Names that no listing gives never reach a file: other folders, the list itself.
    EXPECT_EQ(photos.count("../b.jpg"), 0u);
    EXPECT_EQ(photos.count("notes.txt"), 0u);
}

TEST(Thumbnail, ShowsThePhotoAsDisplayedAtTheRequestedSize) {
    Sandbox box;
    // A 1600 × 800 JPEG with a bright left half: at 1/8 scale 200 × 100, then to 96 × 48.
    RgbPicture wide(1600, 800, 20);
    wide.fill(0, 0, 800, 800, 230);
    for (const std::string ext : {".jpg", ".png", ".tif", ".bmp"}) {
        SCOPED_TRACE(ext);
        save_picture(box / ("wide" + ext), wide);
        const PhotoThumbnail made = read_thumbnail(box / ("wide" + ext), 96);
        ASSERT_TRUE(made.identity);
        // The identity tells which state of the file the thumbnail shows. A later turn is given it
        // and refuses the photo if it no longer matches.
        EXPECT_EQ(*made.identity, *platform::file_identity(box / ("wide" + ext)));
        const Thumbnail& t = made.thumbnail;
        ASSERT_EQ(t.width, 96);
        ASSERT_EQ(t.height, 48);
        ASSERT_EQ(t.rgb.size(), 96u * 48u * 3u);
        // Three bytes per pixel, row by row: row 24, column 10 is pixel 24 × 96 + 10 = 2314, its
        // first byte at 6942. The edge between bright and dark lies at column 48, well away from
        // both samples, so blur from scaling does not reach them.
        EXPECT_GT(t.rgb[(24 * 96 + 10) * 3], 200);  // left: bright
        EXPECT_LT(t.rgb[(24 * 96 + 85) * 3], 50);   // right: dark
    }
    // Never scaled up.
    save_picture(box / "small.png", RgbPicture(30, 20, 100));
    const Thumbnail small = read_thumbnail(box / "small.png", 96).thumbnail;
    EXPECT_EQ(small.width, 30);
    EXPECT_EQ(small.height, 20);
}

TEST(Thumbnail, AppliesTheExifOrientationAndRefusesDamage) {
    Sandbox box;
    make_edge_bands_photo(box / "plain.jpg", {0, 240, 0, 0});
    std::vector<std::uint8_t> bytes = read_bytes(box / "plain.jpg");
    // Orientation 6 (turn clockwise to display): the stored left band shows at the top.
    const std::vector<std::uint8_t> exif{
        0xFF, 0xE1, 0,    34,   'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
        0,    1,    0x01, 0x12, 0,   3,   0,   0,   0, 1, 0,   6,   0, 0,  0, 0, 0, 0};
    bytes.insert(bytes.begin() + 2, exif.begin(), exif.end());
    const Thumbnail t = make_thumbnail(bytes, 40);
    ASSERT_EQ(t.width, 40);
    ASSERT_EQ(t.height, 40);
    EXPECT_GT(t.rgb[(2 * 40 + 20) * 3], 200);  // top middle: the band
    EXPECT_LT(t.rgb[(20 * 40 + 2) * 3], 60);   // left middle: background

    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + bytes.size() / 2);
    EXPECT_THROW(make_thumbnail(cut, 40), std::runtime_error);
    EXPECT_THROW(make_thumbnail(std::vector<std::uint8_t>{1, 2, 3}, 40), std::runtime_error);
}

TEST(ReviewTurn, TurnsOnlyThePhotoThatWasSeen) {
    ASSERT_TRUE(probe_jpegtran());
    Sandbox box;
    const fs::path photo = box / "left.jpg";
    make_edge_bands_photo(photo, {0, 240, 0, 0});
    const auto seen = *platform::file_identity(photo);
    turn_reviewed_photo(photo, seen, 90);
    const Bands turned = measure_edge_bands(photo);
    EXPECT_GT(turned.top, 200);
    EXPECT_LT(turned.left, 60);

    // Changed since it was seen (here: the turn above): refused, byte for byte as it was.
    const auto before = read_bytes(photo);
    try {
        turn_reviewed_photo(photo, seen, 90);
        ADD_FAILURE() << "a changed photo was turned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), REVIEW_PHOTO_CHANGED_MESSAGE);
    }
    EXPECT_EQ(read_bytes(photo), before);
}

// Applies `turns` on `threads` threads and waits until it is over: the outcomes in the order
// they came, and the last progress.
std::pair<std::vector<ReviewOutcome>, ReviewApply::Progress> apply_all(
    const fs::path& list, const std::vector<ReviewEntry>& entries,
    const std::vector<ReviewTurn>& turns, std::size_t threads) {
    std::vector<ReviewOutcome> outcomes;
    ReviewApply apply(list, entries, turns, threads);
    for (int i = 0; i < 3000; ++i) {
        auto progress = apply.poll();
        outcomes.insert(outcomes.end(), progress.outcomes.begin(), progress.outcomes.end());
        if (progress.over)
            return {outcomes, progress};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {outcomes, {}};
}

TEST(ReviewJobs, ThumbnailsReportChangesAfterTheListAndApplyUpdatesTheList) {
    ASSERT_TRUE(probe_jpegtran());
    RunSandbox run;
    const fs::path folder = run.folder;
    make_edge_bands_photo(folder / "a.jpg", {0, 240, 0, 0});
    make_edge_bands_photo(folder / "b.png", {0, 0, 240, 0});
    make_edge_bands_photo(folder / "c.jpg", {0, 0, 0, 240});
    write_bytes(folder / "d.jpg", {0xFF, 0xD8, 0xFF});
    const fs::path list = folder / "Tiltora - Needs Review.txt";
    const std::vector<std::string> lines{
        unsure_line("a.jpg", "60.0", "90° clockwise"), unsure_line("b.png", "60.0", "180°"),
        unsure_line("c.jpg", "60.0", "90° counter-clockwise"), failed_line("d.jpg")};
    write_review_list(list, lines);
    const auto list_time = latest_time(*platform::file_identity(list));
    // c.jpg is saved again after the list was written.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    make_edge_bands_photo(folder / "c.jpg", {0, 0, 0, 240});

    const std::vector<fs::path> photos{folder / "a.jpg", folder / "b.png", folder / "c.jpg",
                                       folder / "d.jpg"};
    std::vector<ThumbnailResult> results(photos.size());
    {
        ThumbnailMaker maker(photos, 64, list_time, 2);
        maker.prefer_from(2);
        for (int i = 0; i < 3000 && !maker.done(); ++i) {
            for (auto& r : maker.take_results())
                results[r.index] = std::move(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& r : maker.take_results())
            results[r.index] = std::move(r);
        ASSERT_TRUE(maker.done());
    }
    EXPECT_EQ(results[0].state, ThumbnailResult::State::shown);
    EXPECT_EQ(results[1].state, ThumbnailResult::State::shown);
    EXPECT_EQ(results[2].state, ThumbnailResult::State::changed);
    EXPECT_EQ(results[3].state, ThumbnailResult::State::failed);
    EXPECT_FALSE(results[3].reason.empty());
    EXPECT_EQ(results[0].thumbnail.width, 64);

    // a: turned as suggested; b: turned another way than suggested, then changed before the
    // apply reached it.
    const auto entries = read_review_list(list);
    std::vector<ReviewTurn> turns{{0, photos[0], *results[0].identity, 90, lines[0]},
                                  {1, photos[1], *results[1].identity, -90, lines[1]}};
    make_edge_bands_photo(folder / "b.png", {0, 0, 240, 0});
    set_file_times(folder / "b.png", {0, 0});
    const auto b_before = read_bytes(folder / "b.png");
    const auto [outcomes, last] = apply_all(list, entries, turns, 3);
    ASSERT_TRUE(last.over);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].done);
    EXPECT_FALSE(outcomes[1].done);
    EXPECT_EQ(outcomes[1].reason, REVIEW_PHOTO_CHANGED_MESSAGE);
    EXPECT_EQ(last.finished, 2u);
    EXPECT_TRUE(last.list_failure.empty());
    EXPECT_GT(measure_edge_bands(photos[0]).top, 200);
    EXPECT_EQ(read_bytes(folder / "b.png"), b_before);
    EXPECT_EQ(read_text(list), review_list_text({lines[1], lines[2], lines[3]}));
    wait_for_review_threads();
}

// Apply reads the photos ahead side by side but turns them one at a time, in order, each once:
// a photo chosen twice is turned by the first choice and refused by the second, whichever thread
// read it, since the first turn made it another file; with one thread or several, the outcome is
// the same.
TEST(ReviewJobs, ApplyReadsAheadButTurnsInOrderAndOnce) {
    ASSERT_TRUE(probe_jpegtran());
    for (const std::size_t threads : {1u, 2u, 5u}) {
        SCOPED_TRACE(threads);
        RunSandbox run;
        const fs::path folder = run.folder;
        for (const char* name : {"a.jpg", "b.jpg", "d.png", "e.jpg"})
            make_edge_bands_photo(folder / name, {0, 240, 0, 0});
        const auto d_before = read_bytes(folder / "d.png");
        std::vector<std::string> lines;
        std::vector<ReviewTurn> turns;
        const std::vector<std::pair<const char*, int>> chosen{
            {"a.jpg", 90}, {"b.jpg", 90}, {"b.jpg", 90}, {"d.png", 0}, {"e.jpg", 90}};
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            const auto& [name, correction] = chosen[k];
            lines.push_back(unsure_line(name, "60.0", "90° clockwise"));
            turns.push_back({k, folder / name, *platform::file_identity(folder / name), correction,
                             lines.back()});
        }
        const fs::path list = folder / "Tiltora - Needs Review.txt";
        write_review_list(list, lines);
        const auto [outcomes, last] = apply_all(list, read_review_list(list), turns, threads);
        ASSERT_TRUE(last.over);
        ASSERT_EQ(outcomes.size(), chosen.size());
        for (std::size_t k = 0; k < outcomes.size(); ++k) {
            EXPECT_EQ(outcomes[k].index, k);
            EXPECT_EQ(outcomes[k].done, k != 2) << outcomes[k].reason;
        }
        EXPECT_EQ(outcomes[2].reason, REVIEW_PHOTO_CHANGED_MESSAGE);
        for (const char* name : {"a.jpg", "b.jpg", "e.jpg"})
            EXPECT_GT(measure_edge_bands(folder / name).top, 200) << name;
        EXPECT_EQ(read_bytes(folder / "d.png"), d_before);
        EXPECT_EQ(read_text(list), review_list_text({lines[2]}));
        wait_for_review_threads();
    }
}

}  // namespace
}  // namespace tiltora::test
