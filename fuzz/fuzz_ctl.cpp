// Fuzzes the controller's operations against a driver whose every answer comes from the input.
//
// The input is read as it is needed, so operations and their arguments
// interleave with the driver's answers: failed requests with any error
// number, replies of any type and size with any error number, reply data of
// any length up to the whole window, and reply positions anywhere. Checks:
// no caller buffer is touched outside its bounds (poisoned guards, ASan),
// every outcome is a well-formed status, a bad status sticks and sends
// nothing more, a failed channel keeps its first error, and counts stay
// within what the caller asked for.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "gu_c.h"

namespace {

// Aborting makes the fuzzer engine stop and keep the input that broke the rule, so the text on
// stderr is the only hint at which check failed.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "controller fuzzer: %s\n", what);
    std::abort();
}

// A caller buffer of n bytes between two poisoned guards: any access past
// either end, by the library or by the driver through a view the library
// handed it, stops the run.
class guarded {
public:
    static constexpr std::size_t cGuard = 64;
    static constexpr uint8_t kGuard = 0xCB;

    // For n = 4 the store holds 132 bytes: guard at 0 to 63, the caller's bytes at 64 to 67, guard
    // at 68 to 131. The caller's bytes start out with the guard's fill too.
    explicit guarded(std::size_t n) : cb(n), store(n + 2 * cGuard, kGuard) {
        ASAN_POISON_MEMORY_REGION(store.data(), cGuard);
        ASAN_POISON_MEMORY_REGION(store.data() + cGuard + cb, cGuard);
    }
    // Unpoisoning has to come first, because the loop reads the guards itself and the vector frees
    // its memory after this body. Comparing the bytes also catches a write from code that ASan did
    // not instrument.
    ~guarded() {
        ASAN_UNPOISON_MEMORY_REGION(store.data(), store.size());
        for (std::size_t i = 0; i < cGuard; ++i)
            check(store[i] == kGuard && store[cGuard + cb + i] == kGuard, "a guard byte changed");
    }
    // A copy would read the source's poisoned guards and have no poisoned guards of its own.
    guarded(const guarded&) = delete;
    guarded& operator=(const guarded&) = delete;
    // With n = 0 this is the first byte of the rear guard: a non-null pointer through which any
    // access stops the run.
    uint8_t* data() { return store.data() + cGuard; }

private:
    std::size_t cb;
    std::vector<uint8_t> store;
};

// The reply types a driver might send, right or wrong for the request.
const int32_t aReplyTypes[] = {uc_stat::kCode,    uc_crd_rep::kCode, uc_out_rep::kCode,
                               uc_stat_info::kCode, uc_lines_rep::kCode, uc_pp_rep::kCode,
                               uc_stb::kCode,      uc_close::kCode,   uc_gdi_stb::kCode};
// Error numbers with a meaning to the library (6 is an expired wait).
const uint32_t aErrors[] = {0, 0, 0, 0, 1, 6, 6, 14, 0xFFFFFFFF};

// A view without a base must be null throughout; otherwise the three pointers must be in order,
// and equal ones make an empty view.
bool view_sane(const buf_view& v) {
    if (!v.base) return !v.cur && !v.limit;
    return v.base <= v.cur && v.cur <= v.limit;
}

// Reads a view's bytes as a driver does; a view past the caller's memory trips ASan.
uint32_t touch(const uint8_t* p, const uint8_t* end) {
    // The sum exists only to force the reads; the caller stores it in the volatile sink so that
    // they are not optimized away.
    uint32_t sum = 0;
    for (; p && p < end; ++p) sum += *p;
    return sum;
}

// Plays the device behind the channel. dev_control first checks what the library hands over, then
// draws the answer from the input. fFailed and errFirst record the first refusal, which
// session::check_outcome later compares with what the channel reports.
class fuzz_driver : public dev_driver {
public:
    // Borrowed from the current fuzzer call, so it is valid only from start() to the end of that
    // input.
    FuzzedDataProvider* pIn = nullptr;
    int cOpen = 0, cClose = 0, cCalls = 0;
    bool fOpened = false;
    bool fFailed = false;  // a request failed or got a position the channel must refuse
    // Set at most once per input, since dev_control aborts when it is called after a failure.
    uint32_t errFirst = 0;
    volatile uint32_t sink = 0;

