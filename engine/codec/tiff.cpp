// TIFF: libtiff decodes the samples and encodes the new strips (LZW); the directories are read
// and written here. libtiff's tag API cannot carry tags it does not know, nor the EXIF, GPS and
// Interoperability directories with their exact types and counts, so the first directory and
// those sub-directories are copied entry by entry (values in the file's byte order) and the
// output file is assembled around the strips libtiff made.
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/codec/pixels.h"
#include "engine/metadata/exif.h"
#include "engine/metadata/photoshop.h"
#include "engine/metadata/xmp.h"

namespace tiltora::detail {

namespace {

// ---------------------------------------------------------------------------------------------
// Directories

struct Directory;

// One directory entry, held apart from the file it came from. For a pointer, `sub` holds the
// directory it leads to, while `value` still holds the offset in the old file, which
// write_directory replaces and directory_difference ignores. Otherwise `value` is `count` times
// type_size(type) bytes long, so code that changes its length has to set `count` as well, as
// drop_photoshop_preview and normalise_directory do.
struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::vector<std::uint8_t> value;  // count values in the file's byte order
    std::vector<Directory> sub;       // one element for a pointer to a sub-directory
    // A maker note whose directory counts its offsets from the start of the file: where they
    // stand in `value`, and where `value` stood in the file, so that they move with it.
    std::vector<std::size_t> absolute_offsets;
    bool offsets_little = true;  // their byte order (a maker note may have its own)
    // The base for moving `absolute_offsets`: a note that stood at 1000 and is written at 5000
    // turns an offset of 1200 into 1200 - 1000 + 5000 = 5200.
    std::uint64_t old_at = 0;
    // Such a maker note with its offsets counted from its own start: what stays the same
    // wherever it is written.
    std::vector<std::uint8_t> relative;
    // What directory_difference compares. The absolute offsets change when the note lands
    // elsewhere, so comparing `value` would report a difference for a note that was carried
    // correctly.
    const std::vector<std::uint8_t>& comparable() const {
        return absolute_offsets.empty() ? value : relative;
    }
};

// IfdReader::read gives the entries in ascending order with no tag twice. directory_difference
// walks two directories in step and relies on that order, so code that renames tags has to sort
// again, as normalise_directory does.
struct Directory {
    std::vector<Entry> entries;  // sorted by tag
};

constexpr std::uint16_t TAG_ORIENTATION = 274;
constexpr std::uint16_t TAG_XMP = 700;
// Further pictures below the first one. IfdReader::read lets this tag pass in the first directory,
// so that decode_tiff can find it there and give the more fitting refusal, MORE_THAN_ONE_PICTURE.
constexpr std::uint16_t TAG_SUBIFDS = 330;
constexpr std::uint16_t TAG_EXIF_IFD = 34665;
constexpr std::uint16_t TAG_GPS_IFD = 34853;
constexpr std::uint16_t TAG_INTEROP_IFD = 40965;
constexpr std::uint16_t TAG_MAKER_NOTE = 37500;
constexpr std::uint16_t TAG_PHOTOSHOP = 34377;

// Thrown by maker_note_offsets, and carried by decode_tiff into the refusal text when no other
// refusal comes before it.
constexpr const char* MAKER_NOTE_NOT_MOVABLE =
    "This TIFF photo's maker note (the camera maker's own data) points at places elsewhere in "
    "the file that would move when the photo is written again, so it was left alone.";

// The tags that describe how the samples are stored in the file; they are written anew.
bool is_structural(std::uint16_t tag) {
    // decode_tiff drops these from the stored directory and encode_tiff adds its own, so a tag
    // that encode_tiff writes must be listed here or it would appear twice. Tags that say what the
    // samples mean, such as BitsPerSample (258), PhotometricInterpretation (262) or
    // PlanarConfiguration (284), are left out on purpose: the samples are written back in the same
    // form, so the stored entries still hold.
    switch (tag) {
        case 256:  // ImageWidth
        case 257:  // ImageLength
        case 259:  // Compression
        case 273:  // StripOffsets
        case 278:  // RowsPerStrip
        case 279:  // StripByteCounts
        case 288:  // FreeOffsets: free space of the old file
        case 289:  // FreeByteCounts
        case 292:  // T4Options: CCITT parameters
        case 293:  // T6Options
        case 317:  // Predictor
        case 322:  // TileWidth
        case 323:  // TileLength
        case 324:  // TileOffsets
        case 325:  // TileByteCounts
            return true;
        default:
            return false;
    }
}

// The tags whose value IfdReader::read follows to a sub-directory. Other entries of the IFD types
// make it throw, as their offsets would be copied without being adjusted.
bool is_pointer(std::uint16_t tag) {
    return tag == TAG_EXIF_IFD || tag == TAG_GPS_IFD || tag == TAG_INTEROP_IFD;
}

// Values per axis, exchanged on a quarter turn.
constexpr std::pair<std::uint16_t, std::uint16_t> AXIS_PAIRS[] = {
    {282, 283},      // XResolution, YResolution
    {37390, 37391},  // FocalPlaneX/YResolution (TIFF/EP)
    {40962, 40963},  // PixelX/YDimension
    {41486, 41487},  // FocalPlaneX/YResolution
};

// Bytes per value of a TIFF field type, including BigTIFF's 8-byte ones (16 to 18). Zero means an
// unknown type: the length of such a value cannot be told, so callers must test for it before they
// multiply or divide by the result.
int type_size(std::uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
        case 13:
            return 4;
        case 5:
        case 10:
        case 12:
        case 16:
        case 17:
        case 18:
            return 8;
        default:
            return 0;
    }
}

// A directory that cannot be carried exactly: the photo is kept, but not turned.
struct Unwritable {
    // Thrown by the directory reading code and caught in decode_tiff, which keeps only the
    // pointer; the text must therefore outlive the exception, as a string constant does.
    const char* reason;
};

// Reads a directory and the ones it points to into memory, for both classic TIFF (12-byte entries,
// 4-byte offsets) and BigTIFF (20-byte entries, 8-byte offsets). The visited offsets and the count
// of copied bytes add up over the whole tree, so a reader serves for one file and one call from
// outside; the other calls of read() are its own recursion.
class IfdReader {
  public:
    IfdReader(std::span<const std::uint8_t> file, bool little, bool big)
        : file_(file), little_(little), big_(big) {}

