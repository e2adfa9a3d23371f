/*
 * Builds RGB pictures in memory, converts them to and from image files, and turns them for
 * comparison. Saving and loading both pick a codec by the lower-cased file extension, and every
 * decoder ends in the same layout: rows from the top down, three bytes a pixel, no padding. That
 * shared layout is what lets pictures from different formats be compared byte by byte. EXIF
 * orientations and clockwise turns share one path, oriented(), which composes them from a
 * transposition and mirrorings. Failures reported by the image libraries become std::runtime_error
 * after the library's own resources are released.
 */
#include "tests/support/pictures.h"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "engine/metadata/exif.h"
#include "engine/turn/jpeg_tag.h"
#include "tests/support/sandbox.h"

namespace tiltora::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Widening w first makes the whole size computation run in std::size_t rather than int. The grey
// value fills all three channels.
RgbPicture::RgbPicture(int w, int h, int grey)
    : width(w), height(h), rgb(std::size_t(w) * h * 3, static_cast<std::uint8_t>(grey)) {}

// Coordinates are not checked here: x must be in 0..width-1 and y in 0..height-1. fill() clips
// before it calls this.
void RgbPicture::set(int x, int y, int r, int g, int b) {
    std::uint8_t* p = at(x, y);
    p[0] = static_cast<std::uint8_t>(r);
    p[1] = static_cast<std::uint8_t>(g);
    p[2] = static_cast<std::uint8_t>(b);
}

void RgbPicture::fill(int x, int y, int w, int h, int grey) {
    // The clipping keeps set() within bounds. With x = -2, w = 5 and a picture 10 wide, the
    // columns run from 0 to 2.
    for (int row = std::max(y, 0); row < std::min(y + h, height); ++row) {
        for (int col = std::max(x, 0); col < std::min(x + w, width); ++col)
            set(col, row, grey, grey, grey);
    }
}

namespace {

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct TjFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Tj = std::unique_ptr<void, TjFree>;

Bytes encode_jpeg(const RgbPicture& picture, int quality) {
    const Tj handle(tjInitCompress());
    // A null buffer of size 0 makes TurboJPEG allocate the output itself, so it has to be released
    // with tjFree().
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle.get(), picture.rgb.data(), picture.width, picture.width * 3,
                               picture.height, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
    Bytes bytes;
    // The data is copied out before the buffer is freed, and the throw waits until after tjFree()
    // so that a failure does not leak it.
    if (rc == 0)
        bytes.assign(out, out + size);
    tjFree(out);
    if (rc != 0)
        throw std::runtime_error(std::string("TurboJPEG: ") + tjGetErrorStr2(handle.get()));
    return bytes;
}

Bytes encode_png(const RgbPicture& picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGB;
    // The first call, with no buffer, only reports how many bytes are needed; the second one
    // writes them. The final resize() follows the size the second call reports. A row stride of 0
    // means rows without padding, as rgb holds them.
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.rgb.data(), 0, nullptr))
        throw std::runtime_error(std::string("libpng: ") + image.message);
    Bytes bytes(size);
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.rgb.data(), 0, nullptr))
        throw std::runtime_error(std::string("libpng: ") + image.message);
    bytes.resize(size);
    return bytes;
}

