// The command line's JSON lines: one object per photo, in one line of valid UTF-8. Pure text work;
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "run/observer.h"

namespace tiltora {

// `text` (valid UTF-8) as a JSON string, with its quotes: '"', '\\' and the control characters
// escaped, everything else as it stands.
std::string json_quote(std::string_view text);

// The name's bytes as the system keeps them, in lower-case hex (POSIX: the bytes; Windows: the
// UTF-16 code units, each as two bytes, low byte first), when the name is not valid Unicode
// (then its display_text has U+FFFD in their place and cannot be mapped back); empty otherwise.
std::string raw_name_hex(const std::filesystem::path& path);

// One photo as a JSON object (no line end):
//   {"folder":…,"name":…,"path":…,"outcome":"turned|upright|review|failed|skipped",
//    "correction":90,"confidence":0.9731,"reason":…}
// folder and path as display_text gives them, name the file name; "correction" and
// "confidence" are null for a failed photo, "reason" is null but for one. When the path is not
// valid Unicode, "path_raw" holds raw_name_hex of the path. "dry_run":true when nothing was done.
std::string photo_json(const PhotoReport& report);

}  // namespace tiltora
