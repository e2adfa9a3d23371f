// The review window on a real run's list: from the finished dialog to photos turned by keyboard
// choices, photos that changed meanwhile, the list left afterwards, and closing during Apply.
#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QTest>
#include <chrono>
#include <memory>
#include <thread>

#include "run/review_format.h"
#include "run/review_jobs.h"
#include "run/review_list.h"
#include "tests/support/sandbox.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/check_box.h"
#include "ui/finished_dialog.h"
#include "ui/flat_button.h"
#include "ui/qt_path.h"
#include "ui/review_window.h"
#include "ui/run_controller.h"
#include "ui/text_variable.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;
using Stage = ReviewRow::Stage;

// The edge of the photo, as it is displayed, on which make_left_band_photo's bright band lies.
std::string band_side(const fs::path& photo) {
    QImageReader reader(to_qstring(photo));
    // Applies the orientation stored in the file, so a photo turned by its tag and one turned in
    // its pixels give the same answer.
    reader.setAutoTransform(true);
    // One byte per pixel, so the sums below can read brightness straight from the scan lines.
    const QImage image = reader.read().convertToFormat(QImage::Format_Grayscale8);
    const int w = image.width(), h = image.height();
    // Average brightness of a rectangle whose right and lower bounds are excluded. The lower limit
    // of 1 for the divisor guards against an empty rectangle, as in a picture less than 10 pixels
    // wide, where w / 10 is 0.
    const auto mean = [&](int x0, int y0, int x1, int y1) {
        long sum = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x)
                sum += image.constScanLine(y)[x];
        }
        return sum / std::max(1L, static_cast<long>(x1 - x0) * (y1 - y0));
    };
    // Samples the outer tenth of each edge, but only its middle third, because a band along one
    // edge also covers the corners of its neighbours. At 300 by 300 the left sample is x 0 to 29,
    // y 100 to 199. On a tie the first entry wins, so a photo that cannot be read gives "left",
    // which fails the tests that expect a turned photo.
    const std::pair<long, std::string> sides[] = {
        {mean(0, h / 3, w / 10, 2 * h / 3), "left"},
        {mean(w / 3, 0, 2 * w / 3, h / 10), "top"},
        {mean(w - w / 10, h / 3, w, 2 * h / 3), "right"},
        {mean(w / 3, h - h / 10, 2 * w / 3, h), "bottom"}};
    return std::max_element(std::begin(sides), std::end(sides))->second;
}

std::string unsure_line(const std::string& name, const std::string& percent) {
    return review_format::unsure_line(name, percent, "90° clockwise");
}

