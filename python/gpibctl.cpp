// The Python module gpibctl: the controller's operations with bytes in and
// out, time limits in seconds, and failures raised as gpibctl.Error.
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gpibctl_sim.h"
#include "gu_c.h"

namespace py = pybind11;

namespace {

// The secondary address the listener search's result and the serial polls
// use; addresses beyond it are refused before anything reaches the bus.
constexpr int32_t iAddrMax = 30;
// Seconds, used where a script leaves the timeout out. Passing None is something else: to_time
// turns that into the longest limit.
constexpr double kDefaultTimeout = 10.0;
// Seconds as well: to_time makes 0.001 into 0 s and 1000000 ns.
constexpr double kDefaultSettle = 0.001;
// The largest count an int32_t holds, the type in which read_into hands its count to the driver
// call.
constexpr int32_t kReadMax = 0x7FFFFFFF;

// Scripts can call this with any number, so an unknown kind gives "?" instead of an error.
const char* kind_word(int32_t kind) {
    switch (kind) {
        case gu_stat::kGood: return "good";
        case gu_stat::kFail: return "fail";
        case gu_stat::kBad: return "bad";
        default: return "?";
    }
}

// The status line and its meaning in words; iface names the interface
// where the meaning is about one.
std::string stat_line(const gu_stat& st, const char* iface = nullptr) {
    // The explanation is written through a stream and returned as a string of its own, so iface is
    // needed only during the call.
    std::ostringstream os;
    os << gu_explain(st, iface);
    return os.str();
}

// A number means nothing without its text: 6 under "bus error no" is a driver error, while the
// same 6 under a source name would be a line. Both must match, and a null text matches nothing,
// which also keeps it away from strcmp.
bool is_code(const gu_stat& st, const char* text, int32_t number) {
    return st.text && std::strcmp(st.text, text) == 0 && st.number == number;
}

// The subclass of gpibctl.Error for the kinds a script handles on its own.
const char* error_class(const gu_stat& st) {
    // The same numbers as ENOL, EARG and EABO in gpib_user.h.
    constexpr int32_t errNoListener = 2, errArgument = 4, errTimeout = 6;
    // These are the line numbers that the library's own argument checks report together with the
    // text "gu_c". They must stay equal to what those checks report; a check reported under
    // another number is raised as a plain Error.
    constexpr int32_t lineBadCount = 901, lineCmdOverflow = 902;
    if (is_code(st, "bus error no", errTimeout)) return "Timeout";
    if (is_code(st, "bus error no", errNoListener)) return "NoListener";
    if (is_code(st, "bus error no", errArgument) || is_code(st, "gu_c", lineBadCount) ||
        is_code(st, "gu_c", lineCmdOverflow))
        return "BadArgument";
    // Whatever has no class of its own ends here. Each name returned by this function must be a
    // class defined in kErrorClass, because raise_stat looks it up by that name.
    return "Error";
}

// Raises gpibctl.Error (or the subclass of its kind) for st; extra carries
// what the operation got before it failed (bytes read, or a count written),
// or None.
[[noreturn]] void raise_stat(const gu_stat& st, const std::string& line, py::object extra = py::none()) {
    // The class is fetched from the module by name at the time of raising. This and the lines
    // below work on Python objects, so callers must hold the GIL again and have left their
    // unlocked block.
    py::object cls = py::module_::import("gpibctl").attr(error_class(st));
    // The order of the arguments is that of Error.__init__ in kErrorClass; change both together. A
    // null text is passed as an empty string.
    py::object e = cls(st.kind, st.text ? st.text : "", st.number, line, extra, gu_meaning(st));
    // PyErr_SetObject takes its own references, so cls and e may go when the throw unwinds.
    // error_already_set then picks up the pending Python exception and carries it through the C++
    // frames.
    PyErr_SetObject(cls.ptr(), e.ptr());
    throw py::error_already_set();
}

// ---- conversions from Python values --------------------------------------

// Seconds as a float; None or infinity is the longest limit the driver takes.
time_val to_time(const py::object& o) {
    // The largest whole number of seconds the 32-bit field holds.
    if (o.is_none()) return time_val{0xFFFFFFFFu, 0};
    // Python's float conversion would parse text such as "10", so strings and bytes are turned
    // away before it.
    if (py::isinstance<py::str>(o) || py::isinstance<py::bytes>(o))
        throw py::type_error("a time limit is a number of seconds");
    double t = py::float_(o);
    // NaN needs its own test, because it compares false with everything and would pass t < 0.
    if (std::isnan(t) || t < 0) throw py::value_error("a time limit is a number of seconds, 0 or more");
    // Caught before the cast below, since converting a double beyond the range of uint32_t is
    // undefined. Infinity ends here too.
    if (t >= 4294967295.0) return time_val{0xFFFFFFFFu, 0};
    double whole = std::floor(t);
    auto s = static_cast<uint32_t>(whole);
    // 2.5 splits into 2 s and a fraction of 0.5, which becomes 500000000 ns.
    auto ns = static_cast<uint32_t>(std::llround((t - whole) * 1e9));
    // Rounding can lift the fraction to a full second: 1.9999999999 gives 1000000000 ns, which is
    // carried to make 2 s and 0 ns. The carry can't overflow s, as whole is at most 4294967294
    // here.
    if (ns >= 1000000000u) {
        ++s;
        ns = 0;
    }
    return time_val{s, ns};
}

int32_t to_pa(const py::handle& h, const char* what) {
    // The cast itself fails for an int that does not fit 32 bits, so the range test sees only
    // values it can compare. what begins the message, to tell the primary from the secondary
    // address.
    int32_t v = h.cast<int32_t>();
    if (v < 0 || v > iAddrMax) throw py::value_error(std::string(what) + " must be 0 to 30");
    return v;
}

// An int is a primary address; a tuple (pa, sa) adds a secondary one, and
// (pa, None) has none.
bool is_addr(const py::handle& h) {
    // Python's bool is a kind of int, so True passes as address 1.
    if (py::isinstance<py::int_>(h)) return true;
    if (py::isinstance<py::tuple>(h)) {
        auto t = py::reinterpret_borrow<py::tuple>(h);
        // The size is tested first, so that the elements are read only from a tuple that has
        // exactly two.
        return t.size() == 2 && py::isinstance<py::int_>(t[0]) &&
               (t[1].is_none() || py::isinstance<py::int_>(t[1]));
    }
    return false;
}

// Turns 5 into primary 5 without a secondary, and (5, 2) into primary 5 with secondary 2.
// Secondary addresses are plain 0 to 30 here, without the 0x60 that the C interface adds. Bad
// shapes raise TypeError and numbers out of range ValueError, both before any bus work.
bus_addr to_addr(const py::handle& h) {
    if (!is_addr(h)) throw py::type_error("a bus address is an int or a tuple (primary, secondary)");
    bus_addr a;
    if (py::isinstance<py::int_>(h)) {
        a.iPa = to_pa(h, "a primary address");
        return a;
    }
    auto t = py::reinterpret_borrow<py::tuple>(h);
    a.iPa = to_pa(t[0], "a primary address");
    if (!t[1].is_none()) {
        // A flag marks the secondary address because 0 is a valid one and can't stand for none.
        a.fSa = true;
        a.iSa = to_pa(t[1], "a secondary address");
    }
    return a;
}

// The reverse of to_addr, except that an address given as (5, None) comes back as the plain int 5.
py::object from_addr(const bus_addr& a) {
    if (!a.fSa) return py::int_(a.iPa);
    return py::make_tuple(a.iPa, a.iSa);
}

// One address, or an iterable of them (a list, not a tuple: a tuple of two
// ints is one address with its secondary).
addr_list to_addrs(const py::handle& h) {
    // (5, 2) yields one address but [5, 2] yields two. A tuple of another shape, such as (1, 2,
    // 3), is no address and is walked like a list. An empty list gives an empty result, and one
    // bad element fails the whole conversion.
    addr_list v;
    if (is_addr(h)) {
        v.push_back(to_addr(h));
        return v;
    }
    for (const py::handle& e : py::iter(h)) v.push_back(to_addr(e));
    return v;
}

// The bytes of any bytes-like object or iterable of ints; text is refused.
py::bytes to_bytes(const py::object& o) {
    if (py::isinstance<py::str>(o)) throw py::type_error("data must be bytes, not str");
    // Gives a new reference or null with a Python error set. The steal below takes over that
    // reference without counting it again.
    PyObject* p = PyBytes_FromObject(o.ptr());
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(p);
}

// The driver calls take an int32_t count, so longer data is refused here instead of being cut by
// the cast.
int32_t byte_count(const py::bytes& b) {
    Py_ssize_t n = PyBytes_GET_SIZE(b.ptr());
    if (n > 0x7FFFFFFF) throw py::value_error("data longer than 2 GiB - 1 bytes");
    return static_cast<int32_t>(n);
}

// EOS characters of a read: None, an int, or up to three bytes.
void to_eos(const py::object& o, term_in& tin) {
    // Set first, so that None leaves a read with no EOS characters.
    tin.cEos = 0;
    if (o.is_none()) return;
    std::string s;
    if (py::isinstance<py::int_>(o)) {
        int v = o.cast<int>();
        if (v < 0 || v > 255) throw py::value_error("an EOS character is 0 to 255");
        s.assign(1, static_cast<char>(v));
    } else {
        // The copy keeps zero bytes, because it goes by the length and not by a terminator.
        s = std::string(to_bytes(o));
    }
    if (s.size() > 3) throw py::value_error("at most three EOS characters");
    // For b"\r\n" the count is 2 and the characters are 13 and 10.
    tin.cEos = static_cast<uint32_t>(s.size());
    // Through uint8_t, so that a byte such as 0xFF arrives as 255 and not as a negative char.
    for (std::size_t i = 0; i < s.size(); ++i) tin.chEos[i] = static_cast<uint8_t>(s[i]);
}

// A write takes a single EOS character as an int, where to_eos also accepts bytes. Only when one
// is given are chEos and fEoiEos set; otherwise both keep what term_out() gave them. The seven-bit
// flag is stored either way.
term_out to_term_out(bool end, const py::object& eos, bool eos7) {
    term_out to = term_out().set_end(end);
    if (!eos.is_none()) {
        int v = eos.cast<int>();
        if (v < 0 || v > 255) throw py::value_error("an EOS character is 0 to 255");
        to.chEos = static_cast<uint32_t>(v);
        to.fEoiEos = 1;
    }
    to.fEos7 = eos7 ? 1 : 0;
    return to;
}

// Controllers on one interface share its bus: their operations, each
// several requests long, must not interleave.
std::shared_ptr<std::mutex> bus_lock(const std::string& iface) {
    // Guards the table alone and is held only for the lookup, never during bus work.
    static std::mutex muTable;
    // Never destroyed: a controller may outlive static destruction at exit.
    static auto* pTable = new std::map<std::string, std::weak_ptr<std::mutex>>;
    // Lookup and insertion share one hold of the lock. Otherwise two threads opening the same
    // interface could each make a mutex and then not exclude each other.
    std::lock_guard<std::mutex> g(muTable);
    // The table holds weak references, so an entry does not keep its mutex alive. A new name, and
    // one whose last controller has gone, both give null here and get a fresh mutex. Controllers
    // share a lock only when their interface strings are equal.
    std::shared_ptr<std::mutex> p = (*pTable)[iface].lock();
    if (!p) {
        p = std::make_shared<std::mutex>();
        (*pTable)[iface] = p;
    }
    return p;
}

// Owns one handle and wraps each operation in the same pattern: Python values are converted first
// with the GIL held, the work is done without the GIL under the interface's mutex, and failures
// are raised once the GIL is back. run and run_with are for requests, which clear an old fail and
// report their own; peek is for reading state. After close, ph is null.
class controller {
public:
    explicit controller(const std::string& iface) : sIface(iface), pMu(bus_lock(iface)) {
        std::unique_ptr<gu_handle> h;
        {
            // The GIL goes before the mutex is awaited. A thread that waited for the bus while
            // holding the GIL would stop the mutex's owner from getting it back, and neither could
            // go on. At the end of the block the two are undone in reverse, mutex first. Keep this
            // order wherever the pair appears.
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> g(*pMu);
            h = std::make_unique<gu_handle>(iface.c_str());
        }
        // Tested outside the block, because raising needs the GIL. The destructor does not run for
        // a constructor that throws, so the local h is what frees the failed handle.
        if (h->failed()) {
            gu_stat st = h->stat();
            raise_stat(st, "can't open " + iface + ' ' + stat_line(st, iface.c_str()));
        }
        ph = std::move(h);
    }

