// Lossless JPEG turns with TurboJPEG's transform: the DCT coefficients are rearranged, never
// decoded to pixels and compressed again.
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/constants.h"
#include "engine/exif.h"
#include "engine/photo_impl.h"
#include "engine/platform.h"
#include "engine/replace.h"
#include "engine/rotate.h"
#include "engine/xmp.h"

namespace fs = std::filesystem;

namespace tiltora {

bool HAVE_JPEGTRAN = false;

namespace detail {

namespace {

using NativeChar = fs::path::value_type;

std::uint32_t unit_value(NativeChar unit) {
    return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<NativeChar>>(unit));
}

// Bytes of the unit in UTF-8. A name within NAME_MAX_UNITS bytes of UTF-8 is also within that
// many UTF-16 units, so it fits NTFS as well as the byte-counting file systems that Windows
// reaches through network shares (and Wine through its host).
std::size_t utf8_bytes(NativeChar unit) {
    if constexpr (sizeof(NativeChar) == 1) {
        return 1;
    } else {
        const std::uint32_t u = unit_value(unit);
        return u < 0x80 ? 1 : u < 0x800 ? 2 : (u >= 0xD800 && u <= 0xDFFF) ? 2 : 3;
    }
}

std::size_t utf8_bytes(const fs::path::string_type& text) {
    std::size_t bytes = 0;
    for (const NativeChar unit : text)
        bytes += utf8_bytes(unit);
    return bytes;
}

// Whether a cut before this unit would split a character: a UTF-8 continuation byte, or the
// second half of a UTF-16 surrogate pair.
bool continues_character(NativeChar unit) {
    const std::uint32_t u = unit_value(unit);
    return sizeof(NativeChar) == 1 ? (u & 0xC0u) == 0x80u : (u >= 0xDC00u && u <= 0xDFFFu);
}

}  // namespace

fs::path temp_sibling(const fs::path& photo) {
    using String = fs::path::string_type;
    const fs::path name = photo.filename();
    String stem = name.stem().native();
    const String extension = name.extension().native();
    const String marker = fs::path(".__kvturn_tmp__").native();
    if (utf8_bytes(stem) + utf8_bytes(marker) + utf8_bytes(extension) > platform::NAME_MAX_UNITS) {
        // FNV-1a over the whole name's units: the same photo gets the same sibling, so a leftover
        // of an interrupted turn is found again.
        std::uint32_t hash = 2166136261u;
        for (const NativeChar unit : name.native())
            hash = (hash ^ unit_value(unit)) * 16777619u;
        char digits[10];
        std::snprintf(digits, sizeof digits, "~%08x", static_cast<unsigned>(hash));
        const String tag = fs::path(digits).native();
        const std::size_t fixed = utf8_bytes(marker) + utf8_bytes(extension) + utf8_bytes(tag);
        const std::size_t room =
            platform::NAME_MAX_UNITS - std::min(platform::NAME_MAX_UNITS, fixed);
        std::size_t cut = 0;
        for (std::size_t used = 0; cut < stem.size() && used + utf8_bytes(stem[cut]) <= room; ++cut)
            used += utf8_bytes(stem[cut]);
        while (cut > 0 && cut < stem.size() && continues_character(stem[cut]))
            --cut;
        stem.resize(cut);
        stem += tag;
    }
    return photo.parent_path() / fs::path(stem + marker + extension);
}

void lock_photo(std::optional<platform::LockedFile>& slot, const fs::path& photo) {
    try {
        slot.emplace(photo);
    } catch (const platform::FileInUse&) {
        throw std::runtime_error(std::string(PHOTO_IN_USE_MESSAGE));
    }
}

}  // namespace detail

bool is_temp_sibling(const fs::path& file_name) {
    using String = fs::path::string_type;
    const String stem = file_name.filename().stem().native();
    const String marker = fs::path(".__kvturn_tmp__").native();
    return !file_name.filename().extension().empty() && stem.size() >= marker.size() &&
           stem.compare(stem.size() - marker.size(), marker.size(), marker) == 0;
}

