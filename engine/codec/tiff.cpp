// Placeholder: being written.
#include <stdexcept>

#include "engine/codec/codec.h"

namespace tiltora::detail {

Decoded decode_tiff(std::span<const std::uint8_t>) {
    throw DecodeError("not yet");
}
std::vector<std::uint8_t> encode_tiff(const Image&, const FileInfo&) {
    throw std::runtime_error("not yet");
}

}  // namespace tiltora::detail
