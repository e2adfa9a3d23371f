#include "ui/link_label.h"

#include <QMouseEvent>

#include "ui/palette.h"

namespace tiltora {

LinkLabel::LinkLabel(QWidget* parent, const QString& text, QColor colour, int pixel_size)
    : QLabel(text, parent) {
    QFont f = palette::font(pixel_size);
    f.setUnderline(true);
    setFont(f);
    setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour.name()));
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(palette::LABEL_HEIGHT);
}

void LinkLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked();
        event->accept();
        return;
    }
    QLabel::mousePressEvent(event);
}

}  // namespace tiltora
