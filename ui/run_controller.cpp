#include "ui/run_controller.h"

#include <system_error>
#include <thread>

#include "ui/window_observer.h"

namespace tiltora {

namespace {

// Threads of runs that have not yet returned. A plain atomic of static storage: the threads may
// outlive every window, and it needs no destruction.
std::atomic<int> active_runs{0};

}  // namespace

bool run_in_progress() noexcept {
    return active_runs.load() > 0;
}

RunController::RunController(QObject* parent, RunEnvironment environment, double threshold)
    : QObject(parent),
      environment_(std::move(environment)),
      observer_(std::make_shared<WindowObserver>(*this, threshold)) {}

RunController::~RunController() {
    // First, so that a run still going reaches nothing of this controller from here on.
    observer_->detach();
}

RunObserver& RunController::observer() {
    return *observer_;
}

void RunController::set_threshold(double threshold) noexcept {
    observer_->set_threshold(threshold);
}

bool RunController::start(const std::filesystem::path& folder, RunChoices choices) {
    if (busy_ || running_.exchange(true))
        return false;
    busy_ = true;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    RunEnvironment environment = environment_;
    environment.stop = stop.get();
    environment.incremental = choices.skip_checked;
    RunRequest request;
    request.folders.push_back(folder);
    request.recursive = choices.subfolders;
    // The thread owns a share of the observer and of the stop flag, so both outlive a window
    // closed during the run. Detached: closing the window ends the program without waiting.
    active_runs.fetch_add(1);
    try {
        std::thread([observer = observer_, stop, request, environment]() mutable {
            {
                auto own_observer = std::move(observer);
                auto own_stop = std::move(stop);
                auto own_request = std::move(request);
                auto own_environment = std::move(environment);
                worker(own_request, *own_observer, own_environment);
            }
            active_runs.fetch_sub(1);
        }).detach();
    } catch (...) {
        active_runs.fetch_sub(1);
        running_.store(false);
        busy_ = false;
        throw;
    }
    stop_ = std::move(stop);
    return true;
}

void RunController::request_stop() {
    if (running_.load() && stop_)
        stop_->store(true);
}

bool RunController::stop_requested() const {
    return running_.load() && stop_ && stop_->load();
}

}  // namespace tiltora
