/*
 * Edits an XMP packet as plain text, with no XML parser or tree. A namespace URI is first resolved
 * to the prefixes bound to it, then each prefix is used to search for a property, which gives byte
 * ranges into the packet. Reading returns the text or the position of those ranges, while turning
 * collects replacements against the unchanged packet and splices them in one pass, so bytes
 * outside the replaced values are copied as they stand.
 */
#include "engine/xmp.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace tiltora::xmp {

namespace {

constexpr std::string_view TIFF_NS = "http://ns.adobe.com/tiff/1.0/";
constexpr std::string_view EXIF_NS = "http://ns.adobe.com/exif/1.0/";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Bytes from 0x80 up count as name characters, so a UTF-8 name is not cut in the middle. The colon
// does not count, which is what ends a prefix.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// Every prefix that an xmlns attribute binds to `ns`.
std::vector<std::string> prefixes_of(std::string_view packet, std::string_view ns) {
    std::vector<std::string> out;
    constexpr std::string_view XMLNS = "xmlns:";
    for (std::size_t at = packet.find(XMLNS); at != std::string_view::npos;
         at = packet.find(XMLNS, at + 1)) {
        // A name character just before means the match is the tail of a longer name, not a
        // declaration.
        if (at > 0 && is_name_char(packet[at - 1]))
            continue;
        std::size_t p = at + XMLNS.size();
        const std::size_t name_start = p;
        while (p < packet.size() && is_name_char(packet[p]))
            ++p;
        const std::string_view prefix = packet.substr(name_start, p - name_start);
        while (p < packet.size() && is_space(packet[p]))
            ++p;
        if (prefix.empty() || p >= packet.size() || packet[p] != '=')
            continue;
        ++p;
        while (p < packet.size() && is_space(packet[p]))
            ++p;
        if (p >= packet.size() || (packet[p] != '"' && packet[p] != '\''))
            continue;
        const char quote = packet[p++];
        const std::size_t end = packet.find(quote, p);
        // The URI must match byte for byte. Where the declaration stands is not looked at: a
        // prefix bound on one element is searched for in the whole packet.
        if (end != std::string_view::npos && packet.substr(p, end - p) == ns)
            out.emplace_back(prefix);
    }
    return out;
}

// Where the value of one property stands in the packet.
struct Value {
    // Half-open byte offsets into the packet, without quotes or tags: in ` tiff:Orientation="6"`
    // with its leading space at offset 0, the value is [19, 20).
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The values of `name` in namespace `ns`: attributes (prefix:name="v") and simple elements
// (<prefix:name>v</prefix:name>).
std::vector<Value> values_of(std::string_view packet, std::string_view ns, std::string_view name) {
    std::vector<Value> out;
    for (const std::string& prefix : prefixes_of(packet, ns)) {
        const std::string qualified = prefix + ":" + std::string(name);
        for (std::size_t at = packet.find(qualified); at != std::string_view::npos;
             at = packet.find(qualified, at + 1)) {
            // An attribute follows white space and an opening tag follows '<'. This also passes
            // over closing tags, where '/' comes before the name.
            if (at == 0 || !(is_space(packet[at - 1]) || packet[at - 1] == '<'))
                continue;
            std::size_t p = at + qualified.size();
            if (p < packet.size() && is_name_char(packet[p]))
                continue;  // a longer name
            if (packet[at - 1] == '<') {
                // Only a bare opening tag counts; one with attributes, a space or a '/' before its
                // '>' is passed over.
                if (p >= packet.size() || packet[p] != '>')
                    continue;
                const std::size_t end = packet.find('<', p + 1);
                if (end != std::string_view::npos)
                    out.push_back({p + 1, end});
                continue;
            }
            while (p < packet.size() && is_space(packet[p]))
                ++p;
            if (p >= packet.size() || packet[p] != '=')
                continue;
            ++p;
            while (p < packet.size() && is_space(packet[p]))
                ++p;
            if (p >= packet.size() || (packet[p] != '"' && packet[p] != '\''))
                continue;
            const char quote = packet[p];
            const std::size_t end = packet.find(quote, p + 1);
            if (end != std::string_view::npos)
                out.push_back({p + 1, end});
        }
    }
    // A prefix bound twice finds the same values twice.
    std::sort(out.begin(), out.end(),
              [](const Value& a, const Value& b) { return a.begin < b.begin; });
    // unique drops only neighbours, so it relies on the sort just before. Callers also get the
    // values in packet order.
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Value& a, const Value& b) { return a.begin == b.begin; }),
              out.end());
    return out;
}