    // Reads the directory at `offset` with its sub-directories. `depth` is 0 for the first
    // directory, 1 for those it points to, and so on. Whatever cannot be carried exactly throws
    // Unwritable, so a returned directory is complete; the link to a next directory is not looked
    // at here.
    Directory read(std::uint64_t offset, int depth) {
        // An offset met a second time is a loop or a directory shared by two pointers. A loop
        // would recurse without end, and a shared directory would be written twice.
        if (depth > 3 || !visited_.insert(offset).second)
            throw Unwritable{METADATA_NOT_WRITABLE};
        const std::uint64_t count = big_ ? u64(offset) : u16(offset);
        const std::uint64_t entry_size = big_ ? 20 : 12;
        const std::uint64_t first = offset + (big_ ? 8 : 2);
        // Bounds the loop by what the file could hold: 1,200 bytes have room for at most 100
        // classic entries. The exact position of each field is still tested by get().
        if (count > file_.size() / entry_size)
            throw Unwritable{METADATA_NOT_WRITABLE};
        Directory dir;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = first + i * entry_size;
            Entry e;
            e.tag = u16(at);
            e.type = u16(at + 2);
            e.count = big_ ? u64(at + 4) : u32(at + 4);
            const int size = type_size(e.type);
            // Besides refusing unknown types, this keeps the product below from wrapping: a
            // BigTIFF count is 64 bits wide and could otherwise come out as a small number of
            // bytes.
            if (size == 0 || e.count > file_.size())
                throw Unwritable{METADATA_NOT_WRITABLE};
            const std::uint64_t bytes = e.count * static_cast<std::uint64_t>(size);
            const std::uint64_t inline_bytes = big_ ? 8 : 4;
            // A value that fits in the entry's last field stands there itself; otherwise the field
            // holds its offset. Three SHORTs are 6 bytes: in a classic TIFF, with room for 4, they
            // are found through the offset at `at` + 8, in a BigTIFF, with room for 8, they stand
            // at `at` + 12.
            const std::uint64_t value_at =
                bytes <= inline_bytes ? at + (big_ ? 12 : 8) : (big_ ? u64(at + 12) : u32(at + 8));
            check(value_at, bytes);
            // Values may overlap in a crafted file; copying each would multiply its size.
            copied_ += bytes;
            // An ordinary file has its values side by side and stays well below twice its size;
            // the 4096 leave room for very small files.
            if (copied_ > 2 * static_cast<std::uint64_t>(file_.size()) + 4096)
                throw Unwritable{METADATA_NOT_WRITABLE};
            e.value.assign(file_.begin() + static_cast<std::ptrdiff_t>(value_at),
                           file_.begin() + static_cast<std::ptrdiff_t>(value_at + bytes));
            // Offsets to directories other than those followed here would point into the old
            // file; the first directory's SubIFDs are refused as more pictures.
            if ((e.type == 13 || e.type == 18) && !is_pointer(e.tag) &&
                !(depth == 0 && e.tag == TAG_SUBIFDS)) {
                throw Unwritable{METADATA_NOT_WRITABLE};
            }
            if (is_pointer(e.tag)) {
                // A pointer must be one offset of type LONG, IFD, LONG8 or IFD8. write_directory
                // puts one new offset of the same type in its place, which would lose the others
                // of a longer list.
                if (e.count != 1 || (e.type != 4 && e.type != 13 && e.type != 16 && e.type != 18))
                    throw Unwritable{METADATA_NOT_WRITABLE};
                // The width comes from the entry's type and not from the file's variant, as a
                // BigTIFF may hold a 4-byte LONG pointer.
                const std::uint64_t target = size == 4 ? u32(value_at) : u64(value_at);
                e.sub.push_back(read(target, depth + 1));
            }
            // Depth 1 is a directory that the first one points to, such as EXIF. A note small
            // enough to stand inside its entry has no offsets worth looking for.
            if (e.tag == TAG_MAKER_NOTE && depth == 1 && bytes > inline_bytes) {
                e.old_at = value_at;
                const MakerNoteOffsets offsets = maker_note_offsets(value_at, bytes);
                e.absolute_offsets = offsets.at;
                e.offsets_little = offsets.little;
                e.relative = e.value;
                // Makes the copy that compares equal wherever the note stands. With the note at
                // 1000, an offset of 1200 becomes 200, and a footer that holds 1000 becomes 0. The
                // subtraction cannot go below zero, since maker_note_offsets lists only places
                // whose value is at least `value_at`.
                for (const std::size_t within : e.absolute_offsets) {
                    std::uint64_t v = 0;
                    for (int b = 0; b < 4; ++b)
                        v |= std::uint64_t{e.value[within + static_cast<std::size_t>(b)]}
                             << (offsets.little ? 8 * b : 8 * (3 - b));
                    v -= value_at;
                    for (int b = 0; b < 4; ++b)
                        e.relative[within + static_cast<std::size_t>(b)] =
                            static_cast<std::uint8_t>(v >> (offsets.little ? 8 * b : 8 * (3 - b)));
                }
            }
            dir.entries.push_back(std::move(e));
        }
        // Files with unsorted tags are accepted and put in order here. The search for duplicates
        // below needs equal tags to be neighbours.
        std::stable_sort(dir.entries.begin(), dir.entries.end(),
                         [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        // Readers disagree on which of two entries with one tag counts.
        const auto same_tag = [](const Entry& a, const Entry& b) { return a.tag == b.tag; };
        if (std::adjacent_find(dir.entries.begin(), dir.entries.end(), same_tag) !=
            dir.entries.end()) {
            throw Unwritable{METADATA_NOT_WRITABLE};
        }
        return dir;
    }

  private:
    // A maker note that is a directory of its own, in either byte order, straight away (Canon's,
    // Minolta's) or after a maker's name (Ricoh's, Panasonic's): where its offsets stand when they
    // count from the start of the file, and their byte order. None when it is no such directory
    // or its offsets count from its own start (it moves as a whole then). Throws Unwritable when
    // they point outside it, at data that would move.
    struct MakerNoteOffsets {
        // Positions within the maker note, not in the file, of 4-byte offsets.
        std::vector<std::size_t> at;
        bool little = true;
    };
    // Tries the likely starts of a directory inside the note, each with the file's byte order
    // first and then the other. The first combination that reads as a directory settles the
    // matter, even when it yields no offsets to move. The notes of a BigTIFF are not examined and
    // are carried as plain bytes.
    MakerNoteOffsets maker_note_offsets(std::uint64_t at, std::uint64_t size) const {
        if (big_)
            return {};
        for (const std::uint64_t start : {0, 8, 12}) {
            for (const bool little : {little_, !little_}) {
                if (auto found = maker_note_offsets(at, size, start, little))
                    return *found;
            }
        }
        return {};
    }
    // Tests one guess of start and byte order. An empty optional means that this is no directory
    // and the next guess is due; a result with an empty list means that it is one, but has nothing
    // to adjust when the note moves.
    std::optional<MakerNoteOffsets> maker_note_offsets(std::uint64_t at, std::uint64_t size,
                                                       std::uint64_t start, bool little) const {
        // Reads without testing the position. It relies on read() having checked that the whole
        // note lies in the file, and on the tests below to stay inside the note.
        const auto get = [&](std::uint64_t o, int n) {
            std::uint64_t v = 0;
            for (int i = 0; i < n; ++i)
                v |= std::uint64_t{file_[o + static_cast<std::uint64_t>(i)]}
                     << (little ? 8 * i : 8 * (n - 1 - i));
            return v;
        };
        if (size < start + 2)
            return std::nullopt;
        const std::uint64_t count = get(at + start, 2);
        // A wrong byte order mostly shows here: a count of 20 read the other way round is 5120,
        // above the limit. The second test makes sure that the whole table of entries lies in the
        // note before it is read.
        if (count == 0 || count > 1000 || 2 + count * 12 > size - start)
            return std::nullopt;
        MakerNoteOffsets found;
        found.little = little;
        bool relative = false;
        bool outside = false;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t entry = at + start + 2 + i * 12;
            const int type_bytes = type_size(static_cast<std::uint16_t>(get(entry + 2, 2)));
            if (type_bytes == 0)
                return std::nullopt;  // not a directory
            const std::uint64_t bytes = get(entry + 4, 4) * static_cast<std::uint64_t>(type_bytes);
            // Such a value stands in the entry itself, so the field holds data and not an offset;
            // adjusting it would change the data.
            if (bytes <= 4)
                continue;
            const std::uint64_t offset = get(entry + 8, 4);
            // Example with a note of 500 bytes at 1000: 20 bytes at offset 1100 lie inside it when
            // counted from the start of the file; 20 bytes at 200 fit only when counted from the
            // note's own start; 20 bytes at 3000 fit neither way.
            if (offset >= at && offset - at <= size && bytes <= size - (offset - at))
                found.at.push_back(static_cast<std::size_t>(entry + 8 - at));
            else if (offset <= size && bytes <= size - offset)
                relative = true;
            else
                outside = true;
        }
        // The offsets found inside show that this note counts from the start of the file, so the
        // others really lead to data elsewhere, which will not be at the same place in the new
        // file.
        if (outside && !found.at.empty())
            throw Unwritable{MAKER_NOTE_NOT_MOVABLE};
        // One offset that makes sense only from the note's own start settles it for the whole
        // note. Those that seemed to count from the file's start are then chance matches, and
        // moving them would spoil the note, so the collected list is dropped.
        if (relative || outside)
            return MakerNoteOffsets{};  // counted from its own start (or not ours to know)
        // Canon's footer: a TIFF header's first 4 bytes and where the maker note stood.
        const std::uint64_t footer = at + size - 8;
        // The size test makes sure that the last 8 bytes lie behind the table of entries and are
        // not part of it. The footer's address is then listed like the other offsets, so that it
        // names the note's new place after writing.
        if (!found.at.empty() && size >= start + 2 + count * 12 + 8 &&
            get(footer, 2) == (little ? 0x4949u : 0x4D4Du) && get(footer + 2, 2) == 42 &&
            get(footer + 4, 4) == at)
            found.at.push_back(static_cast<std::size_t>(size - 4));
        return found;
    }

    // The second comparison subtracts instead of adding, because `offset` + `size` could wrap for
    // a huge offset from a BigTIFF and pass.
    void check(std::uint64_t offset, std::uint64_t size) const {
        if (offset > file_.size() || size > file_.size() - offset)
            throw Unwritable{METADATA_NOT_WRITABLE};
    }
    // Assembles a number of up to 8 bytes in the file's byte order. The check comes first, so a
    // position past the end throws Unwritable instead of being read.
    std::uint64_t get(std::uint64_t offset, int size) const {
        check(offset, static_cast<std::uint64_t>(size));
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i) {
            const std::uint64_t b = file_[offset + static_cast<std::uint64_t>(i)];
            v |= little_ ? b << (8 * i) : b << (8 * (size - 1 - i));
        }
        return v;
    }
    std::uint16_t u16(std::uint64_t o) const { return static_cast<std::uint16_t>(get(o, 2)); }
    std::uint32_t u32(std::uint64_t o) const { return static_cast<std::uint32_t>(get(o, 4)); }
    std::uint64_t u64(std::uint64_t o) const { return get(o, 8); }

    std::span<const std::uint8_t> file_;
    bool little_, big_;
    std::set<std::uint64_t> visited_;
    std::uint64_t copied_ = 0;
};

// Appends the lowest `size` bytes of `v`; higher bytes are dropped silently, so callers test the
// range first where a value could be too large. The SHORT 42 becomes 2A 00 in little-endian and 00
// 2A in big-endian order.
void put(std::vector<std::uint8_t>& out, std::uint64_t v, int size, bool little) {
    for (int i = 0; i < size; ++i) {
        const int shift = little ? 8 * i : 8 * (size - 1 - i);
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// Like put(), but overwrites bytes that must already exist. It fills in places that were reserved
// before their value was known, such as the offset of the first directory.
void put_at(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v, int size,
            bool little) {
    for (int i = 0; i < size; ++i) {
        const int shift = little ? 8 * i : 8 * (size - 1 - i);
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> shift);
    }
}

// Builds an entry from plain numbers, with the count taken from the list. `type` must be one that
// type_size knows, and the numbers must fit it, since put() cuts them to that size.
Entry number_entry(std::uint16_t tag, std::uint16_t type, const std::vector<std::uint64_t>& v,
                   bool little) {
    Entry e;
    e.tag = tag;
    e.type = type;
    e.count = v.size();
    for (const std::uint64_t x : v)
        put(e.value, x, type_size(type), little);
    return e;
}

// Null when the tag is absent. The pointer leads into the directory's vector and does not survive
// adding, removing or sorting entries.
Entry* find_entry(Directory& dir, std::uint16_t tag) {
    for (Entry& e : dir.entries) {
        if (e.tag == tag)
            return &e;
    }
    return nullptr;
}
const Entry* find_entry(const Directory& dir, std::uint16_t tag) {
    // Casting the const away is sound here because the other overload only searches and this one
    // hands the result back as const.
    return find_entry(const_cast<Directory&>(dir), tag);
}

// An Orientation entry that can be set to 1 in place: one integer of 1, 2 or 4 bytes.
bool orientation_writable(const Entry& e) {
    return e.count == 1 && (e.type == 1 || e.type == 3 || e.type == 4);
}

// normalise_directory later overwrites these entries in place without testing their type, so an
// orientation of another form has to be refused beforehand, in the sub-directories too.
void check_orientations(const Directory& dir) {
    for (const Entry& e : dir.entries) {
        if (e.tag == TAG_ORIENTATION && !orientation_writable(e))
            throw Unwritable{METADATA_NOT_WRITABLE};
        for (const Directory& sub : e.sub)
            check_orientations(sub);
    }
}

// The XMP packet with every tiff:Orientation value made 1 (attribute or element form).
void normalise_xmp(std::vector<std::uint8_t>& xmp) {
    // Works on the text without parsing it, so it also serves for packets that xmp::turn_packet
    // gives back nothing for. The attribute tiff:Orientation="6" and the element
    // <tiff:Orientation>6</tiff:Orientation> both end up with 1.
    static const std::string name = "tiff:Orientation";
    std::string text(xmp.begin(), xmp.end());
    bool changed = false;
    // The search goes on one character after the last match, in the text as already changed. A
    // replacement lies behind the name, so it cannot make the same name match again.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        std::size_t p = at + name.size();
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p])))
            ++p;
        if (p >= text.size())
            break;
        if (text[p] == '=') {
            ++p;
            while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p])))
                ++p;
            if (p >= text.size() || (text[p] != '"' && text[p] != '\''))
                continue;
            ++p;
        } else if (text[p] == '>') {
            ++p;
        } else {
            // Another name that merely begins like this one, or an element with attributes of its
            // own: its value is not found here and stays as it is.
            continue;
        }
        std::size_t end = p;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        // No digits follow, for instance after the closing tag </tiff:Orientation>, whose name
        // matches too; or the value is 1 already, and leaving it keeps the packet byte for byte
        // the same.
        if (end == p || text.compare(p, end - p, "1") == 0)
            continue;
        text.replace(p, end - p, "1");
        changed = true;
    }
    // A value of several digits shrinks to one, so the packet may become shorter; the caller has
    // to bring the entry's count in line.
    if (changed)
        xmp.assign(text.begin(), text.end());
}

