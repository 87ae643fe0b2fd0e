/*
 * diskLibPartition.cpp --
 *
 *    Partition lists (disklib/diskLibPartition.h): a sector reader over an
 *    open drive file and one over an open disk, and the list built from
 *    the reader's table. Entries of a disk label, of length 0 or at
 *    sector 0 are left out; extended containers only add their start to
 *    the container list.
 */
#include "disklib/diskLibPartition.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklib/aioMgr.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibDrive.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLink.h"
#include "log/log.h"
#include "misc/mem.h"

namespace {

bool
ReadFromFile(void *data, uint64_t sector, uint32_t count, void *buffer)
{
   AioMgrFile *file = static_cast<AioMgrFile *>(data);
   count &= 0xFFFFFF;
   AioMgrIovec e = {buffer, count * 512u};
   AioMgrError err = AioMgr_Queue(file, &e, 1, false, sector * 512, (uint64_t)count * 512,
                                  nullptr, nullptr, nullptr);
   return AioMgr_IsSuccess(err);
}

struct DiskReader {
   DiskLibHandle *handle;
   uint64_t capacity;
};

bool
ReadFromDisk(void *data, uint64_t sector, uint32_t count, void *buffer)
{
   DiskReader *r = static_cast<DiskReader *>(data);
   if (sector >= r->capacity) {
      return false;
   }
   uint64_t n = count;
   if (n > r->capacity - sector) {
      /* A disk smaller than a table block: the rest reads as zeros. */
      memset(static_cast<uint8_t *>(buffer) + (r->capacity - sector) * 512, 0,
             (n - (r->capacity - sector)) * 512);
      n = r->capacity - sector;
   }
   return DiskLib_IsSuccess(DiskLib_ReadSectors(r->handle, sector, n, buffer, nullptr, nullptr));
}

DiskLibError
BuildList(uint64_t capacity, PartitionSectorReader reader, void *data, PartitionList **out)
{
   *out = nullptr;
   PartitionTable *table = Partition_ReadTable(reader, data);
   if (table == nullptr) {
      Log_Message("DISKLIB-PART: no partition table\n");
      return DiskLib_MakeError(DISKLIBERR_PARTITION_TABLE, 0);
   }
   PartitionList *list = static_cast<PartitionList *>(MEM_CALLOC_OR_DIE(1, sizeof *list));
   list->capacity = capacity;
   list->table = table;
   std::vector<PartitionEntry> entries;
   std::vector<uint64_t> containers = {0};
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint32_t i = 0; i < table->count; i++) {
      const PartitionRecord *r = &table->records[i];
      if (Partition_IsContainer(PARTITION_KIND_BOOT_RECORD, r->type) && !r->fromLabel) {
         containers.push_back(r->start);
         continue;
      }
      if (r->fromLabel) {
         Log_Message("DISKLIB-PART: disk-label partition %u left out\n", r->number);
         continue;
      }
      if (r->size == 0 || r->start == 0) {
         Log_Message("DISKLIB-PART: partition %u (start %llu, %llu sectors) left out\n",
                     r->number, (unsigned long long)r->start, (unsigned long long)r->size);
         continue;
      }
      if (r->bootFlag != 0 && r->bootFlag != 0x80) {
         Log_Message("DISKLIB-PART: partition %u has status 0x%02x\n", r->number, r->bootFlag);
         err = DiskLib_MakeError(DISKLIBERR_PARTITION_PAST_END, 0);
         break;
      }
      if (r->start >= capacity || r->size > capacity || r->start + r->size > capacity) {
         Log_Message("DISKLIB-PART: partition %u (start %llu, %llu sectors) passes the end "
                     "(%llu sectors)\n",
                     r->number, (unsigned long long)r->start, (unsigned long long)r->size,
                     (unsigned long long)capacity);
         err = DiskLib_MakeError(DISKLIBERR_PARTITION_PAST_END, 0);
         break;
      }
      PartitionEntry e = {};
      e.start = r->start;
      e.length = r->size;
      e.typeName = MEM_STRDUP_OR_DIE(Partition_TypeName(PARTITION_KIND_BOOT_RECORD, r->type));
      e.record = r;
      entries.push_back(e);
   }
   list->count = (uint32_t)entries.size();
   list->entries = static_cast<PartitionEntry *>(
      MEM_CALLOC_OR_DIE(entries.size() + 1, sizeof(PartitionEntry)));
   std::copy(entries.begin(), entries.end(), list->entries);
   list->containerCount = (uint32_t)containers.size();
   list->containers =
      static_cast<uint64_t *>(MEM_CALLOC_OR_DIE(containers.size(), sizeof(uint64_t)));
   std::copy(containers.begin(), containers.end(), list->containers);
   Log_Message("DISKLIB-PART: %u partitions, %u containers\n", list->count,
               list->containerCount);
   for (uint32_t i = 0; i < list->containerCount; i++) {
      Log_Message("DISKLIB-PART:   container at %llu\n", (unsigned long long)list->containers[i]);
   }
   if (!DiskLib_IsSuccess(err)) {
      PartitionList_Free(list);
      return err;
   }
   *out = list;
   return DISKLIBERR_SUCCESS;
}

}  // namespace

