/*
 * Runs the review window's slow work on detached threads: making thumbnails, and turning the
 * photos the user has decided on. Each job keeps its data in a State shared between the owning
 * object and its threads, so destroying the object only asks the work to stop and never waits for
 * it. The window collects progress by polling, through take_results() and done() or through
 * poll(). A photo is turned only while its identity still equals the one seen earlier, and the
 * review lists are rewritten after the last turn.
 */
#include "run/review_jobs.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/photo.h"
#include "run/listing.h"
#include "run/text.h"

namespace tiltora {

namespace fs = std::filesystem;

namespace {

// Threads started by start_counted() that have not finished, over all jobs, including jobs whose
// owning object is already gone.
std::atomic<int> live_threads{0};

// Starts `body` on a detached thread counted by review_work_in_progress(). The thread keeps what
// `body` holds alive until it ends, and nothing else.
template <typename Body>
void start_counted(Body body) {
    // Counted before the thread exists, so review_work_in_progress() cannot miss one that is just
    // starting. The catch below takes the count back if the start fails.
    live_threads.fetch_add(1);
    try {
        auto held = std::make_unique<Body>(std::move(body));
        std::thread([held = std::move(held)]() mutable {
            (*held)();
            // The body, and with it the thread's hold on the job's State, is released before the
            // count drops. Once the count is 0, no counted thread keeps a State alive. fetch_sub
            // returns the value before the subtraction, so 1 means this was the last.
            held.reset();
            // The last of them gives back the memory kept for further photos.
            if (live_threads.fetch_sub(1) == 1)
                release_photo_memory();
        }).detach();
    } catch (...) {
        live_threads.fetch_sub(1);
        throw;
    }
}

// Rethrows the stored exception just to reach its message. Anything not derived from
// std::exception gets the general sentence at the end.
std::string reason_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return valid_utf8(e.what());
    } catch (...) {
    }
    return "The photo could not be read.";
}

}  // namespace

bool review_work_in_progress() noexcept {
    return live_threads.load() > 0;
}

// The later of the two times, so a photo counts as newer than its list when either of them is.
std::int64_t latest_time(const platform::FileIdentity& identity) {
    return std::max(identity.modified, identity.changed);
}

// `photos`, `max_side` and `list_times` are filled before the first thread starts and only read
// afterwards, which is why make() can work without the mutex. An index is the same photo in
// `photos`, `taken` and `list_times`.
struct ThumbnailMaker::State {
    std::mutex mutex;
    std::vector<fs::path> photos;
    std::vector<bool> taken;  // handed to a thread
    std::size_t preferred = 0;
    std::size_t waiting = 0;  // not yet handed out
    std::size_t untaken = 0;  // results not yet taken by the window
    std::vector<ThumbnailResult> results;
    bool stopped = false;
    int max_side = 0;
    std::vector<std::optional<std::int64_t>> list_times;  // one for each photo

    // The next photo to make, or nullopt when there is none (or the job is stopped).
    std::optional<std::size_t> next() {
        std::lock_guard lock(mutex);
        if (stopped || waiting == 0)
            return std::nullopt;
        const std::size_t n = photos.size();
        for (std::size_t k = 0; k < n; ++k) {
            // Searches in a circle from the preferred photo: with 5 photos and preferred 3 the
            // order is 3, 4, 0, 1, 2, so those before it still get their turn.
            const std::size_t i = (preferred + k) % n;
            if (!taken[i]) {
                // Marked while the mutex is held, so no two threads make the same photo.
                taken[i] = true;
                --waiting;
                return i;
            }
        }
        return std::nullopt;
    }