    // The same driver object serves every input, so whatever the last run counted or recorded must
    // be reset before the next handle opens.
    void start(FuzzedDataProvider& in) {
        pIn = &in;
        cOpen = cClose = cCalls = 0;
        fOpened = false;
        fFailed = false;
        errFirst = 0;
    }

    uint32_t dev_open() override {
        ++cOpen;
        // One draw in 16 refuses the open. An exhausted input yields the lowest value, 0, and so
        // refuses it as well.
        fOpened = pIn->ConsumeIntegralInRange<int>(0, 15) != 0;
        if (fOpened) return 0;
        // Setting the low bit keeps the error nonzero, because 0 would mean success: a drawn 0
        // becomes 1.
        return pIn->ConsumeIntegral<uint32_t>() | 1;
    }
    void dev_close() override { ++cClose; }

    uint32_t dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) override {
        ++cCalls;
        // After its first error the channel must not come back, even for a different kind of
        // request.
        check(!fFailed, "a driver request after the channel failed");
        // One block serves both directions, so the reply positions written below overwrite the
        // views the library passed in.
        check(in == out && cbIn == sizeof(drv_block) && cbOut == sizeof(drv_block), "request block");
        check(code == ioc_send_request || code == ioc_receive_reply || code == ioc_exchange, "control code");
        drv_block& blk = *static_cast<drv_block*>(in);
        // An exchange sets both flags, a send only fReq and a receive only fRep; the checks below
        // then require the unused half to be null.
        const bool fReq = code != ioc_receive_reply, fRep = code != ioc_send_request;
        check(view_sane(blk.reqRec) && view_sane(blk.reqData) && view_sane(blk.repRec) &&
                  view_sane(blk.repData),
              "a view out of order");
        if (fReq) {
            // The request record must be completely filled, and its length must agree with the
            // _size field in its own header.
            check(blk.reqRec.base && blk.reqRec.cur == blk.reqRec.limit &&
                      blk.reqRec.size() == reinterpret_cast<const uc*>(blk.reqRec.base)->_size,
                  "request record view");
            sink = touch(blk.reqRec.base, blk.reqRec.cur) + touch(blk.reqData.base, blk.reqData.cur);
        } else {
            check(!blk.reqRec.base && !blk.reqData.base, "a receive carries a request");
        }
        // The window for the reply record has the full kSize whatever was asked, and answer_record
        // relies on that. The data window may be absent, so only a send has a rule for it.
        if (fRep)
            check(blk.repRec.base && blk.repRec.capacity() == uc_buf::kSize, "reply record view");
        else
            check(!blk.repRec.base && !blk.repData.base, "a send carries a reply");

        // An empty input fails every request, so every operation ends.
        if (pIn->remaining_bytes() == 0) return fail(31);
        // One draw in 32 fails the request outright, before any reply byte is written.
        if (pIn->ConsumeIntegralInRange<int>(0, 31) == 0) return fail(pIn->ConsumeIntegral<uint32_t>() | 1);
        if (fRep) {
            answer_record(blk.repRec);
            answer_data(blk.repData);
        }
        // This is success even when answer_data has just reported a bad position: the channel has
        // to notice that itself and arrive at the code in errFirst.
        return 0;
    }

