// Small layout helpers for the windows: grid cells with their own space around an element, and
// labels in the palette's colours.
#pragma once

#include <QColor>
#include <QString>
#include <Qt>

class QGridLayout;
class QLabel;
class QWidget;

namespace tiltora {

// Space around an element inside its cell, in logical pixels.
struct Pad {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
};

// A holder for `element` with `pad` around it, laid out as place() describes.
QWidget* padded(QWidget* parent, QWidget* element, Pad pad = {}, Qt::Alignment alignment = {});

// Puts `element` into grid cell (row, column) with `pad` around it. With no alignment the
// element fills its cell (less the pad); otherwise it keeps its natural size at that place.
// Returns the cell's holder, which hides and shows the element together with its space.
QWidget* place(QGridLayout* grid, QWidget* element, int row, int column, Pad pad = {},
               Qt::Alignment alignment = {}, int row_span = 1, int column_span = 1);

// A transparent label in the theme's family, at least one theme label high.
QLabel* text_label(QWidget* parent, const QString& text, int pixel_size, bool bold, QColor colour);
// Gives `label` the look text_label() gives.
void style_label(QLabel* label, int pixel_size, bool bold, QColor colour);

// Lets a label's lines wrap at `width` pixels when the text is longer than that.
void wrap_at(QLabel* label, int width);

// A grid without spacing or margins on `parent`.
QGridLayout* bare_grid(QWidget* parent);

// Fills `window`'s background with the page colour, as every window and dialog of ours has it.
void fill_page_background(QWidget* window);

}  // namespace tiltora
