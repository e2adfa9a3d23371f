// The main window's handlers besides the run's: the folder chooser, a folder dropped on the
// window or pasted in quotes, the details window and the about box.
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <optional>

#include "engine/constants.h"
#include "ui/app.h"
#include "ui/details_window.h"
#include "ui/dialogs.h"
#include "ui/qt_path.h"
#include "ui/site.h"
#include "ui/text_variable.h"

namespace tiltora {

namespace {

// The folder that a drag carries: exactly one item, a folder on this computer.
std::optional<QString> dropped_folder(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls())
        return std::nullopt;
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile())
        return std::nullopt;
    const QString path = urls.front().toLocalFile();
    if (!QFileInfo(path).isDir())
        return std::nullopt;
    return QDir::toNativeSeparators(path);
}

}  // namespace

// No Windows name can hold a double quote.
QString App::_without_quotes(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.size() >= 2 && trimmed.front() == QLatin1Char('"') &&
        trimmed.back() == QLatin1Char('"')) {
        const QString inner = trimmed.mid(1, trimmed.size() - 2);
        if (!inner.contains(QLatin1Char('"')))
            return inner;
    }
    return text;
}

void App::browse() {
    const QString chosen =
        dialogs_.choose_folder(this, QStringLiteral("Choose the folder with your scanned photos"));
    if (!chosen.isEmpty())
        source_var_->set(chosen);
}

void App::_on_folder_edited(const QString& text) {
    if (_without_quotes(text) == text)
        return;
    // Later: the field overrides a text set while it reports an edit.
    QMetaObject::invokeMethod(
        folder_entry_,
        [this] {
            const QString now = folder_entry_->text();
            if (const QString cleaned = _without_quotes(now); cleaned != now)
                folder_entry_->setText(cleaned);
        },
        Qt::QueuedConnection);
}

namespace {

// A drop takes only the folder's path: it answers Copy (or Link where the source offers no Copy),
// never Move, which lets a source delete what was dragged. False when the source offers neither.
bool answer_copy(QDropEvent* event) {
    const Qt::DropActions offered = event->possibleActions();
    if (offered & Qt::CopyAction) {
        event->setDropAction(Qt::CopyAction);
    } else if (offered & Qt::LinkAction) {
        event->setDropAction(Qt::LinkAction);
    } else {
        return false;
    }
    event->accept();
    return true;
}

}  // namespace

void App::dragEnterEvent(QDragEnterEvent* event) {
    if (dropped_folder(event->mimeData()))
        answer_copy(event);
}

void App::dragMoveEvent(QDragMoveEvent* event) {
    if (dropped_folder(event->mimeData()))
        answer_copy(event);
}

void App::dropEvent(QDropEvent* event) {
    if (const auto folder = dropped_folder(event->mimeData())) {
        if (answer_copy(event))
            source_var_->set(*folder);
    }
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
    auto* window = new DetailsWindow(details_->toPlainText());
    // A window of its own: the title bar and the taskbar show the program's icon only when told.
    window->setWindowIcon(windowIcon());
    _details_window = window;
    window->show();
    window->activateWindow();
}

void App::show_about() {
    const QString text =
        QStringList{
            from_utf8(APP_NAME),
            QStringLiteral("Powered by Brennick"),
            QString(),
            QStringLiteral("Automatically corrects sideways and upside-down photos in one folder "
                           "at a time."),
            QString(),
            QStringLiteral("Privacy: Photo analysis happens on your computer. Your photos are not "
                           "uploaded to Brennick."),
            QString(),
            QStringLiteral("Uses open-source image recognition technology."),
            QStringLiteral("Visit ") + from_utf8(MAKER_SITE_NAME) +
                QStringLiteral(" for more information."),
        }
            .join(QLatin1Char('\n'));
    dialogs_.show_info(this, QStringLiteral("About ") + from_utf8(APP_NAME), text);
}

}  // namespace tiltora
