/*
 * ioStats.cpp --
 *
 *    Disk and file I/O statistics of the statistics build (see
 *    ioStats.h): the hooks installed into lib/file and lib/disklib, the
 *    counting, and the reports at close.
 */
#include "qor/stats/ioStats.h"

#include "disklib/aioMgr.h"
#include "disklib/diskLibStats.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "qor/stats/aioStats.h"
#include "qor/stats/statsConsts.h"
#include "thread/vthread.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

/* The group of descriptors built around a handle (they have no name). */
constexpr const char HANDLE_GROUP[] = "(handle)";
// Shared by the two ASSERT_BUG checks on chain depth, so a stop shows the same number whether a
// piece or a report ran into the limit.
constexpr uint32_t LEVEL_LIMIT_BUG = 58617;

// Indexed by FileIOStatsOp: entry op names an operation's count and entry FILEIO_STATS_OPS + op
// its KiB. FileStats_Count adds at the same two indexes, so the order here must follow the enum.
const char *const kFileCounterNames[FILESTATS_GROUP_COUNTERS] = {
   "read",   "write",   "readv",   "writev",   "pread",   "pwrite",
   "readKB", "writeKB", "readvKB", "writevKB", "preadKB", "pwriteKB",
};

/* Groups are added at open on any thread and read at the sample: under gFileLock. */
std::mutex gFileLock;
StatsCounterTable gFileTable = {"fileIO", nullptr, 0, nullptr, kFileCounterNames,
                                FILESTATS_GROUP_COUNTERS, nullptr};

/*
 * The disk library's two tables: the extents' unit-boundary crossings
 * (21 counters per extent file, four of them used), and the requests each
 * level of a disk's chain served (50 counters per disk: levels 0 to 48,
 * then every deeper level together), which lives from DiskLib_Init to
 * DiskLib_Exit. Groups are added on the I/O threads: under gDiskLock.
 */
const char *const *
NumberedNames(const char *prefix, uint32_t count)
{
   // Callers store the returned array in a table's groupNames and read it at each sample, so the
   // strings and the pointer array are kept in statics for the process's life. Every call adds a
   // new set, hence the callers ask only once per table.
   static std::mutex lock;
   static std::vector<std::unique_ptr<std::vector<std::string>>> storage;
   // Each array sits behind its own unique_ptr: when the outer vector grows, only the owners move
   // and arrays handed out earlier keep their address.
   static std::vector<std::unique_ptr<std::vector<const char *>>> tables;
   std::lock_guard<std::mutex> guard(lock);
   auto texts = std::make_unique<std::vector<std::string>>();
   auto names = std::make_unique<std::vector<const char *>>();
   for (uint32_t i = 0; i < count; i++) {
      texts->push_back(prefix + std::to_string(i));
   }
   // The c_str pointers are taken only after the last string is in place. Taken during the first
   // loop, they could dangle once push_back reallocates and moves the short strings.
   for (const std::string &t : *texts) {
      names->push_back(t.c_str());
   }
   storage.push_back(std::move(texts));
   tables.push_back(std::move(names));
   return tables.back()->data();
}

// The static initializer runs once even when threads race here. It copies the pointers into an
// array of its own because the numbered table is const and the first four names have to be
// replaced.
const char *const *
ExtentCounterNames(void)
{
   static const char *const *names = [] {
      static const char *all[DISKSTATS_EXTENT_COUNTERS];
      const char *const *numbered = NumberedNames("extent", DISKSTATS_EXTENT_COUNTERS);
      for (uint32_t i = 0; i < DISKSTATS_EXTENT_COUNTERS; i++) {
         all[i] = numbered[i];
      }
      // These four positions must agree with DiskCrossings, which uses slot 0 or 2 for the pieces
      // and the slot after it for the boundaries.
      all[0] = "writesCrossing";
      all[1] = "writeCrossings";
      all[2] = "readsCrossing";
      all[3] = "readCrossings";
      return all;
   }();
   return names;
}