// A window whose runs read the padded fixture model; photos the model is unsure about, leaning
// to a quarter turn clockwise (a slightly brighter left band).
class ReviewWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The setup must be complete before the App is built from it. With the model file in place
        // nothing has to be fetched, and the address leads back to this machine in case something
        // tries.
        setup.run.model.model_file = copy_model_into(box.path());
        setup.run.model.url = "http://127.0.0.1:9/never-fetched";
        photos = box / "photos";
        fs::create_directory(photos);
        app = std::make_unique<App>(dialogs, setup);
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }
    void TearDown() override {
        // No thread of a run or a review may outlive the test executable's teardown.
        EXPECT_TRUE(
            wait_until([] { return !run_in_progress() && !review_work_in_progress(); }, 60000));
        // The window is taken down only after the wait, while the dialogs it was built on still
        // exist.
        app.reset();
    }

    void unsure_photo(const std::string& name, int lean = 30) {
        make_left_band_photo(photos / name, 90, 90 + lean, 300);
    }

    // Runs the folder and opens the review window from the finished dialog.
    ReviewWindow* run_and_review() {
        app->source_var()->set(to_qstring(photos));
        app->start();
        // Both conditions are needed: the dialog must be there to be clicked and the run must have
        // ended.
        EXPECT_TRUE(wait_until([&] { return app->finished_dialog() && !app->running(); }));
        // ASSERT cannot be used in a function that returns a value, so failure is reported as null
        // and callers have to check for it.
        if (!app->finished_dialog())
            return nullptr;
        return open_review();
    }
    ReviewWindow* open_review() {
        app->finished_dialog()->review_btn()->click();
        EXPECT_TRUE(wait_until([&] { return !app->finished_dialog() && review_window(); }));
        ReviewWindow* window = review_window();
        if (window) {
            // Tests look at stages and thumbnails straight after this call, so the background
            // loading has to be over.
            EXPECT_TRUE(wait_until([&] { return window->thumbnails_done(); }));
        }
        return window;
    }
    void key(ReviewWindow* window, Qt::Key k) { QTest::keyClick(window->list_view, k); }
    // apply() only starts the work, so the files and the list may be examined only after
    // applying() has turned false.
    void apply_and_wait(ReviewWindow* window) {
        ASSERT_TRUE(window->apply());
        ASSERT_TRUE(wait_until([&] { return !window->applying(); }));
    }
    fs::path list() const { return photos / std::string(REVIEW_LIST_NAME); }

    // Members are destroyed from the last to the first: the App goes before the dialogs it uses,
    // the sandbox last.
    Sandbox box;
    App::Setup setup;
    fs::path photos;
    ScriptedDialogs dialogs;
    std::unique_ptr<App> app;
};

TEST_F(ReviewWindowTest, KeyboardChoicesTurnTheRightFilesAndRewriteTheList) {
    // The names sort alphabetically, so row 0 is a and row 5 is f throughout the test.
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"})
        unsure_photo(name);
    write_bytes(photos / "f.jpg", {0xFF, 0xD8, 0xFF});  // fails in the run
    ReviewWindow* window = run_and_review();
    ASSERT_TRUE(window);
    // Kept because Apply rewrites the file; the end of the test looks up an old line in it.
    const std::string before = read_text(list());
    ASSERT_EQ(window->rows().size(), 6u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(window->rows()[i].stage, Stage::ready) << i;
        EXPECT_EQ(window->rows()[i].entry.suggestion, 90);
        EXPECT_FALSE(window->rows()[i].thumbnail.isNull());
    }
    EXPECT_EQ(window->rows()[5].stage, Stage::inactive);
    EXPECT_FALSE(window->rows()[5].note.isEmpty());

    // a: Enter (as suggested); b: 3 (half turn); c: 4, then Space (left as it is); d: 1 (already
    // upright: no turn, off the list); e: nothing. Each choice moves to the next photo.
    key(window, Qt::Key_Return);
    key(window, Qt::Key_3);
    key(window, Qt::Key_4);
    key(window, Qt::Key_Up);
    key(window, Qt::Key_Space);
    key(window, Qt::Key_1);
    key(window, Qt::Key_Down);
    key(window, Qt::Key_Return);  // f: failed, nothing to choose
    EXPECT_EQ(window->rows()[0].choice, 90);
    EXPECT_EQ(window->rows()[1].choice, 180);
    EXPECT_EQ(window->rows()[2].choice, std::nullopt);
    // A choice of 0 is not the same as none: it takes the photo off the list without a turn, while
    // a row without a choice stays listed.
    EXPECT_EQ(window->rows()[3].choice, 0);
    EXPECT_EQ(window->rows()[4].choice, std::nullopt);
    EXPECT_EQ(window->rows()[5].choice, std::nullopt);

    const auto c_bytes = read_bytes(photos / "c.jpg");
    const auto d_bytes = read_bytes(photos / "d.jpg");
    const auto f_bytes = read_bytes(photos / "f.jpg");
    apply_and_wait(window);
    // The band starts on the left, so a quarter turn clockwise brings it to the top and a half
    // turn to the right.
    EXPECT_EQ(band_side(photos / "a.jpg"), "top");
    EXPECT_EQ(band_side(photos / "b.jpg"), "right");
    EXPECT_EQ(read_bytes(photos / "c.jpg"), c_bytes);
    EXPECT_EQ(read_bytes(photos / "d.jpg"), d_bytes);
    EXPECT_EQ(read_bytes(photos / "f.jpg"), f_bytes);
    // The six rows add up: a and b turned, d upright, and c, e and f left.
    EXPECT_EQ(window->status_text().toStdString(),
              "2 photos turned. 1 marked as upright. 3 left for review.");

    // The list holds the lines the run wrote for c, e and f, byte for byte.
    const auto lines = [&] {
        std::vector<std::string> kept;
        for (const std::size_t i : {2u, 4u, 5u})
            kept.push_back(window->rows()[i].entry.line);
        return kept;
    }();
    EXPECT_EQ(read_text(list()), review_list_text(lines));
    // Searching with the line end shows that c's entry stood in the run's own list as a whole
    // line.
    EXPECT_NE(before.find(lines[0] + std::string(LINE_END)), std::string::npos);

    // The rest can be dealt with in the same window; an empty list is deleted.
    window->list_view->setCurrentIndex(window->list_view->model()->index(2, 0));
    key(window, Qt::Key_Return);
    key(window, Qt::Key_Down);
    key(window, Qt::Key_2);
    apply_and_wait(window);
    EXPECT_EQ(band_side(photos / "c.jpg"), "top");
    EXPECT_EQ(band_side(photos / "e.jpg"), "top");
    EXPECT_EQ(read_text(list()), review_list_text({lines[2]}));
    EXPECT_EQ(window->status_text().toStdString(), "2 photos turned. 1 left for review.");
}

