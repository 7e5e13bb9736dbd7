// mDNS through Avahi: a client of avahi-daemon on its own poll thread, which
// waits for a daemon that is not there yet and announces again after one
// restarts.
#include "mdns.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "log.h"

namespace {
// Keeps the gateway's services published through avahi-daemon. The start call fills an impl,
// connects a client and starts the poll thread; from then on the client callback adds the services
// when the daemon reports that it is running, and the group callback logs the outcome or tries
// another name. While that thread runs only its callbacks touch the impl, so the fields have no
// lock of their own. A failure to announce is logged and not reported to the caller.
const char szLxiPath[] = "path=/lxi/identification";

// The interface index that holds addr, or AVAHI_IF_UNSPEC for a wildcard
// or an address no interface holds.
AvahiIfIndex interface_of(const std::string& addr, AvahiProtocol& proto) {
    proto = AVAHI_PROTO_UNSPEC;
    in_addr a4{};
    in6_addr a6{};
    const bool f4 = inet_pton(AF_INET, addr.c_str(), &a4) == 1;
    const bool f6 = !f4 && inet_pton(AF_INET6, addr.c_str(), &a6) == 1;
    if ((f4 && a4.s_addr == INADDR_ANY) || (f6 && IN6_IS_ADDR_UNSPECIFIED(&a6)) || (!f4 && !f6))
        return AVAHI_IF_UNSPEC;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return AVAHI_IF_UNSPEC;
    AvahiIfIndex idx = AVAHI_IF_UNSPEC;
    for (ifaddrs* i = all; i && idx == AVAHI_IF_UNSPEC; i = i->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr.
        if (!i->ifa_addr) continue;
        if (f4 && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a4.s_addr)
            idx = static_cast<AvahiIfIndex>(if_nametoindex(i->ifa_name));
        if (f6 && i->ifa_addr->sa_family == AF_INET6 &&
            std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &a6, sizeof a6) == 0)
            idx = static_cast<AvahiIfIndex>(if_nametoindex(i->ifa_name));
    }
    freeifaddrs(all);
    // Narrowed to one protocol only when the interface was found; otherwise proto stays
    // unspecified, like the index.
    if (idx != AVAHI_IF_UNSPEC) proto = f4 ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
    return idx;
}
}  // namespace

struct mdns_announcer::impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // Belongs to client: freeing the client frees the group with it, so this pointer must be
    // cleared at the same time.
    AvahiEntryGroup* group = nullptr;
    // The name in use. A rename stays in force when the daemon restarts, since the impl outlives
    // its clients.
    std::string name;
    AvahiIfIndex iface = AVAHI_IF_UNSPEC;
    AvahiProtocol proto = AVAHI_PROTO_UNSPEC;
    uint16_t vxiPort = 0;
    uint16_t httpPort = 0;
    // Keeps a wait for the daemon to one log line; cleared once the daemon runs.
    bool fWaitLogged = false;

    void connect();
    void add_services(AvahiClient* c);
    // Takes Avahi's next candidate, such as "name #2" after "name". The string is Avahi's
    // allocation, so avahi_free releases it.
    void rename() {
        char* alt = avahi_alternative_service_name(name.c_str());
        name = alt;
        avahi_free(alt);
    }

    static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState st, void* u) {
        impl* self = static_cast<impl*>(u);
        switch (st) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            gw_log("mDNS: announced as \"" + self->name + "\"");
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->rename();
            gw_log("mDNS: the name is taken on the network; trying \"" + self->name + "\"");
            // The group must be emptied first, or add_services would find its old entries and
            // return without adding.
            avahi_entry_group_reset(g);
            self->add_services(avahi_entry_group_get_client(g));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            gw_log(std::string("mDNS: announcing failed: ") +
                   avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
            break;
        default:
            break;
        }
    }

    static void on_client(AvahiClient* c, AvahiClientState st, void* u) {
        impl* self = static_cast<impl*>(u);
        switch (st) {
        case AVAHI_CLIENT_S_RUNNING:
            self->fWaitLogged = false;
            self->add_services(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon's host name is not settled in these states, so the services are
            // withdrawn; the next RUNNING adds them again. There is no group yet if the daemon has
            // not been running for this client.
            if (self->group) avahi_entry_group_reset(self->group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            if (!self->fWaitLogged)
                gw_log("mDNS: no Avahi daemon runs; the gateway is announced once avahi-daemon starts");
            self->fWaitLogged = true;
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away: a new client waits for its return.
                gw_log("mDNS: the Avahi daemon stopped; announcing again once it is back");
                avahi_client_free(c);
                // Both pointers are cleared before connect, whose callback may run before it
                // returns and would otherwise use the freed group.
                self->client = nullptr;
                self->group = nullptr;
                self->connect();
            } else {
                gw_log(std::string("mDNS: ") + avahi_strerror(avahi_client_errno(c)) + "; not announced");
            }
            break;
        }
    }
};

