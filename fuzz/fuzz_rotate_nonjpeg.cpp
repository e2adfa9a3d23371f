// Turning a BMP, PNG or TIFF file holding arbitrary bytes in place. This reaches the codecs'
// strict readers, their refusals, the writers and the check of the written file. Either the turn
// throws a std::exception and the file is byte-for-byte as it was, or the file is a complete
// picture that the strict reader accepts and whose Orientation says upright. In both cases no
// temporary sibling is left behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <vector>

#include "engine/codec/decode.h"
#include "engine/file/replace.h"
#include "engine/metadata/exif.h"
#include "engine/turn/rotate.h"
#include "fuzz/fuzz_support.h"

namespace {

using tiltora::fuzz::require;
namespace fs = std::filesystem;

// The extension that the content suggests, so that most inputs are written back in their own
// format; inputs of no known format get one by their size.
const char* extension_for(std::span<const std::uint8_t> b) {
    if (b.size() >= 1 && b[0] == 0x89)
        return ".png";
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M')
        return ".bmp";
    if (b.size() >= 2 && ((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M')))
        return ".tif";
    constexpr const char* any[] = {".png", ".bmp", ".tiff"};
    return any[b.size() % 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> original(data, size);
    const fs::path photo =
        tiltora::fuzz::scratch_folder() / (std::string("photo") + extension_for(original));
    const fs::path temp = tiltora::temp_sibling(photo);
    tiltora::fuzz::write_bytes(photo, original);

    // The correction is chosen by the input so that a finding reproduces.
    constexpr int corrections[] = {90, 180, -90};
    const int correction = corrections[(size / 3) % 3];
    bool turned = false;
    try {
        tiltora::rotate_nonjpeg_in_place(photo, correction);
        turned = true;
    } catch (const std::exception&) {
    }
    require(!fs::exists(temp), "a temporary sibling was left behind");
    const std::vector<std::uint8_t> after = tiltora::fuzz::read_bytes(photo);
    fs::remove(photo);
    if (!turned) {
        require(std::equal(after.begin(), after.end(), original.begin(), original.end()),
                "a failed turn changed the photo");
        return 0;
    }
    const fs::path check = tiltora::fuzz::scratch_folder() / "turned";
    tiltora::fuzz::write_bytes(check, after);
    bool reads = true;
    try {
        (void)tiltora::detail::decode_photo(check);
    } catch (const std::exception&) {
        reads = false;
    }
    require(reads, "the turned photo is not a complete picture");
    require(tiltora::exif::orientation_of(after) == 1, "the turned photo is not upright");
    return 0;
}
