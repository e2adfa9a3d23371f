// BMP reader and writer. No well-kept BMP library exists for us, so this one is small and strict:
// every offset and size in the headers is checked against the file before it is used, and
// nothing is allocated before the picture's size is known to fit the file.
//
// A file is kept as its parts: the info header (any of the Windows versions, or OS/2 1.x), the
// colour masks stored after a 40-byte header, the palette as stored, the bytes between palette
// and pixels, the pixels, and the bytes after them (an ICC profile, most often). Writing puts
// the same parts back with only the fields that follow from the picture's size changed. A
// run-length picture is described, and written, as its uncompressed equivalent (same bits per
// pixel and palette), so its description and that of its rewrite do not differ.
//
// Samples: palette indexes packed as stored, 16-bit pixels as native values, 24-bit B,G,R and
// 32-bit pixels as their stored bytes; row 0 is the top row whatever the file's row order.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/codec/pixels.h"

namespace tiltora::detail {

namespace {

constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_RLE8 = 1;
constexpr std::uint32_t BI_RLE4 = 2;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_ALPHABITFIELDS = 6;

constexpr std::uint32_t PROFILE_LINKED = 0x4C494E4B;    // 'LINK'
constexpr std::uint32_t PROFILE_EMBEDDED = 0x4D424544;  // 'MBED'

constexpr std::size_t FILE_HEADER = 14;
constexpr std::size_t OS2_V1 = 12;
constexpr std::size_t OS2_V2_SHORT = 16;
constexpr std::size_t OS2_V2 = 64;

// Resolutions beyond 25 400 dpi are not a photo's: such a header is damaged.
constexpr std::int32_t MAX_PIXELS_PER_METRE = 1'000'000;

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

bool header_size_known(std::size_t size) {
    return size == OS2_V1 || size == OS2_V2_SHORT || size == 40 || size == 52 || size == 56 ||
           size == OS2_V2 || size == 108 || size == 124;
}

std::uint64_t stride_of(std::uint64_t width, int bits) {
    return (width * static_cast<std::uint64_t>(bits) + 31) / 32 * 4;
}

// One colour field of a 16- or 32-bit pixel.
struct Field {
    int shift = 0;
    int bits = 0;  // 0: absent

    // To 8 bits by their top bits, as the reader used until now did (a 5-bit 31 is 248).
    std::uint8_t to8(std::uint32_t pixel) const {
        const std::uint32_t v = (pixel >> shift) & static_cast<std::uint32_t>((1ull << bits) - 1);
        return static_cast<std::uint8_t>(bits > 8 ? v >> (bits - 8) : v << (8 - bits));
    }
    // Alpha to the full range instead, so that its largest value stays opaque.
    std::uint8_t alpha8(std::uint32_t pixel) const {
        const auto max = static_cast<std::uint32_t>((1ull << bits) - 1);
        const std::uint32_t v = (pixel >> shift) & max;
        return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max / 2) / max);
    }
};

// Fails unless the mask is one run of set bits.
Field field_of(std::uint32_t mask) {
    if (mask == 0)
        return {};
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    if ((mask >> shift) != static_cast<std::uint32_t>((1ull << bits) - 1))
        decode_fail(UNSUPPORTED_LAYOUT);
    return {shift, bits};
}

class BmpInfo final : public FileInfo {
  public:
    // The picture.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bits = 0;
    bool top_down = false;
    // What is written, in order: the file header's reserved fields and whether its size field
    // is zero, the info header (with the fields that follow from the size kept current), the
    // masks after a 40-byte header, the palette, the bytes up to the pixels, the bytes after.
    std::uint16_t reserved1 = 0;
    std::uint16_t reserved2 = 0;
    bool file_size_zero = false;
    bool image_size_zero = false;
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> masks;
    std::vector<std::uint8_t> palette;
    std::size_t palette_entry = 4;
    std::vector<std::uint8_t> gap;
    std::vector<std::uint8_t> tail;
    // Where a V5 header's profile starts within `tail`, when it lies there.
    std::optional<std::size_t> profile_in_tail;
    std::int32_t x_ppm = 0;
    std::int32_t y_ppm = 0;
    // How samples become colours.
    Field red, green, blue, alpha;
    std::string refusal_;

    Format format() const override { return Format::bmp; }
    Symmetry orientation() const override { return Symmetry::none; }
    std::string refusal() const override { return refusal_; }

