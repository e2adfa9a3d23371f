// The review list: a plain-text file in the photo folder naming the photos left for the user.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tiltora {

#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr std::string_view LINE_END = "\n";
#endif

// The whole file: the heading lines, then one line per entry, every line ended by LINE_END.
// UTF-8 without a byte-order mark; `lines` must be valid UTF-8.
std::string review_list_text(const std::vector<std::string>& lines);

// Writes review_list_text(lines) to `path` in one piece, replacing whatever file or link stood
// there: the old entry is removed first and a new file created, so a link named like the list
// never leads the write into another file. Throws std::system_error whose message names the
// file and the system's reason.
void write_review_list(const std::filesystem::path& path, const std::vector<std::string>& lines);

// Deletes an old list at `path`, if there is one and it is not a folder. Failures are dropped.
void delete_review_list(const std::filesystem::path& path) noexcept;

}  // namespace tiltora
