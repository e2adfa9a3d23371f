#include "run/worker.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/model/paths.h"
#include "engine/photo.h"
#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"
#include "run/checked_record.h"
#include "run/listing.h"
#include "run/pipeline.h"
#include "run/plan.h"
#include "run/review_file.h"
#include "run/review_format.h"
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

// A stop during the model download: the run ends before it lists or touches the folder.
constexpr std::string_view DOWNLOAD_STOPPED_MESSAGE =
    "Stopped before the photo recognition technology was downloaded. No photo was checked or "
    "changed.";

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
    bool judged = false;  // judge() has been through it
};

Judgement judge(Session& session, const std::string& input_name, Prepared prepared) noexcept {
    Judgement judgement{std::move(prepared), {}, nullptr, true};
    try {
        if (judgement.prepared.error)
            std::rethrow_exception(judgement.prepared.error);
        judgement.result = classify_tensor(session, input_name, judgement.prepared.photo->tensor());
    } catch (...) {
        judgement.failure = std::current_exception();
    }
    return judgement;
}

// Whether a judged photo is to be turned: classified, sure enough and not upright, in a run that
// changes files.
bool to_turn(const Judgement& judgement, double threshold, const RunEnvironment& environment) {
    return !judgement.failure && judgement.result.confidence >= threshold &&
           judgement.result.correction != 0 && !environment.dry_run;
}

// What became of a photo.
enum class Outcome { upright, review, turned, failed };

struct Handled {
    const PhotoEntry* photo = nullptr;
    Outcome outcome = Outcome::upright;
    OrientationResult result;
    std::exception_ptr failure;
    // The identity the photo had when it was read, for the record of checked photos.
    std::optional<platform::FileIdentity> read_identity;
};

std::string review_line(const std::string& name, const OrientationResult& result) {
    return review_format::unsure_line(name, percent_text(result.confidence),
                                      orientation_wording(result.correction));
}

std::string failure_line(const std::string& name) {
    return review_format::failed_line(name);
}

// The details lines of a photo that was turned or listed as unsure.
std::string turned_detail(const std::string& name, int correction, const TurnOutcome& turned) {
    std::string line = name + ": turned " + std::string(orientation_wording(correction));
    if (turned.method == TurnMethod::tag) {
        line += " by its orientation tag; ";
        line += turned.tag_reason == TagReason::data_after_picture
                    ? "it holds more data after its picture"
                    : "its size does not fit the JPEG block grid";
        line += ", so no pixel was changed";
    } else if (turned.rows_cut > 0 || turned.columns_cut > 0) {
        const auto count = [](std::uint32_t n, const char* what) {
            return with_commas(n) + " " + what + (n == 1 ? "" : "s");
        };
        line += "; to fit the JPEG block grid, ";
        if (turned.rows_cut > 0)
            line += count(turned.rows_cut, "row");
        if (turned.rows_cut > 0 && turned.columns_cut > 0)
            line += " and ";
        if (turned.columns_cut > 0)
            line += count(turned.columns_cut, "column");
        line += " of pixels at its edge were cut";
    }
    return line;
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
    observer.downloading(true);
    // Over in every case, before the failure is reported.
    const auto over = [&observer]() noexcept {
        try {
            observer.downloading(false);
        } catch (...) {
        }
    };
    try {
        model_file = download_model(progress, source, environment.stop);
    } catch (const DownloadStopped&) {
        over();
        throw;
    } catch (const std::exception& failure) {
        over();
        if (observer_failure)
            std::rethrow_exception(observer_failure);
        throw DownloadFailure(failure.what());
    }
    over();
    if (observer_failure)
        std::rethrow_exception(observer_failure);
    observer.append_detail("Photo recognition technology downloaded successfully.");
    return model_file;
}

// From this many classifications side by side on, the photos are read and classified ahead of
// the loop one by one, each on whichever thread is free (WorkAhead), while the loop turns and
// reports: a slow photo then holds up only itself, and the loop's turns (whose writing, flushing
// and replacing wait for the disk) go on beside the classifications. On two cores the
// classification and the loop's share of the turns took longer side by side than one after the
// other, so fewer lanes go batch by batch.
constexpr std::size_t READ_AHEAD_LANES = 4;
// Photos read ahead of the loop at most, per lane.
constexpr std::size_t AHEAD_PER_LANE = 2;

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

