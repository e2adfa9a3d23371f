// The window palette and the type scale shared by every window of the program. Every colour and
// font of the windows is taken from here. The colours that carry text are variables: where the
// system asks for high contrast, use_high_contrast() darkens them before the first window is
// built, so that every text has at least 4.5 : 1 against what it stands on (the default look
// keeps the design's colours: white on brand blue is 2.7 : 1).
#pragma once

#include <QColor>
#include <QFont>

namespace tiltora::palette {

inline QColor brand_blue{0x28, 0xA8, 0xE0};
inline QColor brand_blue_hover{0x21, 0x97, 0xC9};
inline const QColor navy{0x10, 0x21, 0x3A};
inline const QColor body{0x55, 0x6A, 0x86};
inline const QColor border{0xD9, 0xE3, 0xEE};
inline const QColor page_background{0xF7, 0xFB, 0xFF};
inline const QColor WHITE{0xFF, 0xFF, 0xFF};

// Colours that belong to a single element each.
inline const QColor field_border{0xBF, 0xCF, 0xE0};   // folder field, caution outline
inline const QColor badge_fill{0xEA, 0xF5, 0xFC};     // the cards' badges
inline QColor arrow{0x7E, 0x91, 0xA9};                // arrows of the steps strip
inline const QColor credit{0x5C, 0x70, 0x89};         // "Powered by …" in the header
inline const QColor assurance{0x2A, 0x66, 0x87};      // the header's last line, "Close"
inline QColor footer_link{0x5F, 0x78, 0x90};          // the footer's credit link
inline const QColor footer_button{0x55, 0x72, 0x8B};  // "About", "Show Details"
inline const QColor footer_hover{0xEE, 0xF5, 0xFA};   // hover of the footer buttons
inline const QColor segment_hover{0xF1, 0xF6, 0xFA};  // hover of an unselected segment
inline const QColor progress_track{0xDD, 0xEA, 0xF4};
inline const QColor summary_text{0x42, 0x56, 0x6F};  // the finished dialog's summary
inline const QColor close_hover{0xEA, 0xF3, 0xFA};   // hover of the finished dialog's "Close"
inline const QColor transparent{0, 0, 0, 0};
// The keyboard focus ring of every control: 2 pixels, clear against white, the page background
// and brand blue alike.
inline const QColor focus_ring = navy;
inline constexpr int FOCUS_RING_WIDTH = 2;

// The text of the selected caution segment.
inline QColor selected_segment_text{0x10, 0x21, 0x3A};
// The field's placeholder and disabled texts.
inline QColor placeholder{0x8A, 0x9B, 0xAF};
inline QColor disabled_text{0x9A, 0xA8, 0xB8};

// The system asks for high contrast (Windows' high-contrast themes; a GTK high-contrast theme).
bool high_contrast_requested();
// Darker text-carrying colours, or the design's again. Before any window is built.
void use_high_contrast();
void use_default_look();

// Text sizes are logical pixels of the theme's font family.
inline QFont font(int pixel_size, bool bold = false) {
    QFont f;  // the application's family
    f.setPixelSize(pixel_size);
    f.setBold(bold);
    return f;
}

// The theme's own text size (dialog buttons, message boxes).
inline constexpr int DEFAULT_FONT_SIZE = 13;
// The theme's height of a one-line label: a label is never shorter than this.
inline constexpr int LABEL_HEIGHT = 28;

}  // namespace tiltora::palette
