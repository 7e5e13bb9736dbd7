// The simulated GPIB controller driver: takes the three control requests
// with their request block, reads requests from the caller's memory, runs
// them on the bus and writes replies and data back.
#ifndef GU_SIM_DRIVER_H
#define GU_SIM_DRIVER_H

#include <cstdint>

#include "dev/dev.h"
#include "sim_bus.h"
#include "sim_faults.h"
#include "sim_log.h"
#include "umi_user.h"
#include "umigen.h"

class sim_driver : public dev_driver {
public:
    explicit sim_driver(sim_bus& bus);

    uint32_t dev_open() override;
    // Returns 0, or dev_err_invalid_data() for a request that makes no
    // sense (the log says which check refused it), or an injected error.
    uint32_t dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) override;
    void dev_close() override;

    int opens() const { return cOpens; }
    sim_bus& bench_bus() { return bus; }

    sim_faults faults;
    sim_log log;

private:
    // What the next receive answers.
    enum owed : uint8_t { owedNone, owedReply, owedWrite, owedRead };

    sim_refusal control(uint32_t code, drv_block& blk);
    sim_refusal take_request(uint32_t code, const drv_block& blk);
    sim_refusal give_reply(uint32_t code, drv_block& blk);
    bool inject_error(int32_t type, uint32_t& e);
    void run_single(const uint8_t* rec, int32_t type);
    void run_chunk(const uint8_t* rec, int32_t type, const uint8_t* data, std::size_t n);
    void begin_read(const uint8_t* rec);
    // Fills the window with what the talker says; returns the reply.
    uc_crd_rep read_into(uint8_t* window, std::size_t room, std::size_t& n);
    template <class T>
    void owe(const T& rep, int32_t typeFor);
    uint32_t stat_word() const { return bus.events(); }

    sim_bus& bus;
    int cOpens = 0;

    owed eOwed = owedNone;
    int32_t eTypeOwed = 0;  // the request type the owed reply answers
    // A reply of one of the single-request types.
    uint8_t abRep[uc_buf::kSize] = {};
    uint32_t cbRep = 0;
    // The open write transfer.
    uint32_t iTransWrite = 0;
    bool fWriteDone = false;
    uint32_t eErrWrite = 0;
    uint32_t cTransWrite = 0;
    // The open read.
    uc_crd crdReq;
    uint32_t cRead = 0;
    sim_time tiReadEnd = 0;
    uint32_t eErrRead = 0;
    uint32_t cRepliesUncaught = 0;  // read replies since the devices last caught up
};

// The bus behind the simulated driver that an interface string ("k:PREFIX")
// reaches, or null when no simulated driver serves it.
sim_bus* sim_served_bus(const char* iface);

#endif
