/*
 * Turns protocol messages into packets and back, and moves those packets over a socket. send()
 * encodes into a stack buffer and attaches at most one descriptor; receive() collects the packet
 * and its descriptors, then lets decode() accept or refuse the whole. The encoder and decoder must
 * agree field by field, with bodySize() giving the lengths that decode() checks before it reads.
 * Nothing is kept between calls, so rules that span packets, such as rising sequence numbers, are
 * not checked here.
 */
#include "common/CameraProtocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace mistvane::protocol {

// Any negative value means empty. The old descriptor is closed before the new one is stored, so
// `fd` must not be the one already held.
void OwnedFd::reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

namespace {

// Writes into a caller's fixed buffer, so encoding a packet never allocates.
class Writer {
  public:
    explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
    void u16(std::uint16_t v) { bytes(v, 2); }
    void u32(std::uint32_t v) { bytes(v, 4); }
    void u64(std::uint64_t v) { bytes(v, 8); }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void address(const PropertyAddress& a) {
        u32(a.object);
        u32(a.selector);
        u32(a.scope);
        u32(a.element);
    }
    // Copies only what still fits and drops the rest without a sign, so callers bound the length
    // beforehand. The readers branch does so by filtering names first.
    void text(std::string_view data) {
        const std::size_t n = std::min(data.size(), out_.size() - pos_);
        if (n == 0) {
            return;
        }
        std::memcpy(out_.data() + pos_, data.data(), n);
        pos_ += n;
    }
    void raw(const std::vector<std::uint8_t>& data) {
        const std::size_t n = std::min(data.size(), out_.size() - pos_);
        if (n == 0) {
            return;  // an empty vector's data() may be null, which memcpy must never see
        }
        std::memcpy(out_.data() + pos_, data.data(), n);
        pos_ += n;
    }
    std::size_t size() const { return pos_; }

