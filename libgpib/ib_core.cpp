// The descriptor table, the configuration, boards brought online on first
// use, and the status values set at the end of every call.
#include "ib_core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpib/ib.h"

// These four are shared by the whole process: a call finished on another thread overwrites them.
// ib_finish keeps the same values per thread in tls, which the ThreadIb* functions return.
volatile int ibsta = 0;
volatile int iberr = 0;
volatile int ibcnt = 0;
volatile long ibcntl = 0;

namespace {
struct thread_status {
    int sta = 0;
    int err = 0;
    long cnt = 0;
};
thread_local thread_status tls;
// The values of the last asynchronous transfer completed on this thread.
thread_local thread_status tlsAsync;

// Guards the handing out and release of slots in aUnit. ib_config takes it while holding mtxConf,
// so code that holds mtxTable must not call ib_config.
std::mutex mtxTable;
ib_unit aUnit[kUnits];
ib_board aBoard[kBoards];

// Loaded once per process by ib_config. eConf keeps the errno of a failed load, so that later
// calls can report the same cause.
ib_conf theConf;
bool fConfLoaded = false;
bool fConfOk = false;
int eConf = 0;
std::mutex mtxConf;

// 31 * 32 = 992, which equals the number of address pairs ib_open_device accepts: 31 primaries,
// each with no secondary or one of the 31 from 0x60 to 0x7e.
constexpr std::size_t kListRoom = 31 * 32;

// The configuration takes effect: each interface's descriptor is its minor.
void apply_conf() {
    // Slots without an interface block are written too, with fUsed false, so ib_unit_at returns
    // null for them. The device blocks get no descriptor here.
    for (int i = 0; i < kBoards; ++i) {
        const ib_conf_iface& f = theConf.aBoard[i];
        ib_unit& u = aUnit[i];
        u = ib_unit();
        u.fUsed = f.fUsed;
        u.fBoard = true;
        u.iBoard = i;
        u.iPad = f.iPad;
        u.iSad = f.iSad;
        u.iTmo = f.iTmo;
        u.iEos = f.iEos;
        u.fEot = f.fEot;
    }
}
}  // namespace

// Publishes a result to both the thread's copy and the process-wide variables. It returns sta, so
// an API function can end by returning this call.
int ib_finish(const ib_result& r) {
    tls.sta = r.sta;
    tls.err = r.err;
    tls.cnt = r.cnt;
    ibsta = r.sta;
    iberr = r.err;
    ibcnt = static_cast<int>(r.cnt);
    ibcntl = r.cnt;
    return r.sta;
}

ib_result ib_error(int err, long cnt) {
    ib_result r;
    r.sta = ERR;
    r.err = err;
    r.cnt = cnt;
    return r;
}

// Returns true and leaves r alone while the controller is good. Otherwise it translates the
// controller's text and number into an iberr code; a pair not listed here becomes EDVR. Status
// bits already in r.sta are kept, as the new ones are only added.
bool ib_take(const gu_ctl& c, ib_result& r) {
    if (c.good()) return true;
    int err = EDVR;
    int sta = ERR;
    long cnt = r.cnt;
    const bool fErrNo = c.text && std::strcmp(c.text, "error no") == 0;
    const bool fBusErr = c.text && std::strcmp(c.text, "bus error no") == 0;
    if (fErrNo && c.number == 14) err = ECAP;
    else if (fBusErr) {
        switch (c.number) {
            case 1: err = ECIC; break;
            case 2: err = ENOL; break;
            case 3: err = EADR; break;
            case 4: err = EARG; break;
            case 5: err = ESAC; break;
            // The one case that adds a second status bit: the caller sees ERR and TIMO together.
            case 6: err = EABO, sta |= TIMO; break;
            case 7: err = ENEB; break;
            case 11: err = ECAP; break;
            case 14: err = EBUS; break;
            case 16: err = ESRQ; break;
            default: err = EDVR; break;
        }
    } else if (c.text && std::strcmp(c.text, "gu_c") == 0 && c.number == 902) {
        err = EARG;  // an address list too long for one command group
    }
    // For EDVR the count carries the system's errno instead of a byte count, or EIO if errno is 0.
    // The other codes keep the count that r came with.
    if (err == EDVR) cnt = errno ? errno : EIO;
    r.sta |= sta;
    r.err = err;
    r.cnt = cnt;
    return false;
}

