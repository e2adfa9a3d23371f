/*
 * Builds the windows' layout from nested grids: place() wraps an element with padded() and puts
 * the wrapper into the caller's grid, and padded() gets its inner grid from bare_grid(). The label
 * helpers set font and colour, and wrap_at() measures with the font they set.
 */
#include "ui/layout.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include "ui/palette.h"

namespace tiltora {

QWidget* padded(QWidget* parent, QWidget* element, Pad pad, Qt::Alignment alignment) {
    auto* holder = new QWidget(parent);
    auto* inner = bare_grid(holder);
    inner->setContentsMargins(pad.left, pad.top, pad.right, pad.bottom);
    element->setParent(holder);
    // The alignment acts here, inside the holder; the holder itself fills its outer cell.
    inner->addWidget(element, 0, 0, alignment);
    return holder;
}

QWidget* place(QGridLayout* grid, QWidget* element, int row, int column, Pad pad,
               Qt::Alignment alignment, int row_span, int column_span) {
    QWidget* holder = padded(grid->parentWidget(), element, pad, alignment);
    grid->addWidget(holder, row, column, row_span, column_span);
    return holder;
}

void style_label(QLabel* label, int pixel_size, bool bold, QColor colour) {
    label->setFont(palette::font(pixel_size, bold));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour.name()));
    label->setMinimumHeight(palette::LABEL_HEIGHT);
    label->setTextFormat(Qt::PlainText);
}

QLabel* text_label(QWidget* parent, const QString& text, int pixel_size, bool bold, QColor colour) {
    auto* label = new QLabel(text, parent);
    style_label(label, pixel_size, bold, colour);
    return label;
}

void wrap_at(QLabel* label, int width) {
    // Measured in the label's current font and text, so both must be set before. Text that just
    // fits keeps its single line and free width.
    if (QFontMetrics(label->font()).horizontalAdvance(label->text()) <= width)
        return;
    label->setWordWrap(true);
    label->setFixedWidth(width);
}

QGridLayout* bare_grid(QWidget* parent) {
    // Installs itself as the parent's layout, so the parent must not have one yet.
    auto* grid = new QGridLayout(parent);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}

void fill_page_background(QWidget* window) {
    QPalette background = window->palette();
    background.setColor(QPalette::Window, palette::page_background);
    window->setPalette(background);
    window->setAutoFillBackground(true);
}

}  // namespace tiltora
