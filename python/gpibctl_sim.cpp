// gpibctl.sim: a simulated bench built and inspected from Python, served in
// the module's own device namespace so Controller("k:<prefix>") reaches it.
#include "gpibctl_sim.h"

#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "sim_bench.h"

namespace py = pybind11;

namespace {

// The bench behind a driver of its own that takes one call at a time (the
// simulator serves one thread) and can hold calls back, so a test sees a
// request that blocks in the driver. A bench dropped while channels are
// still open on it stays alive until the last of them closes.
class bench_core : public dev_driver {
public:
    explicit bench_core(uint32_t fLinec) : b(fLinec) {}

    // Both this and dev_control take a unique_lock rather than a lock_guard, because wait_hold has
    // to give mu up while it sleeps.
    uint32_t dev_open() override {
        std::unique_lock<std::mutex> lk(mu);
        wait_hold(lk);
        ++cOpen;
        return b.driver().dev_open();
    }
    uint32_t dev_control(uint32_t code, void* in, uint32_t cbIn, void* out, uint32_t cbOut) override {
        std::unique_lock<std::mutex> lk(mu);
        wait_hold(lk);
        // mu stays locked through the whole inner call, which is what makes driver calls and the
        // inspections run by with() take turns.
        return b.driver().dev_control(code, in, cbIn, out, cbOut);
    }
    // Closing doesn't go through wait_hold, so a hold never delays it beyond the wait for mu.
    void dev_close() override {
        bool fLast = false;
        {
            std::lock_guard<std::mutex> g(mu);
            b.driver().dev_close();
            // The decrement is the left operand of &&, so it runs whether or not the bench is
            // orphaned. With two channels open when drop() runs, the first close takes cOpen from
            // 2 to 1 and leaves the object, and the second takes it to 0 and sets fLast.
            fLast = --cOpen == 0 && fOrphan;
        }
        // The delete waits until the guard's scope has ended, since the guard would otherwise
        // unlock a mutex that had been destroyed with the object.
        if (fLast) delete this;  // nothing of this object is touched after
    }

    // Serves this driver at prefix\gco\0, so the prefix "sim" gives sim\gco\0. It returns false if
    // the bench is already served, if the path is longer than cDevPathMax, or if dev_serve refuses
    // it.
    bool serve(const std::string& prefix) {
        std::lock_guard<std::mutex> g(mu);
        if (!sPath.empty()) return false;
        std::string path = prefix + "\\gco\\0";
        if (path.size() > static_cast<std::size_t>(cDevPathMax) || !dev_serve(path.c_str(), this)) return false;
        // The path is stored only after dev_serve has succeeded, so a non-empty sPath means there
        // is something to withdraw.
        sPath = path;
        return true;
    }
    // Does nothing on a bench that isn't served. Clearing sPath lets serve() be called again, with
    // the same or another prefix.
    void withdraw() {
        std::lock_guard<std::mutex> g(mu);
        if (sPath.empty()) return;
        dev_withdraw(sPath.c_str());
        sPath.clear();
    }
    // Drops the bench once no channel needs it.
    void drop() {
        // This stands outside the block below because withdraw() locks mu itself, and a std::mutex
        // can't be locked twice by one thread.
        withdraw();
        bool fNow = false;
        {
            std::lock_guard<std::mutex> g(mu);
            fOrphan = true;
            // An abandoned bench has nobody left to call release(), so the hold ends here and the
            // waiting calls go on.
            fHeld = false;
            fNow = cOpen == 0;
        }
        cv.notify_all();
        if (fNow) delete this;
    }

    // Holds every driver call for at most seconds of wall time.
    void hold(double seconds) {
        std::lock_guard<std::mutex> g(mu);
        fHeld = true;
        // A negative time counts as 0, which puts the deadline at this moment, so calls pass
        // without a real wait. The steady clock keeps the limit independent of changes to the
        // system time.
        tiHoldEnd = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(mu);
            fHeld = false;
        }
        cv.notify_all();
    }
    // This can get mu while calls are held back, because a waiting call releases mu inside
    // wait_until.
    int waiting() {
        std::lock_guard<std::mutex> g(mu);
        return cWaiting;
    }

