/* Table-driven tests of the classic GPIB interface on the lab bench: the
 * status values after each call kind, descriptors, configuration, threads. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gpib/ib.h>

/* Tests the library in one of four modes, chosen by the first argument, each meant for a process
   with a different configuration. In lab mode main opens five descriptors that the tests share,
   then runs the status table, data, lookup, configuration and thread tests in that order. The
   tests depend on each other's tidiness: a time limit or EOS setting changed in one is put back
   for the next. CHECK adds to two shared counters and names the current case in its message, and
   main turns the counters into the exit status. */
static int cFail;
static int cCheck;
static const char *pszCase = "";

/* A failed check is reported and the test goes on. The condition is evaluated once, so it may
   contain the call under test; the status printed is the calling thread's own. The do-while makes
   it one statement, which the if and else in test_conf_forms need. */
#define CHECK(cond)                                                                         \
    do {                                                                                    \
        ++cCheck;                                                                           \
        if (!(cond)) {                                                                      \
            ++cFail;                                                                        \
            fprintf(stderr, "%s:%d: [%s] failed: %s (ibsta 0x%x iberr %d ibcnt %ld)\n",     \
                    __FILE__, __LINE__, pszCase, #cond, ThreadIbsta(), ThreadIberr(),       \
                    ThreadIbcntl());                                                        \
        }                                                                                   \
    } while (0)

/* ---- the status after each call kind ---------------------------------------- */

struct fixture {
    /* Device descriptors on board 0, opened by main in lab mode: addresses 12, 9, 5, 13 and 20 in
       this order. The device at 5 accepts data but sends none, and nothing listens at 20. */
    int gen, dmm, silent, loop, nobody;
};
static struct fixture fx;

/* One call, and what its status must show: bits that must be set, bits that
 * must be clear, iberr when ERR is set (else -1) and the count (-1: any). */
struct status_case {
    const char *name;
    /* Takes no arguments, so calls of different shapes fit one table; each wrapper returns the
       status word. */
    int (*call)(void);
    int set, clear, err;
    /* For EDVR and EFSO the count holds a system error number instead of a length, which is why
       some rows expect ENODEV or ENOENT here. */
    long cnt;
};

static char abBuf[512];

/* Leaves a reply waiting in the instrument, which c_read then collects, so their rows must stay in
   this order. */
static int c_write(void) { return ibwrt(fx.gen, "*IDN?\n", 6); }
static int c_read(void) { return ibrd(fx.gen, abBuf, sizeof abBuf); }
static int c_read_timeout(void) { return ibrd(fx.silent, abBuf, sizeof abBuf); }
static int c_write_nolistener(void) { return ibwrt(fx.nobody, "x\n", 2); }
static int c_read_bad_ud(void) { return ibrd(999, abBuf, sizeof abBuf); }
static int c_write_negative_ud(void) { return ibwrt(-1, "x", 1); }
static int c_write_unopened_ud(void) { return ibwrt(300, "x", 1); }
static int c_board_unconfigured(void) {
    int v;
    return ibask(7, IbaPAD, &v);
}
static int c_spoll(void) {
    char stb;
    return ibrsp(fx.dmm, &stb);
}
static int c_cmd(void) { return ibcmd(0, "?_", 2); }
static int c_cmd_on_device(void) { return ibcmd(fx.dmm, "?_", 2); }
static int c_clr(void) { return ibclr(fx.dmm); }
static int c_trg(void) { return ibtrg(fx.gen); }
/* The address must really have been stored: if v is not 0 this returns 0, which lacks the CMPL bit
   the row asks for. */
static int c_ask_board(void) {
    int v = -1;
    int sta = ibask(0, IbaPAD, &v);
    return v == 0 ? sta : 0;
}
static int c_ask_unknown_option(void) {
    int v;
    return ibask(0, 0x1c, &v);
}
static int c_tmo_out_of_range(void) { return ibtmo(fx.dmm, 18); }
static int c_rsv(void) { return ibrsv(0, 0x40); }
static int c_gts_shadow(void) { return ibgts(0, 1); }
/* ibfind returns a descriptor and not a status, so ibsta is passed on. Should the name be found,
   the 0 fails the row for want of ERR. */
