#include "run/plan.h"

#include <algorithm>
#include <map>
#include <new>
#include <system_error>
#include <utility>

#include "engine/platform/platform.h"
#include "run/text.h"

namespace tiltora {

namespace fs = std::filesystem;

namespace {

std::string generic_bytes(const fs::path& relative) {
    try {
        const std::u8string text = relative.generic_u8string();
        return std::string(text.begin(), text.end());
    } catch (...) {
        // A Windows name with an unpaired surrogate has no UTF-8 form: its display form still
        // gives it a fixed share.
        return display_text(relative);
    }
}

// A folder's subfolders that a tree run enters, in name order; a link to a folder is named in
// `notes` and not entered, hidden folders (a name that starts with a dot, as the undo folder's
// does, or Windows' hidden attribute) are passed over.
std::vector<fs::path> subfolders(const fs::path& folder, std::vector<std::string>& notes) {
    std::vector<std::pair<std::u32string, fs::path>> found;
    for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
        std::error_code ec;
        const fs::path name = item.path().filename();
        if (item.is_symlink(ec)) {
            if (item.is_directory(ec))
                notes.push_back(display_text(item.path()) +
                                ": a link to a folder, not entered (its target is run only "
                                "when it is given itself)");
            continue;
        }
        if (!item.is_directory(ec) || ec)
            continue;
        const std::string shown = display_text(name);
        if (!shown.empty() && shown.front() == '.')
            continue;
        if (platform::hidden_by_attribute(item.path()))
            continue;
        found.emplace_back(name_order_key(name), name);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return a.second.native() < b.second.native();
    });
    std::vector<fs::path> names;
    names.reserve(found.size());
    for (auto& [key, name] : found)
        names.push_back(std::move(name));
    return names;
}

bool in_share(const fs::path& relative_dir, const RunRequest& request) {
    return request.shard_count <= 1 ||
           shard_of(relative_dir, request.shard_count) == request.shard_index;
}

// The folder a chosen file's path names, in one spelling, so that each folder is one group and
// one run: "a/./b/" and "a//b" are "a/b", a bare name's folder is ".". A path through ".." is
// left as it is: what ".." leads to depends on links on the way.
fs::path folder_of(const fs::path& file) {
    fs::path folder = file.parent_path();
    const bool climbs = std::any_of(folder.begin(), folder.end(),
                                    [](const fs::path& part) { return part == ".."; });
    if (!climbs)
        folder = folder.lexically_normal();
    if (folder.filename().empty() && folder != folder.root_path())
        folder = folder.parent_path();
    if (folder.empty())
        folder = ".";
    return folder;
}

void plan_tree(const fs::path& root, const RunRequest& request, RunPlan& plan) {
    struct Pending {
        fs::path folder;
        fs::path relative;
    };
    std::vector<Pending> stack{{root, {}}};
    while (!stack.empty()) {
        Pending next = std::move(stack.back());
        stack.pop_back();
        FolderPlan folder_plan;
        folder_plan.folder = next.folder;
        if (!next.relative.empty())
            folder_plan.shown = display_text(next.relative / "");
        std::vector<fs::path> below;
        try {
            folder_plan.photos = list_photos(next.folder);
            if (request.recursive)
                below = subfolders(next.folder, plan.notes);
        } catch (...) {
            folder_plan.photos.clear();
            folder_plan.failure = std::current_exception();
        }
        plan.found += folder_plan.photos.size();
        // A share takes whole folders: every folder is run by exactly one process, which alone
        // writes its review list and keeps its undo. The folders of the others are still gone
        // through for the folders below them.
        if (in_share(next.relative, request))
            plan.folders.push_back(std::move(folder_plan));
        for (auto name = below.rbegin(); name != below.rend(); ++name)
            stack.push_back({next.folder / *name, next.relative / *name});
    }
}

}  // namespace

std::uint32_t shard_of(const fs::path& relative, std::uint32_t count) {
    if (count <= 1)
        return 0;
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : generic_bytes(relative)) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return static_cast<std::uint32_t>(hash % count);
}

std::vector<fs::path> tree_folders(const fs::path& root) {
    std::vector<fs::path> folders;
    std::vector<std::string> notes;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        fs::path next = std::move(stack.back());
        stack.pop_back();
        std::vector<fs::path> below;
        try {
            below = subfolders(next, notes);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
        }
        for (auto name = below.rbegin(); name != below.rend(); ++name)
            stack.push_back(next / *name);
        folders.push_back(std::move(next));
    }
    return folders;
}

RunPlan plan_run(const RunRequest& request) {
    RunPlan plan;
    for (const fs::path& folder : request.folders)
        plan_tree(folder, request, plan);

    // Chosen files, grouped by the folder their path names.
    std::map<fs::path, std::size_t> group_of;
    std::vector<FolderPlan> groups;
    std::vector<std::vector<std::pair<std::u32string, PhotoEntry>>> members;
    for (const fs::path& file : request.files) {
        if (file.filename().empty())
            continue;
        const fs::path folder = folder_of(file);
        auto [at, inserted] = group_of.try_emplace(folder, groups.size());
        if (inserted) {
            FolderPlan group;
            group.folder = folder;
            group.whole = false;
            groups.push_back(std::move(group));
            members.emplace_back();
        }
        auto& list = members[at->second];
        const fs::path name = file.filename();
        const bool duplicate = std::any_of(list.begin(), list.end(), [&](const auto& member) {
            return member.second.path.filename() == name;
        });
        if (duplicate)
            continue;
        list.emplace_back(name_order_key(name),
                          PhotoEntry{folder / name, display_text(name), lower_extension(name)});
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        auto& list = members[g];
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first)
                return a.first < b.first;
            return a.second.path.filename().native() < b.second.path.filename().native();
        });
        for (auto& member : list)
            groups[g].photos.push_back(std::move(member.second));
        plan.found += groups[g].photos.size();
        if (in_share(groups[g].folder, request))
            plan.folders.push_back(std::move(groups[g]));
    }
    return plan;
}

}  // namespace tiltora
