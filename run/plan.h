// Which folders a run goes through and which photos of each it handles: one folder, several, a
// tree of folders, photos chosen one by one, and a share of them for one of several processes.
// File-system reads only; any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "run/listing.h"

namespace tiltora {

// What a run was asked to go through.
struct RunRequest {
    std::vector<std::filesystem::path> folders;  // folders given, each run as a whole
    std::vector<std::filesystem::path> files;    // photos chosen one by one, in any folders
    // Each folder given is gone through with the folders below it, except hidden ones (the
    // undo folder among them) and links to folders.
    bool recursive = false;
    // Only the folders whose shard_of is shard_index, of shard_count (1: all of them): for a
    // folder of a tree its path relative to the folder given ("" for that folder itself), for
    // chosen photos their folder as the list names it. A folder is never split, so that N
    // processes sharing a tree never share a folder, its review list or its undo.
    std::uint32_t shard_index = 0;
    std::uint32_t shard_count = 1;

    // One folder given, gone through alone, every photo of it: the run as the window has it.
    bool single_folder() const {
        return folders.size() == 1 && files.empty() && !recursive && shard_count == 1;
    }
};

// One folder of a run, which is run as a run of that folder alone would be.
struct FolderPlan {
    std::filesystem::path folder;  // a folder given, or one below it joined to it
    // The folder relative to the folder given, with a trailing separator in the platform's
    // notation and as valid UTF-8 ("2019/Summer/"); empty for a folder given. Put before the
    // photo names in texts that name photos of several folders.
    std::string shown;
    std::vector<PhotoEntry> photos;  // in list order
    // The run handles every photo of the folder; otherwise (chosen photos) the review
    // list keeps the lines of the photos it does not handle.
    bool whole = true;
    // Why the folder could not be listed (its photos are then empty).
    std::exception_ptr failure;
};

struct RunPlan {
    std::vector<FolderPlan> folders;  // folders given in their order, each followed by its tree
    // Details lines about what was not entered: once per link to a folder.
    std::vector<std::string> notes;
    // The photos found in all folders, those of other shares too.
    std::uint64_t found = 0;
};

// Lists what the request names. Folders below a folder given come right after it, in name order
// (name_order_key), each followed by its own. Chosen files are grouped by the folder their path
// names (lexically, "." for a bare name, "./a//b/" as "a/b"), groups in the order of their first
// file, duplicates dropped, each group in name order; a chosen file is taken as a photo whatever it
// is (one that is no readable photo fails when it is read). A folder that cannot be listed gets a
// plan with its failure. A share keeps only its own folders (and of chosen photos, their groups).
// Never throws but std::bad_alloc.
RunPlan plan_run(const RunRequest& request);

// The folders of the tree at `root` that a tree run goes through, in its order: `root` first,
// each folder followed by those below it, hidden folders and links to folders left out. Lists no
// photos; a folder that cannot be listed is there, without the folders below it. Never throws
// but std::bad_alloc.
std::vector<std::filesystem::path> tree_folders(const std::filesystem::path& root);

// The share (0 to count - 1) of the folder at `relative` (its generic form, '/' between the names,
// in UTF-8 where the system's names are UTF-16; POSIX names as their bytes): FNV-1a, 64 bits, of
// those bytes, modulo count. The same on every machine and in every release.
std::uint32_t shard_of(const std::filesystem::path& relative, std::uint32_t count);

}  // namespace tiltora
