/*
 * aioStats.cpp --
 *
 *    The I/O back ends' records of the statistics build (see aioStats.h).
 */
#include "qor/stats/aioStats.h"

#include "log/log.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "qor/stats/ioStats.h"
#include "qor/stats/statsConsts.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Keeps one set of counters for each back end's name and writes them out as statistics lines. A
// back end gets its record from AioStats_RecordOf, opens files with it through AioStats_Open,
// which ties it to the descriptor, and hands it to the counting functions. The mutex guards only
// the list; the counters are relaxed atomics, so counting takes no lock. A null record, given once
// the list is full, makes counting do nothing.
enum : uint32_t { MAX_RECORDS = 32, MIN_TRANSFERS = 100 };

// In the order of the AIOSTATS_ counter indices, since AioStats_WriteAll pairs name i with counter
// i; a new counter needs its name at the same place.
const char *const kCounterNames[AIOSTATS_COUNTERS] = {
   "opens", "failedOpens", "directOpens", "reads", "readBytes", "writes", "writeBytes", "closes",
};
const char *const kDiskRequestNames[AIOSTATS_DISK_DIRECTIONS] = {"diskReads", "diskWrites"};
const char *const kDiskByteNames[AIOSTATS_DISK_DIRECTIONS] = {"diskReadBytes", "diskWriteBytes"};

/* Records are made under gLock (by any opening thread) and never freed. */
std::mutex gLock;
// Held by pointer because callers keep a record after the lock is released: growing the vector
// moves the pointers, not the records.
std::vector<std::unique_ptr<AioStatsRecord>> gRecords;

void
Add(AioStatsRecord *record, int counter, uint64_t n)
{
   if (record != nullptr) {
      __atomic_fetch_add(&record->counters[counter], n, __ATOMIC_RELAXED);
   }
}

}  // namespace

void
AioStats_Params(uint32_t *records, uint32_t *minTransfers)
{
   *records = MAX_RECORDS;
   *minTransfers = MIN_TRANSFERS;
}

AioStatsRecord *
AioStats_RecordOf(const char *backend)
{
   std::lock_guard<std::mutex> guard(gLock);
   for (const auto &r : gRecords) {
      // Compares only as many characters as a record can store. Were the array 8 bytes long,
      // "abcdefgh" and "abcdefgi" would both be kept as "abcdefg" and share one record.
      if (strncmp(r->backend, backend, sizeof r->backend - 1) == 0) {
         return r.get();
      }
   }
   uint32_t limit, unused;
   AioStats_Params(&limit, &unused);
   // Checked after the search, so a known back end still gets its record when the list is full.
   if (gRecords.size() >= limit) {
      return nullptr;
   }
   auto r = std::make_unique<AioStatsRecord>();
   snprintf(r->backend, sizeof r->backend, "%s", backend);
   gRecords.push_back(std::move(r));
   return gRecords.back().get();
}

AioMgrError
AioStats_Open(AioStatsRecord *record, FileIODescriptor *fd, const char *path, uint32_t flags,
              uint32_t mode, uint32_t attributes, const char *tag)
{
   // Done before anything can fail, so the caller has an initialized descriptor after an error
   // too.
   FileIO_InitDescriptor(fd);
   // Counts attempts: the successful opens are "opens" less "failedOpens".
   Add(record, AIOSTATS_OPENS, 1);
   AioMgrError result = AIOMGR_SUCCESS;
   if ((flags & AIOSTATS_OPEN_BY_HANDLE) == 0) {
      FileIOResult res = FileIO_Open(fd, path, flags, (FileIOOpenAction)mode);
      if (res != FILEIO_SUCCESS) {
         result = AioMgr_MakeErrorFromFileIO(res);
         Log_Message("%s: opening \"%s\" failed: %s\n", tag, path,
                     AioMgr_ErrorTextNoMsgId(result));
      }
   } else {
      // Sharing starts out full and each deny flag takes one right away: with
      // AIOSTATS_OPEN_DENY_WRITE alone, others may still read.
      uint32_t share = PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE;
      if ((flags & AIOSTATS_OPEN_DENY_READ) != 0) {
         share &= ~PLAT_FILE_SHARE_READ;
      }
      if ((flags & AIOSTATS_OPEN_DENY_WRITE) != 0) {
         share &= ~PLAT_FILE_SHARE_WRITE;
      }
      // Opens existing files only, always for reading and writing; mode plays no part on this
      // path.
      PlatFile *h = PlatFile_Create(path, PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, share,
                                    PLAT_OPEN_EXISTING, attributes);
      if (h == nullptr) {
         Log_Message("%s: opening \"%s\" by handle failed: %u\n", tag, path,
                     PlatError_GetLast());
         // The platform's own error number goes only to the log; the caller gets this one code for
         // every cause.
         result = AIOMGR_SECURED_OPEN;
      } else {
         FileIO_DescriptorFromHandle(fd, h, PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, attributes);
         Add(record, AIOSTATS_DIRECT_OPENS, 1);
      }
   }
   if (!AioMgr_IsSuccess(result)) {
      Add(record, AIOSTATS_FAILED_OPENS, 1);
      return result;
   }
   IoStats_SetBackend(fd, record);
   return AIOMGR_SUCCESS;
}

void
AioStats_Count(AioStatsRecord *record, bool isWrite, uint64_t bytes)
{
   Add(record, isWrite ? AIOSTATS_WRITES : AIOSTATS_READS, 1);
   Add(record, isWrite ? AIOSTATS_WRITE_BYTES : AIOSTATS_READ_BYTES, bytes);
}

void
AioStats_CountClose(AioStatsRecord *record)
{
   Add(record, AIOSTATS_CLOSES, 1);
}

void
AioStats_CountDiskRequest(AioStatsRecord *record, bool isWrite, uint64_t bytes)
{
   if (record != nullptr) {
      int d = isWrite ? AIOSTATS_DISK_WRITE : AIOSTATS_DISK_READ;
      /* The disks' pieces are counted on the threads that queue them. */
      __atomic_fetch_add(&record->diskRequests[d], 1, __ATOMIC_RELAXED);
      __atomic_fetch_add(&record->diskRequestBytes[d], bytes, __ATOMIC_RELAXED);
   }
}

void
AioStats_WriteAll(uint32_t sample, StatsLineWriter line)
{
   // Held while line runs, so a writer must not call AioStats_RecordOf: the mutex is not
   // recursive. Counting goes on meanwhile, so a sample may hold a request whose bytes are not yet
   // added.
   std::lock_guard<std::mutex> guard(gLock);
   for (const auto &r : gRecords) {
      // A record whose back end has not tried to open a file yet gives no lines.
      if (__atomic_load_n(&r->counters[AIOSTATS_OPENS], __ATOMIC_RELAXED) == 0) {
         continue;
      }
      for (int i = 0; i < AIOSTATS_COUNTERS; i++) {
         line(STATS_LINE_BACKEND, sample, r->backend, kCounterNames[i],
              __atomic_load_n(&r->counters[i], __ATOMIC_RELAXED));
      }
      for (int d = 0; d < AIOSTATS_DISK_DIRECTIONS; d++) {
         line(STATS_LINE_BACKEND, sample, r->backend, kDiskRequestNames[d],
              __atomic_load_n(&r->diskRequests[d], __ATOMIC_RELAXED));
         line(STATS_LINE_BACKEND, sample, r->backend, kDiskByteNames[d],
              __atomic_load_n(&r->diskRequestBytes[d], __ATOMIC_RELAXED));
      }
   }
}