static int c_find_unknown(void) { return ibfind("no-such-device") < 0 ? ibsta : 0; }
/* Waits for as long as the board's own time limit, which test_status_table shortens to 30 ms
   beforehand. */
static int c_wait_srq_timeout(void) { return ibwait(0, SRQI | TIMO); }
static int c_wait_device_bad_mask(void) { return ibwait(fx.dmm, SRQI); }
static int c_rdf_bad_path(void) { return ibrdf(fx.gen, "/no-such-folder/out"); }
/* The 488.2 calls return nothing, so these wrappers hand back ibsta. NLend adds a newline to the 5
   bytes given, hence the count of 6 in the table. */
static int c_send_4882(void) {
    Send(0, MakeAddr(12, 0), "*IDN?", 5, NLend);
    return ibsta;
}
/* Collects the reply to the query that c_send_4882 sent, so it must run after it. */
static int c_receive_4882(void) {
    Receive(0, MakeAddr(12, 0), abBuf, sizeof abBuf, STOPend);
    return ibsta;
}
static int c_send_4882_nolistener(void) {
    Send(0, MakeAddr(21, 0), "x", 1, DABend);
    return ibsta;
}
static int c_receive_4882_timeout(void) {
    Receive(0, MakeAddr(5, 0), abBuf, sizeof abBuf, STOPend);
    return ibsta;
}
static int c_4882_on_device(void) {
    SendIFC(fx.dmm);
    return ibsta;
}
/* Primary addresses end at 30, so 31 is the first one out of range. */
static int c_4882_bad_address(void) {
    DevClear(0, MakeAddr(31, 0));
    return ibsta;
}

/* The rows run from top to bottom and some rely on an earlier one: each read of 31 bytes, the
   length of the identity reply with its newline, needs the query sent in a row above it. */
static const struct status_case aStatus[] = {
    {"ibwrt", c_write, CMPL, ERR | TIMO, -1, 6},
    {"ibrd ends on END", c_read, CMPL | END, ERR | TIMO, -1, 31},
    {"ibrd time-out", c_read_timeout, ERR | TIMO, END, EABO, 0},
    {"ibwrt with no listener", c_write_nolistener, ERR, TIMO, ENOL, 0},
    {"descriptor out of range", c_read_bad_ud, ERR, CMPL, EARG, -1},
    {"negative descriptor", c_write_negative_ud, ERR, CMPL, EARG, -1},
    {"descriptor never opened", c_write_unopened_ud, ERR, CMPL, EARG, -1},
    {"board not configured", c_board_unconfigured, ERR, CMPL, EARG, -1},
    {"ibrsp", c_spoll, CMPL, ERR, -1, 1},
    {"ibcmd", c_cmd, CMPL | CIC, ERR, -1, 2},
    {"ibcmd on a device", c_cmd_on_device, ERR, CMPL, EARG, -1},
    {"ibclr", c_clr, CMPL, ERR, -1, -1},
    {"ibtrg", c_trg, CMPL, ERR, -1, -1},
    {"ibask on board 0", c_ask_board, CMPL, ERR, -1, -1},
    {"ibask of an unused option", c_ask_unknown_option, ERR, CMPL, EARG, -1},
    {"ibtmo out of range", c_tmo_out_of_range, ERR, CMPL, EARG, -1},
    {"ibrsv cannot be carried out", c_rsv, ERR, CMPL, ECAP, -1},
    {"ibgts shadow handshake", c_gts_shadow, ERR, CMPL, ECAP, -1},
    {"ibfind of an unknown name", c_find_unknown, ERR, CMPL, EDVR, ENODEV},
    {"ibwait SRQI times out", c_wait_srq_timeout, TIMO | CMPL, ERR | SRQI, -1, -1},
    {"ibwait on a device for SRQI", c_wait_device_bad_mask, ERR, CMPL, EARG, -1},
    {"ibrdf to a path that cannot be made", c_rdf_bad_path, ERR, CMPL, EFSO, ENOENT},
    {"Send", c_send_4882, CMPL, ERR, -1, 6},
    {"Receive", c_receive_4882, CMPL | END, ERR, -1, 31},
    {"Send with no listener", c_send_4882_nolistener, ERR, CMPL, ENOL, -1},
    {"Receive time-out", c_receive_4882_timeout, ERR | TIMO, END, EABO, 0},
    {"488.2 call on a device descriptor", c_4882_on_device, ERR, CMPL, EARG, -1},
    {"488.2 address out of range", c_4882_bad_address, ERR, CMPL, EARG, -1},
};

