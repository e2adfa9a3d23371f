// A check box in the window's look: the body text colour, the program's focus ring around the
// box and its text when it has the keyboard focus (in place of the style's own dotted frame).
#pragma once

#include <QCheckBox>

namespace tiltora {

class CheckBox : public QCheckBox {
  public:
    CheckBox(QWidget* parent, const QString& text, int pixel_size);

    // Room on every side of the box and its text, inside the widget, for the focus ring.
    static constexpr int RING_ROOM = 4;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

}  // namespace tiltora
