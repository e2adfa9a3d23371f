// The steps of a turn that the judged photo (photo.cpp) calls, for the engine's own files: each
// works from what was read of the photo and touches no file but the one it replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "engine/codec/codec.h"
#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"

namespace tiltora {
class ReplaceHooks;
}

namespace tiltora::detail {

// A JPEG's turn computed from its bytes: the transformed picture and the metadata made to agree.
struct JpegTurn;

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
