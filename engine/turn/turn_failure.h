// Why a turn failed, as a kind that code decides on and a sentence that the user reads. Code
// never compares the sentence: it looks at the kind.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tiltora {

enum class TurnFailureKind {
    changed,          // the photo is no longer the file that was read and judged
    in_use,           // another program kept it locked (or open for writing)
    too_small,        // a JPEG shorter than one compression block along an edge the turn moves
    off_grid,         // a JPEG off its block grid, where cutting and the tag were not allowed
    trailing_data,    // a JPEG with data after its picture that no turn can keep where it is read
    no_room_for_tag,  // a JPEG whose EXIF block has no room for the orientation a tag turn sets
    unsupported,      // a form of picture the codec cannot read (4:1:1 JPEG, 12-bit, float TIFF)
    out_of_memory,    // the codec could not get the memory for the picture
    not_writable,     // its content cannot be written back exactly (layout, format, no transformer)
    layout_not_kept,  // the written result did not read back as the picture and metadata meant
    damaged,          // its picture data is damaged, truncated or of a kind the decoder refuses
    io,               // reading, writing, flushing or renaming a file failed
};

// A turn's failure: the photo was left as it was. what() is the sentence for the user.
class TurnFailure : public std::runtime_error {
  public:
    TurnFailure(TurnFailureKind kind, const std::string& sentence)
        : std::runtime_error(sentence), kind_(kind) {}
    TurnFailureKind kind() const noexcept { return kind_; }

  private:
    TurnFailureKind kind_;
};

// The kind of any failure that a turn threw: a TurnFailure's own; every other (a file-system
// error, a hook's) is an I/O failure.
inline TurnFailureKind turn_failure_kind(const std::exception& failure) noexcept {
    if (const auto* turn = dynamic_cast<const TurnFailure*>(&failure))
        return turn->kind();
    return TurnFailureKind::io;
}

}  // namespace tiltora
