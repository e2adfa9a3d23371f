// The classifier's preparation of a photo file holding arbitrary bytes: it either throws a
// std::exception (anything else escaping is a crash) or returns TENSOR_VALUES finite floats
// within the range that normalising 8-bit values allows. Built once per file name extension.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <span>
#include <vector>

#include "engine/constants.h"
#include "engine/model/classifier.h"
#include "fuzz/fuzz_support.h"

#ifndef TILTORA_FUZZ_EXTENSION
#define TILTORA_FUZZ_EXTENSION ".jpg"
#endif

namespace {

using tiltora::fuzz::require;

// (v / 255 - mean) / std over v in 0..255, with a little room for rounding. Left out of the
// coverage feedback: a loop over every value that only costs time.
__attribute__((no_sanitize("coverage"))) bool all_plausible(const std::vector<float>& tensor) {
    constexpr float lowest = (0.0f - 0.485f) / 0.229f - 0.01f;  // smallest over the channels
    constexpr float highest = (1.0f - 0.406f) / 0.225f + 0.01f;
    for (float value : tensor) {
        if (!std::isfinite(value) || value < lowest || value > highest)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path photo =
        tiltora::fuzz::scratch_folder() / ("photo" TILTORA_FUZZ_EXTENSION);
    tiltora::fuzz::write_bytes(photo, std::span<const std::uint8_t>(data, size));
    std::vector<float> tensor;
    try {
        tensor = tiltora::load_rgb_for_ai(photo);
    } catch (const std::exception& e) {
        if (tiltora::fuzz::verbose())
            std::fprintf(stderr, "refused: %s\n", e.what());
        return 0;
    }
    require(tensor.size() == tiltora::TENSOR_VALUES, "tensor of the wrong size");
    require(all_plausible(tensor), "tensor value not finite or out of range");
    return 0;
}
