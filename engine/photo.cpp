/*
 * Reads a photo once for judging and can later turn the same file in place. read_photo records the
 * file's identity, decodes it, builds the tensor if asked and keeps only what a turn needs;
 * turn_in_place then locks the file against that identity and writes the corrected picture.
 * Between the two, compute_turn_ahead may do a JPEG's work early and leave the result in the
 * shared Impl. JPEGs are turned from their file bytes, other formats from decoded samples.
 */
#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "engine/codec/codec.h"
#include "engine/constants.h"
#include "engine/file/file_reading.h"
#include "engine/file/replace.h"
#include "engine/model/prepare.h"
#include "engine/photo.h"
#include "engine/turn/rotate.h"
#include "engine/turn/turn_steps.h"

namespace fs = std::filesystem;

namespace tiltora {

// After read_photo a JPEG has `bytes` and no image, another format the image and no `bytes`; with
// a refusal both are empty.
struct JudgedPhoto::Impl {
    std::filesystem::path path;
    std::optional<platform::FileIdentity> identity;
    detail::Format format = detail::Format::jpeg;
    std::vector<std::uint8_t> bytes;  // JPEG: the file as read
    detail::Decoded decoded;          // BMP, PNG, TIFF: stored samples and metadata
    std::string refusal;              // why it cannot be written back; empty when it can
    std::vector<float> tensor;
    // A JPEG's turn by ahead_correction, computed ahead from `bytes` (compute_turn_ahead).
    std::shared_ptr<detail::JpegTurn> ahead;
    int ahead_correction = 0;
    // To be set before compute_turn_ahead: a turn computed ahead keeps the edges it was given.
    JpegEdges jpeg_edges = JpegEdges::tag;
};

namespace {

constexpr std::string_view JPEG_UNDER_OTHER_NAME =
    "The photo holds a JPEG picture under another format's name, and a JPEG cannot be written "
    "again without losing quality.";

bool has_jpeg_name(const fs::path& path) {
    std::string ext = path.extension().string();
    // tolower is undefined for negative values other than EOF, hence the unsigned char.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".jpg" || ext == ".jpeg";
}

}  // namespace

JudgedPhoto::JudgedPhoto() : impl_(std::make_unique<Impl>()) {}
JudgedPhoto::~JudgedPhoto() = default;
JudgedPhoto::JudgedPhoto(JudgedPhoto&&) noexcept = default;
JudgedPhoto& JudgedPhoto::operator=(JudgedPhoto&&) noexcept = default;

const fs::path& JudgedPhoto::path() const {
    return impl_->path;
}
const std::optional<platform::FileIdentity>& JudgedPhoto::identity() const {
    return impl_->identity;
}
// Takes over only the new `changed` value, and only while file, size and modification time still
// match; otherwise the identity stays as read.
void JudgedPhoto::note_status_change(const platform::FileIdentity& now) {
    auto& recorded = impl_->identity;
    if (recorded && recorded->same_file_as(now) && recorded->size == now.size &&
        recorded->modified == now.modified)
        recorded->changed = now.changed;
}

std::span<const float> JudgedPhoto::tensor() const {
    return impl_->tensor;
}
// Leaves out a turn held in `ahead`; turn_ahead_bytes gives the figure for that work.
std::size_t JudgedPhoto::held_bytes() const {
    return impl_->bytes.capacity() + impl_->decoded.image.bytes().size() +
           impl_->tensor.capacity() * sizeof(float);
}

void JudgedPhoto::set_jpeg_edges(JpegEdges edges) {
    impl_->jpeg_edges = edges;
}

std::size_t JudgedPhoto::turn_ahead_bytes() const {
    return impl_->format == detail::Format::jpeg ? detail::jpeg_turn_memory(impl_->bytes) : 0;
}

JudgedPhoto read_photo(const fs::path& path, bool with_tensor) {
    JudgedPhoto judged;
    JudgedPhoto::Impl& p = *judged.impl_;
    p.path = path;
    // Taken before the bytes are read, so that a write during the reading shows as a difference
    // later. Without an identity the photo can still be judged, but turn_in_place refuses it.
    p.identity = platform::file_identity(path);
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_whole_file(path);
    } catch (const platform::FileInUse&) {
        throw TurnFailure(TurnFailureKind::in_use, std::string(PHOTO_IN_USE_MESSAGE));
    }
    p.decoded = detail::decode_any(bytes);
    const detail::FileInfo& info = *p.decoded.info;
    p.format = info.format();
    // Swapping with an empty vector frees the memory before the tensor is built; clear() would
    // keep the capacity.
    if (p.format != detail::Format::jpeg)
        std::vector<std::uint8_t>().swap(bytes);  // the samples are all a turn needs
    if (with_tensor) {
        const detail::ClassifierPixels pixels = info.classifier_pixels(p.decoded.image);
        p.tensor = detail::tensor_from(pixels, info.orientation());
    }
    // Only what the turn needs stays in memory.
    if (p.format == detail::Format::jpeg) {
        p.decoded.image = {};
        p.bytes = std::move(bytes);
    } else {
        // Kept instead of thrown, so the photo can still be judged; turn_in_place reports it.
        p.refusal = info.refusal();
        if (!p.refusal.empty())
            p.decoded.image = {};
    }
    return judged;
}

