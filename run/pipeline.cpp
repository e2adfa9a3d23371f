#include "run/pipeline.h"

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

void ReadAhead::start(const fs::path& photo) {
    if (!enabled_ || pending_.valid())
        return;
    try {
        pending_ = std::async(std::launch::async, [photo] { return prepare(photo); });
        pending_path_ = photo;
    } catch (const std::system_error&) {
        // No thread to spare: the photo is read on the loop's own thread when it is taken.
        pending_ = {};
    }
}

Prepared ReadAhead::take(const fs::path& photo) {
    if (pending_.valid()) {
        Prepared prepared = pending_.get();
        if (pending_path_ == photo)
            return prepared;
    }
    return prepare(photo);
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
    if (enabled_) {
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
    }
    try {
        outcome_ = turn_in_place(*photo_, correction, hooks);
    } catch (...) {
        failure_ = std::current_exception();
    }
    photo_.reset();
}

std::exception_ptr TurnBehind::finish(TurnOutcome* outcome) {
    std::exception_ptr failure = std::exchange(failure_, nullptr);
    TurnOutcome done = std::exchange(outcome_, {});
    if (turn_.valid()) {
        try {
            done = turn_.get();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    photo_.reset();
    started_ = false;
    held_ = 0;
    if (outcome != nullptr)
        *outcome = done;
    return failure;
}

}  // namespace tiltora
