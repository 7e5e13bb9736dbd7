/* The console program's measurement script, written against the classic GPIB
 * interface: its standard output must match that of gpibtest on k:sim. */
#include <stdio.h>
#include <string.h>

#include <gpib/ib.h>

static int fail(const char *what) {
    fprintf(stderr, "%s: ibsta 0x%x iberr %d (%s)\n", what, ibsta, iberr, gpib_error_string(iberr));
    return 2;
}

int main(void) {
    static char abRead[2048];
    static const char *const aszSetup[] = {"D  RUNX\n", "S0M4X\n", "R0X\n", "Q0X\n", "Q01X\n"};
    const int board = 0;
    int ud, cycle;
    short srq = 0;
    memset(abRead, 0, sizeof abRead);

    SendIFC(board);
    if (ibsta & ERR) return fail("SendIFC");
    /* The console program holds IFC for a second; the bench's readings follow
     * its clock, so this one lets the same second pass. */
    if (ibtmo(board, T1s) & ERR) return fail("ibtmo");
    if (!(ibwait(board, TIMO) & TIMO)) return fail("ibwait TIMO");
    if (ibsre(board, 1) & ERR) return fail("ibsre");
    ud = ibdev(board, 9, 0, T10s, 1, 0);
    if (ud < 0) return fail("ibdev");
    if (ibclr(ud) & ERR) return fail("ibclr");

    for (cycle = 0; cycle < 10; ++cycle) {
        size_t i;
        char stb = 0;
        if (ibwrt(ud, "F0R7Z0P0Q0X\n", 12) & ERR) return fail("ibwrt");
        if (ibrd(ud, abRead, sizeof abRead) & ERR) return fail("ibrd");
        fwrite(abRead, 1, (size_t)ibcntl, stdout);
        fflush(stdout);
        /* Picks up a request left pending; its outcome does not matter. */
        TestSRQ(board, &srq);
        for (i = 0; i < sizeof aszSetup / sizeof aszSetup[0]; ++i)
            if (ibwrt(ud, aszSetup[i], (long)strlen(aszSetup[i])) & ERR) return fail("ibwrt setup");
        printf("wait...\n");
        fflush(stdout);
        if (ibwait(board, SRQI | TIMO) & (ERR | TIMO)) return fail("ibwait SRQI");
        printf("done\n");
        if (ibrsp(ud, &stb) & ERR) return fail("ibrsp");
        printf("%x\n", (unsigned)(unsigned char)stb);
        if (ibwrt(ud, "B1X\n", 4) & ERR) return fail("ibwrt B1X");
        if (ibrd(ud, abRead, sizeof abRead) & ERR) return fail("ibrd B1X");
        fwrite(abRead, 1, 24, stdout);
        printf("\n%ld\n", ibcntl);
    }
    if (ibcmd(board, "?_", 2) & ERR) return fail("ibcmd");
    printf("%d done \n", cycle);
    ibonl(ud, 0);
    if (ibonl(board, 0) & ERR) return fail("ibonl");
    return fflush(stdout) == 0 ? 0 : 2;
}
