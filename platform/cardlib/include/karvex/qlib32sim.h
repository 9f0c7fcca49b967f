/* Control interface of the simulated card library: attach and detach cards, set what the
 * outside world drives onto their lines, break lines, and read back what the program did
 * through a bounded log of its library calls; watch the bench that programs share.
 *
 * The cards sit on a bench. By default every program of a user works on the same one, kept in
 * the file karvex-bench-default in $XDG_RUNTIME_DIR (without it, in the folder
 * /dev/shm/karvex-runtime-<uid>, made private to the user), so that a second program finds a
 * card held by the first, and a panel sees what a program writes. The file outlives the
 * programs, as a bench outlives a working day. The variable KARVEX_BENCH names another bench (1
 * to 64 of A-Z a-z 0-9 . _ -), and KARVEX_BENCH=private keeps the bench inside the process. A bench
 * that cannot be used (a bad name, a file made by another version, not the user's own or open to
 * others) is reported in one line on stderr, and the program runs on a private bench with no card
 * attached, as if the cards were unplugged. A new bench starts with card 1 (index 0) attached and
 * healthy. A bench file that is cut short, deleted, replaced or overwritten under a running program
 * takes the bench from that program: it says so in one line on stderr and carries on as if every
 * card were pulled (QSimBenchLost). To survive a file cut short, the library installs a SIGBUS
 * handler (SA_SIGINFO) when it first maps a shared bench: it takes only faults inside a bench's
 * mapping and hands every other bus error to the handler that was there before (or to the default
 * action). A program that sets its own SIGBUS handler later should chain to the one it replaces.
 *
 * The call log, QSimWriteCount and QSimRecordWriteTimes belong to the calling process; every
 * other call acts on the bench in use. A handle acts only in the process that opened it; a card
 * held by a program that has ended, however it ended, is free for the next open.
 *
 * Any thread of a program may call the library while others do: the card calls, the control and
 * watching calls, the call log and the counters. The log keeps every call whole, each thread's in
 * the order it made them; calls that two threads make at the same moment are kept in either
 * order. A buffer given to QSimRecordWriteTimes is the library's until recording stops. The one
 * exception is QSimUseBench: it moves the whole process to another bench, and no other thread
 * may be inside the library meanwhile; it refuses when it finds one there. */
#ifndef QLIB32SIM_H
#define QLIB32SIM_H

#include <stdint.h>

#include <karvex/qlib32.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QSimCall
{
    uint32_t function; /* one of the QSIM_* values below */
    uint32_t args[4];  /* the call's arguments in parameter order, unused ones 0 */
    uint32_t result;
} QSimCall;

/* For QSIM_GET_CARD_INFO, args[1] holds the low 32 bits of the block address and args[2] the
 * size word that the block held when the call was made. */
enum {
    QSIM_OPEN_CARD = 1,
    QSIM_CLOSE_CARD,
    QSIM_GET_CARD_INFO,
    QSIM_SPECIAL,
    QSIM_READ_DI32,
    QSIM_WRITE_DO32
};

/* The log keeps this many calls after a reset or clear; later calls are counted, not kept. */
#define QSIM_LOG_CAPACITY 65536u

/* No card attached and no handle on the bench; empty log and no writes for this process. */
QAPI_IMPORT void QSimReset(void);
QAPI_IMPORT void QSimAttach(uint32_t deviceIndex); /* a healthy card appears at index 0..7 */
QAPI_IMPORT void QSimDetach(uint32_t deviceIndex);
QAPI_IMPORT void QSimSetInputLevels(uint32_t deviceIndex, uint32_t levels);
QAPI_IMPORT void QSimSetStuckLow(uint32_t deviceIndex, uint32_t lines);
QAPI_IMPORT uint32_t QSimOutputLatch(uint32_t deviceIndex);   /* last word written, all 32 bits */
QAPI_IMPORT uint32_t QSimDirectionMask(uint32_t deviceIndex); /* last mask sent with job 154 */
QAPI_IMPORT uint32_t QSimOpenHandleCount(void);
QAPI_IMPORT uint32_t QSimCallCount(void);                  /* calls since the last reset or clear */
QAPI_IMPORT int QSimCallAt(uint32_t index, QSimCall *out); /* 0 when index is not kept */
QAPI_IMPORT void QSimClearCalls(void);

/* Writes by this process that reached an attached card through QAPIExtWriteDO32 since the
 * last reset; not cleared by QSimClearCalls, so a long run can be measured past the log's
 * capacity. */
QAPI_IMPORT uint64_t QSimWriteCount(void);

/* While a buffer is set, every write that reaches an attached card also stores its
 * CLOCK_MONOTONIC time in nanoseconds there, until capacity entries are taken. Returns how many
 * times the buffer set before this call received; (NULL, 0) stops recording. For measuring the
 * pace of a program's writes; costs nothing while no buffer is set. */
QAPI_IMPORT uint32_t QSimRecordWriteTimes(uint64_t *buffer, uint32_t capacity);

/* What a front panel shows of card slot deviceIndex (0..7); 0 for an index past the last. */
QAPI_IMPORT uint32_t QSimAttached(uint32_t deviceIndex);    /* 1 when a card is attached */
QAPI_IMPORT uint32_t QSimInputLevels(uint32_t deviceIndex); /* the outside word, all 32 bits */
QAPI_IMPORT uint32_t QSimStuckLow(uint32_t deviceIndex);    /* lines held low */
/* What a read of the card would give now (0 when detached), without counting as a read. */
QAPI_IMPORT uint32_t QSimLineLevels(uint32_t deviceIndex);
/* What an attached card with this direction mask, output latch, outside word and stuck lines
 * reads: the rule above, for a reader that follows a card through the event ring. */
