/*
 * Splits a list of signed resource blocks and rebuilds it with each preview JPEG replaced or left
 * out. blocks_of walks the whole list first, so a list that breaks off partway yields no result at
 * all. turn_previews then copies the stretches between previews unchanged and writes a new block
 * for each JPEG the caller's maker returns; if the result is over the limit, it runs once more
 * with a maker that returns nothing. find_preview uses the same split but only hands back a view
 * into the input.
 */
#include "engine/metadata/photoshop.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tiltora::photoshop {

namespace {

constexpr std::uint16_t PREVIEW = 1036;
constexpr std::uint16_t OLD_PREVIEW = 1033;  // red and blue exchanged
constexpr std::size_t PREVIEW_HEADER = 28;   // format, sizes, bits per pixel, planes

// The caller must know that four bytes can be read from `at`.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void put_be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

// Positions count from the start of the list. The bytes from `begin` to `data` are the head that
// turn_previews copies, and `end` is where the next block starts.
struct Block {
    std::uint16_t id = 0;
    std::size_t begin = 0;      // its signature
    std::size_t data = 0;       // its data
    std::size_t data_size = 0;  // as its size field says
    std::size_t end = 0;        // past its padding
};

// Reads four bytes from `at`, so the caller checks the remaining length first.
bool known_signature(std::span<const std::uint8_t> b, std::size_t at) {
    static constexpr std::array<std::string_view, 5> SIGNATURES{"8BIM", "MeSa", "AgHg", "PHUT",
                                                                "DCSR"};
    return std::any_of(SIGNATURES.begin(), SIGNATURES.end(), [&](std::string_view s) {
        return std::equal(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                          [](char c, std::uint8_t v) { return static_cast<std::uint8_t>(c) == v; });
    });
}

// Every block, or nullopt when the list cannot be followed to its end.
std::optional<std::vector<Block>> blocks_of(std::span<const std::uint8_t> b) {
    std::vector<Block> out;
    std::size_t at = 0;
    while (at < b.size()) {
        // Padding after the last block.
        if (std::all_of(b.begin() + static_cast<std::ptrdiff_t>(at), b.end(),
                        [](std::uint8_t v) { return v == 0; }))
            break;
        // Twelve bytes is the smallest block: signature 4, id 2, an empty name with its padding 2,
        // size 4.
        if (b.size() - at < 12 || !known_signature(b, at))
            return std::nullopt;
        Block block;
        block.begin = at;
        block.id = static_cast<std::uint16_t>(b[at + 4] << 8 | b[at + 5]);
        // The length byte counts with the name, and both together are padded to an even length: an
        // empty name takes 2 bytes, three letters take 4, four letters take 6.
        const std::size_t name = 1 + std::size_t{b[at + 6]};
        std::size_t p = at + 6 + name + (name % 2);
        if (p + 4 > b.size())
            return std::nullopt;
        block.data_size = be32(b, p);
        block.data = p + 4;
        // The check above keeps `data` within the list, so this subtraction cannot wrap.
        if (block.data_size > b.size() - block.data)
            return std::nullopt;
        // Data of 5 bytes takes up 6. The minimum accepts a last block whose padding byte is
        // absent.
        block.end = std::min(b.size(), block.data + block.data_size + (block.data_size % 2));
        out.push_back(block);
        at = block.end;
    }
    return out;
}

// Requiring more than the header lets the callers read the size field at 20 and leaves at least
// one byte of JPEG.
bool is_preview(const Block& block) {
    return (block.id == PREVIEW || block.id == OLD_PREVIEW) && block.data_size > PREVIEW_HEADER;
}

}  // namespace

