// A photo read once: the identity of the file it was read from, what its codec decoded, and the
// classifier's input tensor. The turn works from this object and never decodes the photo again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"

namespace tiltora {

class ReplaceHooks;

class JudgedPhoto {
  public:
    JudgedPhoto();
    ~JudgedPhoto();
    JudgedPhoto(JudgedPhoto&&) noexcept;
    JudgedPhoto& operator=(JudgedPhoto&&) noexcept;

    const std::filesystem::path& path() const;
    // Taken before the file was read; nullopt when the file could not be examined.
    const std::optional<platform::FileIdentity>& identity() const;
    // Takes `now` as the identity to check the file against from here on, when it differs from
    // the recorded one only by its status-change time, which the caller knows it moved itself
    // (by making a second link to the file) without touching its content.
    void note_status_change(const platform::FileIdentity& now);
    // TENSOR_VALUES floats in channel, row, column order (empty when read without it).
    std::span<const float> tensor() const;
    // The bytes this object holds on the heap: the file or the samples, and the tensor. A turn
    // needs about as much again for its result.
    std::size_t held_bytes() const;
    // What computing its turn ahead (compute_turn_ahead) holds at most while it works: for a
    // JPEG the coefficients of the picture before and after the transform, and the result; 0
    // for a photo whose turn is not computed ahead.
    std::size_t turn_ahead_bytes() const;

    // What a JPEG turn of this photo does where a transform would cut partial blocks (set
    // before its turn is computed ahead or done; JpegEdges::tag unless set).
    void set_jpeg_edges(JpegEdges edges);

  private:
    struct Impl;
    friend JudgedPhoto read_photo(const std::filesystem::path&, bool);
    friend TurnOutcome turn_in_place(JudgedPhoto&, int, ReplaceHooks*);
    friend void compute_turn_ahead(JudgedPhoto&, int) noexcept;
    std::unique_ptr<Impl> impl_;
};

// Records the file's identity, reads the whole file, decodes it by its content with the
// format's strict codec and, when `with_tensor`, prepares the classifier's input. Keeps what a
// turn needs: a JPEG's bytes, or another format's stored samples and metadata (nothing when
// the photo cannot be written back exactly; the turn then fails with the reason). Throws
// std::runtime_error when the photo cannot be read or decoded.
JudgedPhoto read_photo(const std::filesystem::path& path, bool with_tensor = true);

// Turns the judged photo in place by `correction` (90, 180, -90), after its EXIF orientation.
// Holding an exclusive lock on the open photo, it checks that the path still names the file
// that was read and that its identity is the one recorded before reading (else
// PHOTO_CHANGED_MESSAGE). JPEG: the lossless transform of the bytes read. BMP, PNG, TIFF: the
// stored samples moved exactly and written back by the same codec with their metadata
// (orientation normal), in the format of the content; the written file is decoded again and its
// samples and metadata compared in full with what was meant. The result replaces the photo
// atomically with its owner, extended attributes, permission bits and times (the access time as
// it was before the photo was read); any failure leaves the photo as it was. A photo that
// another program keeps locked fails after platform::LOCK_WAIT. The stored samples are given up
// on the way, so that a large scan is not held twice: a photo is turned once. `hooks`, when
// given, are called under the lock just before and after the rename (replace.h).
TurnOutcome turn_in_place(JudgedPhoto& photo, int correction, ReplaceHooks* hooks = nullptr);

// Gives back to the system the memory that reading photos keeps for the next ones (buffers of
// large pictures), for when no photo is read for a while: at the end of a run, say.
void release_photo_memory() noexcept;

// Does ahead, from what was read, the costliest part of a JPEG's turn by `correction`: the
// lossless transform and the metadata made to agree with it. turn_in_place by the same
// correction then only locks, checks, writes and replaces; it does all of its work as before
// when this found the picture cannot be turned (its checks come first, and it then fails for
// the same reason). Touches no file; does nothing for the other formats. Never throws.
void compute_turn_ahead(JudgedPhoto& photo, int correction) noexcept;

}  // namespace tiltora
