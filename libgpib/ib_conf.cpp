// Reads gpib.conf-format files: /* */ comments, blocks of key = value pairs.
#include "ib_conf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// A configuration file is a page of text: anything larger is a mistake.
constexpr std::size_t kMaxFile = 1 << 20;

enum tok_kind { tkEnd, tkWord, tkString, tkOpen, tkClose, tkEqual, tkSep, tkBad };

// A pull lexer over the text from p up to end: next() replaces kind, iTokLine, sz and fLong with
// those of the following token, so a caller must copy sz before advancing. The text needs no
// terminating zero, since reads are checked against end first.
struct lexer {
    lexer(const char* b, const char* e) : p(b), end(e) {}
    const char* p;
    const char* end;
    int iLine = 1;
    const char* pszWhy = nullptr;  // a lexical fault
    // The current token.
    tok_kind kind = tkEnd;
    int iTokLine = 1;
    char sz[512] = {};
    bool fLong = false;

    bool at(char c) const { return p < end && *p == c; }

    void skip_space() {
        for (;;) {
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' ||
                               *p == '\v')) {
                if (*p == '\n') ++iLine;
                ++p;
            }
            if (p + 1 < end && p[0] == '/' && p[1] == '*') {
                // Keeping the opening line lets the fault point at the start of the comment; once
                // the end of the text is reached, iLine may be far below it.
                const int iStart = iLine;
                p += 2;
                while (p + 1 < end && !(p[0] == '*' && p[1] == '/')) {
                    if (*p == '\n') ++iLine;
                    ++p;
                }
                if (p + 1 >= end) {
                    iLine = iStart;
                    pszWhy = "a comment that is never closed with */";
                    p = end;
                    kind = tkBad;
                    return;
                }
                p += 2;
                continue;
            }
            return;
        }
    }

    static bool word_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == '+';
    }

    // Keeps at most 511 characters so that the terminating zero fits. The rest is consumed but
    // dropped, and fLong records the cut, which sz alone can't show.
    void put(std::size_t& n, char c) {
        if (n + 1 < sizeof sz) sz[n++] = c;
        else fLong = true;
    }

    void next() {
        fLong = false;
        sz[0] = 0;
        skip_space();
        // skip_space sets tkBad for an unclosed comment. As kind is not reset before this test, a
        // lexical fault is also sticky: after one, further calls keep reporting tkBad.
        if (kind == tkBad) return;
        iTokLine = iLine;
        if (p >= end) {
            kind = tkEnd;
            return;
        }
        const char c = *p;
        if (c == '{' || c == '}' || c == '=' || c == ';' || c == ',') {
            ++p;
            kind = c == '{' ? tkOpen : c == '}' ? tkClose : c == '=' ? tkEqual : tkSep;
            sz[0] = c;
            sz[1] = 0;
            return;
        }
        std::size_t n = 0;
        if (c == '"') {
            ++p;
            // Stopping at a newline reports a missing quote on its own line instead of running on
            // to the next string's quote. A backslash is dropped only before a quote or another
            // backslash, and otherwise stays in the text.
            while (p < end && *p != '"' && *p != '\n') {
                if (*p == '\\' && p + 1 < end && (p[1] == '"' || p[1] == '\\')) ++p;
                put(n, *p++);
            }
            if (!at('"')) {
                pszWhy = "a string that is not closed with \" on its line";
                kind = tkBad;
                return;
            }
            ++p;
            sz[n] = 0;
            kind = tkString;
            return;
        }
        if (word_char(c)) {
            while (p < end && word_char(*p)) put(n, *p++);
            sz[n] = 0;
            kind = tkWord;
            return;
        }
        pszWhy = "a character that has no place here";
        ++p;
        kind = tkBad;
    }
};