static void test_status_table(void) {
    size_t i;
    /* The board's own time limit, for its waits and 488.2 calls. */
    CHECK(!(ibtmo(0, T30ms) & ERR) && iberr == T3s);
    for (i = 0; i < sizeof aStatus / sizeof aStatus[0]; ++i) {
        const struct status_case *c = &aStatus[i];
        int sta;
        pszCase = c->name;
        /* Fills the process-wide values with something no row expects, so a call that forgets to
           set one of them cannot pass on the values of the row before. */
        ibsta = iberr = ibcnt = -7;
        sta = c->call();
        CHECK((sta & c->set) == c->set);
        CHECK((sta & c->clear) == 0);
        /* Returned, process-wide and per-thread values agree. */
        CHECK(sta == ibsta && sta == ThreadIbsta());
        CHECK(iberr == ThreadIberr() && ibcntl == ThreadIbcntl() && ibcnt == ThreadIbcnt());
        /* iberr is compared only where an error is expected; rows with -1 leave it out. */
        if (c->err >= 0) CHECK((sta & ERR) && iberr == c->err);
        if (c->cnt >= 0) CHECK(ibcntl == c->cnt);
    }
    pszCase = "";
    /* Puts the board's limit back to three seconds, the value test_find expects to read from board
       0. */
    CHECK(!(ibtmo(0, T3s) & ERR));
}

/* ---- data, descriptors, options --------------------------------------------- */

