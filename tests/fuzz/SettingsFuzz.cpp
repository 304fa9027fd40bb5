// A stored settings record of any bytes: load() clamps and completes it; what it gives is saved
// and loaded again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings/Layout.h"
#include "app/settings/SettingsStore.h"

using mistvane::Layout;
using mistvane::MemorySettingsStore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemorySettingsStore store;
    store.write("layout", std::string_view(reinterpret_cast<const char*>(data), size));
    const Layout first = Layout::load(store);
    if (!first.save(store)) {
        std::abort();
    }
    const Layout second = Layout::load(store);
    if (!(second == first)) {
        std::abort();  // a loaded record does not survive its own save
    }
    const auto parsed = Layout::fromJson(first.toJson());
    if (!parsed || !(*parsed == first)) {
        std::abort();
    }
    return 0;
}
