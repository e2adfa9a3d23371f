/*
 * Answers the Dialogs calls with Qt's static message boxes and folder chooser and with
 * QDesktopServices, keeping no state between calls.
 */
#include "ui/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

#include "ui/qt_path.h"

namespace tiltora {

void SystemDialogs::show_info(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void SystemDialogs::show_error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

bool SystemDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    // Yes is the default button, so Enter accepts; any other result, such as No, returns false.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::Yes) == QMessageBox::Yes;
}

QString SystemDialogs::choose_folder(QWidget* parent, const QString& title) {
    return QFileDialog::getExistingDirectory(parent, title, QString());
}

bool SystemDialogs::open_file(const std::filesystem::path& file) {
    // fromLocalFile() keeps characters such as # part of the path instead of letting them start a
    // URL fragment.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(to_qstring(file)));
}

bool SystemDialogs::open_url(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

}  // namespace tiltora