static void test_data(void) {
    static const char szIdn[] = "GUSIM,MESSAGE INSTRUMENT,0,1.0\n";
    char ab[64];
    short found = -1;
    int v = -1;
    pszCase = "generic *IDN?";
    ibwrt(fx.gen, "*IDN?\n", 6);
    /* Zeroed so that the 31 bytes read are followed by a terminator for strcmp. */
    memset(ab, 0, sizeof ab);
    CHECK(!(ibrd(fx.gen, ab, sizeof ab) & ERR));
    CHECK(strcmp(ab, szIdn) == 0);

    /* A read of fewer bytes than the reply: no END until the last piece. */
    pszCase = "read in pieces";
    ibwrt(fx.gen, "*IDN?\n", 6);
    /* The count ends this read after 10 of the 31 bytes, so END must be absent; the next read gets
       the remaining 21 and END with them. */
    CHECK(!(ibrd(fx.gen, ab, 10) & (END | ERR)) && ibcnt == 10);
    CHECK((ibrd(fx.gen, ab + 10, sizeof ab - 10) & END) && ibcnt == 21);
    CHECK(memcmp(ab, szIdn, 31) == 0);

    pszCase = "loopback at 13";
    ibwrt(fx.loop, "RECEIVE\n", 8);
    ibwrt(fx.loop, "abc\001\002\n", 6);
    ibwrt(fx.loop, "SEND\n", 5);
    CHECK(!(ibsta & ERR));
    CHECK((ibrd(fx.loop, ab, sizeof ab) & END) && ibcnt == 6 && memcmp(ab, "abc\001\002\n", 6) == 0);

    pszCase = "REOS ends a read on the EOS byte";
    ibwrt(fx.loop, "RECEIVE\n", 8);
    ibwrt(fx.loop, "one;two\n", 8);
    ibwrt(fx.loop, "SEND\n", 5);
    /* With REOS the read stops after the ';' and reports END, although the device has more to
       send: "one;" is 4 of 8 bytes. The other 4 stay in the device. */
    ibeos(fx.loop, REOS | ';');
    CHECK((ibrd(fx.loop, ab, sizeof ab) & END) && ibcnt == 4 && memcmp(ab, "one;", 4) == 0);
    CHECK(ibask(fx.loop, IbaEOSrd, &v) == ibsta && v == 1);
    CHECK(ibask(fx.loop, IbaEOSchar, &v) == ibsta && v == ';');
    /* Turned off before the rest is read, and so that later reads on this shared descriptor are
       not cut at a ';'. */
    ibeos(fx.loop, 0);
    CHECK((ibrd(fx.loop, ab, sizeof ab) & END) && ibcnt == 4 && memcmp(ab, "two\n", 4) == 0);

    pszCase = "ibln on board 0";
    CHECK(!(ibln(0, 9, NO_SAD, &found) & ERR) && found == 1);
    CHECK(!(ibln(0, 20, NO_SAD, &found) & ERR) && found == 0);
    CHECK(!(ibln(0, 12, ALL_SAD, &found) & ERR) && found == 1);
    /* Given a device descriptor, ibln looks on the board of that device, so 13 is found through
       the multimeter's descriptor. */
    CHECK(!(ibln(fx.dmm, 13, NO_SAD, &found) & ERR) && found == 1);

    pszCase = "ibconfig reports the previous value in iberr";
    /* The old setting comes back in iberr although the call succeeded. The limit goes from T1s to
       T300ms and back, each step confirming the one before. */
    CHECK(!(ibconfig(fx.dmm, IbcTMO, T300ms) & ERR) && iberr == T1s);
    CHECK(!(ibask(fx.dmm, IbaTMO, &v) & ERR) && v == T300ms);
    CHECK(!(ibtmo(fx.dmm, T1s) & ERR) && iberr == T300ms);
    CHECK(!(ibask(fx.dmm, IbaBNA, &v) & ERR) && v == 0);
    /* A device moved to board 1 (the default bench) and back, by number and by name. */
    {
        /* A descriptor of its own, so that moving it between boards cannot disturb the shared
           ones. */
        int ud = ibdev(0, 12, 0, T1s, 1, 0);
        char ab[16];
        CHECK(!(ibconfig(ud, IbcBNA, 1) & ERR) && iberr == 0);
        CHECK(ibwrt(ud, "*IDN?\n", 6) & ERR && iberr == ENOL);
        /* The refused move must leave the descriptor where it was: the ibbna after it still
           reports board 1 as the previous one. */
        CHECK(ibconfig(ud, IbcBNA, 9) & ERR && iberr == ENEB);
        CHECK(!(ibbna(ud, "gpib0") & ERR) && iberr == 1);
        CHECK(!(ibwrt(ud, "*IDN?\n", 6) & ERR) && !(ibrd(ud, ab, sizeof ab) & ERR) && memcmp(ab, "GUSIM", 5) == 0);
        ibonl(ud, 0);
    }
    CHECK(!(ibask(0, IbaSC, &v) & ERR) && v == 1);
    /* The system controller role can be read but not given up, hence ECAP; asking a device for it
       is a wrong argument, hence EARG. */
    CHECK(ibconfig(0, IbcSC, 0) & ERR && iberr == ECAP);
    CHECK(ibask(fx.dmm, IbaSC, &v) & ERR && iberr == EARG);

    pszCase = "iblines";
    {
        short lines = 0;
        CHECK(!(iblines(0, &lines) & ERR));
        /* The valid bits say which lines can be read at all, so they are checked before the levels
           of REN and IFC mean anything. */
        CHECK((lines & ValidALL) == ValidALL);
        CHECK((lines & BusREN) != 0);
        CHECK((lines & BusIFC) == 0);
    }

    pszCase = "FindLstn";
    {
        Addr4882_t pads[31], found4882[31];
        int i;
        for (i = 0; i < 30; ++i) pads[i] = (Addr4882_t)(i + 1);
        /* FindLstn reads addresses until NOADDR, so the list of 1 to 30 needs this end mark as its
           31st entry. */
        pads[30] = NOADDR;
        FindLstn(0, pads, found4882, 31);
        CHECK(!(ibsta & ERR) && ibcnt == 4);
        CHECK(found4882[0] == 5 && found4882[1] == 9 && found4882[2] == 12 && found4882[3] == 13);
        /* Four devices listen but only two results are allowed, so the call must report ETAB. */
        FindLstn(0, pads, found4882, 2);
        CHECK((ibsta & ERR) && iberr == ETAB);
    }

    pszCase = "ibrda completed by ibwait(CMPL)";
    ibwrt(fx.gen, "*IDN?\n", 6);
    memset(ab, 0, sizeof ab);
    CHECK(!(ibrda(fx.gen, ab, sizeof ab) & ERR));
    /* The first read has not been completed by a wait yet, so a second one on the same descriptor
       is refused. */
    CHECK(ibrda(fx.gen, ab, sizeof ab) & ERR && iberr == EOIP);
    CHECK(ibwait(fx.gen, CMPL) & CMPL);
    /* ibwait's return value tells that the transfer is over; how the transfer itself went is in
       the Async values. */
    CHECK((AsyncIbsta() & (END | CMPL)) == (END | CMPL) && AsyncIbcntl() == 31 && AsyncIbcnt() == 31);
    CHECK(strcmp(ab, szIdn) == 0);
    /* Two bytes are accepted by the device at 5, but the read after it gets no answer and runs
       into the 30 ms limit. */
    CHECK(!(ibwrta(fx.silent, "x\n", 2) & ERR));
    CHECK(ibwait(fx.silent, CMPL) & CMPL && !(AsyncIbsta() & ERR) && AsyncIbcntl() == 2);
    CHECK(!(ibrda(fx.silent, ab, sizeof ab) & ERR));
    CHECK((ibwait(fx.silent, CMPL) & (ERR | TIMO)) == (ERR | TIMO) && AsyncIberr() == EABO);

    pszCase = "ibwrtf and ibrdf through the loopback";
    {
        FILE *f = fopen("ib_test_wrtf.dat", "wb");
        static char abFile[9000];
        size_t i;
        /* The letters repeat every 26 bytes, so blocks of a power of two that are swapped or sent
           twice do not match. The last byte is then made a newline. */
        for (i = 0; i < sizeof abFile; ++i) abFile[i] = (char)('a' + i % 26);
        abFile[sizeof abFile - 1] = '\n';
        CHECK(f && fwrite(abFile, 1, sizeof abFile, f) == sizeof abFile);
        if (f) fclose(f);
        ibwrt(fx.loop, "RECEIVE\n", 8);
        CHECK(!(ibwrtf(fx.loop, "ib_test_wrtf.dat") & ERR) && ibcntl == (long)sizeof abFile);
        ibwrt(fx.loop, "SEND\n", 5);
        CHECK((ibrdf(fx.loop, "ib_test_rdf.dat") & END) && ibcntl == (long)sizeof abFile);
        f = fopen("ib_test_rdf.dat", "rb");
        if (f) {
            /* Larger than the file sent, so surplus bytes would raise the count from fread. */
            static char abBack[9100];
            CHECK(fread(abBack, 1, sizeof abBack, f) == sizeof abFile);
            CHECK(memcmp(abBack, abFile, sizeof abFile) == 0);
            fclose(f);
        }
        CHECK(ibwrtf(fx.loop, "no-such-file.dat") & ERR && iberr == EFSO && ibcnt == ENOENT);
    }

    pszCase = "a closed descriptor";
    {
        int ud = ibdev(0, 9, 0, T1s, 1, 0);
        /* Device descriptors start at 16; smaller numbers are board indexes. */
        CHECK(ud >= 16);
        CHECK(!(ibonl(ud, 0) & ERR));
        CHECK(ibwrt(ud, "x", 1) & ERR && iberr == EARG);
        CHECK(ibdev(0, 31, 0, T1s, 1, 0) == -1 && (ibsta & ERR) && iberr == EARG);
        CHECK(ibdev(9, 1, 0, T1s, 1, 0) == -1 && (ibsta & ERR));
    }
    pszCase = "gpib_error_string";
    CHECK(strstr(gpib_error_string(EARG), "EARG") != NULL);
    CHECK(strstr(gpib_error_string(ENOL), "ENOL") != NULL);
    /* A code outside the known errors must still give a string, so callers can print the result
       unchecked. */
    CHECK(gpib_error_string(99) != NULL);
    {
        char *ver = NULL;
        CHECK(!(ibvers(&ver) & ERR) && ver && strcmp(ver, "4.3.6") == 0);
    }
    pszCase = "";
}