namespace {

constexpr std::string_view TRAILING_DATA_MESSAGE =
    "This JPEG file holds more data after its picture (such as a second picture or a video), "
    "which turning it would lose.";

struct TjHandleDeleter {
    void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjHandleDeleter>;

struct TjBufferDeleter {
    void operator()(unsigned char* buffer) const noexcept { tjFree(buffer); }
};
using TjBuffer = std::unique_ptr<unsigned char, TjBufferDeleter>;

TjHandle make_transformer() {
    TjHandle handle(tjInitTransform());
    if (!handle) {
        throw std::runtime_error(tjGetErrorStr2(nullptr));
    }
    return handle;
}

[[noreturn]] void throw_tj(const TjHandle& handle) {
    throw std::runtime_error(tjGetErrorStr2(handle.get()));
}

// The eight symmetries of a rectangle as integer matrices acting on centred pixel coordinates
// (x to the right, y downwards): composing two of them is a matrix product, so the EXIF
// orientation and the correction become one transform, trimmed once.
using Matrix = std::array<int, 4>;  // row-major 2 x 2

struct Op {
    int tjxop;
    Matrix m;
};

constexpr std::array<Op, 8> OPS{{
    {TJXOP_NONE, {1, 0, 0, 1}},
    {TJXOP_HFLIP, {-1, 0, 0, 1}},
    {TJXOP_VFLIP, {1, 0, 0, -1}},
    {TJXOP_TRANSPOSE, {0, 1, 1, 0}},
    {TJXOP_TRANSVERSE, {0, -1, -1, 0}},
    {TJXOP_ROT90, {0, -1, 1, 0}},
    {TJXOP_ROT180, {-1, 0, 0, -1}},
    {TJXOP_ROT270, {0, 1, -1, 0}},
}};

constexpr Matrix multiply(const Matrix& a, const Matrix& b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3]};
}

constexpr const Op& op_of(int tjxop) {
    for (const Op& op : OPS) {
        if (op.tjxop == tjxop) {
            return op;
        }
    }
    return OPS[0];
}

constexpr const Op& op_of(const Matrix& m) {
    for (const Op& op : OPS) {
        if (op.m == m) {
            return op;
        }
    }
    return OPS[0];
}

// What a viewer does to the stored pixels for each EXIF Orientation value.
constexpr int orientation_op(int orientation) {
    switch (orientation) {
        case 2:
            return TJXOP_HFLIP;
        case 3:
            return TJXOP_ROT180;
        case 4:
            return TJXOP_VFLIP;
        case 5:
            return TJXOP_TRANSPOSE;
        case 6:
            return TJXOP_ROT90;
        case 7:
            return TJXOP_TRANSVERSE;
        case 8:
            return TJXOP_ROT270;
        default:
            return TJXOP_NONE;
    }
}

constexpr int correction_op(int correction) {
    switch (correction) {
        case 90:
            return TJXOP_ROT90;
        case 180:
            return TJXOP_ROT180;
        case -90:
        case 270:
            return TJXOP_ROT270;
        default:
            return TJXOP_NONE;
    }
}

// First the orientation, then the correction.
constexpr int compose(int first, int then) {
    return op_of(multiply(op_of(then).m, op_of(first).m)).tjxop;
}

constexpr bool swaps_axes(int tjxop) {
    return op_of(tjxop).m[0] == 0;
}

struct Header {
    int width = 0;
    int height = 0;
    int subsamp = 0;
    int colorspace = 0;
};

Header read_header(const TjHandle& handle, std::span<const std::uint8_t> jpeg) {
    Header h;
    if (tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &h.width, &h.height, &h.subsamp,
                            &h.colorspace) != 0) {
        throw_tj(handle);
    }
    return h;
}

struct Trim {
    int width = 0;
    int height = 0;
    // An edge that the transform moves is shorter than one iMCU: TJXOPT_TRIM cannot trim it and
    // the transform would misplace the blocks, which no lossless transform can help.
    bool impossible = false;
};

// The size TJXOPT_TRIM gives: an edge that the transform moves loses its partial iMCU.
Trim trimmed_size(int tjxop, const Header& in) {
    int mcu_w = tjMCUWidth[in.subsamp];
    int mcu_h = tjMCUHeight[in.subsamp];
    int w = in.width;
    int h = in.height;
    if (swaps_axes(tjxop)) {
        std::swap(w, h);
        std::swap(mcu_w, mcu_h);
    }
    bool trim_width = tjxop == TJXOP_HFLIP || tjxop == TJXOP_TRANSVERSE || tjxop == TJXOP_ROT90 ||
                      tjxop == TJXOP_ROT180;
    bool trim_height = tjxop == TJXOP_VFLIP || tjxop == TJXOP_TRANSVERSE || tjxop == TJXOP_ROT180 ||
                       tjxop == TJXOP_ROT270;
    Trim out{w, h, false};
    if (trim_width && w % mcu_w != 0) {
        out.impossible = out.impossible || w < mcu_w;
        out.width = w / mcu_w * mcu_w;
    }
    if (trim_height && h % mcu_h != 0) {
        out.impossible = out.impossible || h < mcu_h;
        out.height = h / mcu_h * mcu_h;
    }
    return out;
}

