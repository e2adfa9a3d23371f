/*
 * Carries the reports of a run from its thread to the controller, which emits them as signals on
 * the GUI thread. Reports go through post(), which queues a call while a controller is attached
 * and drops it after detach(). The mutex guards the controller pointer and the undo offer of a
 * stopped run, which run_finished() stores and run_ended() passes on, so run_finished() has to
 * come first.
 */
#include "ui/window_observer.h"

#include "run/text.h"
#include "ui/qt_path.h"
#include "ui/run_controller.h"

namespace tiltora {

WindowObserver::WindowObserver(RunController& controller, double threshold)
    : controller_(&controller), threshold_(threshold) {}

void WindowObserver::detach() noexcept {
    std::lock_guard lock(mutex_);
    controller_ = nullptr;
}

void WindowObserver::set_threshold(double threshold) noexcept {
    threshold_.store(threshold);
}

template <typename Fn>
void WindowObserver::post(Fn&& fn) {
    // Held until the call is queued: the controller's destructor waits in detach() for this lock,
    // so the controller cannot go away between the test and ui().
    std::lock_guard lock(mutex_);
    if (controller_ == nullptr)
        return;
    // The posted call runs only while the controller lives: Qt drops calls queued for a
    // destroyed receiver.
    controller_->ui(
        [controller = controller_, fn = std::forward<Fn>(fn)]() mutable { fn(*controller); });
}

void WindowObserver::set_progress(double fraction) {
    post([fraction](RunController& c) { emit c.progress_changed(fraction); });
}

void WindowObserver::set_status(const std::string& text) {
    // Converted before queuing, so the caller's string need not outlive this call.
    post([text = from_utf8(text)](RunController& c) { emit c.status_changed(text); });
}

void WindowObserver::append_detail(const std::string& text) {
    post([text = from_utf8(text)](RunController& c) { emit c.detail_added(text); });
}

void WindowObserver::show_error(const std::string& title, const std::string& text) {
    post([title = from_utf8(title), text = from_utf8(text)](RunController& c) {
        emit c.error_requested(title, text);
    });
}

void WindowObserver::run_finished(const RunReport& report) {
    std::optional<UndoOffer> offer;
    if (report.undo)
        offer = UndoOffer{report.undo->folder, report.undo->kept_bytes, report.undo->tree};
    // The user who stopped the run needs no closing box to tell them so; what it turned can
    // still be given back, once the run has ended.
    if (report.stopped) {
        std::lock_guard lock(mutex_);
        stopped_offer_ = offer;
        return;
    }
    if (report.review_list) {
        post([summary = from_utf8(report.summary), review_path = *report.review_list,
              lists = report.review_lists, offer](RunController& c) {
            // Stored before the signal, so that a slot reading review_lists() finds the lists of
            // this run.
            c.review_lists_ = lists;
            if (offer) {
                emit c.finished_with_undo(summary, review_path, *offer);
            } else {
                emit c.finished_with_review(summary, review_path);
            }
        });
        return;
    }
    const QString text = from_utf8(finished_text(report));
    if (offer) {
        post([text, offer = *offer](RunController& c) {
            emit c.finished_with_undo(text, {}, offer);
        });
        return;
    }
    post([text](RunController& c) { emit c.info_requested(from_utf8(FINISHED_TITLE), text); });
}

void WindowObserver::downloading(bool now) {
    post([now](RunController& c) {
        c.downloading_ = now;
        emit c.downloading_changed(now);
    });
}

double WindowObserver::current_threshold() {
    return threshold_.load();
}

void WindowObserver::run_ended() {
    std::optional<UndoOffer> offer;  // left by a stopped run, which shows no closing dialog
    {
        std::lock_guard lock(mutex_);
        // Takes the offer and leaves none behind, so a later run cannot pass on this one's.
        offer.swap(stopped_offer_);
        if (controller_ != nullptr)
            controller_->running_.store(false);
    }
    post([offer](RunController& c) {
        // start() refuses while busy_ is set, so no new run has set running_ since the store
        // above, and busy_ becomes false. A slot of ended() can therefore already start the next
        // run.
        c.busy_ = c.running();
        c.downloading_ = false;
        emit c.ended();
        if (offer)
            emit c.stopped_with_undo(*offer);
    });
}

}  // namespace tiltora
