// Storage for large replies, handed back once they are written, so that a
// long read's many replies each cost neither an allocation nor a zero fill.
#ifndef GW_REPLY_BUFFERS_H
#define GW_REPLY_BUFFERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Replies from this size on come from the kept buffers and go back to them.
constexpr std::size_t cReplyKeepFrom = 64u << 10;

// A buffer of n bytes whose contents are unspecified: a kept one when there
// is one, else a new one.
std::vector<uint8_t> take_reply_buffer(std::size_t n);
// Keeps v for a later reply, its size as it is (growing back to it later
// fills nothing), or frees it when it is small or enough are kept. Any
// thread; v is left empty.
void give_reply_buffer(std::vector<uint8_t>& v);

#endif
