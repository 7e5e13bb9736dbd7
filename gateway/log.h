// The gateway's log: one line per event on standard error, from any thread.
#ifndef GW_LOG_H
#define GW_LOG_H

#include <string>

void gw_log(const std::string& line);

#endif
