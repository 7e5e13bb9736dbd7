/* A liblxi program, built as lxi-tools is (or against libtirpc), that checks
 * queries, a 4 MiB block and loopback runs through gpib-gateway. */
#include <lxi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Opens two VXI-11 links one after the other, the first to an instrument that answers queries and
   the second to a loopback device, and compares every reply byte for byte with what is expected. A
   failed check prints a line and adds to a shared count, and the run goes on; a failed connection
   ends it at once. The identity is asked again after the large block, which shows that the link is
   still in step and no block bytes are left over. The exit status comes from the shared count. */
static const char szIdn[] = "GUSIM,MESSAGE INSTRUMENT,0,1.0\n";
/* cBlock is 4194304, seven digits, and must agree with the header text in check_block. */
enum { msTimeout = 10000, cBlock = 4 << 20 };

static int failures;

static void fail(const char* what, const char* why) {
    printf("FAIL %s: %s\n", what, why);
    ++failures;
}

static int send_text(int dev, const char* s) { return lxi_send(dev, s, (int)strlen(s), msTimeout); }

static void check_identity(int dev) {
    char buf[256];
    int n;
    if (send_text(dev, "*IDN?\n") < 0) return fail("*IDN?", "lxi_send failed");
    n = lxi_receive(dev, buf, sizeof buf, msTimeout);
    /* The length is tested first, so a negative result never reaches memcmp as a size. */
    if (n != (int)strlen(szIdn) || memcmp(buf, szIdn, (size_t)n) != 0)
        return fail("*IDN?", "a wrong answer");
    printf("ok *IDN?\n");
}

static void check_block(int dev) {
    /* "#7" "4194304", the bytes i & 0xff, then LF. */
    const char szHead[] = "#74194304";
    const int cHead = (int)strlen(szHead);
    /* 9 header bytes, 4194304 of data and the LF: 4194314. */
    const int cAll = cHead + cBlock + 1;
    /* The spare room lets a reply that is too long show up as a larger count. */
    char* buf = malloc((size_t)cAll + 4096);
    int n, i, bad = -1;
    char cmd[32];
    if (!buf) return fail("BLOCK?", "out of memory");
    snprintf(cmd, sizeof cmd, "BLOCK? %d\n", cBlock);
    if (send_text(dev, cmd) < 0) {
        free(buf);
        return fail("BLOCK?", "lxi_send failed");
    }
    n = lxi_receive(dev, buf, cAll + 4096, msTimeout);
    if (n == cAll && memcmp(buf, szHead, (size_t)cHead) == 0 && buf[cAll - 1] == '\n')
        for (i = 0; i < cBlock && bad < 0; ++i)
            if ((unsigned char)buf[cHead + i] != (i & 0xff)) bad = i;
    if (n != cAll) {
        char why[96];
        snprintf(why, sizeof why, "%d bytes where %d were sent", n, cAll);
        fail("BLOCK? 4 MiB", why);
    } else if (bad >= 0 || memcmp(buf, szHead, (size_t)cHead) != 0 || buf[cAll - 1] != '\n') {
        fail("BLOCK? 4 MiB", "the bytes differ");
    } else {
        printf("ok BLOCK? 4 MiB intact\n");
    }
    free(buf);
}

static void check_loopback(int dev) {
    static const int aSize[] = {1, 2, 15, 16, 17, 1023, 1024, 1025, 4096, 65535, 65536, 65537, 99999, 100000};
    char* out = malloc(100000);
    char* in = malloc(100000 + 64);
    size_t k;
    int i;
    if (!out || !in) {
        free(out);
        free(in);
        return fail("loopback", "out of memory");
    }
    /* The pattern runs 3, 10, 17 and so on, and repeats only after 256 bytes because 7 is odd, so
       bytes lost or shifted by less than that show up. */
    for (i = 0; i < 100000; ++i) out[i] = (char)(i * 7 + 3);
    for (k = 0; k < sizeof aSize / sizeof aSize[0]; ++k) {
        const int size = aSize[k];
        char what[48];
        int n;
        snprintf(what, sizeof what, "loopback of %d bytes", size);
        /* The device takes the message after RECEIVE as data and returns it after SEND. A send
           that took fewer than size bytes counts as a failure too. */
        if (send_text(dev, "RECEIVE\n") < 0 || lxi_send(dev, out, size, msTimeout) != size ||
            send_text(dev, "SEND\n") < 0) {
            fail(what, "lxi_send failed");
            continue;
        }
        n = lxi_receive(dev, in, 100000 + 64, msTimeout);
        if (n != size || memcmp(in, out, (size_t)size) != 0) {
            char why[64];
            snprintf(why, sizeof why, "%d bytes came back, or they differ", n);
            fail(what, why);
        }
    }
    printf("ok loopback of 1 to 100000 bytes, %d sizes\n", (int)(sizeof aSize / sizeof aSize[0]));
    free(out);
    free(in);
}

int main(int argc, char** argv) {
    const char* address = argc > 1 ? argv[1] : "127.0.0.1";
    int inst, loop;
    lxi_init();
    inst = lxi_connect(address, 0, "inst0", msTimeout, VXI11);
    if (inst < 0) {
        printf("FAIL lxi_connect %s inst0\n", address);
        return 1;
    }
    check_identity(inst);
    check_block(inst);
    check_identity(inst);
    lxi_disconnect(inst);
    loop = lxi_connect(address, 0, "gpib0,13", msTimeout, VXI11);
    if (loop < 0) {
        printf("FAIL lxi_connect %s gpib0,13\n", address);
        return 1;
    }
    check_loopback(loop);
    lxi_disconnect(loop);
    return failures ? 1 : 0;
}