// A review list that keeps, of the list the folder has, the lines of photos this run did not
// handle (a run of chosen photos, or of one share of them), followed by this run's own lines.
std::vector<std::string> merged_review_lines(const fs::path& review_path, const FolderPlan& plan,
                                             const std::vector<std::string>& own) {
    std::vector<std::string> lines;
    std::error_code ec;
    if (fs::is_regular_file(review_path, ec)) {
        std::vector<std::string> handled;
        for (const PhotoEntry& photo : plan.photos)
            handled.push_back(photo.name);
        try {
            for (const ReviewEntry& entry : read_review_list(review_path)) {
                if (entry.kind == ReviewEntry::Kind::unreadable ||
                    std::find(handled.begin(), handled.end(), entry.name) == handled.end())
                    lines.push_back(entry.line);
            }
        } catch (const std::system_error&) {
            // A list that cannot be read is replaced by this run's lines, as a whole run does.
        }
    }
    lines.insert(lines.end(), own.begin(), own.end());
    return lines;
}

std::string failure_reason(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return valid_utf8(e.what());
    } catch (...) {
    }
    return std::string(UNKNOWN_FAILURE_MESSAGE);
}

// Reads and classifies the photos of a whole run ahead of the folder runs that take them, on the
// run's threads, from one folder's photos on to the next without a pause at the folder's end.
// The threads read as soon as photos are added, and classify once begin_judging() gives them the
// session; the photo's turn is computed ahead too when it will be turned and its working memory
// fits the budget. Used by the run's one thread.
class RunReadAhead {
  public:
    RunReadAhead(const RunEnvironment& environment, std::size_t lanes)
        : environment_(environment), window_(lanes * AHEAD_PER_LANE) {
        slots_.resize(window_);
        ahead_.start(
            lanes, window_, environment.read_ahead_budget,
            [this](std::size_t i) { return file_bytes(path(i)); },
            [this](std::size_t i) { read(i); });
    }
    ~RunReadAhead() { stop(); }
    RunReadAhead(const RunReadAhead&) = delete;
    RunReadAhead& operator=(const RunReadAhead&) = delete;

    // Adds photos to read after those added before; returns the place of the first.
    std::size_t add(const std::vector<PhotoEntry>& photos) {
        std::size_t first = 0;
        {
            std::lock_guard<std::mutex> lock(photos_mutex_);
            first = paths_.size();
            for (const PhotoEntry& photo : photos)
                paths_.push_back(photo.path);
        }
        ahead_.add(photos.size());
        return first;
    }
    void begin_judging(Classifiers& classifiers, const std::string& input_name, double threshold) {
        {
            std::lock_guard<std::mutex> lock(judging_mutex_);
            classifiers_ = &classifiers;
            input_name_ = &input_name;
            threshold_ = threshold;
        }
        judging_.notify_all();
    }
    // The photo at place i, the first not yet taken, once read and (unless a stop came first)
    // classified; false when the reading was stopped before it began.
    bool take(std::size_t i, Judgement& judgement) {
        if (!ahead_.wait(i))
            return false;
        judgement = std::move(slots_[i % window_]);
        return true;
    }
    // Done with the photo at place i: what it held is let go.
    void release(std::size_t i) { ahead_.release(i); }
    // No photo is read or classified any more; waits for those under way.
    void stop() noexcept {
        {
            std::lock_guard<std::mutex> lock(judging_mutex_);
            ending_ = true;
        }
        judging_.notify_all();
        ahead_.cancel();
    }

  private:
    fs::path path(std::size_t i) {
        std::lock_guard<std::mutex> lock(photos_mutex_);
        return paths_[i];
    }

    void read(std::size_t i) noexcept {
        Judgement& slot = slots_[i % window_];
        slot = Judgement{prepare(path(i)), {}, nullptr, false};
        Classifiers* classifiers = nullptr;
        double threshold = 1.0;
        {
            std::unique_lock<std::mutex> lock(judging_mutex_);
            judging_.wait(lock, [this] { return classifiers_ != nullptr || ending_; });
            if (ending_)
                return;
            classifiers = classifiers_;
            threshold = threshold_;
        }
        // A stop is honoured by the loop between photos: what it will not take is not classified.
        if (environment_.stop != nullptr && environment_.stop->load())
            return;
        slot = judge(classifiers->session(), *input_name_, std::move(slot.prepared));
        // The costliest part of its turn is done here too, while it fits the budget (a
        // 12-megapixel JPEG's transform holds about 70 MB); a large scan is turned whole at its
        // place.
        if (to_turn(slot, threshold, environment_)) {
            JudgedPhoto& photo = *slot.prepared.photo;
            const std::uint64_t bytes = photo.turn_ahead_bytes();
            if (bytes > 0 && ahead_.reserve(i, bytes)) {
                photo.set_jpeg_edges(environment_.jpeg_edges);
                compute_turn_ahead(photo, slot.result.correction);
            }
        }
    }

    const RunEnvironment& environment_;
    const std::size_t window_;
    std::mutex photos_mutex_;
    std::vector<fs::path> paths_;  // of every photo added, by place; under photos_mutex_
    // The photos read and not yet taken, by their place modulo the window.
    std::vector<Judgement> slots_;
    std::mutex judging_mutex_;
    std::condition_variable judging_;
    Classifiers* classifiers_ = nullptr;  // under judging_mutex_, with the three below
    const std::string* input_name_ = nullptr;
    double threshold_ = 1.0;
    bool ending_ = false;
    WorkAhead ahead_;  // last: its threads end before the members above go
};

