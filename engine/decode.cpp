/*
 * Turns a JPEG, PNG, TIFF or BMP file into a Picture of tightly packed 8-bit grey or RGB samples.
 * The entry point at the end picks a decoder from the leading bytes, not the file name, and
 * rewinds the file before handing it over. Each decoder checks the declared size before it
 * allocates pixels, then flattens alpha or ink through convert_pixels, or looks colours up in a
 * palette. A stored orientation is reported beside the pixels and not applied to them. libpng
 * failures leave by longjmp and libtiff failures are collected in a state struct; both are then
 * thrown as std::runtime_error from ordinary C++ frames.
 */
#include "engine/decode.h"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "engine/exif.h"

namespace tiltora::detail {

namespace {

constexpr const char* TOO_LARGE = "The photo is too large to decode safely.";
constexpr const char* TRUNCATED = "The photo file is truncated.";
constexpr const char* CORRUPT = "The photo file is damaged.";
constexpr const char* UNSUPPORTED = "The file is not a BMP, PNG, JPEG or TIFF picture.";
constexpr const char* UNSUPPORTED_LAYOUT = "The photo's pixel layout is not supported.";

// Being noreturn lets value-returning functions such as decode_photo end in a call to it without a
// return statement.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// Zero on either side counts as damage, more than MAX_PIXELS as too large. The two per-side limits
// are tested first: with both sides below 2^31 the product stays below 2^62 and cannot wrap, and
// later casts of the sides to int keep their value.
void check_size(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0)
        fail(CORRUPT);
    if (width > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
        height > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
        width * height > MAX_PIXELS) {
        fail(TOO_LARGE);
    }
}

// Allocates for the wider of the finished and the stored samples, so a decoder can write its raw
// samples into the picture and shrink them in place. A 100×50 CMYK photo gets 100·50·4 = 20000
// bytes, of which the finished RGB uses the first 15000. Width and height must already have passed
// the size check.
Picture make_picture(int width, int height, int channels, int stored_channels = 0) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = channels;
    const auto bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                       static_cast<std::size_t>(std::max(channels, stored_channels));
    // Not zero-filled: every byte is written by the decoder before it is read.
    picture.pixels = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    return picture;
}

