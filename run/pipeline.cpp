/*
 * Runs the slow parts of a folder run, reading, classifying and turning, on helper threads while
 * one thread takes the results in order. Classifiers and BatchReader hand out jobs through an
 * atomic counter; WorkAhead uses a mutex and one condition variable, because its claims also
 * depend on a window and a memory budget. TurnBehind puts a single turn on an async task. Where a
 * thread cannot be started, the calling thread does the work instead, so results do not depend on
 * how many helpers there are. Helpers are joined or waited for before the state they use goes
 * away.
 */
#include "run/pipeline.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/platform/platform.h"
#include "run/listing.h"

namespace tiltora {

namespace fs = std::filesystem;

ThreadPlan plan_threads(std::size_t threads) {
    threads = std::clamp<std::size_t>(threads, 1, MAX_LANES);
    ThreadPlan plan;
    plan.session_threads = 1;
    plan.lanes = threads;
    plan.batch = threads;
    return plan;
}

Classifiers::Classifiers(const fs::path& model_file, const SessionOptions& options,
                         const ThreadPlan& plan)
    : lanes_(std::max<std::size_t>(plan.lanes, 1)) {
    SessionOptions own = options;
    own.intra_op_threads = plan.session_threads;
    session_ = open_session(model_file, own);
}

void Classifiers::for_each(std::size_t count,
                           const std::function<void(Session&, std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    // Each fetch_add hands out a different index, so no job runs twice. Being noexcept, a job that
    // throws ends the program.
    const auto work = [&]() noexcept {
        for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1))
            job(session_, k);
    };
    std::vector<std::thread> lanes;
    // Starts at 1 because the calling thread is a lane too: 8 lanes and 3 jobs start 2 threads.
    for (std::size_t lane = 1; lane < std::min(lanes_, count); ++lane) {
        try {
            lanes.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no thread to spare: the lanes started do the rest
        }
    }
    work();
    for (std::thread& lane : lanes)
        lane.join();
}

bool Prepared::still_current(const fs::path& path) const {
    // Without this test, a missing identity would equal the nullopt of a file that cannot be read
    // now, and pass as current.
    if (!photo || !photo->identity())
        return false;
    return photo->identity() == platform::file_identity(path);
}

Prepared prepare(const fs::path& path) noexcept {
    Prepared prepared;
    try {
        // Before reading, so that a file elsewhere is not even read; after, bound to what was read.
        refuse_link_out_of_folder(path, std::nullopt);
        prepared.photo = read_photo(path);
        // If this second check throws, `photo` is already set, so the result then holds both a
        // photo and an error.
        refuse_link_out_of_folder(path, prepared.photo->identity());
    } catch (...) {
        prepared.error = std::current_exception();
    }
    return prepared;
}

void BatchReader::Batch::run(std::size_t job) noexcept {
    if (job < turns.size()) {
        compute_turn_ahead(turns[job].photo, turns[job].correction);
        {
            // The flag is set under the mutex so that take_turn cannot miss the wake-up between
            // its test and its sleep; vector<bool> also packs flags of different jobs into shared
            // words.
            std::lock_guard<std::mutex> lock(mutex);
            turn_done[job] = true;
        }
        turned.notify_all();
        return;
    }
    // Photos are numbered after the turns: with 2 turns, job 3 is photos[1]. Each slot of `read`
    // is written by the one thread that claimed the job and is read only after join, so it needs
    // no lock.
    const std::size_t k = job - turns.size();
    read[k] = prepare(photos[k]);
    done.fetch_add(1);
}

void BatchReader::Batch::work() noexcept {
    for (std::size_t job = next.fetch_add(1); job < jobs(); job = next.fetch_add(1)) {
        // take_turn may have claimed this job out of order, so the counter alone does not settle
        // who runs it.
        if (!claimed[job].exchange(true))
            run(job);
    }
}

BatchReader::~BatchReader() {
    cancel();
    join();
}

void BatchReader::start(std::vector<fs::path> photos, std::size_t helpers,
                        std::vector<TurnAhead> turns) {
    // The helpers hold a plain pointer to the old batch, so they must be joined before it is
    // replaced.
    cancel();
    join();
    batch_ = std::make_unique<Batch>();
    batch_->read.resize(photos.size());
    batch_->photos = std::move(photos);
    batch_->turn_done.assign(turns.size(), false);
    batch_->turns = std::move(turns);
    batch_->claimed = std::make_unique<std::atomic<bool>[]>(batch_->jobs());
    for (std::size_t job = 0; job < batch_->jobs(); ++job)
        batch_->claimed[job].store(false);
    // At most one helper for each job; the calling thread works too once it is free.
    const std::size_t wanted = std::min(helpers, batch_->jobs());
    for (std::size_t k = 0; k < wanted; ++k) {
        try {
            threads_.emplace_back([batch = batch_.get()] { batch->work(); });
        } catch (const std::system_error&) {
            break;  // no thread to spare: finish() reads what is left
        }
    }
}

JudgedPhoto BatchReader::take_turn(std::size_t j) {
    Batch& batch = *batch_;
    // Whoever flips the flag first computes the turn. This works after cancel() too, as that only
    // stops jobs from being handed out through `next`.
    if (!batch.claimed[j].exchange(true)) {
        compute_turn_ahead(batch.turns[j].photo, batch.turns[j].correction);
    } else {
        std::unique_lock<std::mutex> lock(batch.mutex);
        batch.turned.wait(lock, [&] { return batch.turn_done[j]; });
    }
    return std::move(batch.turns[j].photo);
}

