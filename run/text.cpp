#include "run/text.h"

#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "engine/platform/platform.h"
#include "run/observer.h"

namespace tiltora {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// One step of strict UTF-8 decoding (no overlong forms, no surrogates, nothing above U+10FFFF).
// Returns the code point and advances `pos`, or nullopt and leaves `pos` where it was.
std::optional<char32_t> decode_one(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // The lead byte is read without a bounds check, so callers must pass `pos` below text.size().
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // C0 and C1 could only start overlong forms of values below 0x80, and F5 upwards would exceed
    // U+10FFFF, so neither range is accepted as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // Must come before the loop, which reads up to length - 1 bytes past the lead.
    if (pos + length > text.size())
        return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(pos + k);
        if ((next & 0xC0u) != 0x80u)
            return std::nullopt;
        // Each continuation byte adds six bits: C3 84 starts as 3, then (3 << 6) | 4 gives 0xC4,
        // "Ä".
        value = (value << 6) | (next & 0x3Fu);
    }
    // Catches what the lead byte alone cannot: E0 80 80 gives 0 (overlong), ED A0 80 gives 0xD800
    // (a surrogate), F4 90 80 80 gives 0x110000 (too large).
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    pos += length;
    return value;
}

// Does not check `c`: a surrogate would be encoded as three bytes that decode_one rejects, so
// callers replace those first.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Native names are UTF-16 code units on Windows and bytes (UTF-8 by convention) elsewhere.
constexpr bool WIDE_NAMES = std::is_same_v<std::filesystem::path::value_type, wchar_t>;

// Code points of a native name; `escape` maps what cannot be decoded.
template <typename Native, typename Escape>
std::u32string code_points(const Native& native, Escape escape) {
    std::u32string out;
    if constexpr (sizeof(typename Native::value_type) == 2) {
        for (std::size_t k = 0; k < native.size(); ++k) {
            const char32_t unit = native[k];
            if (unit >= 0xD800 && unit <= 0xDBFF && k + 1 < native.size() &&
                native[k + 1] >= 0xDC00 && native[k + 1] <= 0xDFFF) {
                // Ten bits from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                out += 0x10000 + ((unit - 0xD800) << 10) +
                       (static_cast<char32_t>(native[k + 1]) - 0xDC00);
                ++k;
            } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                out += escape(unit);
            } else {
                out += unit;
            }
        }
    } else {
        std::size_t pos = 0;
        while (pos < native.size()) {
            if (auto c = decode_one(native, pos)) {
                out += *c;
            } else {
                out += escape(static_cast<unsigned char>(native[pos]));
                // decode_one left `pos` in place, so without this step the loop would not end.
                // Moving by a single byte lets a valid character right after the bad one still be
                // found.
                ++pos;
            }
        }
    }
    return out;
}

}  // namespace

std::string finished_text(const RunReport& report) {
    return report.needs_review > 0 ? report.summary
                                   : report.summary + "\n\nNo photos need manual review.";
}

std::string with_commas(std::uint64_t count) {
    std::string digits = std::to_string(count);
    std::string out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes in where the digits still to come are a multiple of three: for 1234567 at k
        // = 1 (six left) and k = 4 (three left).
        if (k > 0 && (digits.size() - k) % 3 == 0)
            out += ',';
        out += digits[k];
    }
    return out;
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024)
        return with_commas(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr std::array<std::string_view, 5> UNITS = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    std::array<char, 64> buffer{};
    for (;;) {
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::fixed, 1);
        if (result.ec != std::errc{})
            return with_commas(bytes) + " bytes";
        const std::string text(buffer.data(), result.ptr);
        // 1,023.97 KB rounds to "1024.0": that is 1.0 MB.
        if (unit + 1 < UNITS.size() && (value >= 1024.0 || text == "1024.0")) {
            // Divides the unrounded value, so rounding errors do not add up from unit to unit.
            value /= 1024.0;
            ++unit;
            continue;
        }
        // Only the whole part is grouped: 1,048,064 bytes format as "1023.5" and come out as
        // "1,023.5 KB". PB has no larger unit, so it can also pass a thousand.
        const std::size_t dot = text.find('.');
        std::uint64_t whole = 0;
        std::from_chars(text.data(), text.data() + dot, whole);
        return with_commas(whole) + text.substr(dot) + " " + std::string(UNITS[unit]);
    }
}

std::string percent_text(double confidence) {
    std::array<char, 64> buffer{};
    // to_chars rounds the exact binary value correctly and ignores the C locale, which a Qt
    // program sets from the user's environment (a decimal comma would otherwise appear).
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                      confidence * 100.0, std::chars_format::fixed, 1);
    if (result.ec != std::errc{})
        return "?";
    return {buffer.data(), result.ptr};
}

std::string_view orientation_wording(int correction) {
    // Only these four values are known; an equivalent angle such as 270 throws.
    switch (correction) {
        case 0:
            return "upright";
        case 90:
            return "90° clockwise";
        case 180:
            return "180°";
        case -90:
            return "90° counter-clockwise";
        default:
            throw std::runtime_error("Unknown orientation correction " +
                                     std::to_string(correction) + ".");
    }
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (decode_one(text, pos)) {
            out.append(text.substr(start, pos - start));
        } else {
            append_utf8(out, REPLACEMENT);
            // One mark per undecodable byte: a text ending in the cut-off sequence E2 82 gets two.
            ++pos;
        }
    }
    return out;
}

std::string display_text(const std::filesystem::path& path) {
    // make_preferred changes the path in place, hence the copy.
    std::filesystem::path shown = path;
    shown.make_preferred();
    std::string out;
    for (char32_t c :
         code_points(shown.native(), [](char32_t) -> char32_t { return REPLACEMENT; })) {
        append_utf8(out, c);
    }
    return out;
}

char32_t lower_code_point(char32_t c) {
    return platform::lower_code_point(c);
}

std::u32string name_order_key(const std::filesystem::path& file_name) {
    // An unpaired surrogate stands for itself; a byte that is not UTF-8 for a lone low
    // surrogate, which no decoded name holds.
    std::u32string key = code_points(file_name.native(), [](char32_t unit) -> char32_t {
        // Keeping the byte's value gives names with different bad bytes different keys, where
        // display_text would show both alike.
        return WIDE_NAMES ? unit : 0xDC00 + unit;
    });
    // Names that differ only in case, such as "A.jpg" and "a.jpg", end up with equal keys.
    for (auto& c : key)
        c = lower_code_point(c);
    return key;
}

}  // namespace tiltora