/* ---- ibfind and the configuration ------------------------------------------- */

static void test_find(void) {
    int v = -1;
    pszCase = "ibfind of configured names";
    /* For a board, ibfind returns its index and not a new descriptor, so nothing has to be closed
       here. */
    CHECK(ibfind("gpib0") == 0 && !(ibsta & ERR));
    CHECK(ibfind("simboard") == 1);
    {
        int dmm = ibfind("dmm");
        CHECK(dmm >= 16);
        /* Nothing was set through this descriptor, so the address and time limit must have come
           from the configuration. */
        CHECK(!(ibask(dmm, IbaPAD, &v) & ERR) && v == 9);
        CHECK(!(ibask(dmm, IbaTMO, &v) & ERR) && v == T1s);
        ibonl(dmm, 0);
    }
    {
        int gen = ibfind("gen");
        CHECK(!(ibask(gen, IbaEOSrd, &v) & ERR) && v == 1);
        CHECK(!(ibask(gen, IbaEOSchar, &v) & ERR) && v == '\n');
        ibonl(gen, 0);
    }
    CHECK(!(ibask(0, IbaTMO, &v) & ERR) && v == T3s);
    pszCase = "ibfind of an unknown name";
    CHECK(ibfind("gpib9") == -1 && (ibsta & ERR) && iberr == EDVR);
    pszCase = "";
}

