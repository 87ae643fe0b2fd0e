/*
 * partition.cpp --
 *
 *    The partition-table reader (disklib/partition.h). The boot record at
 *    sector 0 and every extended record of the logical chain are read as
 *    63-sector blocks and kept in order (a record's depth is the index of
 *    its block). Starts in the chain are relative on disk (a logical
 *    partition's to its own record, a link's to the extended partition's
 *    base); the records hold them from the start of the disk.
 */
#include "disklib/partition.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "misc/byteOrder.h"
#include "misc/mem.h"
#include "misc/panic.h"

namespace {

// Partition_ReadTable collects raw blocks and records in a Reader on its stack, then sorts the
// records and copies everything into a PartitionTable that the caller releases with
// Partition_Free. ReadBlock keeps each table it reads, ReadChain walks the logical partitions and
// ReadLabel adds those of a disk label. A bad boot record or chain gives up the whole table, while
// a bad label costs only its own partitions. Partition_MarkDeleted later finds an entry in the
// kept blocks through the record's depth and entryIndex, and changes memory only.
constexpr uint32_t SECTOR = 512;
// Four entries of 16 bytes fill 446 to 509, right up to the signature at 510.
constexpr uint32_t ENTRIES_AT = 446;
constexpr uint32_t LABEL_MAGIC2_AT = 132;
constexpr uint32_t LABEL_COUNT_AT = 138;
constexpr uint32_t LABEL_PARTS_AT = 148;
// (512 - 148) / 16 = 22 whole entries, the last ending at byte 500 of the sector.
constexpr uint32_t LABEL_MAX_PARTS = (SECTOR - LABEL_PARTS_AT) / 16;

// An entry as stored on disk. What start is relative to depends on the table it came from, so
// callers work out the absolute sector themselves.
struct Entry {
   uint8_t boot;
   uint8_t type;
   uint32_t start;
   uint32_t count;
};

// i must be below 4. For i = 1 the entry begins at 462, with its type at 466, start at 470 and
// count at 474.
Entry
EntryAt(const uint8_t *block, uint32_t i)
{
   const uint8_t *e = block + ENTRIES_AT + 16 * i;
   return {e[0], e[4], ByteOrder_GetLE32(e + 8), ByteOrder_GetLE32(e + 12)};
}

bool
IsLabelType(uint8_t type)
{
   return type == 0xA5 || type == 0xA6 || type == 0xA9 || type == 0xB7;
}

// State of one read. blocks and blockSectors grow together, so index n in one belongs to index n
// in the other.
struct Reader {
   PartitionSectorReader read;
   void *data;
   std::vector<uint8_t> blocks;
   std::vector<uint64_t> blockSectors;
   std::vector<PartitionRecord> records;
   // Logical and label partitions share this counter and are numbered in the order they are found;
   // 1 to 4 belong to the slots of the boot record.
   uint32_t nextNumber = 5;
};

/* Reads and keeps the block at sector; its index, or -1 (logged). */
int
ReadBlock(Reader *r, uint64_t sector)
{
   size_t at = r->blocks.size();
   // Growing the vector can move its storage, so a pointer into blocks taken before this call must
   // not be used after it.
   r->blocks.resize(at + PARTITION_TABLE_BLOCK_BYTES);
   r->blockSectors.push_back(sector);
   uint8_t *b = r->blocks.data() + at;
   if (!r->read(r->data, sector, PARTITION_TABLE_BLOCK_SECTORS, b)) {
      Log_Message("PARTITION: cannot read the table at sector %llu\n", (unsigned long long)sector);
      return -1;
   }
   // Just the first of the 63 sectors is checked; the rest are kept as read.
   if (b[510] != 0x55 || b[511] != 0xAA) {
      Log_Message("PARTITION: no table signature at sector %llu\n", (unsigned long long)sector);
      return -1;
   }
   return (int)(at / PARTITION_TABLE_BLOCK_BYTES);
}

// start is passed apart from e because e.start may be relative, while the record needs the sector
// counted from the start of the disk.
void
AddRecord(Reader *r, uint32_t number, const Entry &e, uint64_t start, uint32_t depth,
          uint32_t index, bool container, bool fromLabel)
{
   PartitionRecord rec = {};
   rec.number = number;
   rec.isContainer = container;
   rec.bootFlag = e.boot;
   rec.fromLabel = fromLabel;
   rec.type = e.type;
   rec.start = start;
   rec.size = e.count;
   rec.depth = depth;
   rec.entryIndex = index;
   r->records.push_back(rec);
}

/* The partitions of the disk label in the partition that starts at start. */
void
ReadLabel(Reader *r, uint64_t start)
{
   // The label sector stays on the stack and is not added to blocks, so label records have no kept
   // block that could be edited.
   uint8_t sector[SECTOR];
   if (!r->read(r->data, start + 1, 1, sector)) {
      Log_Message("PARTITION: cannot read the disk label at sector %llu\n",
                  (unsigned long long)(start + 1));
      return;
   }
   if (ByteOrder_GetLE32(sector) != PARTITION_LABEL_MAGIC ||
       ByteOrder_GetLE32(sector + LABEL_MAGIC2_AT) != PARTITION_LABEL_MAGIC) {
      Log_Message("PARTITION: no disk label at sector %llu\n", (unsigned long long)(start + 1));
      return;
   }
   uint32_t count = sector[LABEL_COUNT_AT] | (uint32_t)sector[LABEL_COUNT_AT + 1] << 8;
   // The count comes from the disk; without this limit a large value would read past the end of
   // sector.
   count = std::min(count, LABEL_MAX_PARTS);
   for (uint32_t i = 0; i < count; i++) {
      const uint8_t *p = sector + LABEL_PARTS_AT + 16 * i;
      // A label entry stores its size first and its start second, the reverse of a boot record
      // entry. The start is used as it is, already counted from the start of the disk.
      Entry e = {0, p[12], ByteOrder_GetLE32(p + 4), ByteOrder_GetLE32(p)};
      if (e.count != 0) {
         AddRecord(r, r->nextNumber++, e, e.start, 0, i, false, true);
      }
   }
}

/* The logical chain of the extended partition at base. */
bool
ReadChain(Reader *r, uint64_t base)
{
   // table is the record being read, base stays at the extended partition. With base 1000, a link
   // of 500 leads to the record at 1500, and a partition there with start 63 begins at 1563. A
   // further link of 900 leads to 1900, not 2400.
   uint64_t table = base;
   for (uint32_t links = 0;; links++) {
      // Also ends a loop that runs through several records, which the self-link test below does
      // not see.
      if (links >= PARTITION_MAX_LINKS) {
         Log_Message("PARTITION: the logical chain at %llu runs past %u links\n",
                     (unsigned long long)base, PARTITION_MAX_LINKS);
         return false;
      }
      int depth = ReadBlock(r, table);
      if (depth < 0) {
         return false;
      }
      // Fetched again for each record, since ReadBlock may have moved the storage.
      const uint8_t *block = r->blocks.data() + (size_t)depth * PARTITION_TABLE_BLOCK_BYTES;
      bool haveData = false;
      bool haveLink = false;
      uint64_t next = 0;
      for (uint32_t i = 0; i < 4; i++) {
         Entry e = EntryAt(block, i);
         if (e.type == 0) {
            continue;
         }
         if (Partition_IsContainer(PARTITION_KIND_BOOT_RECORD, e.type)) {
            if (haveLink) {
               Log_Message("PARTITION: a second link in the record at %llu is ignored\n",
                           (unsigned long long)table);
               continue;
            }
            haveLink = true;
            next = base + e.start;
         } else if (IsLabelType(e.type)) {
            Log_Message("PARTITION: a disk label inside the logical chain at %llu\n",
                        (unsigned long long)table);
            return false;
         } else {
            // A chain record may describe one partition and one link. A second partition refuses
            // the table, while a second link is merely skipped.
            if (haveData) {
               Log_Message("PARTITION: two partitions in the record at %llu\n",
                           (unsigned long long)table);
               return false;
            }
            haveData = true;
            AddRecord(r, r->nextNumber++, e, table + e.start, (uint32_t)depth, i, false, false);
         }
      }
      if (!haveLink) {
         return true;
      }
      // Catches a link of 0 in the first record as well, since base + 0 is the record itself.
      if (next == table) {
         Log_Message("PARTITION: the record at %llu links to itself\n", (unsigned long long)table);
         return false;
      }
      table = next;
   }
}

const char *
BootRecordName(uint8_t type)
{
   switch (type) {
   case 0x00: return "Empty";
   case 0x01: return "FAT12";
   case 0x04: return "FAT16 <32M";
   case 0x05: return "Extended";
   case 0x06: return "FAT16";
   case 0x07: return "HPFS/NTFS/exFAT";
   case 0x0B: return "W95 FAT32";
   case 0x0C: return "W95 FAT32 (LBA)";
   case 0x0E: return "W95 FAT16 (LBA)";
   case 0x0F: return "W95 Ext'd (LBA)";
   case 0x2D: return "Deleted";
   case 0x82: return "Linux swap";
   case 0x83: return "Linux";
   case 0x85: return "Linux extended";
   case 0x8E: return "Linux LVM";
   case 0xA5: return "FreeBSD";
   case 0xA6: return "OpenBSD";
   case 0xA9: return "NetBSD";
   case 0xB7: return "BSDI fs";
   case 0xEE: return "GPT";
   case 0xEF: return "EFI (FAT-12/16/32)";
   case 0xFD: return "Linux raid autodetect";
   default: return nullptr;
   }
}

// Label types are numbered apart from boot record types: 7 is 4.2BSD here but HPFS/NTFS/exFAT
// there.
const char *
LabelName(uint8_t type)
{
   switch (type) {
   case 0: return "unused";
   case 1: return "swap";
   case 7: return "4.2BSD";
   case 8: return "MSDOS";
   case 9: return "4.4LFS";
   case 11: return "ISO9660";
   default: return nullptr;
   }
}

}  // namespace

