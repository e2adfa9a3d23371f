// A push button drawn flat: a rounded fill that changes under the mouse, centred text, and an
// optional 1-pixel border. A disabled button keeps its colours; only its face text tells. Space,
// Return and the keypad's Enter press it while it has the focus.
#pragma once

#include <QColor>
#include <QPushButton>

namespace tiltora {

class FlatButton : public QPushButton {
  public:
    struct Look {
        QColor fill;
        QColor hover;
        QColor text;
        int radius = 0;
        QColor border = Qt::transparent;
    };

    FlatButton(QWidget* parent, const QString& text, const Look& look, const QFont& font);

    const Look& look() const { return look_; }
    // Alt and `letter` press the button; the first `letter` of its text is underlined where the
    // style underlines shortcuts. The text itself stays as it is.
    void set_mnemonic(QChar letter);
    bool hovered() const { return hovered_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    Look look_;
    bool hovered_ = false;
    QChar mnemonic_;
};

}  // namespace tiltora
