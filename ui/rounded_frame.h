// A frame that paints a rounded, filled rectangle with an optional 1-pixel border behind its
// children. Children are laid out by the frame's layout as usual; the border takes no room.
#pragma once

#include <QColor>
#include <QWidget>

namespace tiltora {

class RoundedFrame : public QWidget {
  public:
    // `border` fully transparent: no border.
    RoundedFrame(QWidget* parent, QColor fill, int radius, QColor border = Qt::transparent);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor fill_;
    QColor border_;
    int radius_;
};

}  // namespace tiltora
