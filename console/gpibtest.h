// The console program: entry, error report and the instrument test sequence.
#ifndef GPIBTEST_H
#define GPIBTEST_H

class gu_ctl;

// The program entry: argv[1] is the interface string.
int gpibtest_main(int argc, char* argv[]);
// Writes the controller's status line to standard error; returns 2.
int report_error(const gu_ctl& ctl);
// The ten-cycle measurement script on the instrument at address 9.
int run_test(gu_ctl& ctl);

#endif