// Low byte first, as BMP stores its numbers: 0x1234 becomes 34 12. Bits above the low 16 are
// dropped.
void put16(Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put32(Bytes& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

Bytes encode_bmp(const RgbPicture& picture) {
    // BMP rows are padded to a multiple of 4 bytes. For width 5, 15 + 3 = 18, and clearing the two
    // low bits gives 16.
    const std::uint32_t stride = (static_cast<std::uint32_t>(picture.width) * 3 + 3) & ~3u;
    const std::uint32_t pixels = stride * static_cast<std::uint32_t>(picture.height);
    Bytes out{'B', 'M'};
    // The 14-byte file header and the 40-byte info header make 54, the offset at which the pixels
    // start. The order of these writes fixes the field positions that decode_bmp() reads: pixel
    // offset at 10, width at 18, height at 22, bits at 28 and compression at 30.
    put32(out, 54 + pixels);
    put32(out, 0);
    put32(out, 54);
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(picture.width));
    put32(out, static_cast<std::uint32_t>(picture.height));
    put16(out, 1);
    put16(out, 24);
    put32(out, 0);
    put32(out, pixels);
    put32(out, 2835);
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    // The positive height written above declares the rows bottom-up, so the last row goes out
    // first.
    for (int y = picture.height - 1; y >= 0; --y) {
        const std::size_t start = out.size();
        for (int x = 0; x < picture.width; ++x) {
            const std::uint8_t* p = picture.at(x, y);
            // BMP stores a pixel as blue, green, red.
            out.insert(out.end(), {p[2], p[1], p[0]});
        }
        // Fills the row with zeros up to the stride; for width 5 that is one byte after the 15 of
        // pixel data.
        out.resize(start + stride, 0);
    }
    return out;
}

Bytes encode_tiff(const RgbPicture& picture) {
    // libtiff writes to a named file here, so the picture goes through a folder that is removed
    // once the bytes have been read back.
    const Sandbox work;
    const fs::path file = work / "picture.tif";
#ifdef _WIN32
    TIFF* tiff = TIFFOpenW(file.wstring().c_str(), "w");
#else
    TIFF* tiff = TIFFOpen(file.c_str(), "w");
#endif
    if (!tiff)
        throw std::runtime_error("libtiff cannot write " + file.string());
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(picture.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(picture.height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Taller pictures are split into several strips: 40 rows give strips of 16, 16 and 8.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    // A failed row ends the loop instead of throwing at once, so that TIFFClose() is reached on
    // both paths.
    bool ok = true;
    for (int y = 0; y < picture.height && ok; ++y) {
        ok = TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(picture.at(0, y)),
                               static_cast<std::uint32_t>(y), 0) == 1;
    }
    // Closing writes out what libtiff still buffers and the file's directory, so read_bytes() must
    // come after it.
    TIFFClose(tiff);
    if (!ok)
        throw std::runtime_error("libtiff cannot write " + file.string());
    return read_bytes(file);
}

RgbPicture decode_jpeg(const Bytes& bytes) {
    const Tj handle(tjInitDecompress());
    int width = 0, height = 0, subsamp = 0, colourspace = 0;
    if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsamp,
                            &colourspace) != 0)
        throw std::runtime_error(std::string("TurboJPEG: ") + tjGetErrorStr2(handle.get()));
    // The header has to be read first, since it gives the size of the buffer that tjDecompress2()
    // fills.
    RgbPicture picture(width, height);
    if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), picture.rgb.data(), width,
                      width * 3, height, TJPF_RGB, 0) != 0)
        throw std::runtime_error(std::string("TurboJPEG: ") + tjGetErrorStr2(handle.get()));
    return picture;
}

RgbPicture decode_png(const Bytes& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        throw std::runtime_error(std::string("libpng: ") + image.message);
    // Set between the two read steps: it asks libpng to convert whatever the file stores to 8-bit
    // RGB, which is the three bytes a pixel that the buffer below has room for.
    image.format = PNG_FORMAT_RGB;
    RgbPicture picture(static_cast<int>(image.width), static_cast<int>(image.height));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr))
        throw std::runtime_error(std::string("libpng: ") + image.message);
    return picture;
}

