// The shell's text forms: escapes in typed text and in printed responses,
// and the numbers, addresses and words that commands take.
#ifndef GPIB_SHELL_TEXT_H
#define GPIB_SHELL_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include "gu_c.h"

// Decodes \n \r \t \\ and \xNN; false (with what went wrong in err) for any
// other backslash sequence.
bool unescape(const std::string& s, std::string& bytes, std::string& err);
// Printable ASCII as it is, the rest in the escapes unescape reads.
std::string escape(const char* p, std::size_t n);
inline std::string escape(const std::string& s) { return escape(s.data(), s.size()); }

// A decimal integer lo..hi, nothing else.
bool parse_int(const std::string& s, int64_t lo, int64_t hi, int64_t& v);
// PA or PA,SA, each 0..30.
bool parse_addr(const std::string& s, bus_addr& a);
std::string addr_text(const bus_addr& a);
// Decimal seconds with up to nine digits after the point, 0..maxSeconds.
bool parse_seconds(const std::string& s, uint32_t maxSeconds, time_val& t);
std::string seconds_text(const time_val& t);
// One byte in hexadecimal, with or without 0x: "3f", "0x3F", "4".
bool parse_hex_byte(const std::string& s, uint8_t& b);

// Words split at blanks and tabs.
std::vector<std::string> words(const std::string& s);
// s without leading and trailing blanks, tabs and CRs.
std::string trim(const std::string& s);
// s up to its comment: a '#' that is neither inside double quotes nor
// after a backslash. "\#" becomes a literal '#' (as \x23, as "\;" does).
std::string strip_comment(const std::string& s);
// Splits at every ';' that no backslash escapes; "\;" becomes a literal ';'
// (as \x3b, so it stays one through unescape).
std::vector<std::string> split_commands(const std::string& s);

#endif
