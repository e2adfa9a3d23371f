#include "ui/details_window.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include "engine/constants.h"
#include "ui/layout.h"
#include "ui/palette.h"
#include "ui/qt_path.h"

namespace tiltora {

DetailsWindow::DetailsWindow(const QString& log) : QWidget(nullptr, Qt::Window) {
    setWindowTitle(from_utf8(APP_NAME) + QStringLiteral(" — Details"));
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(600, 240);
    resize(720, 300);
    fill_page_background(this);

    auto* grid = bare_grid(this);
    grid->setColumnStretch(0, 1);
    place(grid, text_label(this, QStringLiteral("Processing Details"), 20, true, palette::navy), 0,
          0, {20, 20, 18, 8}, Qt::AlignLeft | Qt::AlignVCenter);

    text_box_ = new QPlainTextEdit(this);
    text_box_->setFont(palette::font(12));
    text_box_->setFrameShape(QFrame::NoFrame);
    // The padding keeps the square text area inside the rounded border; with the focus the
    // border is the focus ring, one pixel wider, and the padding one narrower.
    text_box_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2;"
                       " border: 1px solid %3; border-radius: 11px;"
                       " padding: 6px; }"
                       " QPlainTextEdit:focus { border: 2px solid %4; padding: 5px; }")
            .arg(palette::WHITE.name(), palette::navy.name(), palette::border.name(),
                 palette::focus_ring.name()));
    text_box_->setPlainText(log);
    text_box_->setReadOnly(true);
    // The last lines are the ones of interest: it opens at the end of the log.
    text_box_->moveCursor(QTextCursor::End);
    text_box_->ensureCursorVisible();
    place(grid, text_box_, 1, 0, {20, 20, 0, 20});
    grid->setRowStretch(1, 1);
}

}  // namespace tiltora

namespace tiltora {

void DetailsWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DetailsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Laid out now: the end is where the scroll bar ends.
    text_box_->verticalScrollBar()->setValue(text_box_->verticalScrollBar()->maximum());
}

}  // namespace tiltora