TurnOutcome turn_in_place(JudgedPhoto& judged, int correction, ReplaceHooks* hooks) {
    JudgedPhoto::Impl& p = *judged.impl_;
    if (!p.identity)
        throw TurnFailure(TurnFailureKind::changed, std::string(PHOTO_CHANGED_MESSAGE));
    const bool jpeg_name = has_jpeg_name(p.path);
    if (jpeg_name && !HAVE_JPEGTRAN)
        throw TurnFailure(TurnFailureKind::not_writable, std::string(TRANSFORMER_MISSING_MESSAGE));
    std::optional<platform::LockedFile> photo;
    lock_unchanged(photo, p.path, &*p.identity);
    if (jpeg_name) {
        if (p.format != detail::Format::jpeg)
            throw TurnFailure(TurnFailureKind::not_writable,
                              "The photo's name says JPEG, but it holds no JPEG data.");
        // Moved out whether it fits or not, so a turn computed ahead is used at most once. One
        // made for another correction is dropped, and the turn is computed from `bytes` below.
        if (std::shared_ptr<detail::JpegTurn> ahead = std::move(p.ahead);
            ahead && p.ahead_correction == correction) {
            return detail::write_jpeg_turn(p.path, *photo, *ahead, &*p.identity, hooks);
        }
        return detail::turn_jpeg_bytes(p.path, *photo, p.bytes, correction, p.jpeg_edges,
                                       &*p.identity, hooks);
    }
    if (p.format == detail::Format::jpeg)
        throw TurnFailure(TurnFailureKind::not_writable, std::string(JPEG_UNDER_OTHER_NAME));
    if (!p.refusal.empty())
        throw TurnFailure(TurnFailureKind::not_writable, p.refusal);
    // Hands the samples over, so a photo that is not a JPEG needs a new read_photo before another
    // turn.
    return detail::turn_decoded(p.path, *photo, std::move(p.decoded), correction, &*p.identity,
                                hooks);
}

void release_photo_memory() noexcept {
    detail::release_kept_samples();
}

void compute_turn_ahead(JudgedPhoto& judged, int correction) noexcept {
    JudgedPhoto::Impl& p = *judged.impl_;
    // An earlier result goes first, so a skipped or failed computation leaves none behind.
    p.ahead.reset();
    if (!p.identity || p.format != detail::Format::jpeg || !has_jpeg_name(p.path) || !HAVE_JPEGTRAN)
        return;
    try {
        p.ahead = detail::compute_jpeg_turn(p.bytes, correction, p.jpeg_edges);
        p.ahead_correction = correction;
    } catch (...) {
        // The turn does the work again after its checks, and fails there for what failed here.
    }
}

}  // namespace tiltora
