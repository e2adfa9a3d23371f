/*
 * Reads and edits properties of an XMP packet as plain text, without building an XML tree.
 * prefixes_of finds which prefixes the packet binds to a namespace; values_of and elements_of then
 * give the byte ranges of matching values and elements. turn_packet works out its changes from the
 * untouched packet as replacements of such ranges and applies them in one pass from front to back,
 * so no range shifts while it is in use. The container functions follow the same pattern:
 * read_container records where each length stands, and with_item_lengths needs that same packet to
 * replace it.
 */
#include "engine/metadata/xmp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tiltora::xmp {

namespace {

// Properties are looked up by namespace because a packet may bind any prefix to it. The comparison
// is exact, down to the final slash.
constexpr std::string_view TIFF_NS = "http://ns.adobe.com/tiff/1.0/";
constexpr std::string_view EXIF_NS = "http://ns.adobe.com/exif/1.0/";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Bytes from 0x80 up are parts of non-ASCII UTF-8 characters and count as name characters. The
// colon does not, so a prefix ends there.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// Where the value of one property stands in the packet.
struct Value {
    // A half-open range: `end` is just past the last byte, and the quotes of an attribute lie
    // outside. elements_of uses the same type for a whole element, tags included.
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The quoted value of an attribute whose name ends just before `p`: spaces, "=", spaces, then a
// value in single or double quotes; nullopt when that is not what follows.
std::optional<Value> attribute_value(std::string_view packet, std::size_t p) {
    while (p < packet.size() && is_space(packet[p]))
        ++p;
    if (p >= packet.size() || packet[p] != '=')
        return std::nullopt;
    ++p;
    while (p < packet.size() && is_space(packet[p]))
        ++p;
    if (p >= packet.size() || (packet[p] != '"' && packet[p] != '\''))
        return std::nullopt;
    // Only the same kind of quote closes the value, so the other kind may stand inside it.
    const std::size_t end = packet.find(packet[p], p + 1);
    if (end == std::string_view::npos)
        return std::nullopt;
    return Value{p + 1, end};
}

// Every prefix that an xmlns attribute binds to `ns`.
std::vector<std::string> prefixes_of(std::string_view packet, std::string_view ns) {
    // Scope is not tracked: a prefix bound anywhere in the packet counts for the whole packet.
    std::vector<std::string> out;
    constexpr std::string_view XMLNS = "xmlns:";
    for (std::size_t at = packet.find(XMLNS); at != std::string_view::npos;
         at = packet.find(XMLNS, at + 1)) {
        // A name character in front means this is only the tail of a longer name.
        if (at > 0 && is_name_char(packet[at - 1]))
            continue;
        std::size_t p = at + XMLNS.size();
        const std::size_t name_start = p;
        while (p < packet.size() && is_name_char(packet[p]))
            ++p;
        const std::string_view prefix = packet.substr(name_start, p - name_start);
        if (prefix.empty())
            continue;
        if (const auto value = attribute_value(packet, p);
            value && packet.substr(value->begin, value->end - value->begin) == ns)
            out.emplace_back(prefix);
    }
    return out;
}

// The values of `name` in namespace `ns`: attributes (prefix:name="v") and simple elements
// (<prefix:name>v</prefix:name>).
std::vector<Value> values_of(std::string_view packet, std::string_view ns, std::string_view name) {
    std::vector<Value> out;
    for (const std::string& prefix : prefixes_of(packet, ns)) {
        const std::string qualified = prefix + ":" + std::string(name);
        for (std::size_t at = packet.find(qualified); at != std::string_view::npos;
             at = packet.find(qualified, at + 1)) {
            // A property name must follow a space (an attribute) or "<" (an element). This passes
            // over end tags, where a slash comes first, and longer names that end in the same
            // letters.
            if (at == 0 || !(is_space(packet[at - 1]) || packet[at - 1] == '<'))
                continue;
            std::size_t p = at + qualified.size();
            if (p < packet.size() && is_name_char(packet[p]))
                continue;  // a longer name
            if (packet[at - 1] == '<') {
                // Only a bare start tag is taken, not one with attributes or one that closes
                // itself. The value runs to the next "<", so an element holding 6 gives the range
                // of that single digit.
                if (p >= packet.size() || packet[p] != '>')
                    continue;
                const std::size_t end = packet.find('<', p + 1);
                if (end != std::string_view::npos)
                    out.push_back({p + 1, end});
                continue;
            }
            if (const auto value = attribute_value(packet, p))
                out.push_back(*value);
        }
    }
    // A prefix bound twice finds the same values twice.
    std::sort(out.begin(), out.end(),
              [](const Value& a, const Value& b) { return a.begin < b.begin; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Value& a, const Value& b) { return a.begin == b.begin; }),
              out.end());
    return out;
}

// Reads the first value only. Spaces around it are ignored, while a sign, a fraction, a unit or a
// number above 4294967295 gives nullopt: " 4000 " reads as 4000, "4000px" as nothing.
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
    // from_chars stops quietly at the first character it cannot use, so the end must have been
    // reached as well.
    if (ec != std::errc{} || ptr != text.data() + text.size())
        return std::nullopt;
    return v;
}

