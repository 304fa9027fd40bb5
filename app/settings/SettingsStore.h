#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mistvane {

// Per-user key-value settings: each key holds one byte string.
class SettingsStore {
  public:
    virtual ~SettingsStore() = default;
    // The bytes under `key`; absent when there are none or they cannot be read.
    virtual std::optional<std::string> read(std::string_view key) const = 0;
    // Replaces the value as a whole; false when it could not be stored (the old value stays).
    virtual bool write(std::string_view key, std::string_view bytes) = 0;

    std::optional<bool> readBool(std::string_view key) const;
    bool writeBool(std::string_view key, bool value);
};

// One file per key in a folder, each replaced atomically so that a crash never leaves half a
// value and two processes writing different keys never overwrite each other.
class FileSettingsStore final : public SettingsStore {
  public:
    // Values larger than this are treated as unreadable rather than read into memory.
    static constexpr std::size_t kMaxValueBytes = 1 << 20;

    explicit FileSettingsStore(std::string directory);
    // $XDG_CONFIG_HOME/mistvane, or ~/.config/mistvane.
    static std::string defaultDirectory();

    std::optional<std::string> read(std::string_view key) const override;
    bool write(std::string_view key, std::string_view bytes) override;

    const std::string& directory() const { return directory_; }

  private:
    std::optional<std::string> pathFor(std::string_view key) const;

    std::string directory_;
};

// Settings held in memory, for tests.
class MemorySettingsStore final : public SettingsStore {
  public:
    std::optional<std::string> read(std::string_view key) const override;
    bool write(std::string_view key, std::string_view bytes) override;

    // When set, every write fails, as a full disk or a read-only folder would.
    bool failWrites = false;

  private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace mistvane
