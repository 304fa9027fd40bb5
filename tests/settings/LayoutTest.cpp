/*
 * Pins the Layout record from its setters and getters through JSON to the settings store. Setters
 * round and clamp what they store, and getters limit or default what they read, so an optional
 * field may hold an out-of-range number while its getter still gives a usable one. fromJson takes
 * or rejects a record as a whole and does not clamp. load starts from the same text, clamps size
 * and position, fills in a recognised mood and falls back to a fresh record when the text is
 * unreadable.
 */
#include "app/settings/Layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/settings/SettingsStore.h"

namespace mistvane {

// Readable failures: the record's own JSON form.
void PrintTo(const Layout& layout, std::ostream* os) {
    *os << layout.toJson();
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Absent optional fields are left out of the JSON rather than written as null, so a fresh record
// has just the five required keys.
TEST(Layout, FreshRecordDefaultsAndMinimalJson) {
    const Layout layout;
    EXPECT_EQ(layout.motion(), 6);
    EXPECT_EQ(layout.fps(), 30);
    EXPECT_EQ(layout.transparency(), 0);
    EXPECT_EQ(layout.saturation(), 100);
    EXPECT_FALSE(layout.lastMood);

    const auto json = nlohmann::json::parse(layout.toJson());
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) {
        keys.push_back(key);
    }
    // Sorting keeps the comparison independent of the order in which the object lists its keys.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"camera", "mirror", "size", "x", "y"}));
}

TEST(Layout, MotionWrites) {
    struct Case {
        double written;
        std::optional<std::int64_t> stored;
    };
    // Values are rounded with halves going up and limited to 0 … 6, and the default 6 is stored as
    // absent: 5.5 becomes 6 and clears the field, while 4.49 becomes 4. The limit has to act
    // before the conversion to an integer, because 1e300 fits no 64-bit integer.
    const Case cases[] = {
        {5.5, std::nullopt},
        {2.4, 2},
        {-3, 0},
        {8, std::nullopt},
        {0.5, 1},
        {6, std::nullopt},
        {4.49, 4},
        {1e300, std::nullopt},
        {-1e300, 0},
    };
    for (const auto& c : cases) {
        Layout layout;
        // A step is set beforehand so that a cleared field can be told from one that was not
        // written.
        layout.motionStep = 3;
        layout.setMotion(c.written);
        EXPECT_EQ(layout.motionStep, c.stored) << c.written;
    }
    // Values that are not finite leave the old step alone; clamping infinity would have cleared
    // it.
    for (double ignored : {kNaN, kInf, -kInf}) {
        Layout layout;
        layout.motionStep = 3;
        layout.setMotion(ignored);
        EXPECT_EQ(layout.motionStep, 3);
    }
}

TEST(Layout, MotionReads) {
    struct Case {
        std::optional<std::int64_t> stored;
        double motion;
        double fps;
    };
    // Stored steps 0 … 5 select a rate from the table. Absent or out-of-range steps read as 6 at
    // 30 fps; they are not clamped, so -1 does not become the slowest rate.
    const Case cases[] = {
        {std::nullopt, 6, 30}, {9, 6, 30}, {-1, 6, 30}, {0, 0, 0.1}, {1, 1, 0.2},
        {2, 2, 0.5},           {3, 3, 1},  {4, 4, 5},   {5, 5, 15},
    };
    for (const auto& c : cases) {
        Layout layout;
        layout.motionStep = c.stored;
        EXPECT_EQ(layout.motion(), c.motion);
        EXPECT_EQ(layout.fps(), c.fps);
    }
}

TEST(Layout, TransparencyAndSaturationClampAndRound) {
    struct Case {
        double written;
        std::int64_t transparency;
        std::int64_t saturation;
    };
    // The upper limits differ, 100 for transparency and 200 for saturation, so 150 is cut in one
    // and kept in the other. Values that are not finite store the defaults 0 and 100, even minus
    // infinity, unlike setMotion, which ignores them.
    const Case cases[] = {
        {150, 100, 150}, {250, 100, 200}, {33.5, 34, 34}, {-1, 0, 0},
        {2.5, 3, 3},     {kNaN, 0, 100},  {kInf, 0, 100}, {-kInf, 0, 100},
    };
    for (const auto& c : cases) {
        Layout layout;
        layout.setTransparency(c.written);
        layout.setSaturation(c.written);
        // Comparing an optional with a number also demands that it is set: here a default is
        // stored as a value, where setMotion clears the field.
        EXPECT_EQ(layout.transparencyPercent, c.transparency) << c.written;
        EXPECT_EQ(layout.saturationPercent, c.saturation) << c.written;
    }

    struct Read {
        std::optional<std::int64_t> stored;
        double transparency;
        double saturation;
    };
    // Getters clamp as well, since a record can be filled without the setters. Absent and negative
    // differ for saturation: absent reads as 100, -5 as 0.
    const Read reads[] = {
        {std::nullopt, 0, 100}, {-5, 0, 0}, {120, 100, 120}, {250, 100, 200}, {40, 40, 40},
    };
    for (const auto& r : reads) {
        Layout layout;
        layout.transparencyPercent = r.stored;
        layout.saturationPercent = r.stored;
        EXPECT_EQ(layout.transparency(), r.transparency);
        EXPECT_EQ(layout.saturation(), r.saturation);
    }
}

TEST(Layout, EqualityIsExactOverAllFields) {
    Layout a;
    Layout b;
    EXPECT_EQ(a, b);
    b.transparencyPercent = 0;  // reads the same as absent, but is a different record
    EXPECT_EQ(a.transparency(), b.transparency());
    EXPECT_NE(a, b);
    b = a;
    // The next representable double is enough to make two records unequal, so no tolerance may
    // slip into the comparison.
    b.x = std::nextafter(a.x, 1.0);
    EXPECT_NE(a, b);
    b = a;
    b.lastMood = Mood::cool;
    EXPECT_NE(a, b);
}

TEST(Layout, JsonRoundTripKeepsExactValues) {
    Layout layout;
    layout.size = 0.1 + 0.2;  // not representable briefly: needs all 17 digits
    layout.x = std::nextafter(0.5, 1.0);
    layout.y = 1.0 / 3.0;
    layout.mirror = true;
    layout.camera = "usb-046d_HD_Webcam_C615-video-index0 \"ü\"";
    // This step and the transparency below are outside their usable ranges and must survive
    // unchanged: the JSON form carries the raw fields, not what the getters return.
    layout.motionStep = -7;
    layout.transparencyPercent = 1234567890123;
    layout.saturationPercent = 0;
    layout.lastMood = Mood::quiet;
    const auto decoded = Layout::fromJson(layout.toJson());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, layout);
}

