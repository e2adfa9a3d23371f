/*
 * Supplies pixel buffers and applies the exact symmetries to the pictures held in them. Large
 * buffers cycle through one process-wide store: the deleter of a Samples pointer puts a block in,
 * and a later allocation of similar size takes it out, both under the store's mutex. The turning
 * code allocates an output image, gets a linear map from output to source coordinates, and fills
 * the output pixel by pixel, as packed bits below 8 bits per pixel and as whole bytes from there
 * up.
 */
#include "engine/turn/image.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "engine/codec/pixels.h"

namespace tiltora::detail {

namespace {

// Smaller blocks come from the allocator's own pools, already mapped.
constexpr std::size_t KEEP_FROM = std::size_t{8} << 20;
// At most this much is kept, and no larger block: enough for two 24-megapixel pictures, read side
// by side on two cores. A large scan's samples go back to the system. More would sit idle beside
// the turns that many cores compute ahead, for little gain there.
constexpr std::size_t KEEP_AT_MOST = std::size_t{160} << 20;

// Owns its block by raw pointer with no destructor, so whoever removes an entry from the store
// must hand the block out or delete it.
struct Kept {
    std::uint8_t* block;
    std::size_t capacity;
};

struct SampleStore {
    std::mutex mutex;
    std::vector<Kept> blocks;  // guarded by mutex

