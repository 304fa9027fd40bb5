/*
 * Answers a property read by turning an address (object, selector, scope, element) and the
 * service's current state into raw bytes. The address is narrowed step by step: element and scope
 * first, then the object, then the selector within that object. Stream values come from the
 * matching Port and the manufacturer from the Provider, so the table holds no values that could go
 * stale.
 */
#include "extension/PropertyTable.h"

#include <string_view>

#include "common/CameraObjects.h"
#include "common/Identifiers.h"

namespace mistvane::extension {

namespace p = protocol;

p::Status PropertyTable::bytes(const p::PropertyAddress& a, State state,
                               std::vector<std::uint8_t>& out) const {
    // Lowest byte first, whatever the byte order of the host: 0x01020304 is appended as 04 03 02
    // 01.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    // Appends the bare characters, with neither a length nor a terminating zero.
    auto text = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
    const bool deviceVisible = state.listed;
    if (a.element != cmio::kElementMain) {
        return p::Status::unknownProperty;
    }
    const bool known = a.scope == cmio::kScopeGlobal || a.scope == cmio::kScopeInput ||
                       a.scope == cmio::kScopeOutput;
    if (!known) {
        return p::Status::unknownProperty;
    }
    if (a.object == cmio::kSystemObject) {
        if (a.selector != cmio::kHardwareDevices) {
            return p::Status::unknownProperty;
        }
        // An unlisted device leaves the list empty but the answer is still ok: the system object
        // itself exists at all times.
        if (deviceVisible) {
            u32(kDeviceObject);
        }
        return p::Status::ok;
    }
    // While the device is unlisted, its streams are hidden along with it, even from a client that
    // already knows their object numbers.
    if (!deviceVisible) {
        return p::Status::unknownObject;
    }
    if (a.object == kDeviceObject) {
        switch (a.selector) {
            case cmio::kDeviceUID:
                text(ids::kDeviceUid);
                return p::Status::ok;
            case cmio::kDeviceRunningSomewhere:
                u32(state.runningSomewhere ? 1 : 0);
                return p::Status::ok;
            case cmio::kDeviceStreams:
                // Input scope gives only the source stream (3), output scope only the sink stream
                // (4), and global scope gives both, as 3 then 4.
                if (a.scope != cmio::kScopeOutput) {
                    u32(kSourceStreamObject);
                }
                if (a.scope != cmio::kScopeInput) {
                    u32(kSinkStreamObject);
                }
                return p::Status::ok;
            case cmio::kObjectName:
                text(Camera::kName);
                return p::Status::ok;
            case cmio::kObjectManufacturer:
                text(provider_.manufacturer());
                return p::Status::ok;
            case cmio::kDeviceModelUID:
                text(Camera::kModel);
                return p::Status::ok;
            case cmio::kDeviceTransportType:
                u32(Camera::kTransportVirtual);
                return p::Status::ok;
        }
        return p::Status::unknownProperty;
    }
    if (a.object == kSourceStreamObject || a.object == kSinkStreamObject) {
        const Port& port = a.object == kSinkStreamObject ? camera_.input() : camera_.output();
        const auto props = port.properties();
        switch (a.selector) {
            case cmio::kObjectName:
                text(port.name());
                return p::Status::ok;
            case cmio::kDeviceUID:
                text(port.uid());
                return p::Status::ok;
            case cmio::kStreamDirection:
                // The sink, whose port has input() true, reports 0 and the source reports 1.
                u32(port.input() ? 0 : 1);
                return p::Status::ok;
            case cmio::kStreamSinkQueueSize:
                // The source has no sink queue, so it reports the property as unknown instead of
                // handing out the 0 held in its StreamProperties.
                if (!port.input()) {
                    return p::Status::unknownProperty;
                }
                u32(props.sinkBufferQueueSize);
                return p::Status::ok;
        }
        return p::Status::unknownProperty;
    }
    return p::Status::unknownObject;
}

}  // namespace mistvane::extension
