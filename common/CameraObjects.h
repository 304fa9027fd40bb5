#pragma once

#include <cstdint>

// Names of the camera object space, shared by the app and the camera service: the system
// object, selectors and scopes, as four-character codes.
namespace mistvane::cmio {

constexpr std::uint32_t fourcc(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

using ObjectId = std::uint32_t;

inline constexpr ObjectId kSystemObject = 1;
inline constexpr std::uint32_t kElementMain = 0;

// Selectors.
inline constexpr std::uint32_t kHardwareDevices = fourcc("dev#");         // ObjectId[] of devices
inline constexpr std::uint32_t kDeviceUID = fourcc("uid ");               // UTF-8 bytes, no NUL
inline constexpr std::uint32_t kDeviceRunningSomewhere = fourcc("gone");  // uint32 0 or 1
inline constexpr std::uint32_t kDeviceStreams = fourcc("stm#");           // ObjectId[] per scope

inline constexpr std::uint32_t kObjectName = fourcc("lnam");           // UTF-8 bytes
inline constexpr std::uint32_t kObjectManufacturer = fourcc("lmak");   // UTF-8 bytes
inline constexpr std::uint32_t kDeviceModelUID = fourcc("muid");       // UTF-8 bytes
inline constexpr std::uint32_t kDeviceTransportType = fourcc("tran");  // uint32 ('virt'...)
inline constexpr std::uint32_t kStreamDirection = fourcc("sdir");      // uint32: 1 read, 0 write
inline constexpr std::uint32_t kStreamSinkQueueSize = fourcc("sbqs");  // uint32 queue capacity

// Scopes.
inline constexpr std::uint32_t kScopeGlobal = fourcc("glob");
inline constexpr std::uint32_t kScopeOutput = fourcc("outp");  // streams a client writes into
inline constexpr std::uint32_t kScopeInput = fourcc("inpt");   // streams a client reads

}  // namespace mistvane::cmio
