// The helper threads of a folder run. The run's loop alternates two phases: it classifies a
// batch of photos back to back on the session's threads, then, while it decides, turns and
// reports that batch on its own thread, helper threads read the next batch. Nothing else runs
// beside an inference, so the inference's threads have the cores to themselves; and whatever the
// loop has left of the reading once its turns are done it reads itself. The helpers report
// nothing: the loop alone decides, reports and counts, in list order.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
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

// Reads a batch of photos, on up to `helpers` threads of its own and on the thread that asks for
// the batch. Used by one thread; one batch at a time.
class BatchReader {
  public:
    explicit BatchReader(std::size_t helpers) : helpers_(helpers) {}
    // Stops and waits for the helpers.
    ~BatchReader();
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    // Starts reading `photos` on the helper threads (with none, nothing is read until finish()).
    void start(std::vector<std::filesystem::path> photos);
    // Reads on the calling thread every photo of the batch that no helper has begun, waits for
    // the helpers and returns the batch, in its order. Empty when no batch was started.
    std::vector<Prepared> finish();
    // No photo that has not been begun is read any more; finish() then leaves them empty.
    void cancel();

  private:
    struct Batch {
        std::vector<std::filesystem::path> photos;
        std::vector<Prepared> read;
        std::atomic<std::size_t> next{0};
        void work() noexcept;
    };
    void join() noexcept;

    std::size_t helpers_;
    std::unique_ptr<Batch> batch_;
    std::vector<std::thread> threads_;
};

}  // namespace tiltora
