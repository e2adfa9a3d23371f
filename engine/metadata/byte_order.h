// Numbers in TIFF-structured data (EXIF, the multi-picture index): 16, 32 and 64 bits in either
// byte order. The callers check that the bytes are there first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tiltora::byte_order {

inline std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at, bool little) {
    const auto lo = little ? b[at] : b[at + 1];
    const auto hi = little ? b[at + 1] : b[at];
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

inline std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at, bool little) {
    const std::uint32_t first = u16(b, at, little);
    const std::uint32_t second = u16(b, at + 2, little);
    return little ? first | (second << 16) : (first << 16) | second;
}

inline std::uint64_t u64(std::span<const std::uint8_t> b, std::size_t at, bool little) {
    const std::uint64_t first = u32(b, at, little);
    const std::uint64_t second = u32(b, at + 4, little);
    return little ? first | (second << 32) : (first << 32) | second;
}

// The low 16 bits of `v`.
inline void put16(std::span<std::uint8_t> b, std::size_t at, bool little, std::uint32_t v) {
    b[at + (little ? 0 : 1)] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + (little ? 1 : 0)] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

inline void put32(std::span<std::uint8_t> b, std::size_t at, bool little, std::uint32_t v) {
    put16(b, at + (little ? 0 : 2), little, v & 0xFFFF);
    put16(b, at + (little ? 2 : 0), little, v >> 16);
}

}  // namespace tiltora::byte_order
