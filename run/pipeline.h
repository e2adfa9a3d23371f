// The helper threads of a folder run. The run's loop alternates two phases: it classifies a
// batch of photos back to back on the session's threads, then, while it decides, turns and
// reports that batch on its own thread, helper threads compute the batch's turns ahead (a JPEG's
// lossless transform, the costliest part of its turn) and read the next batch. So the
// inference's threads have the cores to themselves, the loop's turns are left with checking,
// writing and replacing, and whatever the loop has left of the work once its turns are done it
// does itself. Only when whole turns (not computed ahead) would keep the helpers waiting does
// the last photo's turn go on beside the next batch's classification. The helpers report
// nothing: the loop alone decides, reports and counts, in list order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/photo.h"

namespace tiltora {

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

}  // namespace tiltora
