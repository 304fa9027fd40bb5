/*
 * Checks the camera packet format by encoding messages, damaging the bytes and decoding them, and
 * then by passing packets and descriptors over a local socket pair. Decoding takes the packet
 * together with the number of descriptors that came with it, and both must fit the message type.
 * The undamaged packets are decoded too, so that a refusal can only come from the named damage.
 * Numbers on the wire are little-endian, and the body follows a 12-byte header of magic, version,
 * type and body length.
 */
#include "common/CameraProtocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace mistvane::protocol {
namespace {

// Includes values at the edge of what is allowed: an area of the largest size, an all-zero area,
// an empty data reply and the largest 64-bit sequence. Readers messages have their own tests
// further down.
std::vector<Message> everyKind() {
    return {
        PropertySize{7, {1, 0x64657623, 0x676c6f62, 0}},
        PropertyData{8, {2, 0x75696420, 0x676c6f62, 0}, 1024},
        StartStream{9, 2, 4},
        StopStream{10, 2, 4},
        RegisterBuffer{11, 3, 1920, 1080, 7680, 0x42475241},
        UnregisterBuffer{12, 3},
        Enqueue{3, kTimeValid | kSamePicture, 99, 123456789, 33333333, std::nullopt},
        Enqueue{1, 0, 100, 0, 1, std::nullopt},
        Enqueue{2, kTimeValid, 101, 5, 7, Area{640, 120, 700, 960}},
        Enqueue{2, kTimeValid | kSamePicture, 102, 6, 7, Area{}},  // all white
        Enqueue{2, 0, 103, 0, 7, Area{0, 0, kMaxDimension, kMaxDimension}},
        StatusReply{9, Status::refused},
        PropertySizeReply{7, Status::ok, 36},
        PropertyDataReply{8, Status::ok, {1, 2, 3, 4, 5, 6}},
        PropertyDataReply{8, Status::unknownProperty, {}},
        Consumed{99},
        Released{~std::uint64_t{0}},
    };
}

TEST(CameraProtocol, EveryMessageSurvivesARoundTrip) {
    for (const auto& m : everyKind()) {
        const auto packet = encode(m);
        // RegisterBuffer is the one type here that carries a descriptor, so it must arrive with
        // exactly one and the others with none.
        const bool withFd = std::holds_alternative<RegisterBuffer>(m);
        auto back = decode(packet, withFd ? 1 : 0);
        // Must stop the test on failure, because the next line dereferences the optional.
        ASSERT_TRUE(back) << "type index " << m.index();
        EXPECT_EQ(*back, m);
        // The header tells the exact length: no byte may be missing or extra.
        EXPECT_FALSE(decode(std::span(packet).first(packet.size() - 1), withFd ? 1 : 0));
        auto longer = packet;
        longer.push_back(0);
        EXPECT_FALSE(decode(longer, withFd ? 1 : 0));
        // Descriptors only where the type carries one, and exactly one there.
        EXPECT_FALSE(decode(packet, withFd ? 0 : 1));
        EXPECT_FALSE(decode(packet, 2));
    }
}

// Works on a copy, so the valid packet can be reused for the next case. An offset past the end
// throws instead of writing outside the vector.
std::vector<std::uint8_t> withByte(std::vector<std::uint8_t> p, std::size_t at, std::uint8_t v) {
    p.at(at) = v;
    return p;
}

TEST(CameraProtocol, MalformedPacketsAreRefused) {
    // The body is 32 bytes: buffer at 0, flags at 4, sequence at 8, time at 16 and duration at 24.
    // A painted one adds 16 bytes for the area, with x at 32, y at 36, width at 40 and height at
    // 44.
    const auto enqueue = encode(Enqueue{3, kTimeValid, 5, 10, 20, std::nullopt});
    // Here the body holds the request at 0, buffer at 4, width at 8, height at 12, stride at 16
    // and format at 20.
    const auto reg = encode(RegisterBuffer{1, 3, 1920, 1080, 7680, 0x42475241});
    const auto painted = encode(Enqueue{3, kTimeValid, 5, 10, 20, Area{8, 16, 32, 64}});
    // The same bytes with the header's length set to what is there.
    auto cut = [](std::vector<std::uint8_t> p, std::size_t body) {
        p.resize(kHeaderSize + body);
        // Writing the lowest length byte is enough, since these bodies are shorter than 256 bytes.
        p[8] = static_cast<std::uint8_t>(body);
        return p;
    };
    auto extended = [](std::vector<std::uint8_t> p) {
        // Adds room for an area of zeros, which would be valid if the painted flag were set. The
        // missing flag is then the only thing wrong.
        p.resize(p.size() + 16, 0);
        p[8] = static_cast<std::uint8_t>(p.size() - kHeaderSize);
        return p;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
        std::size_t fds;
    };
    auto setU32 = [](std::vector<std::uint8_t> p, std::size_t at, std::uint32_t v) {
        // Lowest byte first: 31 is stored as 1f 00 00 00.
        for (int i = 0; i < 4; ++i) {
            p.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
        }
        return p;
    };
    const std::size_t body = kHeaderSize;
    // Several cases sit just past a limit. The stride 7679 is one byte less than 1920 pixels of 4
    // bytes. A width of kMaxDimension starting at x 8 ends 8 pixels too far right. With x at
    // 0xfffffff0, adding the width 32 in 32 bits wraps to 16, which would look like a valid edge.
    // Setting the top bit of the upper half makes the 64-bit duration negative.
    const std::vector<Case> cases = {
        {"empty", {}, 0},
        {"header only, cut", std::vector<std::uint8_t>(enqueue.begin(), enqueue.begin() + 11), 0},
        {"bad magic", withByte(enqueue, 0, 0), 0},
        {"other version", withByte(enqueue, 4, 2), 0},
        {"unknown type", withByte(enqueue, 6, 50), 0},
        {"length lies", setU32(enqueue, 8, 31), 0},
        {"oversized", std::vector<std::uint8_t>(kMaxPacket + 1, 0), 0},
        {"enqueue buffer 0", setU32(enqueue, body, 0), 0},
        {"enqueue unknown flag", setU32(enqueue, body + 4, 8), 0},
        {"enqueue sequence 0", setU32(setU32(enqueue, body + 8, 0), body + 12, 0), 0},
        {"enqueue duration 0", setU32(setU32(enqueue, body + 24, 0), body + 28, 0), 0},
        {"enqueue duration negative", setU32(enqueue, body + 28, 0x80000000u), 0},
        {"enqueue time without valid flag", setU32(enqueue, body + 4, 0), 0},
        {"painted flag without its area", setU32(enqueue, body + 4, kTimeValid | kPainted), 0},
        {"an area without the painted flag", extended(enqueue), 0},
        {"painted area cut short", cut(painted, 40), 0},
        {"painted area past the largest picture", setU32(painted, body + 40, kMaxDimension), 0},
        {"painted area wrapping around", setU32(painted, body + 32, 0xfffffff0u), 0},
        {"empty painted area not all zero", setU32(painted, body + 44, 0), 0},
        {"register buffer 0", setU32(reg, body + 4, 0), 1},
        {"register width 0", setU32(reg, body + 8, 0), 1},
        {"register height huge", setU32(reg, body + 12, 100000), 1},
        {"register stride short", setU32(reg, body + 16, 7679), 1},
        {"register no format", setU32(reg, body + 20, 0), 1},
        {"data capacity too big", encode(PropertyData{1, {}, kMaxPropertyData + 1}), 0},
        {"status unknown", setU32(encode(StatusReply{1, Status::ok}), body + 4, 77), 0},
        {"consumed 0", setU32(encode(Consumed{1}), body, 0), 0},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode(c.packet, c.fds)) << c.what;
    }
    // The cases above differ from valid packets only where named.
    EXPECT_TRUE(decode(enqueue, 0));
    EXPECT_TRUE(decode(reg, 1));
    EXPECT_TRUE(decode(painted, 0));
    // The wire's flag follows the area, whatever the struct's flags say.
    auto stray = Enqueue{3, kTimeValid | kPainted, 5, 10, 20, std::nullopt};
    // Sent as given, the flag would announce an area that is not there, and the receiver would
    // refuse the packet.
    EXPECT_EQ(encode(stray), enqueue);
}