// After a run of a tree, one window holds the lists of all its folders: each row names its
// folder, and each photo chosen is turned and taken off the list of its own folder.
TEST_F(ReviewWindowTest, TheListsOfATreeAreReviewedInOneWindow) {
    fs::create_directories(photos / "2019" / "Summer");
    unsure_photo("a.jpg");
    unsure_photo("2019/b.jpg");
    unsure_photo("2019/Summer/c.jpg");
    app->subfolders_box()->setChecked(true);
    ReviewWindow* window = run_and_review();
    ASSERT_TRUE(window);
    const fs::path in_2019 = photos / "2019" / std::string(REVIEW_LIST_NAME);
    const fs::path in_summer = photos / "2019" / "Summer" / std::string(REVIEW_LIST_NAME);
    EXPECT_EQ(window->review_paths(), (std::vector<fs::path>{list(), in_2019, in_summer}));
    const std::string root_list = read_text(list());
    ASSERT_EQ(window->rows().size(), 3u);
    EXPECT_EQ(window->rows()[0].folder, "");
    const QString sep = QString::fromStdString(SEP);
    EXPECT_EQ(window->rows()[1].folder, "2019" + sep);
    EXPECT_EQ(window->rows()[2].folder, "2019" + sep + "Summer" + sep);
    const QString shown =
        window->list_view->model()->data(window->list_view->model()->index(2, 0)).toString();
    EXPECT_TRUE(shown.startsWith("2019" + sep + "Summer" + sep + "c.jpg")) << shown.toStdString();
    for (const ReviewRow& row : window->rows())
        EXPECT_EQ(row.stage, Stage::ready);

    // b as suggested, c already upright; a stays.
    window->list_view->setCurrentIndex(window->list_view->model()->index(1, 0));
    key(window, Qt::Key_Return);
    key(window, Qt::Key_1);
    apply_and_wait(window);
    EXPECT_EQ(band_side(photos / "2019" / "b.jpg"), "top");
    EXPECT_EQ(window->status_text().toStdString(),
              "1 photo turned. 1 marked as upright. 1 left for review.");
    EXPECT_FALSE(fs::exists(in_2019));
    EXPECT_FALSE(fs::exists(in_summer));
    EXPECT_EQ(read_text(list()), root_list);
}