PartitionTable *
Partition_ReadTable(PartitionSectorReader reader, void *data)
{
   Reader r;
   r.read = reader;
   r.data = data;
   if (ReadBlock(&r, 0) != 0) {
      return nullptr;
   }
   bool ok = true;
   for (uint32_t i = 0; i < 4 && ok; i++) {
      Entry e = EntryAt(r.blocks.data(), i);
      if (e.type == 0) {
         continue;
      }
      if (Partition_IsContainer(PARTITION_KIND_BOOT_RECORD, e.type)) {
         AddRecord(&r, i + 1, e, e.start, 0, i, true, false);
         // A start of 0 would make the chain begin at the boot record itself, so it is refused
         // before anything is read.
         ok = e.start != 0 && ReadChain(&r, e.start);
      } else if (IsLabelType(e.type)) {
         AddRecord(&r, i + 1, e, e.start, 0, i, true, false);
         // The result is not checked: if the label cannot be used, the container record stays and
         // the read goes on.
         ReadLabel(&r, e.start);
      } else {
         AddRecord(&r, i + 1, e, e.start, 0, i, false, false);
      }
   }
   if (!ok) {
      return nullptr;
   }
   // Stable, so records with equal start and size keep the order in which they were found.
   std::stable_sort(r.records.begin(), r.records.end(),
                    [](const PartitionRecord &a, const PartitionRecord &b) {
                       return a.start != b.start ? a.start < b.start : a.size < b.size;
                    });
   PartitionTable *t = static_cast<PartitionTable *>(MEM_CALLOC_OR_DIE(1, sizeof *t));
   t->blockCount = (uint32_t)(r.blocks.size() / PARTITION_TABLE_BLOCK_BYTES);
   t->blocks = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(r.blocks.size()));
   memcpy(t->blocks, r.blocks.data(), r.blocks.size());
   t->blockSectors = static_cast<uint64_t *>(
      MEM_CALLOC_OR_DIE(r.blockSectors.size() + 1, sizeof(uint64_t)));
   std::copy(r.blockSectors.begin(), r.blockSectors.end(), t->blockSectors);
   t->count = (uint32_t)r.records.size();
   // The extra element keeps the allocation from being of size zero when the disk has no
   // partitions.
   t->records = static_cast<PartitionRecord *>(
      MEM_CALLOC_OR_DIE(r.records.size() + 1, sizeof(PartitionRecord)));
   std::copy(r.records.begin(), r.records.end(), t->records);
   return t;
}

