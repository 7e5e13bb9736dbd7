// The gateway's log: one line per event on standard error, from any thread.
#ifndef GW_LOG_H
#define GW_LOG_H

#include <string>

// Client text goes into log lines: every byte that is not printable ASCII
// is shown as \xNN, so a name cannot forge a line or drive a terminal.
std::string log_escaped(const std::string& line);
void gw_log(const std::string& line);

#endif
