/*
 * Builds the JSON text for one settled photo by plain string concatenation, without a JSON
 * library. photo_json is the entry point: paths pass through display_text and the reason through
 * valid_utf8 before json_quote, which escapes but does not check its input. A path that this
 * cleaning would alter also gets its raw units in hex, so that it can still be identified.
 */
#include "run/json_lines.h"

#include <charconv>
#include <cstdio>
#include <type_traits>

#include "run/text.h"

namespace tiltora {

namespace fs = std::filesystem;

namespace {

std::string_view outcome_name(PhotoOutcome outcome) {
    switch (outcome) {
        case PhotoOutcome::turned:
            return "turned";
        case PhotoOutcome::upright:
            return "upright";
        case PhotoOutcome::review:
            return "review";
        case PhotoOutcome::failed:
            return "failed";
        case PhotoOutcome::skipped:
            return "skipped";
    }
    return "failed";
}

// True when valid_utf8 gives the bytes back unchanged. An exception, also one from the conversion
// to UTF-8, counts as not valid, so the caller falls back to hex.
bool valid_unicode(const fs::path& path) {
    try {
        const std::u8string text = path.u8string();
        const std::string bytes(text.begin(), text.end());
        return valid_utf8(bytes) == bytes;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string raw_name_hex(const fs::path& path) {
    if (valid_unicode(path))
        return {};
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const auto unit : path.native()) {
        // Made unsigned first, so that a negative char does not shift in sign bits. Low byte
        // first: the unit 0xd800 gives "00d8", the single byte 0xe9 gives "e9".
        const auto value = static_cast<std::make_unsigned_t<fs::path::value_type>>(unit);
        for (std::size_t k = 0; k < sizeof unit; ++k) {
            const auto byte = static_cast<unsigned>((value >> (8 * k)) & 0xffu);
            hex += DIGITS[byte >> 4];
            hex += DIGITS[byte & 0xf];
        }
    }
    return hex;
}

std::string photo_json(const PhotoReport& report) {
    std::string out = "{\"folder\":" + json_quote(display_text(report.folder)) +
                      ",\"name\":" + json_quote(display_text(report.path.filename())) +
                      ",\"path\":" + json_quote(display_text(report.path)) + ",\"outcome\":\"" +
                      std::string(outcome_name(report.outcome)) + "\"";
    if (report.judged) {
        // Independent of the C locale: the decimal point is always a point.
        char confidence[64];
        // Six decimals, so 0.9731 is written as 0.973100. to_chars writes no terminator, hence the
        // string is built up to `end`.
        const auto end = std::to_chars(confidence, confidence + sizeof confidence,
                                       report.confidence, std::chars_format::fixed, 6)
                             .ptr;
        out += ",\"correction\":" + std::to_string(report.correction) +
               ",\"confidence\":" + std::string(confidence, end);
    } else {
        out += ",\"correction\":null,\"confidence\":null";
    }
    // A failed photo always gets a string here, "" if its reason is empty; for other outcomes an
    // empty reason becomes null.
    out += ",\"reason\":" + (report.reason.empty() && report.outcome != PhotoOutcome::failed
                                 ? std::string("null")
                                 : json_quote(valid_utf8(report.reason)));
    const std::string raw = raw_name_hex(report.path);
    if (!raw.empty())
        out += ",\"path_raw\":\"" + raw + "\"";
    if (report.dry_run)
        out += ",\"dry_run\":true";
    out += "}";
    return out;
}

}  // namespace tiltora
