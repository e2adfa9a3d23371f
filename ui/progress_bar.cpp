#include "ui/progress_bar.h"

#include <QAccessible>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace tiltora {

ProgressBar::ProgressBar(QWidget* parent, int height, int radius, QColor bar, QColor track)
    : QWidget(parent), radius_(radius), bar_(bar), track_(track) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressBar::set(double fraction) {
    // NaN compares false both ways: treat it as nothing done.
    const double before = fraction_;
    fraction_ = fraction > 0.0 ? std::min(fraction, 1.0) : 0.0;
    update();
    if (fraction_ != before) {
        QAccessibleValueChangeEvent event(this, static_cast<int>(fraction_ * 100.0 + 0.5));
        QAccessible::updateAccessibility(&event);
    }
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF track(rect());
    const qreal r = std::min<qreal>(radius_, track.height() / 2);
    p.setBrush(track_);
    p.drawRoundedRect(track, r, r);
    if (fraction_ <= 0.0)
        return;
    // The bar is clipped to the track's shape so that a short bar keeps the rounded left end.
    QPainterPath shape;
    shape.addRoundedRect(track, r, r);
    p.setClipPath(shape);
    p.setBrush(bar_);
    const qreal w = track.width() * fraction_;
    p.drawRoundedRect(QRectF(track.left(), track.top(), std::max(w, 2 * r), track.height()), r, r);
}

}  // namespace tiltora
