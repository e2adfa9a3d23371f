#include "ui/window_observer.h"

#include <QString>

#include "ui/app.h"
#include "ui/dialogs.h"
#include "ui/flat_button.h"
#include "ui/progress_bar.h"
#include "ui/text_variable.h"

namespace tiltora {

namespace {
QString q(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// The undo dialog in place of the finished dialog or the "Finished" box, shown as the finished
// dialog is.
void show_undo_dialog(App& app, const QString& summary, const std::filesystem::path& review_path,
                      const UndoOffer& offer) {
    auto* dialog = new UndoDialog(&app, app.dialogs(), summary, review_path, offer,
                                  [&app](const QString& line) { app.append_detail(line); });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    dialog->setFocus();
}
}  // namespace

WindowObserver::WindowObserver(App& app, double threshold) : app_(&app), threshold_(threshold) {}

void WindowObserver::detach() noexcept {
    std::lock_guard lock(mutex_);
    app_ = nullptr;
}

void WindowObserver::set_threshold(double threshold) noexcept {
    threshold_.store(threshold);
}

template <typename Fn>
void WindowObserver::post(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (app_ == nullptr)
        return;
    // The posted call runs only while the window lives: Qt drops calls queued for a destroyed
    // receiver.
    app_->ui([app = app_, fn = std::forward<Fn>(fn)]() mutable { fn(*app); });
}

void WindowObserver::set_progress(double fraction) {
    post([fraction](App& app) { app.progress->set(fraction); });
}

void WindowObserver::set_status(const std::string& text) {
    post([text = q(text)](App& app) { app.status_var->set(text); });
}

void WindowObserver::append_detail(const std::string& text) {
    post([text = q(text)](App& app) { app.append_detail(text); });
}

void WindowObserver::show_info(const std::string& title, const std::string& text) {
    std::optional<UndoOffer> offer;
    {
        std::lock_guard lock(mutex_);
        offer.swap(offer_);
    }
    if (offer && title == "Finished") {
        post(
            [text = q(text), offer = *offer](App& app) { show_undo_dialog(app, text, {}, offer); });
        return;
    }
    post([title = q(title), text = q(text)](App& app) {
        app.dialogs().show_info(&app, title, text);
    });
}

void WindowObserver::show_error(const std::string& title, const std::string& text) {
    post([title = q(title), text = q(text)](App& app) {
        app.dialogs().show_error(&app, title, text);
    });
}

void WindowObserver::show_finished_with_review(const std::string& summary,
                                               const std::filesystem::path& review_path) {
    std::optional<UndoOffer> offer;
    {
        std::lock_guard lock(mutex_);
        offer.swap(offer_);
    }
    post([summary = q(summary), review_path, offer](App& app) {
        if (offer) {
            show_undo_dialog(app, summary, review_path, *offer);
        } else {
            app.show_finished_with_review(summary, review_path);
        }
    });
}

void WindowObserver::offer_undo(const std::filesystem::path& folder, std::uint64_t kept_bytes) {
    std::lock_guard lock(mutex_);
    offer_ = UndoOffer{folder, kept_bytes};
}

double WindowObserver::current_threshold() {
    return threshold_.load();
}

void WindowObserver::run_ended() {
    {
        std::lock_guard lock(mutex_);
        if (app_ != nullptr)
            app_->running.store(false);
    }
    post([](App& app) { app.run_btn->setEnabled(true); });
    post([](App& app) { app.show_ready_face(); });
}

}  // namespace tiltora
