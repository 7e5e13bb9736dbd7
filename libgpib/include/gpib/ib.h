/* The classic GPIB C interface: the calls, the status values and the 488.2 addresses. */
#ifndef GPIB_IB_H
#define GPIB_IB_H

#include <stdint.h>

#include "gpib_platform.h"
#include "gpib_user.h"
#include "gpib_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A bus address packed into 16 bits: the primary address in the low byte, the secondary in the
   high byte. NOADDR is -1 cast to this type, 0xffff, and ends the address lists, so it can't stand
   for a device within one. */
typedef uint16_t Addr4882_t;
#define NOADDR ((Addr4882_t)-1)

/* Both parts are masked to a byte before packing, so a pad of 5 with a sad of 0x61 gives 0x6105.
   With NO_SAD the high byte is 0 and the address equals the pad. ALL_SAD, being -1, is cut to 0xff
   by the mask. */
#define MakeAddr(pad, sad) ((Addr4882_t)(((pad) & 0xff) | (((sad) & 0xff) << 8)))
#define GetPAD(address) ((address) & 0xff)
/* Undoes MakeAddr: for 0x6105 the shift gives 0x61. For an address made with ALL_SAD it gives
   0xff, not -1, so compare it with the masked value. */
#define GetSAD(address) (((address) >> 8) & 0xff)

/* Ordinary secondary addresses are 0x60 + n, so neither 0 nor -1 can be mistaken for one. */
enum sad_special_address { NO_SAD = 0, ALL_SAD = -1 };
enum send_eotmode { NULLend = 0, DABend = 1, NLend = 2 };
/* A receive ends either on a character, 0 to 255, or on END. 0x100 lies just above the byte range,
   so one int argument can carry both choices. */
enum { STOPend = 0x100 };

/* The last call's outcome, process-wide; a thread's own call sets them last. */
extern GPIB_API volatile int ibsta, iberr, ibcnt;
/* Holds counts that are too long for the int ibcnt where long is the wider type. These values are
   shared by the whole process, and volatile does not tie them to one thread; a program with
   several threads reads the ThreadIb functions instead. */
extern GPIB_API volatile long ibcntl;

/* Traditional calls. */
GPIB_API int GPIB_CALL ibask(int ud, int option, int *value);
GPIB_API int GPIB_CALL ibbna(int ud, char *board_name);
GPIB_API int GPIB_CALL ibcac(int ud, int synchronous);
GPIB_API int GPIB_CALL ibclr(int ud);
GPIB_API int GPIB_CALL ibcmd(int ud, const void *cmd, long count);
/* The a forms start a transfer that ibwait completes later, so the caller keeps the buffer alive
   and unchanged until then. */
GPIB_API int GPIB_CALL ibcmda(int ud, const void *cmd, long count);
GPIB_API int GPIB_CALL ibconfig(int ud, int option, int value);
/* Returns a descriptor, not a status word: 16 or above for a device, -1 on failure. timo is a
   code, not a duration, so 13 means 10 s, and sad is 0 or 0x60 + n. */
GPIB_API int GPIB_CALL ibdev(int board_index, int pad, int sad, int timo, int send_eoi, int eosmode);
GPIB_API int GPIB_CALL ibdma(int ud, int v);
/* The low byte is the character and the high byte its flags: REOS | BIN | 0x0a is 0x140a, a read
   that ends on a newline compared on all eight bits. */
GPIB_API int GPIB_CALL ibeos(int ud, int v);
GPIB_API int GPIB_CALL ibeot(int ud, int v);
GPIB_API int GPIB_CALL ibevent(int ud, short *event);
/* Like ibdev it gives a descriptor or -1, so its result must not be tested against the ERR bit as
   a status word. */
GPIB_API int GPIB_CALL ibfind(const char *dev);
GPIB_API int GPIB_CALL ibgts(int ud, int shadow_handshake);
GPIB_API int GPIB_CALL ibist(int ud, int ist);
GPIB_API int GPIB_CALL iblines(int ud, short *line_status);
GPIB_API int GPIB_CALL ibln(int ud, int pad, int sad, short *found_listener);
GPIB_API int GPIB_CALL ibloc(int ud);
/* An onl of 0 on a board takes it offline, after which its descriptor counts as open only for a
   call that opens it. */
GPIB_API int GPIB_CALL ibonl(int ud, int onl);
GPIB_API int GPIB_CALL ibpad(int ud, int v);
GPIB_API int GPIB_CALL ibpct(int ud);
GPIB_API int GPIB_CALL ibppc(int ud, int v);
GPIB_API int GPIB_CALL ibrd(int ud, void *buf, long count);
GPIB_API int GPIB_CALL ibrda(int ud, void *buf, long count);
GPIB_API int GPIB_CALL ibrdf(int ud, const char *file_path);
GPIB_API int GPIB_CALL ibrpp(int ud, char *ppr);
GPIB_API int GPIB_CALL ibrsc(int ud, int v);
GPIB_API int GPIB_CALL ibrsp(int ud, char *spr);
GPIB_API int GPIB_CALL ibrsv(int ud, int v);
GPIB_API int GPIB_CALL ibrsv2(int ud, int status_byte, int new_reason_for_service);
GPIB_API int GPIB_CALL ibsad(int ud, int v);
GPIB_API int GPIB_CALL ibsic(int ud);
GPIB_API int GPIB_CALL ibspb(int ud, short *sp_bytes);
GPIB_API int GPIB_CALL ibsre(int ud, int v);
GPIB_API int GPIB_CALL ibstop(int ud);
GPIB_API int GPIB_CALL ibtmo(int ud, int v);
GPIB_API int GPIB_CALL ibtrg(int ud);
GPIB_API int GPIB_CALL ibvers(char **version);
/* mask is made of ibsta bits. This is the call that completes an asynchronous transfer and sets
   the AsyncIb values. */