    // Turns every failure into a result rather than an exception, because each photo handed out
    // must produce one result for `untaken` to reach 0. Called without the mutex, so that a slow
    // decode holds up neither the window nor the other threads.
    ThumbnailResult make(std::size_t index) const {
        ThumbnailResult result;
        result.index = index;
        try {
            PhotoThumbnail made = read_thumbnail(photos[index], max_side);
            result.identity = made.identity;
            if (!made.identity) {
                result.reason = "The photo could not be examined.";
            } else if (const auto& list_time = list_times[index];
                       list_time && latest_time(*made.identity) > *list_time) {
                // Only a time strictly later than the list's counts as changed, and a photo
                // without a list time is not compared at all. The thumbnail is still delivered
                // with the message.
                result.state = ThumbnailResult::State::changed;
                result.reason = std::string(REVIEW_PHOTO_CHANGED_MESSAGE);
                result.thumbnail = std::move(made.thumbnail);
            } else {
                result.state = ThumbnailResult::State::shown;
                result.thumbnail = std::move(made.thumbnail);
            }
        } catch (...) {
            result.state = ThumbnailResult::State::failed;
            result.reason = reason_of(std::current_exception());
        }
        return result;
    }
};

// `photos` is copied on, not moved, because its size is read in the same argument list and the
// order of evaluation is not fixed. After a move the size could be 0, and the photos would lose
// their list time.
ThumbnailMaker::ThumbnailMaker(std::vector<fs::path> photos, int max_side,
                               std::optional<std::int64_t> list_time, int threads)
    : ThumbnailMaker(photos, max_side,
                     std::vector<std::optional<std::int64_t>>(photos.size(), list_time), threads) {}

ThumbnailMaker::ThumbnailMaker(std::vector<fs::path> photos, int max_side,
                               std::vector<std::optional<std::int64_t>> list_times, int threads)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.photos = std::move(photos);
    s.max_side = max_side;
    s.list_times = std::move(list_times);
    // A shorter list of times is filled up with empty ones, so make() can index it for every
    // photo.
    s.list_times.resize(s.photos.size());
    s.taken.assign(s.photos.size(), false);
    for (std::size_t i = 0; i < s.photos.size(); ++i) {
        // An empty path holds its place so that the indexes stay aligned, but it is never handed
        // out and yields no result.
        if (s.photos[i].empty())
            s.taken[i] = true;
        else
            ++s.waiting;
    }
    s.untaken = s.waiting;
    // At least one thread is allowed and no more than there are photos waiting: 8 threads for 3
    // photos give 3, and 0 threads give 1.
    const int count = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(std::max(threads, 1)), std::max<std::size_t>(s.waiting, 1)));
    for (int t = 0; t < count && s.waiting > 0; ++t) {
        // Captures the shared State and not `this`, since the thread may outlive the
        // ThumbnailMaker.
        start_counted([state = state_] {
            while (const auto index = state->next()) {
                ThumbnailResult result = state->make(*index);
                // Held only to the end of this pass of the loop. next() locks the same mutex,
                // which is not recursive, so the lock must be gone before it is called again.
                std::lock_guard lock(state->mutex);
                state->results.push_back(std::move(result));
            }
        });
    }
}

// Does not wait. A thread in the middle of a photo finishes it, then next() returns nothing and
// the thread ends.
ThumbnailMaker::~ThumbnailMaker() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
}

// Changes the order of photos not yet handed out; those in work are not interrupted. An index past
// the end is brought down to the last photo, for example 25 of 10 photos to 9.
void ThumbnailMaker::prefer_from(std::size_t index) {
    std::lock_guard lock(state_->mutex);
    state_->preferred = std::min(index, state_->photos.empty() ? 0 : state_->photos.size() - 1);
}

// Results come in the order they were finished, not in photo order, so the caller has to place
// them by their index. Each is handed over once.
std::vector<ThumbnailResult> ThumbnailMaker::take_results() {
    std::lock_guard lock(state_->mutex);
    std::vector<ThumbnailResult> out;
    out.swap(state_->results);
    state_->untaken -= out.size();
    return out;
}

// True only when the results have also been taken, not merely made, so a caller that polls until
// done() misses none.
bool ThumbnailMaker::done() const {
    std::lock_guard lock(state_->mutex);
    return state_->untaken == 0;
}

namespace {

std::runtime_error photo_changed() {
    return std::runtime_error(std::string(REVIEW_PHOTO_CHANGED_MESSAGE));
}

}  // namespace

