// JPEG, read only: the classifier's picture (TurboJPEG). A JPEG is turned by the lossless
// transform of its compressed data, never by writing decoded samples.
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "engine/codec/codec.h"
#include "engine/codec/pixels.h"
#include "engine/metadata/exif.h"

namespace tiltora::detail {

namespace {

// Lets a unique_ptr own the TurboJPEG handle, so the throws in decode_jpeg release it too.
struct TjDeleter {
    void operator()(void* handle) const noexcept { tjDestroy(handle); }
};

// Keeps only what classifying needs. refusal() is never empty, which is how a JPEG is kept from
// being written back from samples.
class JpegInfo final : public FileInfo {
  public:
    JpegInfo(int orientation, int channels) : orientation_(orientation), channels_(channels) {}
    Format format() const override { return Format::jpeg; }
    Symmetry orientation() const override { return symmetry_of_orientation(orientation_); }
    std::string refusal() const override { return LAYOUT_NOT_WRITABLE; }
    // The symmetry can be ignored: no size or per-axis value is kept here, and orientation 1
    // already means upright.
    std::unique_ptr<FileInfo> turned(Symmetry) const override {
        return std::make_unique<JpegInfo>(1, channels_);
    }
    std::string difference(const FileInfo& other) const override {
        return other.format() == Format::jpeg ? std::string() : "not a JPEG";
    }
    // Copies nothing, so `image` must outlive the result. The samples must already be packed as
    // `channels_` bytes a pixel, which decode_jpeg ensures by converting CMYK before it returns.
    ClassifierPixels classifier_pixels(const Image& image) const override {
        ClassifierPixels p;
        p.width = static_cast<int>(image.width);
        p.height = static_cast<int>(image.height);
        p.channels = channels_;
        p.pixels = image.data.get();
        return p;
    }

