// Placeholder: being written.
#include "engine/codec/codec.h"

namespace tiltora::detail {

Decoded decode_jpeg(std::span<const std::uint8_t>) {
    throw DecodeError("not yet");
}

}  // namespace tiltora::detail
