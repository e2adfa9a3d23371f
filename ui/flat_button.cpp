/*
 * Draws a push button from the colours and radius in its look, without the style's button face.
 * Enter and leave events record the hover state and ask for a repaint; paintEvent() then draws
 * fill and border, focus ring and text in that order. The mnemonic is kept apart from the text and
 * marked at each paint.
 */
#include "ui/flat_button.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeySequence>
#include <QPainter>
#include <QStyle>

#include "ui/focus_ring.h"

namespace tiltora {

FlatButton::FlatButton(QWidget* parent, const QString& text, const Look& look, const QFont& font)
    : QPushButton(text, parent), look_(look) {
    setFont(font);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    // Return and the keypad's Enter press the focused button, in dialogs and windows alike.
    setAutoDefault(true);
}

void FlatButton::set_mnemonic(QChar letter) {
    mnemonic_ = letter;
    // Letter keys carry their upper-case code, so 's' gives Alt+S. A later setText() replaces the
    // shortcut, so the mnemonic has to be set again after it.
    setShortcut(
        QKeySequence(QKeyCombination(Qt::AltModifier, Qt::Key(letter.toUpper().unicode()))));
    update();
}

QSize FlatButton::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()) + 2 * std::max(look_.radius, 8), fm.height() + 12};
}

void FlatButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QPushButton::enterEvent(event);
}

void FlatButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QPushButton::leaveEvent(event);
}

void FlatButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool bordered = look_.border.alpha() > 0;
    // Half a pixel inwards, the 1-pixel pen covers whole pixels and stays inside the widget.
    const QRectF box = bordered ? QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5) : QRectF(rect());
    const qreal r = std::min<qreal>(look_.radius, std::min(box.width(), box.height()) / 2);
    p.setPen(bordered ? QPen(look_.border, 1.0) : QPen(Qt::NoPen));
    p.setBrush(hovered_ && isEnabled() ? look_.hover : look_.fill);
    p.drawRoundedRect(box, r, r);
    if (hasFocus() && focusPolicy() != Qt::NoFocus)
        draw_focus_ring(p, rect(), look_.radius);
    p.setPen(look_.text);
    QString shown = text();
    int flags = Qt::AlignCenter;
    // A disabled face ("STOPPING…") underlines nothing: Alt does nothing then.
    if (const auto at = mnemonic_.isNull() || !isEnabled() ? -1 : shown.indexOf(mnemonic_);
        at >= 0) {
        // Ampersands in the text are doubled first so that they are drawn as such. The letter is
        // then looked up again, since doubling shifts it: "Save & go" with 'g' becomes "Save &&
        // &go".
        shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
        shown.insert(shown.indexOf(mnemonic_), QLatin1Char('&'));
        flags |= style()->styleHint(QStyle::SH_UnderlineShortcut, nullptr, this)
                     ? Qt::TextShowMnemonic
                     : Qt::TextHideMnemonic;
    }
    p.drawText(rect(), flags, shown);
}

}  // namespace tiltora
