/*
 * Builds the closing dialog of a run and carries out its undo or the deletion of the kept
 * originals. _undo() sets busy_, disables the buttons and starts a detached thread; the thread
 * posts its report lines to the GUI thread, where _show_outcome() clears busy_ and settles which
 * buttons remain. While busy_ is set, closeEvent() and reject() refuse to close the dialog.
 * _forget() does its work directly on the GUI thread. Both outcomes appear in undo_label_ and go
 * line by line to append_detail_.
 */
#include "ui/undo_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "run/text.h"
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
    // Qt makes push buttons in a dialog auto-default, which lets Enter press one that nobody
    // chose; here that could start an undo.
    button->setAutoDefault(false);
    return button;
}

FlatButton* outlined_button(QWidget* parent, const QString& text, int width) {
    auto* button = new FlatButton(
        parent, text,
        {palette::transparent, palette::close_hover, palette::assurance, 8, palette::border},
        palette::font(palette::DEFAULT_FONT_SIZE));
    button->setFixedSize(width, 30);
    button->setAutoDefault(false);
    return button;
}

// A row of buttons, centred, 12 apart.
QWidget* button_row(QWidget* parent, std::initializer_list<QWidget*> buttons) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    for (QWidget* button : buttons) {
        // Null entries are skipped, so a caller may pass a button it did not create.
        if (button != nullptr) {
            button->setParent(row);
            layout->addWidget(button);
        }
    }
    return row;
}

}  // namespace

bool undo_in_progress() noexcept {
    // The count rises before a thread starts and falls once its outcome is posted, so this can
    // turn false shortly before the dialog shows the result. The atomic lets any thread ask.
    return active_undos.load() > 0;
}

UndoDialog::UndoDialog(QWidget* parent, Dialogs& dialogs, const QString& summary,
                       const std::filesystem::path& review_path, UndoOffer offer,
                       std::function<void(const QString&)> append_detail)
    : QDialog(parent), offer_(std::move(offer)), append_detail_(std::move(append_detail)) {
    setWindowTitle(QStringLiteral("Finished"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    setSizeGripEnabled(false);
    fill_page_background(this);

    auto* grid = bare_grid(this);
    // The dialog takes the height its lines need, at the finished dialog's width.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->setColumnMinimumWidth(0, 520);
    place(grid, text_label(this, QStringLiteral("Done!"), 24, true, palette::navy), 0, 0,
          {0, 0, 22, 8}, Qt::AlignCenter);

    summary_label_ = text_label(this, summary, 14, false, palette::summary_text);
    summary_label_->setAlignment(Qt::AlignCenter);
    wrap_at(summary_label_, 455);
    place(grid, summary_label_, 1, 0, {24, 24, 0, 16}, Qt::AlignCenter);

    // With an empty path open_btn_ and review_btn_ stay null and grid row 2 stays empty; the loops
    // over the buttons test for null because of this.
    if (!review_path.empty()) {
        open_btn_ = filled_button(this, QStringLiteral("Open Needs Review List"));
        // A failure to open the list is not reported; the dialog stays as it is.
        const std::filesystem::path to_open = absolute_for_opening(review_path);
        connect(open_btn_, &QPushButton::clicked, this,
                [&dialogs, to_open] { dialogs.open_file(to_open); });
        review_btn_ = filled_button(this, QStringLiteral("Review Photos…"));
        // Narrower than filled_button() makes it: the row then takes 215 + 12 + 170 = 397 of the
        // 520 pixels.
        review_btn_->setFixedSize(170, 38);
        connect(review_btn_, &QPushButton::clicked, this, [this, review_path] {
            if (busy_)
                return;
            // The review window gets this dialog's parent, not the dialog, which deletes itself
            // once closed.
            open_review_window(parentWidget(), review_path);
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
}

void UndoDialog::closeEvent(QCloseEvent* event) {
    // Covers close() and the window frame's close button; Escape calls reject() directly, so that
    // has its own test.
    if (busy_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void UndoDialog::reject() {
    if (!busy_)
        QDialog::reject();
}

void UndoDialog::_undo() {
    if (busy_)
        return;
    busy_ = true;
    // Disabled until _show_outcome(), so neither the list, a deletion nor a second undo can be
    // started during this one.
    for (FlatButton* button : {open_btn_, review_btn_, undo_btn_, forget_btn_, close_btn_}) {
        if (button != nullptr)
            button->setEnabled(false);
    }
    undo_label_->setText(QStringLiteral("Giving the photos back as they were…"));
    // Holds a copy of the folder and no pointer to the dialog, since it normally runs on another
    // thread.
    const auto work = [folder = offer_.folder] {
        QStringList lines;
        try {
            for (const std::string& line : undo_report_lines(undo_last_run(folder)))
                lines << from_utf8(line);
        } catch (const std::exception& failure) {
            // A failure becomes a report line: an exception that left the thread's function would
            // end the program.
            lines << from_utf8(valid_utf8(failure.what()));
        }
        return lines;
    };
    // Raised before the thread exists, so undo_in_progress() cannot miss an undo that is just
    // starting.
    active_undos.fetch_add(1);
    try {
        // Detached: closing the main window ends the program without waiting (see above). The
        // dialog cannot close meanwhile, and the outcome reaches it only while it exists.
        std::thread([work, self = QPointer<UndoDialog>(this)] {
            const QStringList lines = work();
            // Posted to qApp and not to the dialog, so `self` is tested and used on the GUI
            // thread, where the dialog is also destroyed; a dialog that is gone leaves it null.
            QMetaObject::invokeMethod(
                qApp,
                [self, lines] {
                    if (self)
                        self->_show_outcome(lines);
                },
                Qt::QueuedConnection);
            active_undos.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the undo runs here.
        active_undos.fetch_sub(1);
        _show_outcome(work());
    }
}

void UndoDialog::_show_outcome(const QStringList& lines) {
    busy_ = false;
    // undo_btn_ is left out because it is hidden next, and forget_btn_ because it depends on what
    // is still kept.
    for (FlatButton* button : {open_btn_, review_btn_, close_btn_}) {
        if (button != nullptr)
            button->setEnabled(true);
    }
    undo_btn_->hide();
    QStringList shown = lines;
    // Originals of photos changed since the run stay until they are deleted.
    const UndoSize left = undo_size(offer_.folder);
    if (left.photos > 0) {
        forget_btn_->setEnabled(true);
        shown << from_utf8(undo_space_text(left.kept_bytes));
    } else {
        forget_btn_->hide();
    }
    undo_label_->setText(shown.join(QLatin1Char('\n')));
    // Passes on the undo's own lines; the space text added to `shown` stays in the dialog.
    for (const QString& line : lines)
        append_detail_(line);
}

void UndoDialog::_forget() {
    if (busy_)
        return;
    QString line = QStringLiteral("The originals kept for undo were deleted.");
    try {
        // Both buttons are hidden only after this returns. If it throws, they stay and the
        // deletion can be tried again, with the failure's text shown in place of the success line.
        forget_undo(offer_.folder);
        undo_btn_->hide();
        forget_btn_->hide();
    } catch (const std::exception& failure) {
        line = from_utf8(valid_utf8(failure.what()));
    }
    undo_label_->setText(line);
    append_detail_(line);
}

}  // namespace tiltora
