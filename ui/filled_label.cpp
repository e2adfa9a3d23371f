/*
 * Paints a rounded fill and centred text straight from the values given at construction, with no
 * child widgets.
 */
#include "ui/filled_label.h"

#include <QPainter>

namespace tiltora {

FilledLabel::FilledLabel(QWidget* parent, const QString& text, QSize size, int radius, QColor fill,
                         QColor text_colour, const QFont& font)
    : QWidget(parent), text_(text), radius_(radius), fill_(fill), text_colour_(text_colour) {
    setFont(font);
    setFixedSize(size);
}

void FilledLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill_);
    // A radius beyond half the shorter side is cut to that half: 13 on a 25 by 25 label becomes
    // 12.5.
    const qreal r = std::min<qreal>(radius_, std::min(width(), height()) / 2.0);
    p.drawRoundedRect(QRectF(rect()), r, r);
    p.setPen(text_colour_);
    p.drawText(rect(), Qt::AlignCenter, text_);
}

}  // namespace tiltora
