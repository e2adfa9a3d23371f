// A text label that behaves like a web link: underlined, a hand cursor, and `clicked` on a press
// of the primary mouse button. Reached with Tab like a button: Enter or Space then clicks it, and
// it shows the focus ring meanwhile.
#pragma once

#include <QLabel>

namespace tiltora {

class LinkLabel : public QLabel {
    Q_OBJECT
  public:
    LinkLabel(QWidget* parent, const QString& text, QColor colour, int pixel_size);

    // Room on either side of the text, inside the label, for the focus ring.
    static constexpr int RING_ROOM = 4;

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tiltora