// A number in C notation (decimal, 0x hexadecimal, 0 octal), yes/no and
// true/false, or a time-out code's name.
bool number(const char* s, long& v) {
    static const char* const aszYes[] = {"yes", "true", "on"};
    static const char* const aszNo[] = {"no", "false", "off"};
    for (const char* w : aszYes)
        if (std::strcmp(s, w) == 0) return v = 1, true;
    for (const char* w : aszNo)
        if (std::strcmp(s, w) == 0) return v = 0, true;
    static const char* const aszTmo[] = {"TNONE", "T10us", "T30us", "T100us", "T300us", "T1ms",
                                         "T3ms",  "T10ms", "T30ms", "T100ms", "T300ms", "T1s",
                                         "T3s",   "T10s",  "T30s",  "T100s",  "T300s",  "T1000s"};
    // The index is the code: T10us gives 1 and T3s gives 12, the default in block_vals. The order
    // of the names must therefore match the table in ib_time.
    for (long i = 0; i < 18; ++i)
        if (std::strcmp(s, aszTmo[i]) == 0) return v = i, true;
    // strtol would consume nothing from an empty string and leave e at the terminator, so the
    // final test would accept it as 0.
    if (!*s) return false;
    char* e = nullptr;
    errno = 0;
    // Base 0 picks the notation from the prefix: 0x1F is 31, 010 is 8 and 10 is ten. Leftover
    // characters, as in 12ab, leave *e non-zero and an overflow sets errno; both make the result
    // false.
    v = std::strtol(s, &e, 0);
    return errno == 0 && e && *e == 0;
}

struct parser {
    lexer lx;
    const char* pszName;
    char* pMsg;
    std::size_t cMsg;

    // The result is false in every case, so a caller can report and fail in one return statement.
    // Without a message buffer, that result is the only sign of the fault.
    bool fault(int line, const char* what, const char* arg = nullptr) {
        if (pMsg && cMsg) {
            if (arg) std::snprintf(pMsg, cMsg, "%s:%d: %s '%s'", pszName, line, what, arg);
            else std::snprintf(pMsg, cMsg, "%s:%d: %s", pszName, line, what);
        }
        return false;
    }
    // Uses iLine because a fault in skip_space ends next() before iTokLine is updated; iTokLine
    // would still be the previous token's line.
    bool lex_fault() { return fault(lx.iLine, lx.pszWhy ? lx.pszWhy : "unreadable text"); }
};

// Gathers one block's pairs until its closing brace; the initial values are what an absent key
// means. fMinor, fName and fType tell a key that was given from one left at its default.
struct block_vals {
    bool fMinor = false, fName = false, fType = false;
    long iMinor = 0, iPad = 0, iSad = 0, iTmo = 12, iEosChar = 0;
    bool fReos = false, fBin = false, fXeos = false, fEot = true, fMaster = true;
    char szName[64] = {};
    char szType[512] = {};
};

// Applies one pair; keys that mean nothing on this project's buses (base,
// irq, dma, pci_bus ...) are accepted and ignored, so existing files load.
bool apply(parser& ps, block_vals& b, const char* key, const char* val, bool fString, int line) {
    // Writes out only after the type and range checks, so a rejected value leaves the old one in
    // place. A number in quotes is refused.
    auto num = [&](long& out, long lo, long hi) {
        long v = 0;
        if (fString || !number(val, v)) return ps.fault(line, "the value of this key must be a number:", key);
        if (v < lo || v > hi) return ps.fault(line, "the value is out of range for", key);
        out = v;
        return true;
    };
    auto flag = [&](bool& out) {
        long v = 0;
        if (!num(v, 0, 1)) return false;
        out = v != 0;
        return true;
    };
    auto text = [&](char* out, std::size_t size, bool& seen) {
        if (!fString) return ps.fault(line, "the value of this key must be a string in double quotes:", key);
        // For board_type the length test is not enough: a string of 600 characters arrives as 511,
        // which fits szType, and only fLong shows the cut.
        if (std::strlen(val) >= size || ps.lx.fLong) return ps.fault(line, "the string is too long for", key);
        std::memcpy(out, val, std::strlen(val) + 1);
        seen = true;
        return true;
    };
    // This range is what lets ib_conf_parse index aBoard with iMinor without checking it again.
    if (std::strcmp(key, "minor") == 0) return b.fMinor = true, num(b.iMinor, 0, ib_conf::kBoards - 1);
    if (std::strcmp(key, "name") == 0) return text(b.szName, sizeof b.szName, b.fName);
    if (std::strcmp(key, "board_type") == 0) return text(b.szType, sizeof b.szType, b.fType);
    if (std::strcmp(key, "pad") == 0) return num(b.iPad, 0, 30);
    if (std::strcmp(key, "sad") == 0) {
        if (!num(b.iSad, 0, 0x7e)) return false;
        // num lets the whole span through, so the gap from 1 to 0x5f is refused here: 5 is
        // rejected, while 0x65 means secondary address 5.
        if (b.iSad != 0 && b.iSad < 0x60) return ps.fault(line, "sad is 0 (none) or 0x60 to 0x7e:", key);
        return true;
    }
    if (std::strcmp(key, "timeout") == 0) return num(b.iTmo, 0, 17);
    if (std::strcmp(key, "eos") == 0) return num(b.iEosChar, 0, 255);
    if (std::strcmp(key, "set-reos") == 0) return flag(b.fReos);
    if (std::strcmp(key, "set-bin") == 0) return flag(b.fBin);
    if (std::strcmp(key, "set-xeos") == 0) return flag(b.fXeos);
    if (std::strcmp(key, "set-eot") == 0) return flag(b.fEot);
    if (std::strcmp(key, "master") == 0) return flag(b.fMaster);
    return true;
}