// `where` refers to the packet as it was passed in, never to partly edited text.
struct Edit {
    Value where;
    std::string text;
};

constexpr std::string_view MWG_RS_NS = "http://www.metadataworkinggroup.com/schemas/regions/";
constexpr std::string_view ST_AREA_NS = "http://ns.adobe.com/xmp/sType/Area#";
constexpr std::string_view ST_DIM_NS = "http://ns.adobe.com/xap/1.0/sType/Dimensions#";
constexpr std::string_view MP_REG_NS = "http://ns.microsoft.com/photo/1.2/t/Region#";

std::string_view text_of(std::string_view packet, const Value& v) {
    return packet.substr(v.begin, v.end - v.begin);
}

std::optional<double> decimal(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    double v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars also reads "inf" and "nan", which cannot serve as a position or a size.
    if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// A number as a region is to carry it: at most six decimals, no trailing zeros, whatever the
// locale.
std::string decimal_text(double v) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 6);
    std::string out(buffer, ec == std::errc{} ? end : buffer);
    // 0.250000 becomes 0.25 and 1.000000 becomes 1. A tiny negative number prints as -0.000000, is
    // cut to -0 and ends as 0.
    if (out.find('.') != std::string::npos) {
        while (!out.empty() && out.back() == '0')
            out.pop_back();
        if (!out.empty() && out.back() == '.')
            out.pop_back();
    }
    if (out == "-0")
        out = "0";
    return out;
}

// The extent of each element `name` of namespace `ns`: from its start tag to its end tag, or to
// the end of its start tag when it is empty (elements of one name do not nest in a region list).
std::vector<Value> elements_of(std::string_view packet, std::string_view ns,
                               std::string_view name) {
    std::vector<Value> out;
    for (const std::string& prefix : prefixes_of(packet, ns)) {
        // The start tag is left open because attributes may follow the name; the check after each
        // hit rejects longer names.
        const std::string open = "<" + prefix + ":" + std::string(name);
        const std::string close = "</" + prefix + ":" + std::string(name) + ">";
        for (std::size_t at = packet.find(open); at != std::string_view::npos;
             at = packet.find(open, at + 1)) {
            const std::size_t after = at + open.size();
            if (after < packet.size() && is_name_char(packet[after]))
                continue;
            const std::size_t tag_end = packet.find('>', after);
            if (tag_end == std::string_view::npos)
                break;
            // An element that closes itself has no end tag, and searching for one would run on
            // into a later element.
            if (packet[tag_end - 1] == '/') {
                out.push_back({at, tag_end + 1});
                continue;
            }
            const std::size_t end = packet.find(close, tag_end);
            if (end == std::string_view::npos)
                break;
            out.push_back({at, end + close.size()});
        }
    }
    // The search goes through the packet once per prefix, so the ranges need sorting into packet
    // order. with_item_lengths depends on that order.
    std::sort(out.begin(), out.end(),
              [](const Value& a, const Value& b) { return a.begin < b.begin; });
    return out;
}

