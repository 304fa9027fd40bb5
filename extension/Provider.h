#pragma once

#include <string>
#include <string_view>

namespace mistvane::extension {

// The provider of the camera: answers provider-level properties, accepts every client.
class Provider {
  public:
    static constexpr const char* kManufacturer = "Mistvane";

    std::string manufacturer() const { return kManufacturer; }
    // Clients connect freely; who may write is decided per stream.
    bool connect() const { return true; }
    void disconnect() const {}
};

// The service's own metadata, fixed at build time: its service name, which begins with the
// signing team identifier and a full stop. Empty when the build gave none.
std::string_view serviceName();

// The first non-empty piece of `name` split at full stops; empty when there is none.
std::string teamFromServiceName(std::string_view name);

}  // namespace mistvane::extension
