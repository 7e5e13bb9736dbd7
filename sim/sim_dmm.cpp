// The bench's digital multimeter: its command parser, its measuring cycle in
// virtual time, its reading lines and its status byte.
#include "sim_dmm.h"

#include <cmath>
#include <cstdio>

namespace {
struct func_row {
    const char* szTag;
    double input;  // what the simulated input presents
    double sigma;  // noise of one sample at the finest rate
    int32_t iDecade;  // full scale of range R is 10^(R + iDecade)
    bool fPositive;   // magnitudes: never below zero
};
constexpr func_row aFunc[] = {
    {"VDC", 1.523471, 5e-6, -4, false},
    {"VAC", 0.7071068, 2e-5, -4, true},
    {"OHM", 4702.13, 5e-2, 0, true},
    {"ADC", 1.25e-2, 5e-8, -7, false},
    {"AAC", 3.3e-3, 2e-7, -7, true},
    {"FRQ", 1000.02, 1e-3, 0, true},
};
constexpr int32_t cFunc = sizeof aFunc / sizeof aFunc[0];

// Per rate: sample time, noise factor and resolution as a part of full scale.
struct rate_row {
    sim_time tiSample;
    double noise;
    double resolution;
};
constexpr rate_row aRate[] = {
    {200000000u, 1, 1e-6},
    {20000000u, 3, 1e-5},
    {2000000u, 10, 1e-4},
    {500000u, 30, 1e-3},
};
constexpr int32_t cRate = sizeof aRate / sizeof aRate[0];

constexpr int32_t iRangeMax = 7;
constexpr int32_t iFilterMax = 99;
constexpr int32_t iIntervalMax = 9999;
constexpr int32_t iMaskMax = 7;
constexpr int32_t iSourceMax = 2;
constexpr int cDigitsMax = 4;
constexpr double overRange = 1.2;  // readings go 20 % past full scale
constexpr double countsNoise = 2;
constexpr sim_time tiTenth = tiSecond / 10;
constexpr uint32_t iSeqWrap = 1000000;

bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }
uint8_t upper(uint8_t b) { return b >= 'a' && b <= 'z' ? static_cast<uint8_t>(b - 'a' + 'A') : b; }
}  // namespace

sim_dmm::sim_dmm(uint64_t seed) : iRand(seed) {
    stage = cur;
    restart();
}

double sim_dmm::full_scale(int32_t iFunc, int32_t iRange) {
    return std::pow(10.0, iRange + aFunc[iFunc].iDecade);
}

sim_time sim_dmm::sample_time(int32_t iRate) { return aRate[iRate].tiSample; }

// ---- commands ---------------------------------------------------------------

void sim_dmm::listen(uint8_t raw, bool) {
    // END carries no meaning here: only X runs a group.
    if (fText) {
        if (raw == 'X') {
            fText = false;
            execute();
        } else if (raw != '\r' && raw != '\n') {
            if (static_cast<int>(stage.sDisplay.size()) < cDisplayMax)
                stage.sDisplay += static_cast<char>(raw);
            else
                fGroupError = true;
        }
        return;
    }
    if (is_digit(raw)) {
        if (!chCmd || cDigits == cDigitsMax) {
            fGroupError = true;
            return;
        }
        iNum = iNum * 10 + (raw - '0');
        ++cDigits;
        return;
    }
    end_command();
    const uint8_t b = upper(raw);
    switch (b) {
    case 'F':
    case 'R':
    case 'Z':
    case 'P':
    case 'S':
    case 'M':
    case 'Q':
    case 'B':
        chCmd = static_cast<char>(b);
        iNum = 0;
        cDigits = 0;
        break;
    case 'D':
        fText = true;
        stage.sDisplay.clear();
        break;
    case 'X':
        execute();
        break;
    case ' ':
    case ',':
    case '\r':
    case '\n':
        break;
    default:
        fGroupError = true;
        break;
    }
}