// Reads the first value only. Surrounding white space is allowed, but the rest must be digits to
// the end: "4000px", "-1" and a number beyond 32 bits all give nullopt, as a missing property
// does.
std::optional<std::uint32_t> number(std::string_view packet, const std::vector<Value>& values) {
    if (values.empty())
        return std::nullopt;
    std::string_view text = packet.substr(values[0].begin, values[0].end - values[0].begin);
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    std::uint32_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || ptr != text.data() + text.size())
        return std::nullopt;
    return v;
}

struct Edit {
    Value where;
    std::string text;
};

}  // namespace

std::optional<std::string> turn_packet(std::string_view packet, const exif::TurnedFrame& frame) {
    std::vector<Edit> edits;
    // Every occurrence gets the new number, though `before` was read from the first. When either
    // number is missing or both are equal, the text stays untouched.
    const auto set_all = [&](const std::vector<Value>& values, std::optional<std::uint32_t> before,
                             std::optional<std::uint32_t> after) {
        if (!before || !after || *before == *after)
            return;
        for (const Value& v : values)
            edits.push_back({v, std::to_string(*after)});
    };
    const auto orientation = values_of(packet, TIFF_NS, "Orientation");
    for (const Value& v : orientation) {
        // Compared as raw text, so " 1" is also rewritten to a plain "1".
        if (packet.substr(v.begin, v.end - v.begin) != "1")
            edits.push_back({v, "1"});
    }
    // Both dimensions are read before either is changed, because turned_dimensions works on the
    // pair.
    const auto pair = [&](std::string_view ns, std::string_view x_name, std::string_view y_name) {
        const auto xs = values_of(packet, ns, x_name);
        const auto ys = values_of(packet, ns, y_name);
        const auto x = number(packet, xs);
        const auto y = number(packet, ys);
        const auto [nx, ny] = exif::turned_dimensions(x, y, frame);
        set_all(xs, x, nx);
        set_all(ys, y, ny);
    };
    pair(TIFF_NS, "ImageWidth", "ImageLength");
    pair(EXIF_NS, "PixelXDimension", "PixelYDimension");
    if (edits.empty())
        return std::nullopt;
    // Edits were gathered property by property, but the splice below moves only forward through
    // the packet.
    std::sort(edits.begin(), edits.end(),
              [](const Edit& a, const Edit& b) { return a.where.begin < b.where.begin; });
    std::string out;
    out.reserve(packet.size() + 16);
    // `at` is how far the original packet has been consumed. For an edit of [19, 20) to "1", bytes
    // 0 to 18 are copied, "1" is added and `at` becomes 20. Offsets stay valid when a replacement
    // differs in length, since they refer to the packet and not to `out`.
    std::size_t at = 0;
    for (const Edit& e : edits) {
        if (e.where.begin < at)
            continue;  // overlaps the one before (not in well-formed XML)
        out.append(packet.substr(at, e.where.begin - at));
        out += e.text;
        at = e.where.end;
    }
    out.append(packet.substr(at));
    return out;
}

// Gives the first value of each property untrimmed, so white space around a number shows up here
// although number() ignores it.
Facts read_facts(std::string_view packet) {
    const auto text = [&](std::string_view ns,
                          std::string_view name) -> std::optional<std::string> {
        const auto values = values_of(packet, ns, name);
        if (values.empty())
            return std::nullopt;
        return std::string(packet.substr(values[0].begin, values[0].end - values[0].begin));
    };
    return Facts{text(TIFF_NS, "Orientation"), text(EXIF_NS, "PixelXDimension"),
                 text(EXIF_NS, "PixelYDimension")};
}

// In ascending order without duplicates; the offsets hold only for this very packet text.
std::vector<Span> orientation_values(std::string_view packet) {
    std::vector<Span> out;
    for (const Value& v : values_of(packet, TIFF_NS, "Orientation"))
        out.push_back({v.begin, v.end});
    return out;
}

}  // namespace tiltora::xmp