DiskLibError
PartitionList_FromDrive(const char *path, PartitionList **out)
{
   *out = nullptr;
   if (!DiskLib_IsPhysicalDrivePath(path)) {
      Log_Message("DISKLIB-PART: \"%s\" is not a physical drive\n", path != nullptr ? path : "");
      return DiskLib_MakeError(DISKLIBERR_PARTITION_TABLE, 0);
   }
   const char *manager = DiskLib_Options()->bufferedAioMgrName;
   AioMgrFile *drive = nullptr;
   AioMgrError aerr = AioMgr_Open(&drive, path, FILEIO_OPEN_ACCESS_READ, 0,
                                  manager != nullptr ? manager : "Simple");
   if (!AioMgr_IsSuccess(aerr)) {
      Log_Message("DISKLIB-PART: cannot open \"%s\": %s\n", path, AioMgr_ErrorTextNoMsgId(aerr));
      return DiskLib_MakeErrorFromAioMgr(aerr);
   }
   uint64_t capacity = 0;
   DiskLibError err = DiskLibDriveCapacity(drive, &capacity);
   if (DiskLib_IsSuccess(err)) {
      err = BuildList(capacity, ReadFromFile, drive, out);
   }
   AioMgr_Close(drive);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-PART: \"%s\": %s (0x%x)\n", path, DiskLib_ErrorText(err), err);
      return err;
   }
   (*out)->devicePath = MEM_STRDUP_OR_DIE(path);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
PartitionList_FromDisk(DiskLibHandle *handle, PartitionList **out)
{
   *out = nullptr;
   DiskChain *chain = DiskLib_ChainOf(handle);
   if (chain == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskReader reader = {handle, chain->capacity};
   return BuildList(chain->capacity, ReadFromDisk, &reader, out);
}

void
PartitionList_Free(PartitionList *list)
{
   if (list == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < list->count; i++) {
      free(list->entries[i].typeName);
   }
   free(list->entries);
   free(list->containers);
   free(list->devicePath);
   Partition_Free(list->table);
   free(list);
}

/* The first extent of a link whose file is a physical drive, or NULL (logged). */
static const char *
DriveOf(const DiskLinkInfo *info)
{
   for (uint32_t i = 0; i < info->extentCount; i++) {
      const char *name = info->extents[i]->fileName;
      if (name != nullptr && DiskLib_IsPhysicalDrivePath(name)) {
         Log_Message("DISKLIB-PART: the disk's drive is \"%s\"\n", name);
         return name;
      }
   }
   Log_Message("DISKLIB-PART: \"%s\" maps no physical drive\n", info->descriptorPath);
   return nullptr;
}

DiskLibError
PartitionedDisk_ReadPartitions(DiskLink *base, PartitionList **out)
{
   *out = nullptr;
   DiskLinkInfo *info = nullptr;
   DiskLibError err = DiskLink_Ops.GetLinkInfo(base, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   const char *drive = DriveOf(info);
   PartitionList *list = nullptr;
   err = drive != nullptr ? PartitionList_FromDrive(drive, &list)
                          : DiskLib_MakeError(DISKLIBERR_PARTITION_MISMATCH, 0);
   if (drive != nullptr && !DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-PART: the partitions of \"%s\": %s\n", drive, DiskLib_ErrorText(err));
   }
   uint32_t e = 0;
   uint64_t sum = 0;
   for (uint32_t i = 0; DiskLib_IsSuccess(err) && i < list->count; i++) {
      PartitionEntry &p = list->entries[i];
      while (e < info->extentCount && sum < p.start) {
         sum += info->extents[e++]->sectors;
      }
      if (sum != p.start || e >= info->extentCount) {
         Log_Message("DISKLIB-PART: partition at %llu does not start an extent of the disk\n",
                     (unsigned long long)p.start);
         err = DiskLib_MakeError(DISKLIBERR_PARTITION_MISMATCH, 0);
         break;
      }
      p.exposed = info->extents[e]->extentType == DISKEXTENT_FLAT;
   }
   DiskLink_Ops.FreeLinkInfo(info);
   if (!DiskLib_IsSuccess(err)) {
      PartitionList_Free(list);
      return err;
   }
   *out = list;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
PartitionedDisk_Check(DiskLibHandle *handle, const DiskChainInfo *info)
{
   const DiskLinkInfo *base = info->links[info->linkCount - 1];
   if (base->kind != DISKLIB_KIND_PARTITIONED_DEVICE) {
      return DISKLIBERR_SUCCESS;
   }
   const char *drive = DriveOf(base);
   if (drive == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_PARTITION_MISMATCH, 0);
   }
   PartitionList *fromDrive = nullptr;
   PartitionList *fromDisk = nullptr;
   DiskLibError err = PartitionList_FromDrive(drive, &fromDrive);
   if (DiskLib_IsSuccess(err)) {
      err = PartitionList_FromDisk(handle, &fromDisk);
   }
   if (DiskLib_IsSuccess(err) && fromDrive->count != fromDisk->count) {
      Log_Message("DISKLIB-PART: the drive has %u partitions, the disk %u\n", fromDrive->count,
                  fromDisk->count);
      err = DiskLib_MakeError(DISKLIBERR_PARTITION_MISMATCH, 0);
   }
   for (uint32_t i = 0; DiskLib_IsSuccess(err) && i < fromDrive->count; i++) {
      const PartitionEntry &a = fromDrive->entries[i];
      const PartitionEntry &b = fromDisk->entries[i];
      bool unknown = strcmp(b.typeName, Partition_TypeName(PARTITION_KIND_BOOT_RECORD, 0xFF)) == 0;
      if (a.start != b.start || a.length != b.length ||
          (!unknown && strcasecmp(a.typeName, b.typeName) != 0)) {
         Log_Message("DISKLIB-PART: partition %u differs (drive %llu+%llu %s, disk %llu+%llu %s)\n",
                     i, (unsigned long long)a.start, (unsigned long long)a.length, a.typeName,
                     (unsigned long long)b.start, (unsigned long long)b.length, b.typeName);
         err = DiskLib_MakeError(DISKLIBERR_PARTITION_MISMATCH, 0);
      }
   }
   PartitionList_Free(fromDrive);
   PartitionList_Free(fromDisk);
   return err;
}