// Blending over white exactly as an alpha-masked paste onto a white canvas does: a rounded
// division by 255 of v·a + 255·(255 − a).
inline std::uint8_t over_white(unsigned v, unsigned a) {
    // Adding 128 and then t >> 8 gives the rounded division without a divide. Black at alpha 128:
    // t = 255·127 + 128 = 32513, and (32513 + 127) >> 8 = 127. Alpha 255 returns v unchanged and
    // alpha 0 returns 255.
    const unsigned t = v * a + 255u * (255u - a) + 128u;
    return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// Premultiplied colour over white.
inline std::uint8_t premultiplied_over_white(unsigned c, unsigned a) {
    // The cap matters for malformed data whose colour exceeds its alpha: c = 200 with a = 100 sums
    // to 355, which would wrap to 99 in a byte instead of staying at white.
    return static_cast<std::uint8_t>(std::min(255u, c + 255u - a));
}

// CMYK to RGB with the usual rounded multiply: (255 − k) − c·(255 − k)/255.
inline std::uint8_t cmyk_channel(unsigned c, unsigned k) {
    // Inputs are ink amounts, 0 meaning no ink. For c = 128 and k = 55, nk is 200, the rounded
    // product is 100 and the result 100. The product never exceeds nk, so the subtraction cannot
    // go below zero.
    const unsigned nk = 255u - k;
    const unsigned t = c * nk + 128u;
    return static_cast<std::uint8_t>(nk - ((t + (t >> 8)) >> 8));
}

// How the 8-bit samples of a decoded row become grey or RGB.
enum class Layout {
    grey,
    grey_alpha,
    grey_premultiplied,
    rgb,
    rgbx,
    rgba,
    rgb_premultiplied,
    cmyk
};

// Samples per pixel before conversion; buffer sizes and row lengths are derived from it. The
// default branch stands for the four-sample layouts, so a new layout with fewer samples needs its
// own case.
int stored_channels(Layout layout) {
    switch (layout) {
        case Layout::grey:
            return 1;
        case Layout::grey_alpha:
        case Layout::grey_premultiplied:
            return 2;
        case Layout::rgb:
            return 3;
        default:
            return 4;
    }
}

// One or two stored samples mean grey, with or without alpha, and give one output sample; three or
// four give RGB.
int output_channels(Layout layout) {
    return stored_channels(layout) <= 2 ? 1 : 3;
}

// Converts `count` pixels; `out` may be `in` (the output never overtakes the input).
void convert_pixels(Layout layout, const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    // In-place work relies on going forward: pixel i of a four-sample layout is read from bytes 4i
    // to 4i+3 and written to 3i to 3i+2. Pixel 2 is read from 8–11 and written to 6–8, so no later
    // pixel is touched before it has been read.
    switch (layout) {
        case Layout::grey:
            // memcpy must not be given overlapping ranges, and when both pointers are equal the
            // samples are already in place.
            if (out != in)
                std::memcpy(out, in, count);
            break;
        case Layout::grey_alpha:
            for (std::size_t i = 0; i < count; ++i)
                out[i] = over_white(in[2 * i], in[2 * i + 1]);
            break;
        case Layout::grey_premultiplied:
            for (std::size_t i = 0; i < count; ++i) {
                out[i] = premultiplied_over_white(in[2 * i], in[2 * i + 1]);
            }
            break;
        case Layout::rgb:
            if (out != in)
                std::memcpy(out, in, count * 3);
            break;
        // The fourth sample is dropped rather than blended: decode_tiff picks this layout when the
        // extra sample is not declared as alpha.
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

// Opens the photo by its native name and hands the open file to Qt: a QString name cannot carry
// POSIX names that are not valid UTF-8, and such photos must be read like any other.
std::FILE* open_native(const std::filesystem::path& path) {
#ifdef _WIN32
    // std::filesystem::path holds wide characters on Windows, hence the wide call and mode string;
    // elsewhere its bytes go to fopen unchanged.
    return _wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

// Owns the open photo for the length of a decode. Once QFile has accepted the handle,
// AutoCloseHandle makes it close the FILE as well, so the decoders only borrow the QFile.
class OpenFile {
  public:
    explicit OpenFile(const std::filesystem::path& path) {
        std::FILE* handle = open_native(path);
        // errno is read straight after the failed open, before another library call can replace
        // it.
        if (!handle)
            fail(std::generic_category().message(errno));
        if (!file_.open(handle, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            // The handle passes to QFile only when open succeeds; here it still belongs to this
            // constructor and would leak without the close.
            std::fclose(handle);
            fail(file_.errorString().toStdString());
        }
    }
    QFile& get() { return file_; }

  private:
    QFile file_;
};

// ---------------------------------------------------------------------------------------------
// JPEG (TurboJPEG)

class TurboDecompressor {
  public:
    // With no handle to ask, the null argument fetches the library's general error text. Throwing
    // here also means the destructor does not run on a null handle.
    TurboDecompressor() : handle_(tjInitDecompress()) {
        if (!handle_)
            fail(tjGetErrorStr2(nullptr));
    }
    ~TurboDecompressor() { tjDestroy(handle_); }
    // The handle has one owner; a copy would destroy it a second time.
    TurboDecompressor(const TurboDecompressor&) = delete;
    TurboDecompressor& operator=(const TurboDecompressor&) = delete;
    tjhandle get() const { return handle_; }
    // The text belongs to the handle, but it is copied into the exception before unwinding
    // destroys the decompressor.
    [[noreturn]] void fail_with_message() const { fail(tjGetErrorStr2(handle_)); }

  private:
    tjhandle handle_;
};

// TurboJPEG works on a memory buffer, so the whole file is read first and closed. The header then
// settles the size, the optional half scale and the pixel format before anything is allocated, and
// the same bytes are searched for the orientation tag.
Picture decode_jpeg(QFile& file, const DecodeOptions& options) {
    const QByteArray data = file.readAll();
    // readAll returns whatever it got before a failure, so the error state has to be asked for
    // separately.
    if (file.error() != QFileDevice::NoError)
        fail(file.errorString().toStdString());
    file.close();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    const auto size = static_cast<unsigned long>(data.size());

    TurboDecompressor tj;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), bytes, size, &width, &height, &subsampling, &colorspace) !=
        0) {
        tj.fail_with_message();
    }
    // The header sizes are signed. Clamping a negative one to 0 makes check_size report damage
    // instead of seeing a huge unsigned number.
    check_size(static_cast<std::uint64_t>(std::max(width, 0)),
               static_cast<std::uint64_t>(std::max(height, 0)));

    int scaled_width = width, scaled_height = height;
    // Half size is taken only when both halves still reach the requested minimum. TJSCALED rounds
    // up: with a minimum of 416, 1000×831 becomes 500×416 and is accepted, while 1000×830 gives
    // 415 and is decoded in full. A minimum of 0 turns the reduction off.
    if (options.reduced_jpeg_min_side > 0) {
        const tjscalingfactor half{1, 2};
        const int w = TJSCALED(width, half), h = TJSCALED(height, half);
        if (w >= options.reduced_jpeg_min_side && h >= options.reduced_jpeg_min_side) {
            scaled_width = w;
            scaled_height = h;
        }
    }

    // pixel_format tells the library what to write and layout tells convert_pixels what to read,
    // so the two must change together. TurboJPEG converts YCbCr to RGB itself, but gives CMYK and
    // YCCK pictures only as CMYK, which is converted further down.
    int pixel_format = TJPF_RGB;
    Layout layout = Layout::rgb;
    if (colorspace == TJCS_GRAY) {
        pixel_format = TJPF_GRAY;
        layout = Layout::grey;
    } else if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
        pixel_format = TJPF_CMYK;
        layout = Layout::cmyk;
    }
    // Four for CMYK although the picture ends with three channels; the extra room lets the library
    // write straight into the picture.
    const int stored = tjPixelSize[pixel_format];
    Picture picture = make_picture(scaled_width, scaled_height, output_channels(layout), stored);
    picture.orientation = [&] {
        const auto tag =
            exif::find_in_jpeg({reinterpret_cast<const std::uint8_t*>(data.constData()),
                                static_cast<std::size_t>(data.size())});
        // A photo without the tag gets 1, the Exif value for an upright picture.
        return tag ? tag->value : 1;
    }();
    // Warnings (corrupt or truncated data) fail the photo instead of leaving grey areas.
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    // Pitch 0 means rows without padding, which the whole-picture CMYK pass below depends on.
    // TJFLAG_LIMITSCANS also refuses progressive files with an excessive number of scans.
    if (tjDecompress2(tj.get(), bytes, size, picture.pixels.get(), scaled_width, 0, scaled_height,
                      pixel_format, flags) != 0) {
        tj.fail_with_message();
    }
    if (layout == Layout::cmyk) {
        // Adobe's CMYK JPEGs store inverted ink values, and readers assume that convention.
        const std::size_t count = static_cast<std::size_t>(scaled_width) * scaled_height;
        // Inverting all four samples gives the ink amounts cmyk_channel expects. Unprinted paper
        // is stored as 255, 255, 255, 255, becomes 0, 0, 0, 0 here and ends as white RGB.
        std::uint8_t* p = picture.pixels.get();
        for (std::size_t i = 0; i < count * 4; ++i)
            p[i] = static_cast<std::uint8_t>(255 - p[i]);
        convert_pixels(Layout::cmyk, p, p, count);
    }
    return picture;
}

// ---------------------------------------------------------------------------------------------
// PNG (libpng)

struct PngState {
    // Borrowed from the caller of decode_png, which keeps it open for the whole decode.
    QFile* file = nullptr;
    // Filled by png_on_error just before it jumps and read by decode_png afterwards; longer
    // messages are cut to 255 characters.
    char error[256] = {};
    bool image_started = false;
    // A copy of the chunk's bytes, parsed only after decoding has succeeded.
    std::vector<std::uint8_t> exif;
    bool exif_seen = false;
    // Buffers live here, not in the frame that libpng's errors jump out of.
    std::vector<std::uint8_t> row;
    // Row pointers for png_read_image, used for interlaced pictures only.
    std::vector<png_bytep> rows;
    // Palette indexes of an interlaced picture. They need their own buffer because growing from
    // one byte to three in place would overwrite indexes not yet read.
    std::unique_ptr<std::uint8_t[]> indices;
    // A palette picture's colours, already flattened over white by their tRNS alpha.
    std::uint8_t palette[256 * 3] = {};
    // Number of valid palette entries; an index at or above it marks the file as damaged.
    int palette_size = 0;
};

// libpng expects exactly the requested number of bytes, so a short read or a read error ends the
// decode here. png_error does not return.
void png_read_from_file(png_structp png, png_bytep data, size_t length) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    if (state->file->read(reinterpret_cast<char*>(data), static_cast<qint64>(length)) !=
        static_cast<qint64>(length)) {
        png_error(png, TRUNCATED);
    }
}

