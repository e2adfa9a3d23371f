// The run's handling of file names as raw bytes: UTF-8 decoding for display, the name order keys
// with their case folding and surrogate escapes, and the extension test. Each result is checked
// against a separate, table-driven reading of the same bytes (the well-formed sequences of the
// Unicode standard), and the order of the names against the properties of a strict weak order.
// The input is several names separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "run/listing.h"
#include "run/text.h"

namespace {

using tiltora::fuzz::require;
namespace fs = std::filesystem;

// One well-formed UTF-8 sequence at `pos`, by the table of well-formed byte sequences.
std::optional<char32_t> well_formed_at(std::string_view s, std::size_t& pos) {
    const auto at = [&](std::size_t k) -> unsigned {
        return pos + k < s.size() ? static_cast<unsigned char>(s[pos + k]) : 0x100u;
    };
    const auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
    const unsigned b0 = at(0);
    std::size_t length = 0;
    if (b0 <= 0x7F) {
        length = 1;
    } else if (in(b0, 0xC2, 0xDF)) {
        length = in(at(1), 0x80, 0xBF) ? 2 : 0;
    } else if (b0 == 0xE0 || b0 == 0xED || in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        length = in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    } else if (in(b0, 0xF0, 0xF4)) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        length = in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    }
    if (length == 0)
        return std::nullopt;
    char32_t value = length == 1 ? b0 : b0 & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k)
        value = (value << 6) | (at(k) & 0x3Fu);
    pos += length;
    return value;
}

struct Reading {
    std::u32string code_points;  // undecodable bytes as U+DC80..U+DCFF
    std::vector<bool> escaped;   // per code point
};

Reading read_name(std::string_view s) {
    Reading r;
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (auto c = well_formed_at(s, pos)) {
            r.code_points += *c;
            r.escaped.push_back(false);
        } else {
            r.code_points += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(s[pos]));
            r.escaped.push_back(true);
            ++pos;
        }
    }
    return r;
}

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

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (!well_formed_at(s, pos))
            return false;
    }
    return true;
}

std::string expected_display(const Reading& r) {
    std::string out;
    for (std::size_t i = 0; i < r.code_points.size(); ++i)
        append_utf8(out, r.escaped[i] ? char32_t{0xFFFD} : r.code_points[i]);
    return out;
}

std::string expected_extension(const std::string& display) {
    const std::size_t first = display.find_first_not_of('.');
    const std::size_t dot = display.rfind('.');
    if (first == std::string::npos || dot == std::string::npos || dot < first ||
        dot + 1 == display.size())
        return {};
    std::string ext = display.substr(dot);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

void check_lowering(char32_t c) {
    const char32_t lower = tiltora::lower_code_point(c);
    require(lower <= 0x10FFFF, "lower_code_point beyond U+10FFFF");
    if (c >= 0xD800 && c <= 0xDFFF) {
        require(lower == c, "lower_code_point changed a surrogate");
        return;
    }
    require(lower < 0xD800 || lower > 0xDFFF, "lower_code_point made a surrogate");
    // (Some non-ASCII letters do lower to ASCII: U+0130 to 'i', the Kelvin sign to 'k'.)
    if (c < 0x80)
        require(lower == ((c >= U'A' && c <= U'Z') ? c + 32 : c), "ASCII lowering");
    require(tiltora::lower_code_point(lower) == lower, "lowering is not idempotent");
}

// The order list_photos sorts by.
bool before(const std::string& a, const std::string& b) {
    const auto ka = tiltora::name_order_key(fs::path(a));
    const auto kb = tiltora::name_order_key(fs::path(b));
    if (ka != kb)
        return ka < kb;
    return a < b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Code points as such, four bytes at a time.
    for (std::size_t k = 0; k + 4 <= size && k < 64; k += 4) {
        const char32_t c = (char32_t{data[k]} | char32_t{data[k + 1]} << 8 |
                            char32_t{data[k + 2]} << 16 | char32_t{data[k + 3]} << 24) %
                           0x110000;
        check_lowering(c);
    }

    // The whole input as text.
    const Reading whole = read_name(input);
    const std::string shown = tiltora::valid_utf8(input);
    require(shown == expected_display(whole), "valid_utf8 differs from the reference");
    require(is_valid_utf8(shown), "valid_utf8 made invalid UTF-8");
    if (is_valid_utf8(input))
        require(shown == input, "valid_utf8 changed valid UTF-8");

    // The input as file names (a slash would make a path of several names; it becomes '_').
    std::vector<std::string> names;
    std::string current;
    for (char c : input) {
        if (c == '\0') {
            names.push_back(current);
            current.clear();
        } else {
            current += c == '/' ? '_' : c;
        }
        if (names.size() == 8)
            break;
    }
    if (names.size() < 8)
        names.push_back(current);

    for (const std::string& name : names) {
        const fs::path path(name);
        const Reading r = read_name(name);
        const std::string display = tiltora::display_text(path);
        require(display == expected_display(r), "display_text differs from the reference");

        std::u32string expected_key;
        for (std::size_t i = 0; i < r.code_points.size(); ++i) {
            expected_key +=
                r.escaped[i] ? r.code_points[i] : tiltora::lower_code_point(r.code_points[i]);
            check_lowering(r.code_points[i]);
        }
        require(tiltora::name_order_key(path) == expected_key,
                "name_order_key differs from the reference");

        // ASCII case never changes the key: upper-casing ASCII letters keeps every sequence.
        std::string upper = name;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 32);
        }
        require(tiltora::name_order_key(fs::path(upper)) == expected_key,
                "the key depends on ASCII letter case");

        require(tiltora::lower_extension(path) == expected_extension(display),
                "lower_extension differs from the reference");
    }

    // A strict weak order: irreflexive, asymmetric, transitive, and incomparable only when equal.
    for (const auto& a : names) {
        require(!before(a, a), "the order is not irreflexive");
        for (const auto& b : names) {
            const bool ab = before(a, b);
            const bool ba = before(b, a);
            require(!(ab && ba), "the order is not asymmetric");
            require(ab || ba || a == b, "two different names are incomparable");
            for (const auto& c : names) {
                if (ab && before(b, c))
                    require(before(a, c), "the order is not transitive");
            }
        }
    }
    return 0;
}
