// The record of the photos a folder's runs have judged, which lets a later run with the same
// model file and caution level skip a photo that is still exactly as it was then. It lives in
// the folder's undo folder (UNDO_FOLDER_NAME/CHECKED_RECORD_NAME), is replaced as a whole in one
// atomic rename (a crash leaves the old record or the new one), is readable by its owner only,
// and survives the replacement of the undo data. A record that is damaged, too large, a link,
// or made with another model or caution level is ignored: its photos are judged again.
// File work on the calling thread; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "engine/platform/platform.h"
#include "run/observer.h"

namespace tiltora {

struct CheckedPhoto {
    platform::FileIdentity identity;  // device, file id, size, modification and change times
    platform::Sha256::Digest digest{};
    PhotoOutcome outcome = PhotoOutcome::upright;  // upright, review or turned (as left)
    int correction = 0;
    double confidence = 0;
};

// The photos of one folder by file name (the name as the system keeps it).
using CheckedPhotos = std::map<std::filesystem::path::string_type, CheckedPhoto>;

// What a record must have been made with to be trusted: the model file's identity and the
// caution threshold. Empty when the model file cannot be examined (then nothing is skipped).
std::string checked_record_key(const std::filesystem::path& model_file, double threshold);

// The folder's record when it was made with `key`; empty otherwise. Never throws.
CheckedPhotos read_checked_record(const std::filesystem::path& folder, const std::string& key);

// Replaces the folder's record with `photos`. The caller holds the folder's undo lock. Throws
// std::system_error.
void write_checked_record(const std::filesystem::path& folder, const std::string& key,
                          const CheckedPhotos& photos);

// The photo's entry for the record as the file stands now: its identity must be `expected`
// (the identity it had when it was read and judged, or, for a photo just turned, the one it has
// now), and its content is digested. nullopt when it changed or cannot be read. Never throws.
std::optional<CheckedPhoto> checked_now(const std::filesystem::path& photo,
                                        const std::optional<platform::FileIdentity>& expected,
                                        PhotoOutcome outcome, int correction, double confidence);

// Whether the photo is still as `recorded` has it: same identity and the same content digest.
bool unchanged_since(const std::filesystem::path& photo, const CheckedPhoto& recorded) noexcept;

}  // namespace tiltora
