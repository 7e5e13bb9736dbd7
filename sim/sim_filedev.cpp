// The file-defined instrument: message framing, the matching order of the
// file format, property values, errors, and the 488.2 status byte.
#include "sim_filedev.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {
// Bytes gather in sIn until EOS or END completes a message. The message is then split at the
// delimiter, and each part is offered to the matchers in a fixed order. A matcher changes property
// values, registers or error queues, and its answers go through queue_text into qOut with a time
// at which they become ready. Talking moves one response at a time from qOut to sOut and sends it
// byte by byte. The status byte is computed from this state on demand, while the service request
// is latched by update_srq, so code that changes the state must call it afterwards.
std::string with_id(const std::string& s, const std::string* chId) {
    if (!chId) return s;
    static const std::string tag = "{ch_id}";
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t i = s.find(tag, at);
        out += s.substr(at, i == std::string::npos ? std::string::npos : i - at);
        if (i == std::string::npos) return out;
        out += *chId;
        at = i + tag.size();
    }
}

// A parsed value as a value of the property's type, or false.
bool coerce(const fmt_value& in, fmt_value::kind k, fmt_value& out) {
    if (k == fmt_value::kStr) {
        out = in.eKind == fmt_value::kStr ? in : fmt_value::of_str(sf_text_of(in));
        return true;
    }
    if (in.eKind == fmt_value::kStr) {
        char* end = nullptr;
        errno = 0;
        // The whole text must be a number: "12" gives 12, but "12.0" is refused because strtoll
        // stops at the point and *end is not zero. errno is reset above because strtoll sets it on
        // overflow and leaves it alone on success.
        if (k == fmt_value::kInt) {
            const long long v = std::strtoll(in.s.c_str(), &end, 10);
            if (in.s.empty() || *end || errno == ERANGE) return false;
            out = fmt_value::of_int(v);
        } else {
            const double v = std::strtod(in.s.c_str(), &end);
            if (in.s.empty() || *end) return false;
            out = fmt_value::of_float(v);
        }
        return true;
    }
    if (k == fmt_value::kFloat) {
        out = fmt_value::of_float(in.eKind == fmt_value::kInt ? static_cast<double>(in.i) : in.f);
        return true;
    }
    if (in.eKind == fmt_value::kInt) {
        out = in;
        return true;
    }
    // A float for an integer property: only a whole number in range.
    if (!(in.f == std::floor(in.f)) || std::fabs(in.f) > 9.0e18) return false;
    // The 9.0e18 bound keeps this cast defined, since int64_t ends near 9.22e18. NaN was refused
    // above because it does not equal its own floor. So 3.0 becomes 3, and 3.5 is refused.
    out = fmt_value::of_int(static_cast<int64_t>(in.f));
    return true;
}

// Kinds must agree, so integer 1 does not equal float 1.0. The entries of aValid must therefore
// have the kind that coerce produces for the property.
bool equal(const fmt_value& a, const fmt_value& b) {
    if (a.eKind != b.eKind) return false;
    switch (a.eKind) {
    case fmt_value::kInt:
        return a.i == b.i;
    case fmt_value::kFloat:
        return a.f == b.f;
    default:
        return a.s == b.s;
    }
}

// Limits are inclusive and apply to numbers, not to strings. An empty aValid puts no restriction
// on the value.
bool valid(const sf_specs& sp, const fmt_value& v) {
    if (v.eKind != fmt_value::kStr) {
        const double d = v.eKind == fmt_value::kInt ? static_cast<double>(v.i) : v.f;
        // NaN compares false with both limits and would pass them, so it is refused by itself.
        if (std::isnan(d)) return false;
        if (sp.fMin && d < sp.min) return false;
        if (sp.fMax && d > sp.max) return false;
    }
    if (sp.aValid.empty()) return true;
    for (const fmt_value& x : sp.aValid)
        if (equal(x, v)) return true;
    return false;
}

std::string upper_trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    std::string t = s.substr(b, e - b);
    for (char& c : t)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return t;
}
}  // namespace

