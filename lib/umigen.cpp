// Placeholder until the message layer lands: just enough to link.
#include "umigen.h"

const char gco_schema[] = "";
const char gti_schema[] = "";
const char gdi_schema[] = "";

void uc_narrow_check(int32_t, const uc&) {}
bool uc_accepts(int32_t target, int32_t code) { return target == code; }

wire_stream& gco::decode(wire_stream& ws, const uc& h, uc_buf& d) const { return iface_desc::decode(ws, h, d); }
wire_stream& gco::encode(wire_stream& ws, const uc& r) const { return iface_desc::encode(ws, r); }
wire_stream& gti::decode(wire_stream& ws, const uc& h, uc_buf& d) const { return iface_desc::decode(ws, h, d); }
wire_stream& gti::encode(wire_stream& ws, const uc& r) const { return iface_desc::encode(ws, r); }
wire_stream& gdi::decode(wire_stream& ws, const uc& h, uc_buf& d) const { return iface_desc::decode(ws, h, d); }
wire_stream& gdi::encode(wire_stream& ws, const uc& r) const { return iface_desc::encode(ws, r); }