// XMP properties per axis, exchanged on a quarter turn by exchanging their names.
constexpr std::pair<const char*, const char*> XMP_AXIS_PAIRS[] = {
    {"tiff:ImageWidth", "tiff:ImageLength"},
    {"tiff:XResolution", "tiff:YResolution"},
    {"exif:PixelXDimension", "exif:PixelYDimension"},
    {"exif:FocalPlaneXResolution", "exif:FocalPlaneYResolution"},
};

// Decides where a property name begins and ends. The colon counts as part of it, so that a longer
// prefix or a longer name is not taken for the one searched for.
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == ':';
}

// Each pair is exchanged in one pass that copies the text. Two plain replacements would not do:
// after turning X into Y, turning Y into X would change the first ones back, and both names would
// be the same.
void exchange_xmp_axes(std::vector<std::uint8_t>& xmp) {
    std::string text(xmp.begin(), xmp.end());
    for (const auto& [x, y] : XMP_AXIS_PAIRS) {
        const std::string a = x, b = y;
        std::string out;
        out.reserve(text.size());
        std::size_t i = 0;
        while (i < text.size()) {
            const bool starts = i == 0 || !is_name_char(text[i - 1]);
            const std::string* match = nullptr;
            if (starts && text.compare(i, a.size(), a) == 0)
                match = &a;
            else if (starts && text.compare(i, b.size(), b) == 0)
                match = &b;
            if (match) {
                const std::size_t end = i + match->size();
                // tiff:XResolution must not match inside a longer name such as
                // tiff:XResolutionUnit. If it does, control falls through and one character is
                // copied as usual.
                if (end == text.size() || !is_name_char(text[end])) {
                    out += match == &a ? b : a;
                    i = end;
                    continue;
                }
            }
            out += text[i++];
        }
        text = std::move(out);
    }
    xmp.assign(text.begin(), text.end());
}

// Photoshop's resources (tag 34377) of a directory, when they are bytes.
template <typename D>
auto* photoshop_entry(D& dir) {
    // A template so that one search serves const and non-const directories. The pointer leads into
    // the vector and is valid until the entries are rearranged.
    const auto it = std::find_if(dir.entries.begin(), dir.entries.end(), [](const Entry& e) {
        return e.tag == TAG_PHOTOSHOP && type_size(e.type) == 1;
    });
    return it == dir.entries.end() ? nullptr : &*it;
}

// Photoshop's preview in its resources (tag 34377) would show the picture the old way round;
// it is left out until it is made again from the turned picture (remake_previews), and stays
// out, with the details saying so, where it cannot be. True when one was.
bool drop_photoshop_preview(Entry& e) {
    if (e.tag != TAG_PHOTOSHOP || type_size(e.type) != 1)
        return false;
    // A maker that declines: it returns no new preview, which leaves turn_previews nothing to put
    // in place of the old one.
    const photoshop::PreviewMaker none = [](std::span<const std::uint8_t>, bool) {
        return std::optional<std::vector<std::uint8_t>>();
    };
    auto turned = photoshop::turn_previews(e.value, none, SIZE_MAX);
    // Without a removed preview the entry keeps its stored bytes, even if turn_previews wrote the
    // resources anew.
    if (!turned || !turned->preview_removed)
        return false;
    e.value = std::move(turned->bytes);
    e.count = e.value.size();
    return true;
}

// The XMP packet made to follow the turn: orientation, sizes, per-axis resolutions and regions
// as in a JPEG's. A packet whose properties are not bound to their namespaces is edited by
// name: the orientation made 1, the per-axis names exchanged.
void turn_xmp(std::vector<std::uint8_t>& xmp, const exif::TurnedFrame& frame) {
    // A view into `xmp`, so `xmp` must not be changed until turn_packet has returned. The callers
    // update the entry's count, as this function sees only the bytes.
    const std::string_view text(reinterpret_cast<const char*>(xmp.data()), xmp.size());
    if (auto turned = xmp::turn_packet(text, frame)) {
        xmp.assign(turned->begin(), turned->end());
        normalise_xmp(xmp);
        return;
    }
    normalise_xmp(xmp);
    if (swaps_axes(frame.symmetry))
        exchange_xmp_axes(xmp);
}

// The counterpart of put_at: reads `size` bytes, which must lie inside `in`, as a number in the
// given byte order.
std::uint64_t get_at(const std::vector<std::uint8_t>& in, std::size_t at, int size, bool little) {
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
        const int shift = little ? 8 * i : 8 * (size - 1 - i);
        v |= std::uint64_t{in[at + static_cast<std::size_t>(i)]} << shift;
    }
    return v;
}

// SubjectArea or SubjectLocation (SHORT or LONG values, in pixels of the stored picture) made to
// mark the same part of the turned picture. A point outside the picture describes no part of it
// (a value left from before a crop) and is kept as it is.
void turn_subject(Entry& e, const exif::TurnedFrame& frame, bool little) {
    if (e.type != 3 && e.type != 4)
        return;
    const int size = type_size(e.type);
    const std::size_t n = e.value.size() / static_cast<std::size_t>(size);
    // Two values are a point, three a circle (centre and diameter) and four a rectangle (centre,
    // width and height), as EXIF defines them. Other counts have no known meaning and stay
    // untouched.
    if (n < 2 || n > 4)
        return;
    std::vector<std::uint32_t> values;
    for (std::size_t i = 0; i < n; ++i)
        values.push_back(static_cast<std::uint32_t>(get_at(e.value, i * size, size, little)));
    if (values.front() >= frame.old_width || values.at(1) >= frame.old_height)
        return;
    const std::vector<std::uint32_t> turned = exif::turned_subject(values, frame);
    const std::uint64_t largest = e.type == 3 ? 0xFFFF : 0xFFFFFFFF;
    // The result must fit the entry as it stands, as it is written over the old values: the same
    // number of values, and for a SHORT none above 65535. Otherwise the entry is kept whole rather
    // than changed in part.
    if (turned.size() != n ||
        std::any_of(turned.begin(), turned.end(), [&](std::uint32_t v) { return v > largest; }))
        return;
    for (std::size_t i = 0; i < n; ++i)
        put_at(e.value, i * size, turned[i], size, little);
}

