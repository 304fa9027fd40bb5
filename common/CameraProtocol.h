#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The wire protocol between the app and the camera service: a SOCK_SEQPACKET Unix socket, one
// message per packet, a fixed little-endian header and a typed body. Decoding is strict: a
// packet whose header, length, fields or attached descriptors are not exactly what its type
// allows is malformed, and the side that receives it closes that connection.
namespace mistvane::protocol {

inline constexpr std::uint32_t kMagic = 0x5343564D;  // "MVCS" in memory order
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxPropertyData = 1024;
inline constexpr std::size_t kMaxPacket = 1100;
inline constexpr std::uint32_t kMaxDimension = 16384;
inline constexpr std::uint32_t kMaxBuffers = 4;  // registered at once per connection

// A descriptor this side owns; closed when dropped.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

enum class Status : std::int32_t {
    ok = 0,
    unknownObject = 1,
    unknownProperty = 2,
    badSize = 3,
    refused = 4,
    failed = 5,
};

enum class Type : std::uint16_t {
    // app -> service
    propertySize = 1,
    propertyData = 2,
    startStream = 3,
    stopStream = 4,
    registerBuffer = 5,  // carries exactly one descriptor: a sealed memfd
    unregisterBuffer = 6,
    enqueue = 7,
    // service -> app
    status = 64,
    propertySizeReply = 65,
    propertyDataReply = 66,
    consumed = 67,
    released = 68,
    readers = 69,
};

struct PropertyAddress {
    std::uint32_t object = 0;
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
    bool operator==(const PropertyAddress&) const = default;
};

struct PropertySize {
    std::uint32_t request = 0;
    PropertyAddress address;
    bool operator==(const PropertySize&) const = default;
};
struct PropertyData {
    std::uint32_t request = 0;
    PropertyAddress address;
    std::uint32_t capacity = 0;  // at most kMaxPropertyData
    bool operator==(const PropertyData&) const = default;
};
struct StartStream {
    std::uint32_t request = 0;
    std::uint32_t device = 0;
    std::uint32_t stream = 0;
    bool operator==(const StartStream&) const = default;
};
struct StopStream {
    std::uint32_t request = 0;
    std::uint32_t device = 0;
    std::uint32_t stream = 0;
    bool operator==(const StopStream&) const = default;
};
struct RegisterBuffer {
    std::uint32_t request = 0;
    std::uint32_t buffer = 0;  // the client's id for it, never 0
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;  // bytes per row, at least 4 * width
    std::uint32_t format = 0;  // FourCC
    bool operator==(const RegisterBuffer&) const = default;
};
struct UnregisterBuffer {
    std::uint32_t request = 0;
    std::uint32_t buffer = 0;
    bool operator==(const UnregisterBuffer&) const = default;
};
inline constexpr std::uint32_t kTimeValid = 1;    // presentationNs holds a time
inline constexpr std::uint32_t kSamePicture = 2;  // content unchanged since its last enqueue
// On the wire only: the body goes on with a painted area (`Enqueue::painted`).
inline constexpr std::uint32_t kPainted = 4;
// A rectangle of a picture in pixels from its top left. Empty is all four zero.
struct Area {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool empty() const { return width == 0 || height == 0; }
    bool operator==(const Area&) const = default;
};
struct Enqueue {
    std::uint32_t buffer = 0;
    std::uint32_t flags = 0;          // kTimeValid, kSamePicture; kPainted follows `painted`
    std::uint64_t sequence = 0;       // strictly increasing per connection, never 0
    std::int64_t presentationNs = 0;  // host clock (CLOCK_MONOTONIC)
    std::int64_t durationNs = 0;      // positive
    // Where the writer knows it, the rectangle outside which every pixel is plain white
    // (BGRA 0xFFFFFFFF); empty when the whole picture is white. Absent: any pixel may be
    // painted. Inside the buffer's size, or the service closes the connection.
    std::optional<Area> painted;
    bool operator==(const Enqueue&) const = default;
};
struct StatusReply {
    std::uint32_t request = 0;
    Status status = Status::ok;
    bool operator==(const StatusReply&) const = default;
};
struct PropertySizeReply {
    std::uint32_t request = 0;
    Status status = Status::ok;
    std::uint32_t size = 0;
    bool operator==(const PropertySizeReply&) const = default;
};
struct PropertyDataReply {
    std::uint32_t request = 0;
    Status status = Status::ok;
    std::vector<std::uint8_t> data;  // at most kMaxPropertyData bytes
    bool operator==(const PropertyDataReply&) const = default;
};
// The service took the sample out of the queue (the client's queue count drops).
struct Consumed {
    std::uint64_t sequence = 0;
    bool operator==(const Consumed&) const = default;
};
// The service no longer reads the buffer of that enqueue (the client may reuse it).
struct Released {
    std::uint64_t sequence = 0;
    bool operator==(const Released&) const = default;
};

// The applications reading the camera now, pushed to every connection once after it opens
// and whenever the list changes (empty: nobody reads). Each name is a readerName().
inline constexpr std::size_t kMaxReaders = 16;
inline constexpr std::size_t kMaxReaderName = 48;
struct Readers {
    std::vector<std::string> names;
    bool operator==(const Readers&) const = default;
};
// A reader's label as the wire carries it: control characters and invalid UTF-8 dropped,
// cut at a character boundary to at most kMaxReaderName bytes; may come out empty.
std::string readerName(std::string_view raw);

using Message = std::variant<PropertySize, PropertyData, StartStream, StopStream, RegisterBuffer,
                             UnregisterBuffer, Enqueue, StatusReply, PropertySizeReply,
                             PropertyDataReply, Consumed, Released, Readers>;

// Whether the message belongs to the app -> service direction.
bool fromClient(const Message& message);

// Header and body, ready for one packet.
std::vector<std::uint8_t> encode(const Message& message);
// The same into a fixed buffer, without allocating; returns the packet's size.
std::size_t encodeInto(const Message& message, std::span<std::uint8_t, kMaxPacket> out);
// Strict decoding of one whole packet that arrived with `descriptors` attached.
std::optional<Message> decode(std::span<const std::uint8_t> packet, std::size_t descriptors);

enum class Received { message, wouldBlock, closed, malformed };

// Reads one packet. On `message`, `out` holds it and `fd` the one descriptor a registerBuffer
// carries (empty otherwise). Every descriptor of a malformed packet is closed.
Received receive(int socket, Message& out, OwnedFd& fd);
// Sends one packet, with `fd` attached when it is not -1. Never raises SIGPIPE. False when the
// packet could not be sent whole (including a full socket buffer on a non-blocking socket).
bool send(int socket, const Message& message, int fd = -1);

}  // namespace mistvane::protocol
