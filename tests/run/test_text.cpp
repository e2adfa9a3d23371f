#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>

#include "run/review_list.h"
#include "run/text.h"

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
    const std::pair<double, const char*> cases[] = {
        {0.94996, "95.0"}, {0.87, "87.0"},     {0.5, "50.0"}, {0.123, "12.3"},
        {1.0, "100.0"},    {0.99999, "100.0"}, {0.0, "0.0"},  {0.8994, "89.9"}};
    for (const char* locale : {"C", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
        if (!std::setlocale(LC_NUMERIC, locale))
            continue;
        for (const auto& [confidence, text] : cases)
            EXPECT_EQ(percent_text(confidence), text) << locale;
    }
    std::setlocale(LC_NUMERIC, "C");
}

TEST(Text, OrientationWording) {
    EXPECT_EQ(orientation_wording(0), "upright");
    EXPECT_EQ(orientation_wording(90), "90° clockwise");
    EXPECT_EQ(orientation_wording(180), "180°");
    EXPECT_EQ(orientation_wording(-90), "90° counter-clockwise");
    EXPECT_THROW(orientation_wording(270), std::runtime_error);
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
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
        EXPECT_EQ(display_text(std::filesystem::path(raw)), shown) << raw;
    }
}

TEST(Text, NameOrderKeysAreLowerCasedCodePoints) {
    EXPECT_EQ(name_order_key("B.JPG"), U"b.jpg");
    EXPECT_EQ(name_order_key("ÄÖÜ É"), U"äöü é");
    EXPECT_EQ(name_order_key("ΣΩ"), U"σω");
    EXPECT_EQ(name_order_key("ЖЯ"), U"жя");
    EXPECT_EQ(name_order_key("İ"), U"i");
    EXPECT_EQ(name_order_key("\xF0\x9F\x98\x80"), U"\U0001F600");
    EXPECT_EQ(name_order_key("caf\xE9"), U"caf\xDCE9");
}

TEST(ReviewList, TextIsTheHeadingAndOneLinePerEntry) {
    EXPECT_EQ(
        review_list_text({"a.jpg    (one)", "ü.png    (two)"}),
        "TILTORA — PHOTOS TO REVIEW\n"
        "==================================\n"
        "\n"
        "These photos were left unchanged so you can check them yourself. Nothing was changed in "
        "these files.\n"
        "\n"
        "a.jpg    (one)\n"
        "ü.png    (two)\n");
}

}  // namespace
}  // namespace tiltora
