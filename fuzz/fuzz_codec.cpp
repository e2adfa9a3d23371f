// One codec's reader and writer on arbitrary bytes, in memory. Either the decoder throws a
// std::exception, or it gives samples and a description from which the classifier's pixels can
// be made; when the picture can be written back, its quarter turn (or half turn, by the input's
// size) is encoded and decoded again and must give exactly the turned samples and the expected
// description.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "engine/codec/codec.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace tiltora::detail;
using tiltora::clockwise_turn;
using tiltora::Symmetry;
using tiltora::fuzz::require;

Decoded decode(std::span<const std::uint8_t> bytes) {
    return TILTORA_FUZZ_DECODE(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    Decoded decoded;
    try {
        decoded = decode(input);
    } catch (const std::exception& e) {
        if (tiltora::fuzz::verbose())
            std::fprintf(stderr, "refused: %s\n", e.what());
        return 0;
    }
    require(decoded.info != nullptr, "no description");
    const FileInfo& info = *decoded.info;
    const ClassifierPixels pixels = info.classifier_pixels(decoded.image);
    require(pixels.width > 0 && pixels.height > 0 && pixels.pixels != nullptr,
            "no classifier pixels");
    require(pixels.channels == 1 || pixels.channels == 3, "classifier pixels of odd channels");
    // Touch every classifier byte, so that a short buffer shows.
    unsigned sum = 0;
    const std::size_t count = static_cast<std::size_t>(pixels.width) *
                              static_cast<std::size_t>(pixels.height) *
                              static_cast<std::size_t>(pixels.channels);
    for (std::size_t i = 0; i < count; ++i)
        sum += pixels.pixels[i];
    (void)sum;
    if (!info.refusal().empty())
        return 0;

    const Symmetry op = compose(info.orientation(), clockwise_turn(size % 2 == 0 ? 90 : 180));
    const Image turned = transformed(decoded.image, op);
    const std::unique_ptr<FileInfo> expected = info.turned(swaps_axes(op));
    std::vector<std::uint8_t> encoded;
    try {
        encoded = encode_any(turned, *expected);
    } catch (const std::exception& e) {
        if (tiltora::fuzz::verbose())
            std::fprintf(stderr, "not written: %s\n", e.what());
        return 0;
    }
    Decoded back;
    try {
        back = decode(encoded);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "written file unreadable: %s\n", e.what());
        require(false, "the written file does not decode");
    }
    require(same_samples(back.image, turned), "samples differ after writing");
    const std::string difference = expected->difference(*back.info);
    if (!difference.empty())
        std::fprintf(stderr, "difference: %s\n", difference.c_str());
    require(difference.empty(), "description differs after writing");
    require(back.info->orientation() == Symmetry::none, "the written file is not upright");
    return 0;
}