// The tallies of a whole run, over all its folders.
struct Totals {
    std::uint64_t checked = 0;  // photos whose outcome has been reported
    std::uint64_t rotated = 0;
    std::uint64_t review = 0;
    std::uint64_t errors = 0;
    std::uint64_t skipped = 0;  // unchanged since an earlier run judged them
    std::uint64_t lists_written = 0;
    std::uint64_t folders_failed = 0;
    std::uint64_t turned_folders = 0;
    std::uint64_t kept_bytes = 0;
    std::vector<fs::path> review_paths;  // the lists written, in the run's order
    fs::path undo_folder;                // the last folder that turned photos
    std::vector<std::string> no_undo;    // why photos were turned without an undo, once each
    bool stopped = false;
};

// Goes through the photos of one folder as a run of that folder alone would: decides, turns and
// reports them in list order, writes its review list and keeps its own undo. `first_read` is
// the reader already reading the folder's first batch, or null.
class FolderRun {
  public:
    FolderRun(const FolderPlan& plan, RunObserver& observer, const RunEnvironment& environment,
              std::uint64_t offset, std::uint64_t total, const std::string& record_key,
              Totals& totals, RunReadAhead* read_ahead)
        : plan_(plan),
          record_key_(record_key),
          observer_(observer),
          environment_(environment),
          offset_(offset),
          total_(total),
          totals_(totals),
          journal_(plan.folder),
          batch_limit_(thread_plan(environment).batch),
          read_ahead_(read_ahead) {}

    std::size_t helpers(std::size_t turns) const {
        if (!environment_.prepare_ahead)
            return 0;
        return turns <= 1 ? batch_limit_ : std::max<std::size_t>(batch_limit_ - 1, 1);
    }

    // The photos from next_read_ on that the next batch takes: as many as fit, with their
    // files, beside `held` bytes of `in_memory` photos; at least one while at most one photo is
    // in memory, so that two large scans, one turning and one being read, are never joined by a
    // third.
    std::vector<fs::path> next_batch(std::uint64_t held, std::size_t in_memory) {
        std::vector<fs::path> batch;
        std::uint64_t bytes = held;
        while (next_read_ < photos_.size() && batch.size() < batch_limit_) {
            bytes += file_bytes(photos_[next_read_].path);
            if (bytes > environment_.read_ahead_budget && (in_memory > 1 || !batch.empty()))
                break;
            batch.push_back(photos_[next_read_++].path);
        }
        return batch;
    }

    const fs::path& folder() const { return plan_.folder; }
    // Sets aside the photos that an earlier run judged and that are still as they were then,
    // and starts reading the others.
    void start() {
        // What a killed run left beside its photos goes before they are read.
        std::vector<fs::path> paths;
        paths.reserve(plan_.photos.size());
        for (const PhotoEntry& photo : plan_.photos)
            paths.push_back(photo.path);
        remove_leftover_siblings(paths);
        if (environment_.incremental)
            previous_ = read_checked_record(plan_.folder, record_key_);
        for (const PhotoEntry& photo : plan_.photos) {
            const auto recorded = previous_.find(photo.path.filename().native());
            if (recorded != previous_.end() && unchanged_since(photo.path, recorded->second)) {
                skipped_.emplace_back(&photo, recorded->second);
            } else {
                photos_.push_back(photo);
            }
        }
        start_reading();
    }
    void start_reading() {
        if (read_ahead_ != nullptr)
            first_ahead_ = read_ahead_->add(photos_);
        else
            reader_.start(next_batch(0, 0), helpers(0));
    }

    // Decides, turns and reports every photo (until a stop), then writes the review list.
    // Throws when the review list cannot be written.
    void go(Classifiers& classifiers, const std::string& input_name, double threshold);

  private:
    // The two ways through the photos: batch by batch, or read and classified one by one ahead.
    void go_by_batches(Classifiers& classifiers, const std::string& input_name, double threshold);
    void go_ahead(Classifiers& classifiers, const std::string& input_name, double threshold);
    // Shows that photo i of the folder is being checked.
    void show_progress(std::size_t i);
    // The photo i of the folder, judged, as it stands now that its turn has come, and what is
    // decided for it: a photo to turn is left with Outcome::turned and its turn still to do.
    Handled decide(std::size_t i, Judgement& judgement, Classifiers& classifiers,
                   const std::string& input_name, double threshold);
    // Turns the photo that decide() left to turn; a failure is its outcome.
    void turn(Handled& handled, Judgement& judgement, TurnOutcome& turned);
    void report(const Handled& handled, const TurnOutcome& turned);
    void report_skipped();
    void write_record();
    void settle_behind();
    void finish();

