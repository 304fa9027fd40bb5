/*
 * Supplies the texts shown to the user and decides between Japanese and English. The language
 * comes from the environment: preferredLanguage() finds a tag, isJapanese() judges it, and
 * japanese() caches the answer for the whole process. Functions with a language parameter depend
 * on that argument alone; their short overloads pass in the cached choice. Statuses travel as
 * Japanese phrases and are translated only for display, by looking the phrase up in a table.
 */
#include "app/settings/Texts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#ifndef MISTVANE_DISPLAY_NAME
#define MISTVANE_DISPLAY_NAME ""
#endif

namespace mistvane {

std::string waitingStatus() {
    return std::string(kProductName) + " カメラの準備待ち";
}

namespace DisplayLanguage {

bool isJapanese(std::optional<std::string_view> tag) {
    if (!tag) {
        return false;
    }
    // First non-empty piece between separators.
    std::string piece;
    // "ja_JP" stops at the underscore with "ja", and "-JA" skips its leading separator and gives
    // the same. "jav" stays whole and does not match.
    for (char c : *tag) {
        if (c == '-' || c == '_') {
            if (!piece.empty()) {
                break;
            }
            continue;
        }
        // The cast is needed because tolower() is undefined for negative values, which bytes above
        // 127 become where char is signed.
        piece.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return piece == "ja";
}

std::optional<std::string> preferredLanguage() {
    auto nonEmpty = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr || value[0] == '\0') {
            return std::nullopt;
        }
        return std::string(value);
    };
    std::optional<std::string> tag;
    if (auto list = nonEmpty("LANGUAGE")) {
        // "ja:en" gives "ja"; without a colon find() returns npos and the whole value is taken. A
        // list such as ":en" has an empty first entry, so the locale variables below decide
        // instead.
        tag = list->substr(0, list->find(':'));
        if (tag->empty()) {
            tag.reset();
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (tag) {
            break;
        }
        tag = nonEmpty(name);
    }
    if (!tag) {
        return std::nullopt;
    }
    // "ja_JP.UTF-8@modifier" names a locale; its language tag is "ja_JP".
    if (auto cut = tag->find_first_of(".@"); cut != std::string::npos) {
        tag->resize(cut);
    }
    return tag;
}

bool japanese() {
    static const bool value = isJapanese(preferredLanguage());
    return value;
}

}  // namespace DisplayLanguage

std::string tr(std::string_view japanese, std::string_view english) {
    return std::string(DisplayLanguage::japanese() ? japanese : english);
}

const std::string& appName() {
    static const std::string name = [] {
        std::string built = MISTVANE_DISPLAY_NAME;
        return built.empty() ? std::string(kProductName) : built;
    }();
    return name;
}

std::string motionLabel(double fps, bool japanese) {
    // Slow rates read better as an interval: 0.1 gives 1 / 0.1 = 10, "Every 10s", and exactly 1
    // gives "Every 1s". The rate must be above zero, as it is the divisor. Fractions are cut off,
    // not rounded.
    if (fps <= 1) {
        const auto n = std::to_string(static_cast<long long>(1 / fps));
        return japanese ? "約" + n + "秒に1回" : "Every " + n + "s";
    }
    const auto n = std::to_string(static_cast<long long>(fps));
    return japanese ? "最大" + n + " fps" : "Up to " + n + " fps";
}

std::string motionLabel(double fps) {
    return motionLabel(fps, DisplayLanguage::japanese());
}

const std::vector<StatusText>& statusTexts() {
    // These statics are initialised in order on the first call, and the table below copies from
    // them, so they must stay above it.
    static const std::string name(kProductName);
    static const std::string waiting = waitingStatus();
    static const std::string waitingEnglish = "Waiting for the " + name + " camera";
    static const std::vector<StatusText> table = {
        {"待機中", "Ready"},
        {"カメラの許可待ち", "Waiting for camera access"},
        {std::string(kDeniedStatus),
         "Allow camera access: join the video group or fix the device's permissions"},
        {"カメラが見つかりません", "No camera found"},
        {"カメラを開けません", "Could not open the camera"},
        {"カメラの形式が未対応です", "Unsupported camera format"},
        {"カメラを開始できません", "Could not start the camera"},
        {name + " に接続できません", "Could not connect to " + name},
        {"仮想カメラ使用中", "Virtual camera in use"},
        {"プレビュー中", "Previewing"},
        {waiting, waitingEnglish},
        {"プレビュー中 ・ " + waiting, "Previewing · " + waitingEnglish},
        {"映像処理を開始できません", "Could not start video processing"},
        {"カメラを確認中", "Checking camera"},
    };
    return table;
}

std::string displayStatus(std::string_view status, bool japanese) {
    // The phrases are already Japanese, so no lookup is needed.
    if (japanese) {
        return std::string(status);
    }
    for (const auto& text : statusTexts()) {
        // The match is exact: a phrase reworded where it is reported but not in the table would
        // reach English users in Japanese.
        if (status == text.japanese) {
            return text.english;
        }
    }
    // This phrase is deliberately kept out of the table, which lists only the reported statuses,
    // so it needs its own translation here.
    if (status == kNoPersonModelStatus) {
        return "Could not load the person segmentation model";
    }
    return std::string(status);
}

std::string displayStatus(std::string_view status) {
    return displayStatus(status, DisplayLanguage::japanese());
}

}  // namespace mistvane