// The definition behind pDef is shared and const. Everything that changes while the instrument
// runs is copied into members here.
sim_filedev::sim_filedev(const sf_resource& res)
    : sName(res.sName), pDef(res.pDev), g(res.gpib), iRand(res.gpib.seed), sre(res.gpib.sre), ese(res.gpib.ese) {
    const sf_device& d = *pDef;
    // aValue runs parallel to d.aProp: the getters and setters use one index for both.
    for (const sf_property& p : d.aProp) aValue.push_back(p.def);
    for (const sf_channels& c : d.aChannels) {
        std::vector<fmt_value> vals;
        for (const sf_property& p : c.aProp) vals.push_back(p.def);
        // Each channel id gets its own copy of the group's defaults, so setting one channel leaves
        // the others alone.
        aChan.emplace_back(c.aId.size(), vals);
    }
    aReg.assign(d.error.aReg.size(), 0);
    // The first register queried by "*ESR?" takes the place of esrOwn; iEsrReg stays -1 when the
    // file has none.
    for (std::size_t i = 0; i < d.error.aReg.size(); ++i)
        if (d.error.aReg[i].q == "*ESR?" && iEsrReg < 0) iEsrReg = static_cast<int32_t>(i);
    aQueue.resize(d.error.aQueue.size());
}

// An empty group means a device property. The vectors keep their size after construction, so the
// returned pointer stays good for the life of the object and shows later changes.
const fmt_value* sim_filedev::value(const std::string& prop, const std::string& group, const std::string& chId) const {
    const sf_device& d = *pDef;
    if (group.empty()) {
        for (std::size_t i = 0; i < d.aProp.size(); ++i)
            if (d.aProp[i].sName == prop) return &aValue[i];
        return nullptr;
    }
    for (std::size_t gi = 0; gi < d.aChannels.size(); ++gi) {
        const sf_channels& c = d.aChannels[gi];
        if (c.sName != group) continue;
        for (std::size_t ci = 0; ci < c.aId.size(); ++ci)
            for (std::size_t pi = 0; pi < c.aProp.size(); ++pi)
                if (c.aId[ci] == chId && c.aProp[pi].sName == prop) return &aChan[gi][ci][pi];
    }
    return nullptr;
}

// ---- listening ----------------------------------------------------------------

void sim_filedev::listen(uint8_t b, bool fEnd) {
    sIn += static_cast<char>(b);
    const std::string& eos = g.sEosIn;
    // The terminator is recognised at the tail of sIn, so an EOS of several bytes works although
    // bytes come one at a time.
    const bool fEos = !eos.empty() && sIn.size() >= eos.size() &&
                      sIn.compare(sIn.size() - eos.size(), eos.size(), eos) == 0;
    if (!fEos && !(fEnd && g.fEndIn)) {
        // A message past the limit is dropped whole, and is one command error.
        if (sIn.size() > cbResponseMax) {
            // The flag outlives the cleared buffer: later bytes are still gathered to find the end
            // of the message, and the error is reported there, once.
            fInOverflow = true;
            sIn.clear();
        }
        return;
    }
    // When END completes the message without EOS, there is nothing to strip and all bytes belong
    // to it.
    if (fEos) sIn.resize(sIn.size() - eos.size());
    std::string msg;
    msg.swap(sIn);
    // A new message allows the next empty read to count as a query error again.
    fQueryErrorNoted = false;
    if (fInOverflow) {
        fInOverflow = false;
        command_error();
    } else {
        execute(msg);
    }
    update_srq();
}

void sim_filedev::execute(const std::string& msg) {
    const std::string& delim = pDef->sDelimiter;
    // An empty delimiter would be found at every position without moving on, so the loop below
    // would not end.
    if (delim.empty()) {
        if (!msg.empty()) run_query(msg);
        return;
    }
    std::size_t at = 0;
    for (;;) {
        const std::size_t i = msg.find(delim, at);
        const std::string q = msg.substr(at, i == std::string::npos ? std::string::npos : i - at);
        // Empty parts are skipped: with ";" as delimiter, "A;;B;" runs A and B and causes no
        // error.
        if (!q.empty()) run_query(q);
        if (i == std::string::npos) return;
        at = i + delim.size();
    }
}

// A matcher returns true once it has taken the query, even if it reported an error for it. The
// command_error at the end is thus for queries that no matcher took.
void sim_filedev::run_query(const std::string& q) {
    const sf_device& d = *pDef;
    // The file format's matching order; the first match wins.
    if (match_dialogues(d.aDialogue, q, nullptr)) return;
    if (match_getters(d.aProp, aValue, q, nullptr)) return;
    if (match_registers(q)) return;
    if (match_queues(q)) return;
    if (match_setters(d.aProp, aValue, q, nullptr)) return;
    if (match_channels(q)) return;
    // The built-in commands come last, so an entry in the file with the same query text replaces
    // them.
    if (g.fStatusCommands && match_status_commands(q)) return;
    command_error();
}

