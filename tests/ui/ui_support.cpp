/*
 * Gives window tests scripted replies to dialogs, a pixel check for the focus ring and a timed
 * wait on the event loop. A dialog method first appends a Call to `calls`, then, if it returns
 * something, takes it from the front of a queue or from `open_succeeds`. Tests fill the queues
 * before the window asks, then read the record directly or through of_kind.
 */
#include "tests/ui/ui_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QThread>
#include <QWidget>
#include <cstdlib>

#include "tests/support/sandbox.h"
#include "ui/palette.h"
#include "ui/qt_path.h"

namespace tiltora::test {

void ScriptedDialogs::show_info(QWidget*, const QString& title, const QString& text) {
    calls.push_back({"info", title, text});
}

void ScriptedDialogs::show_error(QWidget*, const QString& title, const QString& text) {
    calls.push_back({"error", title, text});
}

bool ScriptedDialogs::ask_yes_no(QWidget*, const QString& title, const QString& text) {
    calls.push_back({"ask", title, text});
    if (answers.empty())
        return true;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
}

QString ScriptedDialogs::choose_folder(QWidget*, const QString& title) {
    calls.push_back({"choose", title, {}});
    if (folders.empty())
        return {};
    QString folder = folders.front();
    folders.pop_front();
    return folder;
}

bool ScriptedDialogs::open_file(const std::filesystem::path& file) {
    calls.push_back({"open_file", {}, to_qstring(file)});
    return open_succeeds;
}

bool ScriptedDialogs::open_url(const QUrl& url) {
    calls.push_back({"open_url", {}, url.toString()});
    return open_succeeds;
}

std::vector<ScriptedDialogs::Call> ScriptedDialogs::of_kind(const QString& kind) const {
    std::vector<Call> found;
    for (const auto& call : calls) {
        if (call.kind == kind)
            found.push_back(call);
    }
    return found;
}

namespace {
// Allows a difference of 8 per channel: 100 matches 108 but not 109. Alpha is ignored.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 &&
           std::abs(a.blue() - b.blue()) <= 8;
}
}  // namespace

bool shows_focus_ring(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    const int x = image.width() / 2;
    const int y = image.height() / 2;
    const int r = image.width() - 1;
    const int b = image.height() - 1;
    // The ring is two pixels wide; on a short pill-shaped button the outer one of the two is
    // only partly covered where the curve meets the side (as with Wine's fonts), so either of the
    // two counts, on every side.
    const auto ring_at = [&](QPoint outer, QPoint inner) {
        return near(image.pixelColor(outer), palette::focus_ring) ||
               near(image.pixelColor(inner), palette::focus_ring);
    };
    return ring_at({x, 0}, {x, 1}) && ring_at({x, b}, {x, b - 1}) && ring_at({0, y}, {1, y}) &&
           ring_at({r, y}, {r - 1, y});
}

// `done` is tested before the deadline, so a timeout of 0 still gets one check.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is pending; the short sleep keeps the loop
        // from spinning.
        QThread::msleep(2);
    }
    // One more pass delivers events posted by whatever made `done` true. The condition is not
    // tested again afterwards.
    QCoreApplication::processEvents();
    return true;
}

}  // namespace tiltora::test