// The message is copied before the jump because it may live in a stack frame the jump discards.
// libpng requires that an error handler does not return, so control goes back to the setjmp in
// png_decode.
void png_on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(state->error, sizeof state->error, "%s", message);
    png_longjmp(png, 1);
}

// Warnings that only concern colour metadata, which the classifier does not use; every other
// warning (bad CRCs, extra or missing data) means the file is damaged.
bool png_warning_is_harmless(const char* message) {
    // Tested before the list, so a message that names both iCCP and a CRC error still counts as
    // damage.
    if (std::strstr(message, "CRC") != nullptr)
        return false;
    // Matched anywhere in the message, not just at its start.
    static const char* const harmless[] = {
        "iCCP", "sRGB", "cHRM", "gAMA", "known incorrect", "profile", "Interlace handling"};
    for (const char* prefix : harmless) {
        if (std::strstr(message, prefix) != nullptr)
            return true;
    }
    return false;
}

void png_on_warning(png_structp png, png_const_charp message) {
    if (png_warning_is_harmless(message))
        return;
    // Turns the warning into an error: the decode is abandoned and this text becomes the
    // exception's message.
    png_on_error(png, message);
}

int png_on_chunk(png_structp png, png_unknown_chunkp chunk) {
    auto* state = static_cast<PngState*>(png_get_user_chunk_ptr(png));
    // eXIf counts only before the image data, and only the first one.
    if (!state->image_started && !state->exif_seen && std::memcmp(chunk->name, "eXIf", 4) == 0) {
        state->exif_seen = true;
        state->exif.assign(chunk->data, chunk->data + chunk->size);
    }
    // A positive result tells libpng that the chunk has been dealt with; a negative one would
    // raise an error.
    return 1;
}

