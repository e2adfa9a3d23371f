// The helper threads of a folder run. The run's loop alone decides, turns, reports and counts,
// in list order; the helpers report nothing. One inference of a large model uses many cores
// poorly, so photos are classified on several threads side by side, one inference on each, all
// on one session.
//
// From four threads on (WorkAhead), each helper takes the next photo not yet taken, reads and
// classifies it and computes its turn ahead (a JPEG's lossless transform, the costliest part of
// its turn), while the loop turns and reports the photos before it: no helper waits for another,
// and the loop's turns are left with checking, writing and replacing.
//
// On fewer threads the loop alternates two phases (BatchReader): it classifies a batch of photos
// side by side, then, while it decides, turns and reports that batch on its own thread, helper
// threads compute the batch's turns ahead and read the next batch. Only when whole turns (not
// computed ahead) would keep the helpers waiting does the last photo's turn go on beside the
// next batch's classification (TurnBehind).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/model/classifier.h"
#include "engine/photo.h"

namespace tiltora {

// How a run shares out the threads it may use.
struct ThreadPlan {
    // Intra-op threads of the run's one session.
    int session_threads = 1;
    // Classifications side by side on that session, each on a thread of its own.
    std::size_t lanes = 1;
    // Photos in a batch, and so the helpers that read one.
    std::size_t batch = 1;
};

// Classifications side by side at most: each holds its own working memory (about 16 MB for a
// model of the size of the program's), and beyond the cores, more of them gain nothing.
inline constexpr std::size_t MAX_LANES = 64;

// The plan for `threads` threads in all (0 counts as 1, more than MAX_LANES as MAX_LANES): one
// classification on each thread, side by side on one session whose Runs are single-threaded, and
// batches of as many photos. One
// inference of a large model on n threads takes well over 1/n of its time on one (it waits for
// all of them at every operator, and a core taken by another program stalls the rest), while
// inferences side by side wait for nothing; one session shares one copy of the weights among
// them.
ThreadPlan plan_threads(std::size_t threads);

// The run's session, classifying on several threads side by side.
class Classifiers {
  public:
    // Opens the session (open_session), with `plan`'s intra-op threads and the rest of
    // `options`, for plan.lanes classifications side by side.
    Classifiers(const std::filesystem::path& model_file, const SessionOptions& options,
                const ThreadPlan& plan);
    Classifiers(const Classifiers&) = delete;
    Classifiers& operator=(const Classifiers&) = delete;

    Session& session() { return session_; }
    // job(session(), k) for each k from 0 to count − 1, in no set order, on up to `lanes` threads
    // side by side: the calling thread and threads of its own (as many as it can start).
    // Returns once every job is done; `job` must not throw.
    void for_each(std::size_t count, const std::function<void(Session&, std::size_t)>& job);

  private:
    Session session_;
    std::size_t lanes_ = 1;
};

// One photo as read for its classification, or why it could not be read.
struct Prepared {
    std::optional<JudgedPhoto> photo;
    std::exception_ptr error;

    std::size_t held_bytes() const { return photo ? photo->held_bytes() : 0; }
    // True when it was read and the path still names the file, unchanged, that was read.
    bool still_current(const std::filesystem::path& path) const;
};

// read_photo, with its failure kept instead of thrown.
Prepared prepare(const std::filesystem::path& path) noexcept;

// A photo whose turn is computed ahead (compute_turn_ahead), by `correction`.
struct TurnAhead {
    JudgedPhoto photo;
    int correction = 0;
};

// Computes turns ahead and then reads a batch of photos, on up to `helpers` threads of its own
// and on the thread that asks for a turn or for the batch. Used by one thread; one batch at a
// time.
class BatchReader {
  public:
    BatchReader() = default;
    // Stops and waits for the helpers.
    ~BatchReader();
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    // Starts computing the turns of `turns`, in their order, and then reading `photos`, on up to
    // `helpers` threads, at most one per turn or photo (with none, nothing is done until
    // take_turn() or finish()). The photos of `turns` are the batch's until take_turn().
    void start(std::vector<std::filesystem::path> photos, std::size_t helpers,
               std::vector<TurnAhead> turns = {});
    // The photo of turns[j] as given to start(), with its turn computed: computed here when no
    // helper has begun it, else once the helper is done. Once for each j, before finish().
    JudgedPhoto take_turn(std::size_t j);
    // Reads on the calling thread every photo of the batch that no helper has begun, waits for
    // the helpers and returns the batch, in its order. Empty when no batch was started.
    std::vector<Prepared> finish();
    // No turn or photo that has not been begun is computed or read any more; finish() then
    // leaves those photos empty.
    void cancel();
    // Photos in the batch started last and not yet finished.
    std::size_t size() const { return batch_ ? batch_->photos.size() : 0; }
    // A batch with photos was started, and every one of them has been read.
    bool all_read() const;

  private:
    struct Batch {
        std::vector<TurnAhead> turns;
        std::vector<std::filesystem::path> photos;
        std::vector<Prepared> read;
        // The jobs are the turns, then the photos: next is the first not yet handed out, and a
        // job is claimed by whoever hands it out or takes it first.
        std::unique_ptr<std::atomic<bool>[]> claimed;
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> done{0};  // photos read
        std::mutex mutex;
        std::condition_variable turned;
        std::vector<bool> turn_done;  // guarded by mutex