class CameraProtocolSocket : public ::testing::Test {
  protected:
    // SOCK_SEQPACKET keeps packet boundaries, so one send is matched by one receive and no framing
    // is needed.
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0); }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    // Counts by probing each number. New descriptors take the lowest free number, so a leaked one
    // falls inside this range as long as the process has few open.
    static int openFds() {
        int count = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            if (fcntl(fd, F_GETFD) != -1) {
                ++count;
            }
        }
        return count;
    }
    int fds_[2];
};

TEST_F(CameraProtocolSocket, AMemfdTravelsWithItsRegistration) {
    const int memfd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(memfd, 0);
    ASSERT_EQ(ftruncate(memfd, 4096), 0);
    // 32 pixels of 4 bytes make the stride 128, and 32 such rows fill the 4096-byte file exactly.
    const RegisterBuffer reg{1, 2, 32, 32, 128, 0x42475241};
    ASSERT_TRUE(send(fds_[0], reg, memfd));
    Message m;
    OwnedFd fd;
    ASSERT_EQ(receive(fds_[1], m, fd), Received::message);
    EXPECT_EQ(std::get<RegisterBuffer>(m), reg);
    ASSERT_TRUE(fd);
    struct stat a {
    }, b{};
    fstat(memfd, &a);
    fstat(fd.get(), &b);
    // The received descriptor is a new one for the same file, so the inodes are compared and not
    // the descriptor numbers.
    EXPECT_EQ(a.st_ino, b.st_ino);
    // The sockets are in blocking mode, yet receive must return at once when nothing is queued.
    EXPECT_EQ(receive(fds_[1], m, fd), Received::wouldBlock);
    close(memfd);
}