RgbPicture decode_tiff(const fs::path& path) {
#ifdef _WIN32
    TIFF* tiff = TIFFOpenW(path.wstring().c_str(), "r");
#else
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
#endif
    if (!tiff)
        throw std::runtime_error("libtiff cannot read " + path.string());
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    std::vector<std::uint32_t> rgba(std::size_t(width) * height);
    // Asking for a top-left origin gives the rows from the top down; the plain TIFFReadRGBAImage()
    // starts at the bottom. Each element packs one pixel, whose alpha is dropped below.
    const int ok =
        TIFFReadRGBAImageOriented(tiff, width, height, rgba.data(), ORIENTATION_TOPLEFT, 0);
    TIFFClose(tiff);
    if (!ok)
        throw std::runtime_error("libtiff cannot decode " + path.string());
    RgbPicture picture(static_cast<int>(width), static_cast<int>(height));
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        picture.rgb[i * 3] = static_cast<std::uint8_t>(TIFFGetR(rgba[i]));
        picture.rgb[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(rgba[i]));
        picture.rgb[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(rgba[i]));
    }
    return picture;
}

// Does no bounds check: at + 3 must be a valid index. decode_bmp() requires 54 bytes first, and
// its last header read ends at byte 33.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

// Uncompressed 24- and 32-bit pictures, bottom-up or top-down: what tests write and what a turn
// of them keeps.
RgbPicture decode_bmp(const Bytes& b) {
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M')
        throw std::runtime_error("not a BMP file");
    const std::uint32_t offset = get32(b, 10);
    const int width = static_cast<int>(get32(b, 18));
    // The sign carries the row order: a positive height means bottom-up rows, a negative one
    // top-down.
    const int stored_height = static_cast<int>(get32(b, 22));
    const int bits = b[28] | b[29] << 8;
    const std::uint32_t compression = get32(b, 30);
    // Compression 0 is plain pixels and 3 adds channel masks; the loop below takes blue, green,
    // red order for both.
    if ((bits != 24 && bits != 32) || (compression != 0 && compression != 3) || width <= 0)
        throw std::runtime_error("a BMP layout these tests do not read");
    const int height = std::abs(stored_height);
    // The same rounding as in encode_bmp(), for both depths: width 5 takes 16 bytes a row at 24
    // bits and 20 at 32 bits.
    const std::size_t stride = (std::size_t(width) * bits / 8 + 3) & ~std::size_t{3};
    if (offset + stride * height > b.size())
        throw std::runtime_error("truncated BMP file");
    RgbPicture picture(width, height);
    for (int y = 0; y < height; ++y) {
        // For a bottom-up picture of height 3, y = 0 reads stored row 2.
        const int row = stored_height > 0 ? height - 1 - y : y;
        const std::uint8_t* p = b.data() + offset + stride * row;
        // Stepping by bits / 8 passes over the fourth byte of a 32-bit pixel.
        for (int x = 0; x < width; ++x, p += bits / 8)
            picture.set(x, y, p[2], p[1], p[0]);
    }
    return picture;
}

// Pixel (x, y) moves to (y, x), so the sides swap: a 4 by 2 picture becomes 2 by 4.
RgbPicture transposed(const RgbPicture& in) {
    RgbPicture out(in.height, in.width);
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x)
            std::memcpy(out.at(y, x), in.at(x, y), 3);
    }
    return out;
}

RgbPicture mirrored(const RgbPicture& in, bool left_right) {
    RgbPicture out(in.width, in.height);
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            // Works backwards from each target pixel to its source. In a row of 4, mirrored left
            // to right, x = 0 reads column 3.
            const int sx = left_right ? in.width - 1 - x : x;
            const int sy = left_right ? y : in.height - 1 - y;
            std::memcpy(out.at(x, y), in.at(sx, sy), 3);
        }
    }
    return out;
}