std::mutex gDiskLock;
StatsCounterTable gExtentTable = {"diskExtent", nullptr, 0, nullptr, nullptr,
                                  DISKSTATS_EXTENT_COUNTERS, nullptr};
StatsCounterTable gDiskLibTable = {"diskLib", nullptr, 0, nullptr, nullptr,
                                   DISKSTATS_LEVEL_COUNTERS, nullptr};

// Groups are keyed by the last path component, so "/a/x.pqdk" and "/b/x.pqdk" count together under
// "x.pqdk". The result points into path and lives no longer than it does.
const char *
BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

void FileAttach(FileIODescriptor *fd, bool fromHandle, uint32_t, uint32_t);
void FileCount(FileIODescriptor *fd, FileIOStatsOp op, uint64_t bytes);
void FileDetach(FileIODescriptor *fd);

// The address of this table also marks an area as a FileStats: IoStats_SetBackend and
// IoStats_GetBackend compare against it before they use the other fields.
const FileIOStatsHooks kFileHooks = {FileAttach, FileCount, FileDetach};

// Allocates the area that FileDetach frees. The backend field stays NULL until IoStats_SetBackend
// fills it in, so transfers made before that reach no back end's record.
void
FileAttach(FileIODescriptor *fd, bool fromHandle, uint32_t, uint32_t)
{
   FileStats *stats = static_cast<FileStats *>(calloc(1, sizeof(FileStats)));
   if (stats == nullptr) {
      MEM_ALLOC_PANIC();
   }
   FileStats_Clear(stats);
   stats->hooks = &kFileHooks;
   const char *name = fromHandle || fd->fileName == nullptr ? HANDLE_GROUP
                                                            : BaseName(fd->fileName);
   {
      std::lock_guard<std::mutex> guard(gFileLock);
      StatsTable_Start(&gFileTable);
      stats->group = StatsTable_FindOrAddGroup(&gFileTable, name);
   }
   // Set last, so the descriptor gets an area whose group and hooks are already filled in.
   fd->stats = stats;
}

void
FileCount(FileIODescriptor *fd, FileIOStatsOp op, uint64_t bytes)
{
   FileStats_Count(static_cast<FileStats *>(fd->stats), op, bytes);
}

// The report and the close count both read the area and therefore come before the free. The log
// line carries the full fileName, unlike the group, which is named by the base name.
void
FileDetach(FileIODescriptor *fd)
{
   FileStats *stats = static_cast<FileStats *>(fd->stats);
   FileStats_Report(stats, fd->fileName);
   AioStats_CountClose(stats->backend);
   free(stats);
}

/* The level of link in chain and the chain's length. */
void
LevelOf(const DiskChain *chain, const DiskLink *link, uint32_t *level, uint32_t *length)
{
   // The loop does not stop at a match because the same walk also yields the length: for the
   // middle of three links it gives level 1, length 3. A link that is not in the chain gives level
   // 0.
   uint32_t n = 0;
   *level = 0;
   for (const DiskChainNode *node = chain->head; node != nullptr; node = node->next, n++) {
      if (node->link == link) {
         *level = n;
      }
   }
   *length = n;
}

void *DiskOpen(const char *path, DiskChain *chain);
void DiskAccount(void *area, const DiskChain *chain, const DiskLink *link, const AioMgrFile *file,
                 const AioMgrRequest *piece);
void DiskClose(void *area);

void DiskCrossings(void *area, const char *extentPath, bool isWrite, uint64_t crossings);
void DiskLibInit(void);
void DiskLibExit(void);

const DiskLibStatsHooks kDiskHooks = {DiskOpen,      DiskAccount, DiskClose,
                                      DiskCrossings, DiskLibInit, DiskLibExit};