bool sim_filedev::match_dialogues(const std::vector<sf_dialogue>& v, const std::string& q, const std::string* chId) {
    for (const sf_dialogue& x : v) {
        if (with_id(x.q, chId) != q) continue;
        // A dialogue without an answer still takes the query, silently.
        if (x.fAnswer) respond(x.r, chId);
        return true;
    }
    return false;
}

bool sim_filedev::match_getters(const std::vector<sf_property>& v, std::vector<fmt_value>& vals, const std::string& q,
                                const std::string* chId) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        const sf_property& p = v[i];
        if (!p.fGetter || with_id(p.getQ, chId) != q) continue;
        std::string out;
        if (sf_render_getter(p, vals[i], chId ? *chId : std::string(), iRand, out))
            queue_text(out);
        else
            command_error();
        // A failed rendering also ends the search, so the query causes one command error and no
        // second answer.
        return true;
    }
    return false;
}

bool sim_filedev::match_setters(const std::vector<sf_property>& v, std::vector<fmt_value>& vals, const std::string& q,
                                const std::string* chId) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        const sf_property& p = v[i];
        fmt_value got, typed;
        if (!p.fSetter || !p.setQ.match(q, chId ? *chId : std::string(), got)) continue;
        // The stored value changes only after both conversion and validation succeed. With a
        // maximum of 10, a query carrying 12 converts, fails valid, and leaves vals[i] as it was.
        if (coerce(got, p.specs.eType, typed) && valid(p.specs, typed)) {
            vals[i] = typed;
            if (p.fSetR) respond(p.setR, chId);
        } else if (p.fSetE) {
            // The property's own error response replaces the general one, so registers, error
            // queues and the error count stay untouched unless rendering it fails.
            respond(p.setE, chId);
        } else {
            command_error();
        }
        return true;
    }
    return false;
}

bool sim_filedev::match_registers(const std::string& q) {
    const std::vector<sf_status_reg>& v = pDef->error.aReg;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i].q != q) continue;
        queue_text(std::to_string(aReg[i]));
        // Reading a register clears it, so the text must be queued first.
        aReg[i] = 0;
        return true;
    }
    return false;
}

bool sim_filedev::match_queues(const std::string& q) {
    const std::vector<sf_error_queue>& v = pDef->error.aQueue;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i].q != q) continue;
        // Errors come out oldest first, one per query. The default text is an answer for the empty
        // queue and is not stored in it.
        if (aQueue[i].empty()) {
            queue_text(v[i].sDefault);
        } else {
            queue_text(aQueue[i].front());
            aQueue[i].pop_front();
        }
        return true;
    }
    return false;
}

bool sim_filedev::match_channels(const std::string& q) {
    const sf_device& d = *pDef;
    for (std::size_t gi = 0; gi < d.aChannels.size(); ++gi) {
        const sf_channels& c = d.aChannels[gi];
        for (std::size_t ci = 0; ci < c.aId.size(); ++ci) {
            // Without can_select, only the selected channel answers.
            if (!c.fCanSelect && c.aId[ci] != sf_text_of(aValue[static_cast<std::size_t>(d.iSelectedChannel)]))
                continue;
            const std::string* id = &c.aId[ci];
            // The vectors in aChan[gi][ci] belong to this channel alone; the id replaces {ch_id}
            // in the query texts. The first channel that matches ends the search.
            if (match_dialogues(c.aDialogue, q, id) || match_getters(c.aProp, aChan[gi][ci], q, id) ||
                match_setters(c.aProp, aChan[gi][ci], q, id))
                return true;
        }
    }
    return false;
}