struct conf_case {
    const char *name;
    const char *text;
    /* Must be exactly 0 or 1, since it is compared with the result of a comparison. */
    int ok;
    const char *msg; /* a part of the message for a bad file */
};

/* The numbers in the messages are line numbers. For a comment or block left open it is the line
   where it began, not the end of the file: the open comment is reported at 2 although more lines
   follow. */
static const struct conf_case aConf[] = {
    {"comments everywhere", "/* a */ interface /* b */ { /* c\n d */ minor = 0 name = \"g\" }\n", 1, NULL},
    {"unknown keys are ignored", "interface { minor = 0 irq = 5 whatever = \"x\" base = 0x300 }\n", 1, NULL},
    {"yes and no", "interface { minor = 1 master = yes set-reos = no }\n", 1, NULL},
    {"empty file", "", 1, NULL},
    {"missing =", "interface {\n minor = 0\n name \"g\"\n}\n", 0, ":3:"},
    {"unknown block", "\n\nboard { minor = 0 }\n", 0, ":3: unknown block"},
    {"comment never closed", "interface { minor = 0 }\n/* open\n\n", 0, ":2: a comment"},
    {"block never closed", "interface {\n minor = 0\n", 0, ":1: the block is never closed"},
    {"pad out of range", "interface {\n minor = 0\n pad = 31\n}\n", 0, ":3: the value is out of range"},
    {"string not closed", "interface {\n name = \"gpib0\n}\n", 0, ":2: a string"},
    {"device on no interface", "interface { minor = 0 }\ndevice { minor = 3 name = \"d\" }\n", 0, ":2:"},
    {"two interfaces, one minor", "interface { minor = 0 }\ninterface { minor = 0 }\n", 0, ":2:"},
    {"interface without minor", "interface { name = \"x\" }\n", 0, ":1:"},
    {"number where a string goes", "interface { minor = 0 board_type = 5 }\n", 0, ":1:"},
};

static void test_conf_forms(void) {
    size_t i;
    char msg[512];
    for (i = 0; i < sizeof aConf / sizeof aConf[0]; ++i) {
        const struct conf_case *c = &aConf[i];
        FILE *f = fopen("ib_test_case.conf", "wb");
        pszCase = c->name;
        CHECK(f != NULL);
        if (!f) continue;
        fputs(c->text, f);
        fclose(f);
        /* A good file must leave the message empty, so a mark is put there first; without it, an
           untouched buffer could pass. */
        msg[0] = 'x';
        CHECK((parse_gpib_conf("ib_test_case.conf", msg, sizeof msg) == 0) == c->ok);
        if (c->ok) CHECK(msg[0] == 0);
        else CHECK(strstr(msg, "ib_test_case.conf") != NULL && strstr(msg, c->msg) != NULL);
        if (!c->ok && !strstr(msg, c->msg)) fprintf(stderr, "  message: %s\n", msg);
    }
    pszCase = "a file that is not there";
    CHECK(parse_gpib_conf("no-such.conf", msg, sizeof msg) == -1 && strstr(msg, "no-such.conf") != NULL);
    pszCase = "";
}

/* ---- threads -------------------------------------------------------------- */

/* Each thread's own outcome stays in its Thread* values, whatever the other
 * does: the first thread's call, then the second's, then both check. */
