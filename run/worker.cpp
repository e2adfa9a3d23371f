#include "run/worker.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/paths.h"
#include "engine/photo.h"
#include "engine/platform.h"
#include "engine/rotate.h"
#include "run/listing.h"
#include "run/pipeline.h"
#include "run/review_list.h"
#include "run/text.h"
#include "run/undo.h"

namespace tiltora {

namespace fs = std::filesystem;

namespace {

constexpr double DOWNLOAD_SHARE = 0.15;

constexpr std::string_view NO_PHOTOS_MESSAGE =
    "We didn’t find any JPG, JPEG, PNG, TIFF, TIF or BMP photos in this folder.";
constexpr std::string_view UNKNOWN_FAILURE_MESSAGE = "An unexpected error occurred.";
// Added below the download library's own message in the error box.
constexpr std::string_view DOWNLOAD_ADVICE =
    "Tiltora needs an internet connection once, to download its photo recognition technology "
    "(about 80 MB); press Start to try again.";

// The model could not be fetched: the download library's message, unchanged.
class DownloadFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Ends a turned JPEG's details line when its EXIF preview had to go.
constexpr std::string_view PREVIEW_REMOVED_DETAIL =
    "; its embedded preview could not be turned and was removed";

std::uint64_t file_bytes(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// A photo classified, or why it could not be.
struct Judgement {
    Prepared prepared;
    OrientationResult result;
    std::exception_ptr failure;
};

Judgement judge(Session& session, const std::string& input_name, Prepared prepared) noexcept {
    Judgement judgement{std::move(prepared), {}, nullptr};
    try {
        if (judgement.prepared.error)
            std::rethrow_exception(judgement.prepared.error);
        judgement.result = classify_tensor(session, input_name, judgement.prepared.photo->tensor());
    } catch (...) {
        judgement.failure = std::current_exception();
    }
    return judgement;
}

// What became of a photo.
enum class Outcome { upright, review, turned, failed };

struct Handled {
    const PhotoEntry* photo = nullptr;
    Outcome outcome = Outcome::upright;
    OrientationResult result;
    std::exception_ptr failure;
};

std::string review_line(const std::string& name, const OrientationResult& result) {
    return name + "    (program confidence: " + percent_text(result.confidence) +
           "%; suggested orientation: " + std::string(orientation_wording(result.correction)) + ")";
}

std::string failure_line(const std::string& name) {
    return name + "    (could not be changed; the photo was left alone)";
}

// The details lines of a photo that was turned or listed as unsure.
std::string turned_detail(const std::string& name, int correction) {
    return name + ": turned " + std::string(orientation_wording(correction));
}

std::string unsure_detail(const std::string& name, const OrientationResult& result) {
    return name +
           ": unsure, listed for review (program confidence: " + percent_text(result.confidence) +
           "%; suggested orientation: " + std::string(orientation_wording(result.correction)) + ")";
}

// The reason of a failed photo, for the details log.
std::string failure_detail(const std::string& name, std::exception_ptr failure) {
    std::string reason = std::string(UNKNOWN_FAILURE_MESSAGE);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        reason = valid_utf8(e.what());
    } catch (...) {
    }
    return valid_utf8(name) + ": could not be changed: " + reason;
}

fs::path ensure_model(RunObserver& observer, const RunEnvironment& environment) {
    ModelSource source = environment.model;
    if (source.model_file.empty())
        source.model_file = model_path();
    if (model_present(source.model_file))
        return source.model_file;

    observer.set_status("First use only: downloading photo recognition technology…");
    observer.append_detail("Downloading photo recognition technology. This only happens once.");
    // The callback runs inside the download library's C code, where no exception may pass:
    // an observer failure is kept and raised once the download returns.
    std::exception_ptr observer_failure;
    const ProgressCallback progress = [&](double fraction) {
        if (observer_failure)
            return;
        try {
            observer.set_progress(fraction * DOWNLOAD_SHARE);
        } catch (...) {
            observer_failure = std::current_exception();
        }
    };
    fs::path model_file;
    try {
        model_file = download_model(progress, source);
    } catch (const std::exception& failure) {
        if (observer_failure)
            std::rethrow_exception(observer_failure);
        throw DownloadFailure(failure.what());
    }
    if (observer_failure)
        std::rethrow_exception(observer_failure);
    observer.append_detail("Photo recognition technology downloaded successfully.");
    return model_file;
}

// How the run shares out its threads: as many as environment.session.intra_op_threads, or else
// as the processors the process may use.
ThreadPlan thread_plan(const RunEnvironment& environment) {
    const int asked = environment.session.intra_op_threads;
    ThreadPlan plan =
        plan_threads(asked > 0 ? static_cast<std::size_t>(asked) : platform::usable_processors());
    if (environment.lanes > 0) {
        plan.session_threads =
            std::max<int>(1, static_cast<int>(plan.lanes) / static_cast<int>(environment.lanes));
        plan.lanes = environment.lanes;
    }
    if (!environment.prepare_ahead)
        plan.batch = 1;
    else if (environment.batch_photos > 0)
        plan.batch = environment.batch_photos;
    return plan;
}

// Keeping the original of a photo with several names (hard links) gives its file a second link
// in the undo folder, which moves the file's status-change time: the photo of another of those
// names is still exactly as it was read, and need not be read and classified again.
bool linked_elsewhere(Prepared& prepared, const fs::path& path, const UndoJournal& journal) {
    if (!prepared.photo || !prepared.photo->identity())
        return false;
    const auto now = platform::file_identity(path);
    if (!now || !journal.status_changed_by_undo(*prepared.photo->identity(), *now))
        return false;
    prepared.photo->note_status_change(*now);
    return true;
}

void run(const fs::path& folder, RunObserver& observer, const RunEnvironment& environment) {
    if (!HAVE_JPEGTRAN)
        throw std::runtime_error(std::string(TRANSFORMER_MISSING_MESSAGE));
    const fs::path model_file = ensure_model(observer, environment);

    observer.set_status("Getting the program ready…");
    // The folder is listed, and its first batch read by the helpers, while the session is being
    // created. A folder that cannot be listed fails the run only once the session is open, so
    // that a model that cannot be opened is still what the run fails with.
    std::vector<PhotoEntry> listed;
    std::exception_ptr listing_failure;
    try {
        listed = list_photos(folder);
    } catch (...) {
        listing_failure = std::current_exception();
    }
    const std::vector<PhotoEntry> photos = std::move(listed);
    const std::size_t n = photos.size();

    // The photos go in batches: a batch is classified side by side, then decided, turned and
    // reported here in list order while the helpers compute its turns ahead and read the next
    // batch.
    const ThreadPlan plan = thread_plan(environment);
    const std::size_t batch_limit = plan.batch;
    BatchReader reader;
    // Helpers for reading the next batch beside a batch that turns `turns` photos whole on the
    // loop's thread (the others' turns are computed ahead by the helpers). With at most one,
    // one per photo: the turn and the readings share the cores without waiting for each other,
    // and a turn and two readings on two cores end sooner than the turn on one core and both
    // readings on the other. With more, the turns are what the batch waits for, and one helper
    // fewer leaves them a core of their own.
    const auto helpers = [&](std::size_t turns) -> std::size_t {
        if (!environment.prepare_ahead)
            return 0;
        return turns <= 1 ? batch_limit : std::max<std::size_t>(batch_limit - 1, 1);
    };
    std::size_t next_read = 0;  // the first photo not yet read
    // The photos from next_read on that the next batch takes: as many as fit, with their files,
    // beside `held` bytes of `in_memory` photos; at least one while at most one photo is in
    // memory, so that two large scans, one turning and one being read, are never joined by a
    // third.
    const auto next_batch = [&](std::uint64_t held, std::size_t in_memory) {
        std::vector<fs::path> batch;
        std::uint64_t bytes = held;
        while (next_read < n && batch.size() < batch_limit) {
            bytes += file_bytes(photos[next_read].path);
            if (bytes > environment.read_ahead_budget && (in_memory > 1 || !batch.empty()))
                break;
            batch.push_back(photos[next_read++].path);
        }
        return batch;
    };

    reader.start(next_batch(0, 0), helpers(0));

    Classifiers classifiers(model_file, environment.session, plan);
    const std::string input_name = classifiers.session().input_name();
    if (listing_failure)
        std::rethrow_exception(listing_failure);
    if (photos.empty())
        throw std::runtime_error(std::string(NO_PHOTOS_MESSAGE));

    const double threshold = observer.current_threshold();

    const std::string n_text = with_commas(n);
    std::uint64_t rotated = 0;
    std::uint64_t review = 0;
    std::uint64_t errors = 0;
    std::vector<std::string> review_lines;
    // Begins (replacing the folder's previous one) only when the first photo is turned.
    UndoJournal journal(folder);

    // The one place where a photo's outcome is reported and counted, in list order, once the
    // photo is settled.
    std::size_t checked = 0;  // photos whose outcome has been reported
    const auto report = [&](const Handled& handled, const TurnOutcome& turned) {
        const std::string& name = handled.photo->name;
        std::string detail;
        switch (handled.outcome) {
            case Outcome::upright:
                break;
            case Outcome::review:
                review_lines.push_back(review_line(name, handled.result));
                ++review;
                detail = unsure_detail(name, handled.result);
                break;
            case Outcome::turned:
                ++rotated;
                detail = turned_detail(name, handled.result.correction);
                if (turned.preview_removed)
                    detail += PREVIEW_REMOVED_DETAIL;
                break;
            case Outcome::failed:
                review_lines.push_back(failure_line(name));
                ++errors;
                detail = failure_detail(name, handled.failure);
                break;
        }
        ++checked;
        if (!detail.empty())
            observer.append_detail(detail);
    };

    // The last photo of a batch, turning beside the next batch's classification; its outcome is
    // reported before anything of the next batch.
    TurnBehind turner;
    std::optional<Handled> behind;
    const auto settle_behind = [&] {
        if (!behind)
            return;
        TurnOutcome turned;
        behind->failure = turner.finish(turned);
        behind->outcome = behind->failure ? Outcome::failed : Outcome::turned;
        const Handled handled = *behind;
        behind.reset();
        report(handled, turned);
    };

    bool stopped = false;
    std::vector<Prepared> ready = reader.finish();
    while (!ready.empty()) {
        const std::size_t first = checked + (behind ? 1 : 0);
        std::uint64_t held = turner.held_bytes();
        for (const Prepared& prepared : ready)
            held += prepared.held_bytes();
        // The batch is classified side by side; each photo keeps its place.
        std::vector<Judgement> judged(ready.size());
        classifiers.for_each(ready.size(), [&](Session& session, std::size_t k) {
            judged[k] = judge(session, input_name, std::move(ready[k]));
        });
        ready.clear();
        // A 150-megapixel 16-bit scan holds about a gigabyte of samples, and its turn needs as
        // much again.
        const auto to_turn = [&](const Judgement& judgement) {
            return !judgement.failure && judgement.result.confidence >= threshold &&
                   judgement.result.correction != 0;
        };
        const auto expected_turns =
            static_cast<std::size_t>(std::count_if(judged.begin(), judged.end(), to_turn));
        // The turns the helpers compute ahead, in list order, as many as fit the budget side by
        // side (a 12-megapixel JPEG's transform holds about 70 MB; a large scan's more than the
        // budget, and it is turned whole at its place, as without helpers).
        constexpr std::size_t NOT_AHEAD = static_cast<std::size_t>(-1);
        std::vector<std::size_t> ahead(judged.size(), NOT_AHEAD);
        std::vector<TurnAhead> turns_ahead;
        turns_ahead.reserve(judged.size());  // no photo is moved into a vector that then fails
        if (environment.prepare_ahead) {
            std::uint64_t working = 0;
            for (std::size_t k = 0; k < judged.size(); ++k) {
                Judgement& judgement = judged[k];
                if (!to_turn(judgement))
                    continue;
                const std::uint64_t bytes = judgement.prepared.photo->turn_ahead_bytes();
                if (bytes == 0 || working + bytes > environment.read_ahead_budget)
                    continue;
                working += bytes;
                ahead[k] = turns_ahead.size();
                turns_ahead.push_back(
                    {std::move(*judgement.prepared.photo), judgement.result.correction});
                judgement.prepared.photo.reset();
            }
        }
        reader.start(next_batch(held, judged.size() + (turner.started() ? 1 : 0)),
                     helpers(expected_turns - turns_ahead.size()), std::move(turns_ahead));
        settle_behind();

        std::size_t whole_turns = 0;  // photos this batch turned so far, not computed ahead
        for (std::size_t k = 0; k < judged.size(); ++k) {
            const std::size_t i = first + k;
            const PhotoEntry& photo = photos[i];
            Judgement& judgement = judged[k];
            // Between photos: every photo before this one is reported and no turn is under way.
            // The one place where a stop is honoured.
            if (environment.stop != nullptr && environment.stop->load()) {
                stopped = true;
                break;
            }
            observer.set_progress(DOWNLOAD_SHARE +
                                  static_cast<double>(i) /
                                      static_cast<double>(std::max<std::size_t>(n, 1)) *
                                      (1.0 - DOWNLOAD_SHARE));
            observer.set_status("Checking photo " + with_commas(i + 1) + " of " + n_text + "…");

            if (ahead[k] != NOT_AHEAD)
                judgement.prepared.photo = reader.take_turn(ahead[k]);
            // The photo is judged as it stands now that its turn has come: one that changed since
            // it was read (a link to a photo turned just before, say) is read and classified
            // again.
            if (!judgement.prepared.still_current(photo.path) &&
                !linked_elsewhere(judgement.prepared, photo.path, journal))
                judgement = judge(classifiers.session(), input_name, prepare(photo.path));

            Handled handled{&photo, Outcome::upright, judgement.result, judgement.failure};
            TurnOutcome turned;
            if (handled.failure) {
                handled.outcome = Outcome::failed;
            } else if (handled.result.confidence < threshold) {
                handled.outcome = Outcome::review;
            } else if (handled.result.correction != 0) {
                // The turn is bound to the file that was read for the classification: it refuses
                // a photo that is no longer that file (another copy of the program turned it
                // meanwhile, say). A photo whose original cannot be kept for the undo is not
                // turned.
                try {
                    journal.prepare_turn(handled.result.correction);
                    // A turn the helpers computed ahead has only its checking, writing and
                    // replacing left, which is done here while they read. Of the whole turns:
                    // when the helpers have read the whole next batch already, or this batch's
                    // whole turns take longer than its reading (two turns of 12-megapixel JPEGs
                    // take longer than two readings), the helpers' cores would be idle while
                    // the last photo turns here: that turn goes on beside the next batch's
                    // classification instead.
                    whole_turns += ahead[k] == NOT_AHEAD;
                    if (k + 1 == judged.size() && ahead[k] == NOT_AHEAD && reader.size() > 0 &&
                        (whole_turns > 1 || reader.all_read())) {
                        turner.start(std::move(*judgement.prepared.photo),
                                     handled.result.correction, &journal);
                        behind = handled;
                        continue;
                    }
                    turned = turn_in_place(*judgement.prepared.photo, handled.result.correction,
                                           &journal);
                    handled.outcome = Outcome::turned;
                } catch (...) {
                    handled.outcome = Outcome::failed;
                    handled.failure = std::current_exception();
                }
            }
            judgement.prepared.photo.reset();
            report(handled, turned);
        }
        if (stopped) {
            reader.cancel();
            break;
        }
        // What the helpers have not begun of the next batch is read here, now that this batch
        // is done; when nothing of it fitted beside this batch, it is read whole now.
        ready = reader.finish();
        if (ready.empty() && next_read < n) {
            settle_behind();
            reader.start(next_batch(0, 0), helpers(0));
            ready = reader.finish();
        }
    }
    settle_behind();

    const fs::path review_path = folder / REVIEW_LIST_NAME;
    if (!review_lines.empty()) {
        write_review_list(review_path, review_lines);
    } else {
        delete_review_list(review_path);
    }
    journal.after_review_list();
    // A stopped run leaves the progress bar where it stood: it did not get to the end.
    if (!stopped)
        observer.set_progress(1.0);

    const std::uint64_t needs_review = review + errors;
    const std::string counts = with_commas(checked) + " photos checked. " + with_commas(rotated) +
                               " rotated. " + with_commas(needs_review) + " need review.";
    const std::string summary =
        stopped ? "Stopped after " + with_commas(checked) + " of " + n_text + " photos. " + counts
                : "Done! " + counts;
    observer.set_status(summary);
    observer.append_detail(summary);
    observer.append_detail("Your photos remain in the same folder you selected.");
    if (needs_review > 0)
        observer.append_detail("Review list: " + display_text(review_path));
    if (journal.turned() > 0)
        observer.append_detail(undo_space_text(journal.kept_bytes()));
    // Turned without keeping their originals: the undo folder was not the user's own.
    const std::string& no_undo = journal.no_undo_reason();
    if (!no_undo.empty())
        observer.append_detail(no_undo);
    // The user who stopped the run needs no closing box to tell them so.
    if (stopped)
        return;
    if (journal.turned() > 0)
        observer.offer_undo(folder, journal.kept_bytes());
    const std::string closing = no_undo.empty() ? summary : summary + "\n\n" + no_undo;
    if (needs_review > 0) {
        observer.show_finished_with_review(closing, review_path);
    } else {
        observer.show_info("Finished", closing + "\n\nNo photos need manual review.");
    }
}

// The status line and the details log say why; the error box says it again, with `advice`
// (when there is any) below the message.
void report_failure(RunObserver& observer, std::string_view message,
                    std::string_view advice = {}) noexcept {
    try {
        const std::string text = valid_utf8(message);
        const std::string status = "Could not finish: " + text;
        try {
            observer.set_status(status);
        } catch (...) {
        }
        try {
            observer.append_detail(status);
        } catch (...) {
        }
        observer.show_error(std::string(APP_NAME),
                            advice.empty() ? text : text + "\n\n" + std::string(advice));
    } catch (...) {
    }
}

}  // namespace

void worker(const fs::path& folder, RunObserver& observer,
            const RunEnvironment& environment) noexcept {
    try {
        run(folder, observer, environment);
    } catch (const DownloadFailure& failure) {
        report_failure(observer, failure.what(), DOWNLOAD_ADVICE);
    } catch (const std::exception& failure) {
        report_failure(observer, failure.what());
    } catch (...) {
        report_failure(observer, UNKNOWN_FAILURE_MESSAGE);
    }
    release_photo_memory();
    try {
        observer.run_ended();
    } catch (...) {
    }
}

}  // namespace tiltora
