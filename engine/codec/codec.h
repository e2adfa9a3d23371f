// One small interface in front of each image format's reader and writer (one file per format).
// A codec reads a whole file held in memory into its stored samples (Image) and a FileInfo that
// describes everything else needed to write the picture back exactly: its layout, its metadata
// and how its samples become the classifier's colours. Everything here works on untrusted bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/turn/image.h"
#include "engine/turn/turn_failure.h"

namespace tiltora::detail {

enum class Format { bmp, png, jpeg, tiff };

// The format that a file's first bytes announce; nullopt for none of ours.
std::optional<Format> sniff_format(std::span<const std::uint8_t> head);

// 8-bit pixels for the classifier, in stored orientation: `height` rows of `width` * `channels`
// bytes (1: grey, 3: red, green, blue), no padding. `pixels` may point into the Image they were
// made from (then `owned` is empty): keep that Image alive while they are used.
struct ClassifierPixels {
    int width = 0;
    int height = 0;
    int channels = 0;
    const std::uint8_t* pixels = nullptr;
    Samples owned;
};

// What a file holds besides its samples. Made by a codec's decoder; read-only afterwards.
class FileInfo {
  public:
    virtual ~FileInfo() = default;

    virtual Format format() const = 0;

    // The correction that the file's EXIF Orientation states (none when absent).
    virtual Symmetry orientation() const = 0;

    // Empty when this codec can write the picture back exactly, samples and metadata; otherwise
    // the sentence that tells the user why the photo is left alone (the photo can still be
    // classified).
    virtual std::string refusal() const = 0;

    // The description of this file after its samples were moved by `symmetry`: nothing in it
    // says other than upright (EXIF, XMP and other orientations normal), values per axis
    // (resolution, …) exchanged when the symmetry exchanges the axes, sizes and regions that
    // its metadata gives following the picture, all else the same.
    virtual std::unique_ptr<FileInfo> turned(Symmetry symmetry) const = 0;
    // The same for a quarter turn clockwise (`swap_axes`) or a half turn.
    std::unique_ptr<FileInfo> turned(bool swap_axes) const {
        return turned(swap_axes ? Symmetry::quarter_clockwise : Symmetry::half_turn);
    }

    // Empty when `other` describes the same layout and metadata as this; otherwise a short
    // description of the first difference found (for the failure message of a verification).
    virtual std::string difference(const FileInfo& other) const = 0;

    // For a turned() description: a preview the file kept (Photoshop's, in a TIFF) could not be
    // made to show the turned picture and was left out.
    virtual bool preview_removed() const { return false; }

    // Makes a new preview from the 8-bit pixels of the turned picture and the old preview's JPEG
    // (`red_blue_exchanged` for the oldest kind); nullopt when it cannot.
    using PreviewFromPicture = std::function<std::optional<std::vector<std::uint8_t>>(
        const ClassifierPixels& picture, std::span<const std::uint8_t> old_preview,
        bool red_blue_exchanged)>;
    // For a turned() description whose samples are `image`: the previews that turned() left out
    // because they need the turned picture, put back as `make` makes them. Those it cannot make
    // (or whose pixels this layout cannot give) stay out, and preview_removed() says so.
    virtual void remake_previews(const Image& image, const PreviewFromPicture& make) {
        (void)image;
        (void)make;
    }

    // The classifier's 8-bit pixels for samples that this FileInfo describes: 8-bit grey and
    // RGB keep their stored values (a transparent colour key is ignored); every other layout
    // (palette, alpha, CMYK, bilevel, 16-bit, grey + alpha, …) is brought to RGB with alpha and
    // flattened over white by its alpha; 16-bit samples keep their high byte.
    virtual ClassifierPixels classifier_pixels(const Image& image) const = 0;
};

struct Decoded {
    Image image;
    std::unique_ptr<FileInfo> info;
};

// The reason to show for a JPEG library failure, in words a user can act on: the library's own
// message names its functions and internals and never reaches the details or the review list.
// jpeg_failure_kind says which kind of failure the same message is. The library gives only its
// text, so these two are the one place where it is looked at.
std::string jpeg_failure_reason(std::string_view library_message);
TurnFailureKind jpeg_failure_kind(std::string_view library_message);
// The same for a message of libtiff's.
std::string tiff_failure_reason(std::string_view library_message);

// The failure of a decoder: the file is damaged, truncated, too large or not supported. The
// message is one sentence for the user.
class DecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Per format (codec/png.cpp, codec/tiff.cpp, codec/bmp.cpp, codec/jpeg.cpp):
//  decode_X reads a whole file. It is strict: damaged or truncated data, or data a lenient
//    reader would paint over, throws DecodeError. It never throws for a layout it can read but
//    not write back: that goes into FileInfo::refusal().
//  encode_X writes `image` with everything `info` describes (info comes from decode_X or from
//    its turned()); decode_X of the result gives the same samples and a FileInfo without
//    difference(). Throws std::runtime_error when it cannot (refusal() not empty, say).
Decoded decode_png(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> encode_png(const Image& image, const FileInfo& info);
Decoded decode_tiff(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> encode_tiff(const Image& image, const FileInfo& info);
Decoded decode_bmp(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> encode_bmp(const Image& image, const FileInfo& info);
// JPEG is only read here (its turn is the lossless transform): the Image holds the decoded
// 8-bit grey or RGB picture (CMYK converted), its FileInfo refuses encoding.
// `min_long_side` > 0: decoded at the smallest of TurboJPEG's DCT scales whose longer side still
// reaches min_long_side (or the full size, when that is smaller), for a thumbnail.
Decoded decode_jpeg(std::span<const std::uint8_t> file, int min_long_side = 0);

// By the content's format.
Decoded decode_any(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> encode_any(const Image& image, const FileInfo& info);

}  // namespace tiltora::detail