    const FolderPlan& plan_;
    const std::string& record_key_;
    std::vector<PhotoEntry> photos_;  // the photos to read and judge, in list order
    // The folder's record of checked photos, the photos it lets this run skip, and what this
    // run adds to it.
    CheckedPhotos previous_;
    std::vector<std::pair<const PhotoEntry*, CheckedPhoto>> skipped_;
    CheckedPhotos checked_now_;
    RunObserver& observer_;
    const RunEnvironment& environment_;
    const std::uint64_t offset_;
    const std::uint64_t total_;
    Totals& totals_;
    // Begins (replacing the folder's previous one) only when the first photo is turned.
    UndoJournal journal_;
    const std::size_t batch_limit_;
    // The run's photos read and classified one by one ahead of the loop, from the place
    // first_ahead_ on for this folder's; null when they go batch by batch.
    RunReadAhead* const read_ahead_;
    std::size_t first_ahead_ = 0;
    BatchReader reader_;
    std::size_t next_read_ = 0;  // the first photo not yet read
    std::size_t checked_ = 0;    // photos of this folder whose outcome has been reported
    std::uint64_t review_ = 0;
    std::uint64_t errors_ = 0;
    std::vector<std::string> review_lines_;
    // The last photo of a batch, turning beside the next batch's classification; its outcome is
    // reported before anything of the next batch.
    TurnBehind turner_;
    std::optional<Handled> behind_;
};

// The one place where a photo's outcome is reported and counted, in list order, once the photo
// is settled.
void FolderRun::report(const Handled& handled, const TurnOutcome& turned) {
    const std::string& name = handled.photo->name;
    // Texts that name photos of several folders name them from the folder given.
    const std::string shown = plan_.shown + name;
    std::string detail;
    PhotoReport photo_report{plan_.folder,
                             handled.photo->path,
                             PhotoOutcome::upright,
                             !handled.failure,
                             handled.result.correction,
                             handled.result.confidence,
                             {},
                             environment_.dry_run};
    switch (handled.outcome) {
        case Outcome::upright:
            break;
        case Outcome::review:
            review_lines_.push_back(review_line(name, handled.result));
            ++review_;
            ++totals_.review;
            detail = unsure_detail(shown, handled.result);
            photo_report.outcome = PhotoOutcome::review;
            break;
        case Outcome::turned:
            ++totals_.rotated;
            detail = environment_.dry_run
                         ? shown + ": would be turned " +
                               std::string(orientation_wording(handled.result.correction))
                         : turned_detail(shown, handled.result.correction, turned);
            if (turned.preview_removed)
                detail += PREVIEW_REMOVED_DETAIL;
            photo_report.outcome = PhotoOutcome::turned;
            break;
        case Outcome::failed:
            review_lines_.push_back(failure_line(name));
            ++errors_;
            ++totals_.errors;
            detail = failure_detail(shown, handled.failure);
            photo_report.outcome = PhotoOutcome::failed;
            photo_report.judged = false;
            photo_report.reason = failure_reason(handled.failure);
            break;
    }
    ++checked_;
    ++totals_.checked;
    if (environment_.incremental && !environment_.dry_run && handled.outcome != Outcome::failed) {
        // A turned photo is recorded as the turn left it.
        const auto expected = handled.outcome == Outcome::turned
                                  ? platform::file_identity(handled.photo->path)
                                  : handled.read_identity;
        if (auto entry = checked_now(handled.photo->path, expected, photo_report.outcome,
                                     handled.result.correction, handled.result.confidence))
            checked_now_[handled.photo->path.filename().native()] = *entry;
    }
    if (!detail.empty())
        observer_.append_detail(detail);
    observer_.photo_done(photo_report);
}

// The photos set aside as unchanged keep their earlier outcome: an unsure one stays listed.
void FolderRun::report_skipped() {
    for (const auto& [photo, recorded] : skipped_) {
        if (recorded.outcome == PhotoOutcome::review) {
            OrientationResult result;
            result.confidence = recorded.confidence;
            result.correction = recorded.correction;
            review_lines_.push_back(review_line(photo->name, result));
            ++review_;
            ++totals_.review;
        }
        ++totals_.checked;
        ++totals_.skipped;
        checked_now_[photo->path.filename().native()] = recorded;
        observer_.photo_done({plan_.folder,
                              photo->path,
                              PhotoOutcome::skipped,
                              true,
                              recorded.correction,
                              recorded.confidence,
                              {},
                              environment_.dry_run});
    }
}

