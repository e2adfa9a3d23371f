/*
 * Shows what a run did and lets the user undo it, delete the originals kept for that, or go on to
 * the photos to review. An undo sets busy_, disables the buttons and works on a detached thread;
 * its outcome is queued back to the GUI thread, where _show_outcome() clears busy_ and fits the
 * buttons to what is now on disk. A deletion runs directly on the GUI thread after a question.
 * Both report through the dialog's label and through reports_.
 */
#include "ui/undo_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "run/text.h"
#include "run/tree_undo.h"
#include "run/undo.h"
#include "ui/dialogs.h"
#include "ui/flat_button.h"
#include "ui/layout.h"
#include "ui/palette.h"
#include "ui/qt_path.h"
#include "ui/review_window.h"

namespace tiltora {

namespace {

// Threads of undos that have not yet returned; of static storage, like the runs' count.
std::atomic<int> active_undos{0};

FlatButton* filled_button(QWidget* parent, const QString& text) {
    auto* button = new FlatButton(
        parent, text, {palette::brand_blue, palette::brand_blue_hover, palette::WHITE, 10},
        palette::font(13, true));
    button->setFixedSize(215, 38);
    return button;
}

FlatButton* outlined_button(QWidget* parent, const QString& text, int width) {
    auto* button = new FlatButton(
        parent, text,
        {palette::transparent, palette::close_hover, palette::assurance, 8, palette::border},
        palette::font(palette::DEFAULT_FONT_SIZE));
    button->setFixedSize(width, 30);
    return button;
}

// A row of buttons, centred, 12 apart.
QWidget* button_row(QWidget* parent, std::initializer_list<QWidget*> buttons) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    for (QWidget* button : buttons) {
        // Callers may pass null for a button they did not create. The row becomes the parent of
        // the others and so owns them.
        if (button != nullptr) {
            button->setParent(row);
            layout->addWidget(button);
        }
    }
    return row;
}

}  // namespace

bool undo_in_progress() noexcept {
    return active_undos.load() > 0;
}

UndoDialog::UndoDialog(QWidget* parent, Dialogs& dialogs, const QString& heading,
                       const QString& summary, const std::filesystem::path& review_path,
                       UndoOffer offer, WindowReports reports,
                       std::vector<std::filesystem::path> review_lists)
    : QDialog(parent),
      dialogs_(dialogs),
      review_path_(review_path),
      review_lists_(review_lists.empty() ? std::vector<std::filesystem::path>{review_path}
                                         : std::move(review_lists)),
      offer_(std::move(offer)),
      reports_(std::move(reports)) {
    setWindowTitle(QStringLiteral("Finished"));
    // Qt deletes the dialog on close, so it has to be created with new, and no pointer to it may
    // be relied on afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    setSizeGripEnabled(false);
    fill_page_background(this);

    auto* grid = bare_grid(this);
    // The dialog takes the height its lines need, at the finished dialog's width.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->setColumnMinimumWidth(0, 520);
    heading_label_ = text_label(this, heading, 24, true, palette::navy);
    place(grid, heading_label_, 0, 0, {0, 0, 22, 8}, Qt::AlignCenter);

    summary_label_ = text_label(this, summary, 14, false, palette::summary_text);
    summary_label_->setAlignment(Qt::AlignCenter);
    wrap_at(summary_label_, 455);
    place(grid, summary_label_, 1, 0, {24, 24, 0, 16}, Qt::AlignCenter);

    if (!review_path.empty()) {
        open_btn_ = filled_button(this, QStringLiteral("Open Needs Review List"));
        // A failure to open the list is not reported; the dialog stays as it is.
        const std::filesystem::path to_open = absolute_for_opening(review_path);
        connect(open_btn_, &QPushButton::clicked, this,
                [&dialogs, to_open] { dialogs.open_file(to_open); });
        review_btn_ = filled_button(this, QStringLiteral("Review Photos…"));
        // Narrower than filled_button() makes it, so that the pair takes 215 + 12 + 170 = 397 of
        // the 520 wide column.
        review_btn_->setFixedSize(170, 38);
        // The undo stays reachable from the main window ("Undo Last Run…").
        connect(review_btn_, &QPushButton::clicked, this, [this, &dialogs] {
            if (busy_)
                return;
            // An undo puts back or takes away the lists of the folders it gave back.
            std::vector<std::filesystem::path> there;
            for (const std::filesystem::path& list : review_lists_) {
                // The overload with an error code does not throw; a list whose presence cannot be
                // determined counts as absent.
                std::error_code ec;
                if (std::filesystem::exists(list, ec))
                    there.push_back(list);
            }
            // The review window gets this dialog's parent, not the dialog itself, which is about
            // to close and be deleted.
            open_review_window(parentWidget(), there, dialogs, reports_);
            close();
        });
        place(grid, button_row(this, {open_btn_, review_btn_}), 2, 0, {0, 0, 0, 10},
              Qt::AlignCenter);
    }
    undo_btn_ = filled_button(this, QStringLiteral("Undo These Changes"));
    connect(undo_btn_, &QPushButton::clicked, this, &UndoDialog::_undo);
    place(grid, button_row(this, {undo_btn_}), 3, 0, {0, 0, 0, 10}, Qt::AlignCenter);

    undo_label_ =
        text_label(this, from_utf8(undo_space_text(offer_.kept_bytes)), 12, false, palette::body);
    undo_label_->setAlignment(Qt::AlignCenter);
    wrap_at(undo_label_, 455);
    place(grid, undo_label_, 4, 0, {24, 24, 0, 12}, Qt::AlignCenter);

    forget_btn_ = outlined_button(this, QStringLiteral("Delete Kept Originals"), 170);
    connect(forget_btn_, &QPushButton::clicked, this, &UndoDialog::_forget);
    close_btn_ = outlined_button(this, QStringLiteral("Close"), 110);
    connect(close_btn_, &QPushButton::clicked, this, &QDialog::close);
    place(grid, button_row(this, {forget_btn_, close_btn_}), 5, 0, {0, 0, 0, 20}, Qt::AlignCenter);
    close_btn_->setDefault(true);
    close_btn_->setFocus();
}

