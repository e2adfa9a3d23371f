// How a folder run reports. The run calls every operation on its own worker thread, in the order
// in which things happen; an implementation carries them on (the window posts them to its GUI
// thread in the same order). current_threshold() answers at once on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tiltora {

class RunObserver {
  public:
    virtual ~RunObserver() = default;

    virtual void set_progress(double fraction) = 0;
    virtual void set_status(const std::string& text) = 0;
    virtual void append_detail(const std::string& text) = 0;
    virtual void show_info(const std::string& title, const std::string& text) = 0;
    virtual void show_error(const std::string& title, const std::string& text) = 0;
    virtual void show_finished_with_review(const std::string& summary,
                                           const std::filesystem::path& review_path) = 0;
    // The run turned photos and `folder` can be given back as it was (run/undo.h); the kept
    // originals hold `kept_bytes`. Called after the summary and before the closing dialog or box,
    // only by a run that turned photos; a stopped run calls it too, and then ends with no closing
    // dialog or box. Front ends that offer no undo leave it as it is.
    virtual void offer_undo(const std::filesystem::path& /*folder*/, std::uint64_t /*kept_bytes*/) {
    }
    // The model download begins (true) or is over (false: fetched, failed or stopped). A stop
    // meanwhile ends the download, not a photo. Front ends that need not know leave it as it is.
    virtual void downloading(bool /*now*/) {}
    // The threshold of the caution level selected at this moment.
    virtual double current_threshold() = 0;
    // The run is over; called last, once, in every case.
    virtual void run_ended() = 0;
};

}  // namespace tiltora