struct Transformed {
    TjBuffer data;
    unsigned long size = 0;
    std::vector<std::uint8_t> rebuilt;  // when the metadata was rewritten: the whole file
    std::span<std::uint8_t> bytes() {
        return rebuilt.empty() ? std::span<std::uint8_t>{data.get(), size}
                               : std::span<std::uint8_t>{rebuilt};
    }
};

Transformed transform(const TjHandle& handle, std::span<const std::uint8_t> jpeg, int tjxop,
                      int options = TJXOPT_TRIM) {
    tjtransform xform{};
    xform.op = tjxop;
    // Markers are copied (no TJXOPT_COPYNONE). A truncated or damaged file must fail here
    // rather than be turned with a grey patch, hence STOPONWARNING.
    xform.options = options;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    int rc = tjTransform(handle.get(), jpeg.data(), jpeg.size(), 1, &out, &out_size, &xform,
                         TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS);
    Transformed result{TjBuffer(out), out_size, {}};
    if (rc != 0) {
        throw_tj(handle);
    }
    return result;
}

// Offset just past the EOI that ends the first picture, or nullopt when the marker structure
// cannot be followed to it.
std::optional<std::size_t> end_of_picture(std::span<const std::uint8_t> b) {
    std::size_t n = b.size();
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) {
        return std::nullopt;
    }
    std::size_t i = 2;
    while (i + 1 < n) {
        if (b[i] != 0xFF) {
            return std::nullopt;
        }
        std::uint8_t m = b[i + 1];
        if (m == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (m == 0xD9) {
            return i + 2;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        if (i + 3 >= n) {
            return std::nullopt;
        }
        std::size_t length = (std::size_t{b[i + 2]} << 8) | b[i + 3];
        i += 2 + length;
        if (m == 0xDA) {
            // Entropy-coded data: a 0xFF there is followed by 0x00 (stuffing) or a restart
            // marker; anything else starts the next marker.
            while (i + 1 < n &&
                   !(b[i] == 0xFF && b[i + 1] != 0x00 && !(b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7))) {
                ++i;
            }
        }
    }
    return std::nullopt;
}

bool has_trailing_data(std::span<const std::uint8_t> jpeg) {
    auto end = end_of_picture(jpeg);
    if (!end) {
        return false;
    }
    for (std::size_t i = *end; i < jpeg.size(); ++i) {
        // Zero and 0xFF padding after EOI is common and carries nothing.
        if (jpeg[i] != 0x00 && jpeg[i] != 0xFF) {
            return true;
        }
    }
    return false;
}

constexpr std::string_view EXIF_ID{"Exif\0\0", 6};
constexpr std::size_t MAX_SEGMENT_PAYLOAD = 0xFFFF - 2;

std::span<const std::uint8_t> id_bytes(std::string_view id) {
    return {reinterpret_cast<const std::uint8_t*>(id.data()), id.size()};
}

// What the turned file's metadata must say, for the check after writing.
struct MetadataPromise {
    exif::TurnedFrame frame;
    std::optional<std::uint32_t> pixel_x;          // EXIF PixelXDimension, where there is one
    std::optional<std::uint32_t> pixel_y;          // EXIF PixelYDimension
    std::optional<std::pair<int, int>> thumbnail;  // the turned thumbnail's size
};

// The JPEG's EXIF and XMP made to agree with the turn done to its picture (`turned`, whose
// markers TurboJPEG copied from the original): see rotate_jpeg_lossless_in_place. Works only on
// the copied segments; what cannot be followed is left as it was.
Transformed fix_metadata(Transformed turned, const TjHandle& handle, int tjxop,
                         const exif::TurnedFrame& frame, TurnOutcome& outcome,
                         MetadataPromise& promise) {
    std::span<const std::uint8_t> bytes = turned.bytes();
    struct Replacement {
        exif::JpegSegment segment;
        std::vector<std::uint8_t> payload;
    };
    std::vector<Replacement> replacements;
    if (auto app1 = exif::find_app1(bytes, id_bytes(EXIF_ID))) {
        if (auto facts = exif::read_facts(app1->payload)) {
            std::tie(promise.pixel_x, promise.pixel_y) =
                exif::turned_dimensions(facts->pixel_x, facts->pixel_y, frame);
        }
        const exif::ThumbnailTurner turn_thumbnail = [&](std::span<const std::uint8_t> thumbnail)
            -> std::optional<std::vector<std::uint8_t>> {
            // Exactly or not at all: a preview trimmed differently from the photo would not show
            // it.
            try {
                const Header h = read_header(handle, thumbnail);
                const Trim trim = trimmed_size(tjxop, h);
                if (trim.impossible)
                    return std::nullopt;
                Transformed t = transform(handle, thumbnail, tjxop, TJXOPT_PERFECT);
                promise.thumbnail = std::pair(trim.width, trim.height);
                return std::vector<std::uint8_t>(t.bytes().begin(), t.bytes().end());
            } catch (const std::runtime_error&) {
                return std::nullopt;
            }
        };
        if (auto fixed = exif::turn_exif(app1->payload, frame, turn_thumbnail,
                                         MAX_SEGMENT_PAYLOAD - EXIF_ID.size())) {
            if (fixed->thumbnail_removed) {
                promise.thumbnail.reset();
                outcome.preview_removed = true;
            }
            std::vector<std::uint8_t> payload(EXIF_ID.begin(), EXIF_ID.end());
            payload.insert(payload.end(), fixed->tiff.begin(), fixed->tiff.end());
            replacements.push_back({*app1, std::move(payload)});
        }
    }
    if (auto app1 = exif::find_app1(bytes, id_bytes(xmp::JPEG_ID))) {
        const std::string_view packet(reinterpret_cast<const char*>(app1->payload.data()),
                                      app1->payload.size());
        if (auto fixed = xmp::turn_packet(packet, frame);
            fixed && fixed->size() + xmp::JPEG_ID.size() <= MAX_SEGMENT_PAYLOAD) {
            std::vector<std::uint8_t> payload(xmp::JPEG_ID.begin(), xmp::JPEG_ID.end());
            payload.insert(payload.end(), fixed->begin(), fixed->end());
            replacements.push_back({*app1, std::move(payload)});
        }
    }
    if (replacements.empty())
        return turned;
    std::sort(replacements.begin(), replacements.end(),
              [](const Replacement& a, const Replacement& b) {
                  return a.segment.start < b.segment.start;
              });
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size() + 1024);
    std::size_t at = 0;
    for (const Replacement& r : replacements) {
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(r.segment.start));
        const std::size_t length = r.payload.size() + 2;
        out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length & 0xFF)});
        out.insert(out.end(), r.payload.begin(), r.payload.end());
        at = r.segment.end;
    }
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    turned.data.reset();
    turned.rebuilt = std::move(out);
    return turned;
}