// `pointer` is the tag that led to the directory (0 for the first one).
void normalise_directory(Directory& dir, const exif::TurnedFrame& frame, bool little,
                         bool& preview_removed, std::uint16_t pointer = 0) {
    // Makes the directory describe the turned picture, sub-directories included. The tags of the X
    // and Y values are exchanged last, after the loop that passes each tag on as `pointer` and
    // decides by it what an entry means.
    const bool swap_axes = swaps_axes(frame.symmetry);
    for (Entry& e : dir.entries) {
        if (drop_photoshop_preview(e))
            preview_removed = true;
        // The EXIF directory's subject, and the first directory's TIFF/EP SubjectLocation
        // (tag 37396 too, with the same meaning).
        const bool subject_area = e.tag == 37396 && (pointer == 0 || pointer == TAG_EXIF_IFD);
        const bool subject_location = e.tag == 41492 && pointer == TAG_EXIF_IFD;
        if (subject_area || subject_location) {
            turn_subject(e, frame, little);
        } else if (e.tag == TAG_ORIENTATION) {
            // Clearing first leaves zeros around the 1 whatever the type's size. It relies on
            // check_orientations, run in decode_tiff, having made sure that the entry is one
            // integer of a known size.
            std::fill(e.value.begin(), e.value.end(), std::uint8_t{0});
            put_at(e.value, 0, 1, type_size(e.type), little);
        } else if (e.tag == TAG_XMP && type_size(e.type) == 1) {
            turn_xmp(e.value, frame);
            // The turned packet may be longer or shorter. At one byte per value the count is the
            // new length; write_directory writes the count as it finds it.
            e.count = e.value.size();
        }
        for (Directory& sub : e.sub)
            normalise_directory(sub, frame, little, preview_removed, e.tag);
    }
    if (swap_axes) {
        for (const auto& [x, y] : AXIS_PAIRS) {
            // Renames the entries and leaves their values alone: XResolution 300 and YResolution
            // 150 become YResolution 300 and XResolution 150. The if and else keep an entry from
            // being renamed back in the same pass, and as no tag stands in two pairs, a later pair
            // does not touch it again.
            for (Entry& e : dir.entries) {
                if (e.tag == x)
                    e.tag = y;
                else if (e.tag == y)
                    e.tag = x;
            }
        }
        // Exchanged tags leave the entries out of order, while comparing directories needs them
        // ascending. Tags stay unique, so the order is unambiguous.
        std::sort(dir.entries.begin(), dir.entries.end(),
                  [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    }
}

// Describes the first difference found, or returns an empty string when there is none. Both
// directories must be sorted by tag.
std::string directory_difference(const Directory& a, const Directory& b) {
    const std::size_t n = std::max(a.entries.size(), b.entries.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= a.entries.size())
            return "tag " + std::to_string(b.entries[i].tag) + " was added";
        if (i >= b.entries.size())
            return "tag " + std::to_string(a.entries[i].tag) + " was lost";
        const Entry& x = a.entries[i];
        const Entry& y = b.entries[i];
        // With sorted tags the smaller of two unequal ones is missing on the other side: 270 in
        // `a` against 282 in `b` means that 270 was lost, the reverse that it was added.
        if (x.tag != y.tag) {
            return "tag " + std::to_string(std::min(x.tag, y.tag)) +
                   (x.tag < y.tag ? " was lost" : " was added");
        }
        // Pointers are compared by what they lead to, not by their value, since the offset of a
        // sub-directory changes with each way of laying out the file.
        if (x.type != y.type || x.count != y.count || x.sub.size() != y.sub.size() ||
            (x.sub.empty() && x.comparable() != y.comparable())) {
            return "tag " + std::to_string(x.tag) + " differs";
        }
        for (std::size_t s = 0; s < x.sub.size(); ++s) {
            const std::string d = directory_difference(x.sub[s], y.sub[s]);
            if (!d.empty())
                return "in the directory of tag " + std::to_string(x.tag) + ": " + d;
        }
    }
    return {};
}

// Writes a directory (its sub-directories first) at the end of `out`; returns its offset.
std::uint64_t write_directory(std::vector<std::uint8_t>& out, const Directory& dir, bool little,
                              bool big, std::vector<Entry> extra = {}) {
    // A working list, so that `dir` stays as it is while pointers get their new offsets and
    // `extra` (the entries that encode_tiff makes) is merged in.
    std::vector<Entry> entries;
    entries.reserve(dir.entries.size() + extra.size());
    for (const Entry& e : dir.entries) {
        if (e.sub.empty()) {
            entries.push_back(e);
            continue;
        }
        // The recursion appends the sub-directory to `out` before the place of this table is
        // fixed; only then is the offset known that the pointer must hold.
        const std::uint64_t at = write_directory(out, e.sub.front(), little, big);
        const int size = type_size(e.type);
        // A pointer keeps its stored type, so a 4-byte one limits where its directory may stand,
        // even in a BigTIFF.
        if (size == 4 && at > std::numeric_limits<std::uint32_t>::max())
            throw std::runtime_error(LAYOUT_NOT_WRITABLE);
        Entry pointer;
        pointer.tag = e.tag;
        pointer.type = e.type;
        pointer.count = 1;
        put(pointer.value, at, size, little);
        entries.push_back(std::move(pointer));
    }
    for (Entry& e : extra)
        entries.push_back(std::move(e));
    // TIFF wants the entries of a directory in ascending order of tags, and the added ones come
    // from the end of the list.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

    if (out.size() % 2)
        out.push_back(0);
    const std::uint64_t start = out.size();
    const int offset_size = big ? 8 : 4;
    const std::size_t inline_bytes = big ? 8 : 4;
    const std::size_t entry_size = big ? 20 : 12;
    // The table is the entry count, the entries and the offset of the next directory, which is as
    // wide as an entry's value field. Ten entries of a classic TIFF take 2 + 10 * 12 + 4 = 126
    // bytes. The whole table is reserved at once, because values too long for their entry are
    // appended behind it while it is being filled in.
    const std::size_t table = (big ? 8 : 2) + entries.size() * entry_size + inline_bytes;
    put(out, entries.size(), big ? 8 : 2, little);
    out.resize(start + table);
    std::size_t at = start + (big ? 8 : 2);
    // Positions in `out` are kept as indices, since appending a value may move the vector's memory
    // and would leave pointers into it dangling.
    for (const Entry& e : entries) {
        put_at(out, at, e.tag, 2, little);
        put_at(out, at + 2, e.type, 2, little);
        put_at(out, at + 4, e.count, offset_size, little);
        const std::size_t value_at = at + 4 + static_cast<std::size_t>(offset_size);
        if (e.value.size() <= inline_bytes) {
            std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(value_at), inline_bytes, 0);
            std::copy(e.value.begin(), e.value.end(),
                      out.begin() + static_cast<std::ptrdiff_t>(value_at));
        } else {
            if (out.size() % 2)
                out.push_back(0);
            const std::uint64_t where = out.size();
            // Offsets in a classic TIFF have 32 bits. Cutting a larger one would make the entry
            // point at unrelated data, so writing stops instead.
            if (!big && where > std::numeric_limits<std::uint32_t>::max())
                throw std::runtime_error(LAYOUT_NOT_WRITABLE);
            put_at(out, value_at, where, offset_size, little);
            out.insert(out.end(), e.value.begin(), e.value.end());
            // A maker note's own offsets from the start of the file move with it.
            for (const std::size_t offset : e.absolute_offsets) {
                // Adjusts the copy in `out` and leaves the entry alone, so the same description
                // can be written again. The bytes are read and written in the note's own order,
                // which may differ from the file's.
                const std::size_t pos = static_cast<std::size_t>(where) + offset;
                const bool order = e.offsets_little;
                std::uint64_t v = 0;
                for (int i = 0; i < 4; ++i)
                    v |= std::uint64_t{out[pos + static_cast<std::size_t>(i)]}
                         << (order ? 8 * i : 8 * (3 - i));
                const std::uint64_t moved = v - e.old_at + where;
                if (moved > std::numeric_limits<std::uint32_t>::max())
                    throw std::runtime_error(LAYOUT_NOT_WRITABLE);
                put_at(out, pos, moved, 4, order);
            }
        }
        at += entry_size;
    }
    put_at(out, at, 0, offset_size, little);  // no next directory
    return start;
}

// ---------------------------------------------------------------------------------------------
// libtiff on memory

struct TiffIo {
    // The memory that a libtiff handle works on, with its position and its first error. Reading
    // uses `in`; when `out` is set, both reading and writing go there. libtiff holds the address
    // of this object, so it must stay in place until the handle is closed.
    std::span<const std::uint8_t> in;
    std::vector<std::uint8_t>* out = nullptr;
    std::uint64_t pos = 0;
    std::string error;
    bool quiet_warnings = false;
};

std::uint64_t io_size(const TiffIo& io) {
    return io.out ? io.out->size() : io.in.size();
}

tmsize_t io_read(thandle_t h, void* data, tmsize_t size) {
    auto& io = *static_cast<TiffIo*>(h);
    const std::uint8_t* base = io.out ? io.out->data() : io.in.data();
    const std::uint64_t total = io_size(io);
    // A position at or past the end reads nothing, and a request that reaches past the end is cut
    // short; libtiff then reports the short read itself, through on_error.
    if (size < 0 || io.pos >= total)
        return 0;
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), total - io.pos));
    std::memcpy(data, base + io.pos, n);
    io.pos += n;
    return static_cast<tmsize_t>(n);
}
// Refuses when there is no output buffer. Writing past the end grows the buffer first, and a gap
// left by an earlier seek is filled with zeros by resize.
tmsize_t io_write(thandle_t h, void* data, tmsize_t size) {
    auto& io = *static_cast<TiffIo*>(h);
    if (!io.out || size < 0)
        return -1;
    const auto n = static_cast<std::size_t>(size);
    if (io.out->size() < io.pos + n)
        io.out->resize(io.pos + n);
    std::memcpy(io.out->data() + io.pos, data, n);
    io.pos += n;
    return size;
}
toff_t io_seek(thandle_t h, toff_t offset, int whence) {
    auto& io = *static_cast<TiffIo*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = io.pos;
    else if (whence == SEEK_END)
        base = io_size(io);
    const std::uint64_t target = base + offset;
    // The sum is unsigned, so a result below the base means that it wrapped; the position then
    // stays where it was. A target past the end is accepted, as libtiff may seek there before it
    // writes.
    if (target < base)
        return static_cast<toff_t>(-1);
    io.pos = target;
    return target;
}
// The bytes belong to the caller, so closing the handle has nothing to free.
int io_close(thandle_t) {
    return 0;
}
toff_t io_file_size(thandle_t h) {
    return io_size(*static_cast<TiffIo*>(h));
}
// Zero says that mapping is not available, which makes libtiff read through io_read.
int io_map(thandle_t, void**, toff_t*) {
    return 0;
}
void io_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* io = static_cast<TiffIo*>(user);
    // Keeps the first message only, because later ones tend to follow from it. The error is not
    // thrown from here, as an exception would pass through libtiff's C code; check_io and
    // encode_strips look at it afterwards. Returning 1 tells libtiff that the message has been
    // dealt with.
    if (io->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        io->error = module ? std::string(module) + ": " + text : std::string(text);
    }
    return 1;
}

// Warnings about unknown or oddly written tags are common in good files; warnings about the
// image data are not.
int on_warning(TIFF* tif, void* user, const char* module, const char* format, va_list args) {
    if (static_cast<TiffIo*>(user)->quiet_warnings)
        return 1;
    char text[512];
    va_list copy;
    // Formatting uses up the argument list, and on_error may have to format the same message
    // again, so this pass works on a copy.
    va_copy(copy, args);
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    const std::string message(text);
    static const char* const harmless[] = {"Unknown field with tag",
                                           "Invalid TIFF directory; tags are not sorted",
                                           "Incompatible type for", "ASCII value for tag",
                                           "Deprecated and troublesome old-style JPEG"};
    for (const char* h : harmless) {
        if (message.find(h) != std::string::npos)
            return 1;
    }
    // Recorded as an error, so the next check_io fails the decode even though libtiff itself would
    // carry on.
    return on_error(tif, user, module, format, args);
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct TiffOptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Null when libtiff rejects the data; the reason is then in io.error. `io` must outlive the
// handle, so declare it first: closing a handle opened for writing still writes to it. The options
// are needed only during the call, while the handlers and the memory limit set in them stay in
// force for the handle.
TiffHandle open_tiff(TiffIo& io, const char* mode) {
    std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &io);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &io);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                        static_cast<tmsize_t>(MAX_PIXELS * 4 + (1 << 20)));
    return TiffHandle(TIFFClientOpenExt("photo", mode, &io, io_read, io_write, io_seek, io_close,
                                        io_file_size, io_map, io_unmap, options.get()));
}

