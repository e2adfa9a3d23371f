// The folder run: model check, listing, classification, turning, review list, summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "engine/model/classifier.h"
#include "engine/model/download.h"
#include "engine/turn/rotate.h"
#include "run/observer.h"
#include "run/plan.h"

namespace tiltora {

inline constexpr std::string_view REVIEW_LIST_NAME = "Tiltora - Needs Review.txt";

// What a run needs from outside besides the folder. The defaults are the program's own; the
// tests point the model elsewhere, the command-line front end sets the thread count.
struct RunEnvironment {
    ModelSource model;
    // The session's options, except that intra_op_threads counts the threads the whole run may
    // use (0: as many as the processors the process may use), which the run shares out as
    // plan_threads (run/pipeline.h) says.
    SessionOptions session;
    // Classifications side by side (0: the run's plan), the session's threads divided among
    // them. Scores, reports, decisions and file changes are the same with any number.
    std::size_t lanes = 0;
    // Read the next batch of photos on helper threads while the current batch is decided,
    // turned and reported. Off, the run does one thing at a time on its own thread.
    bool prepare_ahead = true;
    // Photos in a batch (0: the run's plan, one for each of its threads). A batch is classified
    // side by side, with nothing else running beside the classifications. Reports,
    // decisions and file changes are the same, in the same order, with any batch size and with
    // prepare_ahead off.
    std::size_t batch_photos = 0;
    // When set and true, the run stops before its next photo: never in the middle of a photo,
    // so the photo in hand is finished (turned whole or left alone) first. Any thread may set
    // it; it must outlive the run.
    const std::atomic<bool>* stop = nullptr;
    // The next batch is read beside the current one only as far as the photos in memory and the
    // next one's files hold together at most this many bytes, except that one photo is always
    // read beside a single one; the rest is read once the current batch is done, as many photos
    // as fit (at least one).
    std::uint64_t read_ahead_budget = 512ull << 20;
    // What a JPEG turn does where a lossless transform would cut partial blocks at the edge.
    JpegEdges jpeg_edges = JpegEdges::tag;
    // Judge every photo and report what would be done, changing nothing: no photo is turned,
    // no review list is written or deleted, no undo is kept.
    bool dry_run = false;
    // Skip the photos that an earlier such run of their folder judged, with the same model file
    // and caution level, and that are still as they were then (identity and content digest,
    // run/checked_record.h): they keep that outcome (an unsure photo stays listed) and are
    // reported as skipped. The run then records what it judged, a turned photo as the turn left
    // it, in the folder's undo folder.
    bool incremental = false;
};

// Runs the whole job for one folder on the calling thread and reports through `observer`.
// No exception leaves it; observer.run_ended() is its last call, in every case.
//
// Reports come in this order: the model download (status, details, progress 0 to 0.15), the
// session ("Getting the program ready…"), then per photo progress, status and, for a photo that
// was turned, listed as unsure or failed, one details line; then the summary and the closing
// dialog or box. When the run cannot finish: a status line, the same text as a details line, and
// an error box. A run stopped through environment.stop writes the review list for the photos
// checked so far and ends with its summary ("Stopped after {i} of {n} photos. …") in the status
// line and the details (and its undo offer when it turned photos), without a closing dialog or
// box. A stop during the model download ends the download within about a second and the run
// with "Stopped before the photo recognition technology was downloaded. …" in the status line
// and the details, before the folder is listed or touched.
// An observer operation that throws is treated as a failure of the run at that point (except
// in the failure reports and run_ended(), whose exceptions are dropped).
//
// A photo is turned only if it is still the file that was classified (same device, file,
// size and times); otherwise it counts as failed and is listed for review.
void worker(const std::filesystem::path& folder, RunObserver& observer,
            const RunEnvironment& environment = {}) noexcept;

// The same for several folders, a tree of folders, photos chosen one by one, or a share of them
// (run/plan.h). Each folder is run as a run of that folder alone would be: its own review list
// (a folder whose photos are handled only in part keeps the lines of the others), its own undo,
// the same texts, with the photos of a folder below a folder given named from that folder
// ("2019/a.jpg: turned 90° clockwise"). The progress and "Checking photo {i} of {n}…" count the
// photos of all folders; the summary gives their totals and, for more than one folder alone,
// how many review lists were written ("… 1 need review. 3 review lists written."). A folder
// that cannot be listed or whose review list cannot be written is named in the details and the
// run goes on with the others; the run then ends as one that could not finish, after the
// summary. A link to a folder in a tree is named once in the details and not entered.
// The closing report's undo names the folder given when there is one, so that a tree is given
// back whole.
void worker(const RunRequest& request, RunObserver& observer,
            const RunEnvironment& environment = {}) noexcept;

}  // namespace tiltora
