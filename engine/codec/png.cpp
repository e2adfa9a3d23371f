// PNG through libpng: samples as stored (deinterlaced), every other chunk kept as raw bytes in
// file order. Writing lets libpng make the image data only; the file is then assembled from the
// kept chunks around libpng's IDAT stream, so no metadata is re-encoded, dropped or invented.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/codec/pixels.h"
#include "engine/metadata/exif.h"
#include "engine/metadata/xmp.h"

namespace tiltora::detail {

namespace {

constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr bool LITTLE_ENDIAN_HOST = std::endian::native == std::endian::little;

// How the image data is written back. Measured on a 12-megapixel photo, decode + turn + encode +
// decode on one core: the Sub filter with zlib's run-length strategy takes about 0.85-1 s for an
// 18 MB file, where zlib's level 1 gives 20 MB in 1.1-2 s, level 3 19 MB in 2.2-2.9 s and the
// default level 6 18 MB in 3.6-8 s; Paeth saves 2 % of the size and costs half again in time.
// Palettes and pictures of fewer than 8 bits a pixel are not filtered.
constexpr int ZLIB_LEVEL = 1;
constexpr int ZLIB_STRATEGY = Z_RLE;
constexpr int PHOTO_FILTERS = PNG_FILTER_SUB;

// Text (and compressed text) decoded from metadata chunks is capped well above any real XMP or
// EXIF block, so a hostile chunk cannot make us inflate without bound.
constexpr std::size_t MAX_TEXT_BYTES = 64u << 20;

using ChunkType = std::array<char, 4>;

struct Chunk {
    ChunkType type{};
    std::vector<std::uint8_t> data;
    bool after_image_data = false;
};

bool is(const ChunkType& type, std::string_view name) {
    return std::memcmp(type.data(), name.data(), 4) == 0;
}

std::string name_of(const ChunkType& type) {
    return std::string(type.data(), 4);
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void append_chunk(std::vector<std::uint8_t>& out, const ChunkType& type,
                  std::span<const std::uint8_t> data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

int channels_of(int color) {
    switch (color) {
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        default:
            return 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Metadata that states an orientation or a value per axis.

// zlib streams of zTXt and compressed iTXt chunks.
std::optional<std::string> inflate_text(std::span<const std::uint8_t> in) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    std::string out;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int status = Z_OK;
    char buffer[16384];
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (out.size() > MAX_TEXT_BYTES || (status == Z_BUF_ERROR && z.avail_in == 0))
            break;
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END)
        return std::nullopt;
    return out;
}

std::vector<std::uint8_t> deflate_text(std::string_view text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("zlib could not compress a text chunk");
    }
    out.resize(size);
    return out;
}

// A tEXt, zTXt or iTXt chunk split into its keyword, the bytes that precede its text, and the
// text itself (inflated when the chunk stores it compressed).
struct TextChunk {
    std::string keyword;
    std::size_t header = 0;
    bool compressed = false;
    std::string text;
};

std::optional<TextChunk> read_text_chunk(const Chunk& chunk) {
    const auto& d = chunk.data;
    const auto nul = std::find(d.begin(), d.end(), 0);
    if (nul == d.end())
        return std::nullopt;
    TextChunk t;
    t.keyword.assign(d.begin(), nul);
    std::size_t at = static_cast<std::size_t>(nul - d.begin()) + 1;
    if (is(chunk.type, "zTXt")) {
        if (at >= d.size() || d[at] != 0)
            return std::nullopt;
        t.compressed = true;
        at += 1;
    } else if (is(chunk.type, "iTXt")) {
        if (at + 2 > d.size() || d[at + 1] != 0)
            return std::nullopt;
        t.compressed = d[at] != 0;
        at += 2;
        for (int field = 0; field < 2; ++field) {  // language tag, translated keyword
            const auto end = std::find(d.begin() + static_cast<std::ptrdiff_t>(at), d.end(), 0);
            if (end == d.end())
                return std::nullopt;
            at = static_cast<std::size_t>(end - d.begin()) + 1;
        }
    }
    t.header = at;
    const std::span<const std::uint8_t> body(d.data() + at, d.size() - at);
    if (t.compressed) {
        auto text = inflate_text(body);
        if (!text)
            return std::nullopt;
        t.text = std::move(*text);
    } else {
        t.text.assign(body.begin(), body.end());
    }
    return t;
}

void write_text_chunk(Chunk& chunk, const TextChunk& t) {
    chunk.data.resize(t.header);
    if (t.compressed) {
        const auto packed = deflate_text(t.text);
        chunk.data.insert(chunk.data.end(), packed.begin(), packed.end());
    } else {
        chunk.data.insert(chunk.data.end(), t.text.begin(), t.text.end());
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Sets every tiff:Orientation of an XMP packet (attribute or element) to 1. Fails for a form it
// does not recognise, or when `same_length` and a value is longer than one digit.
bool normalise_xmp(std::string& xmp, bool same_length) {
    static constexpr std::string_view NAME = "tiff:Orientation";
    std::size_t from = 0;
    for (std::size_t at; (at = xmp.find(NAME, from)) != std::string::npos;) {
        from = at + NAME.size();
        if (at >= 2 && xmp.compare(at - 2, 2, "</") == 0)
            continue;
        std::size_t p = from;
        while (p < xmp.size() && is_space(xmp[p]))
            ++p;
        if (p >= xmp.size())
            return false;
        std::size_t value = 0;
        char end_mark = '<';
        if (xmp[p] == '=') {
            ++p;
            while (p < xmp.size() && is_space(xmp[p]))
                ++p;
            if (p >= xmp.size() || (xmp[p] != '"' && xmp[p] != '\''))
                return false;
            end_mark = xmp[p];
            value = p + 1;
        } else if (xmp[p] == '>') {
            value = p + 1;
            while (value < xmp.size() && is_space(xmp[value]))
                ++value;
        } else {
            return false;
        }
        std::size_t end = value;
        while (end < xmp.size() && is_digit(xmp[end]))
            ++end;
        std::size_t close = end;
        if (end_mark == '<') {
            while (close < xmp.size() && is_space(xmp[close]))
                ++close;
        }
        if (end == value || close >= xmp.size() || xmp[close] != end_mark)
            return false;
        if (xmp.compare(value, end - value, "1") == 0)
            continue;
        if (same_length && end - value != 1)
            return false;
        xmp.replace(value, end - value, "1");
        from = value + 1;
    }
    return true;
}

// Sets the Orientation of an EXIF block (a TIFF structure, with or without the "Exif\0\0"
// prefix that some writers keep from JPEG) to 1.
void normalise_exif(std::span<std::uint8_t> payload) {
    std::size_t skip = 0;
    if (payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0)
        skip = 6;
    const auto tiff = payload.subspan(skip);
    if (const auto tag = exif::find_in_tiff(tiff); tag && tag->value != 1)
        exif::write_value(tiff, *tag, 1);
}

int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A hex-encoded profile as ImageMagick writes it into a text chunk ("\n<name>\n<length>\n<hex
// lines>"): its orientation is edited in place, nibble by nibble, so that the text keeps its
// layout and its length.
bool normalise_raw_profile(std::string& text) {
    std::size_t p = 0;
    while (p < text.size() && is_space(text[p]))
        ++p;
    while (p < text.size() && text[p] != '\n')
        ++p;  // the profile's name
    while (p < text.size() && is_space(text[p]))
        ++p;
    std::size_t length = 0;
    const std::size_t digits = p;
    while (p < text.size() && is_digit(text[p]) && length <= MAX_TEXT_BYTES)
        length = length * 10 + static_cast<std::size_t>(text[p++] - '0');
    if (p == digits || length > MAX_TEXT_BYTES)
        return false;
    std::vector<std::uint8_t> payload;
    std::vector<std::size_t> nibbles;  // where each hex digit sits in the text
    payload.reserve(length);
    nibbles.reserve(2 * length);
    for (; p < text.size() && payload.size() < length; ++p) {
        if (is_space(text[p]))
            continue;
        if (hex_value(text[p]) < 0)
            return false;
        nibbles.push_back(p);
        if (nibbles.size() % 2 == 0) {
            payload.push_back(static_cast<std::uint8_t>(
                hex_value(text[nibbles[nibbles.size() - 2]]) * 16 + hex_value(text[p])));
        }
    }
    if (payload.size() != length)
        return false;
    std::vector<std::uint8_t> edited = payload;
    const bool is_exif = (edited.size() >= 6 && std::memcmp(edited.data(), "Exif\0\0", 6) == 0) ||
                         (edited.size() >= 4 && (std::memcmp(edited.data(), "MM\0*", 4) == 0 ||
                                                 std::memcmp(edited.data(), "II*\0", 4) == 0));
    if (is_exif) {
        normalise_exif(edited);
    } else {
        // XMP, alone or inside another container (an APP1 segment, Photoshop resources), is
        // edited only where its length stays the same.
        std::string xmp(edited.begin(), edited.end());
        if (xmp.find("tiff:Orientation") != std::string::npos) {
            if (!normalise_xmp(xmp, true))
                return false;
            edited.assign(xmp.begin(), xmp.end());
        }
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (edited[i] == payload[i])
            continue;
        for (int half = 0; half < 2; ++half) {
            char& c = text[nibbles[2 * i + static_cast<std::size_t>(half)]];
            const unsigned v = half == 0 ? edited[i] >> 4 : edited[i] & 15u;
            const bool upper = c >= 'A' && c <= 'F';
            c = "0123456789abcdef"[v];
            if (upper && v >= 10)
                c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return true;
}

// Chunks whose content says how the picture is oriented, set to upright. False when one of them
// cannot be read, so that its orientation cannot be known.
bool normalise_orientation(std::vector<Chunk>& chunks) {
    for (Chunk& chunk : chunks) {
        if (is(chunk.type, "eXIf")) {
            normalise_exif(chunk.data);
        } else if (is(chunk.type, "orNT")) {
            if (chunk.data.size() != 1)
                return false;
            chunk.data[0] = 1;
        } else if (is(chunk.type, "tEXt") || is(chunk.type, "zTXt") || is(chunk.type, "iTXt")) {
            // Keywords are compared as stored: the ones below are how every writer spells them.
            const auto& d = chunk.data;
            const auto nul = std::find(d.begin(), d.end(), 0);
            const std::string_view keyword(reinterpret_cast<const char*>(d.data()),
                                           static_cast<std::size_t>(nul - d.begin()));
            const bool xmp = keyword == "XML:com.adobe.xmp";
            const bool raw = keyword.starts_with("Raw profile type ");
            if (!xmp && !raw)
                continue;
            auto text = read_text_chunk(chunk);
            if (!text)
                return false;
            const std::string before = text->text;
            if (!(xmp ? normalise_xmp(text->text, false) : normalise_raw_profile(text->text)))
                return false;
            if (text->text != before)
                write_text_chunk(chunk, *text);
        }
    }
    return true;
}

// What the eXIf chunk and the XMP packet say of the picture's frame (sizes, per-axis
// resolutions, regions, subject areas) made to follow the turn.
void follow_frame(std::vector<Chunk>& chunks, const exif::TurnedFrame& frame) {
    for (Chunk& chunk : chunks) {
        if (is(chunk.type, "eXIf")) {
            std::size_t skip = 0;
            if (chunk.data.size() >= 6 && std::memcmp(chunk.data.data(), "Exif\0\0", 6) == 0)
                skip = 6;
            const std::span<const std::uint8_t> tiff(chunk.data.data() + skip,
                                                     chunk.data.size() - skip);
            // A thumbnail in a PNG's EXIF is left as it is (no common reader shows it).
            if (auto turned = exif::turn_exif(tiff, frame, {}, 0x7FFFFFFF)) {
                chunk.data.resize(skip);
                chunk.data.insert(chunk.data.end(), turned->tiff.begin(), turned->tiff.end());
            }
        } else if (is(chunk.type, "iTXt")) {
            const auto& d = chunk.data;
            const auto nul = std::find(d.begin(), d.end(), 0);
            const std::string_view keyword(reinterpret_cast<const char*>(d.data()),
                                           static_cast<std::size_t>(nul - d.begin()));
            if (keyword != "XML:com.adobe.xmp")
                continue;
            auto text = read_text_chunk(chunk);
            if (!text)
                continue;
            if (auto turned = xmp::turn_packet(text->text, frame)) {
                text->text = *turned;
                write_text_chunk(chunk, *text);
            }
        }
    }
}

void swap_axes(std::vector<Chunk>& chunks) {
    for (Chunk& chunk : chunks) {
        auto& d = chunk.data;
        if (is(chunk.type, "pHYs") && d.size() == 9) {
            std::swap_ranges(d.begin(), d.begin() + 4, d.begin() + 4);
        } else if (is(chunk.type, "sCAL") && d.size() > 1) {
            const auto nul = std::find(d.begin() + 1, d.end(), 0);
            if (nul == d.end())
                continue;
            std::vector<std::uint8_t> swapped{d[0]};
            swapped.insert(swapped.end(), nul + 1, d.end());
            swapped.push_back(0);
            swapped.insert(swapped.end(), d.begin() + 1, nul);
            d = std::move(swapped);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The description of a PNG file.

class PngInfo final : public FileInfo {
  public:
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int depth = 0;
    int color = 0;
    int interlace = PNG_INTERLACE_NONE;
    std::vector<Chunk> chunks;  // every chunk but IHDR, IDAT and IEND, in file order
    std::string refusal_;
    int orientation_ = 1;
    // For the classifier: palette colours already flattened over white by their tRNS alpha,
    // and the colour key of a bilevel picture (-1: none).
    std::array<std::uint8_t, 256 * 3> palette{};
    int grey_key = -1;

    Format format() const override { return Format::png; }
    Symmetry orientation() const override { return symmetry_of_orientation(orientation_); }
    std::string refusal() const override { return refusal_; }

    int bits_per_pixel() const { return depth * channels_of(color); }

    std::unique_ptr<FileInfo> turned(Symmetry symmetry) const override {
        const bool swap = swaps_axes(symmetry);
        auto t = std::make_unique<PngInfo>(*this);
        t->orientation_ = 1;
        if (!normalise_orientation(t->chunks))
            t->refusal_ = METADATA_NOT_WRITABLE;
        const exif::TurnedFrame frame{width, height, swap ? height : width, swap ? width : height,
                                      symmetry};
        follow_frame(t->chunks, frame);
        if (swap) {
            std::swap(t->width, t->height);
            swap_axes(t->chunks);
        }
        return t;
    }

    std::string difference(const FileInfo& other) const override {
        const auto* o = dynamic_cast<const PngInfo*>(&other);
        if (!o)
            return "not a PNG file";
        if (o->width != width || o->height != height)
            return "the size differs";
        if (o->depth != depth || o->color != color)
            return "the pixel layout differs";
        if (o->interlace != interlace)
            return "the interlacing differs";
        const std::size_t n = std::min(chunks.size(), o->chunks.size());
        for (std::size_t i = 0; i < n; ++i) {
            const Chunk &a = chunks[i], &b = o->chunks[i];
            if (a.type != b.type)
                return "chunk " + name_of(b.type) + " is where " + name_of(a.type) + " was";
            if (a.after_image_data != b.after_image_data)
                return "chunk " + name_of(a.type) + " moved across the image data";
            if (a.data != b.data)
                return "chunk " + name_of(a.type) + " differs";
        }
        if (chunks.size() != o->chunks.size())
            return "the number of chunks differs";
        return {};
    }

    ClassifierPixels classifier_pixels(const Image& image) const override;
};

// The high byte of each native-order 16-bit sample.
void high_bytes(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t v;
        std::memcpy(&v, in + 2 * i, 2);
        out[i] = static_cast<std::uint8_t>(v >> 8);
    }
}

ClassifierPixels PngInfo::classifier_pixels(const Image& image) const {
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    const std::size_t n = image.width;
    // 8-bit grey and RGB are the classifier's own layouts (a colour key is ignored).
    if (depth == 8 && (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_RGB)) {
        ClassifierPixels p;
        p.width = w;
        p.height = h;
        p.channels = color == PNG_COLOR_TYPE_GRAY ? 1 : 3;
        p.pixels = image.data.get();
        return p;
    }
    if (color == PNG_COLOR_TYPE_PALETTE) {
        ClassifierPixels p = make_classifier_pixels(w, h, 3);
        for (std::uint32_t y = 0; y < image.height; ++y) {
            const std::uint8_t* in = image.row(y);
            std::uint8_t* out = p.owned.get() + std::size_t{y} * n * 3;
            for (std::size_t x = 0; x < n; ++x) {
                const std::size_t bit = x * static_cast<std::size_t>(depth);
                const unsigned index =
                    depth == 8 ? in[x]
                               : (in[bit / 8] >> (8 - depth - static_cast<int>(bit % 8))) &
                                     ((1u << depth) - 1u);
                std::memcpy(out + 3 * x, palette.data() + 3 * index, 3);
            }
        }
        return p;
    }
    if (color == PNG_COLOR_TYPE_GRAY) {
        ClassifierPixels p = make_classifier_pixels(w, h, 1);
        const unsigned scale = depth == 16 ? 1 : 255u / ((1u << depth) - 1u);
        for (std::uint32_t y = 0; y < image.height; ++y) {
            const std::uint8_t* in = image.row(y);
            std::uint8_t* out = p.owned.get() + std::size_t{y} * n;
            if (depth == 16) {
                high_bytes(in, out, n);
                continue;
            }
            for (std::size_t x = 0; x < n; ++x) {
                const std::size_t bit = x * static_cast<std::size_t>(depth);
                const unsigned v =
                    (in[bit / 8] >> (8 - depth - static_cast<int>(bit % 8))) & ((1u << depth) - 1u);
                // Only a bilevel picture honours its colour key: transparent pixels are white.
                out[x] = grey_key >= 0 && depth == 1
                             ? over_white(v * scale, static_cast<int>(v) == grey_key ? 0u : 255u)
                             : static_cast<std::uint8_t>(v * scale);
            }
        }
        return p;
    }
    // Grey + alpha, RGB 16, RGBA: high bytes, then flattened over white by the alpha.
    const Layout layout = color == PNG_COLOR_TYPE_GRAY_ALPHA ? Layout::grey_alpha
                          : color == PNG_COLOR_TYPE_RGB      ? Layout::rgb
                                                             : Layout::rgba;
    const auto stored = static_cast<std::size_t>(stored_channels(layout));
    ClassifierPixels p = make_classifier_pixels(w, h, output_channels(layout));
    std::vector<std::uint8_t> row(n * stored);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* in = image.row(y);
        if (depth == 16) {
            high_bytes(in, row.data(), n * stored);
            in = row.data();
        }
        convert_pixels(layout, in,
                       p.owned.get() + std::size_t{y} * n * static_cast<std::size_t>(p.channels),
                       n);
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// Reading

struct ReadState {
    std::span<const std::uint8_t> file;
    std::size_t pos = 0;
    char error[256] = {};
    bool image_started = false;
    // Buffers live here, not in the frame that libpng's errors jump out of.
    std::vector<png_bytep> rows;
};

void read_from_memory(png_structp png, png_bytep data, size_t length) {
    auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
    if (length > state->file.size() - state->pos)
        png_error(png, TRUNCATED);
    std::memcpy(data, state->file.data() + state->pos, length);
    state->pos += length;
}

void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
    std::snprintf(state->error, sizeof state->error, "%s", message);
    png_longjmp(png, 1);
}

// Warnings that only concern colour metadata, which the classifier does not use (the chunks are
// kept as they are); every other warning (bad CRCs, extra or missing data) means the file is
// damaged.
bool warning_is_harmless(const char* message) {
    if (std::strstr(message, "CRC") != nullptr)
        return false;
    static const char* const harmless[] = {
        "iCCP", "sRGB", "cHRM", "gAMA", "known incorrect", "profile", "Interlace handling"};
    for (const char* prefix : harmless) {
        if (std::strstr(message, prefix) != nullptr)
            return true;
    }
    return false;
}

void on_warning(png_structp png, png_const_charp message) {
    if (warning_is_harmless(message))
        return;
    on_error(png, message);
}

// eXIf is read by our own code, not libpng's (which would judge its content): libpng only
// checks the chunk's framing and checksum.
int on_unknown_chunk(png_structp, png_unknown_chunkp) {
    return 1;
}

struct ReadHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct Header {
    png_uint_32 width = 0, height = 0;
    int depth = 0, color = 0, interlace = 0;
};

// Runs libpng between setjmp and the end of the stream. No object with a destructor lives in
// this frame, so the longjmp of an error skips nothing.
bool read_samples(ReadHandles& h, ReadState& state, Image& image, Header& header) {
    if (setjmp(png_jmpbuf(h.png)))
        return false;
    png_set_read_fn(h.png, &state, read_from_memory);
    static const png_byte exif_name[] = {'e', 'X', 'I', 'f', 0};
    png_set_keep_unknown_chunks(h.png, PNG_HANDLE_CHUNK_ALWAYS, exif_name, 1);
    png_set_read_user_chunk_fn(h.png, &state, on_unknown_chunk);
    png_set_user_limits(h.png, 0x7FFFFFFF, 0x7FFFFFFF);  // checked against MAX_PIXELS below
    png_set_check_for_invalid_index(h.png, 1);           // palette indexes beyond the palette
    png_read_info(h.png, h.info);
    state.image_started = true;

    png_get_IHDR(h.png, h.info, &header.width, &header.height, &header.depth, &header.color,
                 &header.interlace, nullptr, nullptr);
    if (header.width == 0 || header.height == 0)
        png_error(h.png, CORRUPT);
    if (std::uint64_t{header.width} * header.height > MAX_PIXELS)
        png_error(h.png, TOO_LARGE);
    // Deflate packs at most about 1032 bytes into one: a file far too small for its header is
    // a decompression bomb or truncated, and fails before the samples are allocated.
    const std::uint64_t bits = std::uint64_t(header.depth) * channels_of(header.color);
    const std::uint64_t raw_bytes = (std::uint64_t{header.width} * bits + 7) / 8 * header.height;
    if (raw_bytes / 1032 > state.file.size())
        png_error(h.png, TRUNCATED);
    if (header.depth == 16 && LITTLE_ENDIAN_HOST)
        png_set_swap(h.png);
    const int passes = png_set_interlace_handling(h.png);
    png_read_update_info(h.png, h.info);

    image = make_image(header.width, header.height, static_cast<int>(bits));
    if (png_get_rowbytes(h.png, h.info) != image.row_bytes())
        png_error(h.png, UNSUPPORTED_LAYOUT);
    if (passes == 1) {
        for (png_uint_32 y = 0; y < header.height; ++y)
            png_read_row(h.png, image.row(y), nullptr);
    } else {
        // Each pass fills only its own pixels, bit by bit below 8 bits a pixel.
        std::memset(image.data.get(), 0, image.size_bytes());
        state.rows.resize(header.height);
        for (png_uint_32 y = 0; y < header.height; ++y)
            state.rows[y] = image.row(y);
        png_read_image(h.png, state.rows.data());
    }
    // Reads the rest of the stream so that a damaged end (checksums, missing IEND) is noticed.
    png_read_end(h.png, nullptr);
    return true;
}

// The bits past the last pixel of a row carry whatever the writer left there.
void clear_padding(Image& image) {
    const std::size_t used =
        std::size_t{image.width} * static_cast<std::size_t>(image.bits_per_pixel);
    if (used % 8 == 0)
        return;
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> (used % 8));
    for (std::uint32_t y = 0; y < image.height; ++y)
        image.row(y)[image.row_bytes() - 1] &= mask;
}

// Chunks that we either understand or may copy over a change of the samples; any other
// ancillary chunk is copied only when its name says it is safe to copy.
bool is_known_chunk(const ChunkType& type) {
    static constexpr std::string_view KNOWN[] = {"PLTE", "tRNS", "cHRM", "gAMA", "iCCP", "sBIT",
                                                 "sRGB", "cICP", "mDCv", "cLLi", "bKGD", "hIST",
                                                 "pHYs", "sCAL", "sPLT", "tIME", "tEXt", "zTXt",
                                                 "iTXt", "eXIf", "oFFs", "pCAL", "orNT"};
    return std::any_of(std::begin(KNOWN), std::end(KNOWN),
                       [&](std::string_view k) { return is(type, k); });
}

void read_chunks(std::span<const std::uint8_t> file, PngInfo& info) {
    std::size_t pos = 8;
    bool image_data = false;
    bool animated = false, unwritable = false;
    for (;;) {
        if (file.size() - pos < 12)
            decode_fail(TRUNCATED);
        const std::uint32_t length = be32(file.data() + pos);
        if (length > file.size() - pos - 12)
            decode_fail(TRUNCATED);
        ChunkType type;
        std::memcpy(type.data(), file.data() + pos + 4, 4);
        const std::uint8_t* data = file.data() + pos + 8;
        pos += 12 + std::size_t{length};
        if (is(type, "IEND"))
            break;
        if (is(type, "IHDR"))
            continue;
        if (is(type, "IDAT")) {
            image_data = true;
            continue;
        }
        if (is(type, "acTL") || is(type, "fcTL") || is(type, "fdAT"))
            animated = true;
        // Compressed EXIF (a proposal that some readers honour) may state an orientation that we
        // cannot set.
        if (is(type, "zxIf") || (!is_known_chunk(type) && (type[3] & 0x20) == 0))
            unwritable = true;
        info.chunks.push_back(Chunk{type, {data, data + length}, image_data});
    }
    // Bytes after IEND are no chunk of ours to keep.
    if (pos != file.size())
        unwritable = true;
    if (animated) {
        info.refusal_ = MORE_THAN_ONE_PICTURE;
    } else if (unwritable) {
        info.refusal_ = METADATA_NOT_WRITABLE;
    } else {
        auto upright = info.chunks;
        if (!normalise_orientation(upright))
            info.refusal_ = METADATA_NOT_WRITABLE;
    }
}

const Chunk* find_chunk(const PngInfo& info, std::string_view name) {
    for (const Chunk& c : info.chunks) {
        if (is(c.type, name) && !c.after_image_data)
            return &c;
    }
    return nullptr;
}

void describe_colours(PngInfo& info) {
    const Chunk* trns = find_chunk(info, "tRNS");
    if (info.color == PNG_COLOR_TYPE_GRAY && info.depth == 1 && trns && trns->data.size() >= 2)
        info.grey_key = (trns->data[0] << 8) | trns->data[1];
    if (const Chunk* exif_chunk = find_chunk(info, "eXIf")) {
        std::span<const std::uint8_t> payload(exif_chunk->data);
        if (payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0)
            payload = payload.subspan(6);
        if (const auto tag = exif::find_in_tiff(payload))
            info.orientation_ = tag->value;
    }
}

// Palette colours flattened over white, and every index of the picture checked against the
// palette (libpng would paint an index beyond it black).
void read_palette(PngInfo& info, const Image& image) {
    const Chunk* plte = find_chunk(info, "PLTE");
    if (!plte)
        decode_fail(CORRUPT);
    const Chunk* trns = find_chunk(info, "tRNS");
    const int count = std::min<int>(static_cast<int>(plte->data.size() / 3), 1 << info.depth);
    for (int i = 0; i < count; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const unsigned a = trns && k < trns->data.size() ? trns->data[k] : 255u;
        for (std::size_t c = 0; c < 3; ++c)
            info.palette[3 * k + c] = over_white(plte->data[3 * k + c], a);
    }
    if (count == 1 << info.depth)
        return;
    const std::size_t n = image.width;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        for (std::size_t x = 0; x < n; ++x) {
            const std::size_t bit = x * static_cast<std::size_t>(info.depth);
            const int index = (row[bit / 8] >> (8 - info.depth - static_cast<int>(bit % 8))) &
                              ((1 << info.depth) - 1);
            if (index >= count)
                decode_fail(CORRUPT);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

struct WriteState {
    std::vector<std::uint8_t> out;
    char error[256] = {};
    std::vector<png_bytep> rows;
    std::array<png_color, 256> palette{};
};

void write_to_memory(png_structp png, png_bytep data, size_t length) {
    auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
    state->out.insert(state->out.end(), data, data + length);
}

void flush_memory(png_structp) {}

void on_write_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
    std::snprintf(state->error, sizeof state->error, "%s", message);
    png_longjmp(png, 1);
}

struct WriteHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteHandles() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// A complete PNG stream of the samples alone, by libpng. Same frame rules as read_samples.
bool write_samples(WriteHandles& h, WriteState& state, const Image& image, const PngInfo& info) {
    if (setjmp(png_jmpbuf(h.png)))
        return false;
    png_set_write_fn(h.png, &state, write_to_memory, flush_memory);
    png_set_IHDR(h.png, h.info, info.width, info.height, info.depth, info.color, info.interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (info.color == PNG_COLOR_TYPE_PALETTE) {
        // libpng needs a palette to write indexes; the file gets the stored PLTE chunk instead.
        png_set_PLTE(h.png, h.info, state.palette.data(), 1 << info.depth);
    }
    png_set_compression_level(h.png, ZLIB_LEVEL);
    png_set_compression_strategy(h.png, ZLIB_STRATEGY);
    png_set_filter(
        h.png, PNG_FILTER_TYPE_BASE,
        info.color == PNG_COLOR_TYPE_PALETTE || info.depth < 8 ? PNG_FILTER_NONE : PHOTO_FILTERS);
    png_set_compression_buffer_size(h.png, 1 << 18);
    png_write_info(h.png, h.info);
    if (info.depth == 16 && LITTLE_ENDIAN_HOST)
        png_set_swap(h.png);
    state.rows.resize(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        state.rows[y] = const_cast<png_bytep>(image.row(y));  // libpng copies each row first
    png_write_image(h.png, state.rows.data());
    png_write_end(h.png, nullptr);
    return true;
}

}  // namespace

Decoded decode_png(std::span<const std::uint8_t> file) {
    if (file.size() < 8)
        decode_fail(TRUNCATED);
    if (std::memcmp(file.data(), SIGNATURE, 8) != 0)
        decode_fail(UNSUPPORTED);
    ReadState state;
    state.file = file;
    ReadHandles h;
    h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
    if (!h.png)
        throw std::runtime_error("libpng could not be initialised");
    h.info = png_create_info_struct(h.png);
    if (!h.info)
        throw std::runtime_error("libpng could not be initialised");
    Decoded decoded;
    Header header;
    if (!read_samples(h, state, decoded.image, header))
        decode_fail(state.error);
    clear_padding(decoded.image);

    auto info = std::make_unique<PngInfo>();
    info->width = header.width;
    info->height = header.height;
    info->depth = header.depth;
    info->color = header.color;
    info->interlace = header.interlace;
    read_chunks(file, *info);
    describe_colours(*info);
    if (info->color == PNG_COLOR_TYPE_PALETTE)
        read_palette(*info, decoded.image);
    decoded.info = std::move(info);
    return decoded;
}

std::vector<std::uint8_t> encode_png(const Image& image, const FileInfo& description) {
    const auto* info = dynamic_cast<const PngInfo*>(&description);
    if (!info)
        throw std::runtime_error(LAYOUT_NOT_WRITABLE);
    if (!info->refusal().empty())
        throw std::runtime_error(info->refusal());
    if (image.width != info->width || image.height != info->height ||
        image.bits_per_pixel != info->bits_per_pixel() || !image.data) {
        throw std::runtime_error("The picture does not match the PNG file it is written as.");
    }
    WriteState state;
    WriteHandles h;
    h.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_write_error, on_write_error);
    if (!h.png)
        throw std::runtime_error("libpng could not be initialised");
    h.info = png_create_info_struct(h.png);
    if (!h.info)
        throw std::runtime_error("libpng could not be initialised");
    state.out.reserve(image.size_bytes() / 2 + 4096);
    if (!write_samples(h, state, image, *info))
        throw std::runtime_error(state.error);

    // libpng's stream gives the IHDR and IDAT chunks; everything else is the kept chunks.
    const std::vector<std::uint8_t>& made = state.out;
    std::vector<std::uint8_t> out(SIGNATURE, SIGNATURE + 8);
    out.reserve(made.size() + 4096);
    std::span<const std::uint8_t> ihdr;
    std::vector<std::span<const std::uint8_t>> idat;
    for (std::size_t pos = 8; pos + 12 <= made.size();) {
        const std::size_t whole = 12 + std::size_t{be32(made.data() + pos)};
        const std::span<const std::uint8_t> chunk(made.data() + pos, whole);
        if (std::memcmp(chunk.data() + 4, "IHDR", 4) == 0)
            ihdr = chunk;
        else if (std::memcmp(chunk.data() + 4, "IDAT", 4) == 0)
            idat.push_back(chunk);
        pos += whole;
    }
    if (ihdr.empty() || idat.empty())
        throw std::runtime_error("libpng wrote no image data");
    out.insert(out.end(), ihdr.begin(), ihdr.end());
    for (const Chunk& c : info->chunks) {
        if (!c.after_image_data)
            append_chunk(out, c.type, c.data);
    }
    for (const auto& chunk : idat)
        out.insert(out.end(), chunk.begin(), chunk.end());
    for (const Chunk& c : info->chunks) {
        if (c.after_image_data)
            append_chunk(out, c.type, c.data);
    }
    append_chunk(out, {'I', 'E', 'N', 'D'}, {});
    return out;
}

}  // namespace tiltora::detail