TEST(Layout, JsonReadingAcceptsAndRejects) {
    struct Case {
        const char* json;
        bool ok;
    };
    // The five basic fields must be present with the right type, while unknown keys are skipped
    // and null counts as absent for the optional ones. A whole number may be written as 3.0, but
    // 2.5 and a number beyond the signed 64-bit range reject the record. A mood must match its raw
    // name exactly, so a trailing space or the English identifier fails. Broken text must give an
    // empty result, not an exception.
    const Case cases[] = {
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":""})", true},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":"","extra":[1,2]})", true},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":"","motionStep":null,
             "transparencyPercent":null,"saturationPercent":null,"lastMood":null})",
         true},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":"","motionStep":3.0})", true},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false})", false},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":0,"camera":""})", false},
        {R"({"size":"1","x":0.5,"y":0.5,"mirror":false,"camera":""})", false},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":null})", false},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":"","motionStep":2.5})", false},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":"","motionStep":"2"})", false},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":"",
             "saturationPercent":18446744073709551615})",
         false},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":"","lastMood":"normal"})", false},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":"","lastMood":"ちょこん "})", false},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":"","lastMood":3})", false},
        {R"([1,2,3])", false},
        {R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":"")", false},
        {"", false},
        {"\xff\xfe garbage", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Layout::fromJson(c.json).has_value(), c.ok) << c.json;
    }
}

