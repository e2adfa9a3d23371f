/*
 * Turns the text of a review list back into entries and rewrites the list once some of its photos
 * have been dealt with. Each line goes through one strict parser, and a line that does not fit
 * keeps its text with kind unreadable, so that a later rewrite can still write it back. Removal
 * works on whole lines rather than names: it reads the list again, crosses off the resolved lines
 * and writes or deletes the file. The functions keep no state between calls except the heading,
 * which is built once.
 */
#include "run/review_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "engine/file/replace.h"
#include "engine/platform/platform.h"
#include "run/listing.h"
#include "run/review_format.h"
#include "run/review_list.h"
#include "run/text.h"

namespace tiltora {

namespace fs = std::filesystem;

namespace {

using namespace review_format;

// The heading as the run writes it, line by line.
std::array<std::string, 5> heading() {
    // Taken from the writer's own output for an empty list, so that the reader skips exactly the
    // heading the writer produces, line ends aside.
    const std::string text = review_list_text({});
    std::array<std::string, 5> lines;
    std::size_t start = 0;
    for (auto& line : lines) {
        const std::size_t end = text.find(LINE_END, start);
        line = text.substr(start, end - start);
        start = end + LINE_END.size();
    }
    return lines;
}

bool is_percent(std::string_view text) {
    // One to three digits, a point, one digit: what percent_text writes for 0 to 100.
    const std::size_t point = text.find('.');
    // "87.0" has its point at 2 and size 4, so 2 + 2 fits; "1000.0" has its point at 4 and is
    // refused, as is "87.05", where 2 + 2 is not 5.
    if (point == std::string_view::npos || point == 0 || point > 3 || point + 2 != text.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != point && (text[i] < '0' || text[i] > '9'))
            return false;
    }
    return true;
}

// Goes through the four corrections and compares their wordings, so the reader needs no table of
// its own. `correction` is left untouched when nothing matches.
bool correction_of(std::string_view wording, int& correction) {
    for (int c : {0, 90, 180, -90}) {
        if (wording == orientation_wording(c)) {
            correction = c;
            return true;
        }
    }
    return false;
}

// The entry starts as unreadable and gets its kind, name and other fields only after the whole
// remark has been recognised, so an early return never leaves it half filled.
ReviewEntry parse_line(std::string line) {
    ReviewEntry entry;
    entry.line = std::move(line);
    // The name may itself hold four spaces and a bracket: the remark starts at the last one.
    const std::size_t at = entry.line.rfind(SEPARATOR);
    if (at == std::string::npos || at == 0)
        return entry;
    const std::string_view name = std::string_view(entry.line).substr(0, at);
    // SEPARATOR ends with the bracket that opens the remark, hence the - 1: for "a.jpg    (could"
    // `at` is 5 and the remark starts at 9, with its bracket.
    const std::string_view remark = std::string_view(entry.line).substr(at + SEPARATOR.size() - 1);
    if (remark == FAILED_REMARK) {
        entry.kind = ReviewEntry::Kind::failed;
        entry.name = name;
        return entry;
    }
    if (!remark.starts_with(CONFIDENCE_START) || !remark.ends_with(")"))
        return entry;
    // The remark starts with CONFIDENCE_START, which ends in a space, and ends with ")", so it is
    // at least one character longer and the length cannot wrap below zero.
    const std::string_view rest =
        remark.substr(CONFIDENCE_START.size(), remark.size() - CONFIDENCE_START.size() - 1);
    const std::size_t split = rest.find(SUGGESTION_START);
    if (split == std::string_view::npos)
        return entry;
    const std::string_view percent = rest.substr(0, split);
    int correction = 0;
    if (!is_percent(percent) ||
        !correction_of(rest.substr(split + SUGGESTION_START.size()), correction)) {
        return entry;
    }
    entry.kind = ReviewEntry::Kind::unsure;
    entry.name = name;
    entry.percent = percent;
    entry.suggestion = correction;
    return entry;
}

}  // namespace

std::vector<ReviewEntry> parse_review_list(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    static const std::array<std::string, 5> head = heading();
    std::vector<ReviewEntry> entries;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Counts every line, blank ones too, because a heading line is skipped only at its own
        // position. The same text further down becomes an entry.
        const std::size_t index = number++;
        if (index < head.size() && line == head[index])
            continue;
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        entries.push_back(parse_line(std::string(line)));
    }
    return entries;
}

std::vector<ReviewEntry> read_review_list(const fs::path& path) {
    // The folder may be shared: the list is read only as a regular file of its own, never
    // through a link, never from a FIFO or a device, and only up to a size a list can have.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::optional<std::vector<std::uint8_t>> read;
    try {
        read = platform::Folder(folder).read(path.filename(), MAX_REVIEW_LIST_BYTES);
    } catch (const platform::UnsafeEntry&) {
        throw std::runtime_error(std::string(UNSAFE_REVIEW_LIST_MESSAGE));
    }
    // An empty result is reported as a missing file, which keeps it apart from an unsafe entry,
    // reported above as a runtime_error.
    if (!read)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "Could not open " + display_text(path));
    const std::vector<std::uint8_t>& bytes = *read;
    return parse_review_list(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::map<std::string, fs::path> photos_by_listed_name(const fs::path& folder) {
    std::map<std::string, fs::path> by_name;
    std::map<std::string, int> seen;
    for (const PhotoEntry& photo : list_photos(folder)) {
        // The count outlives the erased name. Without it, a third file of the same name would find
        // no entry and be added again.
        if (++seen[photo.name] == 1)
            by_name[photo.name] = photo.path;
        else
            by_name.erase(photo.name);
    }
    return by_name;
}

void remove_from_review_list(const fs::path& path, const std::vector<ReviewEntry>& entries,
                             const std::vector<std::string>& resolved) {
    if (resolved.empty())
        return;
    std::vector<ReviewEntry> current;
    try {
        current = read_review_list(path);
    } catch (const std::exception&) {
        // Gone, or no longer a list of its own: the lines as read before stand.
        current = entries;
    }
    // A working copy, used up match by match: if a line stands twice in the list and once in
    // `resolved`, the first is taken out and the second is kept.
    std::vector<std::string> left = resolved;
    std::vector<std::string> kept;
    for (auto& entry : current) {
        const auto match = std::find(left.begin(), left.end(), entry.line);
        if (match != left.end())
            left.erase(match);
        else
            kept.push_back(valid_utf8(entry.line));
    }
    if (kept.empty())
        delete_review_list(path);
    else
        write_review_list(path, kept);
}

}  // namespace tiltora
