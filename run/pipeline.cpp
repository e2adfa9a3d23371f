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
    for (std::size_t k = next.fetch_add(1); k < photos.size(); k = next.fetch_add(1))
        read[k] = prepare(photos[k]);
}

BatchReader::~BatchReader() {
    cancel();
    join();
}

void BatchReader::start(std::vector<fs::path> photos) {
    cancel();
    join();
    batch_ = std::make_unique<Batch>();
    batch_->read.resize(photos.size());
    batch_->photos = std::move(photos);
    // At most one helper for each photo; the calling thread reads too once it is free.
    const std::size_t wanted = std::min(helpers_, batch_->photos.size());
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

void BatchReader::join() noexcept {
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

}  // namespace tiltora
