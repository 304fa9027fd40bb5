/*
 * Supplies the service name fixed at build time and cuts the team identifier out of such a name.
 */
#include "extension/Provider.h"

#include "extension/ServiceInfo.h"

namespace mistvane::extension {

std::string_view serviceName() {
    return kServiceInfoServiceName;
}

std::string teamFromServiceName(std::string_view name) {
    std::size_t pos = 0;
    while (pos <= name.size()) {
        const auto dot = name.find('.', pos);
        const auto end = dot == std::string_view::npos ? name.size() : dot;
        // Empty pieces are skipped: "..ab.cd" gives "ab", and a name of full stops alone gives an
        // empty string.
        if (end > pos) {
            return std::string(name.substr(pos, end - pos));
        }
        if (dot == std::string_view::npos) {
            break;
        }
        pos = dot + 1;
    }
    return {};
}

}  // namespace mistvane::extension