// Compares the identity twice, before the decode and with the one that came with the decoded
// photo, so a file replaced between the first check and the read is noticed as well.
JudgedPhoto read_reviewed_photo(const fs::path& photo, const platform::FileIdentity& seen) {
    // Checked before the decode too, so that a changed photo costs nothing.
    if (platform::file_identity(photo) != seen)
        throw photo_changed();
    JudgedPhoto judged = read_photo(photo, false);
    if (!judged.identity() || *judged.identity() != seen)
        throw photo_changed();
    refuse_link_out_of_folder(photo, judged.identity());
    return judged;
}

// Reads and turns one photo in a single call. ReviewApply takes the same two steps apart, so that
// reading can run side by side.
void turn_reviewed_photo(const fs::path& photo, const platform::FileIdentity& seen,
                         int correction) {
    JudgedPhoto judged = read_reviewed_photo(photo, seen);
    turn_in_place(judged, correction);
}

// `lists`, `turns` and `threads` are set before the thread starts and not changed after that. The
// mutex covers what poll() reads while the job runs: `finished`, `outcomes`, `over` and
// `list_failure`. `stop` is atomic because the helpers check it without the mutex.
struct ReviewApply::State {
    std::mutex mutex;
    std::vector<List> lists;
    std::vector<ReviewTurn> turns;
    std::size_t threads = 1;
    std::atomic<bool> stop{false};
    std::size_t finished = 0;
    std::vector<ReviewOutcome> outcomes;
    bool over = false;
    std::string list_failure;

    // The photos of turns[first, first + read.size()) read, and their turns computed ahead as far
    // as REVIEW_AHEAD_BUDGET holds them, side by side on up to `threads` threads.
    void read_ahead(std::size_t first, std::vector<std::optional<JudgedPhoto>>& read,
                    std::vector<std::exception_ptr>& failures) {
        // Gives each position to exactly one thread, so `read[k]` and `failures[k]` have a single
        // writer and need no lock.
        std::atomic<std::size_t> next{0};
        std::atomic<std::uint64_t> working{0};
        const auto work = [&]() noexcept {
            for (std::size_t k = next.fetch_add(1); k < read.size(); k = next.fetch_add(1)) {
                const ReviewTurn& turn = turns[first + k];
                // Leaves both slots empty. run() does not touch the photo of a correction of 0,
                // and as `stop` is never cleared, it leaves its loop before it would use a photo
                // skipped here.
                if (turn.correction == 0 || stop.load())
                    continue;
                try {
                    JudgedPhoto judged = read_reviewed_photo(turn.photo, turn.seen);
                    // Beyond the budget, the turn is left whole to turn_in_place.
                    const std::uint64_t bytes = judged.turn_ahead_bytes();
                    // fetch_add returns the earlier sum, so adding `bytes` gives the total with
                    // this photo: with 60 in use and 30 more, 90 is compared with the budget.
                    // Nothing is subtracted, as the computed turns stay in memory until run()
                    // takes them up.
                    if (bytes > 0 && working.fetch_add(bytes) + bytes <= REVIEW_AHEAD_BUDGET)
                        compute_turn_ahead(judged, turn.correction);
                    read[k] = std::move(judged);
                } catch (...) {
                    failures[k] = std::current_exception();
                }
            }
        };
        std::vector<std::thread> helpers;
        // Starts at 1 because the calling thread works too: 4 threads for 3 photos start 2
        // helpers.
        for (std::size_t t = 1; t < std::min(threads, read.size()); ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no thread to spare: the helpers started do the rest
            }
        }
        work();
        // The helpers use this function's local counters by reference and fill the slots run()
        // reads next, so they must all have ended before it returns.
        for (std::thread& helper : helpers)
            helper.join();
    }

    // Works in batches: the photos of a batch are read side by side, then turned one after another
    // in the order of `turns`, so no two photos are written at once. The lists come last.
    void run() {
        std::vector<std::vector<std::string>> resolved(lists.size());
        std::vector<bool> touched(lists.size(), false);
        for (const ReviewTurn& turn : turns) {
            if (turn.list < touched.size())
                touched[turn.list] = true;
        }
        std::size_t first = 0;
        while (first < turns.size() && !stop.load()) {
            // The next photos: as many as threads, whose files fit the budget (at least one).
            std::size_t count = 0;
            std::uint64_t bytes = 0;
            while (first + count < turns.size() && count < threads) {
                std::error_code ec;
                const std::uintmax_t size = fs::file_size(turns[first + count].photo, ec);
                bytes += ec ? 0 : static_cast<std::uint64_t>(size);
                // Asking for `count > 0` lets a single photo larger than the budget through.
                // Otherwise the batch would be empty and the outer loop would never move on.
                if (bytes > REVIEW_AHEAD_BUDGET && count > 0)
                    break;
                ++count;
            }
            std::vector<std::optional<JudgedPhoto>> read(count);
            std::vector<std::exception_ptr> failures(count);
            read_ahead(first, read, failures);
            for (std::size_t k = 0; k < count; ++k) {
                if (stop.load())
                    break;
                const ReviewTurn& turn = turns[first + k];
                ReviewOutcome outcome;
                outcome.index = turn.index;
                try {
                    // Thrown inside the try, so a bad list number fails this one turn and the rest
                    // go on. It also protects the index into `resolved` below.
                    if (turn.list >= lists.size())
                        throw std::logic_error("a turn of no list");
                    if (failures[k])
                        std::rethrow_exception(failures[k]);
                    if (turn.correction != 0) {
                        // The photos before it are turned now: one of them may have been this
                        // one under another name.
                        if (platform::file_identity(turn.photo) != turn.seen)
                            throw photo_changed();
                        turn_in_place(*read[k], turn.correction);
                    }
                    // Reached only when nothing has thrown, so a failed photo's line stays in its
                    // list. A correction of 0 gets here without touching the file, and its line is
                    // removed.
                    outcome.done = true;
                    resolved[turn.list].push_back(turn.line);
                } catch (...) {
                    outcome.reason = reason_of(std::current_exception());
                }
                // Frees the decoded photo at once rather than at the end of the batch.
                read[k].reset();
                std::lock_guard lock(mutex);
                ++finished;
                outcomes.push_back(std::move(outcome));
            }
            first += count;
        }
        std::string failure;
        // Also reached after a stop, so that photos already turned do not stay in their lists. A
        // failure with one list does not keep the others from being rewritten.
        for (std::size_t l = 0; l < lists.size(); ++l) {
            if (!touched[l])
                continue;
            try {
                remove_from_review_list(lists[l].path, lists[l].entries, resolved[l]);
            } catch (...) {
                if (!failure.empty())
                    failure += "; ";
                // One list keeps the message as it stands; several name their lists.
                failure += lists.size() > 1 ? display_text(lists[l].path) + ": " +
                                                  reason_of(std::current_exception())
                                            : reason_of(std::current_exception());
            }
        }
        // Set under one lock, so a poll() that sees `over` also sees the final message.
        std::lock_guard lock(mutex);
        list_failure = std::move(failure);
        over = true;
    }
};

