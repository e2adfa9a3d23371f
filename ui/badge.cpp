/*
 * Stacks two child labels on a rounded tile, each centred on its own fractional point. The
 * constructor fixes the tile's size, builds both labels and calls place(), which each resize event
 * repeats.
 */
#include "ui/badge.h"

#include <QLabel>

#include "ui/filled_label.h"
#include "ui/palette.h"

namespace tiltora {

namespace {
constexpr int BADGE_RADIUS = 22;
constexpr QSize DISC_SIZE{25, 25};
// Over half the disc's side; FilledLabel limits it when painting, so the disc comes out as a full
// circle.
constexpr int DISC_RADIUS = 13;
constexpr QPointF DISC_CENTRE{0.83, 0.82};

// Works from the widget's current size, so size it first: 25 wide around x = 49.8 lands at
// qRound(37.3) = 37.
void centre_on(QWidget* w, QPointF point) {
    w->move(qRound(point.x() - w->width() / 2.0), qRound(point.y() - w->height() / 2.0));
}
}  // namespace

Badge::Badge(QWidget* parent, const Look& look)
    : RoundedFrame(parent, palette::badge_fill, BADGE_RADIUS), glyph_centre_(look.glyph_centre) {
    setFixedSize(look.size);
    glyph_ = new QLabel(look.glyph, this);
    glyph_->setFont(palette::font(look.glyph_size, true));
    glyph_->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(palette::brand_blue.name()));
    glyph_->setAlignment(Qt::AlignCenter);
    glyph_->adjustSize();
    disc_ = new FilledLabel(this, look.number, DISC_SIZE, DISC_RADIUS, palette::brand_blue,
                            palette::WHITE, palette::font(12, true));
    place();
}

void Badge::resizeEvent(QResizeEvent*) {
    place();
}

void Badge::place() {
    centre_on(glyph_, {glyph_centre_.x() * width(), glyph_centre_.y() * height()});
    centre_on(disc_, {DISC_CENTRE.x() * width(), DISC_CENTRE.y() * height()});
    disc_->raise();
}

}  // namespace tiltora