// Frees the libpng structs when decode_png leaves, whether by return or by exception. It lives in
// that frame, not in png_decode's, so a longjmp does not bypass it. A failed info allocation is
// covered by passing null.
struct PngHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Runs libpng between setjmp and the end of decoding. No object with a destructor lives in this
// frame, so the longjmp of an error skips nothing.
bool png_decode(PngHandles& h, PngState& state, Picture& picture, Layout& layout,
                std::uint64_t file_size) {
    // The first call returns 0 and decoding goes on; png_on_error comes back here with 1. What the
    // caller needs afterwards is held through the reference parameters, not in locals of this
    // frame. This must stay ahead of the libpng calls below, since any of them may jump.
    if (setjmp(png_jmpbuf(h.png)))
        return false;
    png_set_read_fn(h.png, &state, png_read_from_file);
    static const png_byte exif_name[] = {'e', 'X', 'I', 'f', 0};
    // Listing eXIf as a chunk to keep hands its raw bytes to png_on_chunk, whether or not libpng
    // can parse the chunk itself.
    png_set_keep_unknown_chunks(h.png, PNG_HANDLE_CHUNK_ALWAYS, exif_name, 1);
    png_set_read_user_chunk_fn(h.png, &state, png_on_chunk);
    png_set_user_limits(h.png, 0x7FFFFFFF, 0x7FFFFFFF);  // checked against MAX_PIXELS below
    png_set_check_for_invalid_index(h.png, 1);           // palette indexes beyond the palette
    png_read_info(h.png, h.info);
    // png_read_info stops at the first image data, so an eXIf chunk that turns up later, during
    // png_read_end, is ignored.
    state.image_started = true;

    png_uint_32 width = 0, height = 0;
    int depth = 0, color = 0, interlace = 0;
    png_get_IHDR(h.png, h.info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
    if (width == 0 || height == 0)
        png_error(h.png, CORRUPT);
    if (std::uint64_t{width} * height > MAX_PIXELS)
        png_error(h.png, TOO_LARGE);
    // Deflate packs at most about 1032 bytes into one: a file far too small for its header is
    // a decompression bomb or truncated, and fails before the pixels are allocated.
    const std::uint64_t raw_bytes = (std::uint64_t{width} * depth + 7) / 8 * height;
    // raw_bytes counts one sample per pixel and no filter bytes, so it is a lower bound for colour
    // pictures. For 4000×3000 at 8 bits it is 12,000,000, and 12,000,000 / 1032 gives 11627: a
    // file shorter than that cannot hold the picture.
    if (raw_bytes / 1032 > file_size)
        png_error(h.png, TRUNCATED);

    const bool has_trns = png_get_valid(h.png, h.info, PNG_INFO_tRNS) != 0;
    if (depth == 16)
        png_set_strip_16(h.png);  // high byte, as the usual 8-bit readers do
    switch (color) {
        case PNG_COLOR_TYPE_GRAY:
            if (depth < 8)
                png_set_expand_gray_1_2_4_to_8(h.png);
            // Bilevel pictures are a layout of their own and honour their colour key; grey of
            // 2 to 16 bits reads as grey and keeps its stored values.
            if (depth == 1 && has_trns) {
                // The colour key becomes a second sample, 0 where a pixel matches it and 255
                // elsewhere, so over_white turns matching pixels white.
                png_set_tRNS_to_alpha(h.png);
                layout = Layout::grey_alpha;
            } else {
                layout = Layout::grey;
            }
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            layout = Layout::grey_alpha;
            break;
        case PNG_COLOR_TYPE_PALETTE: {
            // Indexes are looked up here rather than by libpng, which would paint an index
            // beyond the palette black instead of failing.
            png_colorp colours = nullptr;
            int count = 0;
            if (png_get_PLTE(h.png, h.info, &colours, &count) == 0)
                png_error(h.png, CORRUPT);
            png_bytep alphas = nullptr;
            int alpha_count = 0;
            if (has_trns)
                png_get_tRNS(h.png, h.info, &alphas, &alpha_count, nullptr);
            // The cap keeps the loop inside the 256 entries of state.palette.
            state.palette_size = std::min(count, 256);
            for (int i = 0; i < state.palette_size; ++i) {
                // tRNS may list fewer alphas than there are colours; the remaining entries are
                // opaque.
                const unsigned a = i < alpha_count ? alphas[i] : 255u;
                state.palette[3 * i] = over_white(colours[i].red, a);
                state.palette[3 * i + 1] = over_white(colours[i].green, a);
                state.palette[3 * i + 2] = over_white(colours[i].blue, a);
            }
            // Spreads 1-, 2- or 4-bit indexes to one byte each without scaling them, so they still
            // work as indexes.
            if (depth < 8)
                png_set_packing(h.png);
            layout = Layout::rgb;
            break;
        }
        case PNG_COLOR_TYPE_RGB:
            layout = Layout::rgb;  // a colour key is ignored
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            layout = Layout::rgba;
            break;
        default:
            png_error(h.png, UNSUPPORTED_LAYOUT);
    }
    // Has to come before png_read_update_info, which fixes the row format from the transformations
    // requested so far. The result is 1 for a plain picture and 7 for an interlaced one.
    const int passes = png_set_interlace_handling(h.png);
    png_read_update_info(h.png, h.info);
    const bool palette = color == PNG_COLOR_TYPE_PALETTE;
    // Palette rows carry one index byte per pixel, although their layout already names the RGB
    // they turn into.
    const int stored = palette ? 1 : stored_channels(layout);
    // Confirms that the transformations produce the row length the buffers below are sized for,
    // before libpng writes into them.
    if (png_get_rowbytes(h.png, h.info) != std::size_t{width} * stored) {
        png_error(h.png, UNSUPPORTED_LAYOUT);
    }

    const int channels = output_channels(layout);
    const std::size_t out_row = std::size_t{width} * channels;
    const std::size_t in_row = std::size_t{width} * stored;
    // Room for stored samples is needed only when an interlaced picture without a palette is
    // collected in the picture itself. An interlaced RGBA file gets four bytes per pixel, a plain
    // one three.
    picture = make_picture(static_cast<int>(width), static_cast<int>(height), channels,
                           passes == 1 || palette ? 0 : stored);
    std::uint8_t* out = picture.pixels.get();
    // Returns false for an index outside the palette and leaves raising the error to the caller.
    const auto convert = [&state, palette, layout, width](const std::uint8_t* in,
                                                          std::uint8_t* dst) {
        if (!palette) {
            convert_pixels(layout, in, dst, width);
            return true;
        }
        for (std::size_t x = 0; x < width; ++x) {
            const int index = in[x];
            if (index >= state.palette_size)
                return false;
            std::memcpy(dst + 3 * x, state.palette + 3 * index, 3);
        }
        return true;
    };
    if (passes == 1) {
        // One row of stored samples at a time: the full picture exists only as grey or RGB.
        state.row.resize(in_row);
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(h.png, state.row.data(), nullptr);
            if (!convert(state.row.data(), out + y * out_row))
                png_error(h.png, CORRUPT);
        }
    } else {
        // Interlaced pictures arrive in passes over the whole picture: stored samples first
        // (in place, or palette indexes aside), converted once complete.
        std::uint8_t* target = out;
        if (palette) {
            state.indices = std::make_unique_for_overwrite<std::uint8_t[]>(in_row * height);
            target = state.indices.get();
        }
        // png_read_image goes over the whole picture once per pass, so it needs the address of
        // every row from the start.
        state.rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y)
            state.rows[y] = target + y * in_row;
        png_read_image(h.png, state.rows.data());
        if (palette) {
            for (png_uint_32 y = 0; y < height; ++y) {
                if (!convert(target + y * in_row, out + y * out_row))
                    png_error(h.png, CORRUPT);
            }
        } else {
            // One call covers the whole picture because the rows have no padding, which the row
            // length check above established.
            convert_pixels(layout, out, out, std::size_t{width} * height);
        }
    }
    // Reads the rest of the stream so that a damaged end (checksums, missing IEND) is noticed.
    png_read_end(h.png, nullptr);
    return true;
}

// Owns everything libpng's errors could jump past: the state, the handles and the picture. When
// png_decode reports failure, the exception is thrown from this frame, where destructors run
// normally.
Picture decode_png(QFile& file) {
    PngState state;
    state.file = &file;
    PngHandles h;
    h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_on_error, png_on_warning);
    if (!h.png)
        fail("libpng could not be initialised");
    h.info = png_create_info_struct(h.png);
    if (!h.info)
        fail("libpng could not be initialised");
    Picture picture;
    Layout layout = Layout::rgb;
    if (!png_decode(h, state, picture, layout, static_cast<std::uint64_t>(file.size()))) {
        fail(state.error);
    }
    if (state.exif_seen) {
        std::span<const std::uint8_t> payload(state.exif);
        // Some writers put the JPEG segment's "Exif\0\0" in front of the TIFF structure.
        if (payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
            payload = payload.subspan(6);
        }
        // Without a usable tag the orientation keeps the value a new Picture starts with.
        if (const auto tag = exif::find_in_tiff(payload))
            picture.orientation = tag->value;
    }
    return picture;
}

// ---------------------------------------------------------------------------------------------
// TIFF (libtiff)

struct TiffState {
    QFile* file = nullptr;
    // The first error libtiff reported. Any text here fails the photo, even if the libtiff call
    // itself returned success, so it is looked at after the calls that read from the file.
    std::string error;
};