    // Runs f on the bench with the driver's calls kept out.
    template <class F>
    auto with(F f) {
        // f must not call back into this object's locking methods or into its driver entry points,
        // since mu is held and isn't recursive. The plain auto return type drops references, so f
        // has to return a pointer when the caller wants the object itself and not a copy.
        std::lock_guard<std::mutex> g(mu);
        return f(b);
    }

private:
    void wait_hold(std::unique_lock<std::mutex>& lk) {
        if (!fHeld) return;
        ++cWaiting;
        // The wait ends when release() or drop() clears fHeld, or at the deadline. After the
        // deadline fHeld is still true, but the time has passed, so later calls go straight
        // through until hold() sets a new one.
        cv.wait_until(lk, tiHoldEnd, [this] { return !fHeld; });
        --cWaiting;
    }

    // The private destructor keeps bench_core on the heap and leaves its deletion to dev_close and
    // drop.
    ~bench_core() override = default;

    std::mutex mu;
    std::condition_variable cv;
    sim_bench b;
    std::string sPath;
    // Opens less closes; together with fOrphan it decides when the object is deleted.
    int cOpen = 0;
    int cWaiting = 0;
    bool fHeld = false;
    bool fOrphan = false;
    std::chrono::steady_clock::time_point tiHoldEnd;
};

// Turns a Python int or a (primary, secondary) tuple into a bus address: 9 or (9, 3) is taken, (9,
// 31) raises ValueError and (9,) raises TypeError. The callers convert before they enter with(),
// so a bad address leaves the bench as it was.
sim_addr to_sim_addr(const py::handle& h) {
    auto check = [](int v) {
        if (v < 0 || v > 30) throw py::value_error("a bus address is 0 to 30");
        return v;
    };
    if (py::isinstance<py::tuple>(h)) {
        auto t = py::reinterpret_borrow<py::tuple>(h);
        if (t.size() != 2) throw py::type_error("a bus address is an int or a tuple (primary, secondary)");
        return sim_addr(check(t[0].cast<int>()), check(t[1].cast<int>()));
    }
    return sim_addr(check(h.cast<int>()));
}

// The Python object owning a bench core.
class bench {
public:
    bench(uint32_t lines, bool lab) : pCore(new bench_core(lines)) {
        if (lab) pCore->with([](sim_bench& b) { sim_lab_bench(b); });
    }
    // The core isn't deleted directly: an open channel may still call into it, and drop() leaves
    // the deletion to the last close in that case.
    ~bench() { pCore->drop(); }
    // A copy would share pCore, and the two destructors would drop the same core twice.
    bench(const bench&) = delete;
    bench& operator=(const bench&) = delete;

    bench_core& core() { return *pCore; }

private:
    bench_core* pCore;
};

// A silent device on a bench; valid while its bench object lives.
struct silent_ref {
    bench_core* pCore;
    sim_silent* pDev;

    template <class F>
    auto with(F f) {
        // The bench argument goes unused; the call is made for the lock, which keeps driver calls
        // from changing the device while f reads or writes it.
        return pCore->with([&](sim_bench&) { return f(*pDev); });
    }
};

}  // namespace

