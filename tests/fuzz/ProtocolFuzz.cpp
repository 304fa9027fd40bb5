// The wire protocol's decoder as one side receives it: a packet either decodes and encodes
// back to exactly its own bytes, or it is refused; a message of the other direction is what
// the receiving side drops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/CameraProtocol.h"

#ifndef MISTVANE_FUZZ_SERVICE_SIDE
#error "define MISTVANE_FUZZ_SERVICE_SIDE to 1 (service receiving) or 0 (client receiving)"
#endif

namespace p = mistvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte says whether a descriptor came with the packet.
    const std::size_t descriptors = data[0] & 1;
    const std::span<const std::uint8_t> packet(data + 1, size - 1);
    const auto message = p::decode(packet, descriptors);
    if (!message) {
        return 0;
    }
    const bool ours = p::fromClient(*message) == (MISTVANE_FUZZ_SERVICE_SIDE != 0);
    if (!ours) {
        return 0;  // the receiving side closes the connection
    }
    const auto again = p::encode(*message);
    if (again.size() != packet.size() || std::memcmp(again.data(), packet.data(), again.size())) {
        std::abort();  // a decoded packet does not encode back to its own bytes
    }
    const auto twice = p::decode(again, descriptors);
    if (!twice || !(*twice == *message)) {
        std::abort();
    }
    return 0;
}
