// Text helpers of the folder run: counts, percents, orientation wording, and turning file-system
// names into valid UTF-8 for display and into keys for the name order. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tiltora {

// 1234567 -> "1,234,567".
struct RunReport;

// The closing box of a run that wrote no review list: its title, and its text (the report's
// summary, and below it "No photos need manual review." when none does).
inline constexpr std::string_view FINISHED_TITLE = "Finished";
std::string finished_text(const RunReport& report);

std::string with_commas(std::uint64_t count);

// A size as people read it, in steps of 1,024 as the system's file manager shows sizes: "512
// bytes", "1 byte", "12.5 KB", "1.2 GB" (one decimal from KB on, independent of the C locale).
std::string size_text(std::uint64_t bytes);

// A confidence in 0..1 as a percent with exactly one decimal, rounded to the nearest tenth
// (0.94996 -> "95.0"). Independent of the C locale.
std::string percent_text(double confidence);

// "upright", "90° clockwise", "180°", "90° counter-clockwise" for 0, 90, 180, -90.
// Throws std::runtime_error for any other value.
std::string_view orientation_wording(int correction);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// A path as valid UTF-8 in the platform's notation (backslashes on Windows). Bytes of a POSIX
// name that are not valid UTF-8, and unpaired UTF-16 surrogates of a Windows name, show as
// U+FFFD. Meant for display only: never turn it back into a path.
std::string display_text(const std::filesystem::path& path);

// The key by which file names are ordered: the name's code points, each lower-cased with the
// Unicode simple case mapping. A POSIX byte that is not part of valid UTF-8 becomes U+DC00 plus
// the byte's value (U+DC80 to U+DCFF, the "surrogate escape" convention), so such names still
// have a fixed place in the order. Unpaired Windows surrogates keep their own value.
std::u32string name_order_key(const std::filesystem::path& file_name);

// Lower-cases one code point with the Unicode simple case mapping ("Ä" -> "ä", "Σ" -> "σ"),
// whatever the user's locale.
char32_t lower_code_point(char32_t c);

}  // namespace tiltora