  private:
    int orientation_;
    int channels_;
};

// `reason` points to a string literal, so it needs no owner and stays valid after the library's
// message is gone.
struct JpegFailure {
    TurnFailureKind kind;
    const char* reason;
};

// The first match wins, so the order of the tests matters: a text with both "Invalid" and "memory"
// counts as damaged, not as out of memory. The search is case-sensitive, hence both "Corrupt" and
// "corrupt".
JpegFailure classify_jpeg_failure(std::string_view message) {
    const auto has = [&](std::string_view text) {
        return message.find(text) != std::string_view::npos;
    };
    if (has("subsampling"))
        return {TurnFailureKind::unsupported,
                "This JPEG photo uses a colour sampling that Tiltora cannot read (such as 4:1:1), "
                "so it was left alone. Saving it again from a photo editor makes it readable."};
    if (has("Unsupported JPEG process") || has("Unsupported JPEG data precision") ||
        has("SOF type") || has("arithmetic"))
        return {TurnFailureKind::unsupported,
                "This JPEG photo uses a kind of JPEG compression that Tiltora cannot read (such "
                "as lossless or 12-bit JPEG), so it was left alone."};
    if (has("Premature end") || has("Corrupt") || has("corrupt") || has("Bogus") ||
        has("Invalid") || has("Not a JPEG") || has("Empty") || has("empty") || has("extraneous") ||
        has("Huffman") || has("Unsupported marker"))
        return {TurnFailureKind::damaged,
                "This JPEG photo is damaged (its data is cut short or corrupt), so it was left "
                "alone."};
    if (has("memory") || has("allocate"))
        return {TurnFailureKind::out_of_memory,
                "There was not enough memory to read this JPEG photo, so it was left alone. Close "
                "other programs and try again."};
    // Any text not matched above, an empty one included, counts as damaged.
    return {TurnFailureKind::damaged,
            "This JPEG photo could not be read: it is damaged or uses a form of JPEG that Tiltora "
            "cannot read, so it was left alone."};
}

}  // namespace

std::string jpeg_failure_reason(std::string_view message) {
    return classify_jpeg_failure(message).reason;
}

TurnFailureKind jpeg_failure_kind(std::string_view message) {
    return classify_jpeg_failure(message).kind;
}

Decoded decode_jpeg(std::span<const std::uint8_t> file, int min_long_side) {
    std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
    if (!tj)
        throw DecodeError(jpeg_failure_reason(tjGetErrorStr2(nullptr)));
    const auto size = static_cast<unsigned long>(file.size());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), file.data(), size, &width, &height, &subsampling,
                            &colorspace) != 0) {
        throw DecodeError(jpeg_failure_reason(tjGetErrorStr2(tj.get())));
    }
    // A negative size becomes 0 and fails as damaged; cast directly, it would wrap to a huge
    // number and fail as too large. The full size is checked, even when a smaller scale is chosen
    // below.
    check_size(static_cast<std::uint64_t>(std::max(width, 0)),
               static_cast<std::uint64_t>(std::max(height, 0)));
    if (min_long_side > 0) {
        // The DCT does most of the shrinking; whoever asked does the rest.
        int count = 0;
        const tjscalingfactor* factors = tjGetScalingFactors(&count);
        const int full_long = std::max(width, height);
        // Starting from 1/1 and accepting only shorter results means the picture is never
        // enlarged, and keeps its full size when no factor fits or the list is null.
        tjscalingfactor chosen{1, 1};
        int chosen_long = full_long;
        for (int i = 0; factors && i < count; ++i) {
            const int long_side = TJSCALED(full_long, factors[i]);
            // For 4000 x 3000 and a minimum of 600, 1/8 gives 500 and is rejected, while 1/4 gives
            // 1000 and passes; the smallest passing side wins.
            if (long_side >= std::min(min_long_side, full_long) && long_side < chosen_long) {
                chosen = factors[i];
                chosen_long = long_side;
            }
        }
        // TJSCALED rounds up, so a narrow side cannot reach 0: 5 pixels at 1/8 become 1. TurboJPEG
        // takes its scale from the size passed to tjDecompress2, so these must be the exact scaled
        // values.
        width = TJSCALED(width, chosen);
        height = TJSCALED(height, chosen);
    }

    // TurboJPEG does not convert CMYK or YCCK data to RGB, so both are decoded as CMYK and
    // converted after decoding.
    int pixel_format = TJPF_RGB;
    if (colorspace == TJCS_GRAY)
        pixel_format = TJPF_GRAY;
    else if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK)
        pixel_format = TJPF_CMYK;
    // `stored` is what TurboJPEG writes per pixel and sizes the buffer; `channels` is what the
    // classifier gets. They differ only for CMYK: 4 against 3.
    const int stored = tjPixelSize[pixel_format];
    const int channels = pixel_format == TJPF_GRAY ? 1 : 3;
    Decoded decoded;
    decoded.image = make_image(static_cast<std::uint64_t>(width),
                               static_cast<std::uint64_t>(height), 8 * stored);
    const auto tag = exif::find_in_jpeg(file);
    decoded.info = std::make_unique<JpegInfo>(tag ? tag->value : 1, channels);
    // Warnings (corrupt or truncated data) fail the photo instead of leaving grey areas.
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    // Pitch 0 means rows without padding, as ClassifierPixels requires.
    if (tjDecompress2(tj.get(), file.data(), size, decoded.image.data.get(), width, 0, height,
                      pixel_format, flags) != 0) {
        throw DecodeError(jpeg_failure_reason(tjGetErrorStr2(tj.get())));
    }
    if (pixel_format == TJPF_CMYK) {
        // Adobe's CMYK JPEGs store inverted ink values, and readers assume that convention.
        // Converted to RGB in place: the Image then holds 3-byte pixels in its first bytes.
        const std::size_t count =
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        std::uint8_t* p = decoded.image.data.get();
        // Must run before the conversion, which expects 0 for no ink: a stored 255 becomes 0, and
        // cmyk_channel(0, 0) gives 255, white.
        for (std::size_t i = 0; i < count * 4; ++i)
            p[i] = static_cast<std::uint8_t>(255 - p[i]);
        convert_pixels(Layout::cmyk, p, p, count);
        // The buffer keeps its 4 bytes a pixel; only the description changes, to match the packed
        // RGB.
        decoded.image.bits_per_pixel = 24;
    }
    return decoded;
}

}  // namespace tiltora::detail