// The character, already limited to 255, fills the low byte and the flags sit above it: eos = 10
// with set-reos and set-bin gives 0x0a | 0x400 | 0x1000 = 0x140a.
int eos_word(const block_vals& b) {
    return static_cast<int>(b.iEosChar) | (b.fReos ? 0x400 : 0) | (b.fXeos ? 0x800 : 0) |
           (b.fBin ? 0x1000 : 0);
}
}  // namespace

void ib_conf_default(ib_conf& c) {
    // Drops whatever c held, so the other boards are unused and no device blocks remain.
    c = ib_conf();
    ib_conf_iface& b = c.aBoard[0];
    b.fUsed = true;
    std::strcpy(b.szName, "gpib0");
    std::strcpy(b.szType, "k:sim");
}

bool ib_conf_parse(const char* text, std::size_t n, const char* name, ib_conf& c, char* msg,
                   std::size_t size) {
    // c is cleared first and then filled block by block, so after a fault it holds the blocks read
    // so far; callers must go by the result.
    c = ib_conf();
    parser ps{lexer(text, text + n), name ? name : "gpib.conf", msg, size};
    if (msg && size) msg[0] = 0;
    lexer& lx = ps.lx;
    lx.next();
    // Each pass starts with a block's first word as the current token and ends, through the next()
    // at the bottom, on the token after its closing brace. Separators are skipped only inside a
    // block, so a semicolon after the brace is a fault.
    while (lx.kind != tkEnd) {
        if (lx.kind == tkBad) return ps.lex_fault();
        if (lx.kind != tkWord) return ps.fault(lx.iTokLine, "expected interface or device, found", lx.sz);
        const bool fIface = std::strcmp(lx.sz, "interface") == 0;
        if (!fIface && std::strcmp(lx.sz, "device") != 0)
            return ps.fault(lx.iTokLine, "unknown block (expected interface or device):", lx.sz);
        const int iStart = lx.iTokLine;
        lx.next();
        if (lx.kind != tkOpen) return ps.fault(lx.iTokLine, "expected { after the block's name");
        // Fresh for each block, so no value carries over from the one before.
        block_vals b;
        for (;;) {
            lx.next();
            if (lx.kind == tkBad) return ps.lex_fault();
            if (lx.kind == tkClose) break;
            // Separators are optional: pad = 1 sad = 2 reads as two pairs even on one line,
            // because each value is a single token.
            if (lx.kind == tkSep) continue;
            if (lx.kind == tkEnd) return ps.fault(iStart, "the block is never closed with }");
            if (lx.kind != tkWord) return ps.fault(lx.iTokLine, "expected a key, found", lx.sz);
            char szKey[64];
            if (std::strlen(lx.sz) >= sizeof szKey) return ps.fault(lx.iTokLine, "a key that is too long");
            // Fetching the value overwrites sz, and the key is still needed by then.
            std::strcpy(szKey, lx.sz);
            const int iKeyLine = lx.iTokLine;
            lx.next();
            if (lx.kind == tkBad) return ps.lex_fault();
            if (lx.kind != tkEqual) return ps.fault(iKeyLine, "expected = after the key", szKey);
            lx.next();
            if (lx.kind == tkBad) return ps.lex_fault();
            if (lx.kind != tkWord && lx.kind != tkString)
                return ps.fault(iKeyLine, "expected a value after", szKey);
            if (!apply(ps, b, szKey, lx.sz, lx.kind == tkString, lx.iTokLine)) return false;
        }
        if (fIface) {
            if (!b.fMinor) return ps.fault(iStart, "an interface block needs its minor");
            ib_conf_iface& f = c.aBoard[b.iMinor];
            // A repeated minor is refused rather than letting the later block replace the earlier
            // one.
            if (f.fUsed) return ps.fault(iStart, "a second interface block for the same minor");
            f.fUsed = true;
            f.iLine = iStart;
            std::strcpy(f.szName, b.szName);
            std::strcpy(f.szType, b.fType ? b.szType : "k:sim");
            f.iPad = static_cast<int>(b.iPad);
            f.iSad = static_cast<int>(b.iSad);
            f.iTmo = static_cast<int>(b.iTmo);
            f.iEos = eos_word(b);
            f.fEot = b.fEot;
            f.fMaster = b.fMaster;
        } else {
            // An interface may go without a name, a device may not. A device without a minor
            // belongs to board 0.
            if (!b.fName) return ps.fault(iStart, "a device block needs its name");
            if (c.cDev == ib_conf::kDevices) return ps.fault(iStart, "more device blocks than the 128 kept");
            ib_conf_dev& d = c.aDev[c.cDev++];
            d.iLine = iStart;
            d.iMinor = static_cast<int>(b.iMinor);
            std::strcpy(d.szName, b.szName);
            d.iPad = static_cast<int>(b.iPad);
            d.iSad = static_cast<int>(b.iSad);
            d.iTmo = static_cast<int>(b.iTmo);
            d.iEos = eos_word(b);
            d.fEot = b.fEot;
        }
        lx.next();
    }
    // Checked only once all blocks are in, so a device block may come before the interface it
    // refers to.
    for (int i = 0; i < c.cDev; ++i)
        if (!c.aBoard[c.aDev[i].iMinor].fUsed)
            return ps.fault(c.aDev[i].iLine, "the device's minor names no interface block:", c.aDev[i].szName);
    return true;
}

