// BMP, PNG and TIFF turns: the stored samples moved by one exact symmetry (the EXIF orientation,
// then the correction) and written back by the codec that read them, with their metadata.
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/file/file_reading.h"
#include "engine/file/replace.h"
#include "engine/photo.h"
#include "engine/turn/remade_preview.h"
#include "engine/turn/rotate.h"
#include "engine/turn/turn_steps.h"

namespace fs = std::filesystem;

namespace tiltora {

namespace detail {

namespace {

// The written file, read back by the same strict codec, must hold exactly the samples and the
// metadata that were meant; the size alone would not catch a damaged photo.
void verify_written(const fs::path& file, const Image& expected_image,
                    const FileInfo& expected_info) {
    const Decoded back = [&] {
        const std::vector<std::uint8_t> bytes = read_whole_file(file);
        return decode_any(bytes);
    }();
    std::string difference;
    if (back.info->format() != expected_info.format())
        difference = "its format";
    else if (!same_samples(back.image, expected_image))
        difference = "its pixels";
    else
        difference = expected_info.difference(*back.info);
    if (!difference.empty()) {
        throw TurnFailure(TurnFailureKind::layout_not_kept,
                          "The turned photo did not read back as written (" + difference +
                              " differed), so the photo was left alone.");
    }
}

}  // namespace

TurnOutcome turn_decoded(const fs::path& path, platform::LockedFile& photo, Decoded&& decoded,
                         int correction, const platform::FileIdentity* expected,
                         ReplaceHooks* hooks) {
    const std::unique_ptr<FileInfo> info = std::move(decoded.info);
    const Symmetry symmetry = compose(info->orientation(), clockwise_turn(correction));
    const Image turned = transformed(decoded.image, symmetry);
    decoded.image = {};  // the stored samples are not needed again
    const std::unique_ptr<FileInfo> turned_info = info->turned(symmetry);
    turned_info->remake_previews(turned, [&](const ClassifierPixels& picture,
                                             std::span<const std::uint8_t> old, bool red_blue) {
        return remake_preview_from(picture, symmetry, old, red_blue);
    });
    commit_turn(
        path, photo, expected,
        [&](const fs::path& temp) {
            // Freed before the read-back, which decodes the file once more.
            const std::vector<std::uint8_t> encoded = encode_any(turned, *turned_info);
            platform::write_new_file(temp, std::as_bytes(std::span(encoded)));
        },
        [&](const fs::path& temp) { verify_written(temp, turned, *turned_info); }, hooks);
    TurnOutcome outcome;
    outcome.preview_removed = turned_info->preview_removed();
    return outcome;
}

}  // namespace detail

TurnOutcome rotate_nonjpeg_in_place(const fs::path& path, int correction,
                                    const platform::FileIdentity* expected) {
    JudgedPhoto judged = read_photo(path, false);
    if (expected != nullptr && judged.identity() != *expected)
        throw TurnFailure(TurnFailureKind::changed, std::string(PHOTO_CHANGED_MESSAGE));
    return turn_in_place(judged, correction);
}

}  // namespace tiltora