QAPI_IMPORT uint32_t QSimLevelsOf(uint32_t mask, uint32_t latch, uint32_t inputs, uint32_t stuck);
/* Successful QAPIExtReadDI32 and QAPIExtWriteDO32 calls on the card by any program since it was
 * attached or the bench was reset. */
QAPI_IMPORT uint64_t QSimReadCount(uint32_t deviceIndex);
QAPI_IMPORT uint64_t QSimCardWriteCount(uint32_t deviceIndex);

typedef struct QSimHolderInfo
{
    uint32_t pid;
    char name[16]; /* the program's short name, NUL-terminated; empty while it is being set */
} QSimHolderInfo;

/* Who holds the card open, as QSimHolder gives it. */
enum {
    QSIM_HOLDER_FREE = 0, /* no program: out is zeroed */
    QSIM_HOLDER_HELD = 1, /* a running program */
    QSIM_HOLDER_ENDED = 2 /* a program that has ended: its handle is dead, the next open takes it */
};
QAPI_IMPORT int QSimHolder(uint32_t deviceIndex, QSimHolderInfo *out);

/* Every change of the bench is kept in a ring of events, numbered from 1 across all programs;
 * numbers are never reused, not even by QSimReset, so a reader that sees the head run more than
 * QSIM_EVENT_CAPACITY past what it read knows how many it missed. */
#define QSIM_EVENT_CAPACITY 65536u
/* The card field of an event that concerns the whole bench. */
#define QSIM_ALL_CARDS 0xFFFFFFFFu

enum {
    QSIM_EV_WRITE = 1, /* value: the word written */
    QSIM_EV_DIRECTION, /* value: the new direction mask, extra: the one before */
    QSIM_EV_OPEN,      /* value: the handle; extra: pid of an ended holder it was taken from */
    QSIM_EV_CLOSE,     /* value: the handle (also when a program leaves a bench it held it on) */
    QSIM_EV_ATTACH,
    QSIM_EV_DETACH,
    QSIM_EV_INPUTS, /* value: the new outside word, extra: the one before */
    QSIM_EV_STUCK,  /* value: the new stuck-low lines, extra: the ones before */
    QSIM_EV_RESET   /* card: QSIM_ALL_CARDS */
};

typedef struct QSimEvent
{
    uint64_t seq;
    uint64_t timeNs; /* CLOCK_MONOTONIC */
    uint32_t kind;   /* one of the QSIM_EV_* values */
    uint32_t card;   /* device index 0..7 */
    uint32_t value;
    uint32_t extra;
    uint32_t pid; /* the process that made the change */
} QSimEvent;

/* Event numbers stay below this: a head at or past it was not made by the library. */
#define QSIM_EVENT_NUMBER_LIMIT UINT64_C(0x8000000000000000)

/* Number of the newest event, 0 before the first. */
QAPI_IMPORT uint64_t QSimEventHead(void);
/* Copies event seq and gives 1; gives 0 when it is no longer kept (seq + QSIM_EVENT_CAPACITY <=
 * head), not made yet (seq > head), or still being written by its program (try again). Never
 * waits, and never holds up a writer. */
QAPI_IMPORT int QSimEventAt(uint64_t seq, QSimEvent *out);

/* The longest bench name. */
#define QSIM_BENCH_NAME_MAX 64u

/* The bench in use ("private" for one inside the process) and its file ("" for a private one).
 * Valid until the next QSimUseBench. */
QAPI_IMPORT const char *QSimBenchName(void);
QAPI_IMPORT const char *QSimBenchPath(void);

/* Moves this process to another bench: a name, "private" for a fresh one inside the process,
 * or NULL for the one KARVEX_BENCH names. Cards this process holds on the bench it leaves are
 * closed there. Gives 1, or 0 with a line on stderr when the bench cannot be used or another
 * thread is found inside the library, and then stays on the bench in use. No other thread may
 * be inside the library meanwhile: one that is not found there may crash. */
QAPI_IMPORT int QSimUseBench(const char *name);

/* 1 once the bench in use has gone from under this program: its file was cut short, deleted,
 * replaced by another file or overwritten. The first call after the loss says so in one line on
 * stderr, and from then on the program works as on a private bench with no card, as if every card
 * were pulled; a program that drives cards for a user had better end. Any call notices a file cut
 * short when it next touches the bench; QAPIExtOpenCard and this call also look at the file itself,
 * so a program that makes no other call learns of the loss here. 0 while no bench is in use yet,
 * and on a private bench. */
QAPI_IMPORT int QSimBenchLost(void);

/* 1 when the open file fd is a bench file: the one in use (the same file, whatever it holds now)
 * or any file that starts as a bench file does, of any version. A program that writes to a file a
 * user names must refuse one: emptying it kills every program that has it mapped. */
QAPI_IMPORT int QSimIsBenchFile(int fd);

/* Where the library's one-line reports go (a bench that cannot be used, a bench that was lost):
 * by default each is written to stderr as a line "karvex: ...". A program that prints its own way
 * (JSON, a log, a window) passes a handler, which gets the same text without the line feed, from
 * whichever thread made the call that noticed; NULL puts the default back. */
typedef void (*QSimReportHandler)(const char *line);
QAPI_IMPORT void QSimSetReportHandler(QSimReportHandler handler);

#ifdef __cplusplus
}
#endif

#endif
