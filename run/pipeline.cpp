#include "run/pipeline.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "engine/platform.h"

namespace tiltora {

namespace fs = std::filesystem;

bool Prepared::still_current(const fs::path& path) const {
    if (!photo || !photo->identity())
        return false;
    return photo->identity() == platform::file_identity(path);
}

Prepared prepare(const fs::path& path) noexcept {
    Prepared prepared;
    try {
        prepared.photo = read_photo(path);
    } catch (...) {
        prepared.error = std::current_exception();
    }
    return prepared;
}

void BatchReader::Batch::work() noexcept {
    for (std::size_t k = next.fetch_add(1); k < photos.size(); k = next.fetch_add(1)) {
        read[k] = prepare(photos[k]);
        done.fetch_add(1);
    }
}

BatchReader::~BatchReader() {
    cancel();
    join();
}

void BatchReader::start(std::vector<fs::path> photos, std::size_t helpers) {
    cancel();
    join();
    batch_ = std::make_unique<Batch>();
    batch_->read.resize(photos.size());
    batch_->photos = std::move(photos);
    // At most one helper for each photo; the calling thread reads too once it is free.
    const std::size_t wanted = std::min(helpers, batch_->photos.size());
    for (std::size_t k = 0; k < wanted; ++k) {
        try {
            threads_.emplace_back([batch = batch_.get()] { batch->work(); });
        } catch (const std::system_error&) {
            break;  // no thread to spare: finish() reads what is left
        }
    }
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
    if (batch_)
        batch_->next.store(batch_->photos.size());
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
    held_ = photo.held_bytes();
    started_ = true;
    failure_ = nullptr;
    outcome_ = {};
    photo_ = std::move(photo);
    try {
        turn_ = std::async(std::launch::async, [this, correction, hooks] {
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

}  // namespace tiltora