TEST_F(CameraProtocolSocket, DescriptorsOfARefusedPacketAreClosed) {
    // Taken before the memfd exists, so the final count matches only if both the test's descriptor
    // and the received duplicate are closed.
    const int before = openFds();
    const int memfd = memfd_create("test", MFD_CLOEXEC);
    ASSERT_TRUE(
        send(fds_[0], Enqueue{1, 0, 1, 0, 1, std::nullopt}, memfd));  // an fd where none belongs
    // The packet in the socket holds its own reference to the file, so closing here does not
    // withdraw it.
    close(memfd);
    Message m;
    OwnedFd fd;
    EXPECT_EQ(receive(fds_[1], m, fd), Received::malformed);
    EXPECT_FALSE(fd);
    EXPECT_EQ(openFds(), before);
}

TEST_F(CameraProtocolSocket, OversizedAndEmptyPacketsAndHangUp) {
    std::vector<std::uint8_t> big(kMaxPacket + 200, 0);
    // Uses the plain socket call to put bytes on the wire that are not an encoded message.
    ASSERT_EQ(::send(fds_[0], big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    Message m;
    OwnedFd fd;
    EXPECT_EQ(receive(fds_[1], m, fd), Received::malformed);
    ASSERT_TRUE(send(fds_[0], Consumed{4}));
    // The oversized packet must be consumed whole; bytes left over from it would spoil this one.
    EXPECT_EQ(receive(fds_[1], m, fd), Received::message);
    EXPECT_EQ(std::get<Consumed>(m).sequence, 4u);
    // Ends the sending side only. The reader must report this as closed, not as having nothing to
    // read.
    shutdown(fds_[0], SHUT_WR);
    EXPECT_EQ(receive(fds_[1], m, fd), Received::closed);
}

// The readers notice: a count, then each name as a 16-bit length and its UTF-8 bytes.
TEST(CameraProtocolReaders, RoundTripAndStrictDecoding) {
    const std::vector<Readers> valid = {
        Readers{},
        Readers{{"Chromium"}},
        Readers{{"Firefox", "gst-launch-1.0", "ビデオ会議"}},
        Readers{std::vector<std::string>(kMaxReaders, std::string(kMaxReaderName, 'x'))},
    };
    for (const auto& m : valid) {
        const auto packet = encode(m);
        auto back = decode(packet, 0);
        ASSERT_TRUE(back) << m.names.size();
        EXPECT_EQ(std::get<Readers>(*back), m);
        EXPECT_FALSE(decode(packet, 1));
        EXPECT_FALSE(decode(std::span(packet).first(packet.size() - 1), 0));
        auto longer = packet;
        longer.push_back(0);
        EXPECT_FALSE(decode(longer, 0));
        // Readers must not count as a message that a client may send.
        EXPECT_FALSE(fromClient(m));
    }
    // Hand-made bodies after a correct header.
    auto packet = [](std::vector<std::uint8_t> body) {
        // The header is built by hand: four magic bytes, version 1, type 69 and then the body
        // length. This allows bodies that the encoder would never produce.
        std::vector<std::uint8_t> p = {0x4d, 0x56, 0x43, 0x53, 1, 0, 69, 0};
        const auto n = static_cast<std::uint32_t>(body.size());
        for (int i = 0; i < 4; ++i) {
            p.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        }
        p.insert(p.end(), body.begin(), body.end());
        return p;
    };
    // Shows that the handmade header is accepted, so the refusals below come from the bodies. This
    // one is a count of 1, a length of 2 and the bytes of "ok".
    ASSERT_TRUE(decode(packet({1, 0, 0, 0, 2, 0, 'o', 'k'}), 0));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> body;
    };
    // The count and each length must account for every byte of the body, with nothing missing and
    // nothing left over. Names must also be non-empty, free of control characters and strictly
    // valid UTF-8; here bad text causes a refusal, not a replacement.
    const std::vector<Case> cases = {
        {"no count", {}},
        {"count short", {1, 0, 0}},
        {"more names than allowed", {17, 0, 0, 0}},
        {"count larger than the names", {2, 0, 0, 0, 2, 0, 'o', 'k'}},
        {"length cut", {1, 0, 0, 0, 2}},
        {"name shorter than its length", {1, 0, 0, 0, 3, 0, 'o', 'k'}},
        {"bytes after the names", {1, 0, 0, 0, 2, 0, 'o', 'k', 0}},
        {"empty name", {1, 0, 0, 0, 0, 0}},
        {"control character", {1, 0, 0, 0, 2, 0, 'o', '\n'}},
        {"invalid UTF-8", {1, 0, 0, 0, 2, 0, 'o', 0xff}},
        {"cut UTF-8 character", {1, 0, 0, 0, 2, 0, 0xe3, 0x83}},
        {"overlong encoding", {1, 0, 0, 0, 2, 0, 0xc0, 0xaf}},
        {"surrogate", {1, 0, 0, 0, 3, 0, 0xed, 0xa0, 0x80}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode(packet(c.body), 0)) << c.what;
    }
    // The length field and the header both match the bytes present, so only the limit on a name's
    // length can refuse this.
    std::vector<std::uint8_t> tooLong = {1, 0, 0, 0, kMaxReaderName + 1, 0};
    tooLong.resize(tooLong.size() + kMaxReaderName + 1, 'x');
    EXPECT_FALSE(decode(packet(tooLong), 0)) << "name too long";
}

TEST(CameraProtocolReaders, NamesAreMadeSafeAndTheEncoderSendsOnlyWhatDecodes) {
    struct Case {
        std::string raw;
        std::string name;
    };
    // Unwanted bytes are removed, not replaced: the escape byte goes but "[31m" stays as ordinary
    // text. In the cut case 47 + 3 = 50 bytes exceed 48, so the whole last character is dropped. A
    // name made only of control characters becomes empty.
    const std::vector<Case> cases = {
        {"Chromium", "Chromium"},
        {"bad\x1b[31mname\n", "bad[31mname"},
        {"caf\xc3\xa9 \xff\xfe!", "caf\xc3\xa9 !"},
        {std::string(60, 'a'), std::string(kMaxReaderName, 'a')},
        // Cut before a character that would not fit whole (3-byte characters, 48 bytes max).
        {std::string(47, 'a') + "\xe4\xbc\x9a", std::string(47, 'a')},
        {"\x01\x02", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readerName(c.raw), c.name) << c.raw;
    }
    Readers many;
    for (int i = 0; i < 20; ++i) {
        many.names.push_back("app" + std::to_string(i));
    }
    // The encoder skips this name instead of cleaning it, and it must not use up a place: the
    // result still has kMaxReaders names and starts with app0. Names beyond the limit are left
    // out.
    many.names.insert(many.names.begin(), "bad\n");
    auto back = decode(encode(many), 0);
    ASSERT_TRUE(back);
    const auto& names = std::get<Readers>(*back).names;
    ASSERT_EQ(names.size(), kMaxReaders);
    EXPECT_EQ(names.front(), "app0");
}

}  // namespace
}  // namespace mistvane::protocol