// The one list gets number 0, so the turns given here must carry 0 as their list.
ReviewApply::ReviewApply(fs::path list, std::vector<ReviewEntry> entries,
                         std::vector<ReviewTurn> turns, std::size_t threads)
    : ReviewApply(std::vector<List>{List{std::move(list), std::move(entries)}}, std::move(turns),
                  threads) {}

ReviewApply::ReviewApply(std::vector<List> lists, std::vector<ReviewTurn> turns,
                         std::size_t threads)
    : state_(std::make_shared<State>()) {
    // With 0 threads each batch in run() would be empty and its loop would never end.
    state_->threads = std::max<std::size_t>(threads, 1);
    state_->lists = std::move(lists);
    state_->turns = std::move(turns);
    start_counted([state = state_] { state->run(); });
}

// Does not wait. The photo being turned is finished and the lists are still rewritten, on the
// job's own thread.
ReviewApply::~ReviewApply() {
    state_->stop.store(true);
}

// Outcomes are handed over once, by swapping them out, while `finished`, `total` and
// `list_failure` are repeated in full at each call. After a stop, `finished` can stay below
// `total`, so `over` is what tells the end.
ReviewApply::Progress ReviewApply::poll() {
    std::lock_guard lock(state_->mutex);
    Progress progress;
    progress.finished = state_->finished;
    progress.total = state_->turns.size();
    progress.outcomes.swap(state_->outcomes);
    progress.over = state_->over;
    progress.list_failure = state_->list_failure;
    return progress;
}

}  // namespace tiltora
