// gpib-shell: an interactive console for the bus behind an interface string.
#include "shell.h"

int main(int argc, char* argv[]) { return shell_main(argc, argv); }