void
DiskCrossings(void *, const char *extentPath, bool isWrite, uint64_t crossings)
{
   // Only the lookup needs gDiskLock. The counters are added to atomically after it is released,
   // so I/O threads contend just for finding the group.
   StatsInstanceGroup *group;
   {
      std::lock_guard<std::mutex> guard(gDiskLock);
      if (gExtentTable.groupNames == nullptr) {
         gExtentTable.groupNames = ExtentCounterNames();
      }
      StatsTable_Start(&gExtentTable);
      group = StatsTable_FindOrAddGroup(&gExtentTable, BaseName(extentPath));
   }
   // A read that crossed 5 boundaries adds 1 to counter 2 and 5 to counter 3; a write uses
   // counters 0 and 1 in the same way.
   uint32_t first = isWrite ? 0 : 2;
   __atomic_fetch_add(&group->counters[first], 1, __ATOMIC_RELAXED);
   __atomic_fetch_add(&group->counters[first + 1], (uint32_t)crossings, __ATOMIC_RELAXED);
}

void
DiskLibInit(void)
{
   std::lock_guard<std::mutex> guard(gDiskLock);
   // The names outlive DiskLibExit and are reused by the next init. Without this test each init
   // and exit cycle would leave one more set in NumberedNames' storage.
   if (gDiskLibTable.groupNames == nullptr) {
      gDiskLibTable.groupNames = NumberedNames("level", DISKSTATS_LEVEL_COUNTERS);
   }
   StatsTable_Start(&gDiskLibTable);
}

void
DiskLibExit(void)
{
   std::lock_guard<std::mutex> guard(gDiskLock);
   StatsTable_Stop(&gDiskLibTable);
}

void *
DiskOpen(const char *path, DiskChain *)
{
   DiskStats *stats = static_cast<DiskStats *>(calloc(1, sizeof(DiskStats)));
   if (stats == nullptr) {
      MEM_ALLOC_PANIC();
   }
   stats->hooks = &kDiskHooks;
   // The area keeps its own copy because the path is needed again for the report at close, when
   // the caller's string may be gone.
   stats->path = strdup(path);
   if (stats->path == nullptr) {
      MEM_ALLOC_PANIC();
   }
   std::lock_guard<std::mutex> guard(gDiskLock);
   // The table has counters only between DiskLibInit and DiskLibExit. A disk opened outside that
   // span keeps a NULL levelGroup, and DiskAccount then skips the table but still fills the disk's
   // own area.
   if (gDiskLibTable.counters != nullptr) {
      stats->levelGroup = StatsTable_FindOrAddGroup(&gDiskLibTable, BaseName(path));
   }
   return stats;
}

void
DiskAccount(void *area, const DiskChain *chain, const DiskLink *link, const AioMgrFile *file,
            const AioMgrRequest *piece)
{
   DiskStats *stats = static_cast<DiskStats *>(area);
   uint32_t level, length;
   LevelOf(chain, link, &level, &length);
   auto *backend = file != nullptr ? static_cast<AioStatsRecord *>(file->stats) : nullptr;
   // Each piece is accounted twice: mode 0 adds it to its level and direction totals, mode 1 to
   // the base and the back end, and only if the link is the chain's last.
   DiskStats_Account(stats, piece, level, length, 0, backend);
   DiskStats_Account(stats, piece, level, length, 1, backend);
   if (stats->levelGroup != nullptr) {
      // Levels 0 to 48 have a slot each and everything deeper shares slot 49: level 60 gives
      // min(60, 49) = 49.
      uint32_t slot = std::min<uint32_t>(level, DISKSTATS_LEVEL_COUNTERS - 1);
      __atomic_fetch_add(&stats->levelGroup->counters[slot], 1, __ATOMIC_RELAXED);
   }
}

void
DiskClose(void *area)
{
   DiskStats *stats = static_cast<DiskStats *>(area);
   DiskStats_Report(stats);
   free(stats->path);
   free(stats);
}

