// Lossless JPEG turns with TurboJPEG's transform: the DCT coefficients are rearranged, never
// decoded to pixels and compressed again.
#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// After the standard headers, which tell whether this is glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "engine/constants.h"
#include "engine/exif.h"
#include "engine/photo_impl.h"
#include "engine/platform.h"
#include "engine/replace.h"
#include "engine/rotate.h"

namespace fs = std::filesystem;

namespace tiltora {

bool HAVE_JPEGTRAN = false;

namespace detail {

fs::path temp_sibling(const fs::path& photo) {
    fs::path name = photo.filename();
    fs::path sibling = name.stem();
    sibling += ".__kvturn_tmp__";
    sibling += name.extension();
    return photo.parent_path() / sibling;
}

}  // namespace detail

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

// The size TJXOPT_TRIM gives: an edge that the transform moves loses its partial iMCU, unless
// the picture is smaller than one iMCU along it.
std::pair<int, int> trimmed_size(int tjxop, const Header& in) {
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
    if (trim_width && w / mcu_w > 0) {
        w = w / mcu_w * mcu_w;
    }
    if (trim_height && h / mcu_h > 0) {
        h = h / mcu_h * mcu_h;
    }
    return {w, h};
}

struct Transformed {
    TjBuffer data;
    unsigned long size = 0;
    std::span<std::uint8_t> bytes() const { return {data.get(), size}; }
};

Transformed transform(const TjHandle& handle, std::span<const std::uint8_t> jpeg, int tjxop) {
    tjtransform xform{};
    xform.op = tjxop;
    // Markers are copied (no TJXOPT_COPYNONE). A truncated or damaged file must fail here
    // rather than be turned with a grey patch, hence STOPONWARNING.
    xform.options = TJXOPT_TRIM;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    int rc = tjTransform(handle.get(), jpeg.data(), jpeg.size(), 1, &out, &out_size, &xform,
                         TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS);
    Transformed result{TjBuffer(out), out_size};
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

// Decodes the written file at 1/8 scale, refusing any warning, and checks its size.
void verify_jpeg(const fs::path& file, int width, int height) {
    std::vector<std::uint8_t> data = read_whole_file(file);
    TjHandle handle(tjInitDecompress());
    if (!handle) {
        throw std::runtime_error(tjGetErrorStr2(nullptr));
    }
    Header h = read_header(handle, data);
    if (h.width != width || h.height != height) {
        throw std::runtime_error("The turned photo has the wrong size: " + std::to_string(h.width) +
                                 " x " + std::to_string(h.height) + " instead of " +
                                 std::to_string(width) + " x " + std::to_string(height) + ".");
    }
    int pf = (h.colorspace == TJCS_CMYK || h.colorspace == TJCS_YCCK) ? TJPF_CMYK : TJPF_GRAY;
    int sw = TJSCALED(h.width, (tjscalingfactor{1, 8}));
    int sh = TJSCALED(h.height, (tjscalingfactor{1, 8}));
    std::vector<unsigned char> pixels(static_cast<std::size_t>(sw) * sh * tjPixelSize[pf]);
    if (tjDecompress2(handle.get(), data.data(), data.size(), pixels.data(), sw, 0, sh, pf,
                      TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
        throw_tj(handle);
    }
}

// glibc hands blocks above its mmap threshold straight back to the system on free(), and
// libjpeg's coefficient arrays for a 12-megapixel photo are tens of megabytes: each turn would
// then pay for faulting in fresh zeroed pages. Keeping them in the heap costs that much resident
// memory between photos and saves about a third of the turn.
void keep_large_buffers() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    });
#endif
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

void turn_jpeg_bytes(const fs::path& path, platform::LockedFile& photo,
                     std::span<const std::uint8_t> original, int correction,
                     const platform::FileIdentity* expected, ReplaceHooks* hooks) {
    keep_large_buffers();
    const fs::path temp = detail::temp_sibling(path);
    remove_leftover(temp);

    TjHandle handle = make_transformer();
    Header header = read_header(handle, original);
    if (has_trailing_data(original)) {
        throw std::runtime_error(std::string(TRAILING_DATA_MESSAGE));
    }

    const int turn = correction_op(correction);
    int op = turn;
    std::optional<Transformed> result;
    // The EXIF step only polishes: if anything in it fails, the photo is turned as stored.
    if (auto tag = exif::find_in_jpeg(original); tag && tag->value >= 2 && tag->value <= 8) {
        try {
            int combined = compose(orientation_op(tag->value), turn);
            Transformed t = transform(handle, original, combined);
            // The copied EXIF must say "upright" now, or viewers would turn the picture again.
            auto out_tag = exif::find_in_jpeg(t.bytes());
            if (out_tag) {
                exif::write_value(t.bytes(), *out_tag, 1);
                result = std::move(t);
                op = combined;
            }
        } catch (...) {
        }
    }
    if (!result) {
        result = transform(handle, original, turn);
    }

    const auto [width, height] = trimmed_size(op, header);
    write_and_replace(
        path, temp, result->bytes(),
        [&, w = width, h = height](const fs::path& file) {
            verify_jpeg(file, w, h);
            // The lock keeps out other turns, not other programs: one that saved
            // the photo meanwhile keeps its version.
            check_unchanged(photo, path, expected);
        },
        &photo, hooks);
}

}  // namespace detail

void rotate_jpeg_lossless_in_place(const fs::path& path, int correction,
                                   const platform::FileIdentity* expected) {
    if (!HAVE_JPEGTRAN) {
        throw std::runtime_error(std::string(TRANSFORMER_MISSING_MESSAGE));
    }
    // Held until the rename is done: the temporary sibling is then only ever written by the
    // one turn of this photo that holds the lock.
    platform::LockedFile photo(path);
    check_unchanged(photo, path, expected);
    const std::vector<std::uint8_t> original = photo.read_all();
    detail::turn_jpeg_bytes(path, photo, original, correction, expected);
}

}  // namespace tiltora