    // Python destroys the object with the GIL held, so it is released here as for any other wait
    // on the bus. After close, ph is already null and the reset does nothing. No status is raised,
    // since a destructor must not throw.
    ~controller() {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> g(*pMu);
        ph.reset();
    }

    // Two copies would both own the one handle.
    controller(const controller&) = delete;
    controller& operator=(const controller&) = delete;

    // Runs op on the controller without the GIL and with the bus to itself,
    // then raises the outcome. A fail left by an earlier call is forgotten,
    // as the library's own gate does, so every call reports only itself.
    template <class Op>
    void run(Op op) {
        // No partial result to report, so the error's data is None.
        run_with(op, [] { return py::none(); });
    }

    // Reads the controller's state; touches no status, raises nothing but
    // a closed controller.
    template <class Get>
    void peek(Get get) {
        // The closed state is carried out in a flag and raised after the block, when the GIL is
        // held again.
        bool fClosed = false;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> g(*pMu);
            if (ph)
                get(*ph->ctl());
            else
                fClosed = true;
        }
        if (fClosed) throw py::value_error("the controller is closed");
    }

    // Like run, for operations whose partial result, made by extra once the
    // call is over, goes with the error.
    template <class Op, class Extra>
    void run_with(Op op, Extra extra) {
        // extra is called only on failure and only after the block, because it builds Python
        // objects and needs the GIL. op runs without the GIL, so it must not touch Python objects.
        gu_stat st;
        bool fClosed = false;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> g(*pMu);
            if (!ph) {
                fClosed = true;
            } else {
                gu_ctl& c = *ph->ctl();
                // Only a fail is cleared. A bad status means a channel broken for good and is left
                // standing.
                if (c.kind == gu_stat::kFail) c.reset();
                op(c);
                // Copied while the mutex is still held, before another thread's call on this
                // controller can replace it.
                st = c.stat();
            }
        }
        if (fClosed) throw py::value_error("the controller is closed");
        // Reached with the bus free again, so other controllers need not wait while the exception
        // is built.
        if (st.failed()) raise_stat(st, stat_line(st), extra());
    }

    // ---- life
    void open(bool sc, const py::object& own) {
        // Converted before run, so a bad address raises with the GIL held and nothing sent.
        bus_addr a = to_addr(own);
        run([&](gu_ctl& c) { c.open(sc, a); });
    }
    // Sends the close request and frees the handle; a second close does nothing.
    void close() {
        gu_stat st;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> g(*pMu);
            // Leaving from inside the block is fine: the guards give up the mutex and take the GIL
            // back on the way out.
            if (!ph) return;
            gu_ctl& c = *ph->ctl();
            // A broken channel takes no request, and its failure was raised
            // when it broke.
            if (c.kind != gu_stat::kBad) {
                // Forgets an earlier fail, so that the status copied below is that of the close
                // request itself.
                c.reset();
                c.close();
                st = c.stat();
            }
            // The handle goes even when the close request failed, so the controller is closed
            // whether or not this method raises. The reference c must not be used after this line.
            ph.reset();
        }
        if (st.failed()) raise_stat(st, stat_line(st));
    }
    bool closed() const { return !ph; }
    const std::string& iface() const { return sIface; }

    // ---- bus management
    void ifc(const py::object& hold) {
        // None selects the driver call without a hold time. It must not reach to_time, which would
        // turn it into the longest limit.
        if (hold.is_none()) return run([](gu_ctl& c) { c.ifc(); });
        time_val ti = to_time(hold);
        run([&](gu_ctl& c) { c.ifc(ti); });
    }
    void ren(bool on) {
        run([&](gu_ctl& c) { c.ren(on); });
    }
    void wait(uint32_t mask, const py::object& timeout, bool tolerate) {
        time_val ti = to_time(timeout);
        run([&](gu_ctl& c) { c.wait(mask, ti, tolerate); });
    }
    uint32_t lines() {
        uint32_t v = 0;
        run([&](gu_ctl& c) { c.iblines(v); });
        return v;
    }
    // Goes through peek, not run, so an earlier fail neither is cleared nor raises here.
    uint32_t line_caps() {
        uint32_t v = 0;
        peek([&](gu_ctl& c) { c.line_caps(v); });
        return v;
    }
    // The values are copied under the lock, and the tuple is built afterwards because it needs the
    // GIL.
    py::tuple arch() {
        ifc_arch a{};
        peek([&](gu_ctl& c) { a = c.arch; });
        return py::make_tuple(a.eArch, a.cIntr, a.fLinec);
    }
    void take_control(bool sync) {
        run([&](gu_ctl& c) { c.take_control(sync); });
    }
    void go_to_standby() {
        run([](gu_ctl& c) { c.go_to_standby(); });
    }
    void set_ist(bool f) {
        run([&](gu_ctl& c) { c.set_ist(f); });
    }
    void local_ppc(uint32_t v) {
        run([&](gu_ctl& c) { c.local_ppc(v); });
    }
    void request_19() {
        run([](gu_ctl& c) { c.request_19(); });
    }
    // Takes no limit from the script, unlike the other polls. The response byte is widened to an
    // int of 0 to 255.
    int ppoll() {
        uint8_t b = 0;
        run([&](gu_ctl& c) { c.ppoll(b, time_val{}); });
        return b;
    }

    // ---- data
    int32_t cmd(const py::object& data, const py::object& timeout) {
        // b must live until run_with returns, because p points into it. Python bytes never change,
        // so the data stays the same while other threads run without the GIL being held here.
        py::bytes b = to_bytes(data);
        int32_t n = byte_count(b);
        const char* p = PyBytes_AS_STRING(b.ptr());
        time_val ti = to_time(timeout);
        // Both lambdas below refer to it: the first stores the count, and the second reads it
        // after a failure to fill the error's data.
        int32_t done = 0;
        run_with([&](gu_ctl& c) { done = c.cmd(p, n, ti); }, [&] { return py::int_(done); });
        return done;
    }
    int32_t write(const py::object& data, const py::object& timeout, bool end, const py::object& eos,
                  bool eos7) {
        py::bytes b = to_bytes(data);
        int32_t n = byte_count(b);
        const char* p = PyBytes_AS_STRING(b.ptr());
        time_val ti = to_time(timeout);
        // Built ahead of the call, so a bad EOS argument raises before anything is written.
        term_out to = to_term_out(end, eos, eos7);
        int32_t done = 0;
        run_with([&](gu_ctl& c) { done = c.cwr(p, n, nullptr, 0, ti, &to); }, [&] { return py::int_(done); });
        return done;
    }
    int32_t send(const py::object& devs, const py::object& data, const py::object& timeout, bool end,
                 const py::object& eos, bool eos7) {
        // All arguments are converted first, so a bad one leaves the bus and its addressing as
        // they were.
        addr_list list = to_addrs(devs);
        py::bytes b = to_bytes(data);
        int32_t n = byte_count(b);
        const char* p = PyBytes_AS_STRING(b.ptr());
        time_val ti = to_time(timeout);
        term_out to = to_term_out(end, eos, eos7);
        int32_t done = 0;
        // The addressing of send, then the write, so a failed addressing is
        // told apart from a short write.
        run_with(
            [&](gu_ctl& c) {
                // Addressing and writing happen in one op, under one hold of the mutex, so no
                // other controller on the interface can readdress the bus in between. Each step
                // gets the whole limit ti, so the call can take longer than ti in total.
                c.address_listeners(list, ti);
                // When the addressing failed, done stays 0 and the error carries a count of 0.
                if (!c.failed()) done = c.cwr(p, n, nullptr, 0, ti, &to);
            },
            [&] { return py::int_(done); });
        return done;
    }
    py::object read_into(const py::object& devOrNone, int64_t max, const py::object& timeout, bool end,
                         const py::object& eos, bool eos7, bool with_term) {
        // Tested as a 64-bit number, before the casts to size_t and int32_t below could change a
        // negative or oversized count.
        if (max < 0 || max > kReadMax) throw py::value_error("a read count is 0 to 2 GiB - 1");
        bool fDev = !devOrNone.is_none();
        // With None, dev is only a placeholder and is never used: the read then relies on a talker
        // addressed earlier.
        bus_addr dev = fDev ? to_addr(devOrNone) : bus_addr{};
        term_in tin;
        tin.fDelEnd = end ? 1 : 0;
        tin.fEos7 = eos7 ? 1 : 0;
        to_eos(eos, tin);
        time_val ti = to_time(timeout);
        // The full count is allocated and zeroed up front, even if the device sends less, so a
        // very large count costs that much memory.
        std::string buf(static_cast<std::size_t>(max), '\0');
        int32_t got = 0;
        int32_t term = 0;
        run_with(
            [&](gu_ctl& c) {
                // The addressing of receive, then the read, so a failed
                // addressing reads nothing.
                if (fDev) c.address_talker(dev, ti);
                // Skipped after a failed addressing, which leaves got at 0 and the error's data
                // empty. For a count of 0, &buf[0] is still valid, as it points at the string's
                // terminator.
                if (!c.failed()) got = c.crd(&buf[0], static_cast<int32_t>(max), ti, tin, &term);
            },
            [&] { return py::bytes(buf.data(), static_cast<std::size_t>(got < 0 ? 0 : got)); });
        // Only the bytes received are handed out: 12 bytes read into a buffer of 65536 give a
        // result 12 long.
        py::bytes out(buf.data(), static_cast<std::size_t>(got));
        if (!with_term) return out;
        // A term of 0 means neither END nor EOS ended the read and is shown as a space, so the
        // script always gets one character.
        return py::make_tuple(out, std::string(1, static_cast<char>(term ? term : ' ')));
    }
    // Only addresses the talker; a later read with dev None then takes data from it. Between the
    // two calls the mutex is free, so another controller on the interface may change the
    // addressing. receive does both in one hold.
    void address_talker(const py::object& dev, const py::object& timeout) {
        bus_addr a = to_addr(dev);
        time_val ti = to_time(timeout);
        run([&](gu_ctl& c) { c.address_talker(a, ti); });
    }
    void address_listeners(const py::object& devs, const py::object& timeout) {
        addr_list list = to_addrs(devs);
        time_val ti = to_time(timeout);
        run([&](gu_ctl& c) { c.address_listeners(list, ti); });
    }
    void pass_control(const py::object& dev, const py::object& timeout) {
        bus_addr a = to_addr(dev);
        time_val ti = to_time(timeout);
        run([&](gu_ctl& c) { c.pass_control(a, ti); });
    }

    // ---- device operations
    void clear(const py::object& devs, const py::object& timeout) {
        time_val ti = to_time(timeout);
        // None and an empty list differ: None clears every device on the bus, while an empty list
        // goes to clear_list with no addresses.
        if (devs.is_none()) return run([&](gu_ctl& c) { c.clear_all(ti); });
        addr_list list = to_addrs(devs);
        run([&](gu_ctl& c) { c.clear_list(list, ti); });
    }
    template <gu_ctl& (gu_ctl::*Fn)(const addr_list&, const time_val&)>
    void list_op(const py::object& devs, const py::object& timeout) {
        // The library method is a template argument, so one body serves all the list operations
        // and each instance can still be bound as an ordinary method. A method used here must have
        // exactly the signature in the template line.
        addr_list list = to_addrs(devs);
        time_val ti = to_time(timeout);
        run([&](gu_ctl& c) { (c.*Fn)(list, ti); });
    }
    void lockout(const py::object& devs, const py::object& timeout) {
        // As in clear, None means the universal form and a list, even an empty one, the addressed
        // form.
        if (!devs.is_none()) return list_op<&gu_ctl::lockout_list>(devs, timeout);
        time_val ti = to_time(timeout);
        run([&](gu_ctl& c) { c.lockout_all(ti); });
    }
    void ppc(const py::object& dev, int32_t line, bool sense, const py::object& timeout) {
        // Lines count from 0 here, where PPE_byte in gpib_user.h counts them from 1 to 8.
        if (line < 0 || line > 7) throw py::value_error("a parallel-poll line is 0 to 7");
        bus_addr a = to_addr(dev);
        time_val ti = to_time(timeout);
        run([&](gu_ctl& c) { c.ppc(a, line, sense ? 1 : 0, ti); });
    }
    void ppu(const py::object& timeout) {
        time_val ti = to_time(timeout);
        run([&](gu_ctl& c) { c.ppu_all(ti); });
    }

    // ---- polls and the listener search
    int spoll(const py::object& dev, const py::object& timeout) {
        bus_addr a = to_addr(dev);
        time_val ti = to_time(timeout);
        // Returned only when the poll succeeded; a failure raises from run, so a script can't take
        // this 0 for a status byte.
        uint8_t stb = 0;
        run([&](gu_ctl& c) { c.spoll(stb, a, ti); });
        return stb;
    }
    std::vector<int> spoll_all(const py::object& devs, const py::object& timeout) {
        addr_list list = to_addrs(devs);
        time_val ti = to_time(timeout);
        stb_list stbs;
        // When a poll fails partway, the status bytes in stbs at that point go into the error's
        // data as a list.
        run_with([&](gu_ctl& c) { c.spoll_all(stbs, list, ti); },
                 [&] { return py::cast(std::vector<int>(stbs.begin(), stbs.end())); });
        return std::vector<int>(stbs.begin(), stbs.end());
    }
    // (address of the first device asking for service or None, its status byte)
    py::tuple find_rqs(const py::object& devs, const py::object& timeout) {
        addr_list list = to_addrs(devs);
        time_val ti = to_time(timeout);
        uint8_t stb = 0;
        // An index into list, set by the search, which is why list must not change before it is
        // used below.
        std::size_t pos = 0;
        run([&](gu_ctl& c) { c.find_rqs(stb, pos, list, ti); });
        // The search leaves pos at the device that answered.
        if ((stb & 0x40) && pos < list.size()) return py::make_tuple(from_addr(list[pos]), stb);
        // No device asked for service, so the address is None, but the last byte is still given. A
        // byte of 0x50 has bit 0x40 set and would have returned the address above; 0x10 has not
        // and ends here. The test of pos also covers an empty list.
        return py::make_tuple(py::none(), stb);
    }
    py::list find_listeners(const py::object& candidates, const py::object& settle, const py::object& timeout) {
        addr_list cands;
        if (candidates.is_none()) {
            // All 31 primary addresses, 0 to 30, without secondaries.
            for (int32_t pa = 0; pa <= iAddrMax; ++pa) cands.push_back(bus_addr{pa, false, 0});
        } else {
            cands = to_addrs(candidates);
        }
        time_val tiSettle = to_time(settle);
        time_val ti = to_time(timeout);
        addr_list found;
        run([&](gu_ctl& c) {
            // The own address answers as a listener of its own probe on no bus.
            addr_list others;
            // Compares primary addresses only, so secondaries of the own address are dropped as
            // well: with own address 0, the candidates 0, (0, 3) and 5 leave just 5. The filter
            // sits inside the op because addrOwn is read under the mutex.
            for (const bus_addr& a : cands)
                if (a.iPa != c.addrOwn.iPa) others.push_back(a);
            c.find_listeners(found, others, tiSettle, ti);
        });
        // Built after run, since appending to a Python list needs the GIL.
        py::list out;
        for (const bus_addr& a : found) out.append(from_addr(a));
        return out;
    }
    uint32_t settle_lines(const py::object& settle) {
        time_val ti = to_time(settle);
        uint32_t v = 0;
        run([&](gu_ctl& c) { c.settle_lines(v, ti); });
        return v;
    }

    // ---- state
    void set_trace(bool on) {
        // The controller keeps the pointer, which is fine for std::cerr as it lasts as long as the
        // process. Null turns tracing off.
        peek([&](gu_ctl& c) { c.set_trace(on ? &std::cerr : nullptr); });
    }
    bool trace() {
        bool f = false;
        peek([&](gu_ctl& c) { f = c.pTrace != nullptr; });
        return f;
    }
    py::tuple status() {
        // Doesn't use peek, because a closed controller is no error here: it reports a default
        // gu_stat. Reading the status neither clears nor raises it.
        gu_stat st;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> g(*pMu);
            if (ph) st = ph->ctl()->stat();
        }
        return py::make_tuple(st.kind, st.text ? st.text : "", st.number);
    }
    int32_t bus_err() {
        int32_t e = 0;
        peek([&](gu_ctl& c) { e = c.bus_err(); });
        return e;
    }
    py::object own() {
        bus_addr a;
        // Copied under the lock, then turned into a Python value by from_addr with the GIL held.
        peek([&](gu_ctl& c) { a = c.addrOwn; });
        return from_addr(a);
    }