// The second member is in nanoseconds: code 1, T10us, is {0, 10000}. A code outside 0 to 17 gets
// entry 12, which is 3 s.
time_val ib_time(int tmo) {
    // TNONE waits without limit: a month stands for it.
    static const time_val atv[18] = {
        {2592000, 0}, {0, 10000},     {0, 30000},     {0, 100000}, {0, 300000}, {0, 1000000},
        {0, 3000000}, {0, 10000000},  {0, 30000000},  {0, 100000000}, {0, 300000000}, {1, 0},
        {3, 0},       {10, 0},        {30, 0},        {100, 0},    {300, 0},    {1000, 0}};
    return tmo >= 0 && tmo < 18 ? atv[tmo] : atv[12];
}

bool ib_config(const ib_conf*& pc, ib_result& r) {
    std::lock_guard<std::mutex> g(mtxConf);
    if (!fConfLoaded) {
        // Set before the load is tried, so a failed load is not repeated: every later call returns
        // false with the same EDVR and eConf.
        fConfLoaded = true;
        char szMsg[768];
        const char* psz = std::getenv("IB_CONFIG");
        // A non-empty IB_CONFIG decides alone: if its file fails, neither /etc/gpib.conf nor the
        // built-in configuration is tried.
        if (psz && *psz) {
            fConfOk = ib_conf_load(psz, theConf, szMsg, sizeof szMsg, &eConf);
            if (!fConfOk) std::fprintf(stderr, "libgpib: IB_CONFIG: %s\n", szMsg);
        } else {
            std::FILE* f = std::fopen("/etc/gpib.conf", "rb");
            // Only a missing file selects the built-in configuration. One that exists but can't be
            // opened, say for lack of permission, goes on to ib_conf_load and is reported as a
            // fault.
            if (!f && errno == ENOENT) {
                ib_conf_default(theConf);
                fConfOk = true;
            } else {
                if (f) std::fclose(f);
                fConfOk = ib_conf_load("/etc/gpib.conf", theConf, szMsg, sizeof szMsg, &eConf);
                if (!fConfOk) std::fprintf(stderr, "libgpib: %s\n", szMsg);
            }
        }
        std::lock_guard<std::mutex> t(mtxTable);
        if (fConfOk) apply_conf();
        for (ib_board& b : aBoard) {
            b.lstA.reserve(kListRoom);
            b.lstB.reserve(kListRoom);
            b.stbs.reserve(kListRoom);
        }
    }
    pc = &theConf;
    if (!fConfOk) r = ib_error(EDVR, eConf);
    return fConfOk;
}

// Returns a pointer into the table itself, or null for a number out of range or a free slot. It
// takes no lock; ib_session calls it with the board's mutex held.
ib_unit* ib_unit_at(int ud) { return ud >= 0 && ud < kUnits && aUnit[ud].fUsed ? &aUnit[ud] : nullptr; }

ib_board& ib_board_at(int i) { return aBoard[i]; }

// The controller was obtained from the handle, so it is closed before the handle is deleted.
// Clearing both pointers makes the next ctl() open the board anew.
void ib_board_offline(ib_board& b) {
    if (b.pCtl) b.pCtl->close();
    delete b.pHandle;
    b.pHandle = nullptr;
    b.pCtl = nullptr;
}

