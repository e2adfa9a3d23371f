// The badge at the left of a card: a fixed-size rounded tile with a large glyph and a small
// numbered disc, each placed with its centre on a point given as fractions of the tile's size.
#pragma once

#include <QString>

#include "ui/rounded_frame.h"

namespace tiltora {

class FilledLabel;
}  // namespace tiltora
class QLabel;
namespace tiltora {

class Badge : public RoundedFrame {
  public:
    struct Look {
        QSize size;
        QString glyph;
        int glyph_size;
        QPointF glyph_centre;  // fractions of the width and height
        QString number;
    };

    Badge(QWidget* parent, const Look& look);

    QLabel* glyph() const { return glyph_; }
    FilledLabel* disc() const { return disc_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void place();

    QPointF glyph_centre_;
    QLabel* glyph_;
    FilledLabel* disc_;
};

}  // namespace tiltora
