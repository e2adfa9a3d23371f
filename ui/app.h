// The main window: folder field, caution control, Start button, progress bar, status line and
// footer, and the run control behind them. Everything here runs on the GUI thread, except where a
// member says otherwise.
#pragma once

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "run/worker.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace tiltora {

class Dialogs;
class FilledLabel;
class FinishedDialog;
class FlatButton;
class LinkLabel;
class ProgressBar;
class RoundedFrame;
class SegmentedButton;
class TextVariable;
class WindowObserver;

class App : public QWidget {
    Q_OBJECT
  public:
    struct Setup {
        RunEnvironment run;               // what every run of this window gets besides the folder
        std::filesystem::path icon_file;  // empty: the resource "brennick_icon.ico"
        std::filesystem::path mark_file;  // empty: the resource "brennick_mark.png"
    };

    // `dialogs` must outlive the window.
    explicit App(Dialogs& dialogs, Setup setup = {});
    ~App() override;

    // Text variables bound to the folder field, the caution control and the status line.
    TextVariable* source_var;
    TextVariable* caution_var;
    TextVariable* status_var;
    // Set by start() on the GUI thread, cleared by the run's worker thread.
    std::atomic<bool> running{false};

    // The widgets other code reads; owned by the window. brand_mark is null when the image could
    // not be loaded.
    QLabel* brand_mark = nullptr;
    QLineEdit* folder_entry = nullptr;
    FlatButton* choose_btn = nullptr;
    SegmentedButton* caution = nullptr;
    FlatButton* run_btn = nullptr;
    ProgressBar* progress = nullptr;
    QLabel* status_label = nullptr;
    LinkLabel* credit_link = nullptr;
    FlatButton* about_btn = nullptr;
    FlatButton* details_btn = nullptr;
    // The details log: a read-only text buffer that is never shown in this window.
    QPlainTextEdit* details = nullptr;

    // The folder chooser behind "Choose Folder".
    void browse();
    // The Start button's handler: checks the folder, asks, and starts a run on a thread of its own.
    void start();
    // Runs fn(args...) on the GUI thread once the event loop gets to it. Any thread may call it
    // while the window exists; calls run in the order in which they were posted.
    template <typename Fn, typename... Args>
    void ui(Fn&& fn, Args&&... args) {
        QMetaObject::invokeMethod(
            this,
            [fn = std::forward<Fn>(fn),
             arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable {
                std::apply(fn, std::move(arguments));
            },
            Qt::QueuedConnection);
    }
    // Adds one line to the details log and scrolls to its end.
    void append_detail(const QString& text);
    // The threshold of the caution level that caution_var names now.
    double threshold() const;
    // The dialog that ends a run with photos to review; modal until closed.
    void show_finished_with_review(const QString& summary,
                                   const std::filesystem::path& review_path);
    // "Show Details": opens the details window, or brings the open one to the front.
    void toggle_details();
    // "About": the about box.
    void show_about();

    // The observer this window hands to its runs. Its operations may be called from any thread,
    // also after the window is gone (they do nothing then).
    RunObserver& observer();
    // The details window while it is open, else null.
    QWidget* details_window() const { return _details_window; }
    // The finished dialog while it is open, else null.
    FinishedDialog* finished_dialog() const;
    Dialogs& dialogs() const { return dialogs_; }

    // The Start button's two faces.
    void show_ready_face();
    void show_working_face();

  signals:
    // The user closed the window: the program ends.
    void closed();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void _build();
    RoundedFrame* _card(QWidget* parent);
    FilledLabel* step_circle(QWidget* parent, int num);
    QWidget* _header(QWidget* parent);
    QWidget* _steps(QWidget* parent);
    QWidget* _folder_card(QWidget* parent);
    QWidget* _caution_card(QWidget* parent);
    QWidget* _footer(QWidget* parent);
    void _show_status_line();

    Dialogs& dialogs_;
    Setup setup_;
    std::shared_ptr<WindowObserver> observer_;
    QWidget* status_row_ = nullptr;
    QPointer<QWidget> _details_window;
    QPointer<FinishedDialog> finished_;
};

// True while the thread of a run started by any window still runs.
bool run_in_progress() noexcept;

}  // namespace tiltora