        std::size_t jobs() const { return turns.size() + photos.size(); }
        void run(std::size_t job) noexcept;
        void work() noexcept;
        // Under mutex_, held in `lock` (let go while the job runs): claims item next_ and does it.
        void do_next(std::unique_lock<std::mutex>& lock);
    };
    void join() noexcept;

    std::unique_ptr<Batch> batch_;
    std::vector<std::thread> threads_;
};

// One turn on a thread of its own, so that it overlaps what the calling thread does next. Used by
// one thread; one turn at a time.
class TurnBehind {
  public:
    TurnBehind() = default;
    ~TurnBehind();
    TurnBehind(const TurnBehind&) = delete;
    TurnBehind& operator=(const TurnBehind&) = delete;

    // Starts turn_in_place of `photo` by `correction` (with `hooks`, which must outlive the
    // turn); with no thread to spare it turns the photo at once. The photo's memory is given up
    // when the turn is done. Only one turn at a time: finish() the one before.
    void start(JudgedPhoto photo, int correction, ReplaceHooks* hooks);
    // A turn was started and not yet finished.
    bool started() const { return started_; }
    // What the photo being turned held when its turn started; 0 when none is.
    std::size_t held_bytes() const { return started_ ? held_ : 0; }
    // Waits for the turn started last; its failure, or nullptr when the photo was turned (and
    // then what the turn reports is in `outcome`).
    std::exception_ptr finish(TurnOutcome& outcome);

  private:
    bool started_ = false;
    std::size_t held_ = 0;
    std::exception_ptr failure_;  // of a turn done on the calling thread
    TurnOutcome outcome_;         // of a turn done on the calling thread
    std::optional<JudgedPhoto> photo_;
    std::future<TurnOutcome> turn_;  // declared after photo_: it is waited for before photo_ goes
};

// Work on the items of a list ahead of the one thread that takes them in list order, with no
// batch to wait for: each of up to `threads` threads of its own claims the next item not yet
// claimed and works on it, so that a slow item holds up only itself and every core stays busy
// while the taking thread turns and reports. The list grows at its end (add()), so the work goes
// on from one folder's photos to the next. An item is claimed only while it is within `window`
// of the first item not yet let go, and while what the items claimed and not yet let go hold
// (`bytes` of each, told before it is claimed, and what work adds with reserve()) fits `budget`,
// or at most one item is held: two large scans, one turning and one being read, are never joined
// by a third. Used by one taking thread.
class WorkAhead {
  public:
    WorkAhead() = default;
    // Stops and waits for the threads.
    ~WorkAhead();
    WorkAhead(const WorkAhead&) = delete;
    WorkAhead& operator=(const WorkAhead&) = delete;

    // Starts the threads, on a list of no items yet: job(i) is done for each item i, in that
    // order of claims, as items are added. `job` and `bytes` must not throw; `bytes` is asked once
    // an item, with the work's lock held, so it must be quick (a file's size, say). With no thread
    // to spare, wait() does the work itself.
    void start(std::size_t threads, std::size_t window, std::uint64_t budget,
               std::function<std::uint64_t(std::size_t)> bytes,
               std::function<void(std::size_t)> job);
    // Adds `more` items at the end of the list.
    void add(std::size_t more);
    // Waits for job(i) to be done, doing it here when no thread has claimed it; i is the first
    // item not yet let go. False when the work was cancelled before item i was begun.
    bool wait(std::size_t i);
    // From job(i): adds `extra` to what item i holds when that fits the budget beside what the
    // others hold; false (and nothing added) otherwise.
    bool reserve(std::size_t i, std::uint64_t extra);
    // The taking thread is done with item i (the first not yet let go): what it held is let go
    // and the window moves on.
    void release(std::size_t i);
    // No item that has not been begun is claimed any more; waits for those under way.
    void cancel() noexcept;

  private:
    struct Item {
        std::uint64_t bytes = 0;
        bool done = false;
    };
    void work() noexcept;
    // Under mutex_, held in `lock` (let go while the job runs): claims item next_ and does it.
    void do_next(std::unique_lock<std::mutex>& lock);
    // Under mutex_: what item i holds once claimed, asked of bytes_ once; and whether it may be.
    std::uint64_t bytes_of(std::size_t i);
    bool claimable(std::size_t i);

    std::size_t count_ = 0;
    std::size_t window_ = 1;
    std::uint64_t budget_ = 0;
    std::function<std::uint64_t(std::size_t)> bytes_;
    std::function<void(std::size_t)> work_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Item> items_;  // ring of window_ items, indexed by i % window_; under mutex_
    std::size_t next_ = 0;     // the first item not yet claimed
    std::size_t first_ = 0;    // the first item not yet let go
    std::uint64_t held_ = 0;   // bytes of the items claimed and not yet let go
    bool cancelled_ = false;
    std::size_t sized_ = static_cast<std::size_t>(-1);  // the item next_bytes_ is of
    std::uint64_t next_bytes_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace tiltora