// The folder's record, replaced under the folder's undo lock. A run of part of the folder's
// photos keeps the entries of the others. The record only saves work: a failure to write it is
// named in the details and the run goes on.
void FolderRun::write_record() {
    try {
        journal_.hold_folder();
        CheckedPhotos record;
        if (!plan_.whole) {
            record = read_checked_record(plan_.folder, record_key_);
            for (const PhotoEntry& photo : plan_.photos)
                record.erase(photo.path.filename().native());
        }
        for (const auto& [name, entry] : checked_now_)
            record[name] = entry;
        write_checked_record(plan_.folder, record_key_, record);
    } catch (const std::exception& failure) {
        observer_.append_detail("The record of checked photos in " + display_text(plan_.folder) +
                                " could not be written: " + valid_utf8(failure.what()));
    }
}

void FolderRun::settle_behind() {
    if (!behind_)
        return;
    TurnOutcome turned;
    behind_->failure = turner_.finish(turned);
    behind_->outcome = behind_->failure ? Outcome::failed : Outcome::turned;
    const Handled handled = *behind_;
    behind_.reset();
    report(handled, turned);
}

void FolderRun::go(Classifiers& classifiers, const std::string& input_name, double threshold) {
    report_skipped();
    if (read_ahead_ != nullptr)
        go_ahead(classifiers, input_name, threshold);
    else
        go_by_batches(classifiers, input_name, threshold);
    settle_behind();
    finish();
}

void FolderRun::show_progress(std::size_t i) {
    const std::uint64_t at = offset_ + skipped_.size() + i;
    observer_.set_progress(DOWNLOAD_SHARE +
                           static_cast<double>(at) /
                               static_cast<double>(std::max<std::uint64_t>(total_, 1)) *
                               (1.0 - DOWNLOAD_SHARE));
    observer_.set_status("Checking photo " + with_commas(at + 1) + " of " + with_commas(total_) +
                         "…");
}

Handled FolderRun::decide(std::size_t i, Judgement& judgement, Classifiers& classifiers,
                          const std::string& input_name, double threshold) {
    const PhotoEntry& photo = photos_[i];
    // The photo is judged as it stands now that its turn has come: one that changed since it was
    // read (a link to a photo turned just before, say) is read and classified again.
    if (!judgement.prepared.still_current(photo.path) &&
        !linked_elsewhere(judgement.prepared, photo.path, journal_))
        judgement = judge(classifiers.session(), input_name, prepare(photo.path));

    Handled handled{&photo, Outcome::upright, judgement.result, judgement.failure,
                    judgement.prepared.photo ? judgement.prepared.photo->identity() : std::nullopt};
    if (handled.failure)
        handled.outcome = Outcome::failed;
    else if (handled.result.confidence < threshold)
        handled.outcome = Outcome::review;
    else if (handled.result.correction != 0)
        handled.outcome = Outcome::turned;
    return handled;
}

void FolderRun::turn(Handled& handled, Judgement& judgement, TurnOutcome& turned) {
    // The turn is bound to the file that was read for the classification: it refuses a photo
    // that is no longer that file (another copy of the program turned it meanwhile, say). A photo
    // whose original cannot be kept for the undo is not turned.
    try {
        judgement.prepared.photo->set_jpeg_edges(environment_.jpeg_edges);
        journal_.prepare_turn(handled.result.correction);
        turned = turn_in_place(*judgement.prepared.photo, handled.result.correction, &journal_);
    } catch (...) {
        handled.outcome = Outcome::failed;
        handled.failure = std::current_exception();
    }
}

void FolderRun::go_ahead(Classifiers& classifiers, const std::string& input_name,
                         double threshold) {
    // The reading ahead hands out the run's photos in order: when the loop is left by a failure
    // (an observer that throws) in a run that goes on with the next folder, this folder's photos
    // that it did not take are taken and let go first.
    std::size_t taken = 0;  // photos of this folder taken and let go
    struct TakeTheRest {
        FolderRun& run;
        std::size_t& next;
        ~TakeTheRest() {
            if (run.totals_.stopped)
                return;
            for (; next < run.photos_.size(); ++next) {
                Judgement unused;
                if (!run.read_ahead_->take(run.first_ahead_ + next, unused))
                    return;
                run.read_ahead_->release(run.first_ahead_ + next);
            }
        }
    } take_the_rest{*this, taken};
    for (std::size_t i = 0; i < photos_.size(); ++i) {
        // Between photos: every photo before this one is reported and no turn is under way. The
        // one place where a stop is honoured.
        if (environment_.stop != nullptr && environment_.stop->load()) {
            totals_.stopped = true;
            break;
        }
        show_progress(i);
        Judgement judgement;
        if (!read_ahead_->take(first_ahead_ + i, judgement))
            break;
        // Classified here when the thread that read it saw a stop that came after the loop
        // looked.
        if (!judgement.judged)
            judgement = judge(classifiers.session(), input_name, std::move(judgement.prepared));
        Handled handled = decide(i, judgement, classifiers, input_name, threshold);
        TurnOutcome turned;
        if (handled.outcome == Outcome::turned && !environment_.dry_run)
            turn(handled, judgement, turned);
        judgement.prepared.photo.reset();
        read_ahead_->release(first_ahead_ + i);
        taken = i + 1;
        report(handled, turned);
    }
}

