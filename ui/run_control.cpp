// The window's side of a run: the Start button's handler and its faces, the stop question, the
// details log and the finished dialog. The run itself is the RunController's.
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <system_error>

#include "engine/constants.h"
#include "run/tree_undo.h"
#include "run/undo.h"
#include "ui/app.h"
#include "ui/check_box.h"
#include "ui/dialogs.h"
#include "ui/elided_label.h"
#include "ui/finished_dialog.h"
#include "ui/flat_button.h"
#include "ui/progress_bar.h"
#include "ui/qt_path.h"
#include "ui/run_controller.h"
#include "ui/text_variable.h"
#include "ui/undo_dialog.h"

namespace tiltora {

namespace {

// Each face has its spoken name set apart from it in the matching show method below, so a change
// of wording here needs the same change there.
const QString READY_FACE = QStringLiteral("✦   Start Auto-Rotate   →");
const QString WORKING_FACE = QStringLiteral("WORKING…");
const QString STOPPING_FACE = QStringLiteral("STOPPING…");

// The error_code overload makes a missing or unreadable path count as no folder instead of
// throwing. A link to a folder counts as a folder, since the check follows links.
bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace

// Ties the controller's signals to the window's widgets and dialogs. It needs controller_ and the
// connected widgets to exist, and must run once: a second call would double the connections, so
// that each log line would appear twice.
void App::_wire_run() {
    RunController* c = controller_;
    connect(c, &RunController::progress_changed, progress_, &ProgressBar::set);
    connect(c, &RunController::status_changed, status_var_, &TextVariable::set);
    connect(c, &RunController::detail_added, this, &App::append_detail);
    connect(c, &RunController::info_requested, this,
            [this](const QString& title, const QString& text) {
                dialogs_.show_info(this, title, text);
            });
    connect(c, &RunController::error_requested, this,
            [this](const QString& title, const QString& text) {
                dialogs_.show_error(this, title, text);
            });
    connect(c, &RunController::finished_with_review, this, &App::show_finished_with_review);
    // The signal carries three values while show_undo_dialog takes four; the lambda lets the
    // heading keep its default.
    connect(c, &RunController::finished_with_undo, this,
            [this](const QString& summary, const std::filesystem::path& review_path,
                   const UndoOffer& offer) { show_undo_dialog(summary, review_path, offer); });
    connect(c, &RunController::stopped_with_undo, this, &App::_show_undo_left);
    // Only the tooltip changes, and only on the working face: a signal arriving after a stop was
    // requested must not put a tip back on the stopping face, which has none.
    connect(c, &RunController::downloading_changed, this, [this](bool now) {
        if (controller_->running() && !controller_->stop_requested())
            run_btn_->setToolTip(now ? QStringLiteral("Click to stop the download")
                                     : QStringLiteral("Click to stop after the current photo"));
    });
    // The stopping face disabled the button and show_ready_face does not enable it, so that is
    // done here, whichever way the run ended.
    connect(c, &RunController::ended, this, [this] {
        run_btn_->setEnabled(true);
        show_ready_face();
        _refresh_undo_btn();
    });
}

// A screen reader says the faces' words without their decorative signs.
void App::show_ready_face() {
    run_btn_->setText(READY_FACE);
    run_btn_->setAccessibleName(QStringLiteral("Start Auto-Rotate"));
    run_btn_->setAccessibleDescription({});
    run_btn_->setToolTip({});
}

void App::show_working_face() {
    // Stays clickable: a click asks whether to stop.
    run_btn_->setEnabled(true);
    run_btn_->setText(WORKING_FACE);
    run_btn_->setAccessibleName(QStringLiteral("Working"));
    run_btn_->setAccessibleDescription(QStringLiteral("Press to stop"));
    run_btn_->setToolTip(QStringLiteral("Click to stop after the current photo"));
}

// The button stays disabled until the controller's ended signal enables it again, so a stop cannot
// be asked for twice from here.
void App::show_stopping_face() {
    run_btn_->setEnabled(false);
    run_btn_->setText(STOPPING_FACE);
    run_btn_->setAccessibleName(QStringLiteral("Stopping"));
    run_btn_->setAccessibleDescription({});
    run_btn_->setToolTip({});
}

// One button serves both purposes. While the controller is busy but not running, ask_stop returns
// at once and the click does nothing.
void App::_on_run_btn() {
    if (controller_->busy()) {
        ask_stop();
    } else {
        start();
    }
}

// Checks the folder, asks the user, starts the controller, and only then changes what the window
// remembers. A refusal at any step therefore leaves the previous run's folder and summary in
// place, so its undo can still be offered.
void App::start() {
    if (controller_->busy() || controller_->running())
        return;

    // Quotes from a pasted path are no part of it, also when Start comes before the field has
    // taken them away.
    const QString text = _without_quotes(source_var_->get().trimmed()).trimmed();
    const std::filesystem::path folder = to_path(text);
    if (text.isEmpty() || !is_folder(folder)) {
        QString message =
            QStringLiteral("Please choose the folder that contains your scanned photos.");
        // A typed path that leads nowhere gets the reason too.
        if (!text.isEmpty()) {
            std::error_code ec;
            // The order of the tests below matters: a missing path may set ec as well, so
            // not_found is tested before ec. An existing "scan.jpg" gives a regular file with ec
            // clear and reaches the last text.
            const auto kind = std::filesystem::status(folder, ec).type();
            const QString shown = QDir::toNativeSeparators(text);
            message += kind == std::filesystem::file_type::not_found
                           ? QStringLiteral("\n\nThe folder “") + shown +
                                 QStringLiteral("” was not found.")
                       : kind == std::filesystem::file_type::unknown || ec
                           ? QStringLiteral("\n\nThe folder “") + shown +
                                 QStringLiteral("” could not be opened.")
                           : QStringLiteral("\n\n“") + shown +
                                 QStringLiteral("” is a file, not a folder.");
        }
        dialogs_.show_error(this, from_utf8(APP_NAME), message);
        return;
    }
    // A tree is named as such: the user agrees to changes in every folder below this one too.
    const RunChoices choices{subfolders_box_->isChecked(), skip_checked_box_->isChecked()};
    // The wording comes from choices, not from the box again, so the scope the user agrees to is
    // the one handed to the controller.
    const QString where = choices.subfolders
                              ? QStringLiteral("in the folder you selected and in its subfolders")
                              : QStringLiteral("in the folder you selected");
    if (!dialogs_.ask_yes_no(this, QStringLiteral("Ready to rotate?"),
                             QStringLiteral("Tiltora will rotate photos directly ") + where +
                                 QStringLiteral(". JPEG photos are rotated with no quality loss. "
                                                "Photos the program is unsure about are left "
                                                "unchanged.\n\nContinue?"))) {
        return;
    }
    try {
        // The question ran an event loop of its own: a click queued meanwhile may have started a
        // run.
        if (!controller_->start(folder, choices))
            return;
    } catch (const std::system_error& error) {
        _could_not_finish(from_utf8(error.what()));
        return;
    }
    // The folder and the tree flag belong together: the flag decides whether tree_undo_size or
    // undo_size measures the folder later. The old summary goes too, or show_last_undo would
    // describe this run with the words of the one before.
    run_folder_ = folder;
    run_tree_ = choices.subfolders;
    undo_summary_.clear();
    undo_last_btn_->hide();
    show_working_face();
    progress_->set(0.0);
    _show_status_line();
    status_var_->set(QStringLiteral("Getting ready…"));
    details_->setReadOnly(false);
    details_->clear();
    details_->setReadOnly(true);
}

// Does nothing without a run or when a stop is already requested, so the question is asked once
// per stop.
void App::ask_stop() {
    if (!controller_->running() || controller_->stop_requested())
        return;
    // During the model download no photo is in hand yet: the stop ends the download.
    const QString question =
        controller_->downloading()
            ? QStringLiteral(
                  "Tiltora will stop downloading its photo recognition technology "
                  "now. No photo has been checked or changed yet; press Start to try "
                  "again later.\n\nStop now?")
            : QStringLiteral(
                  "Tiltora will stop after the photo it is working on now. Photos "
                  "already rotated stay rotated, and the review list will name the "
                  "photos checked so far.\n\nStop now?");
    if (!dialogs_.ask_yes_no(this, QStringLiteral("Stop rotating?"), question))
        return;
    // The run may have ended while the question was open.
    if (!controller_->running())
        return;
    // This is only a request: the run goes on until the controller emits ended, and the stopping
    // face covers the time between.
    controller_->request_stop();
    show_stopping_face();
}

// The status line and the log get the message with its prefix, the dialog gets it bare. Both are
// written before the dialog opens, so they already show the failure behind it.
void App::_could_not_finish(const QString& message) {
    _show_status_line();
    const QString status = QStringLiteral("Could not finish: ") + message;
    status_var_->set(status);
    append_detail(status);
    dialogs_.show_error(this, from_utf8(APP_NAME), message);
}

void App::_show_status_line() {
    status_row_->show();
    status_label_->show();
    // Lays the line out now, so that it shortens its first text for its real width.
    shell_grid_->activate();
    // The grid comes first because it gives the row its width; only then can the row's own layout
    // share that width out.
    status_row_->layout()->activate();
}

void App::append_detail(const QString& text) {
    details_->setReadOnly(false);
    // A cursor of its own writes at the end of the document, so text the user has selected in the
    // log stays selected.
    QTextCursor end(details_->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text + QLatin1Char('\n'));
    // Set after the insertion, because the maximum grows with the new line.
    details_->verticalScrollBar()->setValue(details_->verticalScrollBar()->maximum());
    details_->setReadOnly(true);
}

// Both callbacks hold this window, so whoever receives them must not call them after it is gone.
// The second also rechecks the undo button, since the reported work may have changed what is left
// to give back.
WindowReports App::reports() {
    return {[this](const QString& line) { append_detail(line); },
            [this](const QString& text) {
                _show_status_line();
                status_var_->set(text);
                _refresh_undo_btn();
            }};
}

void App::show_finished_with_review(const QString& summary,
                                    const std::filesystem::path& review_path) {
    auto* dialog = new FinishedDialog(this, dialogs_, summary, review_path, reports(),
                                      _lists_with(review_path));
    finished_ = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    dialog->close_btn()->setFocus();
}

void App::show_undo_dialog(const QString& summary, const std::filesystem::path& review_path,
                           const UndoOffer& offer, const QString& heading) {
    // At most one undo dialog is open at a time; a new one replaces it.
    if (UndoDialog* open = undo_dialog())
        open->close();
    // Kept so that show_last_undo can open the dialog again with the same words.
    undo_summary_ = summary;
    auto* dialog = new UndoDialog(this, dialogs_, heading, summary, review_path, offer, reports(),
                                  _lists_with(review_path));
    undo_dialog_ = dialog;
    // Whatever the dialog did, the main window's button follows what is left to give back.
    connect(dialog, &QDialog::finished, this, [this] { _refresh_undo_btn(); });
    // Hidden directly, because the new dialog is not visible yet and _refresh_undo_btn would not
    // count it as open. Closing the previous dialog above may also have just brought the button
    // back.
    undo_last_btn_->hide();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    dialog->close_btn()->setFocus();
}

void App::_show_undo_left(const UndoOffer& offer) {
    // A stopped run shows no closing box, but what it turned can still be given back.
    show_undo_dialog(status_var_->get(), _review_list_of(offer.folder), offer,
                     QStringLiteral("Stopped"));
}

// Brings an open dialog to the front, otherwise measures anew what can be given back, as that may
// have shrunk since the button appeared. With 0 photos left it only refreshes the button, which
// hides it.
void App::show_last_undo() {
    if (UndoDialog* open = undo_dialog()) {
        open->raise();
        open->activateWindow();
        return;
    }
    if (controller_->busy() || run_folder_.empty())
        return;
    const UndoSize left = run_tree_ ? tree_undo_size(run_folder_) : undo_size(run_folder_);
    if (left.photos == 0) {
        _refresh_undo_btn();
        return;
    }
    // The summary is empty when no undo dialog has been shown since the run started; the general
    // sentence then stands in.
    show_undo_dialog(undo_summary_.isEmpty() ? QStringLiteral("The last run of this folder can "
                                                              "still be undone.")
                                             : undo_summary_,
                     _review_list_of(run_folder_),
                     UndoOffer{run_folder_, left.kept_bytes, run_tree_},
                     QStringLiteral("Undo Last Run"));
}

void App::_refresh_undo_btn() {
    const bool dialog_open = undo_dialog() != nullptr;
    // The photo count comes last, so nothing is measured during a run, with the dialog open or
    // before any folder is known.
    const bool offer =
        !controller_->busy() && !dialog_open && !run_folder_.empty() && _photos_to_give_back() > 0;
    undo_last_btn_->setVisible(offer);
}

std::uint64_t App::_photos_to_give_back() const {
    return (run_tree_ ? tree_undo_size(run_folder_) : undo_size(run_folder_)).photos;
}

// The controller's lists are used only if they begin with this path. With lists A and A/b, asking
// for A gives both, while asking for C gives C alone. An empty path that matches nothing comes
// back as one empty entry, not as an empty vector.
std::vector<std::filesystem::path> App::_lists_with(
    const std::filesystem::path& review_path) const {
    const std::vector<std::filesystem::path>& lists = controller_->review_lists();
    if (!lists.empty() && lists.front() == review_path)
        return lists;
    return {review_path};
}

// Gives an empty path when the list does not exist or cannot be looked up; callers pass that on as
// "no list".
std::filesystem::path App::_review_list_of(const std::filesystem::path& folder) {
    const std::filesystem::path list = folder / REVIEW_LIST_NAME;
    std::error_code ec;
    return std::filesystem::exists(list, ec) ? list : std::filesystem::path();
}

// A closed dialog may still exist as an object, so a hidden one counts as none. _refresh_undo_btn
// relies on this: it runs from the finished signal, when the dialog is already hidden.
UndoDialog* App::undo_dialog() const {
    UndoDialog* dialog = undo_dialog_.data();
    return dialog != nullptr && dialog->isVisible() ? dialog : nullptr;
}

// Unlike undo_dialog(), this does not check visibility, so the dialog returned may be hidden.
FinishedDialog* App::finished_dialog() const {
    return finished_.data();
}

}  // namespace tiltora