template <typename T>
T tiff_field(TIFF* tif, ttag_t tag, T fallback) {
    // `T` must be exactly the type that libtiff stores for the tag, because TIFFGetField writes
    // through an untyped argument: std::uint16_t for Orientation, std::uint32_t for ImageWidth.
    // Another size would overwrite memory or leave half a value.
    T value = fallback;
    if (TIFFGetField(tif, tag, &value) != 1)
        return fallback;
    return value;
}

// ---------------------------------------------------------------------------------------------
// The file's description

// How the classifier's pixels are made: straight from the stored samples for the layouts read
// directly, or computed by libtiff's RGBA reader while decoding for all others.
struct Direct {
    // Filled by direct_layout and carried over unchanged by turned(), since turning moves pixels
    // but does not change how one is stored.
    Layout layout = Layout::grey;
    // Set where 0 means white, so the grey value has to be reversed.
    bool invert = false;
    bool palette = false;
    bool grey_as_rgb = false;  // bilevel tiles and planes, which libtiff's RGBA reader made RGB
    int bits = 8;
    std::vector<std::uint16_t> colormap;  // red, green, blue; 256 entries each
};

// What decode_tiff learns about a file and encode_tiff needs to write it again: the sample layout,
// the first directory and the reason, if there is one, why it must not be written. turned()
// derives the description of the turned picture from it, and difference() compares two of them.
class TiffInfo final : public FileInfo {
  public:
    bool little = true;
    bool big = false;
    std::uint32_t width = 0, height = 0;
    int bits = 0, samples = 0, sample_format = SAMPLEFORMAT_UINT;
    bool separate = false;
    int orientation_value = 1;
    // Empty when the photo may be written again; encode_tiff throws this text otherwise.
    std::string refusal_text;
    Directory ifd0;  // every entry but the structural ones
    std::optional<Direct> direct;
    // The RGBA reader's pixels when there is no direct rule: handed over by the one
    // classifier_pixels() call of a decode (a turned() description has none).
    mutable ClassifierPixels computed;

    // Also right for separate planes, as read_samples interleaves them in memory.
    int bits_per_pixel() const { return bits * samples; }

    Format format() const override { return Format::tiff; }
    Symmetry orientation() const override { return symmetry_of_orientation(orientation_value); }
    std::string refusal() const override { return refusal_text; }
    bool preview_removed() const override { return preview_removed_; }
    bool preview_removed_ = false;
    // A turned() description's first-directory Photoshop resources as they were, while the
    // preview they hold waits for the turned picture.
    std::vector<std::uint8_t> photoshop_before;

    void remake_previews(const Image& image, const PreviewFromPicture& make) override;

    // The description for the picture after `symmetry` has been applied: sizes exchanged on a
    // quarter turn, orientation 1 and the metadata adjusted to match. This object stays as it is,
    // as the work is done on a copy of its directory.
    std::unique_ptr<FileInfo> turned(Symmetry symmetry) const override {
        const bool swap_axes = swaps_axes(symmetry);
        auto t = std::make_unique<TiffInfo>();
        t->little = little;
        t->big = big;
        t->width = swap_axes ? height : width;
        t->height = swap_axes ? width : height;
        t->bits = bits;
        t->samples = samples;
        t->sample_format = sample_format;
        t->separate = separate;
        t->orientation_value = 1;
        t->refusal_text = refusal_text;
        t->ifd0 = ifd0;
        t->direct = direct;
        const exif::TurnedFrame frame{width, height, t->width, t->height, symmetry};
        // This has to come before normalise_directory, which takes the preview out of the
        // resources; remake_previews needs them as they were.
        if (const Entry* resources = photoshop_entry(t->ifd0))
            t->photoshop_before = resources->value;
        normalise_directory(t->ifd0, frame, little, t->preview_removed_);
        return t;
    }

    // Empty when both describe the same file contents. The cheap properties come first, so that a
    // differing layout is named as such and not as some differing tag.
    std::string difference(const FileInfo& other) const override {
        const auto* o = dynamic_cast<const TiffInfo*>(&other);
        if (!o)
            return "the format differs";
        if (o->little != little || o->big != big)
            return "the byte order or TIFF variant differs";
        if (o->width != width || o->height != height)
            return "the size differs";
        if (o->bits != bits || o->samples != samples || o->sample_format != sample_format ||
            o->separate != separate) {
            return "the sample layout differs";
        }
        if (o->orientation_value != orientation_value)
            return "the orientation differs";
        return directory_difference(ifd0, o->ifd0);
    }

    ClassifierPixels classifier_pixels(const Image& image) const override;
};

void TiffInfo::remake_previews(const Image& image, const PreviewFromPicture& make) {
    Entry* resources = photoshop_entry(ifd0);
    // Nothing to do without a removed preview in the first directory. Where there is no direct
    // rule, a turned description cannot make pixels from the samples, so the preview stays out and
    // preview_removed() goes on saying so.
    if (!preview_removed_ || photoshop_before.empty() || resources == nullptr || !direct)
        return;
    std::optional<ClassifierPixels> pixels;
    const photoshop::PreviewMaker maker = [&](std::span<const std::uint8_t> old, bool red_blue) {
        // Made at the first request and kept for further ones, as the resources may hold more than
        // one preview, or none that asks for a picture.
        if (!pixels)
            pixels = classifier_pixels(image);
        return make(*pixels, old, red_blue);
    };
    // Starts from the resources as they were and not from the entry, whose preview is already
    // gone.
    auto turned = photoshop::turn_previews(photoshop_before, maker, SIZE_MAX);
    if (!turned)
        return;
    resources->value = std::move(turned->bytes);
    resources->count = resources->value.size();
    preview_removed_ = turned->preview_removed;
    // Marks the work as done: a second call returns at the top.
    photoshop_before.clear();
}

// Pixels with 8 bits per channel for the classifier, made from `image` by the direct rule or
// handed over from the RGBA reader. `image` must have the size and depth of this description, so a
// turned picture goes with the turned() description.
ClassifierPixels TiffInfo::classifier_pixels(const Image& image) const {
    if (!direct) {
        if (!computed.pixels)
            throw std::logic_error("The classifier pixels of a TIFF were already taken.");
        return std::move(computed);
    }
    const Direct& d = *direct;
    if (image.width != width || image.height != height || image.bits_per_pixel != bits_per_pixel())
        throw std::invalid_argument("The samples do not match the TIFF they came from.");
    const int stored = stored_channels(d.layout);
    const int channels = d.grey_as_rgb ? 3 : output_channels(d.layout);
    const auto w = static_cast<int>(width), h = static_cast<int>(height);
    // Here the stored samples are already what is wanted, so the result points at the image's own
    // memory; `image` must outlive it.
    if (d.bits == 8 && !d.invert && !d.palette && !d.grey_as_rgb &&
        (d.layout == Layout::grey || d.layout == Layout::rgb)) {
        ClassifierPixels p;
        p.width = w;
        p.height = h;
        p.channels = channels;
        p.pixels = image.data.get();
        return p;
    }
    ClassifierPixels p = make_classifier_pixels(w, h, channels);
    // A palette pixel is one index, although its layout says rgb because of what comes out.
    const std::size_t samples_per_row = std::size_t{width} * (d.palette ? 1 : stored);
    // Large enough for the row both as stored and with one byte per sample. A bilevel row of 1,000
    // pixels is 125 bytes as stored, but 1,000 once expanded.
    std::vector<std::uint8_t> row(std::max(image.row_bytes(), samples_per_row));
    const std::size_t out_row = std::size_t{width} * channels;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(row.data(), image.row(y), image.row_bytes());
        std::uint8_t* samples8 = row.data();
        if (d.bits == 16) {
            // High byte of each native-order sample, in place.
            for (std::size_t i = 0; i < samples_per_row; ++i) {
                // Going upwards is right in place: sample i is written to byte i and read from
                // bytes 2i and 2i + 1, so nothing is overwritten before it is read. memcpy avoids
                // reading a 16-bit value through a byte pointer.
                std::uint16_t v;
                std::memcpy(&v, row.data() + 2 * i, 2);
                samples8[i] = static_cast<std::uint8_t>(v >> 8);
            }
        } else if (d.bits == 1) {
            // Going downwards is needed in place, as each byte grows to eight: pixel i is read
            // from byte i / 8, which a loop from the front would already have overwritten. The
            // leftmost pixel is the highest bit, so pixel 10 is bit 5 of byte 1.
            for (std::size_t i = samples_per_row; i-- > 0;)
                samples8[i] = (row[i / 8] >> (7 - i % 8)) & 1 ? 255 : 0;
        }
        if (d.invert) {
            // Only the grey sample is inverted, never the alpha.
            for (std::size_t i = 0; i < samples_per_row; i += static_cast<std::size_t>(stored))
                samples8[i] = static_cast<std::uint8_t>(255 - samples8[i]);
        }
        std::uint8_t* out = p.owned.get() + y * out_row;
        if (d.grey_as_rgb) {
            for (std::size_t x = 0; x < width; ++x)
                out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = samples8[x];
        } else if (d.palette) {
            // The three tables stand one after another, 256 entries each. Their values have 16
            // bits, of which the high byte is used: 0xFFFF gives 255.
            const std::uint16_t* red = d.colormap.data();
            const std::uint16_t* green = red + 256;
            const std::uint16_t* blue = green + 256;
            for (std::size_t x = 0; x < width; ++x) {
                const std::uint8_t index = samples8[x];
                out[3 * x] = static_cast<std::uint8_t>(red[index] >> 8);
                out[3 * x + 1] = static_cast<std::uint8_t>(green[index] >> 8);
                out[3 * x + 2] = static_cast<std::uint8_t>(blue[index] >> 8);
            }
        } else {
            convert_pixels(d.layout, samples8, out, width);
        }
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// Decoding

}  // namespace

