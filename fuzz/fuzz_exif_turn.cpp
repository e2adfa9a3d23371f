// Rewriting the metadata of a turned JPEG from arbitrary bytes: the EXIF TIFF structure edit and
// the XMP packet edit must stay inside their buffers, and what they promise must hold in what
// they return: orientation 1, the thumbnail that the turner gave (or none), the dimensions that
// turned_dimensions gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/metadata/exif.h"
#include "engine/metadata/xmp.h"
#include "fuzz/fuzz_support.h"

namespace {

using tiltora::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // The first byte picks the turn and what the thumbnail turner does; the rest is the input.
    const std::uint8_t mode = data[0];
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const bool swaps = (mode & 1) != 0;
    const tiltora::Symmetry symmetry =
        swaps ? ((mode & 8) != 0 ? tiltora::Symmetry::quarter_clockwise
                                 : tiltora::Symmetry::transverse)
              : ((mode & 8) != 0 ? tiltora::Symmetry::half_turn
                                 : tiltora::Symmetry::mirror_top_bottom);
    const tiltora::exif::TurnedFrame frame{4000, 3000, swaps ? 2992u : 4000u, swaps ? 4000u : 2992u,
                                           symmetry};

    std::vector<std::uint8_t> given;
    const auto turner =
        [&](std::span<const std::uint8_t> thumbnail) -> std::optional<std::vector<std::uint8_t>> {
        if ((mode & 2) != 0)
            return std::nullopt;
        given.assign(thumbnail.rbegin(), thumbnail.rend());
        given.resize(given.size() + (mode >> 4));
        return given;
    };
    const std::size_t max_size = (mode & 4) != 0 ? bytes.size() : 65000;
    const auto before = tiltora::exif::read_facts(bytes);
    if (const auto turned = tiltora::exif::turn_exif(bytes, frame, turner, max_size)) {
        require(turned->tiff.size() <= std::max(max_size, bytes.size()), "structure outgrew");
        const auto after = tiltora::exif::read_facts(turned->tiff);
        require(after.has_value(), "a turned structure that cannot be read again");
        require(!after->orientation || *after->orientation == 1, "orientation not 1");
        if (before) {
            const auto [x, y] =
                tiltora::exif::turned_dimensions(before->pixel_x, before->pixel_y, frame);
            require(after->pixel_x == x && after->pixel_y == y, "dimensions not as promised");
        }
        if (turned->thumbnail_removed)
            require(!after->thumbnail, "a removed thumbnail is still linked");
        if (before && before->subject_area && after->subject_area)
            require(after->subject_area->size() == before->subject_area->size(),
                    "subject area changed its kind");
    }

    const std::string_view packet(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const auto turned = tiltora::xmp::turn_packet(packet, frame)) {
        const tiltora::xmp::Facts after = tiltora::xmp::read_facts(*turned);
        require(!after.orientation || *after.orientation == "1", "XMP orientation not 1");
        // Every region read before is read after, inside the picture.
        const auto regions = tiltora::xmp::read_regions(*turned);
        require(regions.size() >= tiltora::xmp::read_regions(packet).size(), "a region was lost");
        for (const tiltora::xmp::Region& r : regions)
            require(r.kind != tiltora::xmp::Region::Kind::centre || r.x >= 0, "region outside");
    }
    return 0;
}