    std::size_t pixel_offset() const {
        return FILE_HEADER + header.size() + masks.size() + palette.size() + gap.size();
    }
    std::uint64_t pixel_bytes() const { return stride_of(width, bits) * height; }
    std::size_t palette_count() const { return palette.size() / palette_entry; }

    // Brings the header's size-dependent fields in line with the members.
    void update_header() {
        std::uint8_t* h = header.data();
        if (header.size() == OS2_V1) {
            put16(h + 4, width);
            put16(h + 6, height);
            return;
        }
        put32(h + 4, width);
        put32(h + 8,
              top_down ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(height)) : height);
        if (header.size() == OS2_V2_SHORT)
            return;
        const std::uint32_t compression = le32(h + 16);
        if (compression == BI_RLE8 || compression == BI_RLE4)
            put32(h + 16, BI_RGB);  // run-length pictures are written uncompressed
        put32(h + 20, image_size_zero ? 0 : static_cast<std::uint32_t>(pixel_bytes()));
        put32(h + 24, static_cast<std::uint32_t>(x_ppm));
        put32(h + 28, static_cast<std::uint32_t>(y_ppm));
        if (profile_in_tail) {
            put32(h + 112, static_cast<std::uint32_t>(pixel_offset() - FILE_HEADER + pixel_bytes() +
                                                      *profile_in_tail));
        }
    }

    std::unique_ptr<FileInfo> turned(bool swap_axes) const override {
        auto t = std::make_unique<BmpInfo>(*this);
        if (swap_axes) {
            std::swap(t->width, t->height);
            std::swap(t->x_ppm, t->y_ppm);
        }
        t->update_header();
        return t;
    }

    std::string difference(const FileInfo& other) const override {
        const auto* o = dynamic_cast<const BmpInfo*>(&other);
        if (!o)
            return "not a BMP file";
        if (width != o->width || height != o->height)
            return "picture size differs";
        if (bits != o->bits)
            return "bits per pixel differ";
        if (top_down != o->top_down)
            return "row order differs";
        if (reserved1 != o->reserved1 || reserved2 != o->reserved2 ||
            file_size_zero != o->file_size_zero) {
            return "file header differs";
        }
        if (header != o->header)
            return "info header differs";
        if (masks != o->masks)
            return "colour masks differ";
        if (palette != o->palette || palette_entry != o->palette_entry)
            return "palette differs";
        if (gap != o->gap)
            return "data before the pixels differs";
        if (tail != o->tail)
            return "data after the pixels differs";
        if (refusal_ != o->refusal_)
            return "writability differs";
        return {};
    }

    ClassifierPixels classifier_pixels(const Image& image) const override;
};

ClassifierPixels BmpInfo::classifier_pixels(const Image& image) const {
    ClassifierPixels out =
        make_classifier_pixels(static_cast<int>(image.width), static_cast<int>(image.height), 3);
    std::uint8_t* dst = out.owned.get();
    const std::size_t w = image.width;
    if (bits <= 8) {
        // Indexes were checked against the palette when decoded.
        std::array<std::uint8_t, 256 * 3> rgb{};
        const std::size_t n = std::min<std::size_t>(palette_count(), 256);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* e = palette.data() + i * palette_entry;
            rgb[3 * i] = e[2];
            rgb[3 * i + 1] = e[1];
            rgb[3 * i + 2] = e[0];
        }
        const unsigned mask = (1u << bits) - 1u;
        for (std::uint32_t y = 0; y < image.height; ++y) {
            const std::uint8_t* row = image.row(y);
            if (bits == 8) {
                for (std::size_t x = 0; x < w; ++x, dst += 3)
                    std::memcpy(dst, &rgb[3 * std::size_t{row[x]}], 3);
                continue;
            }
            for (std::size_t x = 0; x < w; ++x, dst += 3) {
                const std::size_t bit = x * static_cast<std::size_t>(bits);
                const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & mask;
                std::memcpy(dst, &rgb[3 * index], 3);
            }
        }
        return out;
    }
    if (bits == 24) {
        for (std::uint32_t y = 0; y < image.height; ++y) {
            const std::uint8_t* row = image.row(y);
            for (std::size_t x = 0; x < w; ++x, dst += 3) {
                dst[0] = row[3 * x + 2];
                dst[1] = row[3 * x + 1];
                dst[2] = row[3 * x];
            }
        }
        return out;
    }
    const auto colour = [&](std::uint32_t p, std::uint8_t* d) {
        d[0] = red.to8(p);
        d[1] = green.to8(p);
        d[2] = blue.to8(p);
        if (alpha.bits != 0) {
            const unsigned a = alpha.alpha8(p);
            for (int c = 0; c < 3; ++c)
                d[c] = over_white(d[c], a);
        }
    };
    if (bits == 16) {
        // Every 16-bit value once, then a look-up per pixel.
        std::vector<std::uint8_t> table(65536 * 3);
        for (std::uint32_t p = 0; p < 65536; ++p)
            colour(p, table.data() + 3 * p);
        for (std::uint32_t y = 0; y < image.height; ++y) {
            const std::uint8_t* row = image.row(y);
            for (std::size_t x = 0; x < w; ++x, dst += 3) {
                std::uint16_t p;
                std::memcpy(&p, row + 2 * x, 2);
                std::memcpy(dst, table.data() + 3 * std::size_t{p}, 3);
            }
        }
        return out;
    }
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        for (std::size_t x = 0; x < w; ++x, dst += 3)
            colour(le32(row + 4 * x), dst);
    }
    return out;
}