  private:
    // Lowest byte first whatever the host's byte order: 0x01020304 as a u32 goes out as 04 03 02
    // 01. Writing stops at the end of the buffer.
    void bytes(std::uint64_t v, int n) {
        for (int i = 0; i < n && pos_ < out_.size(); ++i) {
            out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    std::span<std::uint8_t> out_;
    std::size_t pos_ = 0;
};

// Reads fields in wire order without checking bounds. decode() must prove that the bytes are
// there, through the fixed body size or left(), before each read.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
    std::uint16_t u16() { return static_cast<std::uint16_t>(bytes(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(bytes(4)); }
    std::uint64_t u64() { return bytes(8); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    PropertyAddress address() {
        PropertyAddress a;
        a.object = u32();
        a.selector = u32();
        a.scope = u32();
        a.element = u32();
        return a;
    }
    std::size_t left() const { return in_.size() - pos_; }
    // Does not advance the position; a caller that goes on reading must skip() what it used.
    std::span<const std::uint8_t> rest() { return in_.subspan(pos_); }
    void skip(std::size_t n) { pos_ += n; }

  private:
    std::uint64_t bytes(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            v |= static_cast<std::uint64_t>(in_[pos_ + static_cast<std::size_t>(i)]) << (8 * i);
        }
        pos_ += static_cast<std::size_t>(n);
        return v;
    }
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

Type typeOf(const Message& m) {
    return std::visit(
        [](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PropertySize>)
                return Type::propertySize;
            else if constexpr (std::is_same_v<T, PropertyData>)
                return Type::propertyData;
            else if constexpr (std::is_same_v<T, StartStream>)
                return Type::startStream;
            else if constexpr (std::is_same_v<T, StopStream>)
                return Type::stopStream;
            else if constexpr (std::is_same_v<T, RegisterBuffer>)
                return Type::registerBuffer;
            else if constexpr (std::is_same_v<T, UnregisterBuffer>)
                return Type::unregisterBuffer;
            else if constexpr (std::is_same_v<T, Enqueue>)
                return Type::enqueue;
            else if constexpr (std::is_same_v<T, StatusReply>)
                return Type::status;
            else if constexpr (std::is_same_v<T, PropertySizeReply>)
                return Type::propertySizeReply;
            else if constexpr (std::is_same_v<T, PropertyDataReply>)
                return Type::propertyDataReply;
            else if constexpr (std::is_same_v<T, Consumed>)
                return Type::consumed;
            else if constexpr (std::is_same_v<T, Released>)
                return Type::released;
            else {
                // A type added to Message but not to this chain stops the build here instead of
                // being sent under the wrong code.
                static_assert(std::is_same_v<T, Readers>, "a message type without its code");
                return Type::readers;
            }
        },
        m);
}

// Relies on the Status values running from 0 to `failed` without gaps. It has to pass before a
// wire integer is cast to Status.
bool knownStatus(std::int32_t s) {
    return s >= 0 && s <= static_cast<std::int32_t>(Status::failed);
}

// The painted area an enqueue may end with.
constexpr std::size_t kAreaSize = 16;

// Fixed body sizes; propertyDataReply is 8 + its data.
std::size_t bodySize(Type t) {
    // Each size is the sum of what encodeInto() writes. For propertyData that is request 4 +
    // address 16 + capacity 4 = 24; for enqueue 4 + 4 + 8 + 8 + 8 = 32. Change a body there and
    // its size here together.
    switch (t) {
        case Type::propertySize:
            return 20;
        case Type::propertyData:
            return 24;
        case Type::startStream:
        case Type::stopStream:
            return 12;
        case Type::registerBuffer:
            return 24;
        case Type::unregisterBuffer:
            return 8;
        case Type::enqueue:
            return 32;  // 48 with a painted area
        case Type::status:
            return 8;
        case Type::propertySizeReply:
            return 12;
        case Type::propertyDataReply:
            return 8;
        case Type::consumed:
        case Type::released:
            return 8;
        case Type::readers:
            return 4;  // the count; each name adds 2 + its bytes
    }
    return 0;
}

// Mirrors the two ranges of Type, so 8 to 63 are refused. A new type needs its range widened here,
// or decode() rejects it.
bool knownType(std::uint16_t t) {
    return (t >= 1 && t <= 7) || (t >= 64 && t <= 69);
}

// Length of the well-formed UTF-8 character at the start of `s` that is not a control
// character, or 0.
std::size_t characterAt(std::string_view s) {
    // Reads the first byte unconditionally, so `s` must not be empty; both callers loop only while
    // bytes remain.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x20 || c == 0x7f) {
        return 0;
    }
    if (c < 0x80) {
        return 1;
    }
    std::size_t n;
    std::uint32_t cp;
    // 0x80 to 0xbf are continuation bytes, and 0xc0 and 0xc1 could only begin overlong forms, so
    // two-byte leads start at 0xc2. That is why the overlong test below needs no case for n == 2.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n) {
        return 0;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xc0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b(i) & 0x3f);
    }
    // The lead byte alone does not rule these out. E0 80 80 decodes to 0, which fits in one byte;
    // F4 90 80 80 decodes to 0x110000, past the last code point; C2 85 decodes to 0x85, a C1
    // control.
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    if (overlong || surrogate || cp > 0x10ffff || (cp >= 0x80 && cp < 0xa0)) {
        return 0;  // C1 controls are control characters too
    }
    return n;
}

// The limit counts bytes, not characters. decode() refuses the whole packet when one name fails
// this test, so encodeInto() leaves such names out.
bool validReaderName(std::string_view name) {
    if (name.empty() || name.size() > kMaxReaderName) {
        return false;
    }
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = characterAt(name.substr(i));
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

}  // namespace

std::string readerName(std::string_view raw) {
    std::string name;
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t n = characterAt(raw.substr(i));
        if (n == 0) {
            // Moves on by a single byte, so a broken sequence costs only its own bytes: E2 82 41
            // loses the first two and keeps the "A".
            ++i;
            continue;
        }
        if (name.size() + n > kMaxReaderName) {
            // Stops at the first character that does not fit, even if a shorter one follows. With
            // 47 bytes held, a two-byte character would make 49, so the name stays at 47.
            break;
        }
        name.append(raw.substr(i, n));
        i += n;
    }
    return name;
}

bool fromClient(const Message& message) {
    // Rests on the numbering of Type: app messages lie below 64 and service messages from 64 up.
    return static_cast<std::uint16_t>(typeOf(message)) < 64;
}

