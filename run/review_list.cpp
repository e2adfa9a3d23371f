#include "run/review_list.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "run/text.h"

namespace tiltora {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void fail(int error, const fs::path& path) {
    throw std::system_error(error != 0 ? error : EIO, std::generic_category(),
                            "Could not write " + display_text(path));
}

}  // namespace

std::string review_list_text(const std::vector<std::string>& lines) {
    std::string text;
    const auto line = [&](std::string_view content) {
        text += content;
        text += LINE_END;
    };
    line("TILTORA — PHOTOS TO REVIEW");
    line(std::string(34, '='));
    line("");
    line(
        "These photos were left unchanged so you can check them yourself. Nothing was changed in "
        "these files.");
    line("");
    for (const auto& entry : lines)
        line(entry);
    return text;
}

void write_review_list(const fs::path& path, const std::vector<std::string>& lines) {
    const std::string text = review_list_text(lines);
    // "x": create only. Should the old entry still be there (it could not be removed), fail
    // rather than write through it. Another copy of the program finishing on the same folder
    // may create the list between our delete and our create: the delete is then tried again,
    // and the last list written stands.
    File file(nullptr);
    for (int attempt = 0;; ++attempt) {
        delete_review_list(path);
#ifdef _WIN32
        file.reset(_wfopen(path.c_str(), L"wbx"));
#else
        file.reset(std::fopen(path.c_str(), "wbx"));
#endif
        if (file || errno != EEXIST || attempt == 4)
            break;
    }
    if (!file)
        fail(errno, path);
    errno = 0;
    bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size() &&
                   std::fflush(file.get()) == 0;
    int error = errno;
    if (std::fclose(file.release()) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        // A list cut short would look complete to the user; leave none instead.
        std::error_code ignored;
        fs::remove(path, ignored);
        fail(error, path);
    }
}

void delete_review_list(const fs::path& path) noexcept {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status))
        return;
    fs::remove(path, ec);
}

}  // namespace tiltora