// The first value of `name` (namespace `ns`) that lies inside `within`.
std::optional<Value> value_in(std::string_view packet, std::string_view ns, std::string_view name,
                              const Value& within) {
    for (const Value& v : values_of(packet, ns, name)) {
        // Covers attributes of the element's own start tag as well as anything nested in it. The
        // element's range begins at its "<", so a value inside always begins later.
        if (v.begin > within.begin && v.end <= within.end)
            return v;
    }
    return std::nullopt;
}

// Every region of the packet with where its numbers stand.
struct FoundRegion {
    Region region;
    std::vector<Value> where;  // MWG: x, y, w, h (w and h may be absent); MP: the rectangle
};

std::vector<FoundRegion> find_regions(std::string_view packet) {
    std::vector<FoundRegion> out;
    for (const Value& area : elements_of(packet, MWG_RS_NS, "Area")) {
        // An area without a unit is taken as normalised.
        if (const auto unit = value_in(packet, ST_AREA_NS, "unit", area);
            unit && text_of(packet, *unit) != "normalized")
            continue;  // only normalised areas are defined
        const auto x = value_in(packet, ST_AREA_NS, "x", area);
        const auto y = value_in(packet, ST_AREA_NS, "y", area);
        if (!x || !y)
            continue;
        const auto w = value_in(packet, ST_AREA_NS, "w", area);
        const auto h = value_in(packet, ST_AREA_NS, "h", area);
        FoundRegion found;
        found.region.kind = Region::Kind::centre;
        const auto vx = decimal(text_of(packet, *x));
        const auto vy = decimal(text_of(packet, *y));
        if (!vx || !vy)
            continue;
        found.region.x = *vx;
        found.region.y = *vy;
        found.where = {*x, *y};
        // Width and height count only as a pair. If one is absent, the region is handled as a
        // point and the other keeps its text.
        if (w && h) {
            const auto vw = decimal(text_of(packet, *w));
            const auto vh = decimal(text_of(packet, *h));
            if (!vw || !vh)
                continue;
            found.region.w = *vw;
            found.region.h = *vh;
            found.region.has_size = true;
            found.where.push_back(*w);
            found.where.push_back(*h);
        }
        out.push_back(found);
    }
    for (const Value& v : values_of(packet, MP_REG_NS, "Rectangle")) {
        std::string_view text = text_of(packet, v);
        double numbers[4];
        int count = 0;
        // Takes one number per pass and cuts it off with its comma: after 0.1, "0.1, 0.2, 0.3,
        // 0.4" has three numbers left. It stops at the first piece that is not a number, and a
        // list that ends before four is skipped.
        while (count < 4) {
            const std::size_t comma = text.find(',');
            const auto n = decimal(text.substr(0, comma));
            if (!n)
                break;
            numbers[count++] = *n;
            if (comma == std::string_view::npos)
                break;
            text.remove_prefix(comma + 1);
        }
        if (count != 4)
            continue;
        FoundRegion found;
        found.region = {Region::Kind::corner, numbers[0], numbers[1], numbers[2], numbers[3], true};
        found.where = {v};
        out.push_back(found);
    }
    return out;
}

}  // namespace

