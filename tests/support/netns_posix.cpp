/*
 * Reports fresh only when every listed interface entry is "lo" with the up flag clear; a failed
 * listing counts as not fresh.
 */
#include "netns.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

namespace quillory::test {

bool in_fresh_network_namespace() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool fresh = true;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (std::strcmp(it->ifa_name, "lo") != 0 || (it->ifa_flags & IFF_UP)) fresh = false;
    }
    ::freeifaddrs(list);
    return fresh;
}

}  // namespace quillory::test
