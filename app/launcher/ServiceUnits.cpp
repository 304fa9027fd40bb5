/*
 * Writes the systemd socket and service units as text and handles the version recorded in them.
 * Both builders put the version after kVersionKey, where unitVersion() finds it again, and
 * compareVersions() tells which of two versions is newer. Paths reach the ExecStart line through
 * execWord(), and one bad path means no service unit at all. Nothing here touches the disk or
 * systemd.
 */
#include "app/launcher/ServiceUnits.h"

#include <algorithm>
#include <cctype>

namespace mistvane::units {

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// Walks both texts together. Where both have a digit, the whole runs are compared as numbers;
// elsewhere single bytes are compared, and the first difference decides.
int compareVersions(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            const std::size_t si = i;
            const std::size_t sj = j;
            while (i < a.size() && digit(a[i])) {
                ++i;
            }
            while (j < b.size() && digit(b[j])) {
                ++j;
            }
            auto x = a.substr(si, i - si);
            auto y = b.substr(sj, j - sj);
            // For a run of zeros find_first_not_of gives npos; the min then removes the whole run,
            // so "0" equals "00". Without leading zeros the longer run is the larger number ("10"
            // against "9"), and runs of equal length compare as text. Nothing is converted to an
            // integer, so long runs cannot overflow.
            x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
            y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size()) {
                return x.size() < y.size() ? -1 : 1;
            }
            if (const int c = x.compare(y); c != 0) {
                return c < 0 ? -1 : 1;
            }
            continue;
        }
        if (a[i] != b[j]) {
            // Compared unsigned, so bytes above 0x7f sort after ASCII whether or not char is
            // signed.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // One text ran out with no difference so far; the one with something left is newer, as "1.2.1"
    // is against "1.2".
    if (i < a.size()) {
        return 1;
    }
    return j < b.size() ? -1 : 0;
}

std::optional<std::string> unitVersion(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const auto line = text.substr(start, end - start);
        // The key must stand at the very start of the line. A line with an empty value is passed
        // over and the search goes on.
        if (line.starts_with(kVersionKey)) {
            auto value = line.substr(kVersionKey.size());
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
                value.remove_suffix(1);
            }
            if (!value.empty()) {
                return std::string(value);
            }
        }
        // After a last line without a newline, end is the text's size, so this steps past it and
        // ends the loop.
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> execWord(std::string_view word) {
    if (word.empty()) {
        return std::nullopt;
    }
    std::string out = "\"";
    for (const char c : word) {
        const auto u = static_cast<unsigned char>(c);
        // A newline would end the ExecStart line and let the rest be read as another directive, so
        // such words are refused, not escaped.
        if (u < 0x20 || u == 0x7f) {
            return std::nullopt;
        }
        // The path /opt/a b/50% becomes "/opt/a b/50%%", quotes included: the space needs no
        // escape inside them, but the percent sign does.
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '%':
                out += "%%";  // unit specifiers
                break;
            case '$':
                out += "$$";  // environment substitution
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string socketUnit(std::string_view version) {
    std::string text;
    text += "# Written by Mistvane; replaced only by a newer version.\n";
    text += "[Unit]\n";
    text += "Description=Mistvane camera service socket\n";
    // systemd ignores keys that begin with "X-", so the version can sit in the unit without a
    // warning.
    text += std::string(kVersionKey) + std::string(version) + "\n";
    text += "\n[Socket]\n";
    // %t is left for systemd to expand to the user's runtime folder. The two modes below give
    // access to the owner alone.
    text += "ListenSequentialPacket=%t/mistvane/camera.sock\n";
    text += "SocketMode=0600\n";
    text += "DirectoryMode=0700\n";
    text += "RemoveOnStop=yes\n";
    text += "\n[Install]\n";
    text += "WantedBy=sockets.target\n";
    return text;
}

std::optional<std::string> serviceUnit(std::string_view camera, std::string_view writer,
                                       std::string_view version) {
    // Also turns away empty paths, as they do not begin with a slash.
    if (!camera.starts_with('/') || !writer.starts_with('/')) {
        return std::nullopt;
    }
    const auto program = execWord(camera);
    const auto app = execWord(writer);
    if (!program || !app) {
        return std::nullopt;
    }
    std::string text;
    text += "# Written by Mistvane; replaced only by a newer version.\n";
    text += "[Unit]\n";
    text += "Description=Mistvane camera service\n";
    // Requires pulls the socket in and After orders the start. pipewire.service is only ordered,
    // so the service can start without it.
    text += "Requires=" + std::string(kSocketUnit) + "\n";
    text += "After=" + std::string(kSocketUnit) + " pipewire.service\n";
    text += std::string(kVersionKey) + std::string(version) + "\n";
    text += "\n[Service]\n";
    text += "Type=simple\n";
    text += "ExecStart=" + *program + " \"--writer\" " + *app + "\n";
    // A clean exit is not restarted; a failure is, after two seconds.
    text += "Restart=on-failure\n";
    text += "RestartSec=2\n";
    text += "\n[Install]\n";
    // Enabling the service enables the socket with it; the service has no WantedBy of its own.
    text += "Also=" + std::string(kSocketUnit) + "\n";
    return text;
}

}  // namespace mistvane::units
