// The window's side of a run: whether one is going, the thread it runs on, the observer through
// which it reports, and the request to stop it. It lives on the GUI thread and turns every report
// of the run into one of its signals there, in the order in which the run reported.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <atomic>
#include <filesystem>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "run/worker.h"
#include "ui/undo_dialog.h"

namespace tiltora {

class WindowObserver;

// What a run started from the window takes besides its folder.
struct RunChoices {
    // The folders below the folder too, each run as a run of that folder alone (RunRequest).
    bool subfolders = false;
    // Photos that an earlier such run judged and that are unchanged since keep that outcome
    // (RunEnvironment::incremental).
    bool skip_checked = false;
};

class RunController : public QObject {
    Q_OBJECT
  public:
    // `threshold`: what current_threshold() answers until set_threshold() says otherwise.
    RunController(QObject* parent, RunEnvironment environment, double threshold);
    // A run still going reaches nothing of this object afterwards.
    ~RunController() override;

    // True from start() until the run's thread says it has ended. Any thread.
    bool running() const { return running_.load(); }
    // GUI thread: true from start() until ended() has been emitted, so a little longer than
    // running().
    bool busy() const { return busy_; }
    // Starts a run of `folder` on a thread of its own, which does not keep the program alive.
    // Returns false, doing nothing, while busy(). Throws std::system_error when no thread can be
    // started; then no run is going.
    bool start(const std::filesystem::path& folder, RunChoices choices = {});
    // Asks the run going now to stop before its next photo; the photo in hand is finished first.
    // Does nothing when no run is going.
    void request_stop();
    // Whether the run going now has been asked to stop.
    bool stop_requested() const;
    // GUI thread: the run going now is fetching the model (a stop ends the download).
    bool downloading() const { return downloading_; }
    // GUI thread: every review list that the last run which finished with photos to review
    // wrote, in its order (one for each folder of a tree with photos to review).
    const std::vector<std::filesystem::path>& review_lists() const { return review_lists_; }
    // The caution threshold that the runs read from now on. Any thread.
    void set_threshold(double threshold) noexcept;

    // The observer that the runs of this controller report to. Its operations may be called from
    // any thread, also after the controller is gone (they do nothing then).
    RunObserver& observer();

    // Runs fn(args...) on the GUI thread once the event loop gets to it. Any thread may call it
    // while the controller exists; calls run in the order in which they were posted.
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

  signals:
    // What the run reports, on the GUI thread.
    void progress_changed(double fraction);
    void status_changed(const QString& text);
    void detail_added(const QString& text);
    void info_requested(const QString& title, const QString& text);
    void error_requested(const QString& title, const QString& text);
    void finished_with_review(const QString& summary, const std::filesystem::path& review_path);
    // In place of the finished dialog or the "Finished" box when the run turned photos;
    // `review_path` is empty when the run listed none.
    void finished_with_undo(const QString& summary, const std::filesystem::path& review_path,
                            const UndoOffer& offer);
    // The model download of the run began (true) or is over (false).
    void downloading_changed(bool now);
    // The run is over; running() turned false already, on the run's thread.
    void ended();
    // After ended(): the run was stopped after turning photos, which can be given back.
    void stopped_with_undo(const UndoOffer& offer);

  private:
    friend class WindowObserver;

    std::atomic<bool> running_{false};
    bool busy_ = false;
    bool downloading_ = false;
    std::vector<std::filesystem::path> review_lists_;
    RunEnvironment environment_;
    std::shared_ptr<WindowObserver> observer_;
    // The stop request of the run going now; the run's thread holds a share of it.
    std::shared_ptr<std::atomic<bool>> stop_;
};

// True while the thread of a run started by any controller still runs.
bool run_in_progress() noexcept;

}  // namespace tiltora