// What a viewer does to stored pixels tagged with EXIF Orientation `orientation`.
RgbPicture oriented(const RgbPicture& in, int orientation) {
    // Cases 5 to 8 swap the sides. The transposition comes first there, so the mirrorings act on
    // the new width and height.
    switch (orientation) {
        case 2:
            return mirrored(in, true);
        case 3:
            // Mirroring along both axes is a half turn.
            return mirrored(mirrored(in, true), false);
        case 4:
            return mirrored(in, false);
        case 5:
            return transposed(in);
        case 6:
            // A quarter turn clockwise: the transposition leaves the top left pixel in place, and
            // the mirroring takes it to the top right.
            return mirrored(transposed(in), true);
        case 7:
            return mirrored(mirrored(transposed(in), true), false);
        case 8:
            // A quarter turn anticlockwise: the top left pixel ends at the bottom left.
            return mirrored(transposed(in), false);
        default:
            // Covers 1, the upright case, and any value outside 1 to 8.
            return in;
    }
}

}  // namespace

Bytes encode_picture(const RgbPicture& picture, const std::string& extension, int jpeg_quality) {
    const std::string ext = lower(extension);
    if (ext == ".jpg" || ext == ".jpeg")
        return encode_jpeg(picture, jpeg_quality);
    if (ext == ".png")
        return encode_png(picture);
    if (ext == ".tif" || ext == ".tiff")
        return encode_tiff(picture);
    if (ext == ".bmp")
        return encode_bmp(picture);
    throw std::runtime_error("no picture format for " + extension);
}

void save_picture(const fs::path& path, const RgbPicture& picture, int jpeg_quality) {
    // Encoding is complete before write_bytes() opens the path, so an unsupported extension throws
    // without touching an existing file.
    write_bytes(path, encode_picture(picture, path.extension().string(), jpeg_quality));
}

RgbPicture load_picture(const fs::path& path, bool upright) {
    // The bytes are needed for TIFF too, although decode_tiff() opens the path itself, because the
    // orientation is read from them.
    const Bytes bytes = read_bytes(path);
    const std::string ext = lower(path.extension().string());
    RgbPicture picture;
    if (ext == ".jpg" || ext == ".jpeg") {
        picture = decode_jpeg(bytes);
    } else if (ext == ".png") {
        picture = decode_png(bytes);
    } else if (ext == ".tif" || ext == ".tiff") {
        picture = decode_tiff(path);
    } else if (ext == ".bmp") {
        picture = decode_bmp(bytes);
    } else {
        throw std::runtime_error("no picture format for " + path.string());
    }
    return upright ? oriented(picture, exif::orientation_of(bytes)) : picture;
}

RgbPicture turned_picture(const RgbPicture& picture, int correction) {
    // Uses the EXIF codes whose display turn equals the correction. Values not listed, 0 among
    // them, return an unchanged copy.
    switch (correction) {
        case 90:
            return oriented(picture, 6);
        case 180:
            return oriented(picture, 3);
        case -90:
        case 270:
            return oriented(picture, 8);
        default:
            return picture;
    }
}

RgbPicture asymmetric_picture(int width, int height) {
    RgbPicture image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // In a 30 by 40 picture the block covers columns 0 to 9 and rows 0 to 9. Below a width
            // of 3 or a height of 4 the division gives 0 and there is no block.
            const bool mark = x < width / 3 && y < height / 4;
            // The gradients stay below 255, since x < width and y < height: at width 100 the last
            // column has red 252.
            image.set(x, y, mark ? 250 : 255 * x / width, mark ? 250 : 255 * y / height, 60);
        }
    }
    return image;
}

bool same_scan(const std::vector<std::uint8_t>& original, const std::vector<std::uint8_t>& turned) {
    const auto a = jpeg_tag::read_header(original);
    const auto b = jpeg_tag::read_header(turned);
    // The lengths are compared first because std::equal() takes its length from the original alone
    // and would otherwise run past the end of a shorter turned file.
    return a && b && original.size() - a->scan == turned.size() - b->scan &&
           std::equal(original.begin() + static_cast<std::ptrdiff_t>(a->scan), original.end(),
                      turned.begin() + static_cast<std::ptrdiff_t>(b->scan));
}

}  // namespace tiltora::test