std::size_t encodeInto(const Message& message, std::span<std::uint8_t, kMaxPacket> out) {
    // The body is written first, behind a gap for the header, because the header carries the
    // body's length and that is known only afterwards.
    Writer w(std::span<std::uint8_t>(out).subspan(kHeaderSize));
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PropertySize>) {
                w.u32(v.request);
                w.address(v.address);
            } else if constexpr (std::is_same_v<T, PropertyData>) {
                w.u32(v.request);
                w.address(v.address);
                w.u32(v.capacity);
            } else if constexpr (std::is_same_v<T, StartStream> || std::is_same_v<T, StopStream>) {
                w.u32(v.request);
                w.u32(v.device);
                w.u32(v.stream);
            } else if constexpr (std::is_same_v<T, RegisterBuffer>) {
                w.u32(v.request);
                w.u32(v.buffer);
                w.u32(v.width);
                w.u32(v.height);
                w.u32(v.stride);
                w.u32(v.format);
            } else if constexpr (std::is_same_v<T, UnregisterBuffer>) {
                w.u32(v.request);
                w.u32(v.buffer);
            } else if constexpr (std::is_same_v<T, Enqueue>) {
                w.u32(v.buffer);
                // The wire bit follows `painted` alone, whatever the caller left in flags: flags 1
                // with an area goes out as 5, and flags 5 without one as 1.
                w.u32((v.flags & ~kPainted) | (v.painted ? kPainted : 0));
                w.u64(v.sequence);
                w.i64(v.presentationNs);
                w.i64(v.durationNs);
                // An area that is present but empty still adds its 16 bytes. This keeps "all
                // white" distinct from "unknown", which sends no area.
                if (v.painted) {
                    w.u32(v.painted->x);
                    w.u32(v.painted->y);
                    w.u32(v.painted->width);
                    w.u32(v.painted->height);
                }
            } else if constexpr (std::is_same_v<T, StatusReply>) {
                w.u32(v.request);
                w.i32(static_cast<std::int32_t>(v.status));
            } else if constexpr (std::is_same_v<T, PropertySizeReply>) {
                w.u32(v.request);
                w.i32(static_cast<std::int32_t>(v.status));
                w.u32(v.size);
            } else if constexpr (std::is_same_v<T, PropertyDataReply>) {
                w.u32(v.request);
                w.i32(static_cast<std::int32_t>(v.status));
                w.raw(v.data);
            } else if constexpr (std::is_same_v<T, Readers>) {
                // Only names that decode: the packet never holds more than a reader allows.
                std::uint32_t count = 0;
                for (const auto& name : v.names) {
                    // The count precedes the names on the wire, so this pass must pick exactly
                    // those the next loop writes. With 18 names of which one is invalid, 17
                    // qualify and the cap makes it 16.
                    count += count < kMaxReaders && validReaderName(name) ? 1 : 0;
                }
                w.u32(count);
                std::uint32_t written = 0;
                for (const auto& name : v.names) {
                    if (written < count && validReaderName(name)) {
                        w.u16(static_cast<std::uint16_t>(name.size()));
                        w.text(name);
                        ++written;
                    }
                }
            } else {
                // Consumed and Released share this body; only the type in the header tells them
                // apart.
                w.u64(v.sequence);
            }
        },
        message);
    // 4 + 2 + 2 + 4 bytes fill kHeaderSize exactly. The length field counts the body alone, as
    // decode() expects.
    Writer h(std::span<std::uint8_t>(out).first(kHeaderSize));
    h.u32(kMagic);
    h.u16(kVersion);
    h.u16(static_cast<std::uint16_t>(typeOf(message)));
    h.u32(static_cast<std::uint32_t>(w.size()));
    return kHeaderSize + w.size();
}

std::vector<std::uint8_t> encode(const Message& message) {
    std::array<std::uint8_t, kMaxPacket> buffer{};
    const std::size_t n = encodeInto(message, buffer);
    return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(n));
}

