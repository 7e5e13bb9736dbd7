// The meanings of the statuses in words, and the status line people read.
#include "gu_stat.h"

#include <cstring>
#include <ostream>

namespace {

struct meaning_row {
    const char* text;  // the status text; "gu_c" for the controller's checks
    bool fAnyNumber;   // the row stands for every number of its text
    int32_t number;
    const char* words;
    bool fIface;
};

// The marker of a meaning that names the interface string, kept apart from
// the words by the table's GU_STAT_IFACE.
struct iface_words {
    const char* words;
};

constexpr meaning_row row(const char* text, bool fAny, int32_t n, const char* words) {
    return meaning_row{text, fAny, n, words, false};
}
constexpr meaning_row row(const char* text, bool fAny, int32_t n, iface_words w) {
    return meaning_row{text, fAny, n, w.words, true};
}

const meaning_row aRows[] = {
#define GU_STAT_IFACE(words) iface_words{words}
#define GU_STAT_CHECK(name, number, words) row("gu_c", false, number, words),
#define GU_STAT_CHECK_OF(module, number, words) row(module, false, number, words),
#define GU_STAT_CODE(text, number, words) row(text, false, number, words),
#define GU_STAT_TEXT(text, words) row(text, true, 0, words),
#include "gu_stat.def"
};

}  // namespace

const char* gu_meaning(const gu_stat& s, bool* fIface) {
    if (fIface) *fIface = false;
    if (s.good()) return "no error";
    if (!s.text) return "no meaning recorded";
    // Numbered rows come before their text's catch-all row.
    for (const meaning_row& r : aRows) {
        if (std::strcmp(r.text, s.text) != 0 || (!r.fAnyNumber && r.number != s.number)) continue;
        if (fIface) *fIface = r.fIface;
        return r.words;
    }
    return "a failed check of the library's source";
}

std::ostream& operator<<(std::ostream& os, const gu_explained& e) {
    bool fIface = false;
    const char* words = gu_meaning(e.st, &fIface);
    os << e.st << ": " << words;
    if (fIface && e.iface) os << ": " << e.iface;
    return os;
}