TEST_F(ReviewWindowTest, APhotoChangedSinceTheRunOrSinceItWasShownIsRefused) {
    for (const char* name : {"early.jpg", "late.jpg", "same.jpg"})
        unsure_photo(name);
    // Started by hand instead of with run_and_review, because a photo has to change between the
    // end of the run and the opening of the window.
    app->source_var()->set(to_qstring(photos));
    app->start();
    ASSERT_TRUE(wait_until([&] { return app->finished_dialog() && !app->running(); }));
    // Saved again after the run, before the window opens: offered for nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unsure_photo("early.jpg", 40);
    ReviewWindow* window = open_review();
    ASSERT_TRUE(window);
    ASSERT_EQ(window->rows().size(), 3u);
    EXPECT_EQ(window->rows()[0].stage, Stage::inactive);
    EXPECT_EQ(window->rows()[0].note, QString::fromUtf8(REVIEW_PHOTO_CHANGED_MESSAGE.data()));
    key(window, Qt::Key_Return);
    // Enter on an inactive row must leave it without a choice.
    EXPECT_EQ(window->rows()[0].choice, std::nullopt);

    // Saved again after it was shown, with its old times put back: refused at Apply.
    window->choose(1, 90);
    window->choose(2, 90);
    // With the old times put back, a comparison of times alone would miss the change, so the
    // refusal has to come from something else about the file.
    const auto times = file_times(photos / "late.jpg");
    unsure_photo("late.jpg", 40);
    set_file_times(photos / "late.jpg", times);
    const auto early_bytes = read_bytes(photos / "early.jpg");
    const auto late_bytes = read_bytes(photos / "late.jpg");
    const std::string early_line = window->rows()[0].entry.line;
    const std::string late_line = window->rows()[1].entry.line;
    apply_and_wait(window);
    // Refused is the outcome of an attempted turn; the early photo was inactive from the start and
    // was not attempted.
    EXPECT_EQ(window->rows()[1].stage, Stage::refused);
    EXPECT_EQ(window->rows()[1].note, QString::fromUtf8(REVIEW_PHOTO_CHANGED_MESSAGE.data()));
    EXPECT_EQ(window->rows()[2].stage, Stage::done);
    EXPECT_EQ(read_bytes(photos / "early.jpg"), early_bytes);
    EXPECT_EQ(read_bytes(photos / "late.jpg"), late_bytes);
    EXPECT_EQ(band_side(photos / "same.jpg"), "top");
    // A refused photo keeps its entry, so the user can come back to it.
    EXPECT_EQ(read_text(list()), review_list_text({early_line, late_line}));
    // The refused photo is counted twice, as not turned and among the 2 left: 1 turned and 2 left
    // make the three rows.
    EXPECT_EQ(window->status_text().toStdString(),
              "1 photo turned. 1 could not be turned. 2 left for review.");
}

TEST_F(ReviewWindowTest, AHandEditedListIsShownAndWhatCannotBeReadIsKept) {
    unsure_photo("here.jpg");
    const std::vector<std::string> lines{"a note the user typed", unsure_line("gone.jpg", "50.0"),
                                         unsure_line("here.jpg", "50.0"),
                                         unsure_line("../here.jpg", "50.0")};
    write_text(list(), "\xEF\xBB\xBF" + lines[0] + "\r\n" + lines[1] + "\r\n\r\n" + lines[2] +
                           "\r\n" + lines[3]);
    ReviewWindow* window = open_review_window(app.get(), list(), dialogs);
    ASSERT_TRUE(wait_until([&] { return window->thumbnails_done(); }));
    ASSERT_EQ(window->rows().size(), 4u);
    EXPECT_EQ(window->rows()[0].entry.kind, ReviewEntry::Kind::unreadable);
    EXPECT_EQ(window->rows()[0].stage, Stage::inactive);
    EXPECT_EQ(window->rows()[1].stage, Stage::inactive);
    EXPECT_EQ(window->rows()[1].note, "The photo is not in the folder any more.");
    EXPECT_EQ(window->rows()[2].stage, Stage::ready);
    EXPECT_EQ(window->rows()[3].stage, Stage::inactive);  // names no photo of this folder
    window->choose(2, 90);
    apply_and_wait(window);
    EXPECT_EQ(band_side(photos / "here.jpg"), "top");
    EXPECT_EQ(read_text(list()), review_list_text({lines[0], lines[1], lines[3]}));
    window->close();
}

