/*
 * Pins down how the display language is chosen and which text is shown for it. Tables of inputs
 * cover language tags, locale variables, motion rates and status phrases, with the expected result
 * beside each. Statuses are kept in Japanese and looked up for display, so the Japanese text acts
 * as the key and must be unique. The language is passed in explicitly where possible; the
 * environment cases change the variables of the whole test process.
 */
#include "app/settings/Texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

namespace mistvane {
namespace {

TEST(Texts, JapaneseTags) {
    struct Case {
        std::optional<std::string_view> tag;
        bool japanese;
    };
    // The first non-empty part between '-' and '_' decides, in either case. "-_ja_" therefore
    // counts as "ja", while "jav" is a different whole part and "en-JP" has only a Japanese
    // region.
    const Case cases[] = {
        {"ja", true}, {"ja-JP", true}, {"JA_jp", true},       {"ja-Jpan-JP", true},
        {"JA", true}, {"-_ja_", true}, {"jav", false},        {"en-JP", false},
        {"", false},  {"-_-", false},  {std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayLanguage::isJapanese(c.tag), c.japanese) << c.tag.value_or("(none)");
    }
}

TEST(Texts, PreferredLanguageFromEnvironment) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::optional<std::string> tag;
    };
    // The variables are tried in the order of the columns, and an empty one counts as unset. Only
    // the first entry of LANGUAGE is used, so ":ja" falls through to LANG and gives "en_US".
    // Encoding and modifier are cut off: "ja.eucJP@euro" gives "ja".
    const Case cases[] = {
        {"ja_JP:en_US", nullptr, nullptr, "en_US.UTF-8", "ja_JP"},
        {"en_US:ja_JP", nullptr, nullptr, "ja_JP.UTF-8", "en_US"},
        {"", "ja_JP.UTF-8", "en_US.UTF-8", "en_US.UTF-8", "ja_JP"},
        {nullptr, nullptr, "ja.eucJP@euro", "en_US.UTF-8", "ja"},
        {nullptr, nullptr, nullptr, "ja_JP.UTF-8", "ja_JP"},
        {":ja", nullptr, nullptr, "en_US", "en_US"},
        {nullptr, nullptr, nullptr, nullptr, std::nullopt},
    };
    // Null removes the variable, while "" sets it to empty. All four are set for each case, so
    // nothing carries over from the case before.
    auto set = [](const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    for (const auto& c : cases) {
        set("LANGUAGE", c.language);
        set("LC_ALL", c.lcAll);
        set("LC_MESSAGES", c.lcMessages);
        set("LANG", c.lang);
        EXPECT_EQ(DisplayLanguage::preferredLanguage(), c.tag)
            << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST(Texts, TrFollowsDisplayLanguage) {
    // Both sides ask for the current language, so this holds in whatever locale the tests run.
    EXPECT_EQ(tr("はい", "Yes"), DisplayLanguage::japanese() ? "はい" : "Yes");
    EXPECT_EQ(appName(), "Mistvane");
}

TEST(Texts, MotionLabels) {
    struct Case {
        double fps;
        const char* japanese;
        const char* english;
    };
    // Up to 1 fps the label gives the seconds between pictures, 1 / 0.2 = 5. Above that it gives
    // the rate as an upper limit.
    const Case cases[] = {
        {0.1, "約10秒に1回", "Every 10s"},  {0.2, "約5秒に1回", "Every 5s"},
        {0.5, "約2秒に1回", "Every 2s"},    {1, "約1秒に1回", "Every 1s"},
        {5, "最大5 fps", "Up to 5 fps"},    {15, "最大15 fps", "Up to 15 fps"},
        {30, "最大30 fps", "Up to 30 fps"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(motionLabel(c.fps, true), c.japanese);
        EXPECT_EQ(motionLabel(c.fps, false), c.english);
    }
}

// Every byte of a non-ASCII character in UTF-8 has its top bit set, so testing single bytes is
// enough. An empty string passes, which is why emptiness is checked separately.
bool ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

TEST(Texts, EveryStatusHasItsEnglishText) {
    std::set<std::string> seen;
    for (const auto& [japanese, english] : statusTexts()) {
        EXPECT_FALSE(japanese.empty());
        EXPECT_FALSE(ascii(japanese)) << japanese << " is not the Japanese text";
        // English texts are ASCII but for the middle dot that joins two statuses.
        std::string plain = english;
        // The dot takes more than one byte in UTF-8, so its full size is replaced. A single
        // leftover byte would fail the ASCII check.
        for (auto at = plain.find("·"); at != std::string::npos; at = plain.find("·")) {
            plain.replace(at, std::string("·").size(), " ");
        }
        EXPECT_FALSE(english.empty());
        EXPECT_TRUE(ascii(plain)) << english << " is not the English text";
        // insert reports false for a key already present, which catches a status listed twice.
        EXPECT_TRUE(seen.insert(japanese).second) << japanese << " twice";
        EXPECT_EQ(displayStatus(japanese, false), english);
        EXPECT_EQ(displayStatus(japanese, true), japanese);
    }
    EXPECT_TRUE(seen.count(waitingStatus()));
    // Anything else comes back as it is.
    for (const std::string other : {"", "Ready", "プレビュー中 ・ 待機中"}) {
        EXPECT_EQ(displayStatus(other, false), other);
    }
}

}  // namespace
}  // namespace mistvane

namespace mistvane {
namespace {

// The Linux phrases keep the roles of the phrases they replace: the launcher waits after a
// lasting error (one of three substrings), and waiting for the camera device is none.
TEST(Texts, LinuxPhrasesKeepTheirRoles) {
    auto lasting = [](std::string_view status) {
        for (std::string_view piece : {"許可", "できません", "見つかりません"}) {
            if (status.find(piece) != std::string_view::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_EQ(waitingStatus(), "Mistvane カメラの準備待ち");
    EXPECT_EQ(displayStatus(waitingStatus(), false), "Waiting for the Mistvane camera");
    EXPECT_TRUE(lasting(kDeniedStatus));
    EXPECT_FALSE(lasting(waitingStatus()));
    // The waiting text must stay free of the lasting pieces when joined to a preview status too,
    // because the match looks anywhere in the string.
    EXPECT_FALSE(lasting("プレビュー中 ・ " + waitingStatus()));
    // Each says what to do in both languages.
    EXPECT_NE(std::string_view(kDeniedStatus).find("video"), std::string_view::npos);
    EXPECT_NE(displayStatus(kDeniedStatus, false).find("video group"), std::string::npos);
}

}  // namespace
}  // namespace mistvane