// Works in three steps: map the region with the turn, rescale it for what a trim cut, and keep its
// position inside the picture. The kind and has_size are carried over from `r`.
Region turned_region(const Region& r, const exif::TurnedFrame& frame) {
    const Symmetry s = frame.symmetry;
    // In the turned picture before a trim, as a share of its sides.
    const auto map = [&](double x, double y) { return map_point(s, {x, y}, 1.0, 1.0); };
    PlanePoint a;
    double w = r.w;
    double h = r.h;
    if (r.kind == Region::Kind::centre) {
        // A centre maps to the centre of the turned area, so only the two sides may need
        // exchanging.
        a = map(r.x, r.y);
        if (swaps_axes(s))
            std::swap(w, h);
    } else {
        // A turn can make another corner the top left one, so two opposite corners are mapped and
        // the smaller coordinates taken. With a turn that sends (x, y) to (1 - y, x), a rectangle
        // at 0.1, 0.2 of size 0.3 by 0.4 has corners landing at (0.8, 0.1) and (0.4, 0.4), which
        // gives 0.4, 0.1 and size 0.4 by 0.3.
        const PlanePoint p = map(r.x, r.y);
        const PlanePoint q = map(r.x + r.w, r.y + r.h);
        a = {std::min(p.x, q.x), std::min(p.y, q.y)};
        w = std::abs(q.x - p.x);
        h = std::abs(q.y - p.y);
    }
    // A trim cuts the partial blocks that land at the start of the turned picture.
    const double full_w = swaps_axes(s) ? frame.old_height : frame.old_width;
    const double full_h = swaps_axes(s) ? frame.old_width : frame.old_height;
    // A frame with a zero size skips the rescaling, which would otherwise divide by zero.
    if (frame.new_width > 0 && frame.new_height > 0 && full_w > 0 && full_h > 0) {
        // Only a cut at the start moves the origin; one at the far end changes just the scale. For
        // a full width of 1003 trimmed to 1000 at the start, x = 0.5 becomes (501.5 - 3) / 1000 =
        // 0.4985, and a width of 0.2 becomes 0.2006.
        const double cut_x = result_first_column_is_input_end(s) ? full_w - frame.new_width : 0;
        const double cut_y = result_first_row_is_input_end(s) ? full_h - frame.new_height : 0;
        a.x = (a.x * full_w - cut_x) / frame.new_width;
        a.y = (a.y * full_h - cut_y) / frame.new_height;
        w = w * full_w / frame.new_width;
        h = h * full_h / frame.new_height;
    }
    Region out = r;
    // A point in the trimmed strip would fall outside 0 to 1, so it is moved to the edge. The size
    // is not limited.
    out.x = std::clamp(a.x, 0.0, 1.0);
    out.y = std::clamp(a.y, 0.0, 1.0);
    out.w = w;
    out.h = h;
    return out;
}

// Centre areas come first, then corner rectangles, each kind in packet order.
std::vector<Region> read_regions(std::string_view packet) {
    std::vector<Region> out;
    for (const FoundRegion& found : find_regions(packet))
        out.push_back(found.region);
    return out;
}

