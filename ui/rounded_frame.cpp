#include "ui/rounded_frame.h"

#include <QPainter>

namespace tiltora {

RoundedFrame::RoundedFrame(QWidget* parent, QColor fill, int radius, QColor border)
    : QWidget(parent), fill_(fill), border_(border), radius_(radius) {}

void RoundedFrame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool bordered = border_.alpha() > 0;
    // A 1-pixel pen is centred on its path: inset by half a pixel so it lies inside the frame.
    const QRectF box = bordered ? QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5) : QRectF(rect());
    p.setPen(bordered ? QPen(border_, 1.0) : QPen(Qt::NoPen));
    p.setBrush(fill_);
    const qreal r = std::min<qreal>(radius_, std::min(box.width(), box.height()) / 2);
    p.drawRoundedRect(box, r, r);
}

}  // namespace tiltora
