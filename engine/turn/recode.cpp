#include "engine/turn/recode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "engine/turn/jpeg_tag.h"

namespace tiltora::detail {

namespace {

// libjpeg's errors end the call by a jump back into recode(): its default would end the
// process. Nothing with a destructor lives between setjmp and the calls that may jump.
struct ErrorJump {
    jpeg_error_mgr manager;  // first, so that libjpeg's pointer to it is one to this
    std::jmp_buf* back;
};

[[noreturn]] void jump_back(j_common_ptr cinfo) {
    std::longjmp(*reinterpret_cast<ErrorJump*>(cinfo->err)->back, 1);
}

// A warning (damaged or cut-short data, which libjpeg would fill in) fails the re-coding too, as
// it fails the transform.
void warning_fails(j_common_ptr cinfo, int level) {
    if (level < 0)
        jump_back(cinfo);
}

struct Result {
    unsigned char* data = nullptr;
    unsigned long size = 0;
};

// The C part: true when `out` holds the coded file (to be released with free()).
bool recode_c(const unsigned char* in, unsigned long in_size, const JpegCoding& coding,
              Result& out) {
    jpeg_decompress_struct src{};
    jpeg_compress_struct dst{};
    std::jmp_buf back;
    ErrorJump src_error{{}, &back};
    ErrorJump dst_error{{}, &back};
    src.err = jpeg_std_error(&src_error.manager);
    src_error.manager.error_exit = jump_back;
    src_error.manager.emit_message = warning_fails;
    dst.err = jpeg_std_error(&dst_error.manager);
    dst_error.manager.error_exit = jump_back;
    dst_error.manager.emit_message = warning_fails;
    volatile bool compress_made = false;
    if (setjmp(back) != 0) {
        if (compress_made)
            jpeg_destroy_compress(&dst);
        jpeg_destroy_decompress(&src);
        std::free(out.data);
        out.data = nullptr;
        return false;
    }
    jpeg_create_decompress(&src);
    jpeg_mem_src(&src, in, in_size);
    jpeg_read_header(&src, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&src);
    jpeg_create_compress(&dst);
    compress_made = true;
    jpeg_mem_dest(&dst, &out.data, &out.size);
    jpeg_copy_critical_parameters(&src, &dst);
    // The caller puts the original's segments back; libjpeg is to write none of its own.
    dst.write_JFIF_header = FALSE;
    dst.write_Adobe_marker = FALSE;
    dst.arith_code = coding.arithmetic ? TRUE : FALSE;
    dst.optimize_coding = coding.arithmetic ? FALSE : TRUE;
    if (coding.restart_rows != 0) {
        dst.restart_in_rows = static_cast<int>(coding.restart_rows);
    } else {
        dst.restart_interval = coding.restart_interval;
    }
    if (coding.progressive)
        jpeg_simple_progression(&dst);
    jpeg_write_coefficients(&dst, coefficients);
    jpeg_finish_compress(&dst);
    jpeg_destroy_compress(&dst);
    jpeg_finish_decompress(&src);
    jpeg_destroy_decompress(&src);
    return true;
}

unsigned u16(std::span<const std::uint8_t> b, std::size_t at) {
    return (unsigned{b[at]} << 8) | b[at + 1];
}

}  // namespace

std::optional<JpegCoding> read_coding(std::span<const std::uint8_t> jpeg) {
    const auto header = jpeg_tag::read_header(jpeg);
    if (!header)
        return std::nullopt;
    JpegCoding coding;
    bool frame = false;
    unsigned mcus_per_row = 0;
    for (const jpeg_tag::Segment& s : header->segments) {
        const std::uint8_t m = s.marker;
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof && !frame) {
            // Precision, height, width, components, then three bytes a component.
            if (s.end - s.start < 4 + 6)
                return std::nullopt;
            frame = true;
            coding.arithmetic = m >= 0xC9;
            coding.progressive = m == 0xC2 || m == 0xCA;
            const unsigned width = u16(jpeg, s.start + 7);
            const unsigned components = jpeg[s.start + 9];
            unsigned h_max = 1;
            for (unsigned c = 0; c < components; ++c) {
                const std::size_t at = s.start + 10 + 3 * std::size_t{c};
                if (at + 3 > s.end)
                    return std::nullopt;
                h_max = std::max(h_max, unsigned{jpeg[at + 1]} >> 4);
            }
            // A scan of one component has one block an MCU.
            const unsigned mcu_width = components == 1 ? 8 : 8 * h_max;
            mcus_per_row = (width + mcu_width - 1) / mcu_width;
        } else if (m == 0xDD && s.end - s.start >= 6 && coding.restart_interval == 0) {
            coding.restart_interval = u16(jpeg, s.start + 4);
        }
    }
    if (!frame)
        return std::nullopt;
    if (coding.restart_interval != 0 && mcus_per_row != 0 &&
        coding.restart_interval % mcus_per_row == 0)
        coding.restart_rows = coding.restart_interval / mcus_per_row;
    return coding;
}

std::optional<std::vector<std::uint8_t>> recode(std::span<const std::uint8_t> jpeg,
                                                const JpegCoding& coding) {
    Result out;
    if (!recode_c(jpeg.data(), static_cast<unsigned long>(jpeg.size()), coding, out))
        return std::nullopt;
    std::vector<std::uint8_t> bytes(out.data, out.data + out.size);
    std::free(out.data);
    return bytes;
}

}  // namespace tiltora::detail
