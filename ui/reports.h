// Where a dialog or window opened from the main window tells what it did: lines for the details
// log, and the text of the main window's status line. GUI thread only; either may be empty.
#pragma once

#include <QString>
#include <functional>

namespace tiltora {

struct WindowReports {
    std::function<void(const QString&)> append_detail;
    std::function<void(const QString&)> set_status;

    void detail(const QString& line) const {
        if (append_detail)
            append_detail(line);
    }
    void status(const QString& text) const {
        if (set_status)
            set_status(text);
    }
};

}  // namespace tiltora