// Gathers edits from the unchanged packet property by property, then builds the result in one
// pass. nullopt means that there was nothing to edit and the caller can keep its packet.
std::optional<std::string> turn_packet(std::string_view packet, const exif::TurnedFrame& frame) {
    std::vector<Edit> edits;
    // `before` comes from the first value, but the new number goes to every place where the
    // property stands. Nothing is written when the number is absent or stays the same.
    const auto set_all = [&](const std::vector<Value>& values, std::optional<std::uint32_t> before,
                             std::optional<std::uint32_t> after) {
        if (!before || !after || *before == *after)
            return;
        for (const Value& v : values)
            edits.push_back({v, std::to_string(*after)});
    };
    const auto orientation = values_of(packet, TIFF_NS, "Orientation");
    for (const Value& v : orientation) {
        // The text is compared as it stands, so a 1 with spaces around it is rewritten too.
        if (packet.substr(v.begin, v.end - v.begin) != "1")
            edits.push_back({v, "1"});
    }
    // Both numbers are read before either is changed, because turned_dimensions judges them
    // together against the stored picture's size.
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
    // A resolution per axis follows its axis: each X value takes the Y value's text.
    const auto exchange = [&](std::string_view ns, std::string_view x_name,
                              std::string_view y_name) {
        const auto xs = values_of(packet, ns, x_name);
        const auto ys = values_of(packet, ns, y_name);
        // With several values for an axis it is unclear which X belongs to which Y, so they are
        // left alone.
        if (xs.size() != 1 || ys.size() != 1)
            return;
        const std::string_view x = packet.substr(xs[0].begin, xs[0].end - xs[0].begin);
        const std::string_view y = packet.substr(ys[0].begin, ys[0].end - ys[0].begin);
        if (x == y)
            return;
        // Both texts come from the unchanged packet, so 300/1 and 72/1 trade places without the
        // first edit affecting the second. They are moved as text, which keeps fractions as
        // written.
        edits.push_back({xs[0], std::string(y)});
        edits.push_back({ys[0], std::string(x)});
    };
    // Face and subject regions follow the picture; the size they were given for becomes the
    // turned picture's.
    for (const FoundRegion& found : find_regions(packet)) {
        const Region turned = turned_region(found.region, frame);
        // A corner region is one value holding four numbers, so its whole text is replaced at
        // once.
        if (found.region.kind == Region::Kind::corner) {
            edits.push_back(
                {found.where[0], decimal_text(turned.x) + ", " + decimal_text(turned.y) + ", " +
                                     decimal_text(turned.w) + ", " + decimal_text(turned.h)});
            continue;
        }
        const double numbers[4] = {turned.x, turned.y, turned.w, turned.h};
        // `where` holds two or four places in the same order as `numbers`, so a region without a
        // size gets only its x and y.
        for (std::size_t i = 0; i < found.where.size(); ++i)
            edits.push_back({found.where[i], decimal_text(numbers[i])});
    }
    for (const Value& dimensions : elements_of(packet, MWG_RS_NS, "AppliedToDimensions")) {
        const auto w = value_in(packet, ST_DIM_NS, "w", dimensions);
        const auto h = value_in(packet, ST_DIM_NS, "h", dimensions);
        if (!w || !h)
            continue;
        // number reads the first value of a list, so a list of one picks the size given in this
        // element rather than another in the packet.
        const auto nw = number(packet, {*w});
        const auto nh = number(packet, {*h});
        const auto [tw, th] = exif::turned_dimensions(nw, nh, frame);
        if (nw && tw && *nw != *tw)
            edits.push_back({*w, std::to_string(*tw)});
        if (nh && th && *nh != *th)
            edits.push_back({*h, std::to_string(*th)});
    }
    // Without an exchange of axes each resolution still belongs to its own axis.
    if (swaps_axes(frame.symmetry)) {
        exchange(TIFF_NS, "XResolution", "YResolution");
        exchange(EXIF_NS, "FocalPlaneXResolution", "FocalPlaneYResolution");
    }
    if (edits.empty())
        return std::nullopt;
    // Edits were gathered by property, while the copy below moves only forward through the packet.
    std::sort(edits.begin(), edits.end(),
              [](const Edit& a, const Edit& b) { return a.where.begin < b.where.begin; });
    std::string out;
    out.reserve(packet.size() + 16);
    std::size_t at = 0;
    for (const Edit& e : edits) {
        // Without this test the length in the next substr would wrap around and copy far too much.
        if (e.where.begin < at)
            continue;  // overlaps the one before (not in well-formed XML)
        out.append(packet.substr(at, e.where.begin - at));
        out += e.text;
        at = e.where.end;
    }
    // Everything after the last edit is copied as it was.
    out.append(packet.substr(at));
    return out;
}

