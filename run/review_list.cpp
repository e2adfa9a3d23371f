#include "run/review_list.h"

#include <cerrno>
#include <span>
#include <system_error>

#include "engine/platform/platform.h"
#include "run/review_format.h"
#include "run/text.h"

namespace tiltora {

namespace fs = std::filesystem;

namespace {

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
    for (const std::string_view heading : review_format::HEADING)
        line(heading);
    for (const auto& entry : lines)
        line(entry);
    return text;
}

void write_review_list(const fs::path& path, const std::vector<std::string>& lines) {
    const std::string text = review_list_text(lines);
    const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    // Create only: should the old entry still be there (it could not be removed), fail rather
    // than write through it. Another copy of the program finishing on the same folder may create
    // the list between our delete and our create: the delete is then tried again, and the last
    // list written stands.
    for (int attempt = 0; attempt < 5; ++attempt) {
        delete_review_list(path);
        try {
            if (platform::create_new_file(path, bytes))
                return;
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "Could not write " + display_text(path));
        }
    }
    fail(EEXIST, path);
}

void delete_review_list(const fs::path& path) noexcept {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status))
        return;
    fs::remove(path, ec);
}

}  // namespace tiltora
