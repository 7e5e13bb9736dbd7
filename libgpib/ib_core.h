// The units behind the descriptors, the boards' buses, and the setting of
// the status values that every call ends with.
#ifndef IB_CORE_H
#define IB_CORE_H

#include <mutex>

#include "gu_c.h"
#include "ib_conf.h"

// A board: its configuration, its controller once online, and the lock
// that serializes its bus work.
struct ib_board {
    std::mutex mtx;
    gu_handle* pHandle = nullptr;
    gu_ctl* pCtl = nullptr;
    bool fClosed = false;  // taken offline with ibonl(board, 0)
    bool fRen = true;
    int iIst = 0;
    int iPpc = 0;
    // Reserved once, so that the list calls allocate nothing.
    addr_list lstA;
    addr_list lstB;
    stb_list stbs;
};

// A unit: a board (descriptors 0 to 15) or a device on one (16 and up).
struct ib_unit {
    bool fUsed = false;
    bool fBoard = false;
    int iBoard = 0;
    int iPad = 0;
    int iSad = 0;  // 0 none, else 0x60 + n
    int iTmo = 12;
    int iEos = 0;
    bool fEot = true;
    bool fReaddr = false;
    bool fUnAddr = false;
    int iSpollTmo = 11;
    int iPpollTmo = 0;
    // An asynchronous transfer that ibwait has yet to complete.
    bool fAsync = false;
    int iAsyncSta = 0;
    int iAsyncErr = 0;
    long cAsync = 0;
};

constexpr int kBoards = ib_conf::kBoards;
constexpr int kUnits = 16 + 496;

// The outcome of a call, gathered while it runs.
struct ib_result {
    int sta = 0;
    int err = 0;
    long cnt = 0;
};

// Ends a call: sets the thread's values, then the process-wide ones last.
int ib_finish(const ib_result& r);
// ERR and the code, with the count; for EDVR and EFSO the count is errno.
ib_result ib_error(int err, long cnt = 0);
// Folds the controller's status after an operation into r (ERR, TIMO and
// the iberr that the bus error means).
bool ib_take(const gu_ctl& c, ib_result& r);
// The time-out code as the controller's time limit.
time_val ib_time(int tmo);

// The configuration, loaded on first use. False when it failed: r gets EDVR
// with the errno of the fault.
bool ib_config(const ib_conf*& pc, ib_result& r);

// Holds a board's lock and its controller, online, for one call.
class ib_session {
public:
    // Looks up ud; fails with EARG when it is no open unit. A board taken
    // offline is no open unit either, unless the call is one that opens it.
    explicit ib_session(int ud, bool fOpening = false);
    ib_session(const ib_session&) = delete;
    ib_session& operator=(const ib_session&) = delete;
    ~ib_session();

    // The unit, or null with the failure in result().
    ib_unit* unit() const { return pUnit; }
    // Brings the board online when it is not; null with the failure in result().
    gu_ctl* ctl();
    ib_board& board() const { return *pBoard; }
    ib_result& result() { return res; }
    bool failed() const { return (res.sta & 0x8000) != 0; }
    int finish() { return ib_finish(res); }
    bus_addr addr() const;
    time_val ti() const { return ib_time(pUnit->iTmo); }
    bool own_board_only();  // fails with EARG on a device descriptor
    bool device_only();     // fails with EARG on a board descriptor

private:
    std::unique_lock<std::mutex> lk;
    ib_unit* pUnit = nullptr;
    ib_board* pBoard = nullptr;
    ib_result res;
};

// Unit storage: the descriptor table and the boards.
ib_unit* ib_unit_at(int ud);
ib_board& ib_board_at(int i);
// A free device descriptor on board, or -1 (ENEB or EARG in r).
int ib_open_device(int board, int pad, int sad, int tmo, bool eot, int eos, ib_result& r);
void ib_close_unit(int ud);
// Takes a board offline: its controller closed and deleted.
void ib_board_offline(ib_board& b);
// Sets the calling thread's Async* values.
void ib_set_async(const ib_result& r);

#endif
