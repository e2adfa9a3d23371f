/*
 * Pins down, character by character, the texts shown to the user, the keys that order file names
 * and the layout of the review list. Most tests walk a table of inputs and expected texts chosen
 * around the points where the result changes form. Number formatting is repeated under other
 * locales, which are process-wide state, so those tests set the "C" locale again at the end. Where
 * paths are UTF-16 on Windows and bytes elsewhere, the platforms have their own cases.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>

#include "run/review_list.h"
#include "run/text.h"
#include "tests/support/sandbox.h"

namespace tiltora {
namespace {

TEST(Text, CountsHaveACommaBetweenGroupsOfThree) {
    const std::pair<std::uint64_t, const char*> cases[] = {{0, "0"},
                                                           {7, "7"},
                                                           {999, "999"},
                                                           {1000, "1,000"},
                                                           {1234, "1,234"},
                                                           {100000, "100,000"},
                                                           {1234567, "1,234,567"}};
    for (const auto& [count, text] : cases)
        EXPECT_EQ(with_commas(count), text);
}

TEST(Text, PercentsHaveOneDecimalRoundedToTheNearestTenthWhateverTheLocale) {
    // Rounding comes after scaling to percent: 0.94996 is 94.996 and gives 95.0, while 0.8994 is
    // 89.94 and gives 89.9. 0.99999 therefore shows as 100.0 although it is below 1.
    const std::pair<double, const char*> cases[] = {
        {0.94996, "95.0"}, {0.87, "87.0"},     {0.5, "50.0"}, {0.123, "12.3"},
        {1.0, "100.0"},    {0.99999, "100.0"}, {0.0, "0.0"},  {0.8994, "89.9"}};
    for (const char* locale : {"C", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
        // setlocale returns null for a locale that is not installed; it is then skipped, so a
        // machine without it still passes. The German and French ones write a decimal comma, which
        // must not show up in the text.
        if (!std::setlocale(LC_NUMERIC, locale))
            continue;
        for (const auto& [confidence, text] : cases)
            EXPECT_EQ(percent_text(confidence), text) << locale;
    }
    std::setlocale(LC_NUMERIC, "C");
}

TEST(Text, SizesAreShownInStepsOf1024WithOneDecimal) {
    // The unit is chosen after rounding: 1048524 / 1024 is 1023.949 and stays at 1,023.9 KB, but
    // 1048575 / 1024 rounds to 1024.0 and moves up to 1.0 MB. PB is the last unit, so the largest
    // 64-bit count keeps growing there and needs a comma.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1,023 bytes"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048524, "1,023.9 KB"},
        {1048575, "1.0 MB"},  // rounds up to the next unit, never "1024.0 KB"
        {1288490189, "1.2 GB"},
        {std::uint64_t{5} << 40, "5.0 TB"},
        {~std::uint64_t{0}, "16,384.0 PB"}};
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        if (!std::setlocale(LC_NUMERIC, locale))
            continue;
        for (const auto& [bytes, text] : cases)
            EXPECT_EQ(size_text(bytes), text) << bytes;
    }
    std::setlocale(LC_NUMERIC, "C");
}

TEST(Text, OrientationWording) {
    EXPECT_EQ(orientation_wording(0), "upright");
    EXPECT_EQ(orientation_wording(90), "90° clockwise");
    EXPECT_EQ(orientation_wording(180), "180°");
    EXPECT_EQ(orientation_wording(-90), "90° counter-clockwise");
    // 270 is the same turn as -90 but is not accepted for it; callers must pass one of the four
    // values above.
    EXPECT_THROW(orientation_wording(270), std::runtime_error);
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
    // Each byte that cannot be decoded gives its own U+FFFD, so the cut-off pair E2 82 becomes two
    // and not one. Valid characters around it are kept.
    const std::pair<std::string, std::string> cases[] = {
        {"plain.jpg", "plain.jpg"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"caf\xE9.jpg", "caf\xEF\xBF\xBD.jpg"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"end\xE2\x82", "end\xEF\xBF\xBD\xEF\xBF\xBD"},                            // cut short
    };
    for (const auto& [raw, shown] : cases) {
        EXPECT_EQ(valid_utf8(raw), shown) << raw;
#ifndef _WIN32
        EXPECT_EQ(display_text(std::filesystem::path(raw)), shown) << raw;
#endif
    }
#ifdef _WIN32
    // Windows names are UTF-16: what cannot be shown there is an unpaired surrogate.
    const std::pair<std::wstring, std::string> names[] = {
        {L"caf\u00E9 \U0001F600", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {L"a\xD800"
         L"b",
         "a\xEF\xBF\xBD"
         "b"},
        {L"\xDC00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {L"folder/photo.jpg", "folder\\photo.jpg"},
    };
    // An unpaired surrogate gives one U+FFFD each, also when two stand in the wrong order, and a
    // slash is shown as the Windows separator.
    for (const auto& [raw, shown] : names)
        EXPECT_EQ(display_text(std::filesystem::path(raw)), shown) << shown;
#endif
}

TEST(Text, NameOrderKeysAreLowerCasedCodePoints) {
    // UTF-8 names, whatever the platform's own notation.
    const auto name = [](const char8_t* utf8) { return std::filesystem::path(utf8); };
    EXPECT_EQ(name_order_key(name(u8"B.JPG")), U"b.jpg");
    EXPECT_EQ(name_order_key(name(u8"ÄÖÜ É")), U"äöü é");
    EXPECT_EQ(name_order_key(name(u8"ΣΩ")), U"σω");
    EXPECT_EQ(name_order_key(name(u8"ЖЯ")), U"жя");
    EXPECT_EQ(name_order_key(name(u8"\U0001F600")), U"\U0001F600");
#ifdef _WIN32
    EXPECT_EQ(name_order_key(std::filesystem::path(L"caf\xD800")), U"caf\xD800");
#else
    // The byte E9 becomes DC00 + E9 = DCE9. Unlike the replacement character used for display,
    // this keeps names with different bad bytes apart.
    EXPECT_EQ(name_order_key("caf\xE9"), U"caf\xDCE9");
#endif
    // GTEST_SKIP leaves the test at once, so this check stands last and the ones above still run
    // under Wine.
    if (test::running_under_wine())
        GTEST_SKIP() << "Wine's invariant-locale lower case leaves U+0130 as it is; Unicode's "
                        "simple case mapping, and Windows', give U+0069";
    // One code point in, one out: full case mapping would add a combining dot (U+0307) after the
    // i.
    EXPECT_EQ(name_order_key(name(u8"İ")), U"i");
}

TEST(ReviewList, TextIsTheHeadingAndOneLinePerEntry) {
#ifdef _WIN32
    const std::string end = "\r\n";
#else
    const std::string end = "\n";
#endif
    // Every line ends with the platform's line end, the last one too, so text appended to the file
    // starts on a line of its own.
    EXPECT_EQ(review_list_text({"a.jpg    (one)", "ü.png    (two)"}),
              "TILTORA — PHOTOS TO REVIEW" + end + "==================================" + end +
                  end +
                  "These photos were left unchanged so you can check them yourself. Nothing was "
                  "changed in these files." +
                  end + end + "a.jpg    (one)" + end + "ü.png    (two)" + end);
}

}  // namespace
}  // namespace tiltora
