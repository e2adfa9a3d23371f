// BMP, PNG and TIFF turns: decoded with Qt in the stored pixel layout, turned by exact
// transposition and encoded again in the format that the extension names.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTransform>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/decode.h"
#include "engine/exif.h"
#include "engine/platform.h"
#include "engine/replace.h"
#include "engine/rotate.h"

namespace fs = std::filesystem;

namespace tiltora {

namespace {

constexpr std::string_view MULTI_PAGE_MESSAGE =
    "This TIFF file holds more than one page, and turning it would lose pages.";
constexpr std::string_view SUB_IMAGES_MESSAGE =
    "This TIFF file holds further pictures (such as thumbnails or layers), which turning it "
    "would lose.";

// zlib level 1: about five times faster than the default level 6 on a 12-megapixel photo, for
// a file about a tenth larger; pixels and layout are the same.
constexpr int PNG_ZLIB_LEVEL = 1;

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

QByteArray writer_format(const fs::path& path) {
    std::string ext = lower_extension(path);
    if (ext == ".bmp")
        return "bmp";
    if (ext == ".png")
        return "png";
    if (ext == ".tif" || ext == ".tiff")
        return "tiff";
    throw std::runtime_error("Not a BMP, PNG or TIFF file name: " + path.filename().string());
}

// Qt's QImageIOHandler::Quality for PNG is a zlib level in disguise: level = (100 - q) * 9 / 91.
constexpr int png_quality_for_level(int level) {
    return 100 - (level * 91 + 8) / 9;
}
static_assert((100 - png_quality_for_level(PNG_ZLIB_LEVEL)) * 9 / 91 == PNG_ZLIB_LEVEL);

int qt_allocation_limit_mb() {
    // Room for the largest picture the strict reader accepts, at 8 bytes a pixel (16-bit RGBA).
    return static_cast<int>(detail::MAX_PIXELS * 8 / (1024 * 1024) + 1);
}

// Does IFD0 of a TIFF carry the SubIFDs tag (330)? Offsets are checked against the buffer.
bool has_sub_ifds(std::span<const std::uint8_t> b) {
    if (b.size() < 8)
        return false;
    const bool little = b[0] == 'I';
    auto u16 = [&](std::size_t at) -> std::uint64_t {
        return little ? b[at] | (b[at + 1] << 8) : (b[at] << 8) | b[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint64_t {
        return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
    };
    auto u64 = [&](std::size_t at) -> std::uint64_t {
        return little ? u32(at) | (u32(at + 4) << 32) : (u32(at) << 32) | u32(at + 4);
    };
    const bool big = u16(2) == 43;
    std::uint64_t ifd = big ? (b.size() >= 16 ? u64(8) : 0) : u32(4);
    const std::uint64_t count_size = big ? 8 : 2;
    const std::uint64_t entry_size = big ? 20 : 12;
    if (ifd == 0 || ifd > b.size() || b.size() - ifd < count_size)
        return false;
    const std::uint64_t count = big ? u64(ifd) : u16(ifd);
    const std::uint64_t first = ifd + count_size;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = first + i * entry_size;
        if (at > b.size() || b.size() - at < entry_size)
            return false;
        if (u16(at) == 330)
            return true;
    }
    return false;
}

QImage apply_orientation(const QImage& image, int orientation) {
    switch (orientation) {
        case 2:
            return image.mirrored(true, false);
        case 3:
            return image.transformed(QTransform().rotate(180));
        case 4:
            return image.mirrored(false, true);
        case 5:
            return image.transformed(QTransform().rotate(90)).mirrored(true, false);
        case 6:
            return image.transformed(QTransform().rotate(90));
        case 7:
            return image.transformed(QTransform().rotate(270)).mirrored(true, false);
        case 8:
            return image.transformed(QTransform().rotate(270));
        default:
            return image;
    }
}

QImage apply_correction(const QImage& image, int correction) {
    switch (correction) {
        case 90:
        case 180:
        case -90:
            return image.transformed(QTransform().rotate(correction));
        default:
            return image;
    }
}

// Qt's quarter and half turns leave the bytes (and, below 8 bits per pixel, the bits) past the
// last pixel of each row uninitialised, and its BMP and TIFF writers copy rows whole: without this
// the written file would carry stray memory and differ from one turn of the same photo to the next.
void clear_row_padding(QImage& image) {
    if (image.isNull())
        return;
    const qsizetype used_bits = static_cast<qsizetype>(image.width()) * image.depth();
    const qsizetype full_bytes = used_bits / 8;
    const int spare_bits = static_cast<int>(used_bits % 8);
    const qsizetype line = image.bytesPerLine();
    const bool lsb_first = image.format() == QImage::Format_MonoLSB;
    for (int y = 0; y < image.height(); ++y) {
        uchar* row = image.scanLine(y);
        qsizetype from = full_bytes;
        if (spare_bits != 0) {
            // Keep the used bits of the last partial byte, clear the rest.
            const auto keep =
                static_cast<uchar>(lsb_first ? (1u << spare_bits) - 1u : 0xFFu << (8 - spare_bits));
            row[from] = static_cast<uchar>(row[from] & keep);
            ++from;
        }
        if (from < line)
            std::memset(row + from, 0, static_cast<std::size_t>(line - from));
    }
}

QImage read_stored(const std::vector<std::uint8_t>& bytes) {
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QByteArray format = QImageReader::imageFormat(&buffer);
    buffer.seek(0);
    // Qt only counts a TIFF's pages when it is told the file is a TIFF.
    QImageReader reader(&buffer, format);
    reader.setAutoTransform(false);  // the orientation is applied from the EXIF below
    reader.setAllocationLimit(qt_allocation_limit_mb());
    if (format == "tiff") {
        if (reader.imageCount() != 1)
            throw std::runtime_error(std::string(MULTI_PAGE_MESSAGE));
        if (has_sub_ifds(bytes))
            throw std::runtime_error(std::string(SUB_IMAGES_MESSAGE));
    }
    QImage image = reader.read();
    if (image.isNull())
        throw std::runtime_error(reader.errorString().toStdString());
    return image;
}

std::vector<std::uint8_t> encode(const QImage& image, const QByteArray& format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (format == "tiff")
        writer.setCompression(1);  // LZW
    if (format == "png")
        writer.setQuality(png_quality_for_level(PNG_ZLIB_LEVEL));
    if (!writer.write(image))
        throw std::runtime_error(writer.errorString().toStdString());
    return {out.begin(), out.end()};
}

void verify_picture(const fs::path& file, const QByteArray& format, QSize expected) {
    std::vector<std::uint8_t> bytes = read_whole_file(file);
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAllocationLimit(qt_allocation_limit_mb());
    QImage image = reader.read();
    if (image.isNull())
        throw std::runtime_error(reader.errorString().toStdString());
    if (image.size() != expected) {
        throw std::runtime_error(
            "The turned photo has the wrong size: " + std::to_string(image.width()) + " x " +
            std::to_string(image.height()) + " instead of " + std::to_string(expected.width()) +
            " x " + std::to_string(expected.height()) + ".");
    }
}

}  // namespace

void rotate_nonjpeg_in_place(const fs::path& path, int correction,
                             const platform::FileIdentity* expected) {
    const QByteArray format = writer_format(path);
    const fs::path temp = detail::temp_sibling(path);

    // The classifier's strict reader refuses corrupt and truncated files (which Qt would turn
    // into a picture with a grey or black patch) and oversized ones. It reads by name only, so
    // it runs before the lock; the identity taken before it and checked again under the lock
    // (on POSIX, a file renamed away and back has a new change time) ties what it read to what is
    // turned.
    if (expected != nullptr && platform::file_identity(path) != *expected) {
        throw std::runtime_error(std::string(PHOTO_CHANGED_MESSAGE));
    }
    (void)detail::decode_photo(path);

    // Held until the rename is done: the temporary sibling is then only ever written by the
    // one turn of this photo that holds the lock.
    const platform::LockedFile photo(path);
    check_unchanged(photo, path, expected);
    QImage picture;
    {
        const std::vector<std::uint8_t> bytes = photo.read_all();
        remove_leftover(temp);
        picture = read_stored(bytes);
        picture = apply_orientation(picture, exif::orientation_of(bytes));
    }
    picture = apply_correction(picture, correction);
    clear_row_padding(picture);
    const QSize size = picture.size();
    const std::vector<std::uint8_t> encoded = encode(picture, format);
    picture = QImage();

    write_and_replace(path, temp, encoded, [&](const fs::path& file) {
        verify_picture(file, format, size);
        // The lock keeps out other turns, not other programs: one that saved the photo
        // meanwhile keeps its version.
        check_unchanged(photo, path, expected);
    });
}

}  // namespace tiltora
