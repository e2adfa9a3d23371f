// Turning a photo file in place: lossless for JPEG, exact re-encode for BMP, PNG and TIFF.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/turn/turn_failure.h"

namespace tiltora {

namespace platform {
struct FileIdentity;
class LockedFile;
}  // namespace platform

// The failure of a turn whose photo is no longer the file that the caller read.
inline constexpr std::string_view PHOTO_CHANGED_MESSAGE =
    "The photo changed while it was being checked; it was left alone.";

// The failure of a turn whose photo another program kept locked (or open for writing) for
// platform::LOCK_WAIT.
inline constexpr std::string_view PHOTO_IN_USE_MESSAGE =
    "Another program is using this photo, so it was left alone. Close that program and try "
    "again.";

// The failure of a JPEG turn that would move an edge shorter than one of the photo's
// compression blocks (MCU): no lossless transform can do that turn.
inline constexpr std::string_view JPEG_TOO_SMALL_MESSAGE =
    "This JPEG photo is smaller than one compression block along an edge that the turn moves, so "
    "it cannot be turned without losing quality.";

// The failure of a JPEG turn under JpegEdges::refuse whose photo does not fit the block grid.
inline constexpr std::string_view JPEG_OFF_GRID_MESSAGE =
    "This JPEG photo's size does not fit its compression block grid, so it cannot be turned "
    "without cutting pixels from its edge, and cutting was not allowed; it was left alone.";

// What a JPEG turn does when the picture's size along an edge that the turn moves is not a whole
// number of compression blocks, so that a lossless transform would cut the partial blocks.
enum class JpegEdges {
    tag,     // turn it by its orientation tag: no pixel changes (the default)
    trim,    // transform the pixels and cut the partial blocks
    refuse,  // leave it alone
};

// How a photo was turned.
enum class TurnMethod {
    pixels,  // the picture itself was turned
    tag,     // only its orientation tag changed, to show it upright
};

// Why a JPEG was turned by its orientation tag.
enum class TagReason {
    none,
    block_grid,          // its size does not fit the block grid
    data_after_picture,  // it holds data after its picture that a transform would separate
};

// What a successful turn did, and what it could not carry over.
struct TurnOutcome {
    TurnMethod method = TurnMethod::pixels;
    TagReason tag_reason = TagReason::none;
    // Under JpegEdges::trim: the rows and columns of pixels cut off to fit the block grid.
    std::uint32_t rows_cut = 0;
    std::uint32_t columns_cut = 0;
    // The JPEG's embedded EXIF preview could not be turned exactly (or would not fit) and was
    // removed rather than left showing the photo the old way round.
    bool preview_removed = false;
};

// True when the lossless JPEG transformer works. Settled once by probe_jpegtran() at program
// start, before any worker thread exists; read-only afterwards (tests may set it).
extern bool HAVE_JPEGTRAN;

// Checks that a TurboJPEG transform handle can be created and a tiny JPEG turned; sets
// HAVE_JPEGTRAN accordingly and returns it. Never throws.
bool probe_jpegtran() noexcept;

// Both turns open the photo once and hold an exclusive lock on that open file
// (platform::LockedFile) until the result has replaced it, so two turns of one photo, in this
// process or another, run one after the other. Holding the lock, a turn checks that the open
// file is still the file `path` names and, when `expected` is given, that its identity equals
// `expected` (taken by the caller before it read the photo to judge it); otherwise it fails with
// PHOTO_CHANGED_MESSAGE and leaves the photo alone. All further work uses the content read from
// the open file, so the turn applies to exactly the content that was judged. A second turn that
// waited for the first thus finds the photo replaced and refuses.

// For ".jpg"/".jpeg": applies the EXIF orientation losslessly, then turns by `correction`
// (90 clockwise, 180, -90 counter-clockwise). Where the transform would cut partial edge
// blocks, `edges` decides: by default the photo is turned by its orientation tag instead
// (jpeg_tag.h), as is a photo with data after its picture; with JpegEdges::trim the partial
// blocks are cut, and a turn that would move an edge shorter than one block is refused
// (JPEG_TOO_SMALL_MESSAGE); with JpegEdges::refuse it is refused (JPEG_OFF_GRID_MESSAGE). All
// markers are copied, and what describes the picture is made to agree with the result, as
// planned from the original file: EXIF Orientation 1, the EXIF and XMP sizes that described the
// stored picture made the turned picture's (stale ones exchanged on a quarter turn only), the
// EXIF and JFIF resolutions exchanged on a quarter turn, the EXIF thumbnail turned by the same
// transform (or removed where that cannot be done exactly), the XMP orientation 1.
// The result replaces the file atomically, with the old file's owner, extended attributes,
// permission bits and times. A photo that another program keeps locked fails after
// platform::LOCK_WAIT with PHOTO_IN_USE_MESSAGE. Throws TurnFailure (turn_failure.h; another
// std::exception for a failed file operation); the photo stays untouched then.
TurnOutcome rotate_jpeg_lossless_in_place(const std::filesystem::path& path, int correction,
                                          const platform::FileIdentity* expected = nullptr,
                                          JpegEdges edges = JpegEdges::tag);

// For ".bmp", ".png", ".tif", ".tiff": decodes, applies the EXIF orientation, turns exactly and
// encodes by the lower-cased extension (TIFF with LZW), keeping the decoded pixel layout.
// Multi-page TIFFs are refused. Same replacement and failure rules as above. The strict
// decoder's check for corrupt and truncated files reads the photo by its name, before the lock
// is taken; with `expected` given, the identity checks on both sides of it tie it to the same
// file and content.
TurnOutcome rotate_nonjpeg_in_place(const std::filesystem::path& path, int correction,
                                    const platform::FileIdentity* expected = nullptr);

}  // namespace tiltora
