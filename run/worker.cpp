#include "run/worker.h"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/paths.h"
#include "engine/photo.h"
#include "engine/platform.h"
#include "engine/rotate.h"
#include "run/listing.h"
#include "run/review_list.h"
#include "run/text.h"

namespace tiltora {

namespace fs = std::filesystem;

namespace {

constexpr double DOWNLOAD_SHARE = 0.15;

constexpr std::string_view NO_PHOTOS_MESSAGE =
    "We didn’t find any JPG, JPEG, PNG, TIFF, TIF or BMP photos in this folder.";
constexpr std::string_view UNKNOWN_FAILURE_MESSAGE = "An unexpected error occurred.";
// After "{name}: " in the details log, for a turned JPEG whose EXIF preview had to go.
constexpr std::string_view PREVIEW_REMOVED_DETAIL =
    "turned; its embedded preview could not be turned and was removed";

// One photo as read ahead for its classification, or why it could not be read.
struct Prepared {
    std::optional<JudgedPhoto> photo;
    std::exception_ptr error;
};

Prepared prepare(const fs::path& path) noexcept {
    Prepared prepared;
    try {
        prepared.photo = read_photo(path);
    } catch (...) {
        prepared.error = std::current_exception();
    }
    return prepared;
}

// Reads photos one ahead of the loop on a second thread, so that at most two photos are held
// in memory: the one being judged and turned, and the next. A photo that changed since it was
// read ahead (a link to a photo turned meanwhile, say) is read again, so the run always
// classifies the photo as it stands when its turn comes.
class Preparer {
  public:
    explicit Preparer(bool ahead) : ahead_(ahead) {}

    void start(const fs::path& photo) {
        if (!ahead_)
            return;
        try {
            pending_ = std::async(std::launch::async, [photo] { return prepare(photo); });
        } catch (const std::system_error&) {
            // No thread to spare: this photo is prepared on the loop's own thread when its
            // turn comes.
            pending_ = {};
        }
    }

    Prepared take(const fs::path& photo) {
        if (pending_.valid()) {
            Prepared prepared = pending_.get();
            if (prepared.photo && prepared.photo->identity() &&
                prepared.photo->identity() == platform::file_identity(photo)) {
                return prepared;
            }
        }
        return prepare(photo);
    }

  private:
    bool ahead_;
    std::future<Prepared> pending_;  // its destructor waits for the thread
};

std::string review_line(const std::string& name, const OrientationResult& result) {
    return name + "    (program confidence: " + percent_text(result.confidence) +
           "%; suggested orientation: " + std::string(orientation_wording(result.correction)) + ")";
}

std::string failure_line(const std::string& name) {
    return name + "    (could not be changed; the photo was left alone)";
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
    fs::path model_file = download_model(progress, source);
    if (observer_failure)
        std::rethrow_exception(observer_failure);
    observer.append_detail("Photo recognition technology downloaded successfully.");
    return model_file;
}

void run(const fs::path& folder, RunObserver& observer, const RunEnvironment& environment) {
    if (!HAVE_JPEGTRAN)
        throw std::runtime_error(std::string(TRANSFORMER_MISSING_MESSAGE));
    const fs::path model_file = ensure_model(observer, environment);

    observer.set_status("Getting the program ready…");
    Session session = open_session(model_file, environment.session);
    const std::string input_name = session.input_name();

    const std::vector<PhotoEntry> photos = list_photos(folder);
    if (photos.empty())
        throw std::runtime_error(std::string(NO_PHOTOS_MESSAGE));

    const double threshold = observer.current_threshold();

    const std::size_t n = photos.size();
    const std::string n_text = with_commas(n);
    std::uint64_t rotated = 0;
    std::uint64_t review = 0;
    std::uint64_t errors = 0;
    std::vector<std::string> review_lines;

    Preparer preparer(environment.prepare_ahead);
    preparer.start(photos.front().path);
    for (std::size_t i = 0; i < n; ++i) {
        const PhotoEntry& photo = photos[i];
        observer.set_progress(DOWNLOAD_SHARE +
                              static_cast<double>(i) /
                                  static_cast<double>(std::max<std::size_t>(n, 1)) *
                                  (1.0 - DOWNLOAD_SHARE));
        observer.set_status("Checking photo " + with_commas(i + 1) + " of " + n_text + "…");
        try {
            Prepared prepared = preparer.take(photo.path);
            if (i + 1 < n)
                preparer.start(photos[i + 1].path);
            if (prepared.error)
                std::rethrow_exception(prepared.error);
            JudgedPhoto& judged = *prepared.photo;
            const OrientationResult result = classify_tensor(session, input_name, judged.tensor());
            if (result.confidence < threshold) {
                review_lines.push_back(review_line(photo.name, result));
                ++review;
            } else if (result.correction != 0) {
                // The turn is bound to the file that was read for the classification: it
                // refuses a photo that is no longer that file (another copy of the program
                // turned it meanwhile, say).
                const TurnOutcome outcome = turn_in_place(judged, result.correction);
                ++rotated;
                if (outcome.preview_removed)
                    observer.append_detail(valid_utf8(photo.name) + ": " +
                                           std::string(PREVIEW_REMOVED_DETAIL));
            }
        } catch (...) {
            review_lines.push_back(failure_line(photo.name));
            ++errors;
            try {
                observer.append_detail(failure_detail(photo.name, std::current_exception()));
            } catch (...) {
            }
        }
    }

    const fs::path review_path = folder / REVIEW_LIST_NAME;
    if (!review_lines.empty()) {
        write_review_list(review_path, review_lines);
    } else {
        delete_review_list(review_path);
    }
    observer.set_progress(1.0);

    const std::uint64_t needs_review = review + errors;
    const std::string summary = "Done! " + n_text + " photos checked. " + with_commas(rotated) +
                                " rotated. " + with_commas(needs_review) + " need review.";
    observer.set_status(summary);
    observer.append_detail(summary);
    observer.append_detail("Your photos remain in the same folder you selected.");
    if (needs_review > 0) {
        observer.append_detail("Review list: " + display_text(review_path));
        observer.show_finished_with_review(summary, review_path);
    } else {
        observer.show_info("Finished", summary + "\n\nNo photos need manual review.");
    }
}

void report_failure(RunObserver& observer, std::string_view message) noexcept {
    try {
        const std::string text = valid_utf8(message);
        try {
            observer.set_status("Could not finish: " + text);
        } catch (...) {
        }
        observer.show_error(std::string(APP_NAME), text);
    } catch (...) {
    }
}

}  // namespace

void worker(const fs::path& folder, RunObserver& observer,
            const RunEnvironment& environment) noexcept {
    try {
        run(folder, observer, environment);
    } catch (const std::exception& failure) {
        report_failure(observer, failure.what());
    } catch (...) {
        report_failure(observer, UNKNOWN_FAILURE_MESSAGE);
    }
    try {
        observer.run_ended();
    } catch (...) {
    }
}

}  // namespace tiltora