tmsize_t tiff_read(thandle_t handle, void* data, tmsize_t size) {
    return static_cast<tmsize_t>(
        static_cast<TiffState*>(handle)->file->read(static_cast<char*>(data), size));
}
// Reports failure for any write, since the photo is opened for reading only.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) {
    return -1;
}
// libtiff passes an unsigned offset. The signed cast lets a relative move go backwards: an offset
// of 2^64 − 4 with SEEK_CUR becomes −4. A target before the start of the file is refused.
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
    QFile& file = *static_cast<TiffState*>(handle)->file;
    qint64 target = static_cast<qint64>(offset);
    if (whence == SEEK_CUR)
        target += file.pos();
    if (whence == SEEK_END)
        target += file.size();
    if (target < 0 || !file.seek(target))
        return static_cast<toff_t>(-1);
    return static_cast<toff_t>(target);
}
// Reports success without closing anything, because the QFile belongs to OpenFile.
int tiff_close(thandle_t) {
    return 0;
}
toff_t tiff_size(thandle_t handle) {
    return static_cast<toff_t>(static_cast<TiffState*>(handle)->file->size());
}
// Zero means that no memory mapping is available, so libtiff gets its data through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) {
    return 0;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

// Keeps the first message and drops later ones, which are often consequences of it. Returning 1
// marks the message as handled, so libtiff does not pass it on to its global handler.
int tiff_on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* state = static_cast<TiffState*>(user);
    if (state->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        state->error = module ? std::string(module) + ": " + text : std::string(text);
    }
    return 1;
}

// Warnings about unknown or oddly written tags are common in good files; warnings about the
// image data are not.
int tiff_on_warning(TIFF* tif, void* user, const char* module, const char* format, va_list args) {
    char text[512];
    // Formatting uses up a va_list. The copy leaves args intact for tiff_on_error, which formats
    // the message again when the warning is treated as an error.
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    const std::string message(text);
    static const char* const harmless[] = {"Unknown field with tag",
                                           "Invalid TIFF directory; tags are not sorted",
                                           "Incompatible type for", "ASCII value for tag",
                                           "Deprecated and troublesome old-style JPEG"};
    for (const char* h : harmless) {
        if (message.find(h) != std::string::npos)
            return 1;
    }
    return tiff_on_error(tif, user, module, format, args);
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct TiffOptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// TIFFGetField is variadic and cannot check its argument, so T must be exactly the type libtiff
// writes for the tag: 32 bits for the picture's sides, 16 for its orientation. An absent tag gives
// the fallback.
template <typename T>
T tiff_field(TIFF* tif, ttag_t tag, T fallback) {
    T value = fallback;
    if (TIFFGetField(tif, tag, &value) != 1)
        return fallback;
    return value;
}

// The general path: libtiff's RGBA reader handles every layout it knows (tiles, separate planes,
// YCbCr, sub-byte samples...), giving premultiplied RGBA in stored orientation.
Picture tiff_decode_rgba(TIFF* tif, TiffState& state, int width, int height) {
    char message[1024] = {};
    TIFFRGBAImage image;
    // The argument 1 makes libtiff stop at the first read error instead of carrying on with
    // missing areas.
    if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&image, tif, 1, message)) {
        fail(message[0] ? message : UNSUPPORTED_LAYOUT);
    }
    image.req_orientation = image.orientation;  // no flips here; the orientation is applied later
    // Four stored bytes per pixel let libtiff write its raster into the picture's own buffer,
    // which the loop below then shrinks to RGB.
    Picture picture = make_picture(width, height, 3, 4);
    auto* raster = reinterpret_cast<std::uint32_t*>(picture.pixels.get());
    const int ok = TIFFRGBAImageGet(&image, raster, static_cast<std::uint32_t>(width),
                                    static_cast<std::uint32_t>(height));
    // Released before the result is judged, because fail would otherwise throw past it and leak
    // the reader's memory.
    TIFFRGBAImageEnd(&image);
    if (!ok || !state.error.empty())
        fail(state.error.empty() ? CORRUPT : state.error);
    std::uint8_t* out = picture.pixels.get();
    const std::size_t count = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < count; ++i) {
        // The whole pixel is loaded before its output is written. For pixel 1, bytes 4–7 are read
        // and bytes 3–5 written, so the loop must run forward.
        const std::uint32_t px = raster[i];
        const unsigned r = TIFFGetR(px), g = TIFFGetG(px), b = TIFFGetB(px), a = TIFFGetA(px);
        out[3 * i] = premultiplied_over_white(r, a);
        out[3 * i + 1] = premultiplied_over_white(g, a);
        out[3 * i + 2] = premultiplied_over_white(b, a);
    }
    return picture;
}