// Turns a libtiff message into a sentence for the user by looking for known pieces of it, upper
// and lower case told apart. The first group that matches decides, so the order counts when a
// message fits several; the last sentence serves for the rest.
std::string tiff_failure_reason(std::string_view message) {
    const auto has = [&](std::string_view text) {
        return message.find(text) != std::string_view::npos;
    };
    if (has("Sorry, can not handle") || has("Sorry, requested compression method"))
        return "This TIFF photo stores its pixels in a form that Tiltora cannot read (such as "
               "32-bit or floating-point samples), so it was left alone. Saving it again as an 8- "
               "or 16-bit TIFF makes it readable.";
    if (has("Compression scheme") || has("not configured") || has("codec"))
        return "This TIFF photo uses a kind of compression that Tiltora cannot read, so it was "
               "left alone. Saving it again with LZW, ZIP or no compression makes it readable.";
    if (has("memory") || has("allocat") || has("Maximum"))
        return "There was not enough memory to read this TIFF photo, so it was left alone. Close "
               "other programs and try again.";
    if (has("Read error") || has("Premature") || has("Seek error") || has("truncat") ||
        has("Cannot read"))
        return "This TIFF photo is cut short, so it was left alone.";
    return "This TIFF photo is damaged or uses a form of TIFF that Tiltora cannot read, so it "
           "was left alone.";
}

namespace {

void check_io(const TiffIo& io, bool ok, const char* fallback) {
    // An error recorded in `io` fails the decode even when the call itself reported success, as
    // libtiff can go on after damaged data. The fallback text is used when a call failed without a
    // message.
    if (!ok || !io.error.empty())
        decode_fail(
            (io.error.empty() ? std::string(fallback) : tiff_failure_reason(io.error)).c_str());
}

// libtiff's RGBA reader handles every layout it knows (tiles, separate planes, YCbCr, sub-byte
// samples...), giving premultiplied RGBA in stored orientation.
ClassifierPixels rgba_pixels(TIFF* tif, TiffIo& io, std::uint32_t width, std::uint32_t height) {
    char message[1024] = {};
    TIFFRGBAImage rgba;
    if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&rgba, tif, 1, message))
        decode_fail(
            (message[0] ? tiff_failure_reason(message) : std::string(UNSUPPORTED_LAYOUT)).c_str());
    rgba.req_orientation = rgba.orientation;  // no flips here; the orientation is applied later
    const std::size_t count = std::size_t{width} * height;
    ClassifierPixels p;
    p.width = static_cast<int>(width);
    p.height = static_cast<int>(height);
    p.channels = 3;
    // Four bytes per pixel, although three are kept: the same memory first takes libtiff's RGBA
    // raster and then the finished RGB pixels.
    p.owned = allocate_samples(count * 4);
    p.pixels = p.owned.get();
    auto* raster = reinterpret_cast<std::uint32_t*>(p.owned.get());
    const int ok = TIFFRGBAImageGet(&rgba, raster, width, height);
    // Released before check_io, which may throw.
    TIFFRGBAImageEnd(&rgba);
    check_io(io, ok != 0, CORRUPT);
    std::uint8_t* out = p.owned.get();
    // Packs the raster in place from the front. Pixel i is read from byte 4i before bytes 3i to 3i
    // + 2 are written, and these lie below the next pixel to be read, at 4i + 4. Transparent parts
    // come out over white.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t px = raster[i];
        const unsigned r = TIFFGetR(px), g = TIFFGetG(px), b = TIFFGetB(px), a = TIFFGetA(px);
        out[3 * i] = premultiplied_over_white(r, a);
        out[3 * i + 1] = premultiplied_over_white(g, a);
        out[3 * i + 2] = premultiplied_over_white(b, a);
    }
    return p;
}

// The stored samples, interleaved, whatever the strips, tiles or planes.
Image read_samples(TIFF* tif, TiffIo& io, const TiffInfo& info, std::uint16_t compression) {
    // Decodes the strips or tiles, here both called chunks, plane by plane, and lays each out in
    // one interleaved picture. Separate planes need samples of whole bytes: decode_tiff comes here
    // only when direct_layout or layout_refusal has accepted the layout, and both rule out
    // separate samples below 8 bits.
    Image image = make_image(info.width, info.height, info.bits_per_pixel());
    const std::size_t row_bytes = image.row_bytes();
    const int planes = info.separate ? info.samples : 1;
    const std::size_t sample_bytes = static_cast<std::size_t>(info.bits / 8);
    const std::size_t pixel_bytes = sample_bytes * static_cast<std::size_t>(info.samples);
    // What one pixel takes within a chunk: one sample when the planes are separate, the whole
    // pixel otherwise.
    const int unit_bits = info.separate ? info.bits : info.bits_per_pixel();
    const bool tiled = TIFFIsTiled(tif) != 0;
    std::uint32_t chunk_width = info.width, chunk_height = 0;
    if (tiled) {
        // TIFF asks for tile widths that are multiples of 16. The copying below depends on it: a
        // tile then starts on a whole byte in the row even with 1 bit per pixel.
        if (TIFFGetField(tif, TIFFTAG_TILEWIDTH, &chunk_width) != 1 ||
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &chunk_height) != 1 || chunk_width == 0 ||
            chunk_height == 0 || chunk_width % 16 != 0) {
            decode_fail(CORRUPT);
        }
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &chunk_height);
        if (chunk_height == 0)
            decode_fail(CORRUPT);
        // A file without the tag, or with everything in one strip, may give a huge number of rows;
        // it is cut to the picture's height before it goes into a buffer size.
        chunk_height = std::min(chunk_height, info.height);
        // The strip table must match the strip height, or strips would be read past their ends
        // into their neighbours.
        const std::uint64_t per_plane =
            (std::uint64_t{info.height} + chunk_height - 1) / chunk_height;
        if (TIFFNumberOfStrips(tif) != per_plane * static_cast<std::uint64_t>(planes))
            decode_fail(CORRUPT);
    }
    const std::size_t chunk_row =
        (std::size_t{chunk_width} * static_cast<std::size_t>(unit_bits) + 7) / 8;
    // A tile may overhang the picture, but not by gigabytes.
    const std::size_t chunk_limit = image.size_bytes() + (std::size_t{64} << 20);
    // Divides rather than multiplies, so that the product computed next cannot wrap.
    if (chunk_row > chunk_limit / chunk_height)
        decode_fail(TOO_LARGE);
    const std::size_t chunk_bytes = chunk_row * chunk_height;
    // libtiff must agree on the size of a chunk, for here and below its output is taken apart by
    // the sizes computed in this function. They differ for layouts such as subsampled YCbCr.
    if (tiled && static_cast<std::uint64_t>(TIFFTileSize64(tif)) != chunk_bytes)
        decode_fail(UNSUPPORTED_LAYOUT);
    if (!tiled && static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != chunk_row)
        decode_fail(UNSUPPORTED_LAYOUT);
    // Strips of interleaved samples are the picture's rows: they are decoded in place. Tiles
    // and planes go through a buffer, not zeroed, as a crafted size must not make pages real.
    const bool in_place = !tiled && !info.separate;
    std::unique_ptr<std::uint8_t[]> buffer;
    if (!in_place)
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_bytes);

    for (int plane = 0; plane < planes; ++plane) {
        const auto s = static_cast<std::uint16_t>(plane);
        for (std::uint32_t y0 = 0; y0 < info.height; y0 += chunk_height) {
            // The last row of chunks may reach below the picture: with 100 rows and a chunk height
            // of 64, the second one counts for 36.
            const std::uint32_t rows = std::min(chunk_height, info.height - y0);
            for (std::uint32_t x0 = 0; x0 < info.width; x0 += chunk_width) {
                if (tiled) {
                    const auto tile = TIFFComputeTile(tif, x0, y0, 0, s);
                    // A tile is decoded whole, also where it overhangs the picture; the part
                    // outside is left behind in the buffer. Fewer bytes than a full tile mean a
                    // file that is cut short.
                    check_io(io,
                             TIFFReadEncodedTile(tif, tile, buffer.get(),
                                                 static_cast<tmsize_t>(chunk_bytes)) ==
                                 static_cast<tmsize_t>(chunk_bytes),
                             TRUNCATED);
                } else {
                    const auto want = static_cast<tmsize_t>(chunk_row * rows);
                    const auto strip = TIFFComputeStrip(tif, y0, s);
                    // libtiff reads an uncompressed strip past a too-small byte count.
                    if (compression == COMPRESSION_NONE &&
                        TIFFGetStrileByteCount(tif, strip) < static_cast<std::uint64_t>(want)) {
                        decode_fail(TRUNCATED);
                    }
                    std::uint8_t* into = in_place ? image.row(y0) : buffer.get();
                    check_io(io, TIFFReadEncodedStrip(tif, strip, into, want) == want, TRUNCATED);
                    if (in_place)
                        continue;
                }
                // The last column of tiles is cut to the picture in the same way as the last row
                // of chunks.
                const std::uint32_t columns = std::min(chunk_width, info.width - x0);
                for (std::uint32_t r = 0; r < rows; ++r) {
                    const std::uint8_t* src = buffer.get() + chunk_row * r;
                    std::uint8_t* dst = image.row(y0 + r);
                    if (!info.separate) {
                        // For a bilevel tile 16 pixels wide, the one at x0 = 32 goes to byte 4 of
                        // the row. The lesser of the two lengths keeps the copy inside the row.
                        const std::size_t from = std::size_t{x0} * unit_bits / 8;
                        const std::size_t bytes =
                            std::min((std::size_t{columns} * unit_bits + 7) / 8, row_bytes - from);
                        std::memcpy(dst + from, src, bytes);
                        continue;
                    }
                    // The first sample of this plane in the tile's first pixel. With 8-bit RGB,
                    // plane 1 at x0 = 16 starts at 16 * 3 + 1 = 49, and from there each pixel is 3
                    // bytes further on.
                    dst += std::size_t{x0} * pixel_bytes +
                           static_cast<std::size_t>(plane) * sample_bytes;
                    for (std::uint32_t c = 0; c < columns; ++c)
                        std::memcpy(dst + c * pixel_bytes, src + c * sample_bytes, sample_bytes);
                }
            }
        }
    }
    // The bits past a row's last pixel are whatever the writer left there.
    const int spare =
        static_cast<int>(row_bytes * 8 - std::size_t{info.width} * info.bits_per_pixel());
    // A bilevel row of 10 pixels in 2 bytes has 6 spare bits; the mask 0xC0 keeps the upper two of
    // the last byte. With the rest zero, equal pictures have equal bytes.
    if (spare > 0) {
        const auto keep = static_cast<std::uint8_t>(0xFF << spare);
        for (std::uint32_t y = 0; y < info.height; ++y)
            image.row(y)[row_bytes - 1] &= keep;
    }
    return image;
}

