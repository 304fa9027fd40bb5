#include "app/settings/Texts.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mistvane {
namespace {

TEST(Texts, JapaneseTags) {
    struct Case {
        std::optional<std::string_view> tag;
        bool japanese;
    };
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
    const Case cases[] = {
        {"ja_JP:en_US", nullptr, nullptr, "en_US.UTF-8", "ja_JP"},
        {"en_US:ja_JP", nullptr, nullptr, "ja_JP.UTF-8", "en_US"},
        {"", "ja_JP.UTF-8", "en_US.UTF-8", "en_US.UTF-8", "ja_JP"},
        {nullptr, nullptr, "ja.eucJP@euro", "en_US.UTF-8", "ja"},
        {nullptr, nullptr, nullptr, "ja_JP.UTF-8", "ja_JP"},
        {":ja", nullptr, nullptr, "en_US", "en_US"},
        {nullptr, nullptr, nullptr, nullptr, std::nullopt},
    };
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
    EXPECT_EQ(tr("はい", "Yes"), DisplayLanguage::japanese() ? "はい" : "Yes");
    EXPECT_EQ(appName(), "Mistvane");
}

TEST(Texts, MotionLabels) {
    struct Case {
        double fps;
        const char* japanese;
        const char* english;
    };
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

TEST(Texts, DisplayStatusTable) {
    struct Case {
        std::string status;
        std::string english;
    };
    const std::string waiting = waitingStatus();
    const Case cases[] = {
        {"待機中", "Ready"},
        {"カメラの許可待ち", "Waiting for camera access"},
        {"システム設定でカメラを許可してください", "Allow camera access in System Settings"},
        {"カメラが見つかりません", "No camera found"},
        {"カメラを開けません", "Could not open the camera"},
        {"カメラの形式が未対応です", "Unsupported camera format"},
        {"カメラを開始できません", "Could not start the camera"},
        {"Mistvane に接続できません", "Could not connect to Mistvane"},
        {"仮想カメラ使用中", "Virtual camera in use"},
        {"プレビュー中", "Previewing"},
        {"Mistvane 拡張の承認待ち", "Waiting for Mistvane extension approval"},
        {"プレビュー中 ・ Mistvane 拡張の承認待ち",
         "Previewing · Waiting for Mistvane extension approval"},
        {"映像処理を開始できません", "Could not start video processing"},
        {"カメラを確認中", "Checking camera"},
        // Not in the table: unchanged.
        {"プレビュー中 ・ 待機中", "プレビュー中 ・ 待機中"},
        {"Ready", "Ready"},
        {"", ""},
        {"プレビュー中 · Mistvane 拡張の承認待ち", "プレビュー中 · Mistvane 拡張の承認待ち"},
    };
    EXPECT_EQ(waiting, "Mistvane 拡張の承認待ち");
    for (const auto& c : cases) {
        EXPECT_EQ(displayStatus(c.status, false), c.english) << c.status;
        EXPECT_EQ(displayStatus(c.status, true), c.status);
    }
}

}  // namespace
}  // namespace mistvane