private:
    uint32_t fail(uint32_t err) {
        fFailed = true;
        errFirst = err;
        return err;
    }

    // Builds a reply as size at offset 0, type at 4 and error number at 8, with the body also
    // starting at 8. A body can be 40 bytes long, so kSize must be at least 48.
    void answer_record(buf_view& v) {
        uint8_t ab[uc_buf::kSize] = {};
        // Values below 0xF0 pick from the table, for example 10 % 9 = 1 gives uc_crd_rep::kCode;
        // the top 16 values send an arbitrary type code instead.
        const uint8_t pick = pIn->ConsumeIntegral<uint8_t>();
        const int32_t type = pick < 0xF0 ? aReplyTypes[pick % (sizeof aReplyTypes / sizeof aReplyTypes[0])]
                                         : pIn->ConsumeIntegral<int32_t>();
        const uc_type_info* info = uc_info(type);
        // A type without an entry gets size 8, which covers just the size and type fields.
        uint32_t size = info ? info->size : 8;
        // One draw in eight replaces the size with any 32-bit number, so the field may disagree
        // with the type or exceed the buffer.
        if (pIn->ConsumeIntegralInRange<int>(0, 7) == 0) size = pIn->ConsumeIntegral<uint32_t>();
        std::vector<uint8_t> body = pIn->ConsumeBytes<uint8_t>(pIn->ConsumeIntegralInRange<std::size_t>(0, 40));
        if (!body.empty()) std::memcpy(ab + 8, body.data(), body.size());
        uint32_t err = aErrors[pIn->ConsumeIntegralInRange<std::size_t>(0, sizeof aErrors / sizeof aErrors[0] - 1)];
        // The last table entry is a marker, not an answer: it is exchanged for an arbitrary number
        // from the input.
        if (err == 0xFFFFFFFF) err = pIn->ConsumeIntegral<uint32_t>();
        std::memcpy(ab, &size, 4);
        std::memcpy(ab + 4, &type, 4);
        // The error goes in after the body because both start at offset 8; the other way round the
        // body would overwrite it.
        std::memcpy(ab + 8, &err, 4);
        // The full capacity is copied whatever size claims, so bytes after the body arrive as
        // zeros.
        std::memcpy(v.base, ab, v.capacity());
    }

    void answer_data(buf_view& v) {
        const std::size_t cap = v.capacity();
        std::size_t n = 0;
        switch (pIn->ConsumeIntegralInRange<int>(0, 3)) {
            case 0: n = 0; break;
            case 1: n = cap; break;  // as long as the window allows
            default: n = pIn->ConsumeIntegralInRange<std::size_t>(0, cap); break;
        }
        const uint8_t fill = pIn->ConsumeIntegral<uint8_t>();
        // The fill must happen before v.base is changed below, while it still points at the
        // caller's window. Values wrap at 256: fill 250 puts 4 at index 10.
        for (std::size_t i = 0; i < n; ++i) v.base[i] = static_cast<uint8_t>(fill + i);

        // The position reported back: mostly where the data ends, sometimes
        // anywhere at all, sometimes with the base moved too.
        const uintptr_t base0 = reinterpret_cast<uintptr_t>(v.base);
        // Positions are computed as integers, since forming pointers outside the window would be
        // undefined behaviour.
        uintptr_t base = base0, cur = base0 + n;
        switch (pIn->ConsumeIntegralInRange<int>(0, 15)) {
            // With a capacity of 100 this lands between 64 below the base and 164 above it. A
            // negative offset wraps in the cast and the sum wraps back, giving an address below
            // the base; offsets 0 to 100 are acceptable.
            case 13: cur = base0 + static_cast<uintptr_t>(pIn->ConsumeIntegralInRange<int64_t>(-64, static_cast<int64_t>(cap) + 64)); break;
            case 14: cur = static_cast<uintptr_t>(pIn->ConsumeIntegral<uint64_t>()); break;
            case 15:
                // The base moves anywhere while cur stays within cap + 8 of it. Only the distance
                // is judged below, so a moved base alone is no reason for refusal.
                base = static_cast<uintptr_t>(pIn->ConsumeIntegral<uint64_t>());
                cur = base + pIn->ConsumeIntegralInRange<std::size_t>(0, cap + 8);
                break;
            default: break;
        }
        v.base = reinterpret_cast<uint8_t*>(base);
        v.cur = reinterpret_cast<uint8_t*>(cur);
        // The order test comes first because the unsigned difference would wrap when cur is below
        // base. With cap 100, a distance of 100 passes and 101 is refused.
        if (cur < base || cur - base > cap) {
            // The channel must refuse it with the invalid-data code.
            fFailed = true;
            errFirst = dev_err_invalid_data();
        }
    }
};

// trailer() draws an index from 0 to 3, so a new entry needs that bound raised as well.
const char* const aTrailers[] = {nullptr, "", "\n", "\r\n"};

// Draws operations and their arguments from the same input the driver answers from. It is built by
// aggregate initialization, so the order of these members must match the braces in the fuzzer
// entry.
struct session {
    FuzzedDataProvider& in;
    fuzz_driver& drv;
    gu_ctl& ctl;
    std::ostringstream trace;