bool sim_filedev::match_status_commands(const std::string& query) {
    const std::string q = upper_trimmed(query);
    // This is taken before an answer is queued, so *STB? reports MAV for earlier responses and not
    // for its own.
    const uint8_t stb = static_cast<uint8_t>(status_byte() & ~fStbRqs);
    auto arg = [&](std::size_t at, uint8_t& out) {
        const std::string a = upper_trimmed(q.substr(at));
        // At most three digits pass, so atoi sees no more than 999. "*SRE 256" fails the check
        // below, and the query ends as a command error.
        if (a.empty() || a.size() > 3 || a.find_first_not_of("0123456789") != std::string::npos) return false;
        const int v = std::atoi(a.c_str());
        if (v > 255) return false;
        out = static_cast<uint8_t>(v);
        return true;
    };
    if (q == "*STB?") {
        // *STB? reports the master summary in bit 6, not the request.
        queue_text(std::to_string(stb | ((stb & sre & ~fStbRqs) ? fStbRqs : 0)));
    } else if (q == "*SRE?") {
        queue_text(std::to_string(sre));
    } else if (q == "*ESE?") {
        queue_text(std::to_string(ese));
    } else if (q == "*ESR?") {
        queue_text(std::to_string(esrNow()));
        esrOwn = 0;
    } else if (q == "*OPC") {
        // Commands finish inside listen, so the operation is complete as soon as it is asked
        // about.
        set_esr(esrOpc);
    } else if (q == "*OPC?") {
        queue_text("1");
    } else if (q == "*CLS") {
        // Events and queued errors go, while waiting responses and the enable masks stay. The
        // summary can then fall and a later event can request service again.
        esrOwn = 0;
        for (uint32_t& r : aReg) r = 0;
        for (std::deque<std::string>& e : aQueue) e.clear();
    } else if (q.compare(0, 4, "*SRE") == 0 && q.size() > 4 && q[4] == ' ') {
        uint8_t v = 0;
        if (!arg(4, v)) return false;
        // The request bit cannot enable itself: "*SRE 255" stores 191.
        sre = static_cast<uint8_t>(v & ~fStbRqs);
    } else if (q.compare(0, 4, "*ESE") == 0 && q.size() > 4 && q[4] == ' ') {
        uint8_t v = 0;
        if (!arg(4, v)) return false;
        ese = v;
    } else {
        return false;
    }
    return true;
}

// ---- responses and errors ---------------------------------------------------------

void sim_filedev::respond(const sf_response& r, const std::string* chId) {
    std::string out;
    // A response that cannot be rendered is replaced by a command error.
    if (!sf_render(r, iRand, out)) {
        command_error();
        return;
    }
    queue_text(with_id(out, chId));
}

void sim_filedev::queue_text(const std::string& text, bool fHeld) {
    std::string bytes = text + g.sEosOut;
    if (bytes.empty()) return;  // nothing to put on the bus
    // query_error queues its own text with fHeld set, which keeps a full queue from calling it
    // again without end.
    if (qOut.size() >= cResponsesMax) {
        // Nobody reads: the new response is lost, as a query error says.
        if (!fHeld) query_error();
        return;
    }
    // The delay counts from now and not from the response before, so the answers to one message
    // become ready together.
    qOut.push_back(pending{std::move(bytes), now() + g.tiDelay, fHeld});
}

void sim_filedev::command_error() {
    ++cCommandErrors;
    const sf_error& e = pDef->error;
    if (e.fCommandText) queue_text(e.sCommandText);
    // aReg and aQueue run parallel to the definitions in e, so one index serves both.
    for (std::size_t i = 0; i < e.aReg.size(); ++i) aReg[i] |= e.aReg[i].bitsCommand;
    for (std::size_t i = 0; i < e.aQueue.size(); ++i)
        if (e.aQueue[i].fCommand && aQueue[i].size() < cErrorsMax) aQueue[i].push_back(e.aQueue[i].sCommand);
    // With a *ESR? register in the file, its bitsCommand alone decides which event bits are set.
    if (iEsrReg < 0) esrOwn |= esrCommand;
}

void sim_filedev::query_error() {
    ++cQueryErrors;
    const sf_error& e = pDef->error;
    // The text is held back so that the read that failed does not receive it; read_begun releases
    // it.
    if (e.fQueryText) queue_text(e.sQueryText, true);
    for (std::size_t i = 0; i < e.aReg.size(); ++i) aReg[i] |= e.aReg[i].bitsQuery;
    for (std::size_t i = 0; i < e.aQueue.size(); ++i)
        if (e.aQueue[i].fQuery && aQueue[i].size() < cErrorsMax) aQueue[i].push_back(e.aQueue[i].sQuery);
    if (iEsrReg < 0) esrOwn |= esrQuery;
}