GPIB_API int GPIB_CALL ibwait(int ud, int mask);
GPIB_API int GPIB_CALL ibwrt(int ud, const void *buf, long count);
GPIB_API int GPIB_CALL ibwrta(int ud, const void *buf, long count);
GPIB_API int GPIB_CALL ibwrtf(int ud, const char *file_path);

/* 488.2 calls: a board first, address lists ended by NOADDR. */
GPIB_API void GPIB_CALL AllSpoll(int board_desc, const Addr4882_t addressList[], short resultList[]);
/* The same parameters as AllSpoll under a second spelling, so that programs written with either
   name compile and link. */
GPIB_API void GPIB_CALL AllSPoll(int board_desc, const Addr4882_t addressList[], short resultList[]);
GPIB_API void GPIB_CALL DevClear(int board_desc, Addr4882_t address);
GPIB_API void GPIB_CALL DevClearList(int board_desc, const Addr4882_t addressList[]);
GPIB_API void GPIB_CALL EnableLocal(int board_desc, const Addr4882_t addressList[]);
GPIB_API void GPIB_CALL EnableRemote(int board_desc, const Addr4882_t addressList[]);
GPIB_API void GPIB_CALL FindLstn(int board_desc, const Addr4882_t padList[], Addr4882_t resultList[],
                                 int maxNumResults);
GPIB_API void GPIB_CALL FindRQS(int board_desc, const Addr4882_t addressList[], short *result);
GPIB_API void GPIB_CALL PassControl(int board_desc, Addr4882_t address);
GPIB_API void GPIB_CALL PPoll(int board_desc, short *result);
GPIB_API void GPIB_CALL PPollConfig(int board_desc, Addr4882_t address, int dataLine, int lineSense);
GPIB_API void GPIB_CALL PPollUnconfig(int board_desc, const Addr4882_t addressList[]);
GPIB_API void GPIB_CALL RcvRespMsg(int board_desc, void *buffer, long count, int termination);
GPIB_API void GPIB_CALL ReadStatusByte(int board_desc, Addr4882_t address, short *result);
GPIB_API void GPIB_CALL Receive(int board_desc, Addr4882_t address, void *buffer, long count,
                                int termination);
GPIB_API void GPIB_CALL ReceiveSetup(int board_desc, Addr4882_t address);
GPIB_API void GPIB_CALL ResetSys(int board_desc, const Addr4882_t addressList[]);
GPIB_API void GPIB_CALL Send(int board_desc, Addr4882_t address, const void *buffer, long count,
                             int eot_mode);
GPIB_API void GPIB_CALL SendCmds(int board_desc, const void *cmds, long count);
GPIB_API void GPIB_CALL SendDataBytes(int board_desc, const void *buffer, long count, int eotmode);
GPIB_API void GPIB_CALL SendIFC(int board_desc);
GPIB_API void GPIB_CALL SendLLO(int board_desc);
GPIB_API void GPIB_CALL SendList(int board_desc, const Addr4882_t addressList[], const void *buffer,
                                 long count, int eotmode);
GPIB_API void GPIB_CALL SendSetup(int board_desc, const Addr4882_t addressList[]);
GPIB_API void GPIB_CALL SetRWLS(int board_desc, const Addr4882_t addressList[]);
GPIB_API void GPIB_CALL TestSRQ(int board_desc, short *result);
GPIB_API void GPIB_CALL TestSys(int board_desc, const Addr4882_t addressList[], short resultList[]);
GPIB_API void GPIB_CALL Trigger(int board_desc, Addr4882_t address);
GPIB_API void GPIB_CALL TriggerList(int board_desc, const Addr4882_t addressList[]);
GPIB_API void GPIB_CALL WaitSRQ(int board_desc, short *result);

/* The calling thread's own outcome of its last call, and that of the last
 * asynchronous transfer that ibwait completed. */
GPIB_API int GPIB_CALL ThreadIbsta(void);
GPIB_API int GPIB_CALL ThreadIberr(void);
GPIB_API int GPIB_CALL ThreadIbcnt(void);
GPIB_API long GPIB_CALL ThreadIbcntl(void);
GPIB_API int GPIB_CALL AsyncIbsta(void);
GPIB_API int GPIB_CALL AsyncIberr(void);
GPIB_API int GPIB_CALL AsyncIbcnt(void);
GPIB_API long GPIB_CALL AsyncIbcntl(void);

/* The words for an iberr code. */
GPIB_API const char *GPIB_CALL gpib_error_string(int iberr);

/* Checks a configuration file in the gpib.conf format: 0 when it loads; -1
 * with the message (file, line and what is wrong) in message, cut to size. */
GPIB_API int GPIB_CALL parse_gpib_conf(const char *filename, char *message, unsigned long size);

#ifdef __cplusplus
}
#endif

#endif