// Rows of interleaved samples from tiled or separate-plane TIFFs, decoded one band of rows (a
// tile row or a strip) at a time.
class TiffBands {
  public:
    // Settles the band geometry and allocates both buffers. The TIFF and the state are borrowed
    // and must outlive this object. A strip is treated as a single tile as wide as the picture,
    // which lets load use one loop for both kinds.
    TiffBands(TIFF* tif, TiffState& state, std::uint32_t width, std::uint32_t height, int samples,
              int sample_bytes, bool separate)
        : tif_(tif),
          state_(state),
          width_(width),
          height_(height),
          samples_(samples),
          sample_bytes_(static_cast<std::size_t>(sample_bytes)),
          separate_(separate),
          tiled_(TIFFIsTiled(tif) != 0) {
        pixel_bytes_ = sample_bytes_ * static_cast<std::size_t>(samples);
        if (tiled_) {
            if (TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width_) != 1 ||
                TIFFGetField(tif, TIFFTAG_TILELENGTH, &band_height_) != 1) {
                fail(CORRUPT);
            }
            chunk_.resize(static_cast<std::size_t>(TIFFTileSize64(tif)));
        } else {
            TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band_height_);
            tile_width_ = width;
            // The strip table must match the strip height, or strips would be read past their
            // ends into their neighbours.
            const std::uint64_t per_plane =
                band_height_ == 0 ? 0 : (std::uint64_t{height} + band_height_ - 1) / band_height_;
            // Rounded up, 100 rows at 32 per strip need (100 + 31) / 32 = 4 strips, and three
            // separate planes need 12.
            if (TIFFNumberOfStrips(tif) != per_plane * (separate ? samples : 1))
                fail(CORRUPT);
            chunk_.resize(static_cast<std::size_t>(TIFFStripSize64(tif)));
        }
        // A file with a single strip may declare a far larger strip height than it has rows;
        // without the cap the band buffer would follow that number.
        band_height_ = std::min(band_height_, height);
        if (band_height_ == 0 || tile_width_ == 0)
            fail(CORRUPT);
        band_.resize(std::size_t{band_height_} * width * pixel_bytes_);
    }

    // Rounds y down to the first row of its band: with bands of 64 rows, y = 130 gives 128 and the
    // third row of the band. The pointer is valid until a call that needs another band. Asking for
    // rows in ascending order loads each band once.
    const std::uint8_t* row(std::uint32_t y) {
        const std::uint32_t first = y / band_height_ * band_height_;
        if (first != band_first_)
            load(first);
        return band_.data() + std::size_t{y - first} * width_ * pixel_bytes_;
    }

  private:
    // Both signs of failure are needed, because a message can be recorded by the handlers while
    // the call itself reports success.
    void check(bool ok) {
        if (!ok || !state_.error.empty())
            fail(state_.error.empty() ? TRUNCATED : state_.error);
    }

    // Fills band_ with interleaved pixels starting at row first, which must be a multiple of the
    // band height. The last band may be shorter: for 130 rows in bands of 64, the one at 128 has
    // 2.
    void load(std::uint32_t first) {
        const std::uint32_t rows = std::min(band_height_, height_ - first);
        // Bytes per pixel within a chunk: a single sample when the planes are separate, the whole
        // pixel otherwise.
        const std::size_t unit = separate_ ? sample_bytes_ : pixel_bytes_;
        for (int s = 0; s < (separate_ ? samples_ : 1); ++s) {
            const auto plane = static_cast<std::uint16_t>(s);
            for (std::uint32_t x0 = 0; x0 < width_; x0 += tile_width_) {
                if (tiled_) {
                    check(TIFFReadTile(tif_, chunk_.data(), x0, first, 0, plane) > 0);
                } else {
                    // Asks only for the rows inside the picture, so a short last strip is not
                    // mistaken for a truncated one.
                    const auto want = static_cast<tmsize_t>(std::size_t{rows} * width_ * unit);
                    const auto strip = TIFFComputeStrip(tif_, first, plane);
                    // libtiff reads an uncompressed strip past a too-small byte count.
                    std::uint16_t compression = COMPRESSION_NONE;
                    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
                    if (compression == COMPRESSION_NONE &&
                        TIFFGetStrileByteCount(tif_, strip) < static_cast<std::uint64_t>(want)) {
                        fail(TRUNCATED);
                    }
                    check(TIFFReadEncodedStrip(tif_, strip, chunk_.data(), want) == want);
                }
                // Tiles on the right edge extend beyond the picture. With 64-pixel tiles and a
                // width of 100, the second tile gives 36 columns, while its source rows still
                // advance by the full 64.
                const std::uint32_t columns = std::min(tile_width_, width_ - x0);
                for (std::uint32_t r = 0; r < rows; ++r) {
                    const std::uint8_t* src = chunk_.data() + std::size_t{r} * tile_width_ * unit;
                    std::uint8_t* dst =
                        band_.data() + (std::size_t{r} * width_ + x0) * pixel_bytes_;
                    if (!separate_) {
                        std::memcpy(dst, src, std::size_t{columns} * pixel_bytes_);
                        continue;
                    }
                    // Spreads one plane over the interleaved band. With three 8-bit planes, plane
                    // 1's sample for pixel 2 lands at byte 2·3 + 1 = 7 of the row.
                    for (std::uint32_t c = 0; c < columns; ++c) {
                        std::memcpy(dst + c * pixel_bytes_ + s * sample_bytes_,
                                    src + c * sample_bytes_, sample_bytes_);
                    }
                }
            }
        }
        // Set last, so the band counts as loaded only once all its tiles and planes have been
        // copied.
        band_first_ = first;
    }

    TIFF* tif_;
    TiffState& state_;
    std::uint32_t width_, height_;
    int samples_;
    std::size_t sample_bytes_;
    bool separate_, tiled_;
    std::size_t pixel_bytes_ = 0;
    std::uint32_t tile_width_ = 0, band_height_ = 0;
    // Larger than any valid row, so the first call to row loads a band.
    std::uint32_t band_first_ = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint8_t> chunk_, band_;
};

