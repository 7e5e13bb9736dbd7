// gpib-gateway: serves the library's controllers to VXI-11 clients on the network.
#include <asio/io_context.hpp>
#include <asio/ip/host_name.hpp>
#include <asio/post.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "mdns.h"
#include "net_server.h"
#include "options.h"
#include "portmap.h"
#include "prologix_serve.h"
#include "sim_bench.h"
#include "stop_signal.h"
#include "udp_portmap.h"
#include "web_service.h"
#include "vxi_gateway.h"

namespace {
// Boards given as instrument files: each file becomes a simulated bench in
// this process, served at a prefix of its own, and the board's interface.
bool serve_file_benches(gateway_config& cfg, std::vector<std::unique_ptr<sim_bench>>& benches, std::string& err) {
    for (board_cfg& b : cfg.boards) {
        if (b.bench.empty()) continue;
        const std::string prefix = "gwbench" + std::to_string(b.board);
        std::unique_ptr<sim_bench> p(new sim_bench);
        p->log().fOn = false;  // nobody reads it, and a gateway runs long
        std::vector<std::string> notices;
        if (!p->serve_file(b.bench.c_str(), prefix.c_str(), err, &notices)) return false;
        for (const std::string& n : notices) gw_log("notice: " + n);
        b.iface = "k:" + prefix;
        benches.push_back(std::move(p));
    }
    return true;
}

// --vcd: the boards whose bus is a simulated bench of this process record it.
bool record_benches(const gateway_config& cfg, std::string& err) {
    for (const auto& v : cfg.vcds) {
        board_cfg b;
        for (const board_cfg& o : cfg.boards)
            if (o.board == v.first) b = o;
        const std::size_t colon = b.iface.find(':');
        sim_bench* p = !b.iface.empty() && b.iface[0] == 'k' && colon != std::string::npos
                           ? sim_bench::served_at(b.iface.c_str() + colon + 1)
                           : nullptr;
        if (!p) {
            err = "--vcd " + std::to_string(b.board) + "=" + v.second + ": board gpib" + std::to_string(b.board) +
                  " (" + b.iface + ") is not a simulated bench";
            return false;
        }
        if (!p->record_vcd(v.second.c_str(), err)) return false;
    }
    return true;
}
}  // namespace