    // Call with the mutex held. The total is summed afresh, so no counter has to be kept in step
    // with the list.
    std::size_t bytes() const {
        std::size_t total = 0;
        for (const Kept& k : blocks)
            total += k.capacity;
        return total;
    }
};

SampleStore& store() {
    // Never destroyed: a picture freed by a thread still running at exit finds it.
    static SampleStore* const s = new SampleStore;
    return *s;
}

// A kept block is out of bounds to the address sanitizer until it is handed out again.
void set_hidden(const Kept& k, bool hidden) {
#if defined(__SANITIZE_ADDRESS__)
    if (hidden) {
        ASAN_POISON_MEMORY_REGION(k.block, k.capacity);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(k.block, k.capacity);
    }
#else
    (void)k;
    (void)hidden;
#endif
}

}  // namespace

void SampleRelease::operator()(std::uint8_t* block) const noexcept {
    if (block == nullptr)
        return;
    if (capacity >= KEEP_FROM && capacity <= KEEP_AT_MOST) {
        SampleStore& s = store();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The limit is on the total: with 100 MiB held, a 60 MiB block is still kept, but a 70 MiB
        // one is deleted.
        if (s.bytes() + capacity <= KEEP_AT_MOST) {
            // The list may need to grow, and this operator is noexcept, so a bad_alloc that
            // escaped would end the process. A failed push_back leaves the list unchanged, and the
            // block falls through to delete[].
            try {
                s.blocks.push_back({block, capacity});
                set_hidden(s.blocks.back(), true);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    delete[] block;
}

Samples allocate_samples(std::size_t bytes) {
    if (bytes >= KEEP_FROM) {
        {
            SampleStore& s = store();
            std::lock_guard<std::mutex> lock(s.mutex);
            auto best = s.blocks.end();
            for (auto it = s.blocks.begin(); it != s.blocks.end(); ++it) {
                // Best fit: the smallest block that is large enough and at most half as large
                // again. A request for 40 MiB takes a block of 40 to 60 MiB.
                if (it->capacity >= bytes && it->capacity - bytes <= bytes / 2 &&
                    (best == s.blocks.end() || it->capacity < best->capacity)) {
                    best = it;
                }
            }
            if (best != s.blocks.end()) {
                const Kept k = *best;
                s.blocks.erase(best);
                set_hidden(k, false);
                // The deleter gets the block's full capacity, not the bytes asked for, so its real
                // size still counts when it comes back.
                return Samples(k.block, SampleRelease{k.capacity});
            }
        }
        // Runs after the inner scope has released the mutex, because it locks the same
        // non-recursive mutex itself.
        release_kept_samples();
    }
    return Samples(new std::uint8_t[bytes], SampleRelease{bytes});
}

void release_kept_samples() noexcept {
    std::vector<Kept> blocks;
    {
        SampleStore& s = store();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Only the swap happens under the lock; the slow freeing below does not hold up other
        // threads.
        blocks.swap(s.blocks);
    }
    for (const Kept& k : blocks) {
        set_hidden(k, false);
        delete[] k.block;
    }
}

std::size_t kept_sample_bytes() noexcept {
    SampleStore& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.bytes();
}

Image make_image(std::uint64_t width, std::uint64_t height, int bits_per_pixel) {
    check_size(width, height);
    // Lets through 1, 2, 4 and the multiples of 8 up to 128.
    if (bits_per_pixel <= 0 || (bits_per_pixel > 4 && bits_per_pixel % 8 != 0) ||
        bits_per_pixel == 3 || bits_per_pixel > 128) {
        decode_fail(UNSUPPORTED_LAYOUT);
    }
    Image image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.bits_per_pixel = bits_per_pixel;
    image.data = allocate_samples(image.size_bytes());
    return image;
}

bool same_samples(const Image& a, const Image& b) {
    if (a.width != b.width || a.height != b.height || a.bits_per_pixel != b.bits_per_pixel)
        return false;
    const auto x = a.bytes(), y = b.bytes();
    // The empty check keeps null pointers away from memcmp, which may not be given them even for
    // length 0.
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

namespace {

// Needs bits of 1, 2 or 4, so that a pixel never straddles two bytes. For bits = 2 and x = 5, bit
// is 10: byte 1, shift 8 - 2 - 2 = 4, mask 3.
inline unsigned get_bits(const std::uint8_t* row, std::size_t x, int bits) {
    const std::size_t bit = x * static_cast<std::size_t>(bits);
    const int shift = 8 - bits - static_cast<int>(bit % 8);
    return (row[bit / 8] >> shift) & ((1u << bits) - 1u);
}

// ORs the value in, so the target bits must be zero beforehand and value must fit in `bits` bits.
inline void put_bits(std::uint8_t* row, std::size_t x, int bits, unsigned value) {
    const std::size_t bit = x * static_cast<std::size_t>(bits);
    const int shift = 8 - bits - static_cast<int>(bit % 8);
    row[bit / 8] = static_cast<std::uint8_t>(row[bit / 8] | (value << shift));
}

template <std::size_t N>
void move_pixels(const Image& in, Image& out, const SourceMap& s) {
    for (std::uint32_t y = 0; y < out.height; ++y) {
        std::uint8_t* dst = out.row(y);
        // Source position of the row's first pixel; each step right adds (ax, ay). With ax = -1,
        // ay = 0, bx = 0 and cx = 3, output columns 0 to 3 read source columns 3 to 0.
        long sx = s.bx * y + s.cx, sy = s.by * y + s.cy;
        for (std::uint32_t x = 0; x < out.width; ++x, sx += s.ax, sy += s.ay) {
            std::memcpy(dst + N * x, in.row(static_cast<std::uint32_t>(sy)) + N * sx, N);
        }
    }
}

// Same walk as move_pixels, for pixel sizes known only at run time.
void move_pixels_any(const Image& in, Image& out, const SourceMap& s, std::size_t n) {
    for (std::uint32_t y = 0; y < out.height; ++y) {
        std::uint8_t* dst = out.row(y);
        long sx = s.bx * y + s.cx, sy = s.by * y + s.cy;
        for (std::uint32_t x = 0; x < out.width; ++x, sx += s.ax, sy += s.ay) {
            std::memcpy(dst + n * x, in.row(static_cast<std::uint32_t>(sy)) + n * sx, n);
        }
    }
}

}  // namespace

Image transformed(const Image& image, Symmetry symmetry) {
    Image out;
    out.width = swaps_axes(symmetry) ? image.height : image.width;
    out.height = swaps_axes(symmetry) ? image.width : image.height;
    out.bits_per_pixel = image.bits_per_pixel;
    out.data = allocate_samples(out.size_bytes());
    const SourceMap s = source_map(symmetry, image.width, image.height);
    const int bits = image.bits_per_pixel;
    if (bits < 8) {
        // The buffer arrives uninitialised or with an earlier picture's samples. put_bits needs
        // zeros, and the padding bits at each row's end must stay zero for same_samples.
        std::memset(out.data.get(), 0, out.size_bytes());
        for (std::uint32_t y = 0; y < out.height; ++y) {
            std::uint8_t* dst = out.row(y);
            long sx = s.bx * y + s.cx, sy = s.by * y + s.cy;
            for (std::uint32_t x = 0; x < out.width; ++x, sx += s.ax, sy += s.ay) {
                put_bits(dst, x, bits,
                         get_bits(image.row(static_cast<std::uint32_t>(sy)),
                                  static_cast<std::size_t>(sx), bits));
            }
        }
        return out;
    }
    // A constant size lets the compiler turn each memcpy into a few moves. A 48-bit pixel takes
    // the 6-byte case; a 128-bit one goes to the default.
    switch (bits / 8) {
        case 1:
            move_pixels<1>(image, out, s);
            break;
        case 2:
            move_pixels<2>(image, out, s);
            break;
        case 3:
            move_pixels<3>(image, out, s);
            break;
        case 4:
            move_pixels<4>(image, out, s);
            break;
        case 6:
            move_pixels<6>(image, out, s);
            break;
        case 8:
            move_pixels<8>(image, out, s);
            break;
        default:
            move_pixels_any(image, out, s, static_cast<std::size_t>(bits / 8));
    }
    return out;
}

}  // namespace tiltora::detail
