// Turning a photo file in place: lossless for JPEG, exact re-encode for BMP, PNG and TIFF.
#pragma once

#include <filesystem>
#include <string_view>

namespace tiltora {

namespace platform {
struct FileIdentity;
}

// The failure of a turn whose photo is no longer the file that the caller read.
inline constexpr std::string_view PHOTO_CHANGED_MESSAGE =
    "The photo changed while it was being checked; it was left alone.";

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
// (90 clockwise, 180, -90 counter-clockwise); partial edge blocks are trimmed; Orientation is set
// to 1 and all other markers are copied. The result replaces the file atomically, with the old
// file's permission bits and times. Throws std::runtime_error; the photo stays untouched then.
void rotate_jpeg_lossless_in_place(const std::filesystem::path& path, int correction,
                                   const platform::FileIdentity* expected = nullptr);

// For ".bmp", ".png", ".tif", ".tiff": decodes, applies the EXIF orientation, turns exactly and
// encodes by the lower-cased extension (TIFF with LZW), keeping the decoded pixel layout.
// Multi-page TIFFs are refused. Same replacement and failure rules as above. The strict
// decoder's check for corrupt and truncated files reads the photo by its name, before the lock
// is taken; with `expected` given, the identity checks on both sides of it tie it to the same
// file and content.
void rotate_nonjpeg_in_place(const std::filesystem::path& path, int correction,
                             const platform::FileIdentity* expected = nullptr);

namespace detail {
// stem + ".__kvturn_tmp__" + extension (in the photo's letter case), in the photo's folder.
std::filesystem::path temp_sibling(const std::filesystem::path& photo);
}  // namespace detail

}  // namespace tiltora
