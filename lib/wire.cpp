// Placeholder until the message layer lands.
#include "wire.h"
wire_stream& wire_stream::get_uint(uint32_t&, int) { return *this; }
wire_stream& wire_stream::put_uint(uint32_t, int) { return *this; }
