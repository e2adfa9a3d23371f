#include "run/tree_undo.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "run/plan.h"
#include "run/text.h"

namespace tiltora {

namespace fs = std::filesystem;

namespace {

// How a tree run names a folder of the tree: "2019/Summer/", empty for the root.
std::string shown_folder(const fs::path& folder, const fs::path& root) {
    const fs::path relative = folder.lexically_relative(root);
    if (relative.empty() || relative == ".")
        return {};
    return display_text(relative / "");
}

bool has_undo_folder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(folder / UNDO_FOLDER_NAME, ec));
}

std::string reason_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return valid_utf8(e.what());
    } catch (...) {
    }
    return "An unexpected error occurred.";
}

}  // namespace

UndoSize tree_undo_size(const fs::path& root) noexcept {
    UndoSize total;
    try {
        for (const fs::path& folder : tree_folders(root)) {
            if (!has_undo_folder(folder))
                continue;
            const UndoSize size = undo_size(folder);
            total.photos += size.photos;
            total.kept_bytes += size.kept_bytes;
        }
    } catch (...) {
    }
    return total;
}

UndoResult undo_tree(const fs::path& root) {
    UndoResult total;
    bool any = false;
    for (const fs::path& folder : tree_folders(root)) {
        if (!has_undo_folder(folder) || undo_size(folder).photos == 0)
            continue;
        any = true;
        const std::string shown = shown_folder(folder, root);
        try {
            const UndoResult result = undo_last_run(folder);
            total.restored += result.restored;
            for (const std::string& name : result.changed)
                total.changed.push_back(shown + name);
            for (const std::string& failure : result.failed)
                total.failed.push_back(shown + failure);
            total.review_list_left = total.review_list_left || result.review_list_left;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            total.failed.push_back((shown.empty() ? display_text(folder) : shown) + ": " +
                                   reason_of(std::current_exception()));
        }
    }
    if (!any)
        throw std::runtime_error(std::string(NOTHING_TO_UNDO_MESSAGE));
    return total;
}

std::vector<std::string> forget_tree(const fs::path& root) {
    std::vector<std::string> failures;
    for (const fs::path& folder : tree_folders(root)) {
        if (!has_undo_folder(folder))
            continue;
        try {
            forget_undo(folder);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            const std::string shown = shown_folder(folder, root);
            failures.push_back((shown.empty() ? display_text(folder) : shown) + ": " +
                               reason_of(std::current_exception()));
        }
    }
    return failures;
}

}  // namespace tiltora
