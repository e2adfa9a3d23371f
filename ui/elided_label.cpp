#include "ui/elided_label.h"

#include <QFontMetrics>

namespace tiltora {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidedLabel::set_full_text(const QString& text) {
    full_text_ = text;
    setToolTip(text);
    updateGeometry();
    fit();
}

QSize ElidedLabel::sizeHint() const {
    const QMargins m = contentsMargins();
    // One pixel more than the advance: the last glyph may reach past it.
    return {QFontMetrics(font()).horizontalAdvance(full_text_) + 1 + m.left() + m.right(),
            QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

void ElidedLabel::fit() {
    const int room = contentsRect().width();
    const QFontMetrics metrics(font());
    // The shortened text depends only on the width, which setText does not change: no loop.
    setText(metrics.horizontalAdvance(full_text_) < room
                ? full_text_
                : metrics.elidedText(full_text_, Qt::ElideMiddle, room));
}

}  // namespace tiltora
