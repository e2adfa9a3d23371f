// How a folder run reports. The run calls every operation on its own worker thread, in the order
// in which things happen; an implementation carries them on (the window posts them to its GUI
// thread in the same order). current_threshold() answers at once on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tiltora {

// How a run that got to the end of its photos, or was stopped between two, ended.
struct RunReport {
    std::uint64_t total = 0;         // photos listed
    std::uint64_t checked = 0;       // photos checked
    std::uint64_t rotated = 0;       // photos turned
    std::uint64_t needs_review = 0;  // listed for review (unsure or failed)
    bool stopped = false;            // stopped by the user before the last photo
    // The closing dialog's summary: the status line and details line that closed the run
    // ("Done! …", "Stopped after …"), and below it, when the run could not keep the originals of
    // what it turned, the sentence that says why.
    std::string summary;
    // The review list written for the photos that need review; nullopt when none does.
    std::optional<std::filesystem::path> review_list;
    // Every review list written, in the run's order (a run of several folders writes one in each
    // folder with photos to review); review_list is the first.
    std::vector<std::filesystem::path> review_lists;
    // The run turned photos, and their folder can be given back as it was (run/undo.h); the
    // kept originals hold `kept_bytes`.
    struct Undo {
        std::filesystem::path folder;
        std::uint64_t kept_bytes = 0;
        // `folder` was given with the folders below it: the whole tree is given back
        // (run/tree_undo.h).
        bool tree = false;
    };
    std::optional<Undo> undo;
};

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
    // A failure that ended the run before its photos were done (no run_finished then).
    virtual void show_error(const std::string& title, const std::string& text) = 0;
    // The run's closing report, once, after its summary's status and details lines and before
    // run_ended, for a run that got through its photos or was stopped between two. The front end
    // shows the closing dialog or box from it (FINISHED_TITLE and finished_text() in run/text.h);
    // none for a stopped run, whose user needs no box to say so, though what it turned can still
    // be given back.
    virtual void run_finished(const RunReport& report) = 0;
    // The model download begins (true) or is over (false: fetched, failed or stopped). A stop
    // meanwhile ends the download, not a photo. Front ends that need not know leave it as it is.
    virtual void downloading(bool /*now*/) {}
    // One photo is settled: called once per photo, in list order, right after its details line
    // (if it has one). Front ends without a record of each photo leave it as it is.
    virtual void photo_done(const PhotoReport& /*report*/) {}
    // The threshold of the caution level selected at this moment.
    virtual double current_threshold() = 0;
    // The run is over; called last, once, in every case.
    virtual void run_ended() = 0;
};

}  // namespace tiltora