TEST(Layout, LoadClampsCompletesOrFallsBack) {
    struct Case {
        std::optional<std::string> stored;
        Layout expected;
    };
    // Builds an expected record from a fresh one, so each case states just the fields that differ
    // from the defaults.
    auto with = [](auto change) {
        Layout layout;
        change(layout);
        return layout;
    };
    const std::string base = R"("mirror":true,"camera":"cam")";
    const Case cases[] = {
        {std::nullopt, Layout{}},
        {"", Layout{}},
        {"{\"size\":0.5", Layout{}},
        {R"({"size":5,"x":-1,"y":3,)" + base + "}", with([](Layout& l) {
             l.size = 2;
             l.x = 0;
             l.y = 1;
             l.mirror = true;
             l.camera = "cam";
         })},
        {R"({"size":0,"x":0.25,"y":-0.5,)" + base + "}", with([](Layout& l) {
             l.size = 0.12;
             l.x = 0.25;
             l.y = 0;
             l.mirror = true;
             l.camera = "cam";
         })},
        // Numbers of a preset: the mood is filled in, mirror and motion take no part.
        {R"({"size":0.384,"x":0.872,"y":0.808,"saturationPercent":50,"transparencyPercent":40,
             "motionStep":2,)" +
             base + "}",
         with([](Layout& l) {
             l.size = 0.384;
             l.x = 0.872;
             l.y = 0.808;
             l.saturationPercent = 50;
             l.transparencyPercent = 40;
             l.motionStep = 2;
             l.mirror = true;
             l.camera = "cam";
             l.lastMood = Mood::cool;
         })},
        // A stored mood stays as read even when the numbers say otherwise.
        {R"({"size":0.55,"x":0.5,"y":0.725,"lastMood":"うすもやん",)" + base + "}",
         with([](Layout& l) {
             // Size and position are not set here because 0.55, 0.5 and 0.725 are the values of a
             // fresh record.
             l.mirror = true;
             l.camera = "cam";
             l.lastMood = Mood::quiet;
         })},
    };
    for (const auto& c : cases) {
        // A new store for each case keeps the text of one case from standing in for the absent
        // entry of another.
        MemorySettingsStore store;
        if (c.stored) {
            store.write("layout", *c.stored);
        }
        const Layout loaded = Layout::load(store);
        EXPECT_EQ(loaded, c.expected) << c.stored.value_or("(none)");
        // Loading never rewrites what is stored.
        EXPECT_EQ(store.read("layout"), c.stored);
    }
}

TEST(Layout, LoadIgnoresOptionalValuesOutOfRange) {
    MemorySettingsStore store;
    store.write("layout", R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":"",
                              "motionStep":9,"transparencyPercent":-5,"saturationPercent":-10})");
    const Layout layout = Layout::load(store);
    // load clamps size and position but keeps optional values as read; the getters make them
    // usable. Saturation -10 therefore reads as 0, not as the default 100.
    EXPECT_EQ(layout.motionStep, 9);
    EXPECT_EQ(layout.fps(), 30);
    EXPECT_EQ(layout.transparency(), 0);
    EXPECT_EQ(layout.saturation(), 0);
}

TEST(Layout, SaveThenLoad) {
    MemorySettingsStore store;
    Layout layout;
    layout.apply(Mood::small);
    // Moving keeps lastMood, so the loaded record has to bring back small although the position no
    // longer fits it.
    layout.move(0.1, 0.2);
    ASSERT_TRUE(layout.save(store));
    EXPECT_EQ(Layout::load(store), layout);

    store.failWrites = true;
    Layout other = layout;
    // The failed save carries a different record, so the load below shows that the earlier text is
    // still in place.
    other.mirror = true;
    EXPECT_FALSE(other.save(store));
    EXPECT_EQ(Layout::load(store), layout);
}

}  // namespace
}  // namespace mistvane
