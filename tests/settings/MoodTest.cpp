/*
 * Covers the four moods: their names and hints, and the way a Layout applies, recognises and
 * restores them. apply writes a preset's numbers into the record and remembers it in lastMood,
 * whereas mood() works the preset out from the current numbers alone. The two can therefore
 * disagree after a manual change, and restoreMood uses the remembered one to return.
 */
#include "app/settings/Mood.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "app/settings/Layout.h"

namespace mistvane {
namespace {

TEST(Mood, NamesTitlesAndConstruction) {
    struct Case {
        Mood mood;
        const char* raw;
        const char* english;
    };
    const Case cases[] = {{Mood::normal, "まあ ふつうに", "As usual"},
                          {Mood::small, "ちょこん", "Tucked away"},
                          {Mood::cool, "すーん", "Low profile"},
                          {Mood::quiet, "うすもやん", "Barely there"}};
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.mood), c.raw);
        EXPECT_EQ(moodFromRaw(c.raw), c.mood);
        EXPECT_EQ(title(c.mood, true), c.raw);
        EXPECT_EQ(title(c.mood, false), c.english);
    }
    // The raw name is what gets stored, so matching is exact: neither a trailing space nor the
    // identifier is accepted.
    EXPECT_EQ(moodFromRaw("ちょこん "), std::nullopt);
    EXPECT_EQ(moodFromRaw("small"), std::nullopt);
    EXPECT_EQ(moodFromRaw(""), std::nullopt);
}

TEST(Mood, HintsInBothLanguages) {
    struct Case {
        Mood mood;
        const char* english;
        const char* japanese;
    };
    // Opacity is 100 minus the transparency of the preset, so quiet with transparency 75 shows
    // 25%. A whole size has no decimals: 24%, not 24.0%.
    const Case cases[] = {
        {Mood::normal, "Bottom right, closer to center, size 62.4%, saturation 80%, opacity 90%",
         "右下、少し中央寄り、サイズ62.4%、彩度80%、不透明度90%"},
        {Mood::small, "Bottom right, size 57.6%, saturation 70%, opacity 70%",
         "右下、サイズ57.6%、彩度70%、不透明度70%"},
        {Mood::cool, "Bottom right, size 38.4%, saturation 50%, opacity 60%",
         "右下、サイズ38.4%、彩度50%、不透明度60%"},
        {Mood::quiet, "Bottom right, size 24%, saturation 0%, opacity 25%",
         "右下、サイズ24%、彩度0%、不透明度25%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hint(c.mood, false, "."), c.english);
        EXPECT_EQ(hint(c.mood, true, "."), c.japanese);
    }
    // The separator replaces the decimal point alone; the commas between the parts stay as they
    // are.
    EXPECT_EQ(hint(Mood::cool, false, ","),
              "Bottom right, size 38,4%, saturation 50%, opacity 60%");
    EXPECT_EQ(hint(Mood::quiet, true, ","), "右下、サイズ24%、彩度0%、不透明度25%");
}

TEST(Mood, ApplyRecogniseRestore) {
    Layout layout;
    EXPECT_EQ(layout.mood(), std::nullopt);
    // With no remembered mood there is nothing to restore, and the record must stay untouched.
    layout.restoreMood();
    EXPECT_EQ(layout, Layout{});

    layout.mirror = true;
    layout.camera = "cam";
    layout.motionStep = 2;
    layout.apply(Mood::quiet);
    EXPECT_EQ(layout.size, 0.24);
    EXPECT_EQ(layout.x, 0.915);
    // 1 - 0.24 / 2 = 0.88 puts the lower edge on the bottom of the canvas.
    EXPECT_DOUBLE_EQ(layout.y, 0.88);
    EXPECT_EQ(layout.transparencyPercent, 75);
    EXPECT_EQ(layout.saturationPercent, 0);
    // Applying a mood resets motion to its default but keeps mirror and camera, which belong to
    // the user's setup.
    EXPECT_EQ(layout.motionStep, std::nullopt);
    EXPECT_EQ(layout.lastMood, Mood::quiet);
    EXPECT_TRUE(layout.mirror);
    EXPECT_EQ(layout.camera, "cam");
    EXPECT_EQ(layout.mood(), Mood::quiet);
    EXPECT_EQ(nlohmann::json::parse(layout.toJson())["lastMood"], "うすもやん");

    for (Mood m : kAllMoods) {
        Layout fresh;
        fresh.apply(m);
        EXPECT_EQ(fresh.mood(), m);
        // Motion, mirror and camera take no part in recognition.
        fresh.setMotion(0);
        fresh.mirror = !fresh.mirror;
        fresh.camera = "other";
        EXPECT_EQ(fresh.mood(), m);
    }

    Layout moved;
    moved.apply(Mood::normal);
    moved.setMotion(1);
    moved.move(0.2, 0.3);
    EXPECT_EQ(moved.mood(), std::nullopt);
    EXPECT_EQ(moved.lastMood, Mood::normal);
    // Restoring applies the whole preset again, so the motion step set above is cleared too and
    // reads as 6.
    moved.restoreMood();
    EXPECT_EQ(moved.mood(), Mood::normal);
    EXPECT_EQ(moved.motion(), 6);
}

TEST(Mood, RecognitionTolerancesAndClampedReads) {
    Layout layout;
    layout.apply(Mood::small);
    Layout near = layout;
    near.x += 0.000009;
    // The tolerance lies between 0.000009 and 0.000011, enough for rounding but not for a real
    // move.
    EXPECT_EQ(near.mood(), Mood::small);
    near = layout;
    near.x += 0.000011;
    EXPECT_EQ(near.mood(), std::nullopt);
    near = layout;
    near.y -= 0.000011;
    EXPECT_EQ(near.mood(), std::nullopt);

    // Saturation −10 reads as 0 and matches quiet; absent reads as 100 and matches nothing.
    Layout quiet;
    quiet.apply(Mood::quiet);
    quiet.saturationPercent = -10;
    EXPECT_EQ(quiet.mood(), Mood::quiet);
    for (Mood m : kAllMoods) {
        Layout absent;
        absent.apply(m);
        // The presets have saturations 80, 70, 50 and 0, so the default 100 rules out each of
        // them.
        absent.saturationPercent.reset();
        EXPECT_EQ(absent.mood(), std::nullopt);
    }
}

}  // namespace
}  // namespace mistvane