TEST_F(ReviewWindowTest, ClosingDuringApplyLeavesEveryPhotoOldOrNew) {
    constexpr int count = 24;
    for (int i = 0; i < count; ++i)
        make_left_band_photo(photos / ("p" + std::to_string(100 + i) + ".png"), 90, 120, 700);
    ReviewWindow* window = run_and_review();
    ASSERT_TRUE(window);
    ASSERT_EQ(window->rows().size(), static_cast<std::size_t>(count));
    std::vector<std::vector<std::uint8_t>> originals;
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        originals.push_back(read_bytes(photos / ("p" + std::to_string(100 + i) + ".png")));
        lines.push_back(window->rows()[static_cast<std::size_t>(i)].entry.line);
        key(window, Qt::Key_Return);
    }
    ASSERT_TRUE(window->apply());
    ASSERT_TRUE(wait_until([&] { return window->rows()[1].stage == Stage::done; }))
        << window->rows()[1].note.toStdString() << " " << static_cast<int>(window->rows()[1].stage);
    window->close();
    ASSERT_TRUE(wait_until([] { return !review_work_in_progress(); }));
    EXPECT_EQ(review_window(), nullptr);

    std::vector<std::string> left;
    int turned = 0;
    for (int i = 0; i < count; ++i) {
        const fs::path photo = photos / ("p" + std::to_string(100 + i) + ".png");
        SCOPED_TRACE(photo.filename().string());
        if (read_bytes(photo) == originals[static_cast<std::size_t>(i)]) {
            left.push_back(lines[static_cast<std::size_t>(i)]);
        } else {
            EXPECT_EQ(band_side(photo), "top");
            ++turned;
        }
        EXPECT_FALSE(fs::exists(photos / ("p" + std::to_string(100 + i) + ".__kvturn_tmp__.png")));
    }
    EXPECT_GE(turned, 2);
    EXPECT_LT(turned, count);  // stopped, not run to the end
    EXPECT_EQ(read_text(list()), review_list_text(left));
}

}  // namespace
}  // namespace tiltora::test