void sim_dmm::end_command() {
    if (!chCmd) return;
    const char ch = chCmd;
    chCmd = 0;
    const int32_t n = iNum;
    if (cDigits == 0) {
        fGroupError = true;
        return;
    }
    auto set = [&](int32_t& field, int32_t max) {
        if (n > max)
            fGroupError = true;
        else
            field = n;
    };
    switch (ch) {
    case 'F':
        set(stage.iFunc, cFunc - 1);
        break;
    case 'R':
        set(stage.iRange, iRangeMax);
        break;
    case 'Z':
        if (n > 1) {
            fGroupError = true;
        } else {
            stage.fZero = n == 1;
            fZeroAgain = n == 1;
        }
        break;
    case 'P':
        set(stage.iFilter, iFilterMax);
        break;
    case 'S':
        set(stage.iRate, cRate - 1);
        break;
    case 'M':
        set(stage.iInterval, iIntervalMax);
        break;
    case 'Q':
        set(stage.iSrqMask, iMaskMax);
        break;
    case 'B':
        set(stage.iSource, iSourceMax);
        break;
    default:
        break;
    }
}

void sim_dmm::execute() {
    end_command();
    if (fGroupError) {
        // A group with any bad command changes nothing.
        raise(stbCmdError);
    } else {
        const bool fRestart = stage.iFunc != cur.iFunc || stage.iRange != cur.iRange ||
                              stage.fZero != cur.fZero || fZeroAgain || stage.iFilter != cur.iFilter ||
                              stage.iRate != cur.iRate || stage.iInterval != cur.iInterval;
        const bool fMask = stage.iSrqMask != cur.iSrqMask;
        cur = stage;
        if (fZeroAgain) fZeroTake = true;
        if (fRestart) restart();
        // A new mask asks (or stops asking) for the reasons already present.
        if (fMask) fRqs = (evReasons & cur.iSrqMask) != 0;
    }
    stage = cur;
    fGroupError = false;
    fZeroAgain = false;
}

// ---- measuring --------------------------------------------------------------

void sim_dmm::restart() {
    // Readings of the old setting are stale: the next one takes a whole
    // measuring time from now.
    fUnsent = false;
    evReasons &= static_cast<uint8_t>(~stbReading);
    cStat = 0;
    sum = lo = hi = 0;
    tiNext = now() + aRate[cur.iRate].tiSample * static_cast<sim_time>(cur.iFilter + 1);
}

void sim_dmm::advance() {
    while (tiNext <= now()) take_reading();
}

