// The inside of JudgedPhoto, for the engine's own files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/photo.h"

namespace tiltora {

namespace detail {
struct JpegTurn;
}

struct JudgedPhoto::Impl {
    std::filesystem::path path;
    std::optional<platform::FileIdentity> identity;
    detail::Format format = detail::Format::jpeg;
    std::vector<std::uint8_t> bytes;  // JPEG: the file as read
    detail::Decoded decoded;          // BMP, PNG, TIFF: stored samples and metadata
    std::string refusal;              // why it cannot be written back; empty when it can
    std::vector<float> tensor;
    // A JPEG's turn by ahead_correction, computed ahead from `bytes` (compute_turn_ahead).
    std::shared_ptr<detail::JpegTurn> ahead;
    int ahead_correction = 0;
    JpegEdges jpeg_edges = JpegEdges::tag;
};

namespace detail {
// The classifier's tensor of 8-bit pixels, after `orientation` (the stored picture's correction).
std::vector<float> tensor_from(const ClassifierPixels& pixels, Symmetry orientation);
}  // namespace detail

}  // namespace tiltora

namespace tiltora {
class ReplaceHooks;
}

namespace tiltora::detail {

// The turns of the two paths for a photo whose open file `photo` is locked and checked, from
// what was read of it. Both replace the photo with the result (replace.h) or throw and leave it.
TurnOutcome turn_jpeg_bytes(const std::filesystem::path& path, platform::LockedFile& photo,
                            std::span<const std::uint8_t> original, int correction, JpegEdges edges,
                            const platform::FileIdentity* expected, ReplaceHooks* hooks = nullptr);
// turn_jpeg_bytes in two steps: the transform and the metadata made to agree with it, from the
// bytes read (touching no file; throws what turn_jpeg_bytes throws for the picture), and the
// writing, checking and replacing of the photo that is locked and checked.
std::shared_ptr<JpegTurn> compute_jpeg_turn(std::span<const std::uint8_t> original, int correction,
                                            JpegEdges edges);
TurnOutcome write_jpeg_turn(const std::filesystem::path& path, platform::LockedFile& photo,
                            JpegTurn& turn, const platform::FileIdentity* expected,
                            ReplaceHooks* hooks = nullptr);
// The memory compute_jpeg_turn holds at most for `jpeg`: the coefficients of the picture read
// and of the picture turned, and the result; 0 when the header cannot be read.
std::size_t jpeg_turn_memory(std::span<const std::uint8_t> jpeg) noexcept;
// turn_decoded consumes the decoded samples, so that at most two pictures' worth of memory
// (the turned samples and one file or decoded copy) is held at a time.
TurnOutcome turn_decoded(const std::filesystem::path& path, platform::LockedFile& photo,
                         Decoded&& decoded, int correction, const platform::FileIdentity* expected,
                         ReplaceHooks* hooks = nullptr);

}  // namespace tiltora::detail
