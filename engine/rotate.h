// Turning a photo file in place: lossless for JPEG, exact re-encode for BMP, PNG and TIFF.
#pragma once

#include <filesystem>

namespace tiltora {

// True when the lossless JPEG transformer works. Settled once by probe_jpegtran() at program
// start, before any worker thread exists; read-only afterwards (tests may set it).
extern bool HAVE_JPEGTRAN;

// Checks that a TurboJPEG transform handle can be created and a tiny JPEG turned; sets
// HAVE_JPEGTRAN accordingly and returns it. Never throws.
bool probe_jpegtran() noexcept;

// For ".jpg"/".jpeg": applies the EXIF orientation losslessly, then turns by `correction`
// (90 clockwise, 180, -90 counter-clockwise); partial edge blocks are trimmed; Orientation is set
// to 1 and all other markers are copied. The result replaces the file atomically, with the old
// file's permission bits and times. Throws std::runtime_error; the photo stays untouched then.
void rotate_jpeg_lossless_in_place(const std::filesystem::path& path, int correction);

// For ".bmp", ".png", ".tif", ".tiff": decodes, applies the EXIF orientation, turns exactly and
// encodes by the lower-cased extension (TIFF with LZW), keeping the decoded pixel layout.
// Multi-page TIFFs are refused. Same replacement and failure rules as above.
void rotate_nonjpeg_in_place(const std::filesystem::path& path, int correction);

namespace detail {
// stem + ".__kvturn_tmp__" + extension (in the photo's letter case), in the photo's folder.
std::filesystem::path temp_sibling(const std::filesystem::path& photo);
}  // namespace detail

}  // namespace tiltora
