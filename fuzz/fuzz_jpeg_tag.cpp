// Turning a JPEG by its orientation tag, from arbitrary bytes (multi-picture indexes, EXIF
// blocks, XMP packets, data after the picture): every edit stays inside its buffer, and what a
// turn returns keeps its promise: the bytes from the first scan on are as many as the input's
// (the turn itself checks that the orientation reads back before it writes anything).
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "engine/metadata/mpf.h"
#include "engine/turn/jpeg_tag.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // The first byte picks the symmetry; the rest is the file.
    const auto shown = tiltora::symmetry_of_orientation(1 + data[0] % 8);
    const std::span<const std::uint8_t> jpeg(data + 1, size - 1);
    if (const auto index = tiltora::mpf::read_index(jpeg)) {
        for (const auto& entry : index->entries)
            tiltora::fuzz::require(entry.field + 16 <= jpeg.size(), "an entry outside the file");
    }
    try {
        const tiltora::jpeg_tag::TagTurn turn = tiltora::jpeg_tag::turn_by_tag(jpeg, shown, {1, 1});
        tiltora::fuzz::require(
            turn.bytes.size() - turn.scan_result == jpeg.size() - turn.scan_original,
            "the data after the header changed length");
    } catch (const std::runtime_error&) {
        // A structure that cannot be followed: refused with its reason.
    }
    return 0;
}