/* The disks' timing records: made under gTimingLock, never freed. */
std::mutex gTimingLock;
// The map owns the records through pointers, so what DiskStats_TimingOf returns stays valid while
// other disks are added.
std::map<std::string, std::unique_ptr<DiskStatsTiming>> gTimings;

}  // namespace

DiskStatsTiming *
DiskStats_TimingOf(const char *disk)
{
   std::lock_guard<std::mutex> guard(gTimingLock);
   // Indexing inserts a null pointer for a name not seen before, which is how the first use is
   // recognized.
   std::unique_ptr<DiskStatsTiming> &t = gTimings[disk];
   if (t == nullptr) {
      t = std::make_unique<DiskStatsTiming>();
      // The label holds at most 63 characters while the map key keeps the whole name, so two long
      // names can have separate records that print alike.
      snprintf(t->name, sizeof t->name, "%s", disk);
   }
   return t.get();
}

uint32_t
DiskStats_RequestDone(DiskStatsTiming *t, uint64_t startUs)
{
   // The difference is unsigned: startUs must be an earlier reading of the same timer, or the
   // result is a huge duration.
   uint64_t d = Hostinfo_SystemTimerUs() - startUs;
   /* Requests of one disk finish on several threads. */
   __atomic_fetch_add(&t->totalUs, d, __ATOMIC_RELAXED);
   uint64_t period = __atomic_add_fetch(&t->periodUs, d, __ATOMIC_RELAXED);
   // Every caller gets a different n from the atomic add, so exactly one thread sees the value
   // that triggers the report.
   uint64_t n = __atomic_add_fetch(&t->requests, 1, __ATOMIC_RELAXED);
   // The mask works because the period is a power of two. With 2048 the test holds at n = 2047,
   // 4095, 6143 and so on.
   if ((n & (DISKSTATS_TIMING_PERIOD - 1)) == DISKSTATS_TIMING_PERIOD - 1) {
      Log_Message("DISKTIMING \"%s\" requests %" PRIu64 " average %" PRIu64 " us over the last %u\n",
                  t->name, n, period / DISKSTATS_TIMING_PERIOD, (unsigned)DISKSTATS_TIMING_PERIOD);
      __atomic_store_n(&t->periodUs, 0, __ATOMIC_RELAXED);
   }
   uint32_t id = (uint32_t)VThread_GetCurrentId();
   if (id == 0) {
      __atomic_fetch_add(&t->mainRequests, 1, __ATOMIC_RELAXED);
      return 0;
   }
   return id;
}

// The lock keeps DiskStats_TimingOf from inserting during the walk, but not requests from
// finishing. The three values are loaded one by one and may differ by a request in flight.
void
IoStats_WriteTiming(uint32_t sample, StatsLineWriter line)
{
   std::lock_guard<std::mutex> guard(gTimingLock);
   for (const auto &entry : gTimings) {
      const DiskStatsTiming *t = entry.second.get();
      uint64_t n = __atomic_load_n(&t->requests, __ATOMIC_RELAXED);
      if (n != 0) {
         line(STATS_LINE_DISK_TIME, sample, t->name, n,
              __atomic_load_n(&t->totalUs, __ATOMIC_RELAXED),
              __atomic_load_n(&t->mainRequests, __ATOMIC_RELAXED));
      }
   }
}

// Resets the counts only; hooks, group and backend stay as they are.
void
FileStats_Clear(FileStats *stats)
{
   memset(stats->ops, 0, sizeof stats->ops);
   memset(stats->bytes, 0, sizeof stats->bytes);
   memset(stats->totals, 0, sizeof stats->totals);
}