// Checks the size and the page chain, then chooses between reading samples directly and libtiff's
// RGBA reader. The state is declared before the TIFF handle, so it still exists when closing the
// handle calls back into it.
Picture decode_tiff(QFile& file) {
    TiffState state;
    state.file = &file;
    std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
    // The handlers go in before the file is opened, so problems found while reading the header are
    // collected too.
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_on_error, &state);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_on_warning, &state);
    // Bounds any single libtiff allocation by the largest accepted picture at four bytes per
    // pixel, plus 1 MiB.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                        static_cast<tmsize_t>(MAX_PIXELS * 4 + (1 << 20)));
    std::unique_ptr<TIFF, TiffCloser> tif(
        TIFFClientOpenExt("photo", "rm", &state, tiff_read, tiff_write, tiff_seek, tiff_close,
                          tiff_size, tiff_map, tiff_unmap, options.get()));
    if (!tif || !state.error.empty())
        fail(state.error.empty() ? CORRUPT : state.error);
    TIFF* t = tif.get();

    const auto width = tiff_field<std::uint32_t>(t, TIFFTAG_IMAGEWIDTH, 0);
    const auto height = tiff_field<std::uint32_t>(t, TIFFTAG_IMAGELENGTH, 0);
    check_size(width, height);
    // A damaged page chain (loops, offsets past the end) is a damaged file, even though the first
    // page alone might decode.
    TIFFNumberOfDirectories(t);
    if (!state.error.empty())
        fail(state.error);
    // Makes the first page current again, so the fields read below describe that page.
    if (!TIFFSetDirectory(t, 0) || !state.error.empty())
        fail(state.error.empty() ? CORRUPT : state.error);

    const int orientation = tiff_field<std::uint16_t>(t, TIFFTAG_ORIENTATION, 1);
    std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT, ink_set = INKSET_CMYK;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &sample_format);
    TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &ink_set);
    if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
        fail(CORRUPT);
    std::uint16_t extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
    // Only the first extra sample decides. One that is declared neither associated nor
    // unassociated alpha leaves both flags false.
    const bool premultiplied = extra_count > 0 && extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
    const bool alpha =
        extra_count > 0 && (premultiplied || extra_types[0] == EXTRASAMPLE_UNASSALPHA);

    // The direct path: strips of 8- or 16-bit samples (or bilevel), read one row at a time.
    // The direct path: 8- or 16-bit samples (or bilevel strips), read one row at a time; strips
    // of interleaved samples through libtiff's scanline reader, tiles and separate planes a band
    // of rows at a time.
    const bool banded = TIFFIsTiled(t) || (planar == PLANARCONFIG_SEPARATE && samples > 1);
    // A candidate so far: the switch below withdraws it for sample counts it cannot handle.
    // Bilevel data is limited to plain strips because TiffBands counts in whole bytes, and bits /
    // 8 would be 0.
    bool direct = sample_format == SAMPLEFORMAT_UINT &&
                  (bits == 8 || bits == 16 || (bits == 1 && samples == 1 && !banded));
    Layout layout = Layout::grey;
    bool invert = false;
    bool palette = false;
    if (direct) {
        switch (photometric) {
            case PHOTOMETRIC_MINISWHITE:
            case PHOTOMETRIC_MINISBLACK:
                // In this photometric 0 means white, so the grey samples are flipped after
                // reading.
                invert = photometric == PHOTOMETRIC_MINISWHITE;
                if (samples == 1) {
                    layout = Layout::grey;
                } else if (samples == 2 && alpha) {
                    layout = premultiplied ? Layout::grey_premultiplied : Layout::grey_alpha;
                } else {
                    direct = false;
                }
                break;
            case PHOTOMETRIC_RGB:
                if (samples == 3) {
                    layout = Layout::rgb;
                } else if (samples == 4) {
                    layout = !alpha ? Layout::rgbx
                                    : (premultiplied ? Layout::rgb_premultiplied : Layout::rgba);
                } else {
                    direct = false;
                }
                break;
            case PHOTOMETRIC_SEPARATED:
                // Other ink sets, and CMYK with extra samples, go to the RGBA reader.
                direct = samples == 4 && ink_set == INKSET_CMYK;
                layout = Layout::cmyk;
                break;
            case PHOTOMETRIC_PALETTE:
                // Palettes with other index sizes are left to the RGBA reader.
                direct = samples == 1 && bits == 8;
                palette = true;
                layout = Layout::rgb;
                break;
            default:
                direct = false;
        }
    }
    if (!direct) {
        Picture picture =
            tiff_decode_rgba(t, state, static_cast<int>(width), static_cast<int>(height));
        picture.orientation = orientation;
        return picture;
    }

    // These point into memory owned by libtiff and stay valid while the page is loaded. An 8-bit
    // map has 256 entries per colour, so any index byte is in range.
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (palette && TIFFGetField(t, TIFFTAG_COLORMAP, &red, &green, &blue) != 1)
        fail(CORRUPT);
    const int stored = stored_channels(layout);
    const int channels = output_channels(layout);
    const std::size_t samples_per_row = std::size_t{width} * (palette ? 1 : stored);
    // A 16-bit RGB row of 100 pixels has 300 samples in 600 bytes; a bilevel row of the same width
    // has 100 samples packed into 13 bytes.
    const std::size_t row_bytes =
        bits == 1 ? (std::size_t{width} + 7) / 8 : samples_per_row * (bits / 8);
    std::unique_ptr<TiffBands> bands;
    if (banded) {
        bands = std::make_unique<TiffBands>(t, state, width, height, samples, bits / 8,
                                            planar == PLANARCONFIG_SEPARATE);
    } else if (static_cast<std::size_t>(TIFFScanlineSize64(t)) != row_bytes) {
        fail(UNSUPPORTED_LAYOUT);
    }

    Picture picture = make_picture(static_cast<int>(width), static_cast<int>(height), channels);
    picture.orientation = orientation;
    // Sized for the larger of the packed and the unpacked form, since both are held here in turn:
    // bilevel rows grow from 13 bytes to 100 samples, 16-bit rows shrink from 600 bytes to 300.
    std::vector<std::uint8_t> row(std::max(row_bytes, samples_per_row));
    const std::size_t out_row = std::size_t{width} * channels;
    for (std::uint32_t y = 0; y < height; ++y) {
        if (bands) {
            std::memcpy(row.data(), bands->row(y), row_bytes);
        } else if (TIFFReadScanline(t, row.data(), y, 0) != 1 || !state.error.empty()) {
            fail(state.error.empty() ? CORRUPT : state.error);
        }
        std::uint8_t* samples8 = row.data();
        if (bits == 16) {
            // High byte of each native-order sample, in place.
            for (std::size_t i = 0; i < samples_per_row; ++i) {
                // Sample i is read from bytes 2i and 2i+1 and written to byte i, so going forward
                // does not overwrite unread data. The high byte of 0xABCD is 0xAB.
                std::uint16_t v;
                std::memcpy(&v, row.data() + 2 * i, 2);
                samples8[i] = static_cast<std::uint8_t>(v >> 8);
            }
        } else if (bits == 1) {
            // Runs backwards because the row grows in place: writing sample 1 first would destroy
            // byte 1, which still holds pixels 8 to 15. The leftmost pixel is the highest bit of
            // its byte.
            for (std::size_t i = samples_per_row; i-- > 0;) {
                samples8[i] = (row[i / 8] >> (7 - i % 8)) & 1 ? 255 : 0;
            }
        }
        if (invert) {
            // Only the grey sample is inverted, never the alpha.
            for (std::size_t i = 0; i < samples_per_row; i += static_cast<std::size_t>(stored)) {
                samples8[i] = static_cast<std::uint8_t>(255 - samples8[i]);
            }
        }
        std::uint8_t* out = picture.pixels.get() + y * out_row;
        if (palette) {
            for (std::size_t x = 0; x < width; ++x) {
                const std::uint8_t index = samples8[x];
                // Colour map entries have 16 bits; the high byte turns 65535 into 255.
                out[3 * x] = static_cast<std::uint8_t>(red[index] >> 8);
                out[3 * x + 1] = static_cast<std::uint8_t>(green[index] >> 8);
                out[3 * x + 2] = static_cast<std::uint8_t>(blue[index] >> 8);
            }
        } else {
            convert_pixels(layout, samples8, out, width);
        }
    }
    return picture;
}

