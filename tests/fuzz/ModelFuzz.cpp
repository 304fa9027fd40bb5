// A model file of any bytes: the reader refuses it with a reason or gives a graph that the
// XNNPACK builder either compiles or refuses, never reading outside the file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/pipeline/linux/TfliteReader.h"
#include "app/pipeline/linux/XnnpackNetwork.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const auto graph =
        mistvane::TfliteReader::read(std::span<const std::uint8_t>(data, size), error);
    if (!graph) {
        return 0;
    }
    auto network = mistvane::XnnpackNetwork::create(*graph, 1, error);
    return 0;
}