int main(int argc, char* argv[]) {
    const char* prog = "gpib-gateway";
    gateway_config cfg;
    std::string err;
    switch (parse_options(argc, argv, cfg, err)) {
    case parse_result::help:
        print_usage(std::cout, prog);
        return 0;
    case parse_result::version:
        std::cout << prog << ' ' << GU_VERSION << '\n';
        return 0;
    case parse_result::error:
        std::cerr << prog << ": " << err << '\n';
        print_usage(std::cerr, prog);
        return 2;
    case parse_result::run:
        break;
    }

    // First, so a log line to a dead pipe cannot end the process either.
    asio::io_context io;
    on_stop_request([&io] { asio::post(io, [&io] { io.stop(); }); });

    // Declared before everything that opens their channels, so destroyed after.
    std::vector<std::unique_ptr<sim_bench>> benches;
    if (!serve_file_benches(cfg, benches, err) || !record_benches(cfg, err)) {
        std::cerr << prog << ": " << err << '\n';
        return 2;
    }

    // Served benches keep wall time, as the instruments they stand in for
    // do: clients poll, wait for SRQ and time out in real time.
    for (const board_cfg& b : cfg.boards)
        if (sim_bus* bus = sim_served_bus(b.iface.c_str())) bus->follow_wall(true);

    // The loop and the bus work share threads: one for each board that may
    // be held up by its bus, and one more for everything else.
    loop_relay relay(io, static_cast<unsigned>(cfg.boards.size()) + 1);
    net_server server(io, relay, cfg);
    vxi_gateway gw(io, relay, cfg, server);
    if (!gw.start(err)) {
        gw_log(err);
        return 2;
    }
    const uint16_t corePort =
        server.listen(cfg.listen, cfg.corePort, [&gw](const peer_info& p) { return gw.open_core(p); }, err);
    const uint16_t abortPort =
        corePort ? server.listen(cfg.listen, cfg.abortPort, [&gw](const peer_info& p) { return gw.open_abort(p); }, err)
                 : 0;
    if (!abortPort) {
        gw_log(err);
        return 2;
    }
    gw.set_abort_port(abortPort);

    // Before any registration with the system's portmapper, which a failed
    // start would leave behind.
    web_service web(io, cfg, gw, server);
    uint16_t httpPort = 0;
    if (cfg.fHttp && !(httpPort = web.start(err))) {
        gw_log(err);
        return 2;
    }

    const std::vector<pmap_mapping> maps = {{progCore, versVxi11, protTcp, corePort},
                                            {progAbort, versVxi11, protTcp, abortPort}};
    // The portmapper's own table also names the portmapper, as rpcbind's does.
    std::vector<pmap_mapping> pmTable = maps;
    udp_portmap pmUdp(io, cfg, pmTable);
    std::string portmap = "system";
    uint16_t pmPort = 111;  // the system's portmapper's
    if (cfg.fPortmapSystem) {
        if (!system_portmap(true, maps, err)) {
            gw_log(err);
            return 2;
        }
    } else {
        pmPort = server.listen(
            cfg.listen, cfg.portmapPort,
            [&pmTable](const peer_info&) {
                auto s = std::make_shared<rpc_session>();
                rpc_program pm;
                pm.prog = progPortmap;
                pm.vers = versPortmap;
                pm.handle = [&pmTable](const rpc_call& call, reply_fn reply) {
                    std::vector<uint8_t> out;
                    portmap_answer(call, pmTable, out);
                    reply(std::move(out));
                };
                s->programs.push_back(pm);
                return s;
            },
            err);
        if (!pmPort) {
            gw_log(err + " (--portmap-port 0 registers with the system's portmapper instead)");
            return 2;
        }
        if (!pmUdp.open(udp_address(cfg.listen, !cfg.fNoDiscovery), pmPort, err)) {
            gw_log(err);
            return 2;
        }
        pmTable.push_back({progPortmap, versPortmap, protTcp, pmPort});
        pmTable.push_back({progPortmap, versPortmap, protUdp, pmPort});
        portmap = std::to_string(pmPort);
    }

    std::unique_ptr<prologix_server> prologix;
    uint16_t prologixPort = 0;
    if (cfg.fPrologixPort || !cfg.prologixPty.empty()) {
        bus_worker* w0 = gw.worker(0);
        if (!w0) {
            gw_log("--prologix-port and --prologix-pty serve board 0, which is not configured");
            return 2;
        }
        prologix.reset(new prologix_server(io, *w0, cfg.msSrqPace));
        if (cfg.fPrologixPort && !(prologixPort = prologix->listen(cfg.listen, cfg.prologixPort, err))) {
            gw_log(err);
            return 2;
        }
        if (!cfg.prologixPty.empty() && !prologix->open_pty(cfg.prologixPty, err)) {
            gw_log(err);
            return 2;
        }
    }

    // Announced only where it can be reached from the network. This, the
    // web page and the UDP portmapper stop as they go out of scope.
    mdns_announcer mdns;
    if (!cfg.fNoDiscovery && !is_loopback_address(cfg.listen))
        mdns.start("gpib-gateway on " + asio::ip::host_name(), cfg.listen, pmPort, httpPort);

    std::cout << "gpib-gateway ready listen=" << cfg.listen << " portmap=" << portmap << " core=" << corePort
              << " abort=" << abortPort;
    if (cfg.fPrologixPort) std::cout << " prologix=" << prologixPort;
    if (httpPort) std::cout << " http=" << httpPort;
    std::cout << std::endl;
    relay.run();

    if (prologix) prologix->stop();
    // The gateway before the connections: those closed after it grant no
    // lock to a waiter.
    gw.stop();
    // Work still on a bus ends now that its links have ended.
    relay.finish();
    server.stop();
    if (cfg.fPortmapSystem && !system_portmap(false, maps, err)) gw_log(err);
    gw_log("stopped");
    return 0;
}
