// The one way a photo file is replaced: a fully written temporary sibling is flushed, checked,
// given the photo's permission bits and times, and renamed over the photo in one atomic step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/platform/platform.h"

namespace tiltora {

// Whether `file_name` is a name that temp_sibling gives: a stem that ends in ".__kvturn_tmp__",
// then an extension. Such a file is this program's own, never a photo.
bool is_temp_sibling(const std::filesystem::path& file_name);

// stem + ".__kvturn_tmp__" + extension (in the photo's letter case), in the photo's folder. When
// that name would be longer than platform::NAME_MAX_UNITS bytes of UTF-8 (the file systems'
// limit, counted so that it holds for UTF-16 units too), the stem is cut at a character boundary
// and followed by "~" and eight hex digits of a hash of the whole name, so that the name fits,
// stays the same for the same photo and differs between photos that share the kept part.
std::filesystem::path temp_sibling(const std::filesystem::path& photo);

// Called by a turn around the one rename that replaces its photo, so that something can be done
// in step with it (keeping the original for undo). One turn at a time calls one object.
class ReplaceHooks {
  public:
    virtual ~ReplaceHooks() = default;
    // While `held` (the photo, open, locked and checked; its identity `checked`) is held, after
    // `temp` is flushed, verified and given the photo's attributes, just before the rename. An
    // exception fails the turn and leaves the photo as it was.
    virtual void before_replace(const std::filesystem::path& photo, platform::LockedFile& held,
                                const platform::FileIdentity& checked,
                                const std::filesystem::path& temp) = 0;
    // Right after the rename has made `photo` the new file.
    virtual void after_replace(const std::filesystem::path& photo) noexcept = 0;
};

// For a turn holding `photo` open and locked: throws std::runtime_error(PHOTO_CHANGED_MESSAGE)
// unless `path` still names the open file and, when `expected` is given, the open file's
// identity equals it. Call it after the lock is held and before the content is read.
void check_unchanged(const platform::LockedFile& photo, const std::filesystem::path& path,
                     const platform::FileIdentity* expected);

// Opens and exclusively locks the photo into `slot`, to be held until the photo is replaced (the
// temporary sibling is then only ever written by the one turn of this photo that holds the
// lock), then check_unchanged(*slot, photo, expected). A photo that another program keeps
// locked for platform::LOCK_WAIT fails as in use (PHOTO_IN_USE_MESSAGE).
void lock_unchanged(std::optional<platform::LockedFile>& slot, const std::filesystem::path& photo,
                    const platform::FileIdentity* expected);

// The one sequence by which a turn of any format puts its result in place of its photo, which
// lock_unchanged holds in `photo` (`expected`: the identity the caller read it with, also the
// access time to keep):
//  1. a temporary sibling (temp_sibling) left by an earlier failure is deleted;
//  2. `write(temp)` writes the result as that new file and flushes it (platform::write_new_file);
//  3. `verify(temp)` reads it back and throws unless it holds what was meant; then the photo
//     must still be unchanged (check_unchanged: the lock keeps out other turns, not other
//     programs, and one that saved the photo meanwhile keeps its version);
//  4. the photo's attributes, the hooks and the rename, as replace_photo does.
// Any failure leaves the photo as it was and the sibling deleted.
void commit_turn(const std::filesystem::path& path, platform::LockedFile& photo,
                 const platform::FileIdentity* expected,
                 const std::function<void(const std::filesystem::path&)>& write,
                 const std::function<void(const std::filesystem::path&)>& verify,
                 ReplaceHooks* hooks = nullptr);

// Deletes a temporary sibling left behind by an earlier failure. Does nothing when there is
// none; throws std::system_error when one exists and cannot be deleted.
void remove_leftover(const std::filesystem::path& temp);

// Puts `temp` (fully written, in the photo's folder) in place of `photo`:
//  1. flushes `temp` to stable storage;
//  2. calls `verify(temp)`, which throws when the new content is not acceptable;
//  3. copies the photo's owner, extended attributes, permission bits and access/modification
//     times onto `temp` (platform::copy_attributes; a failure here is ignored: they are a
//     nicety, the picture is not), the access time from `before` when given: the identity taken
//     before the photo was first read, whose reading moved it;
//  4. renames `temp` over `photo` atomically and makes the rename durable. With `held` (the
//     photo, open and locked by the caller) the rename happens while it is held where the
//     system allows (platform::replace_held_file); where the photo must be let go first and
//     turns out to have changed in that moment, nothing is renamed and the failure is
//     PHOTO_CHANGED_MESSAGE.
// A symbolic link `photo` is replaced by a regular file that carries the bits and times of the
// link's target; the target itself is not touched. Any failure before the rename leaves `photo`
// as it was, deletes `temp` (best effort) and is rethrown unchanged. `hooks`, when given with
// `held`, are called after step 3 and after step 4.
void replace_photo(const std::filesystem::path& photo, const std::filesystem::path& temp,
                   const std::function<void(const std::filesystem::path&)>& verify,
                   platform::LockedFile* held = nullptr,
                   const platform::FileIdentity* before = nullptr, ReplaceHooks* hooks = nullptr);

// Writes `data` as the new file `temp` (flushed), then replace_photo(photo, temp, verify, held,
// before).
// `temp` must not exist (see remove_leftover). A failed write leaves no partial file behind.
void write_and_replace(const std::filesystem::path& photo, const std::filesystem::path& temp,
                       std::span<const std::uint8_t> data,
                       const std::function<void(const std::filesystem::path&)>& verify,
                       platform::LockedFile* held = nullptr,
                       const platform::FileIdentity* before = nullptr,
                       ReplaceHooks* hooks = nullptr);

}  // namespace tiltora