private:
    std::string sIface;
    // Shared with the other controllers on this interface. The table in bus_lock holds only a weak
    // reference, so these members are what keep the mutex alive.
    std::shared_ptr<std::mutex> pMu;
    // Null once closed. Operations test it under the mutex, since another thread may close the
    // controller while they wait.
    std::unique_ptr<gu_handle> ph;
};

// Python source run in the module's namespace at import. error_class picks these classes by name,
// and raise_stat passes the arguments of __init__ by position. Timeout also derives from Python's
// TimeoutError, so a script can catch it without naming this module.
const char* const kErrorClass = R"(
class Error(Exception):
    """A failed controller operation.

    kind is the library's status kind (FAIL 1: the next call may succeed;
    BAD 2: the channel is broken for good), text and number say what failed
    ("bus error no" and the driver's error number, or a source file and the
    line of its check), meaning says it in words. str() is the library's
    status line followed by its meaning. data holds what the operation got
    before it failed: bytes read, a count written, or None.
    """

    def __init__(self, kind, text, number, line, data=None, meaning=""):
        super().__init__(line)
        self.kind = kind
        self.text = text
        self.number = number
        self.data = data
        self.meaning = meaning

    def __str__(self):
        return self.args[0]


class Timeout(Error, TimeoutError):
    """The time limit expired (bus error 6)."""


