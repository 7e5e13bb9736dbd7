// wire_stream: the big-endian byte-stream form of message records.
#ifndef GU_WIRE_H
#define GU_WIRE_H

#include <cstdint>
#include <streambuf>

#include "gu_stat.h"

// Reads and writes unsigned integers of 1 to 4 bytes, high byte first, on a
// stream buffer it does not own. The first read past the end of the data
// fails the stream; from then on every get and put does nothing.
class wire_stream : public gu_stat {
public:
    explicit wire_stream(std::streambuf* sb) : pSb(sb) {}

    // A width outside 1..4 reads or writes nothing and leaves value as is.
    wire_stream& get_uint(uint32_t& value, int n);
    wire_stream& put_uint(uint32_t value, int n);

    wire_stream& get1(uint32_t& v) { return get_uint(v, 1); }
    wire_stream& get2(uint32_t& v) { return get_uint(v, 2); }
    wire_stream& get4(uint32_t& v) { return get_uint(v, 4); }
    wire_stream& put1(uint32_t v) { return put_uint(v, 1); }
    wire_stream& put2(uint32_t v) { return put_uint(v, 2); }
    wire_stream& put4(uint32_t v) { return put_uint(v, 4); }

    std::streambuf* sb() const { return pSb; }

private:
    std::streambuf* pSb;
};

#endif
