// mDNS in a build without libavahi-client: the log says so, nothing else.
#include "mdns.h"

#include "log.h"

struct mdns_announcer::impl {};

mdns_announcer::mdns_announcer() = default;
mdns_announcer::~mdns_announcer() = default;

void mdns_announcer::start(const std::string&, const std::string&, uint16_t, uint16_t) {
    gw_log("mDNS: this build has no Avahi client; not announced");
}

void mdns_announcer::stop() {}
