// Resetting the EXIF Orientation found in arbitrary bytes: writing a new value over the found tag
// changes exactly its two bytes, and reading again finds the same tag with the new value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine/metadata/exif.h"
#include "fuzz/fuzz_support.h"

namespace {

using tiltora::exif::OrientationTag;
using tiltora::fuzz::require;
using Finder = std::optional<OrientationTag> (*)(std::span<const std::uint8_t>);

void check_reset(std::span<const std::uint8_t> original, Finder find, bool by_signature) {
    const auto tag = find(original);
    if (!tag)
        return;
    // 1 is what turning a photo writes; the others change one byte, the other byte, or both.
    const int values[] = {1, tag->value ^ 0x00FF, tag->value ^ 0xFF00, 0xFFFF - tag->value};
    for (int value : values) {
        std::vector<std::uint8_t> copy(original.begin(), original.end());
        tiltora::exif::write_value(copy, *tag, value);
        for (std::size_t i = 0; i < copy.size(); ++i) {
            if (i != tag->offset && i != tag->offset + 1)
                require(copy[i] == original[i], "write_value changed a byte outside the tag");
        }
        const auto again = find(copy);
        require(again.has_value(), "the tag is gone after write_value");
        require(again->offset == tag->offset && again->little_endian == tag->little_endian,
                "the tag moved after write_value");
        require(again->value == value, "re-reading does not give the written value");
        if (by_signature)
            require(tiltora::exif::orientation_of(copy) == value, "orientation_of after reset");
    }

    // Values out of range and a tag beyond the buffer are refused without touching it.
    std::vector<std::uint8_t> copy(original.begin(), original.end());
    for (int bad : {-1, 0x10000}) {
        bool refused = false;
        try {
            tiltora::exif::write_value(copy, *tag, bad);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        require(refused, "write_value took a value out of range");
    }
    OrientationTag beyond = *tag;
    beyond.offset = copy.size() - 1;
    bool refused = false;
    try {
        tiltora::exif::write_value(copy, beyond, 1);
    } catch (const std::out_of_range&) {
        refused = true;
    }
    require(refused, "write_value wrote past the end of the buffer");
    require(std::equal(copy.begin(), copy.end(), original.begin()),
            "a refused write changed bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const bool jpeg = size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    const bool png = !jpeg && size >= 1 && data[0] == 0x89;
    check_reset(bytes, tiltora::exif::find_in_jpeg, jpeg);
    check_reset(bytes, tiltora::exif::find_in_png, png);
    check_reset(bytes, tiltora::exif::find_in_tiff, !jpeg && !png);
    return 0;
}
