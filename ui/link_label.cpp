/*
 * Turns a plain QLabel into a clickable link: a press of the left button and the Return, Enter and
 * Space keys emit clicked(), and other input goes on to QLabel. The constructor sets the side
 * margins that paintEvent's focus ring needs.
 */
#include "ui/link_label.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/focus_ring.h"
#include "ui/palette.h"

namespace tiltora {

namespace {
constexpr int RING_RADIUS = 6;
}  // namespace

LinkLabel::LinkLabel(QWidget* parent, const QString& text, QColor colour, int pixel_size)
    : QLabel(text, parent) {
    QFont f = palette::font(pixel_size);
    f.setUnderline(true);
    setFont(f);
    setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour.name()));
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(palette::LABEL_HEIGHT);
    setTextFormat(Qt::PlainText);
    setFocusPolicy(Qt::TabFocus);
    // Keeps the ring off the first and last letters.
    setContentsMargins(RING_ROOM, 0, RING_ROOM, 0);
}

void LinkLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked();
        event->accept();
        return;
    }
    QLabel::mousePressEvent(event);
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            emit clicked();
            event->accept();
            return;
        default:
            QLabel::keyPressEvent(event);
    }
}

void LinkLabel::paintEvent(QPaintEvent* event) {
    // The text is painted first and its painter finished before ours opens on the same widget; the
    // ring then lies on top.
    QLabel::paintEvent(event);
    if (hasFocus()) {
        QPainter p(this);
        draw_focus_ring(p, rect(), RING_RADIUS);
    }
}

}  // namespace tiltora