// Bits of a packed row.
inline unsigned get_index(const std::uint8_t* row, std::size_t x, int bits) {
    const std::size_t bit = x * static_cast<std::size_t>(bits);
    return (row[bit / 8] >> (8 - bits - static_cast<int>(bit % 8))) & ((1u << bits) - 1u);
}
inline void put_index(std::uint8_t* row, std::size_t x, int bits, unsigned v) {
    const std::size_t bit = x * static_cast<std::size_t>(bits);
    const int shift = 8 - bits - static_cast<int>(bit % 8);
    row[bit / 8] =
        static_cast<std::uint8_t>((row[bit / 8] & ~(((1u << bits) - 1u) << shift)) | (v << shift));
}

struct RleResult {
    std::size_t end = 0;   // offset just past the run-length data
    bool skipped = false;  // some pixels were left out by the codes
    bool clipped = false;  // a run reached past its row's end and was cut there
};

// Decodes RLE8 or RLE4 data into `image` (zero-filled: skipped pixels keep index 0).
RleResult decode_rle(std::span<const std::uint8_t> file, std::size_t at, Image& image, bool rle4) {
    const std::uint32_t w = image.width, h = image.height;
    const int bits = rle4 ? 4 : 8;
    std::uint32_t x = 0, y = 0;  // in file order: y = 0 is the bottom row
    std::uint64_t written = 0;
    RleResult result;
    const auto row = [&](std::uint32_t file_y) { return image.row(h - 1 - file_y); };
    while (true) {
        if (at + 2 > file.size()) {
            if (written == std::uint64_t{w} * h)
                break;  // complete without its end-of-picture code
            decode_fail(TRUNCATED);
        }
        const unsigned count = file[at], value = file[at + 1];
        at += 2;
        if (count > 0) {
            if (y >= h)
                decode_fail(CORRUPT);
            unsigned n = count;
            if (n > w - x) {
                n = w - x;
                result.clipped = true;
            }
            std::uint8_t* r = row(y);
            for (unsigned i = 0; i < n; ++i) {
                const unsigned v = rle4 ? ((i & 1) ? value & 0x0F : value >> 4) : value;
                put_index(r, x + i, bits, v);
            }
            x += n;
            written += n;
        } else if (value == 0) {  // end of line
            if (y >= h)
                decode_fail(CORRUPT);
            x = 0;
            ++y;
        } else if (value == 1) {  // end of picture
            break;
        } else if (value == 2) {  // move right and up
            if (at + 2 > file.size())
                decode_fail(TRUNCATED);
            const unsigned dx = file[at], dy = file[at + 1];
            at += 2;
            if (x + dx > w || y + dy > h)
                decode_fail(CORRUPT);
            x += dx;
            y += dy;
        } else {  // a literal run of `value` pixels, padded to an even byte count
            const std::size_t bytes = rle4 ? (value + 1) / 2 : value;
            const std::size_t padded = bytes + (bytes & 1);
            if (at + padded > file.size())
                decode_fail(TRUNCATED);
            // Readers disagree on where the rest of a too-long literal goes: damage.
            if (y >= h || value > w - x)
                decode_fail(CORRUPT);
            std::uint8_t* r = row(y);
            for (unsigned i = 0; i < value; ++i) {
                const unsigned v = rle4
                                       ? ((i & 1) ? file[at + i / 2] & 0x0F : file[at + i / 2] >> 4)
                                       : file[at + i];
                put_index(r, x + i, bits, v);
            }
            x += value;
            written += value;
            at += padded;
        }
    }
    result.end = at;
    result.skipped = written != std::uint64_t{w} * h;
    return result;
}

