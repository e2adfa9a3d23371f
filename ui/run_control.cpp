// The window's side of a run: the Start button's handler, the details log and the finished
// dialog.
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <system_error>
#include <thread>

#include "engine/constants.h"
#include "ui/app.h"
#include "ui/dialogs.h"
#include "ui/finished_dialog.h"
#include "ui/flat_button.h"
#include "ui/progress_bar.h"
#include "ui/qt_path.h"
#include "ui/text_variable.h"
#include "ui/window_observer.h"

namespace tiltora {

namespace {

// Threads of runs that have not yet returned. A plain atomic of static storage: the threads may
// outlive every window, and it needs no destruction.
std::atomic<int> active_runs{0};

const QString READY_FACE = QStringLiteral("✦   Start Auto-Rotate   →");
const QString WORKING_FACE = QStringLiteral("WORKING…");

bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace

bool run_in_progress() noexcept {
    return active_runs.load() > 0;
}

void App::show_ready_face() {
    run_btn->setText(READY_FACE);
}

void App::show_working_face() {
    run_btn->setEnabled(false);
    run_btn->setText(WORKING_FACE);
}

void App::start() {
    if (running.load())
        return;

    const QString text = source_var->get().trimmed();
    const std::filesystem::path folder = to_path(text);
    if (text.isEmpty() || !is_folder(folder)) {
        dialogs_.show_error(this, QString::fromUtf8(APP_NAME.data(), APP_NAME.size()),
                            QStringLiteral("Please choose the folder that contains your "
                                           "scanned photos."));
        return;
    }
    if (!dialogs_.ask_yes_no(this, QStringLiteral("Ready to rotate?"),
                             QStringLiteral("Tiltora will rotate photos directly in the folder "
                                            "you selected. JPEG photos are rotated with no "
                                            "quality loss. Photos the program is unsure about "
                                            "are left unchanged.\n\nContinue?"))) {
        return;
    }
    // The question ran an event loop of its own: a click queued meanwhile may have started a run.
    if (running.exchange(true))
        return;

    show_working_face();
    progress->set(0.0);
    _show_status_line();
    status_var->set(QStringLiteral("Getting ready…"));
    details->setReadOnly(false);
    details->clear();
    details->setReadOnly(true);

    // The thread owns a share of the observer, so the observer outlives a window closed during
    // the run. Detached: closing the window ends the program without waiting for the run.
    active_runs.fetch_add(1);
    try {
        std::thread([observer = observer_, folder = folder, environment = setup_.run]() mutable {
            {
                auto own_observer = std::move(observer);
                auto own_folder = std::move(folder);
                auto own_environment = std::move(environment);
                worker(own_folder, *own_observer, own_environment);
            }
            active_runs.fetch_sub(1);
        }).detach();
    } catch (const std::system_error& error) {
        active_runs.fetch_sub(1);
        running.store(false);
        run_btn->setEnabled(true);
        show_ready_face();
        const QString message = QString::fromLocal8Bit(error.what());
        status_var->set(QStringLiteral("Could not finish: ") + message);
        dialogs_.show_error(this, QString::fromUtf8(APP_NAME.data(), APP_NAME.size()), message);
    }
}

void App::_show_status_line() {
    status_row_->show();
    status_label->show();
}

void App::append_detail(const QString& text) {
    details->setReadOnly(false);
    QTextCursor end(details->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text + QLatin1Char('\n'));
    details->verticalScrollBar()->setValue(details->verticalScrollBar()->maximum());
    details->setReadOnly(true);
}

void App::show_finished_with_review(const QString& summary,
                                    const std::filesystem::path& review_path) {
    auto* dialog = new FinishedDialog(this, dialogs_, summary, review_path);
    finished_ = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    dialog->setFocus();
}

}  // namespace tiltora
