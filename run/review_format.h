// The review list's line format, in the one place that the run's writer, the heading, the reader
// and the tests take it from. A line is the photo's display name, SEPARATOR's four spaces, and a
// remark in brackets.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tiltora::review_format {

// The heading lines that start every list, in order.
inline constexpr std::array<std::string_view, 5> HEADING{
    "TILTORA — PHOTOS TO REVIEW",
    "==================================",
    "",
    "These photos were left unchanged so you can check them yourself. Nothing was changed in "
    "these files.",
    "",
};

// Between the name and the remark; the name may hold it too, the remark starts at the last one.
inline constexpr std::string_view SEPARATOR = "    (";
// The remark of a photo that could not be changed.
inline constexpr std::string_view FAILED_REMARK =
    "(could not be changed; the photo was left alone)";
// An unsure photo's remark: CONFIDENCE_START, the confidence as percent_text writes it,
// SUGGESTION_START, the suggested orientation's wording, ")".
inline constexpr std::string_view CONFIDENCE_START = "(program confidence: ";
inline constexpr std::string_view SUGGESTION_START = "%; suggested orientation: ";

// The line of an unsure photo: `percent` as percent_text writes it ("87.0"), `wording` as
// orientation_wording gives it.
inline std::string unsure_line(std::string_view name, std::string_view percent,
                               std::string_view wording) {
    std::string line(name);
    line += SEPARATOR.substr(0, SEPARATOR.size() - 1);
    line += CONFIDENCE_START;
    line += percent;
    line += SUGGESTION_START;
    line += wording;
    line += ')';
    return line;
}

// The line of a photo that could not be changed.
inline std::string failed_line(std::string_view name) {
    std::string line(name);
    line += SEPARATOR.substr(0, SEPARATOR.size() - 1);
    line += FAILED_REMARK;
    return line;
}

}  // namespace tiltora::review_format
