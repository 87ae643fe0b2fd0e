/*
 * aioStats.h --
 *
 *    The I/O back ends' own records in the statistics build: each back end
 *    (named by its log tag) has one record of eight counters, made at its
 *    first open and kept for the process's life. Its files are opened
 *    through AioStats_Open, which counts the open and points the file's
 *    statistics area at the record, so that the file's transfers and its
 *    close count there too; the back end's AioMgrFile carries the record
 *    (its stats field), so that the disk requests it serves count there
 *    as well (DiskStats_Account: per direction, the requests and their
 *    bytes). A record is written at every sample once it has counted an
 *    open.
 */
#pragma once

#include <cstdint>

#include "disklib/aioMgr.h"
#include "file/fileIO.h"
#include "qor/stats/stats.h"

enum {
   AIOSTATS_OPENS,
   AIOSTATS_FAILED_OPENS,
   AIOSTATS_DIRECT_OPENS,   /* opened by handle (open flag 0x100) */
   AIOSTATS_READS,
   AIOSTATS_READ_BYTES,
   AIOSTATS_WRITES,
   AIOSTATS_WRITE_BYTES,
   AIOSTATS_CLOSES,
   AIOSTATS_COUNTERS
};

/* The open flag that opens the file by handle, and the two that narrow its sharing. */
enum : uint32_t {
   AIOSTATS_OPEN_BY_HANDLE = 0x100,
   AIOSTATS_OPEN_DENY_READ = 0x200,
   AIOSTATS_OPEN_DENY_WRITE = 0x400,
};

/* The directions of the disk requests a back end served. */
enum { AIOSTATS_DISK_READ, AIOSTATS_DISK_WRITE, AIOSTATS_DISK_DIRECTIONS };

struct AioStatsRecord {
   char backend[32];
   uint64_t counters[AIOSTATS_COUNTERS];
   uint64_t diskRequests[AIOSTATS_DISK_DIRECTIONS];
   uint64_t diskRequestBytes[AIOSTATS_DISK_DIRECTIONS];
};

/*
 * The statistics parameters of a back end: *records, the most back ends
 * that get a record (32), and *minTransfers, the transfers a file needs
 * before its report at close (100).
 */
void AioStats_Params(uint32_t *records, uint32_t *minTransfers);

/* The back end's record, made on first use; NULL once AioStats_Params' limit is reached. */
AioStatsRecord *AioStats_RecordOf(const char *backend);

/*
 * Opens path for the back end of record (which may be NULL: nothing is
 * counted) into fd. Without AIOSTATS_OPEN_BY_HANDLE through FileIO_Open
 * with flags and mode (its failure mapped to the manager's error); with
 * it, the file is opened directly for reading and writing, shared for
 * reading and writing less the two deny flags, as an existing file with
 * the given attributes, and fd is built around the handle; that open's
 * failure is AIOMGR_SECURED_OPEN. Failures are logged with the tag.
 */
AioMgrError AioStats_Open(AioStatsRecord *record, FileIODescriptor *fd, const char *path,
                          uint32_t flags, uint32_t mode, uint32_t attributes, const char *tag);

/* Counts one transfer or a close of a file opened for record. */
void AioStats_Count(AioStatsRecord *record, bool isWrite, uint64_t bytes);
void AioStats_CountClose(AioStatsRecord *record);
/* Counts one disk request of bytes the back end of record (NULL: none) served. */
void AioStats_CountDiskRequest(AioStatsRecord *record, bool isWrite, uint64_t bytes);

/* One line per counter (the eight, then the disk requests') of each record that counted an open. */
void AioStats_WriteAll(uint32_t sample, StatsLineWriter line);
