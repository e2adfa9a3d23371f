// A slim progress bar: a rounded track with a rounded bar that covers a fraction of it.
#pragma once

#include <QColor>
#include <QWidget>

namespace tiltora {

class ProgressBar : public QWidget {
  public:
    ProgressBar(QWidget* parent, int height, int radius, QColor bar, QColor track);

    // Clamped to [0, 1].
    void set(double fraction);
    double get() const { return fraction_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    QSize sizeHint() const override { return {200, height()}; }

  private:
    double fraction_ = 0.0;
    int radius_;
    QColor bar_;
    QColor track_;
};

}  // namespace tiltora
