#include "ui/program.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "run/review_jobs.h"
#include "ui/app.h"
#include "ui/palette.h"
#include "ui/run_controller.h"
#include "ui/undo_dialog.h"

namespace tiltora {

namespace {

// Ends the process with `status` at once: no static object is destroyed and no exit handler
// runs, so a thread that is still working never meets a half torn-down program.
[[noreturn]] void end_process_now(int status) {
    std::fflush(nullptr);
#ifdef _WIN32
    // mingw-w64 has no quick_exit, and ExitProcess would still detach every DLL (running Qt's
    // static destructors) after stopping the other threads wherever they were.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    // Reached only if the system refused to end the process: the next best way out.
    std::_Exit(status);
#else
    std::quick_exit(status);
#endif
}

}  // namespace

namespace palette {

bool high_contrast_requested() {
#ifdef _WIN32
    HIGHCONTRASTW contrast{};
    contrast.cbSize = sizeof(contrast);
    if (SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(contrast), &contrast, 0) != 0)
        return (contrast.dwFlags & HCF_HIGHCONTRASTON) != 0;
    return false;
#else
    // GNOME's and other GTK desktops' high-contrast themes are named so.
    return qEnvironmentVariable("GTK_THEME")
        .contains(QStringLiteral("HighContrast"), Qt::CaseInsensitive);
#endif
}

void use_high_contrast() {
    brand_blue = QColor(0x0B, 0x6E, 0x9E);        // white on it: 5.6 : 1
    brand_blue_hover = QColor(0x09, 0x5A, 0x82);  // 7.5 : 1
    arrow = QColor(0x4A, 0x61, 0x78);
    footer_link = QColor(0x4A, 0x61, 0x78);  // on the page background: 6.2 : 1
    placeholder = QColor(0x5F, 0x6F, 0x80);
    disabled_text = QColor(0x5F, 0x6F, 0x80);
    selected_segment_text = WHITE;
}

void use_default_look() {
    brand_blue = QColor(0x28, 0xA8, 0xE0);
    brand_blue_hover = QColor(0x21, 0x97, 0xC9);
    arrow = QColor(0x7E, 0x91, 0xA9);
    footer_link = QColor(0x5F, 0x78, 0x90);
    placeholder = QColor(0x8A, 0x9B, 0xAF);
    disabled_text = QColor(0x9A, 0xA8, 0xB8);
    selected_segment_text = navy;
}

}  // namespace palette

void apply_appearance(QApplication& application) {
    if (palette::high_contrast_requested())
        palette::use_high_contrast();
    // Fusion draws the same on every platform and follows the palette below, whatever the
    // desktop's own dark or light setting.
    if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xF0, 0xF3, 0xF7));
    light.setColor(QPalette::WindowText, palette::navy);
    light.setColor(QPalette::Base, palette::WHITE);
    light.setColor(QPalette::AlternateBase, QColor(0xF4, 0xF8, 0xFB));
    light.setColor(QPalette::Text, palette::navy);
    light.setColor(QPalette::PlaceholderText, palette::placeholder);
    light.setColor(QPalette::Button, QColor(0xF4, 0xF7, 0xFA));
    light.setColor(QPalette::ButtonText, palette::navy);
    light.setColor(QPalette::BrightText, palette::WHITE);
    light.setColor(QPalette::ToolTipBase, palette::WHITE);
    light.setColor(QPalette::ToolTipText, palette::navy);
    light.setColor(QPalette::Highlight, palette::brand_blue);
    light.setColor(QPalette::HighlightedText, palette::WHITE);
    light.setColor(QPalette::Link, palette::brand_blue_hover);
    light.setColor(QPalette::Disabled, QPalette::Text, palette::disabled_text);
    light.setColor(QPalette::Disabled, QPalette::WindowText, palette::disabled_text);
    light.setColor(QPalette::Disabled, QPalette::ButtonText, palette::disabled_text);
    QApplication::setPalette(light);

    QFont font = QApplication::font();
    font.setPixelSize(palette::DEFAULT_FONT_SIZE);
    QApplication::setFont(font);
    (void)application;
}

int run_event_loop(QApplication& application, App& window) {
    QObject::connect(&window, &App::closed, &application, &QApplication::quit,
                     Qt::QueuedConnection);
    window.show();
    const int status = application.exec();
    if (run_in_progress() || review_work_in_progress() || undo_in_progress()) {
        // The run's thread (or a review's, or an undo's) would otherwise meet the program's
        // teardown (static objects, the toolkit) while it is still working.
        end_process_now(status);
    }
    return status;
}

}  // namespace tiltora