std::optional<Message> decode(std::span<const std::uint8_t> packet, std::size_t descriptors) {
    if (packet.size() < kHeaderSize || packet.size() > kMaxPacket) {
        return std::nullopt;
    }
    Reader header(packet.first(kHeaderSize));
    // The operands run left to right, which keeps the reads in wire order: magic, then version.
    if (header.u32() != kMagic || header.u16() != kVersion) {
        return std::nullopt;
    }
    const std::uint16_t rawType = header.u16();
    const std::uint32_t length = header.u32();
    // The stated length must match the packet exactly, so neither a short body nor trailing bytes
    // get through.
    if (!knownType(rawType) || length != packet.size() - kHeaderSize) {
        return std::nullopt;
    }
    const auto type = static_cast<Type>(rawType);
    const std::size_t fixed = bodySize(type);
    const bool variable = type == Type::propertyDataReply || type == Type::readers;
    // An enqueue shows its area by length, 32 + 16 = 48; the kPainted flag is checked against this
    // further down.
    const bool painted = type == Type::enqueue && length == fixed + kAreaSize;
    // From here on the fixed fields of the type are known to be present, so reading them cannot
    // run past the packet. Variable bodies may add up to 1024 bytes to their fixed part.
    if (variable ? (length < fixed || length > fixed + kMaxPropertyData)
                 : (length != fixed && !painted)) {
        return std::nullopt;
    }
    // A registerBuffer without its descriptor is refused, and so is any other message that brings
    // one.
    if (descriptors != (type == Type::registerBuffer ? 1u : 0u)) {
        return std::nullopt;
    }
    Reader r(packet.subspan(kHeaderSize));
    switch (type) {
        case Type::propertySize: {
            PropertySize m;
            m.request = r.u32();
            m.address = r.address();
            return m;
        }
        case Type::propertyData: {
            PropertyData m;
            m.request = r.u32();
            m.address = r.address();
            m.capacity = r.u32();
            if (m.capacity > kMaxPropertyData) {
                return std::nullopt;
            }
            return m;
        }
        case Type::startStream:
        case Type::stopStream: {
            const auto request = r.u32();
            const auto device = r.u32();
            const auto stream = r.u32();
            if (type == Type::startStream) {
                return StartStream{request, device, stream};
            }
            return StopStream{request, device, stream};
        }
        case Type::registerBuffer: {
            RegisterBuffer m;
            m.request = r.u32();
            m.buffer = r.u32();
            m.width = r.u32();
            m.height = r.u32();
            m.stride = r.u32();
            m.format = r.u32();
            // The dimension checks come first and bound what the stride is compared with. A width
            // of 1920 needs a stride of at least 7680; the largest stride accepted for any width
            // is 16384 * 4 + 4096 = 69632.
            if (m.buffer == 0 || m.width == 0 || m.height == 0 || m.width > kMaxDimension ||
                m.height > kMaxDimension || m.format == 0 ||
                m.stride < static_cast<std::uint64_t>(m.width) * 4 ||
                m.stride > static_cast<std::uint64_t>(kMaxDimension) * 4 + 4096) {
                return std::nullopt;
            }
            return m;
        }
        case Type::unregisterBuffer: {
            UnregisterBuffer m;
            m.request = r.u32();
            m.buffer = r.u32();
            if (m.buffer == 0) {
                return std::nullopt;
            }
            return m;
        }
        case Type::enqueue: {
            Enqueue m;
            m.buffer = r.u32();
            m.flags = r.u32();
            m.sequence = r.u64();
            m.presentationNs = r.i64();
            m.durationNs = r.i64();
            // Unknown flag bits are refused, a time without kTimeValid must be zero, and flag and
            // length must agree about the area: 48 bytes without kPainted fails, as does 32 bytes
            // with it.
            if (m.buffer == 0 || (m.flags & ~(kTimeValid | kSamePicture | kPainted)) != 0 ||
                m.sequence == 0 || m.durationNs <= 0 ||
                ((m.flags & kTimeValid) == 0 && m.presentationNs != 0) ||
                ((m.flags & kPainted) != 0) != painted) {
                return std::nullopt;
            }
            if (painted) {
                Area a;
                a.x = r.u32();
                a.y = r.u32();
                a.width = r.u32();
                a.height = r.u32();
                const bool canonicalEmpty = a == Area{};
                // An empty area has one spelling, all zeros, so x = 5 with width 0 is refused. The
                // sums are 64-bit because x = 0xFFFFFFFF plus width 2 would wrap to 1 in 32 bits.
                // The buffer's own size is not known here, so only kMaxDimension is enforced.
                if ((a.empty() && !canonicalEmpty) ||
                    std::uint64_t{a.x} + a.width > kMaxDimension ||
                    std::uint64_t{a.y} + a.height > kMaxDimension) {
                    return std::nullopt;
                }
                m.painted = a;
                // The bit has served its purpose on the wire; clearing it leaves `painted` as the
                // only record of an area.
                m.flags &= ~kPainted;
            }
            return m;
        }
        case Type::status: {
            StatusReply m;
            m.request = r.u32();
            const auto s = r.i32();
            if (!knownStatus(s)) {
                return std::nullopt;
            }
            m.status = static_cast<Status>(s);
            return m;
        }
        case Type::propertySizeReply: {
            PropertySizeReply m;
            m.request = r.u32();
            const auto s = r.i32();
            m.size = r.u32();
            // A reply that reports an error must carry size 0, while a successful one may also be
            // 0.
            if (!knownStatus(s) || m.size > kMaxPropertyData || (s != 0 && m.size != 0)) {
                return std::nullopt;
            }
            m.status = static_cast<Status>(s);
            return m;
        }
        case Type::propertyDataReply: {
            PropertyDataReply m;
            m.request = r.u32();
            const auto s = r.i32();
            // Data may follow only a status of ok. Its size needs no further check, as the body
            // length was bounded above.
            if (!knownStatus(s) || (s != 0 && r.left() != 0)) {
                return std::nullopt;
            }
            m.status = static_cast<Status>(s);
            const auto rest = r.rest();
            m.data.assign(rest.begin(), rest.end());
            return m;
        }
        case Type::consumed:
        case Type::released: {
            const auto sequence = r.u64();
            if (sequence == 0) {
                return std::nullopt;
            }
            if (type == Type::consumed) {
                return Consumed{sequence};
            }
            return Released{sequence};
        }
        case Type::readers: {
            Readers m;
            const auto count = r.u32();
            if (count > kMaxReaders) {
                return std::nullopt;
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                // The fixed size covers only the count, so each name's length and then its bytes
                // are checked against what is left before they are read.
                if (r.left() < 2) {
                    return std::nullopt;
                }
                const std::size_t n = r.u16();
                if (r.left() < n) {
                    return std::nullopt;
                }
                const auto bytes = r.rest().first(n);
                std::string name(reinterpret_cast<const char*>(bytes.data()), n);
                if (!validReaderName(name)) {
                    return std::nullopt;
                }
                r.skip(n);
                m.names.push_back(std::move(name));
            }
            // Bytes after the last counted name make the packet malformed; a count of 0 therefore
            // needs a body of exactly 4 bytes.
            if (r.left() != 0) {
                return std::nullopt;
            }
            return m;
        }
    }
    return std::nullopt;
}