    time_val ti() {
        // Braces evaluate left to right, so the first field is drawn before the second.
        return time_val{in.ConsumeIntegralInRange<uint32_t>(0, 3), in.ConsumeIntegralInRange<uint32_t>(0, 999999999)};
    }
    // The range reaches 31, one past the highest GPIB device address. iSa is drawn even when fSa
    // is false, so an address takes its draws in the same pattern either way.
    bus_addr addr() {
        bus_addr a;
        a.iPa = in.ConsumeIntegralInRange<int32_t>(0, 31);
        a.fSa = in.ConsumeBool();
        a.iSa = in.ConsumeIntegralInRange<int32_t>(0, 31);
        return a;
    }
    // The list may be empty, and nothing filters out duplicates.
    addr_list list() {
        addr_list l(in.ConsumeIntegralInRange<std::size_t>(0, 24));
        for (bus_addr& a : l) a = addr();
        return l;
    }
    // Zero and negative counts go to the library as they are; room() turns them into an empty
    // buffer, where any access hits a guard.
    int32_t count() { return in.ConsumeIntegralInRange<int32_t>(-2, 1100); }
    std::size_t room(int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }
    term_in tin() {
        term_in t;
        t.cEos = in.ConsumeIntegralInRange<uint32_t>(0, 3);
        t.fDelEnd = in.ConsumeBool();
        t.fEos7 = in.ConsumeBool();
        // Every slot is filled whatever cEos says, so unused ones hold arbitrary bytes.
        for (uint32_t& c : t.chEos) c = in.ConsumeIntegral<uint8_t>();
        return t;
    }
    term_out tout() {
        term_out t;
        t.chEos = in.ConsumeIntegral<uint8_t>();
        t.fEnd = in.ConsumeBool();
        t.fEoiEos = in.ConsumeBool();
        return t;
    }
    const char* trailer() { return aTrailers[in.ConsumeIntegralInRange<std::size_t>(0, 3)]; }

    // A read's outputs: the count within what was asked, the end mark one of the known ones.
    static void check_read(int32_t n, int32_t max, int32_t term) {
        // A negative max counts as 0, so a request for -2 bytes must report exactly 0.
        check(n >= 0 && n <= (max > 0 ? max : 0), "a read count outside what was asked");
        // Callers preset term to -1, so a read that leaves it alone passes.
        check(term == -1 || term == ' ' || term == 'e' || term == 'E', "an end mark out of the set");
    }

