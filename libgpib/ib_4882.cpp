// The 488.2 calls: a board descriptor and 488.2 addresses or lists of them.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "gpib/ib.h"
#include "ib_core.h"
#include "ieee488.h"

namespace {
// 31 primary addresses times 32 forms of each (no secondary, or one of 31 secondaries) gives 992.
// The limit counts entries, so duplicates use it up too.
constexpr std::size_t kListMax = 31 * 32;

// Primary 0 to 30, with either no secondary (0) or a secondary in its command-byte form, 0x60 to
// 0x7e. 0x7f is refused because it is the unlisten or untalk pattern's low bits and not a
// secondary address.
bool addr_ok(Addr4882_t a) {
    const int pad = GetPAD(a);
    const int sad = GetSAD(a);
    return pad <= 30 && (sad == 0 || (sad >= 0x60 && sad <= 0x7e));
}

// Turns a packed address into the controller's form, where a secondary runs from 0 to 30: 0x65
// becomes 5. The flag is needed because 0x60 becomes 0, a real secondary that must stay distinct
// from none. The address must have passed addr_ok first, since nothing is checked here.
bus_addr to_bus(Addr4882_t a) {
    const int sad = GetSAD(a);
    return bus_addr{GetPAD(a), sad != 0, sad != 0 ? sad - 0x60 : 0};
}

// A call on a board: the session, its controller, or a failure already set.
struct board_call {
    // Declared ahead of c, because c is obtained from the session and points to nothing without
    // it.
    ib_session s;
    gu_ctl* c = nullptr;
    // c stays null when the session refuses the descriptor. Callers therefore test ok() before
    // touching c or the board, yet call finish() on both paths so that the refusal is reported
    // too.
    explicit board_call(int board) : s(board) {
        if (s.own_board_only()) c = s.ctl();
    }
    bool ok() const { return c != nullptr; }
    // Replaces the whole result, count included. A caller that wants a count alongside an error
    // has to set it after this call, as FindLstn and FindRQS do.
    void fail(int err) { s.result() = ib_error(err); }
    // Folds the controller's status; CMPL when it is good.
    bool take() {
        // On failure the completion and controller-in-charge bits are left out, and callers use
        // the false return to keep from writing their output arguments.
        if (!ib_take(*c, s.result())) return false;
        s.result().sta |= CMPL | CIC;
        return true;
    }
    void finish() { s.finish(); }
};

// Copies a NOADDR-ended list into the board's reserved list; EARG for a bad
// address or a list longer than the bus can hold.
bool take_list(board_call& b, const Addr4882_t* list, addr_list& out, bool fEmptyOk) {
    // The list belongs to the board and outlives the call, so entries left by an earlier call have
    // to go before new ones are added.
    out.clear();
    if (!list) {
        b.fail(EARG);
        return false;
    }
    for (std::size_t i = 0; list[i] != NOADDR; ++i) {
        // The bound is tested before the address. A list of exactly 992 entries passes, because
        // its NOADDR at index 992 ends the loop first; any other value there is EARG. This also
        // bounds the reading of a list that lacks its NOADDR.
        if (i == kListMax || !addr_ok(list[i])) {
            b.fail(EARG);
            return false;
        }
        out.push_back(to_bus(list[i]));
    }
    // Callers pass fEmptyOk where an empty list has a meaning of its own, such as clearing the
    // whole bus; elsewhere there would be nobody to act on.
    if (out.empty() && !fEmptyOk) {
        b.fail(EARG);
        return false;
    }
    return true;
}

// Builds the read's stop condition. STOPend adds no stop character; any other value becomes the
// single one, so 10 stops the read at a newline. Callers have already limited the value to 0 to
// 255, so the mask loses nothing.
term_in stop_term(int termination) {
    term_in tin;
    tin.fDelEnd = 1;
    if (termination != STOPend) {
        tin.cEos = 1;
        tin.chEos[0] = static_cast<uint32_t>(termination & 0xff);
        tin.fEos7 = 0;
    }
    return tin;
}

// The accepted modes map to two independent choices in the senders: NLend adds a newline, and
// everything but NULLend sends END. DABend is thus END on the last data byte, and NLend is a
// newline with END.
bool eot_ok(int mode) { return mode == NULLend || mode == DABend || mode == NLend; }

// Shared body of both spellings of the serial poll. Status bytes are gathered in the board's own
// vector and then widened to short for the caller.
void poll_all(int board, const Addr4882_t* list, short* results) {
    board_call b(board);
    if (b.ok() && take_list(b, list, b.s.board().lstA, false)) {
        if (!results) b.fail(EARG);
        else {
            ib_board& bd = b.s.board();
            bd.stbs.clear();
            b.c->spoll_all(bd.stbs, bd.lstA, b.s.ti());
            // Runs before the status is examined, so bytes gathered ahead of a failure still reach
            // the caller. With two bytes in stbs, results[0] and results[1] are written, the rest
            // stay as they were, and the count is 2.
            for (std::size_t i = 0; i < bd.stbs.size(); ++i) results[i] = bd.stbs[i];
            const bool fOk = b.take();
            // On a failure the count is the entry that failed.
            b.s.result().cnt = static_cast<long>(bd.stbs.size());
            (void)fOk;
        }
    }
    b.finish();
}

// Common frame for calls that hand a whole list to one controller method. The method's return
// value is ignored because take() reads the outcome from the controller itself.
void list_op(int board, const Addr4882_t* list, bool fEmptyOk,
             gu_ctl& (gu_ctl::*op)(const addr_list&, const time_val&)) {
    board_call b(board);
    if (b.ok() && take_list(b, list, b.s.board().lstA, fEmptyOk)) {
        (b.c->*op)(b.s.board().lstA, b.s.ti());
        b.take();
    }
    b.finish();
}
}  // namespace

