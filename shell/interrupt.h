// Ctrl-C in the shell: it stops the operation or the line at hand, never
// the program. The platform's part is one source file per platform.
#ifndef GPIB_SHELL_INTERRUPT_H
#define GPIB_SHELL_INTERRUPT_H

// From now on Ctrl-C (SIGINT, or the console's Ctrl-C event) only notes
// itself; a blocking call in progress returns early where the system
// lets it (EINTR on POSIX).
void catch_interrupts();
// True once after each Ctrl-C: reading it clears it.
bool take_interrupt();
// True while a Ctrl-C waits to be taken.
bool interrupt_pending();

#endif
