// What the windows ask of the desktop: message boxes, the folder chooser, and opening a file or a
// web address with the system's application. The program uses SystemDialogs; tests answer these
// calls themselves. GUI thread only.
#pragma once

#include <QString>
#include <QUrl>
#include <filesystem>

class QWidget;

namespace tiltora {

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    // True when the user answers yes.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
    // The chosen folder, or an empty text when the user cancels.
    virtual QString choose_folder(QWidget* parent, const QString& title) = 0;
    // Opens the file with the application the system associates with its type. False on failure.
    virtual bool open_file(const std::filesystem::path& file) = 0;
    // Opens the address in the default web browser. False on failure.
    virtual bool open_url(const QUrl& url) = 0;
};

// The real dialogs of the desktop.
class SystemDialogs final : public Dialogs {
  public:
    void show_info(QWidget* parent, const QString& title, const QString& text) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    QString choose_folder(QWidget* parent, const QString& title) override;
    bool open_file(const std::filesystem::path& file) override;
    bool open_url(const QUrl& url) override;
};

}  // namespace tiltora
