/*
 * Builds a replacement preview in stages: the old preview's header gives the size and sampling to
 * match, the picture is scaled into a buffer, and that buffer is centred on a black canvas and
 * compressed. The two entry points differ in their pixels: one decodes the photo and has the
 * symmetry applied during scaling, the other takes a picture already turned and only scales it.
 * Quality is estimated from the old preview's first quantisation table. A TurboJPEG handle lives
 * only within the call that makes it.
 */
#include "engine/turn/remade_preview.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "engine/codec/codec.h"
#include "engine/model/resize.h"

namespace tiltora::detail {

namespace {

// The IJG luminance table that quality 50 stands for (the JPEG standard's Annex K example).
constexpr std::array<int, 64> LUMINANCE{
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// The sum of the table that IJG's quality `q` gives: the order of the entries does not matter.
long scaled_sum(int q) {
    // `q` must be at least 1, since it divides. Quality 50 gives 100 per cent, the table itself;
    // 90 gives 20, so an entry of 16 becomes (320 + 50) / 100 = 3; 100 gives 0, and the clamp
    // lifts every entry to 1, for a sum of 64.
    const long scale = q < 50 ? 5000 / q : 200 - 2 * q;
    long sum = 0;
    for (const int v : LUMINANCE)
        sum += std::clamp((v * scale + 50) / 100, 1L, 255L);
    return sum;
}

struct TjDeleter {
    void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using Tj = std::unique_ptr<void, TjDeleter>;
// Buffers that TurboJPEG allocates go back through tjFree, not delete.
struct TjFree {
    void operator()(unsigned char* buffer) const noexcept { tjFree(buffer); }
};

}  // namespace

std::optional<int> estimate_jpeg_quality(std::span<const std::uint8_t> jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return std::nullopt;
    std::size_t at = 2;
    // Each step covers two marker bytes and a big-endian length, which counts its own two bytes
    // but not the marker's: hence the advance by 2 + length.
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const std::uint8_t marker = jpeg[at + 1];
        const std::size_t length = static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
        // A scan or the end of the image before a table means there is nothing to estimate from.
        // The last test keeps the whole segment inside `jpeg`, which the table reads below rely
        // on.
        if (marker == 0xDA || marker == 0xD9 || length < 2 || length > jpeg.size() - at - 2)
            return std::nullopt;
        if (marker == 0xDB && length >= 3) {
            // The high nibble is the entry size: 0 for one byte, anything else read as two. The
            // low nibble, the table's number, is not looked at.
            const std::uint8_t pq = jpeg[at + 4] >> 4;
            const std::size_t bytes = pq == 0 ? 64 : 128;
            if (length < 3 + bytes)
                return std::nullopt;
            long sum = 0;
            for (std::size_t i = 0; i < 64; ++i) {
                const std::size_t v = at + 5 + (pq == 0 ? i : 2 * i);
                sum += pq == 0 ? jpeg[v] : (jpeg[v] << 8 | jpeg[v + 1]);
            }
            // The strict comparison keeps the lower quality on a tie. A table of all ones sums to
            // 64 and gives 100.
            int best = 1;
            for (int q = 2; q <= 100; ++q) {
                if (std::labs(scaled_sum(q) - sum) < std::labs(scaled_sum(best) - sum))
                    best = q;
            }
            return best;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

namespace {

// What a new preview must match of the old one.
struct OldPreview {
    int width = 0;
    int height = 0;
    int subsamp = 0;
};

std::optional<OldPreview> read_old_preview(std::span<const std::uint8_t> old_preview) {
    // A handle of its own: an error it keeps must not reach the photo's.
    const Tj decompressor(tjInitDecompress());
    if (!decompressor)
        return std::nullopt;
    OldPreview old;
    int colorspace = 0;
    // CMYK and YCCK are refused because the new preview is compressed from grey or RGB samples
    // only.
    if (tjDecompressHeader3(decompressor.get(), old_preview.data(), old_preview.size(), &old.width,
                            &old.height, &old.subsamp, &colorspace) != 0 ||
        old.width < 1 || old.height < 1 || colorspace == TJCS_CMYK || colorspace == TJCS_YCCK)
        return std::nullopt;
    return old;
}

// `in` with `symmetry` applied, scaled to fit `width` x `height`: filling it where the
// proportions agree to a pixel, centred on black otherwise; coded with `old`'s sampling and
// `old_preview`'s quality.
std::optional<std::vector<std::uint8_t>> fitted_preview(const ClassifierPixels& in,
                                                        Symmetry symmetry, int width, int height,
                                                        const OldPreview& old,
                                                        std::span<const std::uint8_t> old_preview,
                                                        bool red_blue_exchanged) {
    if (in.pixels == nullptr || in.width < 1 || in.height < 1 ||
        (in.channels != 1 && in.channels != 3))
        return std::nullopt;
    const Tj compressor(tjInitCompress());
    if (!compressor)
        return std::nullopt;
    const bool swap = swaps_axes(symmetry);
    const double shown_width = swap ? in.height : in.width;
    const double shown_height = swap ? in.width : in.height;
    // The smaller ratio makes both edges fit. A 6000 x 4000 picture in 160 x 120 scales by 160 /
    // 6000 to 160 x 107, leaving 6 black rows above and 7 below.
    const double scale = std::min(width / shown_width, height / shown_height);
    int fit_width = std::clamp(static_cast<int>(std::lround(shown_width * scale)), 1, width);
    int fit_height = std::clamp(static_cast<int>(std::lround(shown_height * scale)), 1, height);
    // A gap of one pixel is taken as rounding and stretched away: 4000 x 2976 would give 160 x 119
    // and fills 160 x 120 instead of showing a black line.
    if (width - fit_width <= 1 && height - fit_height <= 1) {
        fit_width = width;
        fit_height = height;
    }
    // Grey pixels are widened to three channels when the old preview had colour sampling, so that
    // the new one keeps that sampling.
    const int channels = in.channels == 1 && old.subsamp != TJSAMP_GRAY ? 3 : in.channels;
    std::vector<std::uint8_t> fitted(static_cast<std::size_t>(fit_width) * fit_height *
                                     static_cast<std::size_t>(in.channels));
    resize_triangle(in.pixels, in.width, in.height, in.channels, symmetry, fit_width, fit_height,
                    fitted.data());
    // The vector starts zeroed, which is black, so the bars need no drawing.
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(width) * height *
                                     static_cast<std::size_t>(channels));
    const int left = (width - fit_width) / 2;
    const int top = (height - fit_height) / 2;
    for (int y = 0; y < fit_height; ++y) {
        for (int x = 0; x < fit_width; ++x) {
            const std::uint8_t* from =
                fitted.data() + (static_cast<std::size_t>(y) * fit_width + x) * in.channels;
            std::uint8_t* to =
                canvas.data() + (static_cast<std::size_t>(y + top) * width + (x + left)) * channels;
            for (int c = 0; c < channels; ++c) {
                // 2 - c exchanges red and blue and leaves green in place. Grey input repeats its
                // one sample, so the exchange does not affect it.
                const int source = red_blue_exchanged && channels == 3 ? 2 - c : c;
                to[c] = from[in.channels == 1 ? 0 : source];
            }
        }
    }
    // Null with size 0 lets TurboJPEG allocate the output.
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    const int quality = estimate_jpeg_quality(old_preview).value_or(90);
    const int rc = tjCompress2(compressor.get(), canvas.data(), width, 0, height,
                               channels == 1 ? TJPF_GRAY : TJPF_RGB, &out, &out_size, old.subsamp,
                               quality, TJFLAG_ACCURATEDCT);
    // Owned before the result is checked, so a failed compression releases its buffer too.
    const std::unique_ptr<unsigned char, TjFree> owned(out);
    if (rc != 0 || out == nullptr)
        return std::nullopt;
    return std::vector<std::uint8_t>(out, out + out_size);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> remake_preview(std::span<const std::uint8_t> photo,
                                                        Symmetry symmetry,
                                                        std::span<const std::uint8_t> old_preview,
                                                        bool red_blue_exchanged) {
    // Read first, so an unusable old preview costs no decoding of the photo.
    const auto old = read_old_preview(old_preview);
    if (!old)
        return std::nullopt;
    const bool swap = swaps_axes(symmetry);
    const int width = swap ? old->height : old->width;
    const int height = swap ? old->width : old->height;
    Decoded decoded;
    try {
        decoded = decode_jpeg(photo, std::max(width, height));
    } catch (const std::exception&) {
        // A photo that cannot be decoded costs only the preview: the caller gets nullopt, not an
        // exception.
        return std::nullopt;
    }
    const ClassifierPixels in = decoded.info->classifier_pixels(decoded.image);
    return fitted_preview(in, symmetry, width, height, *old, old_preview, red_blue_exchanged);
}

std::optional<std::vector<std::uint8_t>> remake_preview_from(
    const ClassifierPixels& turned_picture, Symmetry symmetry,
    std::span<const std::uint8_t> old_preview, bool red_blue_exchanged) {
    const auto old = read_old_preview(old_preview);
    if (!old)
        return std::nullopt;
    const bool swap = swaps_axes(symmetry);
    // Only the target size is exchanged: passing `symmetry` on would turn the picture twice.
    return fitted_preview(turned_picture, Symmetry::none, swap ? old->height : old->width,
                          swap ? old->width : old->height, *old, old_preview, red_blue_exchanged);
}

}  // namespace tiltora::detail