namespace tiltora::test {
namespace {

// The default view draws each photo as it is beside the photo as suggested; a click on either
// picture, or on the pill, chooses; the hint names "1–4" only when four pictures are drawn.
TEST_F(ReviewWindowTest, PicturesAndThePillChooseByClick) {
    unsure_photo("a.jpg");
    unsure_photo("b.jpg");
    ReviewWindow* window = run_and_review();
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QWidget* viewport = window->list_view->viewport();
    const auto click = [&](const QRect& at) {
        ASSERT_FALSE(at.isEmpty());
        QTest::mouseClick(viewport, Qt::LeftButton, {}, at.center());
    };
    EXPECT_FALSE(window->all_four());
    EXPECT_FALSE(window->hint_label->text().contains("1–4"));
    EXPECT_TRUE(window->hint_label->text().contains("Click a picture"));
    EXPECT_FALSE(window->picture_rect(0, 1).isEmpty());
    EXPECT_TRUE(window->picture_rect(0, 2).isEmpty());

    click(window->pill_rect(0));
    EXPECT_EQ(window->rows()[0].choice, 90);
    click(window->pill_rect(0));
    EXPECT_EQ(window->rows()[0].choice, std::nullopt);
    click(window->picture_rect(1, 1));
    EXPECT_EQ(window->rows()[1].choice, 90);
    click(window->picture_rect(1, 0));
    EXPECT_EQ(window->rows()[1].choice, std::nullopt);

    window->set_all_four(true);
    EXPECT_TRUE(window->hint_label->text().contains("1–4"));
    click(window->picture_rect(0, 2));
    EXPECT_EQ(window->rows()[0].choice, 180);
    click(window->picture_rect(0, 0));
    EXPECT_EQ(window->rows()[0].choice, 0);

    // Apply says in the main window what it did.
    window->choose(0, 90);
    apply_and_wait(window);
    EXPECT_EQ(app->status_var()->get(), "Review applied: 1 photo turned. 1 left for review.");
    EXPECT_TRUE(
        app->details()->toPlainText().endsWith("Review: 1 photo turned. 1 left for review.\n"))
        << app->details()->toPlainText().toStdString();
}

// Escape closes the window; with choices not yet applied it asks first.
TEST_F(ReviewWindowTest, EscapeClosesAndUnappliedChoicesAreAskedAbout) {
    unsure_photo("a.jpg");
    ReviewWindow* window = run_and_review();
    ASSERT_TRUE(window);
    // Enter presses the focused button (here Apply, with nothing chosen yet).
    window->apply_btn->setFocus();
    QTest::keyClick(window->apply_btn, Qt::Key_Enter);
    EXPECT_TRUE(window->status_text().startsWith("Nothing is chosen yet"))
        << window->status_text().toStdString();
    window->choose(0, 90);
    dialogs.answers = {false};
    QTest::keyClick(window->list_view, Qt::Key_Escape);
    const auto asked = dialogs.of_kind("ask");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().title, "Close without applying?");
    EXPECT_NE(review_window(), nullptr);
    dialogs.answers = {true};
    QTest::keyClick(window->list_view, Qt::Key_Escape);
    EXPECT_TRUE(wait_until([] { return review_window() == nullptr; }));

    // Nothing chosen: it closes without a question.
    app->show_finished_with_review("Done!", list());
    window = open_review();
    ASSERT_TRUE(window);
    const auto questions = dialogs.of_kind("ask").size();
    QTest::keyClick(window->list_view, Qt::Key_Escape);
    EXPECT_TRUE(wait_until([] { return review_window() == nullptr; }));
    EXPECT_EQ(dialogs.of_kind("ask").size(), questions);
}

// The rows' texts fit whole at the narrowest and widest default widths, in both views, with
// the longest wordings the program draws. ctest runs this at 150 % and 200 % too.
TEST_F(ReviewWindowTest, RowTextsFitAtEveryScale) {
    const std::string lines[] = {
        "a.jpg    (program confidence: 61.0%; suggested orientation: 90° counter-clockwise)",
        "b.jpg    (program confidence: 61.0%; suggested orientation: 90° counter-clockwise)",
        "c.jpg    (program confidence: 61.0%; suggested orientation: upside down)",
        "gone.jpg    (program confidence: 61.0%; suggested orientation: 90° clockwise)",
        "d.jpg    (could not be changed; the photo was left alone)",
    };
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
        unsure_photo(name);
    write_review_list(list(), {std::begin(lines), std::end(lines)});
    ReviewWindow* window = open_review_window(app.get(), list(), dialogs);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(wait_until([&] { return window->thumbnails_done(); }));
    window->choose(0, -90);
    window->choose(1, 180);
    for (const int width : {880, 1040}) {
        for (const bool four : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + (four ? " four" : " two"));
            window->resize(width, 660);
            window->set_all_four(four);
            ASSERT_TRUE(wait_until([&] { return window->width() == width; }));
            const int before = window->shortened_texts();
            (void)window->grab();
            EXPECT_EQ(window->shortened_texts(), before);
        }
    }
    window->close();
}

}  // namespace
}  // namespace tiltora::test
