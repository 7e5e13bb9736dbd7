// Announces the gateway by mDNS / DNS-SD through the system's responder
// (Avahi), where the build has it. Never stops the gateway: what happens
// goes to the log.
#ifndef GW_MDNS_H
#define GW_MDNS_H

#include <cstdint>
#include <memory>
#include <string>

class mdns_announcer {
public:
    mdns_announcer();
    ~mdns_announcer();
    mdns_announcer(const mdns_announcer&) = delete;
    mdns_announcer& operator=(const mdns_announcer&) = delete;

    // Registers _vxi-11._tcp on vxiPort (the portmapper's) and, when
    // httpPort is not 0, _lxi._tcp with the identification document's path;
    // on the interface that holds listen, or on all for a wildcard.
    void start(const std::string& name, const std::string& listen, uint16_t vxiPort, uint16_t httpPort);
    // Withdraws them.
    void stop();

    struct impl;

private:
    std::unique_ptr<impl> p;
};

#endif
