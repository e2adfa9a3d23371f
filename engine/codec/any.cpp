/*
 * Chooses a codec by a file's leading bytes when reading and by the format its FileInfo reports
 * when writing. The chosen decoder gets the whole file, signature included. JPEG is decoded
 * through here, but asking to encode it throws.
 */
#include <cstring>

#include "engine/codec/codec.h"
#include "engine/codec/pixels.h"

namespace tiltora::detail {

std::optional<Format> sniff_format(std::span<const std::uint8_t> h) {
    if (h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF)
        return Format::jpeg;
    static const std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (h.size() >= 8 && std::memcmp(h.data(), png_signature, 8) == 0)
        return Format::png;
    // The number after the byte-order mark is 16 bits wide in that same order, so 42 is stored as
    // 2A 00 after II and as 00 2A after MM.
    if (h.size() >= 4 &&
        ((h[0] == 'I' && h[1] == 'I' && (h[2] == 42 || h[2] == 43) && h[3] == 0) ||
         (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && (h[3] == 42 || h[3] == 43)))) {
        return Format::tiff;
    }
    if (h.size() >= 2 && h[0] == 'B' && h[1] == 'M')
        return Format::bmp;
    return std::nullopt;
}

Decoded decode_any(std::span<const std::uint8_t> file) {
    const auto format = sniff_format(file);
    // Only an empty file counts as truncated here; a single byte matches no signature and fails as
    // unsupported.
    if (!format)
        decode_fail(file.empty() ? TRUNCATED : UNSUPPORTED);
    switch (*format) {
        case Format::jpeg:
            return decode_jpeg(file);
        case Format::png:
            return decode_png(file);
        case Format::tiff:
            return decode_tiff(file);
        case Format::bmp:
            return decode_bmp(file);
    }
    decode_fail(UNSUPPORTED);
}

std::vector<std::uint8_t> encode_any(const Image& image, const FileInfo& info) {
    switch (info.format()) {
        case Format::png:
            return encode_png(image, info);
        case Format::tiff:
            return encode_tiff(image, info);
        case Format::bmp:
            return encode_bmp(image, info);
        case Format::jpeg:
            break;
    }
    throw std::runtime_error(LAYOUT_NOT_WRITABLE);
}

}  // namespace tiltora::detail