// The metadata of the file as read back says what the turn promised.
void verify_metadata(std::span<const std::uint8_t> data, const MetadataPromise& promise,
                     const TjHandle& handle) {
    const auto wrong = [](const char* what) {
        throw std::runtime_error(std::string("The turned photo did not read back as written (") +
                                 what + " differed), so the photo was left alone.");
    };
    if (auto app1 = exif::find_app1(data, id_bytes(EXIF_ID))) {
        if (auto facts = exif::read_facts(app1->payload)) {
            if (facts->orientation && *facts->orientation != 1)
                wrong("its EXIF orientation");
            if (facts->pixel_x != promise.pixel_x || facts->pixel_y != promise.pixel_y)
                wrong("its EXIF dimensions");
            if (promise.thumbnail) {
                if (!facts->thumbnail)
                    wrong("its preview");
                const Header h = read_header(handle, *facts->thumbnail);
                if (std::pair(h.width, h.height) != *promise.thumbnail)
                    wrong("its preview's size");
            }
        }
    }
    if (auto app1 = exif::find_app1(data, id_bytes(xmp::JPEG_ID))) {
        const xmp::Facts facts = xmp::read_facts(std::string_view(
            reinterpret_cast<const char*>(app1->payload.data()), app1->payload.size()));
        if (facts.orientation && *facts.orientation != "1")
            wrong("its XMP orientation");
    }
}

