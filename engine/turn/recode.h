// Writing a JPEG's DCT coefficients again with the coding its original had: TurboJPEG's
// transform writes Huffman coding without restart markers, so a turned picture that was
// arithmetic-coded, or had a restart interval, is coded again here from the transformed
// coefficients with libjpeg (lossless: the coefficients are copied, never quantised again).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tiltora::detail {

struct JpegCoding {
    bool arithmetic = false;
    bool progressive = false;
    unsigned restart_interval = 0;  // in MCUs, as the DRI marker gives it; 0 for none
    // The interval as whole MCU rows, where it is one (cameras and cjpeg -restart Nrows give
    // one): kept in rows after a turn that changes the row's length.
    unsigned restart_rows = 0;
    bool operator==(const JpegCoding&) const = default;
};

// The coding of the first frame of `jpeg` (its SOF and the first DRI before its first scan);
// nullopt when those cannot be read.
std::optional<JpegCoding> read_coding(std::span<const std::uint8_t> jpeg);

// Whether TurboJPEG's transform would change this coding (progressive Huffman it keeps).
inline bool needs_recoding(const JpegCoding& coding) {
    return coding.arithmetic || coding.restart_interval != 0;
}

// `jpeg` (with no APPn segments that matter: none are written) coded again as `coding` says:
// the same frame, quantisation tables and coefficients. nullopt when libjpeg refuses it.
std::optional<std::vector<std::uint8_t>> recode(std::span<const std::uint8_t> jpeg,
                                                const JpegCoding& coding);

}  // namespace tiltora::detail
