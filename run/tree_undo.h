// Undo for a tree of folders that a tree run went through: each folder of it keeps its own undo
// (run/undo.h), and these go through all of them (run/plan.h's tree_folders) as one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "run/undo.h"

namespace tiltora {

// The sum of undo_size over the folders of the tree. Never throws.
UndoSize tree_undo_size(const std::filesystem::path& root) noexcept;

// undo_last_run in every folder of the tree that has something to give back, as one result:
// the names of photos left as they are, and the reasons of folders that could not be undone
// ("2019/Summer/: …"), are named from `root` (as a tree run names them). Throws
// std::runtime_error(NOTHING_TO_UNDO_MESSAGE) when no folder has anything to give back.
UndoResult undo_tree(const std::filesystem::path& root);

// forget_undo in every folder of the tree that has an undo folder. Returns the failures, each
// "2019/Summer/: reason"; empty when everything was deleted. Never throws but std::bad_alloc.
std::vector<std::string> forget_tree(const std::filesystem::path& root);

}  // namespace tiltora
