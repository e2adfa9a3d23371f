/*
 * Paints a check box through the current style but inside contents margins, which leave a free
 * band at the edge for the focus ring. The constructor sets the margins, sizeHint() adds them to
 * the style's size, and paintEvent() draws box and text within them and the ring along the outer
 * edge.
 */
#include "ui/check_box.h"

#include <QStyleOptionButton>
#include <QStylePainter>

#include "ui/focus_ring.h"
#include "ui/palette.h"

namespace tiltora {

namespace {
constexpr int RING_RADIUS = 6;
}  // namespace

CheckBox::CheckBox(QWidget* parent, const QString& text, int pixel_size) : QCheckBox(text, parent) {
    setFont(palette::font(pixel_size));
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, palette::body);
    colours.setColor(QPalette::ButtonText, palette::body);
    setPalette(colours);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // This comes to 6 left, 8 right and 4 above and below, so sizeHint() asks for 14 by 8 pixels
    // more than the style does.
    setContentsMargins(RING_ROOM + 2, RING_ROOM, RING_ROOM + 4, RING_ROOM);
}

QSize CheckBox::sizeHint() const {
    const QMargins m = contentsMargins();
    return QCheckBox::sizeHint() + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize CheckBox::minimumSizeHint() const {
    return sizeHint();
}

void CheckBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.rect = contentsRect();
    option.state &= ~QStyle::State_HasFocus;
    painter.drawControl(QStyle::CE_CheckBox, option);
    if (hasFocus())
        draw_focus_ring(painter, rect(), RING_RADIUS);
}

// The whole widget, ring room included, takes a click.
bool CheckBox::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

}  // namespace tiltora