uint8_t sim_filedev::esrNow() const {
    // The register has 32 bits and the low eight count here: 0x120 reads as 0x20.
    return iEsrReg >= 0 ? static_cast<uint8_t>(aReg[static_cast<std::size_t>(iEsrReg)]) : esrOwn;
}

void sim_filedev::set_esr(uint8_t bits) {
    if (iEsrReg >= 0)
        aReg[static_cast<std::size_t>(iEsrReg)] |= bits;
    else
        esrOwn |= bits;
}

// ---- talking, status, time ----------------------------------------------------------

bool sim_filedev::front_ready() const {
    // Only the front is looked at, which keeps responses in order: a delayed or held one blocks
    // those behind it.
    return !qOut.empty() && !qOut.front().fHeld && qOut.front().tiReady <= now();
}

bool sim_filedev::talk(uint8_t& b, bool& fEnd) {
    if (iOut >= sOut.size()) {
        // Once a reading is queued, qOut is not empty, so polling during its delay does not make
        // another.
        if (qOut.empty() && g.fBareRead) {
            // A talk-only instrument makes a reading whenever it is asked to talk.
            std::string out;
            if (sf_render(g.bareRead, iRand, out)) queue_text(out);
        }
        if (!front_ready()) {
            // A response that is still delayed is no error; the caller gets false and can try
            // again.
            if (qOut.empty() && !fQueryErrorNoted) {
                // Addressed to talk with nothing to say: one query error per read.
                fQueryErrorNoted = true;
                query_error();
                update_srq();
            }
            return false;
        }
        // queue_text refuses empty responses, so there is at least one byte to send below.
        sOut = std::move(qOut.front().bytes);
        qOut.pop_front();
        iOut = 0;
    }
    b = static_cast<uint8_t>(sOut[iOut++]);
    fEnd = g.fEndOut && iOut == sOut.size();
    if (iOut == sOut.size()) {
        sOut.clear();
        iOut = 0;
        // With nothing else ready, MAV falls here, and the next response can raise a new request.
        update_srq();
    }
    return true;
}

void sim_filedev::read_begun() {
    // A new read: a query error's text is now there to be read.
    fQueryErrorNoted = false;
    // Held texts become ready at once, without the usual delay. This must run before the first
    // talk of a read, or a held text at the front would go on blocking.
    for (pending& p : qOut) {
        if (!p.fHeld) continue;
        p.fHeld = false;
        p.tiReady = now();
    }
    update_srq();
}

// Input and output are dropped. Property values, registers, error queues, masks and a pending
// request are kept.
void sim_filedev::clear() {
    sIn.clear();
    fInOverflow = false;
    qOut.clear();
    sOut.clear();
    iOut = 0;
    update_srq();
}

void sim_filedev::trigger() {
    if (!g.fTrigger) return;
    // A trigger acts as the device dialogue with the text sTrigger; the first match counts, and no
    // match is no error.
    for (const sf_dialogue& d : pDef->aDialogue) {
        if (d.q != g.sTrigger) continue;
        if (d.fAnswer) respond(d.r, nullptr);
        break;
    }
    update_srq();
}

uint8_t sim_filedev::status_byte() const {
    // MAV covers a response partly sent as well as one ready to start.
    const bool fMav = iOut < sOut.size() || front_ready();
    return static_cast<uint8_t>((fMav ? stbMav : 0) | ((esrNow() & ese) ? stbEsb : 0) | (fRqs ? fStbRqs : 0));
}

void sim_filedev::update_srq() {
    // Service is requested when the enabled summary becomes true.
    const bool fNow = (status_byte() & sre & ~fStbRqs) != 0;
    // Only the change from false to true requests service. With sre 16, a ready response sets fRqs
    // once; after a poll, the same waiting response does not set it again.
    if (fNow && !fSummary) fRqs = true;
    fSummary = fNow;
}

void sim_filedev::polled() { fRqs = false; }

sim_time sim_filedev::next_event() const {
    // A held front waits for a read and not for time, so it gives no event.
    if (qOut.empty() || qOut.front().fHeld || qOut.front().tiReady <= now()) return tiNever;
    return qOut.front().tiReady;
}

// Passing time alone can make the front response ready, which changes MAV without any call to
// listen or talk.
void sim_filedev::advance() { update_srq(); }
