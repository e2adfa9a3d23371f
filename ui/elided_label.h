// A one-line label for texts that may be wider than the room it gets: a text that does not fit
// is shortened in the middle (its start and its end, where a reason stands, stay), and the whole
// text is its tooltip. It asks for the width of its whole text but accepts any less.
#pragma once

#include <QLabel>

namespace tiltora {

class ElidedLabel : public QLabel {
  public:
    explicit ElidedLabel(QWidget* parent);

    // The text to show; text() is what fits of it.
    void set_full_text(const QString& text);
    const QString& full_text() const { return full_text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void fit();

    QString full_text_;
};

}  // namespace tiltora
