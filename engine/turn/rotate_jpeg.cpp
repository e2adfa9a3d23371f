// Lossless JPEG turns with TurboJPEG's transform: the DCT coefficients are rearranged, never
// decoded to pixels and compressed again.
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/constants.h"
#include "engine/file/file_reading.h"
#include "engine/file/replace.h"
#include "engine/metadata/exif.h"
#include "engine/metadata/mpf.h"
#include "engine/metadata/photoshop.h"
#include "engine/metadata/xmp.h"
#include "engine/platform/platform.h"
#include "engine/turn/jpeg_tag.h"
#include "engine/turn/recode.h"
#include "engine/turn/remade_preview.h"
#include "engine/turn/rotate.h"
#include "engine/turn/symmetry_turbojpeg.h"
#include "engine/turn/turn_steps.h"

namespace fs = std::filesystem;

namespace tiltora {

bool HAVE_JPEGTRAN = false;

namespace {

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
    const std::string message = tjGetErrorStr2(handle.get());
    throw TurnFailure(detail::jpeg_failure_kind(message), detail::jpeg_failure_reason(message));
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

// The size TJXOPT_TRIM gives: an edge where the input's partial last iMCU would land loses it.
Trim trimmed_size(Symmetry symmetry, const Header& in) {
    int mcu_w = tjMCUWidth[in.subsamp];
    int mcu_h = tjMCUHeight[in.subsamp];
    int w = in.width;
    int h = in.height;
    if (swaps_axes(symmetry)) {
        std::swap(w, h);
        std::swap(mcu_w, mcu_h);
    }
    Trim out{w, h, false};
    if (result_first_column_is_input_end(symmetry) && w % mcu_w != 0) {
        out.impossible = out.impossible || w < mcu_w;
        out.width = w / mcu_w * mcu_w;
    }
    if (result_first_row_is_input_end(symmetry) && h % mcu_h != 0) {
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

Transformed transform(const TjHandle& handle, std::span<const std::uint8_t> jpeg, Symmetry symmetry,
                      int options = TJXOPT_TRIM) {
    tjtransform xform{};
    xform.op = turbojpeg_op(symmetry);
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

constexpr std::string_view JFIF_ID{"JFIF\0", 5};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A number as XMP writes it (spaces around it allowed); nullopt for anything else.
std::optional<std::uint32_t> xmp_number(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string_view t = *text;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n'))
        t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n'))
        t.remove_suffix(1);
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc{} || end != t.data() + t.size())
        return std::nullopt;
    return v;
}

// The JFIF density (horizontal, vertical) at `payload` (after the identifier: version, units,
// densities); nullopt when the segment is too short.
std::optional<std::pair<std::uint16_t, std::uint16_t>> jfif_density(
    std::span<const std::uint8_t> payload) {
    if (payload.size() < 7)
        return std::nullopt;
    return std::pair(static_cast<std::uint16_t>(payload[3] << 8 | payload[4]),
                     static_cast<std::uint16_t>(payload[5] << 8 | payload[6]));
}

constexpr std::string_view JFXX_ID{"JFXX\0", 5};

// The samples of a `width` x `height` picture (`channels` bytes a pixel, rows top down) as
// `symmetry` leaves them.
std::vector<std::uint8_t> moved_samples(std::span<const std::uint8_t> in, int width, int height,
                                        int channels, Symmetry symmetry) {
    const SourceMap m = source_map(symmetry, width, height);
    const int out_w = swaps_axes(symmetry) ? height : width;
    const int out_h = swaps_axes(symmetry) ? width : height;
    std::vector<std::uint8_t> out(in.size());
    const auto c = static_cast<std::size_t>(channels);
    for (int y = 0; y < out_h; ++y) {
        for (int x = 0; x < out_w; ++x) {
            const long in_x = m.ax * x + m.bx * y + m.cx;
            const long in_y = m.ay * x + m.by * y + m.cy;
            const std::size_t from = (static_cast<std::size_t>(in_y) * width + in_x) * c;
            const std::size_t to = (static_cast<std::size_t>(y) * out_w + x) * c;
            std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(from), c,
                        out.begin() + static_cast<std::ptrdiff_t>(to));
        }
    }
    return out;
}

// Pixel samples at `at` in `payload` of a thumbnail whose width and height stand at `size_at`
// (one byte each), turned in place: the samples moved, the two sizes exchanged where the axes
// are. Left alone when the payload is too short for them.
void turn_small_thumbnail(std::vector<std::uint8_t>& payload, std::size_t size_at, std::size_t at,
                          int channels, Symmetry symmetry) {
    if (payload.size() < size_at + 2)
        return;
    const int width = payload[size_at];
    const int height = payload[size_at + 1];
    const std::size_t bytes = static_cast<std::size_t>(width) * height * channels;
    if (bytes == 0 || payload.size() < at || payload.size() - at < bytes)
        return;
    const std::vector<std::uint8_t> moved =
        moved_samples(std::span<const std::uint8_t>(payload).subspan(at, bytes), width, height,
                      channels, symmetry);
    std::copy(moved.begin(), moved.end(), payload.begin() + static_cast<std::ptrdiff_t>(at));
    if (swaps_axes(symmetry))
        std::swap(payload[size_at], payload[size_at + 1]);
}

// What the turn makes of every piece of the JPEG's metadata, decided from the original file
// alone: TurboJPEG rewrites the EXIF sizes of a file whose first marker is EXIF, so its output is
// no source for what they said. The plan's payloads are then put in the output's copies of the
// segments, and the bytes to be written are checked against its expectations.
struct MetadataPlan {
    exif::TurnedFrame frame;
    // The payload (identifier included) that the output's first EXIF APP1 segment, and its main
    // XMP APP1 segment, are to carry: the original's, edited for the turn.
    std::optional<std::vector<std::uint8_t>> exif_payload;
    std::optional<std::vector<std::uint8_t>> xmp_payload;
    // The density the output's JFIF segment is to state, where the original had one.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> jfif_density;
    // The payloads (identifier included) of the JFIF segment and of the first JFIF extension
    // segment, with their thumbnails turned; an empty extension payload: the segment is left
    // out (its thumbnail could not be turned).
    std::optional<std::vector<std::uint8_t>> jfif_payload;
    std::optional<std::vector<std::uint8_t>> jfxx_payload;
    std::optional<std::pair<int, int>> jfxx_preview;  // its JPEG thumbnail's size

    // What the output's EXIF must read as, where the original had EXIF that could be read.
    bool has_exif_facts = false;
    std::optional<std::uint32_t> pixel_x, pixel_y;           // Exif IFD PixelX/YDimension
    std::optional<std::uint32_t> image_width, image_length;  // IFD0
    std::optional<exif::Rational> x_resolution, y_resolution;
    std::optional<exif::Rational> focal_plane_x_resolution, focal_plane_y_resolution;
    std::optional<std::vector<std::uint32_t>> subject_area, subject_location;
    std::optional<std::pair<int, int>> thumbnail;  // the turned thumbnail's size
    // What the output's XMP must read as.
    std::optional<std::uint32_t> xmp_pixel_x, xmp_pixel_y;
    std::optional<std::string> xmp_x_resolution, xmp_y_resolution;
    std::optional<std::string> xmp_focal_x_resolution, xmp_focal_y_resolution;
    std::vector<xmp::Region> xmp_regions;  // face and subject regions, where they are to stand
    // Photoshop's resources (APP13), with its preview turned or made again, and that preview's
    // size.
    std::optional<std::vector<std::uint8_t>> photoshop_payload;
    std::optional<std::pair<int, int>> photoshop_preview;

    // Every APPn and COM segment of the original, whole and in its order, as the turned file is
    // to carry them: the EXIF, XMP and JFIF ones as planned above, every other one (ICC profile,
    // Adobe's APP14, MPF, comments, …) byte for byte. TurboJPEG writes a JFIF and an Adobe segment
    // of its own (the latter with its flags reset), so the output's are replaced by these.
    std::vector<std::vector<std::uint8_t>> segments;

    // The coding the turned picture is to keep (arithmetic or Huffman, progressive, restarts).
    std::optional<detail::JpegCoding> coding;
};

bool is_app_or_comment(std::uint8_t marker) {
    return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
}

std::vector<std::uint8_t> segment_bytes(std::uint8_t marker,
                                        std::span<const std::uint8_t> payload) {
    const std::size_t length = payload.size() + 2;
    std::vector<std::uint8_t> out{0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A small JPEG preview of the photo (the EXIF thumbnail, Photoshop's) as the turn leaves it:
// exactly turned where its size fits its block grid; otherwise made again from the turned
// picture at the same size turned (a preview trimmed differently from the photo would not show
// it). nullopt when neither can be done.
struct TurnedPreview {
    std::vector<std::uint8_t> jpeg;
    std::pair<int, int> size;
};
std::optional<TurnedPreview> turned_preview(std::span<const std::uint8_t> original,
                                            Symmetry symmetry,
                                            std::span<const std::uint8_t> preview,
                                            bool red_blue_exchanged) {
    // A handle of its own: a preview that fails leaves TurboJPEG's error state in the handle it
    // used, which would then fail the photo's own transform.
    const TjHandle own = make_transformer();
    Header h;
    try {
        h = read_header(own, preview);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    const Trim trim = trimmed_size(symmetry, h);
    const int width = swaps_axes(symmetry) ? h.height : h.width;
    const int height = swaps_axes(symmetry) ? h.width : h.height;
    if (!trim.impossible && trim.width == width && trim.height == height) {
        try {
            Transformed t = transform(own, preview, symmetry, TJXOPT_PERFECT);
            return TurnedPreview{std::vector<std::uint8_t>(t.bytes().begin(), t.bytes().end()),
                                 {width, height}};
        } catch (const std::runtime_error&) {
            // Made again below.
        }
    }
    auto remade = detail::remake_preview(original, symmetry, preview, red_blue_exchanged);
    if (!remade)
        return std::nullopt;
    return TurnedPreview{std::move(*remade), {width, height}};
}

MetadataPlan plan_metadata(std::span<const std::uint8_t> original, Symmetry symmetry,
                           const exif::TurnedFrame& frame, TurnOutcome& outcome) {
    MetadataPlan plan;
    plan.frame = frame;
    const bool swapped = swaps_axes(frame.symmetry);
    if (auto app0 = exif::find_segment(original, 0xE0, id_bytes(JFIF_ID))) {
        if (auto density = jfif_density(app0->payload)) {
            plan.jfif_density = swapped ? std::pair(density->second, density->first) : *density;
            // Version, units, the densities, then the thumbnail's size and RGB samples.
            std::vector<std::uint8_t> payload(app0->payload.begin(), app0->payload.end());
            const auto [x, y] = *plan.jfif_density;
            payload[3] = static_cast<std::uint8_t>(x >> 8);
            payload[4] = static_cast<std::uint8_t>(x & 0xFF);
            payload[5] = static_cast<std::uint8_t>(y >> 8);
            payload[6] = static_cast<std::uint8_t>(y & 0xFF);
            turn_small_thumbnail(payload, 7, 9, 3, symmetry);
            payload.insert(payload.begin(), JFIF_ID.begin(), JFIF_ID.end());
            plan.jfif_payload = std::move(payload);
        }
    }
    // The extension's thumbnail: a JPEG (turned or made again like the EXIF one), or a palette
    // (one index a pixel after 768 bytes of colours) or RGB picture, moved sample by sample.
    if (auto app0 = exif::find_segment(original, 0xE0, id_bytes(JFXX_ID));
        app0 && !app0->payload.empty()) {
        std::vector<std::uint8_t> payload(app0->payload.begin(), app0->payload.end());
        switch (payload[0]) {
            case 0x10:
                if (auto turned =
                        turned_preview(original, symmetry, app0->payload.subspan(1), false);
                    turned && turned->jpeg.size() + 1 + JFXX_ID.size() <= MAX_SEGMENT_PAYLOAD) {
                    payload.resize(1);
                    payload.insert(payload.end(), turned->jpeg.begin(), turned->jpeg.end());
                    plan.jfxx_preview = turned->size;
                } else {
                    payload.clear();
                    outcome.preview_removed = true;
                }
                break;
            case 0x11:
                turn_small_thumbnail(payload, 1, 3 + 768, 1, symmetry);
                break;
            case 0x13:
                turn_small_thumbnail(payload, 1, 3, 3, symmetry);
                break;
            default:
                break;
        }
        if (!payload.empty())
            payload.insert(payload.begin(), JFXX_ID.begin(), JFXX_ID.end());
        plan.jfxx_payload = std::move(payload);
    }
    if (auto app1 = exif::find_app1(original, id_bytes(EXIF_ID))) {
        if (auto facts = exif::read_facts(app1->payload)) {
            plan.has_exif_facts = true;
            std::tie(plan.pixel_x, plan.pixel_y) =
                exif::turned_dimensions(facts->pixel_x, facts->pixel_y, frame);
            std::tie(plan.image_width, plan.image_length) =
                exif::turned_dimensions(facts->image_width, facts->image_length, frame);
            plan.x_resolution = swapped ? facts->y_resolution : facts->x_resolution;
            plan.y_resolution = swapped ? facts->x_resolution : facts->y_resolution;
            if (facts->subject_area)
                plan.subject_area = exif::turned_subject(*facts->subject_area, frame);
            if (facts->subject_location)
                plan.subject_location = facts->subject_location->size() == 2
                                            ? exif::turned_subject(*facts->subject_location, frame)
                                            : *facts->subject_location;
            plan.focal_plane_x_resolution =
                swapped ? facts->focal_plane_y_resolution : facts->focal_plane_x_resolution;
            plan.focal_plane_y_resolution =
                swapped ? facts->focal_plane_x_resolution : facts->focal_plane_y_resolution;
        }
        const exif::ThumbnailTurner turn_thumbnail = [&](std::span<const std::uint8_t> thumbnail) {
            auto turned = turned_preview(original, symmetry, thumbnail, false);
            if (turned)
                plan.thumbnail = turned->size;
            return turned ? std::optional(std::move(turned->jpeg)) : std::nullopt;
        };
        std::vector<std::uint8_t> payload(EXIF_ID.begin(), EXIF_ID.end());
        if (auto fixed = exif::turn_exif(app1->payload, frame, turn_thumbnail,
                                         MAX_SEGMENT_PAYLOAD - EXIF_ID.size())) {
            if (fixed->thumbnail_removed) {
                plan.thumbnail.reset();
                outcome.preview_removed = true;
            }
            payload.insert(payload.end(), fixed->tiff.begin(), fixed->tiff.end());
        } else {
            payload.insert(payload.end(), app1->payload.begin(), app1->payload.end());
        }
        plan.exif_payload = std::move(payload);
    }
    if (auto app1 = exif::find_app1(original, id_bytes(xmp::JPEG_ID))) {
        const std::string_view packet = as_text(app1->payload);
        const xmp::Facts facts = xmp::read_facts(packet);
        std::tie(plan.xmp_pixel_x, plan.xmp_pixel_y) =
            exif::turned_dimensions(xmp_number(facts.pixel_x), xmp_number(facts.pixel_y), frame);
        const bool swap = swapped;
        plan.xmp_x_resolution = swap ? facts.y_resolution : facts.x_resolution;
        plan.xmp_y_resolution = swap ? facts.x_resolution : facts.y_resolution;
        plan.xmp_focal_x_resolution =
            swap ? facts.focal_plane_y_resolution : facts.focal_plane_x_resolution;
        plan.xmp_focal_y_resolution =
            swap ? facts.focal_plane_x_resolution : facts.focal_plane_y_resolution;
        for (const xmp::Region& region : xmp::read_regions(packet))
            plan.xmp_regions.push_back(xmp::turned_region(region, frame));
        std::vector<std::uint8_t> payload(xmp::JPEG_ID.begin(), xmp::JPEG_ID.end());
        if (auto fixed = xmp::turn_packet(packet, frame);
            fixed && fixed->size() + xmp::JPEG_ID.size() <= MAX_SEGMENT_PAYLOAD) {
            payload.insert(payload.end(), fixed->begin(), fixed->end());
        } else {
            payload.insert(payload.end(), packet.begin(), packet.end());
        }
        plan.xmp_payload = std::move(payload);
    }
    if (auto app13 = exif::find_segment(original, 0xED, id_bytes(photoshop::JPEG_ID))) {
        const photoshop::PreviewMaker make = [&](std::span<const std::uint8_t> preview,
                                                 bool red_blue_exchanged) {
            auto turned = turned_preview(original, symmetry, preview, red_blue_exchanged);
            if (turned)
                plan.photoshop_preview = turned->size;
            return turned ? std::optional(std::move(turned->jpeg)) : std::nullopt;
        };
        if (auto turned = photoshop::turn_previews(
                app13->payload, make, MAX_SEGMENT_PAYLOAD - photoshop::JPEG_ID.size())) {
            if (turned->preview_removed) {
                plan.photoshop_preview.reset();
                outcome.preview_removed = true;
            }
            std::vector<std::uint8_t> payload(photoshop::JPEG_ID.begin(), photoshop::JPEG_ID.end());
            payload.insert(payload.end(), turned->bytes.begin(), turned->bytes.end());
            plan.photoshop_payload = std::move(payload);
        }
    }
    const auto header = jpeg_tag::read_header(original);
    if (!header)
        throw TurnFailure(TurnFailureKind::damaged,
                          std::string(jpeg_tag::UNREADABLE_STRUCTURE_MESSAGE));
    const auto exif_app1 = exif::find_app1(original, id_bytes(EXIF_ID));
    const auto xmp_app1 = exif::find_app1(original, id_bytes(xmp::JPEG_ID));
    const auto jfif_app0 = exif::find_segment(original, 0xE0, id_bytes(JFIF_ID));
    const auto jfxx_app0 = exif::find_segment(original, 0xE0, id_bytes(JFXX_ID));
    const auto photoshop_app13 = exif::find_segment(original, 0xED, id_bytes(photoshop::JPEG_ID));
    for (const jpeg_tag::Segment& segment : header->segments) {
        if (!is_app_or_comment(segment.marker))
            continue;
        const auto whole = original.subspan(segment.start, segment.end - segment.start);
        std::vector<std::uint8_t> planned(whole.begin(), whole.end());
        if (exif_app1 && exif_app1->end == segment.end && plan.exif_payload) {
            planned = segment_bytes(0xE1, *plan.exif_payload);
        } else if (xmp_app1 && xmp_app1->end == segment.end && plan.xmp_payload) {
            planned = segment_bytes(0xE1, *plan.xmp_payload);
        } else if (photoshop_app13 && photoshop_app13->end == segment.end &&
                   plan.photoshop_payload) {
            planned = segment_bytes(0xED, *plan.photoshop_payload);
        } else if (jfif_app0 && jfif_app0->end == segment.end && plan.jfif_payload) {
            planned = segment_bytes(0xE0, *plan.jfif_payload);
        } else if (jfxx_app0 && jfxx_app0->end == segment.end && plan.jfxx_payload) {
            if (plan.jfxx_payload->empty())
                continue;
            planned = segment_bytes(0xE0, *plan.jfxx_payload);
        }
        plan.segments.push_back(std::move(planned));
    }
    return plan;
}

// The APPn and COM segments at the start of `jpeg` (after its SOI): where they end.
std::optional<std::size_t> leading_segments_end(std::span<const std::uint8_t> jpeg) {
    const auto header = jpeg_tag::read_header(jpeg);
    if (!header)
        return std::nullopt;
    std::size_t end = 2;
    for (const jpeg_tag::Segment& segment : header->segments) {
        if (!is_app_or_comment(segment.marker))
            break;
        end = segment.end;
    }
    return end;
}

// The plan put into the transform's output (`turned`): TurboJPEG writes every APPn and COM
// segment it keeps right after the SOI, before its tables; they are replaced by the planned ones.
Transformed apply_plan(Transformed turned, const MetadataPlan& plan) {
    const std::span<const std::uint8_t> bytes = turned.bytes();
    const auto end = leading_segments_end(bytes);
    if (!end)
        return turned;  // the check after finds it
    std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + 2);
    out.reserve(bytes.size() + 1024);
    for (const std::vector<std::uint8_t>& segment : plan.segments)
        out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(*end), bytes.end());
    turned.data.reset();
    turned.rebuilt = std::move(out);
    return turned;
}

// The metadata of the bytes to be written says what the plan says.
void verify_metadata(std::span<const std::uint8_t> data, const MetadataPlan& plan,
                     const TjHandle& handle) {
    const auto wrong = [](const char* what) {
        throw TurnFailure(TurnFailureKind::layout_not_kept,
                          std::string("The turned photo did not read back as written (") + what +
                              " differed), so the photo was left alone.");
    };
    if (plan.coding) {
        const auto coding = detail::read_coding(data);
        if (!coding || coding->arithmetic != plan.coding->arithmetic ||
            coding->progressive != plan.coding->progressive ||
            (plan.coding->restart_rows != 0
                 ? coding->restart_rows != plan.coding->restart_rows
                 : coding->restart_interval != plan.coding->restart_interval))
            wrong("its coding");
    }
    // Every APPn and COM segment, in order, as planned; none added, none lost.
    const auto header = jpeg_tag::read_header(data);
    if (!header)
        wrong("its structure");
    std::size_t kept = 0;
    for (const jpeg_tag::Segment& segment : header->segments) {
        if (!is_app_or_comment(segment.marker))
            continue;
        const auto whole = data.subspan(segment.start, segment.end - segment.start);
        if (kept >= plan.segments.size() ||
            !std::equal(whole.begin(), whole.end(), plan.segments[kept].begin(),
                        plan.segments[kept].end()))
            wrong("its metadata segments");
        ++kept;
    }
    if (kept != plan.segments.size())
        wrong("its metadata segments");
    if (plan.photoshop_preview) {
        const auto app13 = exif::find_segment(data, 0xED, id_bytes(photoshop::JPEG_ID));
        const auto preview = app13 ? photoshop::find_preview(app13->payload) : std::nullopt;
        if (!preview)
            wrong("its Photoshop preview");
        const Header h = read_header(handle, preview->jpeg);
        if (std::pair(h.width, h.height) != *plan.photoshop_preview)
            wrong("its Photoshop preview's size");
    }
    if (plan.jfif_density) {
        const auto app0 = exif::find_segment(data, 0xE0, id_bytes(JFIF_ID));
        if (!app0 || jfif_density(app0->payload) != plan.jfif_density)
            wrong("its JFIF resolution");
    }
    if (plan.jfxx_preview) {
        const auto app0 = exif::find_segment(data, 0xE0, id_bytes(JFXX_ID));
        if (!app0 || app0->payload.size() < 2)
            wrong("its JFIF thumbnail");
        const Header h = read_header(handle, app0->payload.subspan(1));
        if (std::pair(h.width, h.height) != *plan.jfxx_preview)
            wrong("its JFIF thumbnail's size");
    }
    const auto app1 = exif::find_app1(data, id_bytes(EXIF_ID));
    if (plan.exif_payload && !app1)
        wrong("its EXIF");
    if (app1) {
        if (auto facts = exif::read_facts(app1->payload)) {
            if (facts->orientation && *facts->orientation != 1)
                wrong("its EXIF orientation");
        }
    }
    if (plan.has_exif_facts) {
        const auto facts = exif::read_facts(app1->payload);
        if (!facts)
            wrong("its EXIF");
        if (facts->pixel_x != plan.pixel_x || facts->pixel_y != plan.pixel_y ||
            facts->image_width != plan.image_width || facts->image_length != plan.image_length)
            wrong("its EXIF dimensions");
        if (facts->x_resolution != plan.x_resolution || facts->y_resolution != plan.y_resolution ||
            facts->focal_plane_x_resolution != plan.focal_plane_x_resolution ||
            facts->focal_plane_y_resolution != plan.focal_plane_y_resolution)
            wrong("its EXIF resolution");
        if (facts->subject_area != plan.subject_area ||
            facts->subject_location != plan.subject_location)
            wrong("its EXIF subject area");
        if (plan.thumbnail) {
            if (!facts->thumbnail)
                wrong("its preview");
            const Header h = read_header(handle, *facts->thumbnail);
            if (std::pair(h.width, h.height) != *plan.thumbnail)
                wrong("its preview's size");
        }
    }
    const auto xmp_app1 = exif::find_app1(data, id_bytes(xmp::JPEG_ID));
    if (plan.xmp_payload && !xmp_app1)
        wrong("its XMP");
    if (xmp_app1) {
        const xmp::Facts facts = xmp::read_facts(as_text(xmp_app1->payload));
        if (facts.orientation && *facts.orientation != "1")
            wrong("its XMP orientation");
        if (plan.xmp_payload && (xmp_number(facts.pixel_x) != plan.xmp_pixel_x ||
                                 xmp_number(facts.pixel_y) != plan.xmp_pixel_y))
            wrong("its XMP dimensions");
        if (plan.xmp_payload && (facts.x_resolution != plan.xmp_x_resolution ||
                                 facts.y_resolution != plan.xmp_y_resolution ||
                                 facts.focal_plane_x_resolution != plan.xmp_focal_x_resolution ||
                                 facts.focal_plane_y_resolution != plan.xmp_focal_y_resolution))
            wrong("its XMP resolution");
        if (plan.xmp_payload) {
            const std::vector<xmp::Region> regions = xmp::read_regions(as_text(xmp_app1->payload));
            const auto near = [](double a, double b) { return std::abs(a - b) < 1e-5; };
            if (regions.size() != plan.xmp_regions.size())
                wrong("its regions");
            for (std::size_t i = 0; i < regions.size(); ++i) {
                const xmp::Region& a = regions[i];
                const xmp::Region& b = plan.xmp_regions[i];
                if (!near(a.x, b.x) || !near(a.y, b.y) || !near(a.w, b.w) || !near(a.h, b.h))
                    wrong("its regions");
            }
        }
    }
}

// The bytes a turn is to write: at the expected size, with its metadata as promised, and
// decoded at 1/8 scale, refusing any warning. Checked before they are written; the written file
// is then read back and must be these bytes exactly (verify_written).
void check_turned(std::span<const std::uint8_t> data, const MetadataPlan& plan) {
    TjHandle handle(tjInitDecompress());
    if (!handle) {
        throw std::runtime_error(tjGetErrorStr2(nullptr));
    }
    const int width = static_cast<int>(plan.frame.new_width);
    const int height = static_cast<int>(plan.frame.new_height);
    Header h = read_header(handle, data);
    if (h.width != width || h.height != height) {
        throw TurnFailure(TurnFailureKind::layout_not_kept,
                          "The turned photo has the wrong size: " + std::to_string(h.width) +
                              " x " + std::to_string(h.height) + " instead of " +
                              std::to_string(width) + " x " + std::to_string(height) + ".");
    }
    verify_metadata(data, plan, handle);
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
        throw TurnFailure(TurnFailureKind::io,
                          "The turned photo did not read back as written, so the photo was left "
                          "alone.");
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
        Transformed turned = transform(handle, PROBE_JPEG, Symmetry::quarter_clockwise);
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
    MetadataPlan plan;
};

namespace {

// The file turned by its orientation tag, so that viewers apply `shown` (the EXIF orientation
// composed with the correction) to its stored pixels, and checked: the same picture and the same
// data after it, with the orientation read back as written.
std::shared_ptr<JpegTurn> tag_turn(std::span<const std::uint8_t> original, Symmetry shown,
                                   const Header& header, TagReason reason) {
    jpeg_tag::TagTurn tagged = jpeg_tag::turn_by_tag(
        original, shown,
        {static_cast<std::uint32_t>(header.width), static_cast<std::uint32_t>(header.height)});
    const std::span<const std::uint8_t> bytes = tagged.bytes;
    const auto unchanged_after = [&] {
        const std::size_t tail = original.size() - tagged.scan_original;
        if (bytes.size() - tagged.scan_result != tail)
            return false;
        // Embedded pictures' Orientation values may differ; the primary's scan may not.
        const auto end = end_of_picture(original);
        const std::size_t scan_bytes = (end ? *end : original.size()) - tagged.scan_original;
        return std::equal(
            original.begin() + static_cast<std::ptrdiff_t>(tagged.scan_original),
            original.begin() + static_cast<std::ptrdiff_t>(tagged.scan_original + scan_bytes),
            bytes.begin() + static_cast<std::ptrdiff_t>(tagged.scan_result));
    };
    if (exif::orientation_of(bytes) != tagged.orientation || !unchanged_after())
        throw TurnFailure(
            TurnFailureKind::layout_not_kept,
            "The photo's orientation tag did not read back as written, so the photo was left "
            "alone.");
    if (auto app1 = exif::find_app1(bytes, id_bytes(xmp::JPEG_ID))) {
        const xmp::Facts facts = xmp::read_facts(std::string_view(
            reinterpret_cast<const char*>(app1->payload.data()), app1->payload.size()));
        if (facts.orientation && *facts.orientation != std::to_string(tagged.orientation))
            throw TurnFailure(
                TurnFailureKind::layout_not_kept,
                "The photo's XMP orientation did not read back as written, so the photo was left "
                "alone.");
    }
    auto turn = std::make_shared<JpegTurn>();
    turn->result.rebuilt = std::move(tagged.bytes);
    turn->outcome.method = TurnMethod::tag;
    turn->outcome.tag_reason = reason;
    // A 1/8-scale decode of what is to be written, refusing any warning, as for a pixel turn.
    TjHandle handle(tjInitDecompress());
    if (!handle)
        throw std::runtime_error(tjGetErrorStr2(nullptr));
    const Header h = read_header(handle, turn->result.bytes());
    const int sw = TJSCALED(h.width, (tjscalingfactor{1, 8}));
    const int sh = TJSCALED(h.height, (tjscalingfactor{1, 8}));
    std::vector<unsigned char> pixels(static_cast<std::size_t>(sw) * sh * tjPixelSize[TJPF_CMYK]);
    const int pf = (h.colorspace == TJCS_CMYK || h.colorspace == TJCS_YCCK) ? TJPF_CMYK : TJPF_GRAY;
    if (h.width != header.width || h.height != header.height)
        throw TurnFailure(
            TurnFailureKind::layout_not_kept,
            "The photo did not read back as written after its orientation tag was set, so it was "
            "left alone.");
    // The picture data is the original's: a failure here is the photo's own (damaged, cut short).
    if (tjDecompress2(handle.get(), turn->result.bytes().data(), turn->result.bytes().size(),
                      pixels.data(), sw, 0, sh, pf, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
        throw_tj(handle);
    return turn;
}

}  // namespace

namespace {

// One picture turned by `symmetry` (what is done to its stored pixels), its metadata planned and
// checked.
std::shared_ptr<JpegTurn> turn_picture(std::span<const std::uint8_t> original,
                                       const TjHandle& handle, const Header& header,
                                       Symmetry symmetry, JpegEdges edges) {
    const Trim trim = trimmed_size(symmetry, header);
    const bool swapped = swaps_axes(symmetry);
    const int turned_width = swapped ? header.height : header.width;
    const int turned_height = swapped ? header.width : header.height;
    const bool fits_grid =
        !trim.impossible && trim.width == turned_width && trim.height == turned_height;
    if (!fits_grid) {
        if (edges == JpegEdges::tag)
            return tag_turn(original, symmetry, header, TagReason::block_grid);
        if (edges == JpegEdges::refuse)
            throw TurnFailure(TurnFailureKind::off_grid, std::string(JPEG_OFF_GRID_MESSAGE));
        if (trim.impossible)
            throw TurnFailure(TurnFailureKind::too_small, std::string(JPEG_TOO_SMALL_MESSAGE));
    }
    // The coding stays as it was: TurboJPEG keeps a progressive picture progressive; an
    // arithmetic-coded one, or one with restart markers, is coded again from the transformed
    // coefficients.
    const std::optional<JpegCoding> coding = read_coding(original);
    const bool progressive = coding && coding->progressive;
    const exif::TurnedFrame frame{
        static_cast<std::uint32_t>(header.width), static_cast<std::uint32_t>(header.height),
        static_cast<std::uint32_t>(trim.width), static_cast<std::uint32_t>(trim.height), symmetry};
    auto turn = std::make_shared<JpegTurn>();
    turn->outcome.columns_cut = static_cast<std::uint32_t>(turned_width - trim.width);
    turn->outcome.rows_cut = static_cast<std::uint32_t>(turned_height - trim.height);
    turn->plan = plan_metadata(original, symmetry, frame, turn->outcome);
    turn->plan.coding = coding;
    Transformed turned =
        transform(handle, original, symmetry, TJXOPT_TRIM | (progressive ? TJXOPT_PROGRESSIVE : 0));
    if (coding && needs_recoding(*coding)) {
        auto recoded = recode(turned.bytes(), *coding);
        if (!recoded)
            throw TurnFailure(TurnFailureKind::layout_not_kept,
                              "The turned photo could not be coded as the original was, so the "
                              "photo was left alone.");
        turned.data.reset();
        turned.rebuilt = std::move(*recoded);
    }
    turn->result = apply_plan(std::move(turned), turn->plan);
    // Where the EXIF could not be followed far enough to be rewritten, its orientation still
    // must say "upright", or viewers would turn the picture again.
    if (auto out_tag = exif::find_in_jpeg(turn->result.bytes()); out_tag && out_tag->value != 1) {
        exif::write_value(turn->result.bytes(), *out_tag, 1);
    }
    check_turned(turn->result.bytes(), turn->plan);
    return turn;
}

// What follows the primary picture, as the file's own structure describes it: pictures that the
// multi-picture index lists (turned with the primary) and payloads that a container directory or
// a MicroVideoOffset locates from the end of the file (a motion photo's video, kept byte for
// byte). Bytes between them are kept as they are and must be padding.
struct Follower {
    std::size_t start = 0;
    std::size_t size = 0;
    std::optional<std::size_t> entry;  // the multi-picture index's entry: a picture to turn
    std::optional<std::size_t> item;   // the container directory's item
};

bool all_padding(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](std::uint8_t b) { return b == 0x00 || b == 0xFF; });
}

const std::string LIST_NOT_KEPT =
    "The turned photo's list of pictures did not read back as written, so the photo was left "
    "alone.";

// Where the container directory of `packet` places its items in a file of `file_size` bytes
// whose primary picture ends at `end`: one follower for each item after the primary, found
// from the end of the file. nullopt where the directory cannot be followed exactly (a missing
// or unreadable length, padding after an item other than the primary, an item before the end
// of the primary).
std::optional<std::vector<Follower>> container_followers(
    const std::vector<xmp::ContainerItem>& items, std::size_t end, std::size_t file_size) {
    if (items.size() < 2)
        return std::nullopt;
    // The primary's own length would change with the turn and move every later item.
    if (items[0].unreadable || items[0].length.value_or(0) != 0)
        return std::nullopt;
    std::vector<Follower> out(items.size() - 1);
    std::size_t at = file_size;
    for (std::size_t i = items.size() - 1; i >= 1; --i) {
        const xmp::ContainerItem& item = items[i];
        if (item.unreadable || !item.length || *item.length == 0 || item.padding.value_or(0) != 0 ||
            *item.length > at - end)
            return std::nullopt;
        at -= static_cast<std::size_t>(*item.length);
        out[i - 1] = Follower{at, static_cast<std::size_t>(*item.length), std::nullopt, i};
    }
    return out;
}

// A file with pictures or payloads after its primary picture, each described by the file's own
// index (a camera's preview, a stereo pair, a phone's gain map or motion photo): every picture
// turned exactly by its own transform, every payload kept byte for byte, the multi-picture index
// rebuilt and the container directory's lengths rewritten, and both read back. nullptr where that
// cannot be done exactly (a picture off its block grid, bytes after the picture that nothing
// describes, a picture that only the container lists): the file is then turned by its tag.
std::shared_ptr<JpegTurn> turn_pictures(std::span<const std::uint8_t> original,
                                        const TjHandle& handle, const Header& header,
                                        Symmetry symmetry, int correction) {
    const auto end = end_of_picture(original);
    if (!end)
        return nullptr;
    const std::span<const std::uint8_t> primary = original.first(*end);
    const auto index = mpf::read_index(primary);
    const auto xmp_app1 = exif::find_app1(primary, id_bytes(xmp::JPEG_ID));
    const std::string_view packet = xmp_app1 ? as_text(xmp_app1->payload) : std::string_view{};
    const auto container = xmp_app1 ? xmp::read_container(packet) : std::nullopt;
    // 0 where there is none.
    const std::uint64_t micro_video =
        xmp_app1 ? xmp::micro_video_offset(packet).value_or(0) : std::uint64_t{0};

    std::vector<Follower> followers;
    if (container) {
        auto found = container_followers(*container, *end, original.size());
        if (!found)
            return nullptr;
        followers = std::move(*found);
    } else if (micro_video > 0) {
        if (micro_video > original.size() - *end)
            return nullptr;
        const auto size = static_cast<std::size_t>(micro_video);
        followers.push_back({original.size() - size, size, std::nullopt, std::nullopt});
    }
    if (micro_video > 0 && container &&
        std::none_of(followers.begin(), followers.end(),
                     [&](const Follower& f) { return original.size() - f.start == micro_video; }))
        return nullptr;  // two descriptions that disagree
    if (index) {
        for (std::size_t i = 0; i < index->entries.size(); ++i) {
            const mpf::Entry& e = index->entries[i];
            if (e.offset == 0) {
                if (i != 0)
                    return nullptr;
                continue;
            }
            const std::size_t start = index->picture_start(e);
            if (start < *end || start > original.size() || e.size > original.size() - start ||
                e.size < 4)
                return nullptr;
            const auto same = std::find_if(followers.begin(), followers.end(),
                                           [&](const Follower& f) { return f.start == start; });
            if (same != followers.end()) {
                if (same->size != e.size || same->entry)
                    return nullptr;
                same->entry = i;
            } else if (container) {
                return nullptr;  // a picture the directory does not count
            } else {
                followers.push_back({start, e.size, i, std::nullopt});
            }
        }
    }
    if (followers.empty())
        return nullptr;
    // A picture that only the directory lists would stay unturned beside the turned primary.
    for (const Follower& f : followers)
        if (!f.entry && f.item && (*container)[*f.item].mime.starts_with("image/"))
            return nullptr;
    std::sort(followers.begin(), followers.end(),
              [](const Follower& a, const Follower& b) { return a.start < b.start; });
    std::size_t at = *end;
    for (const Follower& f : followers) {
        if (f.start < at || !all_padding(original.subspan(at, f.start - at)))
            return nullptr;
        at = f.start + f.size;
    }
    if (!all_padding(original.subspan(at)))
        return nullptr;

    // The pictures after the primary first: their new lengths go into the primary's directory.
    std::vector<std::vector<std::uint8_t>> bytes(followers.size());
    bool preview_removed = false;
    try {
        for (std::size_t k = 0; k < followers.size(); ++k) {
            const Follower& f = followers[k];
            const auto piece = original.subspan(f.start, f.size);
            if (!f.entry) {
                bytes[k].assign(piece.begin(), piece.end());
                continue;
            }
            if (has_trailing_data(piece))
                return nullptr;
            // A picture with its own orientation is turned upright by it; one without is stored
            // as the primary is, and turned with it.
            const auto tag = exif::find_in_jpeg(piece);
            const Symmetry own =
                tag ? compose(symmetry_of_orientation(tag->value), clockwise_turn(correction))
                    : symmetry;
            const TjHandle picture_handle = make_transformer();
            const Header picture_header = read_header(picture_handle, piece);
            const auto turned =
                turn_picture(piece, picture_handle, picture_header, own, JpegEdges::refuse);
            bytes[k].assign(turned->result.bytes().begin(), turned->result.bytes().end());
            preview_removed = preview_removed || turned->outcome.preview_removed;
        }
    } catch (const TurnFailure&) {
        return nullptr;  // then by the tag, which keeps every byte of every picture
    }
    // The primary as it is to be turned: its directory giving each turned picture's length.
    // Lengths do not depend on the primary's own size, so this is final.
    std::vector<std::uint8_t> source(primary.begin(), primary.end());
    if (container) {
        std::vector<std::optional<std::uint64_t>> lengths(container->size());
        for (std::size_t k = 0; k < followers.size(); ++k)
            if (followers[k].entry)
                lengths[*followers[k].item] = bytes[k].size();
        std::vector<std::uint8_t> payload(xmp::JPEG_ID.begin(), xmp::JPEG_ID.end());
        const std::string edited = xmp::with_item_lengths(packet, *container, lengths);
        payload.insert(payload.end(), edited.begin(), edited.end());
        if (payload.size() > MAX_SEGMENT_PAYLOAD)
            return nullptr;
        const std::vector<std::uint8_t> segment = segment_bytes(0xE1, payload);
        source.erase(source.begin() + static_cast<std::ptrdiff_t>(xmp_app1->start),
                     source.begin() + static_cast<std::ptrdiff_t>(xmp_app1->end));
        source.insert(source.begin() + static_cast<std::ptrdiff_t>(xmp_app1->start),
                      segment.begin(), segment.end());
    }
    std::shared_ptr<JpegTurn> first;
    try {
        first = turn_picture(source, handle, header, symmetry, JpegEdges::refuse);
    } catch (const TurnFailure&) {
        return nullptr;
    }

    // The turned primary, then every follower with the bytes between them as they were.
    std::vector<std::uint8_t> out(first->result.bytes().begin(), first->result.bytes().end());
    const std::size_t primary_size = out.size();
    std::vector<std::size_t> starts(followers.size());
    at = *end;
    for (std::size_t k = 0; k < followers.size(); ++k) {
        out.insert(out.end(), original.begin() + static_cast<std::ptrdiff_t>(at),
                   original.begin() + static_cast<std::ptrdiff_t>(followers[k].start));
        starts[k] = out.size();
        out.insert(out.end(), bytes[k].begin(), bytes[k].end());
        at = followers[k].start + followers[k].size;
    }
    out.insert(out.end(), original.begin() + static_cast<std::ptrdiff_t>(at), original.end());
    if (out.size() > 0xFFFFFFFFu)
        return nullptr;
    if (index) {
        const auto new_index = mpf::read_index(out);
        if (!new_index || new_index->entries.size() != index->entries.size())
            return nullptr;
        mpf::write_entry(out, *new_index, new_index->entries[0],
                         static_cast<std::uint32_t>(primary_size), 0);
        for (std::size_t k = 0; k < followers.size(); ++k) {
            if (!followers[k].entry)
                continue;
            mpf::write_entry(out, *new_index, new_index->entries[*followers[k].entry],
                             static_cast<std::uint32_t>(bytes[k].size()),
                             static_cast<std::uint32_t>(starts[k] - new_index->base));
        }
    }

    // Read back: the index and the directory each find every piece where it was put.
    const auto piece_at = [&](std::size_t k, std::size_t start, std::size_t size) {
        return start == starts[k] && size == bytes[k].size() && start <= out.size() &&
               size <= out.size() - start &&
               std::equal(bytes[k].begin(), bytes[k].end(),
                          out.begin() + static_cast<std::ptrdiff_t>(start));
    };
    if (index) {
        const auto check = mpf::read_index(out);
        if (!check || check->entries.size() != index->entries.size() ||
            check->entries[0].size != primary_size)
            throw TurnFailure(TurnFailureKind::layout_not_kept, LIST_NOT_KEPT);
        for (std::size_t k = 0; k < followers.size(); ++k) {
            if (!followers[k].entry)
                continue;
            const mpf::Entry& e = check->entries[*followers[k].entry];
            if (!piece_at(k, check->picture_start(e), e.size))
                throw TurnFailure(TurnFailureKind::layout_not_kept, LIST_NOT_KEPT);
        }
    }
    const auto out_xmp = exif::find_app1(std::span<const std::uint8_t>(out).first(primary_size),
                                         id_bytes(xmp::JPEG_ID));
    const std::string_view out_packet = out_xmp ? as_text(out_xmp->payload) : std::string_view{};
    if (container) {
        const auto items = out_xmp ? xmp::read_container(out_packet) : std::nullopt;
        const auto found =
            items ? container_followers(*items, primary_size, out.size()) : std::nullopt;
        if (!found || found->size() != followers.size())
            throw TurnFailure(TurnFailureKind::layout_not_kept, LIST_NOT_KEPT);
        for (std::size_t k = 0; k < followers.size(); ++k) {
            const auto f = std::find_if(found->begin(), found->end(), [&](const Follower& g) {
                return g.item == followers[k].item;
            });
            if (f == found->end() || !piece_at(k, f->start, f->size))
                throw TurnFailure(TurnFailureKind::layout_not_kept, LIST_NOT_KEPT);
        }
    }
    if (micro_video > 0) {
        const std::uint64_t offset =
            out_xmp ? xmp::micro_video_offset(out_packet).value_or(0) : std::uint64_t{0};
        const auto video = std::find_if(followers.begin(), followers.end(), [&](const Follower& f) {
            return original.size() - f.start == micro_video;
        });
        const auto k = static_cast<std::size_t>(video - followers.begin());
        if (offset != micro_video || video == followers.end() || offset > out.size() ||
            !piece_at(k, out.size() - static_cast<std::size_t>(offset), bytes[k].size()))
            throw TurnFailure(TurnFailureKind::layout_not_kept, LIST_NOT_KEPT);
    }

    auto whole = std::make_shared<JpegTurn>();
    whole->outcome = first->outcome;
    whole->outcome.preview_removed = whole->outcome.preview_removed || preview_removed;
    whole->plan = first->plan;
    whole->result.rebuilt = std::move(out);
    return whole;
}

}  // namespace

std::shared_ptr<JpegTurn> compute_jpeg_turn(std::span<const std::uint8_t> original, int correction,
                                            JpegEdges edges) {
    platform::keep_large_allocations();
    TjHandle handle = make_transformer();
    const Header header = read_header(handle, original);
    // The EXIF orientation first, then the correction, as one transform trimmed once.
    const auto tag = exif::find_in_jpeg(original);
    const Symmetry symmetry =
        compose(symmetry_of_orientation(tag ? tag->value : 1), clockwise_turn(correction));
    // A picture followed by more data: the pictures of a multi-picture index each turned
    // exactly where they can be; otherwise (a preview or gain map off its grid, a video) a
    // transform of the first picture alone would separate it from the rest, so the whole file
    // is turned by its tag and every byte after the picture stays where it is.
    if (has_trailing_data(original)) {
        if (auto pictures = turn_pictures(original, handle, header, symmetry, correction))
            return pictures;
        return tag_turn(original, symmetry, header, TagReason::data_after_picture);
    }
    return turn_picture(original, handle, header, symmetry, edges);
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
    const std::span<const std::uint8_t> meant = turn.result.bytes();
    commit_turn(
        path, photo, expected,
        [&](const fs::path& temp) { platform::write_new_file(temp, std::as_bytes(meant)); },
        [&](const fs::path& temp) { verify_written(temp, meant); }, hooks);
    return turn.outcome;
}

TurnOutcome turn_jpeg_bytes(const fs::path& path, platform::LockedFile& photo,
                            std::span<const std::uint8_t> original, int correction, JpegEdges edges,
                            const platform::FileIdentity* expected, ReplaceHooks* hooks) {
    const std::shared_ptr<JpegTurn> turn = compute_jpeg_turn(original, correction, edges);
    return write_jpeg_turn(path, photo, *turn, expected, hooks);
}

}  // namespace detail

TurnOutcome rotate_jpeg_lossless_in_place(const fs::path& path, int correction,
                                          const platform::FileIdentity* expected, JpegEdges edges) {
    if (!HAVE_JPEGTRAN) {
        throw TurnFailure(TurnFailureKind::not_writable, std::string(TRANSFORMER_MISSING_MESSAGE));
    }
    std::optional<platform::LockedFile> photo;
    lock_unchanged(photo, path, expected);
    // Taken before this turn reads the photo, for its access time.
    const platform::FileIdentity before = expected != nullptr ? *expected : photo->identity();
    const std::vector<std::uint8_t> original = photo->read_all();
    return detail::turn_jpeg_bytes(path, *photo, original, correction, edges, &before);
}

}  // namespace tiltora