void check_indexes(const Image& image, std::size_t palette_count) {
    if (palette_count >= (std::size_t{1} << image.bits_per_pixel))
        return;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        for (std::size_t x = 0; x < image.width; ++x) {
            if (get_index(row, x, image.bits_per_pixel) >= palette_count)
                decode_fail(CORRUPT);
        }
    }
}

}  // namespace

Decoded decode_bmp(std::span<const std::uint8_t> file) {
    if (file.size() < FILE_HEADER + 4)
        decode_fail(TRUNCATED);
    if (file[0] != 'B' || file[1] != 'M')
        decode_fail(UNSUPPORTED);
    auto info = std::make_unique<BmpInfo>();
    BmpInfo& bi = *info;
    const std::uint32_t file_size = le32(&file[2]);
    bi.reserved1 = le16(&file[6]);
    bi.reserved2 = le16(&file[8]);
    const std::uint64_t offset = le32(&file[10]);
    const std::size_t header_size = le32(&file[14]);
    if (!header_size_known(header_size))
        decode_fail(CORRUPT);
    if (FILE_HEADER + header_size > file.size())
        decode_fail(TRUNCATED);
    bi.header.assign(file.begin() + FILE_HEADER, file.begin() + FILE_HEADER + header_size);
    const std::uint8_t* h = bi.header.data();

    std::uint64_t width = 0, height = 0;
    unsigned planes = 0, compression = BI_RGB;
    std::uint32_t image_size = 0, colours_used = 0;
    if (header_size == OS2_V1) {
        width = le16(h + 4);
        height = le16(h + 6);
        planes = le16(h + 8);
        bi.bits = le16(h + 10);
    } else {
        const auto w = static_cast<std::int32_t>(le32(h + 4));
        const auto hh = static_cast<std::int32_t>(le32(h + 8));
        if (w <= 0 || hh == 0 || hh == std::numeric_limits<std::int32_t>::min())
            decode_fail(CORRUPT);
        width = static_cast<std::uint64_t>(w);
        height = static_cast<std::uint64_t>(hh < 0 ? -std::int64_t{hh} : hh);
        bi.top_down = hh < 0;
        planes = le16(h + 12);
        bi.bits = le16(h + 14);
        if (header_size > OS2_V2_SHORT) {
            compression = le32(h + 16);
            image_size = le32(h + 20);
            bi.x_ppm = static_cast<std::int32_t>(le32(h + 24));
            bi.y_ppm = static_cast<std::int32_t>(le32(h + 28));
            colours_used = le32(h + 32);
        }
    }
    check_size(width, height);
    if (file_size > file.size())
        decode_fail(TRUNCATED);
    bi.file_size_zero = file_size == 0;
    if (file_size != 0 && file_size != file.size())
        bi.refusal_ = METADATA_NOT_WRITABLE;  // the bytes past the stated size would be lost
    if (planes != 1 || bi.x_ppm < 0 || bi.y_ppm < 0 || bi.x_ppm > MAX_PIXELS_PER_METRE ||
        bi.y_ppm > MAX_PIXELS_PER_METRE) {
        decode_fail(CORRUPT);
    }
    bi.width = static_cast<std::uint32_t>(width);
    bi.height = static_cast<std::uint32_t>(height);
    const int bits = bi.bits;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 &&
        bits != 32) {
        decode_fail(UNSUPPORTED_LAYOUT);
    }
    const bool os2 = header_size == OS2_V1 || header_size == OS2_V2_SHORT || header_size == OS2_V2;
    // OS/2 2.x headers are read for the classifier but not written back.
    if (header_size == OS2_V2_SHORT || header_size == OS2_V2)
        bi.refusal_ = LAYOUT_NOT_WRITABLE;
    const bool rle = compression == BI_RLE8 || compression == BI_RLE4;
    const bool bitfields =
        !os2 && (compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS);
    if (rle) {
        if ((compression == BI_RLE8 ? 8 : 4) != bits)
            decode_fail(CORRUPT);
        if (bi.top_down)
            decode_fail(CORRUPT);
    } else if (bitfields) {
        if (bits != 16 && bits != 32)
            decode_fail(UNSUPPORTED_LAYOUT);
    } else if (compression != BI_RGB) {
        decode_fail(UNSUPPORTED_LAYOUT);  // JPEG, PNG, Huffman or RLE24 data
    }

    // Colour masks: after a 40-byte header, or in the header from 52 bytes up.
    std::size_t at = FILE_HEADER + header_size;
    std::uint32_t mask[4] = {};
    if (bitfields) {
        if (header_size == 40) {
            const std::size_t n = compression == BI_ALPHABITFIELDS ? 16 : 12;
            if (at + n > file.size())
                decode_fail(TRUNCATED);
            bi.masks.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                            file.begin() + static_cast<std::ptrdiff_t>(at + n));
            for (std::size_t i = 0; i < n / 4; ++i)
                mask[i] = le32(bi.masks.data() + 4 * i);
            at += n;
        } else {
            for (std::size_t i = 0; i < 3; ++i)
                mask[i] = le32(h + 40 + 4 * i);
            if (header_size >= 56)
                mask[3] = le32(h + 52);
        }
    } else if (bits == 16) {
        mask[0] = 0x7C00;
        mask[1] = 0x03E0;
        mask[2] = 0x001F;
    } else if (bits == 32) {
        mask[0] = 0xFF0000;
        mask[1] = 0xFF00;
        mask[2] = 0xFF;
    }
    if (bits >= 16 && bits != 24) {
        const std::uint64_t limit = bits == 16 ? 0xFFFF : 0xFFFFFFFF;
        if (mask[0] == 0 || mask[1] == 0 || mask[2] == 0)
            decode_fail(UNSUPPORTED_LAYOUT);
        for (int i = 0; i < 4; ++i) {
            if (mask[i] > limit)
                decode_fail(UNSUPPORTED_LAYOUT);
            for (int j = i + 1; j < 4; ++j) {
                if ((mask[i] & mask[j]) != 0)
                    decode_fail(UNSUPPORTED_LAYOUT);
            }
        }
        bi.red = field_of(mask[0]);
        bi.green = field_of(mask[1]);
        bi.blue = field_of(mask[2]);
        bi.alpha = field_of(mask[3]);
        // Fields wider than 8 bits are read for the classifier but not written back.
        for (const Field* f : {&bi.red, &bi.green, &bi.blue, &bi.alpha}) {
            if (f->bits > 8)
                bi.refusal_ = LAYOUT_NOT_WRITABLE;
        }
    }

    // The palette, as many entries as stated (or as fit before the pixels when none is).
    if (offset < at)
        decode_fail(CORRUPT);
    if (offset > file.size())
        decode_fail(TRUNCATED);
    bi.palette_entry = header_size == OS2_V1 ? 3 : 4;
    const std::uint64_t room = (offset - at) / bi.palette_entry;
    std::uint64_t entries = colours_used;
    if (entries == 0 && bits <= 8)
        entries = std::min<std::uint64_t>(std::uint64_t{1} << bits, room);
    if (entries > room)
        decode_fail(CORRUPT);
    const std::size_t palette_end = at + static_cast<std::size_t>(entries) * bi.palette_entry;
    bi.palette.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                      file.begin() + static_cast<std::ptrdiff_t>(palette_end));
    bi.gap.assign(file.begin() + static_cast<std::ptrdiff_t>(palette_end),
                  file.begin() + static_cast<std::ptrdiff_t>(offset));
    if (bits <= 8 && entries == 0)
        decode_fail(CORRUPT);

    // The pixels.
    const std::uint64_t available = file.size() - offset;
    const std::uint64_t stride = stride_of(width, bits);
    std::uint64_t pixels_end = 0;
    Decoded decoded;
    if (!rle) {
        if (stride * height > available)
            decode_fail(TRUNCATED);
        if (image_size > available)
            decode_fail(CORRUPT);
        bi.image_size_zero = image_size == 0;
        decoded.image = make_image(width, height, bits);
        Image& image = decoded.image;
        const std::size_t row_bytes = image.row_bytes();
        for (std::uint32_t y = 0; y < bi.height; ++y) {
            const std::uint8_t* src = file.data() + offset + stride * y;
            std::uint8_t* dst = image.row(bi.top_down ? y : bi.height - 1 - y);
            if (bits == 16) {
                for (std::size_t x = 0; x < width; ++x) {
                    const std::uint16_t v = le16(src + 2 * x);
                    std::memcpy(dst + 2 * x, &v, 2);
                }
                continue;
            }
            std::memcpy(dst, src, row_bytes);
            const unsigned spare = static_cast<unsigned>(row_bytes * 8 - width * bits);
            if (spare != 0)
                dst[row_bytes - 1] =
                    static_cast<std::uint8_t>(dst[row_bytes - 1] & (0xFFu << spare));
        }
        pixels_end = offset + stride * height;
    } else {
        // Two bytes of run-length data cover at most 255 pixels; a file far too small for its
        // header fails before the pixels are allocated.
        if (width * height / 255 / 64 > available)
            decode_fail(TRUNCATED);
        if (image_size > available)
            decode_fail(CORRUPT);
        decoded.image = make_image(width, height, bits);
        std::memset(decoded.image.data.get(), 0, decoded.image.size_bytes());
        const RleResult r = decode_rle(file, static_cast<std::size_t>(offset), decoded.image,
                                       compression == BI_RLE4);
        if (image_size != 0 && r.end > offset + image_size)
            decode_fail(CORRUPT);
        pixels_end = image_size != 0 ? offset + image_size : r.end;
        // Pixels the codes leave out, or data cut at a row's end, are not kept by an
        // uncompressed rewrite.
        if (r.skipped || r.clipped)
            bi.refusal_ = LAYOUT_NOT_WRITABLE;
    }
    if (bits <= 8)
        check_indexes(decoded.image, bi.palette_count());
    bi.tail.assign(file.begin() + static_cast<std::ptrdiff_t>(pixels_end), file.end());

    // A profile after the pixels moves with their end; one before them stays where it is.
    if (header_size == 124) {
        const std::uint32_t space = le32(h + 56);
        const std::uint64_t start = FILE_HEADER + std::uint64_t{le32(h + 112)};
        const std::uint64_t size = le32(h + 116);
        if ((space == PROFILE_EMBEDDED || space == PROFILE_LINKED) && size > 0) {
            if (start + size > file.size())
                decode_fail(TRUNCATED);
            if (start >= pixels_end)
                bi.profile_in_tail = static_cast<std::size_t>(start - pixels_end);
            else if (start < palette_end || start + size > offset)
                decode_fail(CORRUPT);
        }
    }
    bi.update_header();
    decoded.info = std::move(info);
    return decoded;
}

