// How a folder run reports. The run calls every operation on its own worker thread, in the order
// in which things happen; an implementation carries them on (the window posts them to its GUI
// thread in the same order). current_threshold() answers at once on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tiltora {

// What became of one photo, for front ends that keep a record of each (the command line's JSON).
enum class PhotoOutcome { turned, upright, review, failed, skipped };

struct PhotoReport {
    std::filesystem::path folder;  // the photo's folder, as the run was given it or joined to it
    std::filesystem::path path;    // the photo itself
    PhotoOutcome outcome = PhotoOutcome::upright;
    // The classifier's verdict, when there is one (never for a failed photo; for a skipped one,
    // the verdict recorded when it was checked).
    bool judged = false;
    int correction = 0;
    double confidence = 0;
    // A failed photo's reason; empty otherwise.
    std::string reason;
    // The run only judged it (a dry run): a photo reported as turned would have been turned.
    bool dry_run = false;
};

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
    // only by a run that turned photos. Front ends that offer no undo leave it as it is.
    virtual void offer_undo(const std::filesystem::path& /*folder*/, std::uint64_t /*kept_bytes*/) {
    }
    // One photo is settled: called once per photo, in list order, right after its details line
    // (if it has one). Front ends without a record of each photo leave it as it is.
    virtual void photo_done(const PhotoReport& /*report*/) {}
    // The threshold of the caution level selected at this moment.
    virtual double current_threshold() = 0;
    // The run is over; called last, once, in every case.
    virtual void run_ended() = 0;
};

}  // namespace tiltora