// The bytes a turn is to write: at the expected size, with its metadata as promised, and
// decoded at 1/8 scale, refusing any warning. Checked before they are written; the written file
// is then read back and must be these bytes exactly (verify_written).
void check_turned(std::span<const std::uint8_t> data, const MetadataPromise& promise) {
    TjHandle handle(tjInitDecompress());
    if (!handle) {
        throw std::runtime_error(tjGetErrorStr2(nullptr));
    }
    const int width = static_cast<int>(promise.frame.new_width);
    const int height = static_cast<int>(promise.frame.new_height);
    Header h = read_header(handle, data);
    if (h.width != width || h.height != height) {
        throw std::runtime_error("The turned photo has the wrong size: " + std::to_string(h.width) +
                                 " x " + std::to_string(h.height) + " instead of " +
                                 std::to_string(width) + " x " + std::to_string(height) + ".");
    }
    verify_metadata(data, promise, handle);
    int pf = (h.colorspace == TJCS_CMYK || h.colorspace == TJCS_YCCK) ? TJPF_CMYK : TJPF_GRAY;
    int sw = TJSCALED(h.width, (tjscalingfactor{1, 8}));
    int sh = TJSCALED(h.height, (tjscalingfactor{1, 8}));
    std::vector<unsigned char> pixels(static_cast<std::size_t>(sw) * sh * tjPixelSize[pf]);
    if (tjDecompress2(handle.get(), data.data(), data.size(), pixels.data(), sw, 0, sh, pf,
                      TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
        throw_tj(handle);
    }
}

// Reads the written file back: byte for byte what was meant (and checked by check_turned).
void verify_written(const fs::path& file, std::span<const std::uint8_t> meant) {
    const std::vector<std::uint8_t> data = read_whole_file(file);
    if (data.size() != meant.size() || !std::equal(data.begin(), data.end(), meant.begin()))
        throw std::runtime_error(
            "The turned photo did not read back as written, so the photo was left alone.");
}

// A 16 x 16 greyscale JPEG for the probe.
constexpr std::array<std::uint8_t, 172> PROBE_JPEG{
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c, 0x0a, 0x10,
    0x0e, 0x0d, 0x0e, 0x12, 0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18, 0x31, 0x23,
    0x25, 0x1d, 0x28, 0x3a, 0x33, 0x3d, 0x3c, 0x39, 0x33, 0x38, 0x37, 0x40, 0x48, 0x5c, 0x4e, 0x40,
    0x44, 0x57, 0x45, 0x37, 0x38, 0x50, 0x6d, 0x51, 0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x4d,
    0x71, 0x79, 0x70, 0x64, 0x78, 0x5c, 0x65, 0x67, 0x63, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x10,
    0x00, 0x10, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x15, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x06, 0xff, 0xc4, 0x00,
    0x16, 0x10, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x05, 0x42, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x9b,
    0x49, 0x22, 0x02, 0x49, 0x0f, 0xd2, 0x48, 0x80, 0x92, 0x4f, 0xff, 0xd9};

}  // namespace

bool probe_jpegtran() noexcept {
    bool works = false;
    try {
        TjHandle handle = make_transformer();
        Transformed turned = transform(handle, PROBE_JPEG, TJXOP_ROT90);
        Header h = read_header(handle, turned.bytes());
        works = h.width == 16 && h.height == 16;
    } catch (...) {
        works = false;
    }
    HAVE_JPEGTRAN = works;
    return works;
}

