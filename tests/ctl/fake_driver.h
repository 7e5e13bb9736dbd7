// A scripted, recording controller driver for tests, served at the
// control-request seam that the kernel channel talks to.
#ifndef GU_TEST_FAKE_DRIVER_H
#define GU_TEST_FAKE_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "gu_c.h"

using bytes = std::vector<uint8_t>;

// "3f 3e 18" -> {0x3f, 0x3e, 0x18}; blanks and dots are ignored.
bytes hex(const char* s);
// The bytes of a record, _size of them.
bytes rec_bytes(const uc& r);
// A record's bytes in hex and in its printed form.
std::string show_record(const bytes& rec);
std::string show_bytes(const bytes& b);

// One control request as it reached the driver.
struct drv_call {
    uint32_t code = 0;
    bytes rec;                // the request record (none for a receive)
    bytes data;               // the request's data bytes
    std::size_t cWindow = 0;  // room offered for reply data (receive, exchange)
};

// One expected control request and the driver's answer to it.
struct drv_step {
    uint32_t code = 0;
    bytes rec;              // expected request record
    bytes data;             // expected request data
    long cWindow = -1;      // expected reply-data room; -1 takes any
    bytes rep;              // reply record to write (receive, exchange)
    bytes repData;          // reply data to write
};

// Each request is checked against the next step of the script and answered
// from it; the first one that differs fails the test, printing both sides,
// and from then on every request fails. At destruction it fails the test if
// steps are left. Every request is also recorded in calls.
class fake_driver : public dev_driver {
public:
    ~fake_driver() override;
    uint32_t dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) override;

    // ---- the script, one driver request per step
    fake_driver& on_send(const uc& req, const bytes& data = {});
    fake_driver& on_receive(const uc& rep, const bytes& data = {}, long window = -1);
    fake_driver& on_exchange(const uc& req, const uc& rep);

    // ---- whole operations; transfers take the next transaction number
    // A single request answered by a status reply with eErr.
    fake_driver& on_status(const uc& req, uint32_t eErr = 0);
    // A command transfer of b, chunked, answered with cTrans (-1: all of b).
    fake_driver& on_cmd(const bytes& b, uint32_t eErr = 0, long cTrans = -1);
    // A data write of pieces, each chunked, options on the final chunk.
    fake_driver& on_cwr(std::initializer_list<bytes> pieces, const term_out& to, uint32_t eErr = 0,
                        long cTrans = -1);
    // A read request of cMax with tiScript and tin.
    fake_driver& on_read(uint32_t cMax, const term_in& tin = term_in());
    // go_to_standby, a tolerated pause of settle, and a lines reply.
    fake_driver& on_settle(uint32_t lines, const time_val& settle);

    bool used_up() const { return iNext == script.size(); }
    std::size_t left() const { return script.size() - iNext; }

    std::vector<drv_call> calls;
    std::vector<drv_step> script;

    // ---- fault knobs
    long iFailCall = -1;     // this call (0-based) is checked, then fails
    uint32_t errFail = 31;   // the system error code of a failed call
    // ---- what the script helpers fill in
    int32_t iSeq = 0;        // transactions numbered so far
    time_val tiScript{1, 0}; // the time limit of scripted transfers

private:
    std::size_t iNext = 0;
    bool fDerailed = false;
};

// Request and reply records with the fields tests set most.
uc_cmd rq_cmd(int32_t iTrans, bool fLast, const time_val& ti);
uc_cwr rq_cwr(int32_t iTrans, bool fLast, const time_val& ti, const term_out& to = term_out());
uc_crd rq_crd(uint32_t cMax, const time_val& ti, const term_in& tin = term_in());
uc_ren rq_ren(bool f);
uc_ifc rq_ifc(uint32_t s, uint32_t ns);
uc_wait rq_wait(uint32_t mask, const time_val& ti);
uc_ca rq_ca(bool fCa, bool fTcs);
uc_stat rp_stat(uint32_t eErr);
uc_out_rep rp_out(uint32_t eErr, uint32_t cTrans);
uc_crd_rep rp_crd(uint32_t eErr, bool fDel, bool fDelEnd);
uc_lines_rep rp_lines(uint32_t eErr, uint32_t lines);
uc_pp_rep rp_pp(uint32_t eErr, uint32_t ppr);
uc_stat_info rp_info(uint32_t eErr, const ifc_arch& info);

// A controller on a fake driver served in-process at a prefix of its own,
// so that rigs may live side by side.
struct rig {
    fake_driver drv;
    std::string sPrefix;
    dev_serving serving;
    gu_handle h;
    gu_ctl& c;
    std::ostringstream trace;
    rig();
};

// bus_addr shorthands.
inline bus_addr pa(int32_t p) { return bus_addr{p, false, 0}; }
inline bus_addr pa_sa(int32_t p, int32_t s) { return bus_addr{p, true, s}; }

#endif
