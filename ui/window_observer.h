// The window's side of RunObserver. The run's worker thread calls it; every report is posted
// to the GUI thread in order and comes out there as a signal of the RunController. The controller
// and its runs share it, so it outlives a window that is closed during a run: after detach() it
// posts nothing and touches no part of the window.
// On the worker thread it uses no more of Qt than making strings and posting calls: reading
// images or listing folders through Qt there loads plugins and matches regular expressions, which
// leaves per-thread state in Qt's DLLs whose clean-up has crashed (at the thread's end) or hung (at
// the program's end) a mingw-w64 build under Wine.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "run/observer.h"
#include "ui/undo_dialog.h"

namespace tiltora {

class RunController;

class WindowObserver final : public RunObserver {
  public:
    WindowObserver(RunController& controller, double threshold);

    // GUI thread, from the controller's destructor: no report reaches it after this returns.
    void detach() noexcept;
    // Any thread: the caution threshold that current_threshold() answers from now on.
    void set_threshold(double threshold) noexcept;

    void set_progress(double fraction) override;
    void set_status(const std::string& text) override;
    void append_detail(const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    // The finished dialog (with "Review Photos…" when photos need review), which becomes the
    // undo dialog when the run turned photos, or the "Finished" box. A stopped run shows none;
    // its undo offer is kept for run_ended, which hands it on after the run's end.
    void run_finished(const RunReport& report) override;
    void downloading(bool now) override;
    double current_threshold() override;
    void run_ended() override;

  private:
    template <typename Fn>
    void post(Fn&& fn);

    // Held while posting and while detaching, so a post never meets a controller being
    // destroyed.
    std::mutex mutex_;
    RunController* controller_;
    std::atomic<double> threshold_;
    std::optional<UndoOffer> stopped_offer_;  // under mutex_; a stopped run's, for run_ended()
};

}  // namespace tiltora
