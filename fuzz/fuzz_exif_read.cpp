// Reading the EXIF Orientation of arbitrary bytes: every finder must stay inside the buffer, and
// a tag it reports must hold, at its offset and in its byte order, the value it reports.
// orientation_of must agree with the finder that the buffer's signature selects.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/metadata/exif.h"
#include "fuzz/fuzz_support.h"

namespace {

using tiltora::exif::OrientationTag;
using tiltora::fuzz::require;

void check_tag(const std::optional<OrientationTag>& tag, std::span<const std::uint8_t> bytes) {
    if (!tag)
        return;
    require(bytes.size() >= 2 && tag->offset <= bytes.size() - 2, "tag offset outside the buffer");
    const unsigned first = bytes[tag->offset];
    const unsigned second = bytes[tag->offset + 1];
    const int stored =
        static_cast<int>(tag->little_endian ? first | (second << 8) : (first << 8) | second);
    require(tag->value == stored, "tag value differs from the bytes at its offset");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto in_jpeg = tiltora::exif::find_in_jpeg(bytes);
    const auto in_png = tiltora::exif::find_in_png(bytes);
    const auto in_tiff = tiltora::exif::find_in_tiff(bytes);
    check_tag(in_jpeg, bytes);
    check_tag(in_png, bytes);
    check_tag(in_tiff, bytes);

    const bool jpeg = size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    const bool png = !jpeg && size >= 1 && data[0] == 0x89;
    const auto& chosen = jpeg ? in_jpeg : png ? in_png : in_tiff;
    require(tiltora::exif::orientation_of(bytes) == (chosen ? chosen->value : 1),
            "orientation_of disagrees with the finder for the signature");
    return 0;
}
