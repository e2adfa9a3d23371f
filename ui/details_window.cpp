#include "ui/details_window.h"

#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>

#include "engine/constants.h"
#include "ui/app.h"
#include "ui/dialogs.h"
#include "ui/layout.h"
#include "ui/palette.h"
#include "ui/site.h"

namespace tiltora {

DetailsWindow::DetailsWindow(const QString& log) : QWidget(nullptr, Qt::Window) {
    setWindowTitle(QString::fromUtf8(APP_NAME.data(), APP_NAME.size()) +
                   QStringLiteral(" — Details"));
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(600, 240);
    resize(720, 300);
    QPalette background = palette();
    background.setColor(QPalette::Window, palette::page_background);
    setPalette(background);
    setAutoFillBackground(true);

    auto* grid = bare_grid(this);
    grid->setColumnStretch(0, 1);
    place(grid, text_label(this, QStringLiteral("Processing Details"), 20, true, palette::navy), 0,
          0, {20, 20, 18, 8}, Qt::AlignLeft | Qt::AlignVCenter);

    text_box = new QPlainTextEdit(this);
    text_box->setFont(palette::font(12));
    text_box->setFrameShape(QFrame::NoFrame);
    // The padding keeps the square text area inside the rounded border.
    text_box->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2;"
                       " border: 1px solid %3; border-radius: 11px;"
                       " padding: 6px; }")
            .arg(palette::WHITE.name(), palette::navy.name(), palette::border.name()));
    text_box->setPlainText(log);
    text_box->setReadOnly(true);
    place(grid, text_box, 1, 0, {20, 20, 0, 20});
    grid->setRowStretch(1, 1);
}

void App::toggle_details() {
    if (_details_window) {
        if (_details_window->isMinimized())
            _details_window->showNormal();
        _details_window->raise();
        _details_window->activateWindow();
        return;
    }
    // Top-level of its own, not transient for the main window, which stays usable meanwhile; the
    // main window closes it when it goes.
    auto* window = new DetailsWindow(details->toPlainText());
    _details_window = window;
    window->show();
    window->activateWindow();
}

void App::show_about() {
    const QString text =
        QStringList{
            QString::fromUtf8(APP_NAME.data(), APP_NAME.size()),
            QStringLiteral("Powered by Brennick"),
            QString(),
            QStringLiteral("Automatically corrects sideways and upside-down photos in one folder "
                           "at a time."),
            QString(),
            QStringLiteral("Privacy: Photo analysis happens on your computer. Your photos are not "
                           "uploaded to Brennick."),
            QString(),
            QStringLiteral("Uses open-source image recognition technology."),
            QStringLiteral("Visit ") + QString::fromUtf8(MAKER_SITE_NAME) +
                QStringLiteral(" for more information."),
        }
            .join(QLatin1Char('\n'));
    dialogs_.show_info(
        this, QStringLiteral("About ") + QString::fromUtf8(APP_NAME.data(), APP_NAME.size()), text);
}

}  // namespace tiltora