namespace detail {

// A JPEG's turn as computed from the bytes read: what is to be written and what it must read
// back as.
struct JpegTurn {
    Transformed result;
    TurnOutcome outcome;
    MetadataPromise promise;
};

std::shared_ptr<JpegTurn> compute_jpeg_turn(std::span<const std::uint8_t> original,
                                            int correction) {
    platform::keep_large_allocations();
    TjHandle handle = make_transformer();
    const Header header = read_header(handle, original);
    if (has_trailing_data(original)) {
        throw std::runtime_error(std::string(TRAILING_DATA_MESSAGE));
    }

    // The EXIF orientation first, then the correction, as one transform trimmed once.
    const auto tag = exif::find_in_jpeg(original);
    const int orientation = tag && tag->value >= 2 && tag->value <= 8 ? tag->value : 1;
    const int op = compose(orientation_op(orientation), correction_op(correction));
    const Trim trim = trimmed_size(op, header);
    if (trim.impossible) {
        throw std::runtime_error(std::string(JPEG_TOO_SMALL_MESSAGE));
    }
    Transformed result = transform(handle, original, op);

    const exif::TurnedFrame frame{static_cast<std::uint32_t>(header.width),
                                  static_cast<std::uint32_t>(header.height),
                                  static_cast<std::uint32_t>(trim.width),
                                  static_cast<std::uint32_t>(trim.height), swaps_axes(op)};
    auto turn = std::make_shared<JpegTurn>();
    turn->promise = MetadataPromise{frame, std::nullopt, std::nullopt, std::nullopt};
    turn->result = fix_metadata(std::move(result), handle, op, frame, turn->outcome, turn->promise);
    // Where the EXIF could not be followed far enough to be rewritten, its orientation still
    // must say "upright", or viewers would turn the picture again.
    if (auto out_tag = exif::find_in_jpeg(turn->result.bytes()); out_tag && out_tag->value != 1) {
        exif::write_value(turn->result.bytes(), *out_tag, 1);
    }
    check_turned(turn->result.bytes(), turn->promise);
    return turn;
}

std::size_t jpeg_turn_memory(std::span<const std::uint8_t> jpeg) noexcept {
    TjHandle handle(tjInitDecompress());
    if (!handle)
        return 0;
    Header header;
    try {
        header = read_header(handle, jpeg);
    } catch (const std::exception&) {
        return 0;
    }
    // The first component is whole; each further one has this share of its samples.
    double share = 1.0;
    switch (header.subsamp) {
        case TJSAMP_422:
        case TJSAMP_440:
            share = 0.5;
            break;
        case TJSAMP_420:
        case TJSAMP_411:
            share = 0.25;
            break;
        default:
            break;
    }
    const int cs = header.colorspace;
    const int components = cs == TJCS_GRAY ? 1 : (cs == TJCS_CMYK || cs == TJCS_YCCK) ? 4 : 3;
    // Two bytes a coefficient, in the picture read and in the picture turned, and the result.
    const double coefficients =
        static_cast<double>(header.width) * header.height * (1.0 + (components - 1) * share);
    return static_cast<std::size_t>(coefficients * 2 * 2) + jpeg.size();
}

TurnOutcome write_jpeg_turn(const fs::path& path, platform::LockedFile& photo, JpegTurn& turn,
                            const platform::FileIdentity* expected, ReplaceHooks* hooks) {
    const fs::path temp = detail::temp_sibling(path);
    remove_leftover(temp);
    const std::span<const std::uint8_t> meant = turn.result.bytes();
    write_and_replace(
        path, temp, meant,
        [&](const fs::path& file) {
            verify_written(file, meant);
            // The lock keeps out other turns, not other programs: one that saved
            // the photo meanwhile keeps its version.
            check_unchanged(photo, path, expected);
        },
        &photo, expected, hooks);
    return turn.outcome;
}

TurnOutcome turn_jpeg_bytes(const fs::path& path, platform::LockedFile& photo,
                            std::span<const std::uint8_t> original, int correction,
                            const platform::FileIdentity* expected, ReplaceHooks* hooks) {
    const std::shared_ptr<JpegTurn> turn = compute_jpeg_turn(original, correction);
    return write_jpeg_turn(path, photo, *turn, expected, hooks);
}

}  // namespace detail

TurnOutcome rotate_jpeg_lossless_in_place(const fs::path& path, int correction,
                                          const platform::FileIdentity* expected) {
    if (!HAVE_JPEGTRAN) {
        throw std::runtime_error(std::string(TRANSFORMER_MISSING_MESSAGE));
    }
    // Held until the rename is done: the temporary sibling is then only ever written by the
    // one turn of this photo that holds the lock.
    std::optional<platform::LockedFile> photo;
    detail::lock_photo(photo, path);
    check_unchanged(*photo, path, expected);
    // Taken before this turn reads the photo, for its access time.
    const platform::FileIdentity before = expected != nullptr ? *expected : photo->identity();
    const std::vector<std::uint8_t> original = photo->read_all();
    return detail::turn_jpeg_bytes(path, *photo, original, correction, &before);
}

}  // namespace tiltora
