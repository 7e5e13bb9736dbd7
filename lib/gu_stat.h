// gu_stat: the outcome record that every object that can fail carries first.
#ifndef GU_STAT_H
#define GU_STAT_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>

// Kinds: 0 good, 1 fail (the next operation may try again), 2 bad (sticky).
// Texts are string constants; nothing in a status is owned or freed.
struct gu_stat {
    int32_t kind = 0;
    int32_t number = 0;
    const char* text = nullptr;

    enum : int32_t { kGood = 0, kFail = 1, kBad = 2 };

    void reset() { set(kGood, nullptr, 0); }
    void set(int32_t k, const char* t, int32_t n) {
        kind = k;
        text = t;
        number = n;
    }
    void fail(const char* t, int32_t n) { set(kFail, t, n); }
    void bad(const char* t, int32_t n) { set(kBad, t, n); }

    bool good() const { return kind == kGood; }
    bool failed() const { return (kind & 3) != 0; }

    // The operation gate: true means "refuse" (status bad, left as it is);
    // otherwise the status is reset to good and the operation goes on.
    bool begin() {
        if (kind == kBad) return true;
        reset();
        return false;
    }

    const gu_stat& stat() const { return *this; }

    // "stat=%x (%s %d)" into buf, "-nil-" for a null text, cut to size - 1.
    void format(char* buf, std::size_t size) const;
};

// "stat=" kind-word " (" text ") " number; leaves the stream in decimal.
std::ostream& operator<<(std::ostream& os, const gu_stat& s);

// What a status means, in words, from the table in gu_stat.def; never null.
// fIface is set for the meanings that name an interface string.
const char* gu_meaning(const gu_stat& s, bool* fIface = nullptr);

// A status line for people: the printed form, ": " and the meaning, then
// ": " and iface where the meaning names an interface string, as in
// "stat=fail (gu_c) 821: no such interface: k:nope".
struct gu_explained {
    const gu_stat& st;
    const char* iface;
};
inline gu_explained gu_explain(const gu_stat& s, const char* iface = nullptr) { return gu_explained{s, iface}; }
std::ostream& operator<<(std::ostream& os, const gu_explained& e);

#endif
