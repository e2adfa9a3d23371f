// Turning a ".jpg" file holding arbitrary bytes in place. This reaches our own marker walk (the
// check for data after the picture) and the EXIF reset on real transformer output. Either the
// turn throws a std::exception and the file is byte-for-byte as it was, or the file is a complete
// JPEG whose Orientation says upright (or, turned by its tag, the old orientation and the turn). In
// both cases no temporary sibling is left behind.
#include <turbojpeg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <vector>

#include "engine/file/replace.h"
#include "engine/metadata/exif.h"
#include "engine/turn/rotate.h"
#include "engine/turn/symmetry.h"
#include "fuzz/fuzz_support.h"

namespace {

using tiltora::fuzz::require;

bool decodes(const std::vector<std::uint8_t>& jpeg) {
    tjhandle handle = tjInitDecompress();
    require(handle != nullptr, "tjInitDecompress failed");
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    const bool ok = tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsamp,
                                        &colorspace) == 0 &&
                    width > 0 && height > 0;
    tjDestroy(handle);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    require(tiltora::probe_jpegtran(), "the lossless transformer does not work");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path photo = tiltora::fuzz::scratch_folder() / "photo.jpg";
    static const std::filesystem::path temp = tiltora::temp_sibling(photo);
    const std::span<const std::uint8_t> original(data, size);
    tiltora::fuzz::write_bytes(photo, original);

    // The correction is chosen by the input so that a finding reproduces.
    constexpr int corrections[] = {90, 180, -90};
    const int correction = corrections[size % 3];
    bool turned = false;
    tiltora::TurnOutcome outcome;
    try {
        outcome = tiltora::rotate_jpeg_lossless_in_place(photo, correction);
        turned = true;
    } catch (const std::exception&) {
    }
    require(!std::filesystem::exists(temp), "a temporary sibling was left behind");
    const std::vector<std::uint8_t> after = tiltora::fuzz::read_bytes(photo);
    if (!turned) {
        require(std::equal(after.begin(), after.end(), original.begin(), original.end()),
                "a failed turn changed the photo");
        return 0;
    }
    require(decodes(after), "the turned photo does not decode");
    const int before = tiltora::exif::orientation_of(original);
    const int now = tiltora::exif::orientation_of(after);
    if (outcome.method == tiltora::TurnMethod::tag) {
        // Turned by its tag: the tag asks viewers for the old orientation and the correction.
        const tiltora::Symmetry shown = tiltora::compose(tiltora::symmetry_of_orientation(before),
                                                         tiltora::clockwise_turn(correction));
        require(now == tiltora::exif_orientation(shown), "the tag does not show the turn");
        return 0;
    }
    // A stored Orientation outside 2..8 means upright to every viewer and may stay as it was.
    require(now == 1 || (now == before && (before < 2 || before > 8)),
            "the turned photo still asks viewers to turn it");
    return 0;
}
