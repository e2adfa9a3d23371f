// The review list: a plain-text file in the photo folder naming the photos left for the user.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tiltora {

// The platform's text line end (CR LF on Windows, whose native names are wide).
inline constexpr std::string_view LINE_END =
    sizeof(std::filesystem::path::value_type) == 2 ? "\r\n" : "\n";

// The longest review list (or kept copy of one) that is read: about 300,000 entries.
inline constexpr std::uint64_t MAX_REVIEW_LIST_BYTES = std::uint64_t{64} << 20;

// The whole file: the heading lines, then one line per entry, every line ended by LINE_END.
// UTF-8 without a byte-order mark; `lines` must be valid UTF-8.
std::string review_list_text(const std::vector<std::string>& lines);

// Writes review_list_text(lines) to `path` in one piece, replacing whatever file or link stood
// there: the old entry is removed first and a new file created and flushed to stable storage
// (platform::create_new_file), so a link named like the list never leads the write into another
// file and a list cut short by a failure is removed again. Throws std::system_error whose message
// names the file and the system's reason.
void write_review_list(const std::filesystem::path& path, const std::vector<std::string>& lines);

// Deletes an old list at `path`, if there is one and it is not a folder. Failures are dropped.
void delete_review_list(const std::filesystem::path& path) noexcept;

}  // namespace tiltora