Facts read_facts(std::string_view packet) {
    // Gives the first value exactly as written, spaces included; a property that does not occur
    // gives nullopt, and an empty one an empty string.
    const auto text = [&](std::string_view ns,
                          std::string_view name) -> std::optional<std::string> {
        const auto values = values_of(packet, ns, name);
        if (values.empty())
            return std::nullopt;
        return std::string(packet.substr(values[0].begin, values[0].end - values[0].begin));
    };
    // The values are passed by position, so their order has to match that of Facts.
    return Facts{text(TIFF_NS, "Orientation"),          text(EXIF_NS, "PixelXDimension"),
                 text(EXIF_NS, "PixelYDimension"),      text(TIFF_NS, "XResolution"),
                 text(TIFF_NS, "YResolution"),          text(EXIF_NS, "FocalPlaneXResolution"),
                 text(EXIF_NS, "FocalPlaneYResolution")};
}

// Lists every place where the value stands, as offsets into this packet, and leaves the content
// unchecked.
std::vector<Span> orientation_values(std::string_view packet) {
    std::vector<Span> out;
    for (const Value& v : values_of(packet, TIFF_NS, "Orientation"))
        out.push_back({v.begin, v.end});
    return out;
}

namespace {

constexpr std::string_view CONTAINER_NS = "http://ns.google.com/photos/1.0/container/";
constexpr std::string_view ITEM_NS = "http://ns.google.com/photos/1.0/container/item/";
constexpr std::string_view CAMERA_NS = "http://ns.google.com/photos/1.0/camera/";

// Like number, but 64 bits wide and for a text already cut out. An empty text, a sign or trailing
// characters give nullopt.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size())
        return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::vector<ContainerItem>> read_container(std::string_view packet) {
    const std::vector<Value> directories = elements_of(packet, CONTAINER_NS, "Directory");
    // No directory gives nullopt, while a directory without items gives an empty list.
    if (directories.empty())
        return std::nullopt;
    std::vector<ContainerItem> items;
    for (const Value& item : elements_of(packet, CONTAINER_NS, "Item")) {
        // Only items that lie wholly within the first directory are listed.
        if (item.begin < directories[0].begin || item.end > directories[0].end)
            continue;
        ContainerItem out;
        if (const auto v = value_in(packet, ITEM_NS, "Mime", item))
            out.mime = std::string(text_of(packet, *v));
        if (const auto v = value_in(packet, ITEM_NS, "Semantic", item))
            out.semantic = std::string(text_of(packet, *v));
        if (const auto v = value_in(packet, ITEM_NS, "Length", item)) {
            out.length = whole_number(text_of(packet, *v));
            // A length that is present but is not a whole number marks the item unreadable; an
            // absent one does not. Its place is recorded either way.
            out.unreadable = !out.length;
            out.length_text = Span{v->begin, v->end};
        }
        if (const auto v = value_in(packet, ITEM_NS, "Padding", item)) {
            out.padding = whole_number(text_of(packet, *v));
            // Keeps the mark set by a bad length even when the padding reads well.
            out.unreadable = out.unreadable || !out.padding;
        }
        items.push_back(std::move(out));
    }
    return items;
}

// `items` must come from read_container on this same packet, in the order it gave them, because
// the copy only moves forward. `lengths` is matched to them by index. A nullopt keeps the old
// text, and an item without a stored length is not given one.
std::string with_item_lengths(std::string_view packet, const std::vector<ContainerItem>& items,
                              const std::vector<std::optional<std::uint64_t>>& lengths) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < items.size() && i < lengths.size(); ++i) {
        if (!lengths[i] || !items[i].length_text)
            continue;
        const Span where = *items[i].length_text;
        // To change 1000 into 950, the text up to the 1 is copied, 950 is added, and copying goes
        // on after the last 0.
        out.append(packet.substr(at, where.begin - at));
        out.append(std::to_string(*lengths[i]));
        at = where.end;
    }
    out.append(packet.substr(at));
    return out;
}

// Uses the first value only; nullopt when the property is absent or is not a whole number.
std::optional<std::uint64_t> micro_video_offset(std::string_view packet) {
    const std::vector<Value> values = values_of(packet, CAMERA_NS, "MicroVideoOffset");
    if (values.empty())
        return std::nullopt;
    return whole_number(text_of(packet, values[0]));
}

}  // namespace tiltora::xmp