    // Return values are ignored here because check_outcome reads the status that the controller
    // keeps.
    void run_one(int op) {
        switch (op) {
            case 0: ctl.open(in.ConsumeBool(), addr()); break;
            case 1: ctl.close(); break;
            case 2: ctl.ifc(ti()); break;
            case 3: ctl.ifc(); break;
            case 4: ctl.ren(in.ConsumeBool()); break;
            case 5: ctl.ren_off(); break;
            case 6: ctl.wait(in.ConsumeIntegral<uint32_t>(), ti(), in.ConsumeBool()); break;
            case 7: {
                // A heap word between guards shows a write wider than four bytes, which a local
                // might hide. The 64-byte guard keeps the vector's alignment, which the cast
                // needs.
                guarded g(4);
                ctl.iblines(*reinterpret_cast<uint32_t*>(g.data()));
                break;
            }
            case 8: {
                guarded g(1);
                ctl.ppoll(*g.data(), ti());
                break;
            }
            case 9: {
                guarded g(4);
                ctl.ppoll(in.ConsumeBool() ? reinterpret_cast<uint32_t*>(g.data()) : nullptr, ti());
                break;
            }
            case 10: ctl.take_control(in.ConsumeBool()); break;
            case 11: ctl.go_to_standby(); break;
            case 12: ctl.set_ist(in.ConsumeBool()); break;
            case 13: ctl.request_19(); break;
            case 14: ctl.local_ppc(in.ConsumeIntegral<uint32_t>()); break;
            case 15: {
                uint32_t caps = 0;
                ctl.line_caps(caps);
                ctl.set_bus_timing(1, 2, ti());
                break;
            }
            case 16: {
                int32_t n = count();
                guarded g(room(n));
                ctl.cmd(in.ConsumeBool() ? g.data() : nullptr, n, ti());
                break;
            }
            case 17: {
                int32_t n = count();
                // Outgoing data is the constructor's 0xCB fill; what varies is the length.
                guarded g(room(n));
                term_out to = tout();
                ctl.cwr(g.data(), n, ti(), in.ConsumeBool() ? &to : nullptr);
                break;
            }
            case 18: {
                int32_t n = count(), n2 = in.ConsumeIntegralInRange<int32_t>(-1, 600);
                // Each part has its own guards, so running from the first buffer into the second
                // is caught.
                guarded g(room(n)), g2(room(n2));
                term_out to = tout();
                ctl.cwr(g.data(), n, g2.data(), n2, ti(), &to);
                break;
            }
            case 19: {
                int32_t n = count();
                guarded g(room(n));
                ctl.cwr(g.data(), n, trailer(), tout(), ti());
                break;
            }
            case 20: {
                int32_t n = count();
                guarded g(room(n));
                ctl.send(addr(), g.data(), n, trailer(), tout(), ti());
                break;
            }
            case 21: {
                int32_t n = count();
                guarded g(room(n));
                addr_list l = list();
                ctl.send(l, g.data(), n, trailer(), tout(), ti());
                break;
            }
            case 22: ctl.send(addr(), "F0R7Z0P0Q0X", trailer(), tout(), ti()); break;
            case 23: ctl.address_listeners(list(), ti()); break;
            case 24: {
                int32_t max = count(), term = -1;
                guarded g(room(max));
                uint8_t* p = in.ConsumeBool() ? g.data() : nullptr;
                int32_t n = ctl.crd(p, max, ti(), tin(), &term);
                // Without a buffer nothing can be delivered, so a null p lowers the allowed count
                // to 0.
                check_read(n, p ? max : 0, term);
                break;
            }
            case 25: {
                // n is the room on entry and the bytes read on return, so max keeps the original
                // request for the check.
                int32_t max = count(), n = max, term = -1;
                guarded g(room(max));
                ctl.crd(g.data(), n, tin(), ti(), &term);
                check_read(n, max, term);
                break;
            }
            case 26: {
                int32_t max = count(), n = max, term = -1;
                guarded g(room(max));
                ctl.receive(g.data(), n, addr(), tin(), ti(), &term);
                check_read(n, max, term);
                break;
            }
            case 27: ctl.address_talker(addr(), ti()); break;
            case 28: ctl.clear_list(list(), ti()); break;
            case 29: ctl.clear(addr(), ti()); break;
            case 30: ctl.clear_all(ti()); break;
            case 31: ctl.local_list(list(), ti()); break;
            case 32: ctl.remote_list(list(), ti()); break;
            case 33: ctl.lockout_list(list(), ti()); break;
            case 34: ctl.lockout_all(ti()); break;
            case 35: ctl.ppc(addr(), in.ConsumeIntegral<int32_t>(), in.ConsumeIntegral<int32_t>(), ti()); break;
            case 36: ctl.ppd_list(list(), ti()); break;
            case 37: ctl.ppu_all(ti()); break;
            case 38: ctl.trigger_list(list(), ti()); break;
            case 39: ctl.reset_sys(list(), ti()); break;
            case 40: {
                guarded g(1);
                ctl.spoll(*g.data(), addr(), ti());
                break;
            }
            case 41: {
                stb_list stbs;
                addr_list l = list();
                ctl.spoll_all(stbs, l, ti());
                check(stbs.size() <= l.size(), "more status bytes than devices");
                break;
            }
            case 42: {
                guarded g(1);
                // SIZE_MAX marks a position that was not written and is accepted below, as is one
                // equal to the list's size.
                std::size_t pos = SIZE_MAX;
                addr_list l = list();
                ctl.find_rqs(*g.data(), pos, l, ti());
                check(pos == SIZE_MAX || pos <= l.size(), "a requester position past the list");
                break;
            }
            case 43: {
                addr_list found;
                // The list is kept to three entries because the result may hold 32 addresses for
                // each, 96 at most.
                addr_list l(in.ConsumeIntegralInRange<std::size_t>(0, 3));
                for (bus_addr& a : l) a = addr();
                ctl.find_listeners(found, l, ti(), ti());
                check(found.size() <= l.size() * 32, "more listeners than addresses probed");
                break;
            }
            case 44: ctl.pass_control(addr(), ti()); break;
            case 45: {
                uc_ren req;
                req.fSet = in.ConsumeBool();
                ctl.transact(req);
                break;
            }
            // The setting lasts over later operations until this case is drawn again.
            case 46: ctl.set_trace(in.ConsumeBool() ? &trace : nullptr); break;
            default: break;
        }
    }
    // Cases run from 0 to 46 and the loop draws up to cOps - 1, so a new case is reached only when
    // this is raised.
    static constexpr int cOps = 47;