std::optional<TurnedResources> turn_previews(std::span<const std::uint8_t> resources,
                                             const PreviewMaker& make, std::size_t max_size) {
    const auto blocks = blocks_of(resources);
    if (!blocks || std::none_of(blocks->begin(), blocks->end(), is_preview))
        return std::nullopt;
    TurnedResources out;
    std::size_t copied = 0;
    for (const Block& block : *blocks) {
        if (!is_preview(block))
            continue;
        out.bytes.insert(out.bytes.end(), resources.begin() + static_cast<std::ptrdiff_t>(copied),
                         resources.begin() + static_cast<std::ptrdiff_t>(block.begin));
        // Set before the maker is called, so a preview it cannot make is skipped and never copied.
        copied = block.end;
        const auto data = resources.subspan(block.data, block.data_size);
        // The size stated in the header is capped by what the block holds: 5000 stated in a block
        // of 1028 bytes gives 1000.
        const std::size_t jpeg_size =
            std::min<std::size_t>(be32(data, 20), data.size() - PREVIEW_HEADER);
        const auto made = make(data.subspan(PREVIEW_HEADER, jpeg_size), block.id == OLD_PREVIEW);
        if (!made) {
            out.preview_removed = true;
            continue;
        }
        // The block's head (signature, id, name) as it was; a new size, header and JPEG.
        std::vector<std::uint8_t> turned(
            resources.begin() + static_cast<std::ptrdiff_t>(block.begin),
            resources.begin() + static_cast<std::ptrdiff_t>(block.data));
        // The head ends with the block's size field, which still holds the old size until it is
        // overwritten below.
        const std::size_t size_at = turned.size() - 4;
        turned.insert(turned.end(), data.begin(), data.begin() + PREVIEW_HEADER);
        const std::size_t header = size_at + 4;
        turned.insert(turned.end(), made->begin(), made->end());
        // Counts the header and the JPEG, but not the padding byte.
        put_be32(turned, size_at, static_cast<std::uint32_t>(PREVIEW_HEADER + made->size()));
        // The new preview's size, from its frame header, in the resource's own fields.
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        // Starts past the two-byte start marker and steps over whole segments (2 marker bytes plus
        // the stated length) until a frame header, which gives height before width.
        for (std::size_t i = 2; i + 9 < made->size();) {
            if ((*made)[i] != 0xFF)
                break;
            const std::uint8_t marker = (*made)[i + 1];
            const std::size_t length = std::size_t{(*made)[i + 2]} << 8 | (*made)[i + 3];
            if (marker >= 0xC0 && marker <= 0xC2) {
                height = std::uint32_t{(*made)[i + 5]} << 8 | (*made)[i + 6];
                width = std::uint32_t{(*made)[i + 7]} << 8 | (*made)[i + 8];
                break;
            }
            i += 2 + length;
        }
        // Rows are padded to a multiple of 4 bytes: a width of 101 needs 303 bytes and gets (2424
        // + 31) / 32 * 4 = 304.
        const std::uint32_t width_bytes = (width * 24 + 31) / 32 * 4;
        put_be32(turned, header, 1);  // JPEG RGB
        put_be32(turned, header + 4, width);
        put_be32(turned, header + 8, height);
        put_be32(turned, header + 12, width_bytes);
        put_be32(turned, header + 16, width_bytes * height);
        put_be32(turned, header + 20, static_cast<std::uint32_t>(made->size()));
        turned[header + 24] = 0;  // 24 bits per pixel, one plane
        turned[header + 25] = 24;
        turned[header + 26] = 0;
        turned[header + 27] = 1;
        // The head has an even length, so the total is odd exactly when the data is, which is when
        // blocks_of expects a padding byte.
        if (turned.size() % 2 != 0)
            turned.push_back(0);
        out.bytes.insert(out.bytes.end(), turned.begin(), turned.end());
    }
    out.bytes.insert(out.bytes.end(), resources.begin() + static_cast<std::ptrdiff_t>(copied),
                     resources.end());
    if (out.bytes.size() > max_size) {
        // Without the previews, then.
        const PreviewMaker none = [](std::span<const std::uint8_t>, bool) {
            return std::optional<std::vector<std::uint8_t>>();
        };
        // With the limit lifted, the second pass cannot come back here.
        return turn_previews(resources, none, SIZE_MAX);
    }
    return out;
}

// The returned JPEG points into `resources` and is valid only as long as those bytes are.
std::optional<Preview> find_preview(std::span<const std::uint8_t> resources) {
    const auto blocks = blocks_of(resources);
    if (!blocks)
        return std::nullopt;
    for (const Block& block : *blocks) {
        if (!is_preview(block))
            continue;
        const auto data = resources.subspan(block.data, block.data_size);
        const std::size_t jpeg_size =
            std::min<std::size_t>(be32(data, 20), data.size() - PREVIEW_HEADER);
        return Preview{block.id, data.subspan(PREVIEW_HEADER, jpeg_size)};
    }
    return std::nullopt;
}

}  // namespace tiltora::photoshop