int ib_open_device(int board, int pad, int sad, int tmo, bool eot, int eos, ib_result& r) {
    const ib_conf* pc = nullptr;
    if (!ib_config(pc, r)) return -1;
    if (board < 0 || board >= kBoards || !pc->aBoard[board].fUsed) {
        r = ib_error(ENEB);
        return -1;
    }
    // The same limits the configuration parser applies, checked before a slot is claimed. eos may
    // use 16 bits, as eos_word puts flags above the character.
    if (pad < 0 || pad > 30 || (sad != 0 && (sad < 0x60 || sad > 0x7e)) || tmo < 0 || tmo > 17 ||
        eos < 0 || eos > 0xffff) {
        r = ib_error(EARG);
        return -1;
    }
    std::lock_guard<std::mutex> g(mtxTable);
    // Descriptors below 16 belong to the boards. The first free slot is taken, so a closed
    // descriptor's number is soon used again.
    for (int ud = 16; ud < kUnits; ++ud) {
        ib_unit& u = aUnit[ud];
        if (u.fUsed) continue;
        u = ib_unit();
        u.fUsed = true;
        u.iBoard = board;
        u.iPad = pad;
        u.iSad = sad;
        u.iTmo = tmo;
        u.fEot = eot;
        u.iEos = eos;
        return ud;
    }
    // The table is full; EMFILE goes into the count, as other EDVR results carry an errno there.
    r = ib_error(EDVR, EMFILE);
    return -1;
}

void ib_close_unit(int ud) {
    std::lock_guard<std::mutex> g(mtxTable);
    // A fresh ib_unit has fUsed false, which frees the slot. Board descriptors are left untouched.
    if (ud >= 16 && ud < kUnits) aUnit[ud] = ib_unit();
}

// ---- one call's hold on its board -------------------------------------------

ib_session::ib_session(int ud, bool fOpening) {
    const ib_conf* pc = nullptr;
    // On every early return pUnit stays null and res holds the reason; the other methods rely on
    // that.
    if (!ib_config(pc, res)) return;
    int iBoard = -1;
    {
        std::lock_guard<std::mutex> g(mtxTable);
        // Only the board's number is read under the table lock, which is released before waiting
        // for the board. A long call on one board thus doesn't hold up opening descriptors on
        // another.
        if (ud >= 0 && ud < kUnits && aUnit[ud].fUsed) iBoard = aUnit[ud].iBoard;
    }
    if (iBoard < 0) {
        res = ib_error(EARG);
        return;
    }
    pBoard = &aBoard[iBoard];
    lk = std::unique_lock<std::mutex>(pBoard->mtx);
    // The unit may have been closed while this call waited for the board.
    ib_unit* u = ib_unit_at(ud);
    // The slot may also have been reused for a unit on another board, whose mutex is not the one
    // held here. A closed board refuses its own descriptor unless the call is opening it; device
    // descriptors pass.
    if (!u || u->iBoard != iBoard || (u->fBoard && pBoard->fClosed && !fOpening)) {
        res = ib_error(EARG);
        return;
    }
    pUnit = u;
}

ib_session::~ib_session() = default;

// Returns the board's controller, opening it on first use. On failure it returns null with the
// reason in res, and the board stays offline, so the next call tries again.
gu_ctl* ib_session::ctl() {
    if (!pUnit) return nullptr;
    ib_board& b = *pBoard;
    if (b.pCtl) return b.pCtl;
    const ib_conf_iface& f = theConf.aBoard[pUnit->iBoard];
    // Cleared so that an old errno is not reported as the cause of a failed open.
    errno = 0;
    gu_handle* h = new (std::nothrow) gu_handle(f.szType);
    if (!h || h->failed() || !h->ctl()) {
        // Read before the delete, which may change errno.
        const int e = errno;
        delete h;
        res = ib_error(EDVR, e ? e : ENODEV);
        return nullptr;
    }
    gu_ctl& c = *h->ctl();
    const ib_unit& bu = aUnit[pUnit->iBoard];
    // The secondary address is stored as 0x60 + n but passed on as n: 0x65 becomes 5.
    const bus_addr own{bu.iPad, bu.iSad != 0, bu.iSad != 0 ? bu.iSad - 0x60 : 0};
    // Online as system controller: the interface clear and remote enable
    // that a configured board gets.
    c.open(f.fMaster, own);
    // Each step runs only if the one before left the controller good, so ib_take below reports the
    // first failure.
    if (f.fMaster && c.good()) c.ifc();
    if (f.fMaster && c.good() && b.fRen) c.ren(true);
    if (!ib_take(c, res)) {
        delete h;
        return nullptr;
    }
    // Stored only after everything succeeded, so a non-null pCtl means a board that is online. A
    // device call that gets here also clears fClosed, which makes the board's own descriptor
    // usable again.
    b.pHandle = h;
    b.pCtl = &c;
    b.fClosed = false;
    return b.pCtl;
}