void FolderRun::go_by_batches(Classifiers& classifiers, const std::string& input_name,
                              double threshold) {
    // A batch is classified side by side; each photo keeps its place.
    const auto classify = [&](std::vector<Prepared> ready) {
        std::vector<Judgement> judged(ready.size());
        classifiers.for_each(ready.size(), [&](Session& session, std::size_t k) {
            judged[k] = judge(session, input_name, std::move(ready[k]));
        });
        return judged;
    };

    std::vector<Judgement> judged = classify(reader_.finish());
    while (!judged.empty()) {
        const std::size_t first = checked_ + (behind_ ? 1 : 0);
        std::uint64_t held = turner_.held_bytes();
        for (const Judgement& judgement : judged)
            held += judgement.prepared.held_bytes();
        // A 150-megapixel 16-bit scan holds about a gigabyte of samples, and its turn needs as
        // much again.
        const auto expected_turns = static_cast<std::size_t>(
            std::count_if(judged.begin(), judged.end(), [&](const Judgement& judgement) {
                return to_turn(judgement, threshold, environment_);
            }));
        // The turns the helpers compute ahead, in list order, as many as fit the budget side by
        // side (a 12-megapixel JPEG's transform holds about 70 MB; a large scan's more than the
        // budget, and it is turned whole at its place, as without helpers).
        constexpr std::size_t NOT_AHEAD = static_cast<std::size_t>(-1);
        std::vector<std::size_t> ahead(judged.size(), NOT_AHEAD);
        std::vector<TurnAhead> turns_ahead;
        turns_ahead.reserve(judged.size());  // no photo is moved into a vector that then fails
        if (environment_.prepare_ahead) {
            std::uint64_t working = 0;
            for (std::size_t k = 0; k < judged.size(); ++k) {
                Judgement& judgement = judged[k];
                if (!to_turn(judgement, threshold, environment_))
                    continue;
                const std::uint64_t bytes = judgement.prepared.photo->turn_ahead_bytes();
                if (bytes == 0 || working + bytes > environment_.read_ahead_budget)
                    continue;
                working += bytes;
                ahead[k] = turns_ahead.size();
                judgement.prepared.photo->set_jpeg_edges(environment_.jpeg_edges);
                turns_ahead.push_back(
                    {std::move(*judgement.prepared.photo), judgement.result.correction});
                judgement.prepared.photo.reset();
            }
        }
        reader_.start(next_batch(held, judged.size() + (turner_.started() ? 1 : 0)),
                      helpers(expected_turns - turns_ahead.size()), std::move(turns_ahead));
        settle_behind();

        std::size_t whole_turns = 0;  // photos this batch turned so far, not computed ahead
        for (std::size_t k = 0; k < judged.size(); ++k) {
            const std::size_t i = first + k;
            Judgement& judgement = judged[k];
            // Between photos: every photo before this one is reported and no turn is under way.
            // The one place where a stop is honoured.
            if (environment_.stop != nullptr && environment_.stop->load()) {
                totals_.stopped = true;
                break;
            }
            show_progress(i);
            if (ahead[k] != NOT_AHEAD)
                judgement.prepared.photo = reader_.take_turn(ahead[k]);
            Handled handled = decide(i, judgement, classifiers, input_name, threshold);
            TurnOutcome turned;
            if (handled.outcome == Outcome::turned && !environment_.dry_run) {
                // A turn the helpers computed ahead has only its checking, writing and replacing
                // left, which is done here while they read. Of the whole turns: when the helpers
                // have read the whole next batch already, or this batch's whole turns take longer
                // than its reading (two turns of 12-megapixel JPEGs take longer than two
                // readings), the helpers' cores would be idle while the last photo turns here:
                // that turn goes on beside the next batch's classification instead.
                whole_turns += ahead[k] == NOT_AHEAD;
                if (k + 1 == judged.size() && ahead[k] == NOT_AHEAD && reader_.size() > 0 &&
                    (whole_turns > 1 || reader_.all_read())) {
                    try {
                        judgement.prepared.photo->set_jpeg_edges(environment_.jpeg_edges);
                        journal_.prepare_turn(handled.result.correction);
                        turner_.start(std::move(*judgement.prepared.photo),
                                      handled.result.correction, &journal_);
                        behind_ = handled;
                        continue;
                    } catch (...) {
                        handled.outcome = Outcome::failed;
                        handled.failure = std::current_exception();
                    }
                } else {
                    turn(handled, judgement, turned);
                }
            }
            judgement.prepared.photo.reset();
            report(handled, turned);
        }
        if (totals_.stopped) {
            reader_.cancel();
            break;
        }
        // What the helpers have not begun of the next batch is read here, now that this batch
        // is done; when nothing of it fitted beside this batch, it is read whole now.
        std::vector<Prepared> ready = reader_.finish();
        if (ready.empty() && next_read_ < photos_.size()) {
            settle_behind();
            start_reading();
            ready = reader_.finish();
        }
        judged = classify(std::move(ready));
    }
}

