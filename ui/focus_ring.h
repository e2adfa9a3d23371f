// The keyboard focus ring that every control of the windows draws when it has the focus: a
// solid ring of palette::FOCUS_RING_WIDTH pixels along the control's own edge, following its
// corners.
#pragma once

#include <QPainter>
#include <QPen>
#include <QRectF>
#include <algorithm>

#include "ui/palette.h"

namespace tiltora {

inline void draw_focus_ring(QPainter& painter, const QRect& area, qreal radius) {
    const qreal half = palette::FOCUS_RING_WIDTH / 2.0;
    const QRectF ring = QRectF(area).adjusted(half, half, -half, -half);
    const qreal r = std::max<qreal>(
        std::min<qreal>(radius, std::min(ring.width(), ring.height()) / 2) - half, 0);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette::focus_ring, palette::FOCUS_RING_WIDTH));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(ring, r, r);
    painter.restore();
}

}  // namespace tiltora