std::vector<std::uint8_t> encode_bmp(const Image& image, const FileInfo& file_info) {
    const auto* info = dynamic_cast<const BmpInfo*>(&file_info);
    if (!info)
        throw std::runtime_error(LAYOUT_NOT_WRITABLE);
    if (!info->refusal_.empty())
        throw std::runtime_error(info->refusal_);
    if (image.width != info->width || image.height != info->height ||
        image.bits_per_pixel != info->bits || !image.data) {
        throw std::runtime_error("The picture does not match the BMP header it is written with.");
    }
    BmpInfo bi = *info;
    bi.update_header();
    const std::size_t offset = bi.pixel_offset();
    const std::uint64_t stride = stride_of(bi.width, bi.bits);
    const std::uint64_t total = offset + stride * bi.height + bi.tail.size();
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("The picture is too large for a BMP file.");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(total), 0);
    std::uint8_t file_header[FILE_HEADER] = {'B', 'M'};
    put32(file_header + 2, bi.file_size_zero ? 0 : static_cast<std::uint32_t>(total));
    put16(file_header + 6, bi.reserved1);
    put16(file_header + 8, bi.reserved2);
    put32(file_header + 10, static_cast<std::uint32_t>(offset));
    std::uint8_t* o = out.data();
    std::memcpy(o, file_header, FILE_HEADER);
    std::size_t at = FILE_HEADER;
    for (const auto* part : {&bi.header, &bi.masks, &bi.palette, &bi.gap}) {
        if (!part->empty())
            std::memcpy(o + at, part->data(), part->size());
        at += part->size();
    }
    const std::size_t row_bytes = image.row_bytes();
    for (std::uint32_t y = 0; y < bi.height; ++y) {
        const std::uint8_t* src = image.row(bi.top_down ? y : bi.height - 1 - y);
        std::uint8_t* dst = o + offset + stride * y;
        if (bi.bits == 16) {
            for (std::size_t x = 0; x < bi.width; ++x) {
                std::uint16_t v;
                std::memcpy(&v, src + 2 * x, 2);
                put16(dst + 2 * x, v);
            }
        } else {
            std::memcpy(dst, src, row_bytes);
        }
    }
    if (!bi.tail.empty())
        std::memcpy(o + offset + stride * bi.height, bi.tail.data(), bi.tail.size());
    return out;
}

}  // namespace tiltora::detail