void
Partition_Free(PartitionTable *table)
{
   if (table != nullptr) {
      free(table->blocks);
      free(table->blockSectors);
      free(table->records);
      free(table);
   }
}

bool
Partition_MarkDeleted(PartitionTable *table, const PartitionRecord *record)
{
   // A label record has depth 0 and an index into its label; without the fromLabel test it would
   // hit an unrelated entry of the boot record.
   if (record->fromLabel || record->depth >= table->blockCount || record->entryIndex >= 4) {
      return false;
   }
   uint8_t *e = table->blocks + (size_t)record->depth * PARTITION_TABLE_BLOCK_BYTES + ENTRIES_AT +
                16 * record->entryIndex;
   // Start and size stay in the entry, and record itself is not updated. The new type is not 0, so
   // a table written back with it still lists the entry when read again, but an extended one is no
   // longer followed.
   e[0] = 0;
   e[4] = PARTITION_TYPE_DELETED;
   return true;
}

// Returns a constant text that is not to be freed, and not null even for an unknown kind.
const char *
Partition_TypeName(uint32_t kind, uint8_t type)
{
   const char *name = nullptr;
   if (kind == PARTITION_KIND_BOOT_RECORD) {
      name = BootRecordName(type);
   } else if (kind == PARTITION_KIND_DISK_LABEL) {
      name = LabelName(type);
   } else {
      return "Unknown table";
   }
   return name != nullptr ? name : "Unknown";
}

bool
Partition_IsContainer(uint32_t kind, uint8_t type)
{
   if (kind == PARTITION_KIND_BOOT_RECORD) {
      return type == 0x05 || type == 0x0F || type == 0x85;
   }
   if (kind == PARTITION_KIND_DISK_LABEL) {
      return false;
   }
   // Any other kind is a caller's error and stops here, unlike in Partition_TypeName, which
   // answers it with a text.
   NOT_REACHED();
}
