// One board's bus worker: the only thread that touches its controller. Jobs
// run one at a time in the order they came; between jobs it watches SRQ.
// After a job it stays awake a moment for the next one: a client's next
// call comes one network round trip later, and a sleeping thread takes
// longer than that to wake on a busy machine.
#ifndef GW_BUS_WORKER_H
#define GW_BUS_WORKER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class gu_ctl;

constexpr int32_t iOwnAddr = 0;  // the gateway's own bus address at start

class bus_worker {
public:
    using job = std::function<void(gu_ctl&)>;

    // onSrq is called on the worker thread each time SRQ is found newly
    // asserted while watching; it must not block.
    bus_worker(int32_t board, std::string iface, uint32_t msSrqPace, std::function<void()> onSrq);
    ~bus_worker();
    bus_worker(const bus_worker&) = delete;
    bus_worker& operator=(const bus_worker&) = delete;

    // Opens the controller on the worker thread as system controller, sends
    // IFC and asserts REN; false (err says why) when that fails.
    bool start(std::string& err);
    // Queues a job; after stop, jobs are dropped unrun.
    void submit(job j);
    // Whether anyone listens for SRQ: watching costs a check per pace.
    void watch_srq(bool on);
    // From a job: a serial poll answered a request, so SRQ still asserted
    // afterwards is a new request, not the one already reported.
    void rqs_answered() { fSrqSeen = false; }
    // Ends the thread after the job in progress; queued jobs are dropped.
    void stop();

    int32_t board() const { return iBoard; }
    const std::string& iface() const { return sIface; }

private:
    void run();
    void check_srq(gu_ctl& c);

    const int32_t iBoard;
    const std::string sIface;
    const uint32_t msPace;
    std::function<void()> onSrq;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<job> jobs;
    std::atomic<uint32_t> cSubmitted{0};  // jobs ever queued: what the awake worker watches
    bool fAsleep = false;                 // waiting on cv: a new job must wake it
    bool fStop = false;
    bool fWatch = false;
    // Start-up handshake.
    bool fStarted = false;
    bool fOpenOk = false;
    std::string sOpenErr;
    // Worker-thread state.
    bool fSrqSeen = false;
    uint32_t cTaken = 0;  // jobs taken from the queue
    std::thread th;
};

#endif
