// Reading back the review list a run wrote, and rewriting it once the user has dealt with some of
// its photos. Pure file and text work; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tiltora {

struct ReviewEntry {
    enum class Kind {
        unsure,      // listed with the program's confidence and its suggestion
        failed,      // listed because it could not be changed
        unreadable,  // a line that names no photo in a form the program writes
    };
    Kind kind = Kind::unreadable;
    std::string line;     // the line as it stands in the list, without its line end
    std::string name;     // unsure, failed: the file name as written
    std::string percent;  // unsure: the confidence as written, without "%" ("87.0")
    int suggestion = 0;   // unsure: the suggested correction (0, 90, 180, -90)
};

// The entries of a review list's text, in list order. The heading lines are skipped where they
// stand as the run writes them; blank lines are skipped; every other line is an entry, also one
// that cannot be read (kind unreadable, kept so that it is shown and never dropped). Lines may end
// in LF or CR LF; a leading byte-order mark is ignored. Never throws.
std::vector<ReviewEntry> parse_review_list(std::string_view text);

inline constexpr std::string_view UNSAFE_REVIEW_LIST_MESSAGE =
    "The review list is a link, not a regular file, or too large to be a review list, so it was "
    "not read.";

// The whole file at `path`, parsed. Throws std::system_error when it cannot be read, and
// std::runtime_error(UNSAFE_REVIEW_LIST_MESSAGE) when it is not a regular file of its own (a
// link, a FIFO, a device) or holds more than MAX_REVIEW_LIST_BYTES.
std::vector<ReviewEntry> read_review_list(const std::filesystem::path& path);

// The photos of `folder` by the name a review list gives them (the run's display name). A name
// that more than one file shows as (names that are not valid UTF-8) maps to nothing, so a line
// never leads to the wrong file. Throws std::filesystem::filesystem_error.
std::map<std::string, std::filesystem::path> photos_by_listed_name(
    const std::filesystem::path& folder);

// Takes the entries whose lines are in `resolved` out of the list at `path`: the list is read
// again (it may have been edited since), each resolved line is taken out once, and the rest is
// written back in its order with the run's heading; when nothing is left the list is deleted.
// When the list cannot be read any more, `entries` (what was read before) stands in for it.
// Throws std::system_error when the list cannot be written.
void remove_from_review_list(const std::filesystem::path& path,
                             const std::vector<ReviewEntry>& entries,
                             const std::vector<std::string>& resolved);

}  // namespace tiltora
