/*
 * migrateTransport.h --
 *
 *    The migration transport in its least form: positioned writes over
 *    one connected stream socket. The sending end frames each write as
 *    {u64 position, u32 length, data}; the receiving end keeps every byte
 *    that arrived at its position (in memory up to a bound, beyond it in
 *    a temporary file), so that reads at any position already received
 *    work, and waits on the stream for bytes not there yet. Progress records, the pending error and the
 *    other queries are supplied by whoever owns the transport (the
 *    migration set-up; a double in tests) through an operation table.
 *
 *    One transport per process (the migration's); it belongs to the main
 *    thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* The transport's progress record. */
struct MigrateProgress {
   uint32_t type;               /* 2 setting up, 3 memory pass, 5 finishing memory, 6, 7 late */
   uint32_t pass;
   uint64_t total;
   uint64_t done;
   uint32_t counters[3];        /* pages resent, dirtied, skipped: the timeout's log */
};

/*
 * What the transport's owner answers. Every entry may be NULL (a neutral answer).
 *
 * Filled by the transport's owner and handed to MigrateTransport_Install; in
 * the running process nothing hands one in (only tests do), so every answer is
 * the neutral one.
 */
struct MigrateTransportOps {
   /* 0 with *finished and *record, or a negative error. */
   int (*readProgress)(void *data, bool *finished, MigrateProgress *record);
   int (*pendingError)(void *data);          /* 0 none */
   const char *(*errorText)(void *data);
   bool (*incoming)(void *data);             /* an incoming migration is set up */
   bool (*saveBusy)(void *data);             /* the first checkpoint query: a save must wait */
   bool (*restoreBusy)(void *data);          /* the second: a restore must wait */
   void (*restoreSaved)(void *data);         /* the saved value put back at the end */
};

struct MigrateTransport;

/* A transport over the connected stream fd (taken over); NULL when its spool cannot be made. */
MigrateTransport *MigrateTransport_Open(int fd, bool sending);
void MigrateTransport_Close(MigrateTransport *t);
/* The process's transport (NULL: none) and its owner's operations. */
void MigrateTransport_Install(MigrateTransport *t, const MigrateTransportOps *ops, void *data);
MigrateTransport *MigrateTransport_Get(void);
/* Releases the process's transport and forgets the operations. */
void MigrateTransport_Release(void);

/* Sends length bytes for position: length, or a negative errno. */
int64_t MigrateTransport_Write(MigrateTransport *t, uint64_t position, const void *data,
                               size_t length);
/*
 * Sends length bytes for position as frames of at most frameMax bytes
 * each (the frames that one write a piece would send), several frames a
 * system call: length, or a negative errno.
 */
int64_t MigrateTransport_WriteFrames(MigrateTransport *t, uint64_t position, const void *data,
                                     size_t length, size_t frameMax);
/*
 * Reads up to length bytes at position, waiting for bytes not yet
 * received: the count (short only at the end of the stream), or a
 * negative errno.
 */
int64_t MigrateTransport_Read(MigrateTransport *t, uint64_t position, void *buffer,
                              size_t length);
/* Takes in every frame that has arrived (without waiting); false when the stream failed. */
bool MigrateTransport_Pump(MigrateTransport *t);
/* The number of writes handed to the stream (frames). */
uint64_t MigrateTransport_FrameCount(const MigrateTransport *t);

/* The owner's answers (neutral without operations). */
int MigrateTransport_ReadProgress(bool *finished, MigrateProgress *record);
int MigrateTransport_PendingError(void);
const char *MigrateTransport_ErrorText(void);
bool MigrateTransport_Incoming(void);
bool MigrateTransport_SaveBusy(void);
bool MigrateTransport_RestoreBusy(void);
void MigrateTransport_RestoreSaved(void);