Received receive(int socket, Message& out, OwnedFd& fd) {
    // Closes whatever the caller still held, so no outcome leaves an earlier packet's descriptor
    // in `fd`.
    fd.reset();
    // The spare byte lets an oversized packet show itself: one of 1101 bytes arrives whole and
    // decode() refuses it, and a longer one sets MSG_TRUNC.
    std::uint8_t buffer[kMaxPacket + 1];
    // Room for more than the one descriptor a valid packet may carry, so extra ones can be taken
    // in, counted and closed.
    constexpr std::size_t kMaxFds = 8;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // Descriptors arrive close-on-exec, leaving no moment in which a child process could
        // inherit them. MSG_DONTWAIT keeps the call from blocking even on a blocking socket.
        n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Every other socket error is reported as closed, the same as an orderly end of stream.
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? Received::wouldBlock : Received::closed;
    }
    // Each descriptor gets an owner as soon as it is read, so every return below closes those not
    // handed to the caller.
    std::vector<OwnedFd> fds;
    bool badControl = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // cmsg_len includes the control header, so that is taken off first: 8 bytes of payload
            // are two 4-byte descriptors.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                fds.emplace_back(received);
            }
        } else {
            badControl = true;
        }
    }
    if (n == 0 && fds.empty() && !badControl) {
        return Received::closed;  // end of stream: a seqpacket peer sends no empty packets here
    }
    // Waits until the descriptors have owners; returning straight after recvmsg would leak those
    // already installed in this process.
    if (badControl || (msg.msg_flags & MSG_TRUNC) != 0) {
        return Received::malformed;
    }
    auto decoded =
        decode(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), fds.size());
    if (!decoded) {
        return Received::malformed;
    }
    // `out` is touched only on success; after any other result it still holds its earlier value.
    out = std::move(*decoded);
    if (!fds.empty()) {
        // decode() has accepted the count, so this is the single descriptor of a registerBuffer.
        fd = std::move(fds.front());
    }
    return Received::message;
}

bool send(int socket, const Message& message, int fd) {
    std::array<std::uint8_t, kMaxPacket> packet;
    const std::size_t size = encodeInto(message, packet);
    iovec iov{packet.data(), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // Without a descriptor msg_control stays null and no control data is sent. The kernel passes
    // on a duplicate, so the caller still owns `fd` and must close it.
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a vanished peer into an error return. Whether a full buffer blocks
        // depends on the socket's own mode, as no MSG_DONTWAIT is given; only an interrupted call
        // is retried.
        n = sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

}  // namespace mistvane::protocol