void mdns_announcer::impl::connect() {
    int err = 0;
    // NO_FAIL creates the client even without a daemon; it then reports CONNECTING and waits.
    // on_client can run inside this call, before client is assigned, which is why it hands its own
    // c to add_services.
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, on_client, this, &err);
    if (!client)
        gw_log(std::string("mDNS: no Avahi daemon to announce through (") + avahi_strerror(err) +
               "); serving unannounced");
}

void mdns_announcer::impl::add_services(AvahiClient* c) {
    if (!group) group = avahi_entry_group_new(c, on_group, this);
    if (!group) {
        gw_log(std::string("mDNS: ") + avahi_strerror(avahi_client_errno(c)) + "; not announced");
        return;
    }
    // RUNNING can be reported while the entries are still in place; adding them twice would
    // collide with themselves.
    if (!avahi_entry_group_is_empty(group)) return;
    for (;;) {
        int r = avahi_entry_group_add_service(group, iface, proto, AvahiPublishFlags(0), name.c_str(), "_vxi-11._tcp",
                                              nullptr, nullptr, vxiPort, nullptr);
        // Both services go into one group under one name, and a failed step skips those after it,
        // so a partial set is not committed.
        if (r >= 0 && httpPort)
            r = avahi_entry_group_add_service(group, iface, proto, AvahiPublishFlags(0), name.c_str(), "_lxi._tcp",
                                              nullptr, nullptr, httpPort, szLxiPath, nullptr);
        if (r >= 0) r = avahi_entry_group_commit(group);
        // A clash the daemon already knows of shows up here at once; one found by probing the
        // network comes later through on_group. The reset drops an entry added under the old name,
        // so both services get the new one.
        if (r == AVAHI_ERR_COLLISION) {
            rename();
            avahi_entry_group_reset(group);
            continue;
        }
        if (r < 0) gw_log(std::string("mDNS: ") + avahi_strerror(r) + "; not announced");
        return;
    }
}

mdns_announcer::mdns_announcer() = default;
mdns_announcer::~mdns_announcer() { stop(); }

void mdns_announcer::start(const std::string& name, const std::string& listen, uint16_t vxiPort, uint16_t httpPort) {
    p.reset(new impl);
    // A DNS label holds at most 63 bytes; Avahi's constant also counts the ending NUL.
    p->name = name.substr(0, AVAHI_LABEL_MAX - 1);
    p->iface = interface_of(listen, p->proto);
    p->vxiPort = vxiPort;
    p->httpPort = httpPort;
    p->poll = avahi_threaded_poll_new();
    if (!p->poll) {
        gw_log("mDNS: cannot start the Avahi client's thread; not announced");
        p.reset();
        return;
    }
    avahi_threaded_poll_lock(p->poll);
    // The fields above have to be filled by now, as on_client may already add the services during
    // this call.
    p->connect();
    avahi_threaded_poll_unlock(p->poll);
    if (avahi_threaded_poll_start(p->poll) < 0) {
        gw_log("mDNS: cannot start the Avahi client's thread; not announced");
        stop();
    }
}

void mdns_announcer::stop() {
    // Nothing to do when never started, when start failed or after an earlier stop, so the
    // destructor can call this in each case.
    if (!p) return;
    // The thread ends first, so that no callback can run while the client is being freed.
    avahi_threaded_poll_stop(p->poll);
    // Freeing the client withdraws its groups from the daemon.
    if (p->client) avahi_client_free(p->client);
    // Freed after the client, which keeps its watches and timers on this poll.
    avahi_threaded_poll_free(p->poll);
    p.reset();
}
