// Fuzz target: the partition-table reader over a disk the guest wrote.
// The input is the disk's sectors, repeated: sector s reads the input's
// sector s modulo their number (the last one padded with zeros), so a
// small input reaches every start, link and label a table names, and
// links that loop come up often. A table that is read must keep a block
// for every entry it could change, and changing each entry stays inside
// the kept blocks.
#include <cstdlib>
#include <cstring>

#include "disklib/partition.h"
#include "log/log.h"

namespace {

struct FuzzDisk {
   const uint8_t *data;
   size_t size;
};

bool
ReadSectors(void *opaque, uint64_t sector, uint32_t count, void *buffer)
{
   const FuzzDisk *disk = static_cast<const FuzzDisk *>(opaque);
   uint64_t sectors = (disk->size + 511) / 512;
   uint8_t *out = static_cast<uint8_t *>(buffer);
   for (uint32_t i = 0; i < count; i++) {
      uint64_t at = ((sector + i) % sectors) * 512;
      size_t have = disk->size - at < 512 ? disk->size - at : 512;
      memcpy(out + 512 * (size_t)i, disk->data + at, have);
      memset(out + 512 * (size_t)i + have, 0, 512 - have);
   }
   return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool quiet = [] {
      Log_SetQuiet(true);
      return true;
   }();
   (void)quiet;
   if (size == 0) {
      return 0;
   }
   FuzzDisk disk = {data, size};
   PartitionTable *table = Partition_ReadTable(ReadSectors, &disk);
   if (table == nullptr) {
      return 0;
   }
   if (table->blockCount == 0 || table->blockSectors[0] != 0) {
      abort();
   }
   for (uint32_t i = 0; i < table->count; i++) {
      const PartitionRecord &rec = table->records[i];
      if (i > 0 && table->records[i - 1].start > rec.start) {
         abort();
      }
      bool changed = Partition_MarkDeleted(table, &rec);
      if (changed == rec.fromLabel) {
         /* A boot-record entry without its block, or a label entry written over. */
         abort();
      }
      (void)Partition_TypeName(rec.fromLabel ? PARTITION_KIND_DISK_LABEL
                                             : PARTITION_KIND_BOOT_RECORD,
                               rec.type);
      (void)Partition_IsContainer(PARTITION_KIND_BOOT_RECORD, rec.type);
   }
   Partition_Free(table);
   return 0;
}
