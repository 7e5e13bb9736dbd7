// gpibctl.sim: simulated benches served in the Python process.
#ifndef GU_GPIBCTL_SIM_H
#define GU_GPIBCTL_SIM_H

#include <pybind11/pybind11.h>

// Fills the submodule m with Bench and its instrument handles.
void gpibctl_sim_module(pybind11::module_ m);

#endif
