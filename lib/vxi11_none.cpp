// The vxi11 transport where the build has no VXI-11 client: it accepts nothing.
#include "vxi11_transport.h"

connector* vxi11_transport::create(const char*, const char*) { return nullptr; }
bool vxi11_transport::built() { return false; }