double sim_dmm::gauss() {
    // splitmix64, then the sum of four uniforms: cheap, and the same on
    // every machine.
    double s = 0;
    for (int i = 0; i < 4; ++i) {
        uint64_t z = (iRand += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        s += static_cast<double>(z >> 11) / 9007199254740992.0;
    }
    return (s - 2.0) * std::sqrt(3.0);
}

int32_t sim_dmm::auto_range(double v) const {
    for (int32_t r = 1; r <= iRangeMax; ++r)
        if (std::fabs(v) <= full_scale(cur.iFunc, r) * overRange) return r;
    return iRangeMax;
}

void sim_dmm::take_reading() {
    const func_row& f = aFunc[cur.iFunc];
    const rate_row& rate = aRate[cur.iRate];
    const sim_time tiDone = tiNext;
    // Noise: the input's own plus two counts of the range in use, less
    // with more samples averaged.
    const double expected = f.input - (cur.fZero && !fZeroTake ? zeroOffset : 0);
    const int32_t iNoiseRange = cur.iRange ? cur.iRange : auto_range(expected);
    const double counts = countsNoise * full_scale(cur.iFunc, iNoiseRange) * rate.resolution;
    const double sigma = (f.sigma * rate.noise + counts) / std::sqrt(cur.iFilter + 1.0);
    double v = f.input + sigma * gauss();
    if (f.fPositive && v < 0) v = 0;
    // The reading that takes the zero is 0 by definition; subtracting it
    // from itself could leave a trace where doubles carry extra precision.
    if (fZeroTake) {
        zeroOffset = v;
        fZeroTake = false;
        if (cur.fZero) v = 0;
    } else if (cur.fZero) {
        v -= zeroOffset;
    }

    const int32_t iRange = cur.iRange ? cur.iRange : auto_range(v);
    const double limit = full_scale(cur.iFunc, iRange) * overRange;
    const bool fOver = std::fabs(v) > limit;
    if (fOver) v = v < 0 ? -limit : limit;
    const double res = full_scale(cur.iFunc, iRange) * rate.resolution;
    v = std::round(v / res) * res;
    if (v == 0) v = 0;  // no negative zero on the display

    dmm_reading r;
    r.value = v;
    r.fOverload = fOver;
    r.fRelative = cur.fZero;
    r.iFunc = cur.iFunc;
    r.iRange = iRange;
    r.iSeq = rdLast.iSeq + 1;
    r.tiDone = tiDone;
    rdLast = r;
    fUnsent = true;
    if (cStat == 0 || v < lo) lo = v;
    if (cStat == 0 || v > hi) hi = v;
    sum += v;
    ++cStat;

    const sim_time tiMeasure = rate.tiSample * static_cast<sim_time>(cur.iFilter + 1);
    const sim_time tiPeriod = static_cast<sim_time>(cur.iInterval) * tiTenth;
    tiNext = tiDone + (tiPeriod > tiMeasure ? tiPeriod : tiMeasure);
    raise(static_cast<uint8_t>(stbReading | (fOver ? stbOverload : 0)));
}

void sim_dmm::raise(uint8_t reasons) {
    evReasons |= reasons;
    if (reasons & cur.iSrqMask) fRqs = true;
}

void sim_dmm::trigger() {
    // A trigger starts a fresh reading now.
    restart();
}

// ---- talking and status -----------------------------------------------------

std::string sim_dmm::format(const dmm_reading& r, int32_t iSource) const {
    char line[128];
    const char* szTag = aFunc[r.iFunc].szTag;
    const char chStat = r.fOverload ? 'O' : r.fRelative ? 'Z' : 'N';
    switch (iSource) {
    case 1:
        std::snprintf(line, sizeof line, "%c%s%+.6E,%06u,%010.3f\r\n", chStat, szTag, r.value,
                      static_cast<unsigned>(r.iSeq % iSeqWrap),
                      static_cast<double>(r.tiDone) / static_cast<double>(tiSecond));
        break;
    case 2:
        std::snprintf(line, sizeof line, "S%s%+.6E,%+.6E,%+.6E,%06u\r\n", szTag, sum / cStat, lo, hi,
                      static_cast<unsigned>(cStat % iSeqWrap));
        break;
    default:
        std::snprintf(line, sizeof line, "%c%s%+.6E\r\n", chStat, szTag, r.value);
        break;
    }
    return line;
}

bool sim_dmm::talk(uint8_t& b, bool& fEnd) {
    if (iOut >= sOut.size()) {
        // Each reading is sent once; until the next one the meter is silent.
        if (!fUnsent) return false;
        sOut = format(rdLast, cur.iSource);
        iOut = 0;
        fUnsent = false;
        evReasons &= static_cast<uint8_t>(~stbReading);
    }
    b = static_cast<uint8_t>(sOut[iOut++]);
    fEnd = iOut == sOut.size();
    if (fEnd) {
        sOut.clear();
        iOut = 0;
    }
    return true;
}

uint8_t sim_dmm::status_byte() const { return static_cast<uint8_t>((fRqs ? fStbRqs : 0) | evReasons); }

void sim_dmm::polled() {
    // The poll reported the reasons; they are answered with the request.
    fRqs = false;
    evReasons = 0;
}

void sim_dmm::clear() {
    stage = cur;
    chCmd = 0;
    fText = false;
    fGroupError = false;
    fZeroAgain = false;
    sOut.clear();
    iOut = 0;
    evReasons = 0;
    fRqs = false;
}

void sim_dmm::remote(bool r, bool l) {
    fRemote = r;
    fLockout = l;
}

std::string sim_dmm::display() const {
    if (!cur.sDisplay.empty()) return cur.sDisplay;
    if (rdLast.iSeq == 0) return std::string();
    std::string s = format(rdLast, 0);
    s.resize(s.size() - 2);  // no CR LF on a display
    return s;
}