void
FileStats_Count(FileStats *stats, FileIOStatsOp op, uint64_t bytes)
{
   /* The I/O back ends issue one file's transfers from several threads. */
   __atomic_fetch_add(&stats->ops[op], 1, __ATOMIC_RELAXED);
   __atomic_fetch_add(&stats->bytes[op], bytes, __ATOMIC_RELAXED);
   bool write = op == FILEIO_STATS_WRITE || op == FILEIO_STATS_WRITEV || op == FILEIO_STATS_PWRITE;
   __atomic_fetch_add(&stats->totals[write ? 1 : 0], bytes, __ATOMIC_RELAXED);
   uint64_t largest = __atomic_load_n(&stats->totals[2], __ATOMIC_RELAXED);
   // A failed exchange reloads largest with the current value, so the loop ends either when bytes
   // is stored or when another thread has put in something at least as large.
   while (bytes > largest && !__atomic_compare_exchange_n(&stats->totals[2], &largest, bytes, true,
                                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
   }
   AioStats_Count(stats->backend, write, bytes);
   if (stats->group != nullptr) {
      /* Descriptors of one name may count on different threads. */
      __atomic_fetch_add(&stats->group->counters[op], 1, __ATOMIC_RELAXED);
      // Each transfer is rounded down to whole KiB by itself: 2048 bytes add 2, 1000 bytes add 0.
      // Exact sums are in the descriptor's own bytes array.
      __atomic_fetch_add(&stats->group->counters[FILEIO_STATS_OPS + op], (uint32_t)(bytes >> 10),
                         __ATOMIC_RELAXED);
   }
}

void
FileStats_Report(const FileStats *s, const char *name)
{
   // Transfers that moved nothing do not earn a line, however many there were: 100 writes of 0
   // bytes stay silent.
   if (s->totals[0] + s->totals[1] == 0) {
      return;
   }
   uint64_t ops = 0;
   for (uint64_t n : s->ops) {
      ops += n;
   }
   uint32_t records, minTransfers;
   AioStats_Params(&records, &minTransfers);
   // With a minimum of 100, a file with 99 transfers gets no line and one with 100 does.
   if (ops < minTransfers) {
      return;
   }
   Log_Message("FILEIOSTATS \"%s\" read %" PRIu64 "/%" PRIu64 " write %" PRIu64 "/%" PRIu64
               " readv %" PRIu64 "/%" PRIu64 " writev %" PRIu64 "/%" PRIu64 " pread %" PRIu64
               "/%" PRIu64 " pwrite %" PRIu64 "/%" PRIu64 " bytesRead %" PRIu64
               " bytesWritten %" PRIu64 " largest %" PRIu64 "\n",
               name != nullptr ? name : "", s->ops[0], s->bytes[0], s->ops[1], s->bytes[1],
               s->ops[2], s->bytes[2], s->ops[3], s->bytes[3], s->ops[4], s->bytes[4], s->ops[5],
               s->bytes[5], s->totals[0], s->totals[1], s->totals[2]);
}

void
DiskStats_Account(DiskStats *stats, const AioMgrRequest *piece, uint32_t level, uint32_t length,
                  uint32_t mode, AioStatsRecord *backend)
{
   // Guards the two per-level arrays: level indexes them here, and length becomes the bound of the
   // loop in DiskStats_Report.
   ASSERT_BUG(LEVEL_LIMIT_BUG, level < DISKSTATS_MAX_LEVELS && length <= DISKSTATS_MAX_LEVELS);
   // Overwritten by each piece, so the report lists as many levels as the chain had at the last
   // one.
   stats->chainLength = length;
   if (mode == 0) {
      stats->requests++;
      stats->levelRequests[level]++;
      stats->levelBytes[level] += piece->byteCount;
      if (level > stats->deepestLevel) {
         stats->deepestLevel = level;
      }
      if (piece->isWrite == 0) {
         stats->readBytes += piece->byteCount;
      } else {
         stats->writeBytes += piece->byteCount;
      }
      return;
   }
   // Levels start at 0, so in a chain of three only level 2 passes (2 + 1 == 3). Mode 2 skips this
   // test and counts at whatever level the piece was served.
   if (mode == 1 && level + 1 != length) {
      return;
   }
   if (piece->isWrite != 0) {
      stats->baseWrites++;
      stats->baseWriteBytes += piece->byteCount;
   } else {
      stats->baseReads++;
      stats->baseReadBytes += piece->byteCount;
   }
   AioStats_CountDiskRequest(backend, piece->isWrite != 0, piece->byteCount);
}

void
DiskStats_Report(const DiskStats *s)
{
   ASSERT_BUG(LEVEL_LIMIT_BUG, s->chainLength <= DISKSTATS_MAX_LEVELS);
   // The limit itself is still silent: 60 bytes read and 40 written give no line, 60 and 41 do.
   if (s->readBytes + s->writeBytes <= DISKSTATS_REPORT_MIN_BYTES) {
      return;
   }
   std::string levels;
   levels.reserve((size_t)s->chainLength * 31);
   for (uint32_t i = 0; i < s->chainLength; i++) {
      // The longest entry is a space, 10 digits, a slash and 20 digits, 32 characters, so nothing
      // is cut off.
      char entry[48];
      snprintf(entry, sizeof entry, " %u/%" PRIu64, s->levelRequests[i], s->levelBytes[i]);
      levels += entry;
   }
   Log_Message("DISKSTATS \"%s\" links %u read %" PRIu64 " written %" PRIu64 " baseWrites %u/%"
               PRIu64 " baseReads %u/%" PRIu64 " requests %u deepest %u levels%s\n",
               s->path != nullptr ? s->path : "", s->chainLength, s->readBytes, s->writeBytes,
               s->baseWrites, s->baseWriteBytes, s->baseReads, s->baseReadBytes, s->requests,
               s->deepestLevel, levels.c_str());
}

void
IoStats_SetBackend(FileIODescriptor *fd, AioStatsRecord *record)
{
   FileStats *stats = static_cast<FileStats *>(fd->stats);
   // stats is an untyped pointer, so the hooks field at its start is checked before the area is
   // treated as a FileStats. A descriptor opened without hooks has no area and is left alone.
   if (stats != nullptr && stats->hooks == &kFileHooks) {
      stats->backend = record;
   }
}

AioStatsRecord *
IoStats_GetBackend(const FileIODescriptor *fd)
{
   const FileStats *stats = static_cast<const FileStats *>(fd->stats);
   return stats != nullptr && stats->hooks == &kFileHooks ? stats->backend : nullptr;
}

void
IoStats_Start(void)
{
   // Only descriptors and disks opened from here on get an area; those already open stay
   // uncounted.
   FileIO_SetStatsHooks(&kFileHooks);
   DiskLib_SetStatsHooks(&kDiskHooks);
}

void
IoStats_Stop(void)
{
   /* Areas already attached keep their tables (static) to their close. */
   FileIO_SetStatsHooks(nullptr);
   DiskLib_SetStatsHooks(nullptr);
}

void
IoStats_Write(uint32_t sample, StatsLineWriter line)
{
   {
      // Held for the whole write, since an open on another thread may add a group to the list
      // being walked.
      std::lock_guard<std::mutex> guard(gFileLock);
      StatsTable_Write(&gFileTable, sample, line);
   }
}

void
IoStats_WriteExtents(uint32_t sample, StatsLineWriter line)
{
   std::lock_guard<std::mutex> guard(gDiskLock);
   StatsTable_Write(&gExtentTable, sample, line);
}

// Writes nothing once DiskLibExit has stopped the table, so a sample may come at any time.
void
IoStats_WriteDiskLib(uint32_t sample, StatsLineWriter line)
{
   std::lock_guard<std::mutex> guard(gDiskLock);
   StatsTable_Write(&gDiskLibTable, sample, line);
}

// Handed out without gDiskLock: walking the groups is sound only while no other thread adds one.
StatsCounterTable *
IoStats_ExtentTable(void)
{
   return &gExtentTable;
}

StatsCounterTable *
IoStats_DiskLibTable(void)
{
   return &gDiskLibTable;
}

StatsCounterTable *
IoStats_FileTable(void)
{
   return &gFileTable;
}