// The folder's review list, and what the summary says of the folder.
void FolderRun::finish() {
    // Turned without keeping their originals: the undo folder was not the user's own.
    const std::string& no_undo = journal_.no_undo_reason();
    if (!no_undo.empty() &&
        std::find(totals_.no_undo.begin(), totals_.no_undo.end(), no_undo) == totals_.no_undo.end())
        totals_.no_undo.push_back(no_undo);
    if (journal_.turned() > 0) {
        ++totals_.turned_folders;
        totals_.kept_bytes += journal_.kept_bytes();
        totals_.undo_folder = plan_.folder;
    }
    if (environment_.dry_run)
        return;
    if (environment_.incremental && !record_key_.empty())
        write_record();
    const fs::path review_path = plan_.folder / REVIEW_LIST_NAME;
    std::vector<std::string> lines = review_lines_;
    if (!plan_.whole) {
        // Other runs may be handling other photos of this folder at the same time: the folder's
        // undo lock keeps the reading and writing of its list one run at a time.
        try {
            journal_.hold_folder();
        } catch (const std::exception&) {
            // Without an undo folder of the user's own the lines are merged all the same.
        }
        lines = merged_review_lines(review_path, plan_, review_lines_);
    }
    if (!lines.empty()) {
        write_review_list(review_path, lines);
        ++totals_.lists_written;
        totals_.review_paths.push_back(review_path);
    } else {
        delete_review_list(review_path);
    }
    journal_.after_review_list();
}

