// gpib-shell's entry: the command line, opening the bus, and the loop over
// command lines from -c, a terminal or standard input.
#ifndef GPIB_SHELL_SHELL_H
#define GPIB_SHELL_SHELL_H

int shell_main(int argc, char* argv[]);

#endif