    // What every operation must leave, whatever the driver said.
    void check_outcome(bool wasBad, int callsBefore) {
        check(ctl.kind >= gu_stat::kGood && ctl.kind <= gu_stat::kBad, "a status kind out of range");
        if (ctl.good()) {
            check(ctl.text == nullptr, "a good status with a text");
        } else if (std::strcmp(ctl.text, "gu_c") == 0) {
            // A check number added to the library must be listed here too, or the run aborts on
            // it.
            const int32_t known[] = {155, 788, 901, 902, 903, 904, 905};
            bool fKnown = false;
            for (int32_t k : known) fKnown = fKnown || ctl.number == k;
            check(fKnown, "a check number that no check has");
        } else if (std::strcmp(ctl.text, "bus error no") == 0) {
            check(ctl.number != 0, "a bus error without a number");
        } else {
            check(std::strcmp(ctl.text, "error no") == 0 && ctl.number == 14, "an unknown failure text");
        }
        // This holds for every operation, open and close included: none may clear the bad state or
        // cause a driver request.
        if (wasBad) {
            check(ctl.kind == gu_stat::kBad, "a bad status did not stick");
            check(drv.cCalls == callsBefore, "a bad controller reached the driver");
        }
        // There is no channel after a refused open, so the checks below must allow for null.
        const channel* ch = ctl.chan();
        if (ch && ch->failed()) {
            check(ctl.kind == gu_stat::kBad, "a channel failure left the controller usable");
            check(ch->kind == gu_stat::kFail && std::strcmp(ch->text, "DeviceIoControl() failed") == 0,
                  "a channel failure's text");
            // The channel keeps the number signed; the cast compares bit patterns, so an error
            // such as 0x80000001 still matches.
            check(static_cast<uint32_t>(ch->number) == drv.errFirst, "a channel lost its first error");
        }
        // The converse of the check above: once the driver has recorded a failure, the channel
        // must show one.
        if (ch && !ch->failed()) check(!drv.fFailed, "a refused reply position was taken");
        if (ctl.kind == gu_stat::kBad) check(!ch || ch->failed(), "bad without a channel failure");
        // Emptied after each operation so that the text does not pile up over the run.
        trace.str("");
    }
};

fuzz_driver theDriver;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Registered once, on the first input, and kept for the life of the process; that is why the
    // driver it points to is global and reset by start().
    static dev_serving serve("fuzz\\gco\\0", &theDriver);
    check(serve.ok(), "serving the fuzz path");
    FuzzedDataProvider in(data, size);
    // This must precede the handle, whose construction already calls dev_open and draws from the
    // input.
    theDriver.start(in);
    {
        // The handle lives in its own block so that its destructor has closed the device before
        // the counts are compared.
        gu_handle h("k:fuzz");
        check(h.ctl() != nullptr, "no controller");
        if (h.failed()) {
            // A refused open still provides a controller, but one without a channel; the loop
            // below runs operations on it all the same.
            check(h.kind == gu_stat::kFail && h.number == 821 && !h.ctl()->chan(), "a refused open");
        }
        session s{in, theDriver, *h.ctl(), {}};
        // At most 48 operations run, fewer if the input is used up first.
        for (int i = 0; i < 48 && in.remaining_bytes() > 0; ++i) {
            // Both values must be taken before the operation, since check_outcome judges the
            // change it made.
            const bool wasBad = s.ctl.kind == gu_stat::kBad;
            const int callsBefore = theDriver.cCalls;
            s.run_one(in.ConsumeIntegralInRange<int>(0, session::cOps - 1));
            s.check_outcome(wasBad, callsBefore);
        }
    }
    // A refused open must not be followed by a close, and no operation, not even ctl.open, may
    // open the device a second time.
    check(theDriver.cOpen == 1 && theDriver.cClose == (theDriver.fOpened ? 1 : 0),
          "the device is opened once and closed once if it opened");
    return 0;
}