extern "C" {

GPIB_API void GPIB_CALL AllSpoll(int board_desc, const Addr4882_t addressList[], short resultList[]) {
    poll_all(board_desc, addressList, resultList);
}

GPIB_API void GPIB_CALL AllSPoll(int board_desc, const Addr4882_t addressList[], short resultList[]) {
    poll_all(board_desc, addressList, resultList);
}

GPIB_API void GPIB_CALL DevClear(int board_desc, Addr4882_t address) {
    board_call b(board_desc);
    if (b.ok()) {
        // NOADDR is tested first because here it is a request to clear every device, not a bad
        // address.
        if (address == NOADDR) b.c->clear_all(b.s.ti());
        else if (addr_ok(address)) b.c->clear(to_bus(address), b.s.ti());
        else b.fail(EARG);
        // After EARG no bus operation was started, so there is no controller status to fold in.
        if (!b.s.failed()) b.take();
    }
    b.finish();
}

GPIB_API void GPIB_CALL DevClearList(int board_desc, const Addr4882_t addressList[]) {
    board_call b(board_desc);
    if (b.ok() && take_list(b, addressList, b.s.board().lstA, true)) {
        if (b.s.board().lstA.empty()) b.c->clear_all(b.s.ti());
        else b.c->clear_list(b.s.board().lstA, b.s.ti());
        b.take();
    }
    b.finish();
}

GPIB_API void GPIB_CALL EnableLocal(int board_desc, const Addr4882_t addressList[]) {
    board_call b(board_desc);
    if (b.ok() && take_list(b, addressList, b.s.board().lstA, true)) {
        // No addresses: the whole bus goes to local with REN released.
        if (b.s.board().lstA.empty()) {
            b.c->ren(false);
            // The board's record of REN changes once the controller has confirmed the release.
            // Returning listed devices to local leaves both the line and the record alone.
            if (b.take()) b.s.board().fRen = false;
        } else {
            b.c->local_list(b.s.board().lstA, b.s.ti());
            b.take();
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL EnableRemote(int board_desc, const Addr4882_t addressList[]) {
    board_call b(board_desc);
    if (b.ok() && take_list(b, addressList, b.s.board().lstA, true)) {
        b.c->ren(true);
        // Recorded straight after REN is asserted, not at the end: if addressing the list then
        // fails, the line is still asserted and the record must say so.
        if (b.c->good()) b.s.board().fRen = true;
        // Skipped after a REN failure, so take() reports that first error. An empty list asserts
        // REN and addresses nobody.
        if (b.c->good() && !b.s.board().lstA.empty()) b.c->remote_list(b.s.board().lstA, b.s.ti());
        b.take();
    }
    b.finish();
}

GPIB_API void GPIB_CALL FindLstn(int board_desc, const Addr4882_t padList[], Addr4882_t resultList[],
                                 int maxNumResults) {
    board_call b(board_desc);
    if (b.ok() && take_list(b, padList, b.s.board().lstA, false)) {
        ib_board& bd = b.s.board();
        bool fPadsOnly = true;
        // Any entry with a secondary address makes the whole list EARG, since the caller supplies
        // primaries to search.
        for (const bus_addr& a : bd.lstA) fPadsOnly = fPadsOnly && !a.fSa;
        if (!resultList || maxNumResults < 0 || !fPadsOnly) b.fail(EARG);
        else {
            bd.lstB.clear();
            b.c->find_listeners(bd.lstB, bd.lstA, time_val{0, 1500}, b.s.ti());
            if (b.take()) {
                const std::size_t n = bd.lstB.size();
                // A negative maximum was refused above, so the cast cannot turn it into a huge
                // limit. Secondaries get 0x60 added back, the reverse of to_bus.
                for (std::size_t i = 0; i < n && i < static_cast<std::size_t>(maxNumResults); ++i)
                    resultList[i] = MakeAddr(bd.lstB[i].iPa, bd.lstB[i].fSa ? bd.lstB[i].iSa + 0x60 : 0);
                // Five listeners with room for three: the first three are stored, the error is
                // ETAB and the count is 3. The count is set afterwards because fail() replaces the
                // result.
                if (n > static_cast<std::size_t>(maxNumResults)) b.fail(ETAB);
                b.s.result().cnt = static_cast<long>(n < static_cast<std::size_t>(maxNumResults)
                                                         ? n : static_cast<std::size_t>(maxNumResults));
            }
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL FindRQS(int board_desc, const Addr4882_t addressList[], short* result) {
    board_call b(board_desc);
    if (b.ok() && take_list(b, addressList, b.s.board().lstA, false)) {
        uint8_t stb = 0;
        std::size_t pos = 0;
        b.c->find_rqs(stb, pos, b.s.board().lstA, b.s.ti());
        if (b.take()) {
            // The status byte is optional, and it is stored before the check for a requester, so
            // it is written even when the call ends in ETAB.
            if (result) *result = stb;
            // A zero-based index into the list: if the second device requests service, the count
            // is 1. A position at or past the list's size means nobody did.
            b.s.result().cnt = static_cast<long>(pos);
            // Nobody in the list requests service.
            if (pos >= b.s.board().lstA.size()) b.fail(ETAB), b.s.result().cnt = static_cast<long>(pos);
        } else {
            b.s.result().cnt = static_cast<long>(pos);
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL PassControl(int board_desc, Addr4882_t address) {
    board_call b(board_desc);
    if (b.ok()) {
        if (!addr_ok(address)) b.fail(EARG);
        else {
            b.c->pass_control(to_bus(address), b.s.ti());
            // take() is bypassed because it would add CIC, and a board that has just passed
            // control is no longer in charge.
            if (ib_take(*b.c, b.s.result())) b.s.result().sta |= CMPL;
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL PPoll(int board_desc, short* result) {
    board_call b(board_desc);
    if (b.ok()) {
        uint8_t ppr = 0;
        b.c->ppoll(ppr, b.s.ti());
        // A null result is allowed here: the poll still runs and its byte is dropped.
        if (b.take() && result) *result = ppr;
    }
    b.finish();
}

GPIB_API void GPIB_CALL PPollConfig(int board_desc, Addr4882_t address, int dataLine, int lineSense) {
    board_call b(board_desc);
    if (b.ok()) {
        if (!addr_ok(address) || dataLine < 1 || dataLine > 8 || (lineSense != 0 && lineSense != 1))
            b.fail(EARG);
        else {
            b.c->ppc(to_bus(address), dataLine - 1, lineSense, b.s.ti());
            b.take();
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL PPollUnconfig(int board_desc, const Addr4882_t addressList[]) {
    board_call b(board_desc);
    if (b.ok() && take_list(b, addressList, b.s.board().lstA, true)) {
        if (b.s.board().lstA.empty()) b.c->ppu_all(b.s.ti());
        else b.c->ppd_list(b.s.board().lstA, b.s.ti());
        b.take();
    }
    b.finish();
}

// Reads without addressing anyone; the talker must have been set up beforehand, for instance by
// ReceiveSetup.
GPIB_API void GPIB_CALL RcvRespMsg(int board_desc, void* buffer, long count, int termination) {
    board_call b(board_desc);
    if (b.ok()) {
        // long may be wider than 32 bits, so the upper limit keeps the later cast exact. A null
        // buffer is accepted when count is 0.
        if (count < 0 || count > INT32_MAX || (count > 0 && !buffer) ||
            (termination != STOPend && (termination < 0 || termination > 255)))
            b.fail(EARG);
        else {
            // Starts as a blank so that a read which reports no reason for ending is not mistaken
            // for one ended by END.
            int32_t term = ' ';
            const int32_t n = b.c->crd(buffer, static_cast<int32_t>(count), b.s.ti(), stop_term(termination), &term);
            b.s.result().cnt = n;
            if (b.take() && (term == 'E' || term == 'e')) b.s.result().sta |= END;
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL ReadStatusByte(int board_desc, Addr4882_t address, short* result) {
    board_call b(board_desc);
    if (b.ok()) {
        // Unlike PPoll, a null result is an error here, and it is found before the device is
        // polled.
        if (!addr_ok(address) || !result) b.fail(EARG);
        else {
            uint8_t stb = 0;
            b.c->spoll(stb, to_bus(address), b.s.ti());
            if (b.take()) {
                *result = stb;
                b.s.result().cnt = 1;
            }
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL Receive(int board_desc, Addr4882_t address, void* buffer, long count,
                                int termination) {
    board_call b(board_desc);
    if (b.ok()) {
        if (!addr_ok(address) || count < 0 || count > INT32_MAX || (count > 0 && !buffer) ||
            (termination != STOPend && (termination < 0 || termination > 255)))
            b.fail(EARG);
        else {
            // n carries the buffer's capacity into the read, and the count is taken from it
            // afterwards.
            int32_t n = static_cast<int32_t>(count);
            int32_t term = ' ';
            b.c->receive(buffer, n, to_bus(address), stop_term(termination), b.s.ti(), &term);
            b.s.result().cnt = n;
            if (b.take() && (term == 'E' || term == 'e')) b.s.result().sta |= END;
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL ReceiveSetup(int board_desc, Addr4882_t address) {
    board_call b(board_desc);
    if (b.ok()) {
        if (!addr_ok(address)) b.fail(EARG);
        else {
            b.c->address_talker(to_bus(address), b.s.ti());
            b.take();
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL ResetSys(int board_desc, const Addr4882_t addressList[]) {
    list_op(board_desc, addressList, false, &gu_ctl::reset_sys);
}

GPIB_API void GPIB_CALL Send(int board_desc, Addr4882_t address, const void* buffer, long count,
                             int eot_mode) {
    board_call b(board_desc);
    if (b.ok()) {
        if (!addr_ok(address) || count < 0 || count > INT32_MAX || (count > 0 && !buffer) ||
            !eot_ok(eot_mode))
            b.fail(EARG);
        else {
            int32_t n = static_cast<int32_t>(count);
            b.c->send(to_bus(address), buffer, n, eot_mode == NLend ? "\n" : nullptr,
                      term_out().set_end(eot_mode != NULLend), b.s.ti());
            b.s.result().cnt = n;
            b.take();
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL SendCmds(int board_desc, const void* cmds, long count) {
    board_call b(board_desc);
    if (b.ok()) {
        if (count < 0 || count > INT32_MAX || (count > 0 && !cmds)) b.fail(EARG);
        else {
            b.s.result().cnt = b.c->cmd(cmds, static_cast<int32_t>(count), b.s.ti());
            b.take();
        }
    }
    b.finish();
}

// No address is given to cwr, so the listeners must be addressed first, as SendSetup does. The
// newline for NLend travels as a separate one-byte tail, which leaves the caller's buffer
// untouched.
GPIB_API void GPIB_CALL SendDataBytes(int board_desc, const void* buffer, long count, int eotmode) {
    board_call b(board_desc);
    if (b.ok()) {
        if (count < 0 || count > INT32_MAX || (count > 0 && !buffer) || !eot_ok(eotmode)) b.fail(EARG);
        else {
            const term_out to = term_out().set_end(eotmode != NULLend);
            b.s.result().cnt = b.c->cwr(buffer, static_cast<int32_t>(count), eotmode == NLend ? "\n" : nullptr,
                                        eotmode == NLend ? 1 : 0, b.s.ti(), &to);
            b.take();
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL SendIFC(int board_desc) {
    board_call b(board_desc);
    if (b.ok()) {
        b.c->ifc();
        b.take();
    }
    b.finish();
}

GPIB_API void GPIB_CALL SendLLO(int board_desc) {
    board_call b(board_desc);
    if (b.ok()) {
        b.c->lockout_all(b.s.ti());
        b.take();
    }
    b.finish();
}

GPIB_API void GPIB_CALL SendList(int board_desc, const Addr4882_t addressList[], const void* buffer,
                                 long count, int eotmode) {
    board_call b(board_desc);
    if (b.ok() && take_list(b, addressList, b.s.board().lstA, false)) {
        if (count < 0 || count > INT32_MAX || (count > 0 && !buffer) || !eot_ok(eotmode)) b.fail(EARG);
        else {
            int32_t n = static_cast<int32_t>(count);
            b.c->send(b.s.board().lstA, buffer, n, eotmode == NLend ? "\n" : nullptr,
                      term_out().set_end(eotmode != NULLend), b.s.ti());
            b.s.result().cnt = n;
            b.take();
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL SendSetup(int board_desc, const Addr4882_t addressList[]) {
    list_op(board_desc, addressList, false, &gu_ctl::address_listeners);
}

GPIB_API void GPIB_CALL SetRWLS(int board_desc, const Addr4882_t addressList[]) {
    list_op(board_desc, addressList, false, &gu_ctl::lockout_list);
}

GPIB_API void GPIB_CALL TestSRQ(int board_desc, short* result) {
    board_call b(board_desc);
    if (b.ok()) {
        if (!result) b.fail(EARG);
        else {
            b.c->wait(0x100, time_val{0, 0}, false);
            // Read before the reset below, which would otherwise make a wait that ran out look
            // like a request for service.
            const bool fSrq = b.c->good();
            // Error 6 is the wait running out, which here just means no request is pending.
            // Clearing it lets take() succeed and store 0; any other error stays and is reported.
            if (b.c->bus_err() == 6) b.c->reset();
            if (b.take()) *result = fSrq ? 1 : 0;
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL TestSys(int board_desc, const Addr4882_t addressList[], short resultList[]) {
    board_call b(board_desc);
    if (b.ok() && take_list(b, addressList, b.s.board().lstA, false)) {
        if (!resultList) b.fail(EARG);
        else {
            // Each device runs its self-test (*TST?); the count is how many failed it.
            long cFailed = 0;
            const addr_list& l = b.s.board().lstA;
            for (std::size_t i = 0; i < l.size(); ++i) {
                b.c->send(l[i], "*TST?", "\n", term_out().set_end(true), b.s.ti());
                char ab[32];
                // Set anew for each device because the read changes it. One byte is held back for
                // the terminator, so a reply is cut at 31 characters.
                int32_t n = sizeof ab - 1;
                if (b.c->good()) b.c->receive(ab, n, l[i], term_in(), b.s.ti());
                // The first bus failure ends the run; later entries of resultList keep their old
                // values.
                if (!b.c->good()) break;
                ab[n] = 0;
                // Parsing stops at the first character that is not part of the number, so "2\n"
                // gives 2 and counts as one failed device.
                resultList[i] = static_cast<short>(std::strtol(ab, nullptr, 10));
                if (resultList[i] != 0) ++cFailed;
            }
            if (b.take()) b.s.result().cnt = cFailed;
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL Trigger(int board_desc, Addr4882_t address) {
    board_call b(board_desc);
    if (b.ok()) {
        if (address != NOADDR && !addr_ok(address)) b.fail(EARG);
        else {
            // Addressing bytes are placed ahead of the trigger command in one buffer, since a
            // trigger acts on the devices that are listeners when it arrives.
            cmd_buf cb(b.c->addrOwn);
            // No address: the listeners addressed already are triggered.
            if (address == NOADDR) cb.command(chGet);
            else cb.dev_listens(to_bus(address)).command(chGet);
            b.c->cmd(cb.data(), cb.len(), b.s.ti());
            b.take();
        }
    }
    b.finish();
}

GPIB_API void GPIB_CALL TriggerList(int board_desc, const Addr4882_t addressList[]) {
    board_call b(board_desc);
    if (b.ok() && take_list(b, addressList, b.s.board().lstA, true)) {
        if (b.s.board().lstA.empty()) {
            // cmd takes a pointer to bytes, so the single command needs a variable to live in.
            const uint8_t get = chGet;
            b.c->cmd(&get, 1, b.s.ti());
        } else {
            b.c->trigger_list(b.s.board().lstA, b.s.ti());
        }
        b.take();
    }
    b.finish();
}

GPIB_API void GPIB_CALL WaitSRQ(int board_desc, short* result) {
    board_call b(board_desc);
    if (b.ok()) {
        if (!result) b.fail(EARG);
        else {
            b.c->wait(0x100, b.s.ti(), false);
            const bool fSrq = b.c->good();
            if (b.c->bus_err() == 6) {
                b.c->reset();
                // The reset has dropped the controller's error, so the time-out is recorded here
                // by hand. Unlike TestSRQ, running out of time is reported, along with a result of
                // 0.
                b.s.result().sta |= TIMO;
            }
            if (b.take()) *result = fSrq ? 1 : 0;
        }
    }
    b.finish();
}

}  // extern "C"