struct thread_job {
    int ud;
    int timeout; /* this thread's reads time out; it calls first */
    /* Each thread counts its own bad outcomes and main looks at them after the join. CHECK is kept
       out of the threads because its counters have no lock. */
    int cBad;
};
static pthread_barrier_t barrier;

/* The thread that must succeed sends a measurement command before reading; the other only reads,
   from a device with nothing to say. */
static int job_call(struct thread_job *j) {
    char ab[128];
    if (!j->timeout) ibwrt(j->ud, "F0R7Z0P0Q0X\n", 12);
    return ibrd(j->ud, ab, sizeof ab);
}

/* The time-out must show an abort with no bytes, the other read END with at least 10. Values
   leaking from one thread to the other would fail one side. */
static int job_ok(const struct thread_job *j) {
    if (j->timeout)
        return (ThreadIbsta() & (ERR | TIMO)) == (ERR | TIMO) && ThreadIberr() == EABO && ThreadIbcntl() == 0;
    return !(ThreadIbsta() & (ERR | TIMO)) && (ThreadIbsta() & END) && ThreadIbcntl() >= 10;
}

static void *thread_run(void *arg) {
    struct thread_job *j = (struct thread_job *)arg;
    int i, sta = 0;
    for (i = 0; i < 20; ++i) {
        /* This call ends before the first barrier lets the second thread make its own, so the
           order of the two is fixed in each round. */
        if (j->timeout) sta = job_call(j);
        pthread_barrier_wait(&barrier);
        if (!j->timeout) sta = job_call(j);
        /* Both calls are over beyond this point, so the process-wide values stand still while the
           two threads check them. */
        pthread_barrier_wait(&barrier);
        if (sta != ThreadIbsta() || !job_ok(j)) ++j->cBad;
        /* The process-wide values are those of the call made last, the second thread's. */
        if ((ibsta & ERR) || ibcntl < 10) ++j->cBad;
        /* Holds back the next round until both have checked; otherwise the first thread's next
           time-out could overwrite the process-wide values too early. */
        pthread_barrier_wait(&barrier);
    }
    return NULL;
}

/* Serial polls on one board from two threads: each poll is a sequence of
 * command bytes and a read that must not mix with the other's. */
static void *poll_run(void *arg) {
    struct thread_job *j = (struct thread_job *)arg;
    int i;
    pthread_barrier_wait(&barrier);  /* both start together */
    for (i = 0; i < 500; ++i) {
        char stb = 0;
        /* A poll that succeeds delivers exactly one status byte, so any other count means the two
           sequences got mixed. */
        if (ibrsp(j->ud, &stb) & ERR || ThreadIbcntl() != 1) ++j->cBad;
    }
    return NULL;
}

static void test_threads(void) {
    struct thread_job a, b, c, d;
    pthread_t ta, tb;
    pszCase = "two threads, two boards";
    CHECK(pthread_barrier_init(&barrier, NULL, 2) == 0);
    /* The short limit keeps the 20 reads that time out to about 0.2 s in all. */
    a.ud = ibdev(0, 5, 0, T10ms, 1, 0);
    a.timeout = 1;
    a.cBad = 0;
    b.ud = ibfind("simdmm");
    b.timeout = 0;
    b.cBad = 0;
    CHECK(a.ud >= 16 && b.ud >= 16);
    CHECK(pthread_create(&ta, NULL, thread_run, &a) == 0);
    CHECK(pthread_create(&tb, NULL, thread_run, &b) == 0);
    pthread_join(ta, NULL);
    pthread_join(tb, NULL);
    CHECK(a.cBad == 0 && b.cBad == 0);
    pthread_barrier_destroy(&barrier);

    pszCase = "two threads, one board";
    c.ud = ibdev(0, 9, 0, T1s, 1, 0);
    d.ud = ibdev(0, 12, 0, T1s, 1, 0);
    c.cBad = d.cBad = 0;
    /* Set up anew, as the first pair's barrier has been destroyed; both pairs use the same
       variable. */
    CHECK(pthread_barrier_init(&barrier, NULL, 2) == 0);
    CHECK(pthread_create(&ta, NULL, poll_run, &c) == 0);
    CHECK(pthread_create(&tb, NULL, poll_run, &d) == 0);
    pthread_join(ta, NULL);
    pthread_join(tb, NULL);
    CHECK(c.cBad == 0 && d.cBad == 0);
    pthread_barrier_destroy(&barrier);
    ibonl(a.ud, 0);
    ibonl(b.ud, 0);
    ibonl(c.ud, 0);
    ibonl(d.ud, 0);
    pszCase = "";
}