// The layouts whose classifier pixels come straight from the samples. Bilevel tiles are among
// them: libtiff's RGBA reader gives the same values (as RGB) where it reads them at all, and it
// fails on some uncompressed bilevel tiles.
std::optional<Direct> direct_layout(TIFF* tif, int bits, int samples, int photometric,
                                    int sample_format, bool banded) {
    // Returns no rule for a layout that is left to the RGBA reader. `banded` stands for tiles or
    // separate planes. Throws only when a palette picture has no colour map.
    if (sample_format != SAMPLEFORMAT_UINT ||
        !(bits == 8 || bits == 16 || (bits == 1 && samples == 1))) {
        return std::nullopt;
    }
    std::uint16_t ink_set = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &ink_set);
    std::uint16_t extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
    // Only the first extra sample is looked at; the sample counts tested below leave room for no
    // more than one in the layouts that use alpha.
    const bool premultiplied = extra_count > 0 && extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
    const bool alpha =
        extra_count > 0 && (premultiplied || extra_types[0] == EXTRASAMPLE_UNASSALPHA);
    Direct d;
    d.bits = bits;
    d.grey_as_rgb = bits == 1 && banded;
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            d.invert = photometric == PHOTOMETRIC_MINISWHITE;
            if (samples == 1)
                d.layout = Layout::grey;
            else if (samples == 2 && alpha)
                d.layout = premultiplied ? Layout::grey_premultiplied : Layout::grey_alpha;
            else
                return std::nullopt;
            return d;
        case PHOTOMETRIC_RGB:
            if (samples == 3)
                d.layout = Layout::rgb;
            else if (samples == 4)
                d.layout = !alpha ? Layout::rgbx
                                  : (premultiplied ? Layout::rgb_premultiplied : Layout::rgba);
            else
                return std::nullopt;
            return d;
        case PHOTOMETRIC_SEPARATED:
            if (samples != 4 || ink_set != INKSET_CMYK)
                return std::nullopt;
            d.layout = Layout::cmyk;
            return d;
        case PHOTOMETRIC_PALETTE: {
            // libtiff's colour map has 2^bits entries per colour, so just 8-bit indices match the
            // 256 copied here.
            if (samples != 1 || bits != 8)
                return std::nullopt;
            d.palette = true;
            d.layout = Layout::rgb;
            std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
            if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1)
                decode_fail(CORRUPT);
            // The arrays belong to libtiff's handle, which is closed when decode_tiff returns,
            // while this description lives on.
            d.colormap.assign(red, red + 256);
            d.colormap.insert(d.colormap.end(), green, green + 256);
            d.colormap.insert(d.colormap.end(), blue, blue + 256);
            return d;
        }
        default:
            return std::nullopt;
    }
}

// Why the samples cannot be written back as they are stored; empty when they can.
const char* layout_refusal(TIFF* tif, const TiffInfo& info, int photometric,
                           std::uint16_t compression, const Directory& ifd0) {
    // Compressions whose decoded samples are not what the file stores, or lose detail when
    // decoded; writing them back as LZW would not keep the stored picture.
    switch (compression) {
        case COMPRESSION_OJPEG:
        case COMPRESSION_JPEG:
        case COMPRESSION_SGILOG:
        case COMPRESSION_SGILOG24:
            return LAYOUT_NOT_WRITABLE;
        default:
            break;
    }
    // The colour models whose samples can be copied without knowing their meaning. YCbCr, among
    // others, falls to the refusal.
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_PALETTE:
        case PHOTOMETRIC_SEPARATED:
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB:
            break;
        default:
            return LAYOUT_NOT_WRITABLE;
    }
    const int b = info.bits;
    if (b != 1 && b != 2 && b != 4 && b != 8 && b != 16 && b != 32)
        return LAYOUT_NOT_WRITABLE;
    if (info.sample_format != SAMPLEFORMAT_UINT && info.sample_format != SAMPLEFORMAT_INT &&
        !(info.sample_format == SAMPLEFORMAT_IEEEFP && b >= 16)) {
        return LAYOUT_NOT_WRITABLE;
    }
    const int bpp = info.bits_per_pixel();
    // Pixels have to be movable as units: parts of a byte that divide it evenly, or whole bytes up
    // to 16. Three samples of 4 bits make 12 and are refused; two of them make 8 and pass.
    if (!(bpp == 1 || bpp == 2 || bpp == 4 || (bpp % 8 == 0 && bpp <= 128)))
        return LAYOUT_NOT_WRITABLE;
    // read_samples and encode_strips move the samples of separate planes byte by byte.
    if (info.separate && b < 8)
        return LAYOUT_NOT_WRITABLE;
    if (tiff_field<std::uint16_t>(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) != FILLORDER_MSB2LSB)
        return LAYOUT_NOT_WRITABLE;
    // Differing sample sizes are not something libtiff reads as stored.
    if (const Entry* e = find_entry(ifd0, 258)) {
        if (e->type != 3 || e->count != static_cast<std::uint64_t>(info.samples))
            return LAYOUT_NOT_WRITABLE;
        // Compares the two bytes of each SHORT with those of the first, which needs no regard for
        // the byte order: 8, 8, 8 passes and 5, 6, 5 does not.
        for (std::size_t i = 0; i + 1 < e->value.size(); i += 2) {
            if (e->value[i] != e->value[0] || e->value[i + 1] != e->value[1])
                return LAYOUT_NOT_WRITABLE;
        }
    }
    return nullptr;
}

}  // namespace

// Decodes the first picture and describes the file. Failures to read the picture throw, while
// reasons not to write it again are kept in refusal_text, so that such a photo can still be looked
// at and classified.
Decoded decode_tiff(std::span<const std::uint8_t> file) {
    // The shortest header, that of a classic TIFF. The byte order and version are read from `file`
    // without a further test below.
    if (file.size() < 8)
        decode_fail(TRUNCATED);
    // Declared before the handle, so that it is destroyed after it.
    TiffIo io;
    io.in = file;
    TiffHandle handle = open_tiff(io, "rm");
    check_io(io, handle != nullptr, CORRUPT);
    TIFF* tif = handle.get();

    auto info = std::make_unique<TiffInfo>();
    info->width = tiff_field<std::uint32_t>(tif, TIFFTAG_IMAGEWIDTH, 0);
    info->height = tiff_field<std::uint32_t>(tif, TIFFTAG_IMAGELENGTH, 0);
    check_size(info->width, info->height);
    // A damaged page chain (loops, offsets past the end) is a damaged file, even though the first
    // page alone might decode.
    const tdir_t directories = TIFFNumberOfDirectories(tif);
    check_io(io, true, CORRUPT);
    // Counting walked along the chain of directories; the tags and samples read from here on must
    // be those of the first one.
    check_io(io, TIFFSetDirectory(tif, 0) != 0, CORRUPT);

    info->orientation_value = tiff_field<std::uint16_t>(tif, TIFFTAG_ORIENTATION, 1);
    std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // There is no default for this tag, and without it the meaning of the samples is unknown.
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
        decode_fail(CORRUPT);
    info->bits = bits;
    info->samples = samples;
    info->sample_format = sample_format;
    // With one sample per pixel both arrangements are the same, so such a file takes the simpler
    // interleaved way.
    info->separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
    info->little = file[0] == 'I';
    // The version is a 16-bit number in the file's byte order, and its low byte is looked at: a
    // BigTIFF starts II 2B 00 or MM 00 2B, a classic TIFF has 2A (42) instead.
    info->big = (info->little ? file[2] : file[3]) == 43;

    // The directory as stored, for carrying every entry.
    const char* metadata_refusal = nullptr;
    try {
        IfdReader reader(file, info->little, info->big);
        std::uint64_t offset = 0;
        const int size = info->big ? 8 : 4;
        // Where the header holds the offset of the first directory: after the byte order and
        // version in a classic TIFF, and after a further 4 bytes in a BigTIFF.
        const std::size_t at = info->big ? 8 : 4;
        if (file.size() < at + size)
            throw Unwritable{METADATA_NOT_WRITABLE};
        for (int i = 0; i < size; ++i) {
            const std::uint64_t b = file[at + static_cast<std::size_t>(i)];
            offset |= info->little ? b << (8 * i) : b << (8 * (size - 1 - i));
        }
        Directory all = reader.read(offset, 0);
        // Structural tags are dropped only now, after the whole directory was read, so a malformed
        // one among them still counts as a reason not to write.
        for (Entry& e : all.entries) {
            if (!is_structural(e.tag))
                info->ifd0.entries.push_back(std::move(e));
        }
        check_orientations(info->ifd0);
    } catch (const Unwritable& u) {
        // Not a failure of decoding. The directory is emptied, so that no half-carried one can be
        // mistaken for the file's.
        metadata_refusal = u.reason;
        info->ifd0 = {};
    }

    std::uint16_t sub_count = 0;
    std::uint64_t* sub_offsets = nullptr;
    const bool has_sub = TIFFGetField(tif, TIFFTAG_SUBIFD, &sub_count, &sub_offsets) == 1;
    const char* layout_problem = layout_refusal(tif, *info, photometric, compression, info->ifd0);
    // The order sets which reason the user sees when several apply: further pictures, then the
    // sample layout, then the metadata. The directory is searched as well, in case libtiff did not
    // accept the SubIFDs tag.
    if (directories > 1 || has_sub || find_entry(info->ifd0, TAG_SUBIFDS)) {
        info->refusal_text = MORE_THAN_ONE_PICTURE;
    } else if (layout_problem) {
        info->refusal_text = layout_problem;
    } else if (metadata_refusal) {
        info->refusal_text = metadata_refusal;
    }

    info->direct = direct_layout(tif, bits, samples, photometric, sample_format,
                                 TIFFIsTiled(tif) || info->separate);
    Decoded decoded;
    // The RGBA reader first: it reads as libtiff's state is right after opening the file.
    if (!info->direct)
        info->computed = rgba_pixels(tif, io, info->width, info->height);
    // The samples are needed for making the classifier's pixels or for writing. Where neither
    // applies, the image stays empty, and encode_tiff refuses it by its refusal text.
    if (info->direct || !layout_problem)
        decoded.image = read_samples(tif, io, *info, compression);
    decoded.info = std::move(info);
    return decoded;
}

