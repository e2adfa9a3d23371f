/*
 * Turns a folder's map of judged photos into lines of text and back, and ties each entry to the
 * exact state of its file. A key built from the model file and the threshold goes on the second
 * line when writing and must match there when reading. Entries are made by digesting a photo
 * between two looks at its identity, and are later tested against the file in the same terms. The
 * functions share no mutable state, only the text layout, so the writer and the reader have to
 * change together.
 */
#include "run/checked_record.h"

#include <charconv>
#include <cstdio>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/file/replace.h"
#include "run/undo.h"

namespace tiltora {

namespace fs = std::filesystem;

namespace {

// Compared as a whole line, so a file that starts with anything else, even another number at the
// end, yields no photos.
constexpr std::string_view HEADER = "TILTORA CHECKED 1";
// 40,000 photos take about 9 MB; a larger file is no record of ours.
constexpr std::uintmax_t MAX_RECORD_BYTES = 64ull << 20;

constexpr char DIGITS[] = "0123456789abcdef";

// Writes each unit low byte first whatever the machine's byte order: a two-byte unit 0x0041
// becomes "4100", a one-byte 'A' becomes "41". Going through the unsigned type keeps a negative
// char from being sign-extended.
template <typename Unit>
std::string hex_units(std::basic_string_view<Unit> units) {
    std::string hex;
    for (const Unit unit : units) {
        const auto value = static_cast<std::make_unsigned_t<Unit>>(unit);
        for (std::size_t k = 0; k < sizeof(Unit); ++k) {
            const auto byte = static_cast<unsigned>((value >> (8 * k)) & 0xffu);
            hex += DIGITS[byte >> 4];
            hex += DIGITS[byte & 0xf];
        }
    }
    return hex;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Takes lowercase digits only, as hex_units writes them. Empty text gives an empty vector rather
// than nullopt, so callers check the size themselves.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k < hex.size(); k += 2) {
        const int high = hex_digit(hex[k]);
        const int low = hex_digit(hex[k + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

// Undoes hex_units, putting the low byte of each unit first, and refuses an empty name or a byte
// count that ends inside a unit.
std::optional<fs::path::string_type> name_of(std::string_view hex) {
    const auto bytes = hex_bytes(hex);
    using Unit = fs::path::value_type;
    if (!bytes || bytes->empty() || bytes->size() % sizeof(Unit) != 0)
        return std::nullopt;
    fs::path::string_type name;
    for (std::size_t k = 0; k < bytes->size(); k += sizeof(Unit)) {
        std::make_unsigned_t<Unit> value = 0;
        for (std::size_t b = 0; b < sizeof(Unit); ++b)
            value = static_cast<std::make_unsigned_t<Unit>>(
                value | (static_cast<std::make_unsigned_t<Unit>>((*bytes)[k + b]) << (8 * b)));
        name.push_back(static_cast<Unit>(value));
    }
    // One plain name: no separator, not "." or "..".
    const fs::path as_path(name);
    // A path equals its own filename only when it has no folder part: "a/b" has the filename "b"
    // and is refused.
    if (as_path.filename() != as_path || as_path == "." || as_path == "..")
        return std::nullopt;
    return name;
}

// The whole text must be the number: "12x" stops before the end and fails, as do empty text, a
// leading space and a value too large for T.
template <typename T>
bool number(std::string_view text, T& out) {
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, out);
    return result.ec == std::errc{} && result.ptr == end && !text.empty();
}

std::string double_text(double value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string_view outcome_word(PhotoOutcome outcome) {
    switch (outcome) {
        case PhotoOutcome::review:
            return "review";
        case PhotoOutcome::turned:
            return "turned";
        default:
            return "upright";
    }
}

std::optional<PhotoOutcome> outcome_of(std::string_view word) {
    if (word == "upright")
        return PhotoOutcome::upright;
    if (word == "review")
        return PhotoOutcome::review;
    if (word == "turned")
        return PhotoOutcome::turned;
    return std::nullopt;
}

// Splits at every single space, so "a  b" gives "a", "" and "b". The <= lets a trailing space, or
// an empty line, yield a last empty field, which keeps the field count strict.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

}  // namespace

// The text has the form device:file:size:modified/threshold, for example ending in "/0.9". It
// holds no line break, so it fits on the record's key line.
std::string checked_record_key(const fs::path& model_file, double threshold) {
    const auto id = platform::file_identity(model_file);
    if (!id)
        return {};
    return std::to_string(id->device) + ":" + std::to_string(id->file) + ":" +
           std::to_string(id->size) + ":" + std::to_string(id->modified) + "/" +
           double_text(threshold);
}

// All or nothing: one bad line drops every photo, including those already parsed.
CheckedPhotos read_checked_record(const fs::path& folder, const std::string& key) {
    CheckedPhotos photos;
    if (key.empty())
        return photos;
    try {
        const auto bytes = read_undo_file(folder, CHECKED_RECORD_NAME, MAX_RECORD_BYTES);
        if (!bytes)
            return photos;
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        std::size_t pos = 0;
        std::vector<std::string_view> lines;
        while (pos < text.size()) {
            const std::size_t end = text.find('\n', pos);
            if (end == std::string_view::npos)
                return {};  // every line of a whole record ends
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 1;
        }
        // A record of no photos has exactly three lines: header, key and end. The closing "end"
        // shows that the file was not cut off between two lines.
        if (lines.size() < 3 || lines.front() != HEADER || lines[1] != "key " + key ||
            lines.back() != "end")
            return {};
        for (std::size_t k = 2; k + 1 < lines.size(); ++k) {
            const auto f = fields_of(lines[k]);
            CheckedPhoto photo;
            // The three values are nullopt unless the line has exactly 12 fields, so the test
            // below stops before it indexes a field that is not there.
            const auto name = f.size() == 12 && f[0] == "photo" ? name_of(f[1]) : std::nullopt;
            const auto digest = f.size() == 12 ? hex_bytes(f[8]) : std::nullopt;
            const auto outcome = f.size() == 12 ? outcome_of(f[9]) : std::nullopt;
            // The digest's length is checked here because the copy below writes into an array of
            // fixed size.
            if (!name || !digest || digest->size() != photo.digest.size() || !outcome ||
                !number(f[2], photo.identity.device) || !number(f[3], photo.identity.file) ||
                !number(f[4], photo.identity.size) || !number(f[5], photo.identity.modified) ||
                !number(f[6], photo.identity.changed) || f[7] != "-" ||
                !number(f[10], photo.correction) || !number(f[11], photo.confidence))
                return {};
            std::copy(digest->begin(), digest->end(), photo.digest.begin());
            photo.outcome = *outcome;
            photos[*name] = photo;
        }
    } catch (...) {
        return {};
    }
    return photos;
}

// With an empty key nothing is written and an existing record stays in place.
void write_checked_record(const fs::path& folder, const std::string& key,
                          const CheckedPhotos& photos) {
    if (key.empty())
        return;
    std::string text = std::string(HEADER) + "\nkey " + key + "\n";
    for (const auto& [name, photo] : photos) {
        // The name goes in as hex so that a space or line break in it cannot split the line. The
        // order of the 12 fields, with "-" as the eighth, is the one read_checked_record expects.
        text += "photo " + hex_units(std::basic_string_view<fs::path::value_type>(name)) + " " +
                std::to_string(photo.identity.device) + " " + std::to_string(photo.identity.file) +
                " " + std::to_string(photo.identity.size) + " " +
                std::to_string(photo.identity.modified) + " " +
                std::to_string(photo.identity.changed) + " - " +
                hex_units(std::basic_string_view<char>(
                    reinterpret_cast<const char*>(photo.digest.data()), photo.digest.size())) +
                " " + std::string(outcome_word(photo.outcome)) + " " +
                std::to_string(photo.correction) + " " + double_text(photo.confidence) + "\n";
    }
    text += "end\n";
    write_undo_file(folder, CHECKED_RECORD_NAME, std::as_bytes(std::span(text)));
}

std::optional<CheckedPhoto> checked_now(const fs::path& photo,
                                        const std::optional<platform::FileIdentity>& expected,
                                        PhotoOutcome outcome, int correction, double confidence) {
    try {
        const auto now = platform::file_identity(photo);
        if (!now || !expected || !(*now == *expected))
            return std::nullopt;
        CheckedPhoto checked{*now, file_digest(photo), outcome, correction, confidence};
        // Looks again after the digest: a file altered while it was being read would otherwise
        // pair the old identity with other content.
        const auto after = platform::file_identity(photo);
        if (!after || !(*after == *now))
            return std::nullopt;
        return checked;
    } catch (...) {
        return std::nullopt;
    }
}

bool unchanged_since(const fs::path& photo, const CheckedPhoto& recorded) noexcept {
    try {
        const auto now = platform::file_identity(photo);
        // The identity is compared first, so the file's content is digested only when the cheaper
        // test has passed.
        return now && *now == recorded.identity && file_digest(photo) == recorded.digest;
    } catch (...) {
        return false;
    }
}

}  // namespace tiltora
