// The details window: a copy of the details log as it stood when the window opened, shown from
// its end. Not modal; Escape closes it; deletes itself when closed. GUI thread only.
#pragma once

#include <QWidget>

class QPlainTextEdit;

namespace tiltora {

class DetailsWindow : public QWidget {
  public:
    explicit DetailsWindow(const QString& log);

    QPlainTextEdit* text_box() const { return text_box_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    QPlainTextEdit* text_box_ = nullptr;
};

}  // namespace tiltora
