/*
 * ioStats.h --
 *
 *    Disk and file I/O statistics of the statistics build. While
 *    IoStats_Start's hooks are installed, every file descriptor the file
 *    I/O layer opens carries a FileStats area and every disk the disk
 *    library opens a DiskStats area; the thread that does the I/O counts
 *    into them without a lock, and the closing thread reports them to the
 *    process log: a file once it saw at least 100 transfers that moved
 *    bytes, a disk once its reads and writes moved more than 100 bytes.
 *    The file I/O layer's counter table (12 counters per file name) and
 *    the I/O back ends' own counters are written at every sample.
 */
#pragma once

#include <cstdint>

#include "disklib/aioMgrRequest.h"
#include "file/fileIOStats.h"
#include "qor/stats/stats.h"
#include "qor/stats/statsModules.h"

struct FileStats {
   const FileIOStatsHooks *hooks;     /* first: the table that attached the area */
   uint64_t ops[FILEIO_STATS_OPS];    /* transfers per operation */
   uint64_t bytes[FILEIO_STATS_OPS];  /* their bytes */
   uint64_t totals[3];                /* bytes read, bytes written, largest transfer */
   StatsInstanceGroup *group;         /* the file name's group of the file I/O table */
   struct AioStatsRecord *backend;    /* the record of the back end that opened it, or NULL */
};

enum { FILESTATS_REPORT_MIN_OPS = 100 };
enum { FILESTATS_GROUP_COUNTERS = 12 };  /* the six operations' counts, then their KiB */

void FileStats_Clear(FileStats *stats);
/* One process-log line for name (NULL: an empty name) when it is worth it (above). */
void FileStats_Report(const FileStats *stats, const char *name);
void FileStats_Count(FileStats *stats, FileIOStatsOp op, uint64_t bytes);

enum { DISKSTATS_MAX_LEVELS = 1024, DISKSTATS_REPORT_MIN_BYTES = 100 };

struct DiskStats {
   const void *hooks;                 /* first: the table that made the area */
   char *path;                        /* owned */
   uint32_t chainLength;
   uint32_t levelRequests[DISKSTATS_MAX_LEVELS];
   uint64_t levelBytes[DISKSTATS_MAX_LEVELS];
   uint64_t readBytes;
   uint64_t writeBytes;
   /* Pieces the base link served (the whole chain was looked through). */
   uint32_t baseWrites;
   uint64_t baseWriteBytes;
   uint32_t baseReads;
   uint64_t baseReadBytes;
   uint32_t requests;                 /* every piece */
   uint32_t deepestLevel;
   StatsInstanceGroup *levelGroup;    /* the disk's group of the disk library's table, or NULL */
};

/* The disk library's tables: counters per extent file, and per disk. */
enum { DISKSTATS_EXTENT_COUNTERS = 21, DISKSTATS_LEVEL_COUNTERS = 50 };

/*
 * Counts one piece served at level (0 the top) of a chain of length
 * links by the back end of backend (its statistics record, NULL when not
 * known). Mode 0: the per-level count and the direction's total; modes 1
 * and 2, the whole chain's: the base's counts and the piece as a request
 * of the back end in its record (its direction, its bytes), with mode 1
 * only when level is the chain's last. A level of DISKSTATS_MAX_LEVELS or
 * more stops the process.
 */
void DiskStats_Account(DiskStats *stats, const AioMgrRequest *piece, uint32_t level,
                       uint32_t length, uint32_t mode, struct AioStatsRecord *backend);
/* One process-log line when the totals pass DISKSTATS_REPORT_MIN_BYTES. */
void DiskStats_Report(const DiskStats *stats);

/*
 * The timing of a disk's finished requests (one record per disk name,
 * made on first use and kept for the process's life). Every
 * DISKSTATS_TIMING_PERIOD requests the disk's periodic report writes the
 * period's average to the process log and the period's total restarts.
 */
enum { DISKSTATS_TIMING_PERIOD = 2048 };
struct DiskStatsTiming {
   char name[64];
   uint64_t totalUs;        /* every request's time from queueing to its end */
   uint64_t periodUs;       /* the same since the last periodic report */
   uint64_t requests;
   uint64_t mainRequests;   /* those that finished on thread id 0 */
};
DiskStatsTiming *DiskStats_TimingOf(const char *disk);
/*
 * Accounts a request queued at startUs (Hostinfo_SystemTimerUs) that has
 * just finished; 0 when the calling thread's id is 0, else that id.
 */
uint32_t DiskStats_RequestDone(DiskStatsTiming *timing, uint64_t startUs);
/* One line per disk with finished requests. */
void IoStats_WriteTiming(uint32_t sample, StatsLineWriter line);

/* Counts fd's transfers and close also in record (fd opened while the hooks are installed). */
void IoStats_SetBackend(FileIODescriptor *fd, struct AioStatsRecord *record);
/* The record IoStats_SetBackend gave fd, or NULL. */
struct AioStatsRecord *IoStats_GetBackend(const FileIODescriptor *fd);

/* Installs (and removes) the hooks of the file I/O layer and the disk library. */
void IoStats_Start(void);
void IoStats_Stop(void);
/* The file I/O table's lines. */
void IoStats_Write(uint32_t sample, StatsLineWriter line);
/*
 * The disk library's tables' lines: the extents' crossings (a write's
 * piece that crossed unit boundaries counts in the extent's counters 0
 * and 1, a read's in 2 and 3: the pieces and the boundaries), and the
 * requests per chain level of each disk (while the library runs).
 */
void IoStats_WriteExtents(uint32_t sample, StatsLineWriter line);
void IoStats_WriteDiskLib(uint32_t sample, StatsLineWriter line);
/* The file I/O layer's counter table and the disk library's two (tests). */
StatsCounterTable *IoStats_FileTable(void);
StatsCounterTable *IoStats_ExtentTable(void);
StatsCounterTable *IoStats_DiskLibTable(void);
