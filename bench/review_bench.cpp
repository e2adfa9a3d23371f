// The review window with a long list: how long until the first screenful of thumbnails shows,
// until every thumbnail is made, and the longest the event loop went unserved meanwhile; and what
// one thumbnail of a 12-megapixel JPEG costs, from a scaled and from a full decode.
// Every listed photo is a hard link to one 4000 × 3000 JPEG, so the folder costs one photo's
// space; each link is read and decoded on its own, as separate photos would be.
// Usage: review_bench [PHOTOS] [FOLDER]   (default 2000 photos, a folder under the temp folder)
// Prints figures only.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/codec/thumbnail.h"
#include "engine/file/file_reading.h"
#include "run/review_jobs.h"
#include "run/review_list.h"
#include "run/worker.h"
#include "ui/dialogs.h"
#include "ui/program.h"
#include "ui/qt_path.h"
#include "ui/review_window.h"

namespace fs = std::filesystem;
using namespace tiltora;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    apply_appearance(application);
    const int count = argc > 1 ? std::stoi(argv[1]) : 2000;
    const fs::path folder =
        argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tiltora-review-bench";
    fs::remove_all(folder);
    fs::create_directories(folder);

    // A photo with detail everywhere, so that entropy decoding costs what a real photo's does.
    QImage picture(4000, 3000, QImage::Format_RGB888);
    for (int y = 0; y < picture.height(); ++y) {
        uchar* row = picture.scanLine(y);
        for (int x = 0; x < picture.width(); ++x) {
            const unsigned h = static_cast<unsigned>(x * 7919 + y * 104729) * 2654435761u;
            row[3 * x] = static_cast<uchar>((x / 4 + (h >> 28)) & 0xFF);
            row[3 * x + 1] = static_cast<uchar>((y / 3 + (h >> 26)) & 0xFF);
            row[3 * x + 2] = static_cast<uchar>(((x + y) / 8 + (h >> 29)) & 0xFF);
        }
    }
    const fs::path source = folder / "source.jpg.original";
    picture.save(to_qstring(source), "JPEG", 90);
    const auto bytes = read_whole_file(source);
    std::printf("photo: 4000 x 3000 JPEG, %zu bytes; %d listed; %d threads for thumbnails\n",
                bytes.size(), count, std::clamp(QThread::idealThreadCount(), 1, 4));

    // One thumbnail at the window's size, scaled and full decode, medians of 9.
    std::vector<double> scaled_ms, full_ms;
    for (int i = 0; i < 9; ++i) {
        QElapsedTimer t;
        t.start();
        (void)make_thumbnail(bytes, ReviewWindow::THUMB);
        scaled_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        t.restart();
        (void)detail::decode_any(bytes);
        full_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    std::printf("one thumbnail (%d px, 1/8 DCT scale): %.1f ms; full decode alone: %.1f ms\n",
                ReviewWindow::THUMB, median(scaled_ms), median(full_ms));

    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        const std::string name = "photo" + std::to_string(10000 + i) + ".jpg";
        fs::create_hard_link(source, folder / name);
        lines.push_back(name +
                        "    (program confidence: 61.0%; suggested orientation: 90° "
                        "clockwise)");
    }
    const fs::path list = folder / std::string(REVIEW_LIST_NAME);
    write_review_list(list, lines);

    QElapsedTimer clock;
    clock.start();
    SystemDialogs dialogs;
    ReviewWindow window(list, dialogs);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
    const double shown_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;

    // The longest wait of a 5 ms timer: how long the event loop was kept from the user.
    qint64 last = clock.nsecsElapsed(), longest = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start(5);
    const auto visible_ready = [&] {
        const QListView* view = window.list_view;
        for (int y = 1; y < view->viewport()->height(); y += 20) {
            const QModelIndex at = view->indexAt(QPoint(8, y));
            if (at.isValid() &&
                window.rows()[static_cast<std::size_t>(at.row())].thumbnail.isNull())
                return false;
        }
        return true;
    };
    while (!visible_ready())
        QTest::qWait(1);
    const double first_screen_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    // Half-way down the list meanwhile: the rows in view come first.
    window.list_view->scrollTo(window.list_view->model()->index(count / 2, 0),
                               QAbstractItemView::PositionAtTop);
    const qint64 scrolled = clock.nsecsElapsed();
    while (!visible_ready())
        QTest::qWait(1);
    const double after_scroll_ms = static_cast<double>(clock.nsecsElapsed() - scrolled) / 1e6;
    while (!window.thumbnails_done())
        QTest::qWait(5);
    const double all_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    std::printf("window shown: %.0f ms; first screenful of thumbnails: %.0f ms\n", shown_ms,
                first_screen_ms);
    std::printf("after a jump to the middle: %.0f ms; all %d thumbnails: %.1f s (%.1f ms each)\n",
                after_scroll_ms, count, all_ms / 1000, all_ms / count);
    std::printf("longest the event loop went unserved while loading: %.1f ms\n",
                static_cast<double>(longest) / 1e6);
    window.close();
    while (review_work_in_progress())
        QTest::qWait(5);
    fs::remove_all(folder);
    return 0;
}