std::vector<Prepared> BatchReader::finish() {
    if (!batch_)
        return {};
    batch_->work();
    join();
    std::vector<Prepared> read = std::move(batch_->read);
    batch_.reset();
    return read;
}

void BatchReader::cancel() {
    // Moves the counter past the last job; a helper in the middle of a job still finishes it.
    if (batch_)
        batch_->next.store(batch_->jobs());
}

bool BatchReader::all_read() const {
    return batch_ && !batch_->photos.empty() && batch_->done.load() == batch_->photos.size();
}

void BatchReader::join() noexcept {
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

TurnBehind::~TurnBehind() {
    if (turn_.valid())
        turn_.wait();
}

void TurnBehind::start(JudgedPhoto photo, int correction, ReplaceHooks* hooks) {
    // Taken before the photo is moved away; held_bytes() reports this figure until finish().
    held_ = photo.held_bytes();
    started_ = true;
    failure_ = nullptr;
    outcome_ = {};
    photo_ = std::move(photo);
    try {
        turn_ = std::async(std::launch::async, [this, correction, hooks] {
            // Moved into a local, so that the photo's memory is freed as the task returns, before
            // finish() gets the result.
            JudgedPhoto turning = std::move(*photo_);
            photo_.reset();
            return turn_in_place(turning, correction, hooks);
        });
        return;
    } catch (const std::system_error&) {
        // No thread to spare: the photo (still in photo_, the task never ran) is turned here.
    }
    try {
        outcome_ = turn_in_place(*photo_, correction, hooks);
    } catch (...) {
        failure_ = std::current_exception();
    }
    photo_.reset();
}

std::exception_ptr TurnBehind::finish(TurnOutcome& outcome) {
    std::exception_ptr failure = std::exchange(failure_, nullptr);
    outcome = std::exchange(outcome_, {});
    // Valid only if the turn went to a task. get() rethrows the task's exception and leaves the
    // future empty for the next start().
    if (turn_.valid()) {
        try {
            outcome = turn_.get();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    photo_.reset();
    started_ = false;
    held_ = 0;
    return failure;
}

WorkAhead::~WorkAhead() {
    cancel();
}

void WorkAhead::start(std::size_t threads, std::size_t window, std::uint64_t budget,
                      std::function<std::uint64_t(std::size_t)> bytes,
                      std::function<void(std::size_t)> job) {
    // Joins the threads of an earlier start, so the fields below can be set without the lock.
    cancel();
    count_ = 0;
    window_ = std::max<std::size_t>(window, 1);
    budget_ = budget;
    bytes_ = std::move(bytes);
    work_ = std::move(job);
    items_.assign(window_, Item{});
    next_ = first_ = 0;
    held_ = 0;
    sized_ = static_cast<std::size_t>(-1);
    cancelled_ = false;
    for (std::size_t k = 0; k < threads; ++k) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // no thread to spare: wait() does what is left
        }
    }
}

void WorkAhead::add(std::size_t more) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ += more;
    }
    changed_.notify_all();
}

std::uint64_t WorkAhead::bytes_of(std::size_t i) {
    // Remembers the size of the last item asked about, since claimable() is evaluated again at
    // every wake-up.
    if (sized_ != i) {
        next_bytes_ = bytes_(i);
        sized_ = i;
    }
    return next_bytes_;
}

bool WorkAhead::claimable(std::size_t i) {
    // A second item may be claimed whatever its size. With a budget of 100 and 80 held by one
    // item, a next item of 50 is still claimed; a third must then wait, as 130 is already over.
    return !cancelled_ && i < count_ && i < first_ + window_ &&
           (next_ - first_ <= 1 || held_ + bytes_of(i) <= budget_);
}

void WorkAhead::do_next(std::unique_lock<std::mutex>& lock) {
    const std::size_t i = next_++;
    items_[i % window_] = Item{bytes_of(i), false};
    held_ += items_[i % window_].bytes;
    // The job runs unlocked, so that others can claim meanwhile and the job itself can call
    // reserve(), which takes the same mutex.
    lock.unlock();
    work_(i);
    lock.lock();
    items_[i % window_].done = true;
    changed_.notify_all();
}

void WorkAhead::work() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return cancelled_ || claimable(next_); });
        if (cancelled_)
            return;
        do_next(lock);
    }
}

bool WorkAhead::wait(std::size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (i >= next_) {
        // Not claimed yet: claimed here, whatever the budget, as the taker needs it now.
        if (cancelled_ || i != next_ || i >= count_)
            return false;
        do_next(lock);
        return true;
    }
    // The slot cannot belong to another item: the window keeps claims below first_ + window_, and
    // item i is not let go yet.
    changed_.wait(lock, [&] { return items_[i % window_].done; });
    return true;
}

bool WorkAhead::reserve(std::size_t i, std::uint64_t extra) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ + extra > budget_)
        return false;
    held_ += extra;
    items_[i % window_].bytes += extra;
    return true;
}

void WorkAhead::release(std::size_t i) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes back the size told at the claim and whatever reserve() added to it.
        held_ -= items_[i % window_].bytes;
        items_[i % window_] = Item{};
        // Moving the window can make the next item claimable, hence the wake-up below.
        first_ = i + 1;
    }
    changed_.notify_all();
}

void WorkAhead::cancel() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
    // Joined without the lock, which the threads need to see cancelled_ or to mark their item
    // done.
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

}  // namespace tiltora
