// The two helper threads of a folder run. While the run's loop classifies photo i on its own
// thread, ReadAhead reads photo i + 1 and TurnBehind turns photo i - 1. Neither reports anything:
// they hand their results back to the loop, which alone decides, reports and counts, in list
// order. Both are used by the loop's thread only; each holds at most one photo.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>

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

class ReadAhead {
  public:
    // Disabled, it reads every photo on the loop's thread when take() asks for it.
    explicit ReadAhead(bool enabled) : enabled_(enabled) {}

    // Starts reading `photo` on a second thread, when enabled and nothing is pending.
    void start(const std::filesystem::path& photo);
    bool pending() const { return pending_.valid(); }
    // The photo read ahead, when it is the one started; otherwise read now.
    Prepared take(const std::filesystem::path& photo);

  private:
    bool enabled_;
    std::filesystem::path pending_path_;
    std::future<Prepared> pending_;  // its destructor waits for the thread
};

class TurnBehind {
  public:
    // Disabled, start() turns the photo at once on the calling thread.
    explicit TurnBehind(bool enabled) : enabled_(enabled) {}
    ~TurnBehind();
    TurnBehind(const TurnBehind&) = delete;
    TurnBehind& operator=(const TurnBehind&) = delete;

    // Starts turn_in_place of `photo` by `correction` (with `hooks`, which must outlive the
    // turn) on a thread of its own; the photo's memory is given up there when the turn is done.
    // Only one turn at a time: finish() the one before.
    void start(JudgedPhoto photo, int correction, ReplaceHooks* hooks = nullptr);
    // A turn was started and not yet finished.
    bool started() const { return started_; }
    // What the photo being turned held when its turn started; 0 when none is.
    std::size_t held_bytes() const { return started_ ? held_ : 0; }
    // Waits for the turn started last; its failure, or nullptr when the photo was turned (and
    // then, when `outcome` is given, what the turn reports there).
    std::exception_ptr finish(TurnOutcome* outcome = nullptr);

  private:
    bool enabled_;
    bool started_ = false;
    std::size_t held_ = 0;
    std::exception_ptr failure_;  // of a turn done on the calling thread
    TurnOutcome outcome_;         // of a turn done on the calling thread
    std::optional<JudgedPhoto> photo_;
    std::future<TurnOutcome> turn_;  // declared after photo_: it is waited for before photo_ goes
};

}  // namespace tiltora
