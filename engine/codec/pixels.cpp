/*
 * Brings stored 8-bit samples to the classifier's grey or RGB bytes and allocates buffers to
 * receive them. A caller makes the buffer, then converts a run of pixels into it, or converts in
 * place; the per-channel arithmetic comes from the inline helpers in the header.
 */
#include "engine/codec/pixels.h"

namespace tiltora::detail {

// Works front to back, so in-place use is sound: RGBA pixel 2 reads bytes 8 to 11 and writes 6 to
// 8, before pixel 3's input at 12.
void convert_pixels(Layout layout, const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    switch (layout) {
        case Layout::grey:
            // memcpy must not be given overlapping ranges, and in place the bytes are already
            // right.
            if (out != in)
                std::memcpy(out, in, count);
            break;
        case Layout::grey_alpha:
            for (std::size_t i = 0; i < count; ++i)
                out[i] = over_white(in[2 * i], in[2 * i + 1]);
            break;
        case Layout::grey_premultiplied:
            // Colour already scaled by alpha only gains the white share: 100 at alpha 128 gives
            // 100 + 127 = 227.
            for (std::size_t i = 0; i < count; ++i)
                out[i] = premultiplied_over_white(in[2 * i], in[2 * i + 1]);
            break;
        case Layout::rgb:
            if (out != in)
                std::memcpy(out, in, count * 3);
            break;
        case Layout::rgbx:
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t r = in[4 * i], g = in[4 * i + 1], b = in[4 * i + 2];
                out[3 * i] = r;
                out[3 * i + 1] = g;
                out[3 * i + 2] = b;
            }
            break;
        case Layout::rgba:
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned r = in[4 * i], g = in[4 * i + 1], b = in[4 * i + 2],
                               a = in[4 * i + 3];
                out[3 * i] = over_white(r, a);
                out[3 * i + 1] = over_white(g, a);
                out[3 * i + 2] = over_white(b, a);
            }
            break;
        case Layout::rgb_premultiplied:
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned r = in[4 * i], g = in[4 * i + 1], b = in[4 * i + 2],
                               a = in[4 * i + 3];
                out[3 * i] = premultiplied_over_white(r, a);
                out[3 * i + 1] = premultiplied_over_white(g, a);
                out[3 * i + 2] = premultiplied_over_white(b, a);
            }
            break;
        // Expects 0 as no ink, so inverted samples must be flipped first, as decode_jpeg does; c =
        // k = 0 gives 255.
        case Layout::cmyk:
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned c = in[4 * i], m = in[4 * i + 1], y = in[4 * i + 2],
                               k = in[4 * i + 3];
                out[3 * i] = cmyk_channel(c, k);
                out[3 * i + 1] = cmyk_channel(m, k);
                out[3 * i + 2] = cmyk_channel(y, k);
            }
            break;
    }
}

ClassifierPixels make_classifier_pixels(int width, int height, int channels) {
    ClassifierPixels p;
    p.width = width;
    p.height = height;
    p.channels = channels;
    // Widened before multiplying, since 30000 x 30000 x 3 exceeds a 32-bit int.
    p.owned = allocate_samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                               static_cast<std::size_t>(channels));
    p.pixels = p.owned.get();
    return p;
}

}  // namespace tiltora::detail