// ---------------------------------------------------------------------------------------------
// BMP (Qt)

std::uint32_t le32(const std::uint8_t* p) {
    // The top byte is widened to unsigned before the shift, since a value of 128 or more would
    // otherwise reach the sign bit of int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Qt's reader paints what a truncated file lacks instead of failing, and trusts the header's
// size: the header is checked against the file first.
void check_bmp_header(QFile& file) {
    std::uint8_t header[54] = {};
    const qint64 got = file.read(reinterpret_cast<char*>(header), sizeof header);
    const auto file_size = static_cast<std::uint64_t>(file.size());
    // 26 bytes reach the end of the short 12-byte info header; longer headers are checked again
    // for the 34 bytes that include the compression field.
    if (got < 26)
        fail(TRUNCATED);
    const std::uint32_t offset = le32(header + 10);
    const std::uint32_t info_size = le32(header + 14);
    std::uint64_t width = 0, height = 0;
    unsigned bpp = 0, compression = 0;
    // The short header stores its sides as unsigned 16-bit numbers and has no compression field,
    // so compression stays 0.
    if (info_size == 12) {
        width = le16(header + 18);
        height = le16(header + 20);
        bpp = le16(header + 24);
    } else {
        if (got < 34)
            fail(TRUNCATED);
        const auto w = static_cast<std::int32_t>(le32(header + 18));
        const auto h = static_cast<std::int32_t>(le32(header + 22));
        // A negative height is legal and means that the rows are stored top first, so −480 is
        // taken as 480 rows below. Zero, the lowest 32-bit value and a width that is not positive
        // are refused.
        if (w <= 0 || h == 0 || h == std::numeric_limits<std::int32_t>::min())
            fail(CORRUPT);
        width = static_cast<std::uint64_t>(w);
        height = static_cast<std::uint64_t>(h < 0 ? -std::int64_t{h} : h);
        bpp = le16(header + 28);
        compression = le32(header + 30);
    }
    check_size(width, height);
    if (offset >= file_size)
        fail(TRUNCATED);
    const std::uint64_t data = file_size - offset;
    if (compression == 0 || compression == 3 || compression == 6) {
        // Rows are padded to a multiple of four bytes: 10 pixels at 24 bits are 240 bits, and (240
        // + 31) / 32 · 4 = 32 bytes.
        const std::uint64_t stride = (width * bpp + 31) / 32 * 4;
        if (stride * height > data)
            fail(TRUNCATED);
    } else if (compression == 1 || compression == 2) {
        // Run-length data: two bytes cover at most 255 pixels.
        if (width * height / 255 / 64 > data)
            fail(TRUNCATED);
    }
    // Reading the header moved the position, and the image reader must start at the beginning of
    // the file.
    if (!file.seek(0))
        fail(file.errorString().toStdString());
}

Picture decode_bmp(QFile& file) {
    check_bmp_header(file);
    static std::once_flag raise_limit;
    // The limit is shared by the whole process. call_once sets it in the first thread that gets
    // here and makes others wait until that is done.
    std::call_once(raise_limit, [] {
        // Qt refuses pictures above 128 MB by default; our own limit is checked above.
        const int needed = static_cast<int>(MAX_PIXELS * 4 / (1024 * 1024)) + 64;
        if (QImageReader::allocationLimit() < needed)
            QImageReader::setAllocationLimit(needed);
    });
    QImageReader reader(&file, "bmp");
    // Keeps Qt from rotating the picture on its own; pixels leave here in stored order.
    reader.setAutoTransform(false);
    QImage image = reader.read();
    if (image.isNull())
        fail(reader.errorString().toStdString());
    const bool alpha = image.hasAlphaChannel();
    // Fixes the byte order to R, G, B and optionally A, whatever the file used, to match the two
    // layouts passed below. Grey bitmaps come out as RGB too.
    image.convertTo(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    Picture picture = make_picture(image.width(), image.height(), 3);
    for (int y = 0; y < image.height(); ++y) {
        // QImage pads its rows to four bytes, the picture does not: a row of 5 RGB pixels takes 16
        // bytes there and 15 here. Hence the conversion row by row.
        std::uint8_t* out = picture.pixels.get() + static_cast<std::size_t>(y) * image.width() * 3;
        convert_pixels(alpha ? Layout::rgba : Layout::rgb, image.constScanLine(y), out,
                       static_cast<std::size_t>(image.width()));
    }
    return picture;
}

}  // namespace

Picture decode_photo(const std::filesystem::path& photo, const DecodeOptions& options) {
    OpenFile open(photo);
    QFile& file = open.get();
    std::uint8_t head[8] = {};
    const qint64 got = file.read(reinterpret_cast<char*>(head), sizeof head);
    // A negative count is a read error, whereas a short file just gives a small count. The
    // comparisons below test that count before relying on the bytes.
    if (got < 0)
        fail(file.errorString().toStdString());
    // The decoders expect the file at its start, signature included.
    if (!file.seek(0))
        fail(file.errorString().toStdString());
    if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
        return decode_jpeg(file, options);
    }
    static const std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got == 8 && std::memcmp(head, png_signature, 8) == 0)
        return decode_png(file);
    // II marks little-endian and MM big-endian files, which puts the version number in byte 2 or
    // byte 3. 42 is classic TIFF and 43 is BigTIFF.
    if (got >= 4 &&
        ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
         (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)))) {
        return decode_tiff(file);
    }
    if (got >= 2 && head[0] == 'B' && head[1] == 'M')
        return decode_bmp(file);
    // An empty file is reported as truncated; anything else that matches no signature is reported
    // as unsupported.
    fail(got == 0 ? TRUNCATED : UNSUPPORTED);
}

}  // namespace tiltora::detail