// ---------------------------------------------------------------------------------------------
// Encoding

namespace {

// What encode_tiff takes over from libtiff: the offsets and sizes lead into `file`, from which
// only the strips are copied. With separate planes, the strips of the first plane come first, then
// those of the second, and so on.
struct Strips {
    std::vector<std::uint8_t> file;  // libtiff's whole file
    std::vector<std::uint64_t> offsets, sizes;
    std::uint32_t rows_per_strip = 0;
    bool predictor = false;
};

// The samples compressed into strips by libtiff (LZW, with the horizontal predictor for 8- and
// 16-bit integers), in the layout and byte order the file is to have.
Strips encode_strips(const Image& image, const TiffInfo& info) {
    // `image` and `info` must match, which encode_tiff has checked. The directory that libtiff
    // writes along with the strips is thrown away, so the tags set here matter just as far as they
    // shape the compressed data.
    Strips strips;
    strips.file.reserve(image.size_bytes() / 2 + 4096);
    TiffIo io;
    io.out = &strips.file;
    io.quiet_warnings = true;
    // The letters choose the byte order and 8 a BigTIFF. Samples of 16 bits are swapped by libtiff
    // to fit, so the order must be that of the final file.
    std::string mode = "w";
    mode += info.little ? "l" : "b";
    if (info.big)
        mode += "8";
    TiffHandle handle = open_tiff(io, mode.c_str());
    if (!handle)
        throw std::runtime_error(io.error.empty() ? LAYOUT_NOT_WRITABLE : io.error);
    TIFF* tif = handle.get();
    const int planes = info.separate ? info.samples : 1;
    const std::size_t sample_bytes = static_cast<std::size_t>(std::max(info.bits / 8, 1));
    const std::size_t pixel_bytes = sample_bytes * static_cast<std::size_t>(info.samples);
    const std::size_t plane_row =
        info.separate ? std::size_t{info.width} * sample_bytes : image.row_bytes();
    // About 256 KiB per strip before compression, at least one row and at most the picture. An
    // 8-bit RGB row of 6,000 pixels is 18,000 bytes, which gives 262144 / 18000 = 14 rows.
    strips.rows_per_strip = static_cast<std::uint32_t>(
        std::clamp<std::size_t>((256 << 10) / std::max<std::size_t>(plane_row, 1), 1, info.height));
    strips.predictor =
        (info.bits == 8 || info.bits == 16) && info.sample_format != SAMPLEFORMAT_IEEEFP;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, info.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, info.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, info.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, info.samples);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, info.sample_format);
    // The strips depend on the sample sizes and planes only; the real photometric and extra
    // samples are carried by the copied directory.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                 info.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (info.samples > 1) {
        // MinIsBlack accounts for one sample per pixel; the others are declared as extra samples
        // to keep the directory consistent.
        std::vector<std::uint16_t> extra(static_cast<std::size_t>(info.samples - 1),
                                         EXTRASAMPLE_UNSPECIFIED);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()),
                     extra.data());
    }
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (strips.predictor)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, strips.rows_per_strip);
    // One test for the whole series of settings: a failed one has left its message in `io`.
    if (!io.error.empty())
        throw std::runtime_error(io.error);

    // Rows are copied even when they could be passed on directly, as libtiff may swap bytes in the
    // memory it is given, and `image` must not change.
    std::vector<std::uint8_t> buffer(plane_row * strips.rows_per_strip);
    const std::uint32_t per_plane =
        (info.height + strips.rows_per_strip - 1) / strips.rows_per_strip;
    for (int plane = 0; plane < planes; ++plane) {
        for (std::uint32_t s = 0; s < per_plane; ++s) {
            const std::uint32_t y0 = s * strips.rows_per_strip;
            const std::uint32_t rows = std::min(strips.rows_per_strip, info.height - y0);
            for (std::uint32_t r = 0; r < rows; ++r) {
                const std::uint8_t* src = image.row(y0 + r);
                std::uint8_t* dst = buffer.data() + plane_row * r;
                if (!info.separate) {
                    std::memcpy(dst, src, plane_row);
                    continue;
                }
                src += static_cast<std::size_t>(plane) * sample_bytes;
                for (std::uint32_t x = 0; x < info.width; ++x)
                    std::memcpy(dst + x * sample_bytes, src + x * pixel_bytes, sample_bytes);
            }
            // Strips are numbered through all planes: with 10 strips per plane, strip 3 of plane 2
            // is 23.
            const auto strip = static_cast<std::uint32_t>(plane) * per_plane + s;
            if (TIFFWriteEncodedStrip(tif, strip, buffer.data(),
                                      static_cast<tmsize_t>(plane_row * rows)) < 0 ||
                !io.error.empty()) {
                throw std::runtime_error(io.error.empty() ? LAYOUT_NOT_WRITABLE : io.error);
            }
        }
    }
    const std::uint32_t total = per_plane * static_cast<std::uint32_t>(planes);
    // Asked while the handle is open, since it cannot be asked afterwards.
    for (std::uint32_t s = 0; s < total; ++s) {
        strips.offsets.push_back(TIFFGetStrileOffset(tif, s));
        strips.sizes.push_back(TIFFGetStrileByteCount(tif, s));
    }
    // Closing writes what libtiff still holds back, so the buffer is complete, and its last errors
    // are known, only after this.
    handle.reset();
    if (!io.error.empty())
        throw std::runtime_error(io.error);
    for (std::uint32_t s = 0; s < total; ++s) {
        // encode_tiff copies these ranges without further tests, so each has to lie inside the
        // buffer.
        if (strips.offsets[s] > strips.file.size() ||
            strips.sizes[s] > strips.file.size() - strips.offsets[s]) {
            throw std::runtime_error(LAYOUT_NOT_WRITABLE);
        }
    }
    return strips;
}

}  // namespace

// Lays out the file as header, strips, sub-directories and then the first directory with its long
// values. `file_info` must be a TIFF's description without a refusal, and `image` must match it.
std::vector<std::uint8_t> encode_tiff(const Image& image, const FileInfo& file_info) {
    const auto* info = dynamic_cast<const TiffInfo*>(&file_info);
    if (!info)
        throw std::invalid_argument("The description is not a TIFF's.");
    if (!info->refusal_text.empty())
        throw std::runtime_error(info->refusal_text);
    if (image.width != info->width || image.height != info->height ||
        image.bits_per_pixel != info->bits_per_pixel() || !image.data) {
        throw std::invalid_argument("The samples do not match the TIFF description.");
    }
    const Strips strips = encode_strips(image, *info);
    const bool little = info->little, big = info->big;

    std::vector<std::uint8_t> out;
    out.reserve(strips.file.size() + (1 << 16));
    if (little) {
        out = {'I', 'I'};
        put(out, big ? 43 : 42, 2, true);
    } else {
        out = {'M', 'M'};
        put(out, big ? 43 : 42, 2, false);
    }
    // A BigTIFF header goes on with the size of its offsets, 8, and a zero.
    if (big) {
        put(out, 8, 2, little);
        put(out, 0, 2, little);
    }
    const std::size_t first_ifd_at = out.size();
    // A placeholder: the first directory stands behind the strips, so its offset is filled in at
    // the end.
    put(out, 0, big ? 8 : 4, little);

    std::vector<std::uint64_t> offsets;
    for (std::size_t s = 0; s < strips.offsets.size(); ++s) {
        // TIFF offsets are to be even, so a strip of odd length is followed by one byte of
        // padding, which its recorded size leaves out.
        if (out.size() % 2)
            out.push_back(0);
        offsets.push_back(out.size());
        const auto from = strips.file.begin() + static_cast<std::ptrdiff_t>(strips.offsets[s]);
        out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(strips.sizes[s]));
    }
    // Tested before the offsets go into 4-byte entries, where larger ones would be cut. A classic
    // TIFF is not turned into a BigTIFF to make room.
    if (!big && out.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error(LAYOUT_NOT_WRITABLE);

    const std::uint16_t offset_type = big ? 16 : 4;
    // The new entries for the tags that is_structural took out. The predictor is named only when
    // encode_strips used it, as readers undo it by this tag.
    std::vector<Entry> structure;
    structure.push_back(number_entry(256, 4, {info->width}, little));
    structure.push_back(number_entry(257, 4, {info->height}, little));
    structure.push_back(number_entry(259, 3, {COMPRESSION_LZW}, little));
    structure.push_back(number_entry(273, offset_type, offsets, little));
    structure.push_back(number_entry(278, 4, {strips.rows_per_strip}, little));
    structure.push_back(number_entry(279, offset_type, strips.sizes, little));
    if (strips.predictor)
        structure.push_back(number_entry(317, 3, {PREDICTOR_HORIZONTAL}, little));
    const std::uint64_t ifd0 = write_directory(out, info->ifd0, little, big, std::move(structure));
    if (!big && ifd0 > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error(LAYOUT_NOT_WRITABLE);
    // The last step, now that the place of the first directory is known; until then the header
    // points nowhere.
    put_at(out, first_ifd_at, ifd0, big ? 8 : 4, little);
    return out;
}

}  // namespace tiltora::detail
