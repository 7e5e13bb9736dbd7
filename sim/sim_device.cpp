// The instrument interface's out-of-line parts.
#include "sim_device.h"

sim_device::~sim_device() = default;
