/*
 * Draws a row of equal segments and moves a single selection among them by mouse or arrow keys.
 * segment_rect() supplies the geometry for painting and for hit testing alike, so the two agree.
 * Clicks and arrow keys end in select(), which repaints, tells accessibility clients and emits
 * changed; set_value() does the same without the signal. An index of -1 stands for no segment, in
 * the selection as in the hover.
 */
#include "ui/segmented_button.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/focus_ring.h"

namespace tiltora {

namespace {
// The gap between the control's edge and a segment's fill, in the control's background colour.
constexpr int INSET = 3;
constexpr int TEXT_PADDING = 14;
}  // namespace

SegmentedButton::SegmentedButton(QWidget* parent, const QStringList& labels, const Look& look,
                                 const QFont& font)
    : QWidget(parent), labels_(labels), look_(look) {
    setFont(font);
    setFixedHeight(look.height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Without tracking, Qt sends move events only while a button is held, and hovering would not
    // highlight.
    setMouseTracking(true);
    setFocusPolicy(Qt::TabFocus);
}

QString SegmentedButton::value() const {
    return selected_ >= 0 ? labels_[selected_] : QString();
}

void SegmentedButton::set_value(const QString& label) {
    selected_ = static_cast<int>(labels_.indexOf(label));
    update();
    _announce();
}

void SegmentedButton::_announce() {
    QAccessibleValueChangeEvent event(this, value());
    QAccessible::updateAccessibility(&event);
}

// Segments share the width equally, so each needs room for the widest label: three labels, the
// widest 50, give 3 * (50 + 2 * 17) = 252.
QSize SegmentedButton::sizeHint() const {
    const QFontMetrics fm(font());
    int widest = 0;
    for (const auto& label : labels_)
        widest = std::max(widest, fm.horizontalAdvance(label));
    const int count = static_cast<int>(labels_.size());
    return {count * (widest + 2 * (TEXT_PADDING + INSET)), look_.height};
}

QRect SegmentedButton::segment_rect(int index) const {
    const int count = static_cast<int>(labels_.size());
    if (index < 0 || index >= count)
        return {};
    // Multiplying before dividing spreads the remainder and lets neighbours share an edge: a width
    // of 100 in three segments has its edges at 0, 33, 66 and 100.
    const int left = width() * index / count;
    const int right = width() * (index + 1) / count;
    return {left, 0, right - left, height()};
}

int SegmentedButton::index_at(QPoint pos) const {
    for (int i = 0; i < labels_.size(); ++i) {
        if (segment_rect(i).contains(pos))
            return i;
    }
    return -1;
}

void SegmentedButton::select(int index) {
    // A click outside the segments arrives as -1. The upper end is not checked here: callers pass
    // an index below the number of labels.
    if (index < 0 || index == selected_)
        return;
    selected_ = index;
    update();
    _announce();
    emit changed(labels_[index]);
}

void SegmentedButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        select(index_at(event->position().toPoint()));
}

void SegmentedButton::mouseMoveEvent(QMouseEvent* event) {
    const int now = index_at(event->position().toPoint());
    if (now != hovered_) {
        hovered_ = now;
        update();
    }
}

void SegmentedButton::leaveEvent(QEvent*) {
    hovered_ = -1;
    update();
}

void SegmentedButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Left) {
        // The clamps make the selection stop at the ends, since select() ignores the present
        // index. With nothing selected, either arrow picks the first segment.
        select(std::max(selected_ - 1, 0));
    } else if (event->key() == Qt::Key_Right) {
        select(std::min(selected_ + 1, static_cast<int>(labels_.size()) - 1));
    } else {
        QWidget::keyPressEvent(event);
    }
}

void SegmentedButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const qreal outer = std::min<qreal>(look_.radius, height() / 2.0);
    p.setBrush(look_.background);
    p.drawRoundedRect(QRectF(rect()), outer, outer);
    // Smaller by the gap, so that the corners stay concentric: an outer radius of 10 gives 7.
    const qreal inner = std::max<qreal>(outer - INSET, 0);
    for (int i = 0; i < labels_.size(); ++i) {
        const QRect cell = segment_rect(i);
        const bool selected = i == selected_;
        const bool hovered = i == hovered_ && isEnabled();
        const QColor fill = selected ? (hovered ? look_.selected_hover : look_.selected)
                                     : (hovered ? look_.unselected_hover : look_.unselected);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(cell).adjusted(INSET, INSET, -INSET, -INSET), inner, inner);
        p.setPen(selected && look_.selected_text.alpha() > 0 ? look_.selected_text : look_.text);
        p.drawText(cell, Qt::AlignCenter, labels_[i]);
    }
    // Around the whole control: the arrow keys move the selection within it.
    if (hasFocus())
        draw_focus_ring(p, rect(), look_.radius);
}

}  // namespace tiltora
