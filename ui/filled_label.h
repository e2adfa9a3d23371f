// A label of fixed size with a rounded fill and centred text: the numbered step circles and the
// badges' number discs.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace tiltora {

class FilledLabel : public QWidget {
  public:
    FilledLabel(QWidget* parent, const QString& text, QSize size, int radius, QColor fill,
                QColor text_colour, const QFont& font);

    QString text() const { return text_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    int radius_;
    QColor fill_;
    QColor text_colour_;
};

}  // namespace tiltora