void UndoDialog::closeEvent(QCloseEvent* event) {
    if (busy_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Escape reaches a QDialog through reject(), so the busy check in closeEvent() alone would not
// keep the dialog open during an undo.
void UndoDialog::reject() {
    if (!busy_)
        QDialog::reject();
}

void UndoDialog::_undo() {
    if (busy_)
        return;
    // Set before the thread starts: from here until _show_outcome(), closing, a second undo, a
    // deletion and the review button are all refused.
    busy_ = true;
    for (FlatButton* button : {open_btn_, review_btn_, undo_btn_, forget_btn_, close_btn_}) {
        if (button != nullptr)
            button->setEnabled(false);
    }
    undo_label_->setText(QStringLiteral("Giving the photos back as they were…"));
    // What the work hands to the GUI thread: the lines for the label and the detail report, and
    // one sentence for the status. It holds values only, so it can be copied between threads.
    struct Outcome {
        QStringList lines;
        QString status;
    };
    // Captures copies of the folder and the tree flag instead of the dialog, because it runs on
    // another thread. A std::exception becomes an outcome like any other, so it does not escape
    // the thread, which would terminate the program.
    const auto work = [folder = offer_.folder, tree = offer_.tree] {
        Outcome outcome;
        try {
            const UndoResult result = tree ? undo_tree(folder) : undo_last_run(folder);
            for (const std::string& line : undo_report_lines(result))
                outcome.lines << from_utf8(line);
            outcome.status = QStringLiteral("Undo done: ") +
                             from_utf8(with_commas(result.restored)) +
                             (result.restored == 1 ? QStringLiteral(" photo given back.")
                                                   : QStringLiteral(" photos given back."));
            // Photos changed since the run and photos that failed are counted together. With 3
            // restored, 1 changed and 1 failed, the status reads "Undo done: 3 photos given back.
            // 2 photos stay as the run left them."
            if (const auto left = result.changed.size() + result.failed.size(); left > 0) {
                outcome.status +=
                    QLatin1Char(' ') + from_utf8(with_commas(left)) +
                    (left == 1 ? QStringLiteral(" photo stays as the run left it.")
                               : QStringLiteral(" photos stay as the run left them."));
            }
        } catch (const std::exception& failure) {
            outcome.lines << from_utf8(valid_utf8(failure.what()));
            outcome.status = QStringLiteral("Undo not done: ") + outcome.lines.front();
        }
        return outcome;
    };
    // Counted before the thread exists, so that undo_in_progress() is true from the start and the
    // thread's own decrement cannot come first. If no thread starts, the handler below takes the
    // count back.
    active_undos.fetch_add(1);
    try {
        // Detached: closing the main window ends the program without waiting (see above). The
        // dialog cannot close meanwhile, and the outcome reaches it only while it exists.
        std::thread([work, self = QPointer<UndoDialog>(this)] {
            const Outcome outcome = work();
            // Queued to the application object, since the dialog may be gone by now. The QPointer
            // is tested on the GUI thread, where the dialog is also destroyed, so it cannot vanish
            // between the test and the call.
            QMetaObject::invokeMethod(
                qApp,
                [self, outcome] {
                    if (self)
                        self->_show_outcome(outcome.lines, outcome.status);
                },
                Qt::QueuedConnection);
            // Falls once the outcome is queued, so undo_in_progress() can turn false shortly
            // before the dialog shows the result.
            active_undos.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the undo runs here.
        active_undos.fetch_sub(1);
        // This blocks the GUI thread until the undo is done, then ends in the same _show_outcome()
        // as the threaded path.
        const Outcome outcome = work();
        _show_outcome(outcome.lines, outcome.status);
    }
}

// Runs on the GUI thread after a successful and a failed undo alike. The undo and delete buttons
// are left out of the enabling here: the first is hidden, the second depends on what is still
// kept.
void UndoDialog::_show_outcome(const QStringList& lines, const QString& status) {
    busy_ = false;
    for (FlatButton* button : {open_btn_, review_btn_, close_btn_}) {
        if (button != nullptr)
            button->setEnabled(true);
    }
    // The undo put back the review list from before the run, or took it away: the buttons
    // stay only for a list that is there.
    std::error_code ec;
    // A non-null open_btn_ implies a review_btn_, as both are created together. In a tree whose
    // first list is gone but whose second remains, the open button hides and the review button
    // stays for the second.
    if (open_btn_ != nullptr && !std::filesystem::exists(review_path_, ec)) {
        open_btn_->hide();
        const bool any_left = std::any_of(review_lists_.begin(), review_lists_.end(),
                                          [](const std::filesystem::path& list) {
                                              std::error_code missing;
                                              return std::filesystem::exists(list, missing);
                                          });
        review_btn_->setVisible(any_left);
    }
    undo_btn_->hide();
    close_btn_->setFocus();
    QStringList shown = lines;
    // Originals of photos changed since the run stay until they are deleted.
    const UndoSize left = offer_.tree ? tree_undo_size(offer_.folder) : undo_size(offer_.folder);
    // This is the amount kept now; offer_.kept_bytes still holds the figure from before the undo.
    if (left.photos > 0) {
        forget_btn_->setEnabled(true);
        shown << from_utf8(undo_space_text(left.kept_bytes));
    } else {
        forget_btn_->hide();
    }
    undo_label_->setText(shown.join(QLatin1Char('\n')));
    // The reports get only the lines of the outcome. The line about the space still held is for
    // the label alone.
    for (const QString& line : lines)
        reports_.detail(line);
    reports_.status(status);
}

void UndoDialog::_forget() {
    if (busy_)
        return;
    if (!dialogs_.ask_yes_no(this, QStringLiteral("Delete kept originals?"),
                             QStringLiteral("The originals kept for undo will be deleted. The "
                                            "photos stay as they are now, and this run can no "
                                            "longer be undone.\n\nDelete the kept originals?")))
        return;
    QString line = QStringLiteral("The originals kept for undo were deleted.");
    // Failures arrive in two ways: forget_tree() returns the names it could not deal with, while
    // an exception from either call lands in the handler. Both leave the buttons as they were, so
    // the deletion can be tried again.
    try {
        std::vector<std::string> failures;
        if (offer_.tree) {
            failures = forget_tree(offer_.folder);
        } else {
            forget_undo(offer_.folder);
        }
        if (failures.empty()) {
            undo_btn_->hide();
            forget_btn_->hide();
        } else {
            QStringList lines;
            for (const std::string& failure : failures)
                lines << from_utf8(shown_name(failure));
            line = lines.join(QLatin1Char('\n'));
        }
    } catch (const std::exception& failure) {
        line = from_utf8(valid_utf8(failure.what()));
    }
    undo_label_->setText(line);
    reports_.detail(line);
    // The hidden button marks success. Focus then has to move to a button that is still there, and
    // only then does the status line change; a failure reaches just the label and the details.
    if (forget_btn_->isHidden()) {
        close_btn_->setFocus();
        reports_.status(line);
    }
}

}  // namespace tiltora