void run(const RunRequest& request, RunObserver& observer, const RunEnvironment& environment) {
    if (!HAVE_JPEGTRAN)
        throw std::runtime_error(std::string(TRANSFORMER_MISSING_MESSAGE));
    const fs::path model_file = ensure_model(observer, environment);

    observer.set_status("Getting the program ready…");
    // The folders are listed, and the first batch read by the helpers, while the session is
    // being created. A folder that cannot be listed fails the run only once the session is open,
    // so that a model that cannot be opened is still what the run fails with.
    const RunPlan plan = plan_run(request);
    const bool many = !request.single_folder();
    std::uint64_t total = 0;
    for (const FolderPlan& folder : plan.folders)
        total += folder.photos.size();

    // With a record of checked photos the caution level is read before the first photo is
    // looked at: the record holds only for the level it was made with.
    std::optional<double> threshold_read;
    if (environment.incremental)
        threshold_read = observer.current_threshold();
    const std::string record_key =
        threshold_read ? checked_record_key(model_file, *threshold_read) : std::string();
    Totals totals;
    // From four threads on, the photos of every folder are read and classified one by one ahead
    // of the folder runs, on the run's threads.
    const ThreadPlan threads = thread_plan(environment);
    std::optional<RunReadAhead> read_ahead;
    if (environment.prepare_ahead && threads.lanes >= READ_AHEAD_LANES)
        read_ahead.emplace(environment, threads.lanes);
    std::size_t next_folder = 0;  // the plan of the next folder to run
    std::uint64_t offset = 0;     // the photos of the folders before it
    const auto next_run = [&]() -> std::unique_ptr<FolderRun> {
        while (next_folder < plan.folders.size()) {
            const FolderPlan& folder = plan.folders[next_folder++];
            if (folder.failure || folder.photos.empty())
                continue;
            auto folder_run = std::make_unique<FolderRun>(folder, observer, environment, offset,
                                                          total, record_key, totals,
                                                          read_ahead ? &*read_ahead : nullptr);
            offset += folder.photos.size();
            folder_run->start();
            return folder_run;
        }
        return nullptr;
    };
    // The first folder's photos are read while the session is created.
    std::unique_ptr<FolderRun> folder_run = next_run();

    Classifiers classifiers(model_file, environment.session, threads);
    const std::string input_name = classifiers.session().input_name();
    // However the run ends, the threads reading ahead are done before the session and the name
    // they use go.
    struct StopReading {
        std::optional<RunReadAhead>& reader;
        ~StopReading() {
            if (reader)
                reader->stop();
        }
    } stop_reading{read_ahead};
    // A run of one folder, or of folders none of which could be listed, cannot finish.
    const bool none_listed =
        request.files.empty() && std::all_of(plan.folders.begin(), plan.folders.end(),
                                             [](const FolderPlan& f) { return f.failure; });
    if (!many || none_listed) {
        for (const FolderPlan& folder : plan.folders) {
            if (folder.failure)
                std::rethrow_exception(folder.failure);
        }
    }
    if (plan.found == 0)
        throw std::runtime_error(std::string(NO_PHOTOS_MESSAGE));

    const double threshold = threshold_read ? *threshold_read : observer.current_threshold();
    if (read_ahead)
        read_ahead->begin_judging(classifiers, input_name, threshold);
    for (const std::string& note : plan.notes)
        observer.append_detail(note);
    for (const FolderPlan& folder : plan.folders) {
        if (!folder.failure)
            continue;
        ++totals.folders_failed;
        observer.append_detail("Could not go through " + display_text(folder.folder) + ": " +
                               failure_reason(folder.failure));
    }

    while (folder_run) {
        // Reading ahead, the next folder's photos are added before this folder is gone through,
        // so that the reading goes on across its end.
        std::unique_ptr<FolderRun> following = read_ahead ? next_run() : nullptr;
        try {
            folder_run->go(classifiers, input_name, threshold);
        } catch (const std::exception& failure) {
            // Only the review list's writing fails here: a run of one folder cannot finish, a
            // run of several goes on with the next folder.
            if (!many)
                throw;
            ++totals.folders_failed;
            observer.append_detail("Could not finish " + display_text(folder_run->folder()) + ": " +
                                   valid_utf8(failure.what()));
        }
        folder_run.reset();
        if (totals.stopped)
            break;
        folder_run = read_ahead ? std::move(following) : next_run();
    }

    // A stopped run leaves the progress bar where it stood: it did not get to the end.
    if (!totals.stopped)
        observer.set_progress(1.0);

    const std::uint64_t needs_review = totals.review + totals.errors;
    std::string counts = with_commas(totals.checked) + " photos checked. " +
                         with_commas(totals.rotated) +
                         (environment.dry_run ? " would be rotated. " : " rotated. ") +
                         with_commas(needs_review) + " need review.";
    if (many && !environment.dry_run)
        counts += " " + with_commas(totals.lists_written) + " review lists written.";
    if (totals.folders_failed > 0)
        counts += " " + with_commas(totals.folders_failed) + " folders could not be finished.";
    if (environment.incremental)
        counts += " " + with_commas(totals.skipped) + " skipped as unchanged.";
    if (environment.dry_run)
        counts += " Nothing was changed.";
    const std::string summary = totals.stopped
                                    ? "Stopped after " + with_commas(totals.checked) + " of " +
                                          with_commas(total) + " photos. " + counts
                                    : (environment.dry_run ? "Dry run! " : "Done! ") + counts;
    observer.set_status(summary);
    observer.append_detail(summary);
    observer.append_detail("Your photos remain in the same folder you selected.");
    for (const fs::path& review_path : totals.review_paths) {
        if (needs_review > 0 || many)
            observer.append_detail("Review list: " + display_text(review_path));
    }
    if (totals.turned_folders > 0)
        observer.append_detail(undo_space_text(totals.kept_bytes));
    std::string closing = summary;
    for (const std::string& no_undo : totals.no_undo) {
        observer.append_detail(no_undo);
        closing += "\n\n" + no_undo;
    }
    RunReport report;
    report.total = total;
    report.checked = totals.checked;
    report.rotated = totals.rotated;
    report.needs_review = needs_review;
    report.stopped = totals.stopped;
    report.summary = closing;
    if (!totals.review_paths.empty())
        report.review_list = totals.review_paths.front();
    report.review_lists = totals.review_paths;
    // A tree is given back as a whole from the folder given.
    const bool one_given = request.folders.size() == 1 && request.files.empty();
    if (totals.turned_folders > 0)
        report.undo = RunReport::Undo{one_given ? request.folders.front() : totals.undo_folder,
                                      totals.kept_bytes, one_given && request.recursive};
    // A stopped run reports how it ended; a run of folders that could not all be finished fails.
    if (!totals.stopped && totals.folders_failed > 0)
        throw std::runtime_error(with_commas(totals.folders_failed) +
                                 " folders could not be finished; the details say why.");
    observer.run_finished(report);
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
    RunRequest request;
    try {
        request.folders.push_back(folder);
    } catch (...) {
    }
    worker(request, observer, environment);
}

void worker(const RunRequest& request, RunObserver& observer,
            const RunEnvironment& environment) noexcept {
    try {
        run(request, observer, environment);
    } catch (const DownloadStopped&) {
        try {
            observer.set_status(std::string(DOWNLOAD_STOPPED_MESSAGE));
            observer.append_detail(std::string(DOWNLOAD_STOPPED_MESSAGE));
        } catch (...) {
        }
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