/* ---- a configuration that fails, in a process of its own --------------------- */

/* Runs one call with standard error in a file, and checks the message. */
static void test_failing_conf(const char *expect) {
    char ab[1024];
    size_t n;
    FILE *f;
    int ud;
    fflush(stderr);
    /* The library's message goes to standard error, so that stream is turned into a file before
       the first call, which is the one that meets the configuration. */
    CHECK(freopen("ib_test_conf.err", "w", stderr) != NULL);
    ud = ibdev(0, 9, 0, T1s, 1, 0);
    fflush(stderr);
    /* Closes the captured file so it can be read back, and keeps later CHECK messages out of it. */
    freopen("ib_test_conf.out", "w", stderr);
    pszCase = "a configuration that fails";
    CHECK(ud == -1 && (ibsta & ERR) && iberr == EDVR && ibcnt != 0);
    /* A second call must fail in the same way and not go on with a half-read configuration. */
    CHECK(ibfind("gpib0") == -1 && iberr == EDVR);
    f = fopen("ib_test_conf.err", "rb");
    CHECK(f != NULL);
    if (!f) return;
    n = fread(ab, 1, sizeof ab - 1, f);
    ab[n] = 0;
    fclose(f);
    CHECK(strstr(ab, expect) != NULL);
    /* Written to standard output because standard error still goes to a file. */
    if (!strstr(ab, expect)) fprintf(stdout, "message: %s\n", ab);
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "lab";
    if (strcmp(mode, "lab") == 0) {
        fx.gen = ibdev(0, 12, 0, T1s, 1, 0);
        fx.dmm = ibdev(0, 9, 0, T1s, 1, 0);
        /* The devices at 5 and 20 have a short limit, as calls to them are expected to fail and
           would otherwise hold up the run. */
        fx.silent = ibdev(0, 5, 0, T30ms, 1, 0);
        fx.loop = ibdev(0, 13, 0, T1s, 1, 0);
        fx.nobody = ibdev(0, 20, 0, T30ms, 1, 0);
        CHECK(fx.gen >= 16 && fx.dmm >= 16 && fx.silent >= 16 && fx.loop >= 16 && fx.nobody >= 16);
        test_status_table();
        test_data();
        test_find();
        test_conf_forms();
        test_threads();
    } else if (strcmp(mode, "missing") == 0) {
        test_failing_conf("cannot be read");
        /* The count is still that of the last library call, the ibfind in test_failing_conf, and
           gives the reason: no such file. */
        CHECK(ibcnt == ENOENT);
    } else if (strcmp(mode, "bad") == 0) {
        test_failing_conf("bad.conf:5:");
    } else if (strcmp(mode, "default") == 0) {
        /* No file at all: board 0 is the simulated bench, the multimeter at 9. */
        char ab[64];
        int ud;
        FILE *f = fopen("/etc/gpib.conf", "rb");
        if (f) {
            fclose(f);
            printf("SKIPPED: this machine has /etc/gpib.conf, so the built-in default is not in use\n");
            /* Neither pass (0), failure (1) nor wrong usage (2), so the caller can tell a skipped
               run apart. */
            return 77;
        }
        ud = ibdev(0, 9, 0, T1s, 1, 0);
        pszCase = "the built-in configuration";
        CHECK(ud >= 16);
        CHECK(!(ibwrt(ud, "F0R7Z0P0Q0X\n", 12) & ERR));
        /* The count is checked before the text, so the comparison looks only at bytes this read
           delivered. */
        CHECK(!(ibrd(ud, ab, sizeof ab) & ERR) && ibcnt > 4 && memcmp(ab, "NVDC", 4) == 0);
    } else {
        fprintf(stderr, "usage: %s [lab|missing|bad|default]\n", argv[0]);
        return 2;
    }
    printf("%s: %d checks, %d failed\n", mode, cCheck, cFail);
    /* A run that made no checks at all counts as failed. */
    return cFail == 0 && cCheck > 0 ? 0 : 1;
}