bool ib_conf_load(const char* path, ib_conf& c, char* msg, std::size_t size, int* err) {
    auto sys_fault = [&](int e, const char* what) {
        if (msg && size) std::snprintf(msg, size, "%s: %s: %s", path, what, std::strerror(e));
        if (err) *err = e;
        return false;
    };
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return sys_fault(errno, "cannot be read");
    char* buf = new (std::nothrow) char[kMaxFile + 1];
    if (!buf) {
        std::fclose(f);
        return sys_fault(ENOMEM, "cannot be read");
    }
    // Asks for one byte more than is allowed: a file of exactly 1 MiB gives n == kMaxFile and
    // passes, while a larger one gives kMaxFile + 1 and is refused below.
    const std::size_t n = std::fread(buf, 1, kMaxFile + 1, f);
    const bool fErr = std::ferror(f) != 0;
    // Saved before fclose, which can change errno.
    const int e = errno;
    std::fclose(f);
    bool ok = false;
    if (fErr) sys_fault(e ? e : EIO, "cannot be read");
    else if (n > kMaxFile) {
        if (msg && size) std::snprintf(msg, size, "%s: larger than the 1 MiB a configuration may be", path);
        if (err) *err = EFBIG;
    } else {
        ok = ib_conf_parse(buf, n, path, c, msg, size);
        // ib_conf_parse has already filled msg. err is written only on failure, so a caller must
        // not read it after success.
        if (!ok && err) *err = EINVAL;
    }
    delete[] buf;
    return ok;
}