class NoListener(Error):
    """A write found no listener on the bus (bus error 2)."""


class BadArgument(Error):
    """The driver or the library refused an argument out of its range."""
)";

}  // namespace

PYBIND11_MODULE(gpibctl, m) {
    m.doc() = "The GPIB controller library: a Controller opened from an interface string.";
    // Done first, so that the classes are attributes of the module before any controller can fail
    // and raise_stat looks for them.
    py::exec(kErrorClass, m.attr("__dict__"));
    // Cast to plain ints, so that scripts can compare them with an error's kind.
    m.attr("GOOD") = static_cast<int>(gu_stat::kGood);
    m.attr("FAIL") = static_cast<int>(gu_stat::kFail);
    m.attr("BAD") = static_cast<int>(gu_stat::kBad);
    m.def("kind_word", &kind_word, "The word of a status kind: good, fail or bad.");

    // Default arguments are stored as Python objects when the methods are defined, so these two
    // are made once and shared by the definitions below.
    const py::object tmo = py::float_(kDefaultTimeout);
    const py::object none = py::none();
    using c = controller;
    py::class_<controller>(m, "Controller", R"(A controller on the interface an interface string names.

Every method that talks to the driver releases the GIL and raises
gpibctl.Error on failure. Time limits are seconds (float); None is the
longest limit. A bus address is an int (primary) or a tuple
(primary, secondary); a device list is a list of them.)")
        .def(py::init<const std::string&>(), py::arg("iface"))
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](c& self, const py::object& type, const py::object&, const py::object&) {
                 // A failed close must not hide the exception that ends the block.
                 if (type.is_none()) return self.close();
                 // The close error is dropped only when the block already ended with an exception.
                 // The handle is freed all the same, because close resets ph before it raises. The
                 // lambda returns nothing, which Python takes as None, so the block's own
                 // exception goes on.
                 try {
                     self.close();
                 } catch (py::error_already_set&) {
                 }
             })
        .def("open", &c::open, py::arg("sc") = true, py::arg("addr") = 0,
             "Opens the interface, as system controller when sc, at bus address addr.")
        .def("close", &c::close, "Sends the close request and frees the handle.")
        .def_property_readonly("closed", &c::closed)
        .def_property_readonly("iface", &c::iface)
        .def("ifc", &c::ifc, py::arg("hold") = none, "Pulses IFC for hold seconds (100 us when None).")
        .def("ren", &c::ren, py::arg("on") = true, "Asserts (or releases) REN.")
        .def("wait", &c::wait, py::arg("mask"), py::arg("timeout") = tmo, py::arg("tolerate") = false,
             "Waits for any driver event of mask; with tolerate, a time-out is no error.")
        .def("lines", &c::lines, "The bus line word.")
        .def("line_caps", &c::line_caps, "The lines the interface can sense (from open).")
        .def_property_readonly("arch", &c::arch, "(eArch, cIntr, fLinec) of the last open.")
        .def("take_control", &c::take_control, py::arg("sync") = false, "Asserts ATN.")
        .def("go_to_standby", &c::go_to_standby, "Releases ATN.")
        .def("set_ist", &c::set_ist, py::arg("on"), "Sets the interface's individual status bit.")
        .def("local_ppc", &c::local_ppc, py::arg("ppe"), "The interface's own parallel-poll response.")
        .def("request_19", &c::request_19, "The driver's request 0x19.")
        .def("ppoll", &c::ppoll, "Conducts a parallel poll; returns the response byte.")
        .def("cmd", &c::cmd, py::arg("data"), py::arg("timeout") = tmo,
             "Sends command bytes with ATN; returns the count the driver took.")
        .def("write", &c::write, py::arg("data"), py::arg("timeout") = tmo, py::arg("end") = true,
             py::arg("eos") = none, py::arg("eos7") = false,
             "Writes data to the addressed listeners; END with the last byte when end.")
        .def("read", &c::read_into, py::arg("dev") = none, py::arg("count") = 65536, py::arg("timeout") = tmo,
             py::arg("end") = true, py::arg("eos") = none, py::arg("eos7") = false, py::arg("with_term") = false,
             "Reads up to count bytes from the addressed talker (dev None) or from dev;\n"
             "with_term gives (data, term), term 'E' END, 'e' EOS, ' ' the count.")
        .def("send", &c::send, py::arg("devs"), py::arg("data"), py::arg("timeout") = tmo, py::arg("end") = true,
             py::arg("eos") = none, py::arg("eos7") = false,
             "Addresses the devices as listeners and writes data; returns the count written.")
        .def(
            "receive",
            [](c& self, const py::object& dev, int64_t count, const py::object& timeout, bool end,
               const py::object& eos, bool eos7, bool with_term) {
                // The same work as read, but with dev required, so that it can't be left out by
                // oversight. An explicit None still reads from the talker addressed before.
                return self.read_into(dev, count, timeout, end, eos, eos7, with_term);
            },
            py::arg("dev"), py::arg("count") = 65536, py::arg("timeout") = tmo, py::arg("end") = true,
            py::arg("eos") = none, py::arg("eos7") = false, py::arg("with_term") = false,
            "Addresses dev as talker and reads up to count bytes.")
        .def("address_talker", &c::address_talker, py::arg("dev"), py::arg("timeout") = tmo)
        .def("address_listeners", &c::address_listeners, py::arg("devs"), py::arg("timeout") = tmo)
        .def("pass_control", &c::pass_control, py::arg("dev"), py::arg("timeout") = tmo,
             "Passes control to dev (TCT), then releases ATN.")
        .def("clear", &c::clear, py::arg("devs") = none, py::arg("timeout") = tmo,
             "Selected device clear of devs, or the universal clear when None.")
        .def("local", &c::list_op<&gu_ctl::local_list>, py::arg("devs"), py::arg("timeout") = tmo)
        .def("remote", &c::list_op<&gu_ctl::remote_list>, py::arg("devs"), py::arg("timeout") = tmo)
        .def("lockout", &c::lockout, py::arg("devs") = none, py::arg("timeout") = tmo)
        .def("ppc", &c::ppc, py::arg("dev"), py::arg("line"), py::arg("sense"), py::arg("timeout") = tmo)
        .def("ppd", &c::list_op<&gu_ctl::ppd_list>, py::arg("devs"), py::arg("timeout") = tmo)
        .def("ppu", &c::ppu, py::arg("timeout") = tmo)
        .def("trigger", &c::list_op<&gu_ctl::trigger_list>, py::arg("devs"), py::arg("timeout") = tmo)
        .def("reset_sys", &c::list_op<&gu_ctl::reset_sys>, py::arg("devs"), py::arg("timeout") = tmo,
             "REN, IFC, DCL, then *RST to the devices.")
        .def("spoll", &c::spoll, py::arg("dev"), py::arg("timeout") = tmo, "Serial-polls dev; its status byte.")
        .def("spoll_all", &c::spoll_all, py::arg("devs"), py::arg("timeout") = tmo)
        .def("find_rqs", &c::find_rqs, py::arg("devs"), py::arg("timeout") = tmo,
             "Polls devs until one asks for service: (its address or None, the last byte).")
        .def("find_listeners", &c::find_listeners, py::arg("candidates") = none,
             py::arg("settle") = py::float_(kDefaultSettle), py::arg("timeout") = tmo,
             "The addresses where listeners answer (every primary address but the own when None).")
        .def("settle_lines", &c::settle_lines, py::arg("settle") = py::float_(kDefaultSettle))
        .def_property("trace", &c::trace, &c::set_trace, "Trace lines of every request to standard error.")
        .def_property_readonly("status", &c::status, "(kind, text, number) of the library's status.")
        .def_property_readonly("bus_err", &c::bus_err, "The driver's error number of the last reply.")
        .def_property_readonly("own", &c::own, "The own bus address given to open.");

    // Makes the simulator available as gpibctl.sim, added after the main module's own classes are
    // in place.
    gpibctl_sim_module(m.def_submodule("sim", "Simulated benches served in this process."));
}
