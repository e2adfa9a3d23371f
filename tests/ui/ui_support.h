// Helpers for the window tests: dialogs the tests answer, the focus ring, and waiting on the
// real event loop. The band photos and the padded model are the shared ones (tests/support).
#pragma once

#include <QString>
#include <deque>
#include <filesystem>
#include <functional>
#include <vector>

#include "tests/support/band_photos.h"
#include "tests/support/models.h"
#include "ui/dialogs.h"

class QWidget;

namespace tiltora::test {

// Answers the window's dialogs from queues and records every call, in order.
class ScriptedDialogs final : public Dialogs {
  public:
    struct Call {
        QString kind;  // "info", "error", "ask", "choose", "open_file", "open_url"
        QString title;
        QString text;
    };

    std::vector<Call> calls;
    std::deque<bool> answers;     // for ask_yes_no; empty: yes
    std::deque<QString> folders;  // for choose_folder; empty: cancel
    bool open_succeeds = true;

    void show_info(QWidget*, const QString& title, const QString& text) override;
    void show_error(QWidget*, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override;
    QString choose_folder(QWidget*, const QString& title) override;
    bool open_file(const std::filesystem::path& file) override;
    bool open_url(const QUrl& url) override;

    std::vector<Call> of_kind(const QString& kind) const;
};

// Whether the widget, painted now, shows the focus ring: the focus colour in the outer two pixels
// at the middle of each of its four edges.
bool shows_focus_ring(QWidget* widget);

// Processes events until `done` holds or `timeout_ms` passes; returns whether it holds.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 30000);

}  // namespace tiltora::test