// Needs a session with a unit; pUnit is not checked here.
bus_addr ib_session::addr() const {
    return bus_addr{pUnit->iPad, pUnit->iSad != 0, pUnit->iSad != 0 ? pUnit->iSad - 0x60 : 0};
}

bool ib_session::own_board_only() {
    // res already holds the constructor's error in this case and must not be overwritten with
    // EARG.
    if (!pUnit) return false;
    if (pUnit->fBoard) return true;
    res = ib_error(EARG);
    return false;
}

bool ib_session::device_only() {
    if (!pUnit) return false;
    if (!pUnit->fBoard) return true;
    res = ib_error(EARG);
    return false;
}

// ---- the status values ------------------------------------------------------

extern "C" {
GPIB_API int GPIB_CALL ThreadIbsta(void) { return tls.sta; }
GPIB_API int GPIB_CALL ThreadIberr(void) { return tls.err; }
GPIB_API int GPIB_CALL ThreadIbcnt(void) { return static_cast<int>(tls.cnt); }
GPIB_API long GPIB_CALL ThreadIbcntl(void) { return tls.cnt; }
GPIB_API int GPIB_CALL AsyncIbsta(void) { return tlsAsync.sta; }
GPIB_API int GPIB_CALL AsyncIberr(void) { return tlsAsync.err; }
GPIB_API int GPIB_CALL AsyncIbcnt(void) { return static_cast<int>(tlsAsync.cnt); }
GPIB_API long GPIB_CALL AsyncIbcntl(void) { return tlsAsync.cnt; }

// The position in the array is the code, so unassigned numbers such as 9 and 13 need their
// nullptr; they get the same answer as a number out of range. The strings are static and must not
// be freed.
GPIB_API const char* GPIB_CALL gpib_error_string(int code) {
    static const char* const asz[] = {
        "EDVR 0: OS error",
        "ECIC 1: Board not controller in charge",
        "ENOL 2: No listeners",
        "EADR 3: Improper addressing",
        "EARG 4: Bad argument",
        "ESAC 5: Board not system controller",
        "EABO 6: Aborted",
        "ENEB 7: Non-existent board",
        "EDMA 8: DMA error",
        nullptr,
        "EOIP 10: IO operation in progress",
        "ECAP 11: Capability not supported",
        "EFSO 12: File system error",
        nullptr,
        "EBUS 14: Command error",
        "ESTB 15: Status byte lost",
        "ESRQ 16: SRQ stuck on",
        nullptr, nullptr, nullptr,
        "ETAB 20: Table problem"};
    if (code >= 0 && code < static_cast<int>(sizeof asz / sizeof asz[0]) && asz[code]) return asz[code];
    return "No such error code";
}

GPIB_API int GPIB_CALL parse_gpib_conf(const char* filename, char* message, unsigned long size) {
    // Separate from theConf, so checking a file doesn't change the configuration in use. Being
    // static, it is shared between threads and needs the mutex.
    static ib_conf c;  // large; a check of a file is rare
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    char sz[768];
    const bool ok = filename && ib_conf_load(filename, c, sz, sizeof sz, nullptr);
    if (!filename) std::snprintf(sz, sizeof sz, "no file name");
    // On success the message becomes an empty string; a longer one is cut to size.
    if (message && size) std::snprintf(message, size, "%s", ok ? "" : sz);
    return ok ? 0 : -1;
}
}

// Completing an asynchronous transfer sets the thread's Async* values.
void ib_set_async(const ib_result& r) {
    // ibsta and the other process-wide variables are not touched here; ib_finish sets those.
    tlsAsync.sta = r.sta;
    tlsAsync.err = r.err;
    tlsAsync.cnt = r.cnt;
}