// Each property read takes the bench's lock once, so two reads are two separate snapshots, and a
// driver call may run between them. Silent is registered before Bench so that the signature
// generated for add_silent can name its Python type.
void gpibctl_sim_module(py::module_ m) {
    py::class_<silent_ref>(m, "Silent", "A device that listens to everything and never talks.")
        .def_property_readonly("heard",
                               [](silent_ref& s) {
                                   // The bytes are copied under the lock, and the Python object is
                                   // made from the copy afterwards. It is a bytes object because
                                   // pybind11 would decode a plain std::string as UTF-8, which
                                   // arbitrary bus data needn't be.
                                   std::string v = s.with([](sim_silent& d) {
                                       return std::string(d.heard.begin(), d.heard.end());
                                   });
                                   return py::bytes(v);
                               })
        .def_property_readonly("ends",
                               [](silent_ref& s) { return s.with([](sim_silent& d) { return d.ends; }); })
        .def_property_readonly("clears",
                               [](silent_ref& s) { return s.with([](sim_silent& d) { return d.cClears; }); })
        .def_property_readonly("triggers",
                               [](silent_ref& s) { return s.with([](sim_silent& d) { return d.cTriggers; }); })
        .def_property_readonly("remote",
                               [](silent_ref& s) { return s.with([](sim_silent& d) { return d.fRemote; }); })
        .def_property_readonly("lockout",
                               [](silent_ref& s) { return s.with([](sim_silent& d) { return d.fLockout; }); })
        .def_property(
            "stb", [](silent_ref& s) { return s.with([](sim_silent& d) { return static_cast<int>(d.stb); }); },
            [](silent_ref& s, int v) { s.with([&](sim_silent& d) { d.stb = static_cast<uint8_t>(v); }); })
        .def_property(
            "ist", [](silent_ref& s) { return s.with([](sim_silent& d) { return d.fIst; }); },
            [](silent_ref& s, bool v) { s.with([&](sim_silent& d) { d.fIst = v; }); },
            "The individual status bit its parallel-poll response reports.")
        .def("request_service", [](silent_ref& s, int reasons) {
            // The cast keeps the low eight bits, as the stb setter does: 0x141 becomes 0x41.
            s.with([&](sim_silent& d) { d.request_service(static_cast<uint8_t>(reasons)); });
        });

    // dynamic_attr gives the instances a __dict__, which from_file needs to attach notices.
    py::class_<bench>(m, "Bench", py::dynamic_attr(), R"(A simulated bus with instruments.

Build it, add instruments, serve it at a prefix, then open
gpibctl.Controller("k:<prefix>") on it and read its bus state here.
lab=True puts the lab set on it: the multimeter at 9, the generic
instrument at 12, the loopback instrument at 13, the silent device at 5.)")
        .def(py::init<uint32_t, bool>(), py::arg("lines") = 0xFFu, py::arg("lab") = false)
        .def("add_dmm",
             [](bench& b, const py::object& a, uint64_t seed) {
                 sim_addr sa = to_sim_addr(a);
                 b.core().with([&](sim_bench& sb) { return &sb.add_dmm(sa, seed); });
             },
             py::arg("addr"), py::arg("seed") = 1)
        .def("add_generic",
             [](bench& b, const py::object& a, const std::string& idn) {
                 sim_addr sa = to_sim_addr(a);
                 b.core().with([&](sim_bench& sb) { return &sb.add_generic(sa, idn.c_str()); });
             },
             py::arg("addr"), py::arg("idn") = "GUSIM,MESSAGE INSTRUMENT,0,1.0")
        .def("add_loopback",
             [](bench& b, const py::object& a) {
                 sim_addr sa = to_sim_addr(a);
                 b.core().with([&](sim_bench& sb) { return &sb.add_loopback(sa); });
             },
             py::arg("addr"))
        .def(
            "add_silent",
            [](bench& b, const py::object& a) {
                sim_addr sa = to_sim_addr(a);
                // The lambda returns the address, since returning the reference through auto would
                // copy the device and the handle would then watch the copy.
                sim_silent* p = b.core().with([&](sim_bench& sb) { return &sb.add_silent(sa); });
                // The handle holds bare pointers; keep_alive<0, 1> ties the bench's lifetime to
                // it, so Python can drop its own reference to the bench while the handle is in
                // use.
                return silent_ref{&b.core(), p};
            },
            py::arg("addr"), py::keep_alive<0, 1>())
        .def(
            "serve",
            [](bench& b, const std::string& prefix) {
                if (!b.core().serve(prefix)) throw py::value_error("can't serve " + prefix);
            },
            py::arg("prefix"), "Serves the bench at prefix\\gco\\0.")
        .def(
            "load_file",
            [](bench& b, const std::string& path) {
                std::string err;
                std::vector<std::string> notices;
                const bool ok = b.core().with([&](sim_bench& sb) { return sb.load_file(path.c_str(), err, &notices); });
                if (!ok) throw py::value_error(err);
                return notices;
            },
            py::arg("path"), R"(Puts the instruments of an instrument file (YAML) on the bench.

Returns the loader's notices (skipped resources and the like); raises
ValueError naming the file, line, column and key of an error, in which
case nothing was added.)")
        .def_static(
            "from_file",
            [](const std::string& path, uint32_t lines) {
                // Python owns the bench from here on, so if load_file raises, releasing o also
                // destroys the bench.
                py::object o = py::cast(new bench(lines, false), py::return_value_policy::take_ownership);
                o.attr("notices") = o.attr("load_file")(path);
                return o;
            },
            py::arg("path"), py::arg("lines") = 0xFFu,
            "A bench with the instruments of an instrument file; its notices are in .notices.")
        .def(
            "record_vcd",
            [](bench& b, const std::string& path) {
                std::string err;
                if (!b.core().with([&](sim_bench& sb) { return sb.record_vcd(path.c_str(), err); }))
                    throw py::value_error(err);
            },
            py::arg("path"), "Records the bus as a VCD file, for a logic analyzer's viewer such as PulseView.")
        .def("withdraw", [](bench& b) { b.core().withdraw(); })
        .def("hold", [](bench& b, double s) { b.core().hold(s); }, py::arg("seconds"),
             "Holds every driver call back for at most seconds of wall time.")
        .def("release", [](bench& b) { b.core().release(); })
        .def_property_readonly("waiting", [](bench& b) { return b.core().waiting(); },
                               "Driver calls held back now.")
        .def_property_readonly("now", [](bench& b) { return b.core().with([](sim_bench& sb) { return sb.now(); }); },
                               "Virtual time in nanoseconds.")
        .def_property_readonly("ren",
                               [](bench& b) { return b.core().with([](sim_bench& sb) { return sb.bus().ren_on(); }); })
        .def_property_readonly("atn",
                               [](bench& b) { return b.core().with([](sim_bench& sb) { return sb.bus().atn(); }); })
        .def_property_readonly("cic",
                               [](bench& b) { return b.core().with([](sim_bench& sb) { return sb.bus().is_cic(); }); })
        .def_property_readonly("sc",
                               [](bench& b) { return b.core().with([](sim_bench& sb) { return sb.bus().is_sc(); }); })
        .def_property_readonly("srq",
                               [](bench& b) { return b.core().with([](sim_bench& sb) { return sb.bus().srq(); }); })
        .def(
            "node",
            [](bench& b, const py::object& a) -> py::object {
                sim_addr sa = to_sim_addr(a);
                sim_node n;
                bool found = b.core().with([&](sim_bench& sb) {
                    const sim_node* p = sb.bus().node(sa);
                    // The node is copied while the lock is held, because p points into the bench
                    // and a driver call could change what it points at once with() returns.
                    if (p) n = *p;
                    return p != nullptr;
                });
                if (!found) return py::none();
                py::dict d;
                d["listen"] = n.fListen;
                d["talk"] = n.fTalk;
                d["remote"] = n.fRemote;
                d["lockout"] = n.fLockout;
                return d;
            },
            py::arg("addr"), "The addressing and remote state of the device at addr, or None.")
        .def(
            "commands",
            [](bench& b) {
                std::string v = b.core().with([](sim_bench& sb) {
                    std::string s;
                    for (const sim_record& r : sb.log().requests)
                        if (r.fAtn) s.append(r.data.begin(), r.data.end());
                    return s;
                });
                return py::bytes(v);
            },
            "Every command byte the bus took with ATN since the log was cleared.")
        .def("clear_log", [](bench& b) { b.core().with([](sim_bench& sb) { sb.log().clear(); }); })
        .def(
            "fail_call",
            [](bench& b, int n, uint32_t err) { b.core().with([&](sim_bench& sb) { sb.faults().fail_call(n, err); }); },
            py::arg("n"), py::arg("err") = 0, "The nth driver call from now fails with system error err.")
        .def(
            "stuck_srq", [](bench& b, bool f) { b.core().with([&](sim_bench& sb) { sb.faults().stuck_srq(f); }); },
            py::arg("on"), "Holds SRQ asserted whatever the devices say.");
}
