/*
 * changeTracker.cpp --
 *
 *    The change-tracking file (disklib/changeTracker.h).
 *
 *    Labels: at a flush the newest epoch's changes are labelled with
 *    nextEpoch and each older epoch's with the id of its newer neighbour;
 *    epochs whose label is not above flushedEpoch are already in the
 *    table. Two rules keep every change recorded: a flush that changed
 *    nothing leaves flushedEpoch where it was (else the current epoch's
 *    later changes would carry a label the next flush skips), and a
 *    resize begins a new epoch of the new block count at once.
 */
#include "disklib/changeTracker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/bitset.h"
#include "misc/byteOrder.h"
#include "misc/mem.h"
#include "uuid/uuid.h"
#include "uuidParse/uuidParse.h"

namespace {

// Tracks which blocks of a disk were written, first as bits in memory and then as one 32-bit label
// per block in a file behind a fixed-size header. ChangeTracker_MarkRange sets bits in the newest
// epoch; Flush turns them into labels through FlushTable, writes the header and starts the next
// epoch. Opening goes through Load, which checks the file and marks it as in use, and a file that
// fails these checks may be made afresh. The calls that copy, move, replace or resize the file
// rest on the same helpers. A tracker without a path works in memory alone, and one opened
// read-only has no epoch to mark.
constexpr uint32_t CHUNK = 4096;
// The quotient is the size of the bit set in bytes, so up to 2,097,152 whole blocks fit.
constexpr uint64_t MAX_BITS_PER_EPOCH = 262144;   /* capacity / (8 * blockSize) at most */
constexpr uint32_t SYNC_COUNTDOWN = 100000;

// One generation of marked blocks. The list runs from newest to oldest, and FlushTable depends on
// that order to find each label.
struct ChangeEpoch {
   uint64_t capacity;
   uint64_t blockSize;
   uint32_t setCount;
   // The tracker's nextEpoch at the time the epoch was made. Flush finds the epoch to retire by
   // this number.
   uint32_t id;
   // One bit per block, sized by the blockCount of that time; this is why ChangeTracker_Resize has
   // to replace the epochs.
   BitSet *bits;
   uint32_t retiredChanges;
   uint32_t retiredNextEpoch;
   ChangeEpoch *next;
};

}  // namespace

// State of one tracker. The tracker owns the path, the descriptor while fileOpen is set, and the
// epoch list; FreeTracker releases them.
struct ChangeTracker {
   // Null for a tracker that lives in memory alone.
   char *path;
   FileIODescriptor fd;
   bool fileOpen;
   uint64_t capacity;
   uint32_t blockCount;
   uint64_t blockSize;
   char identifier[48];
   // The id of the next epoch and at the same time the label for changes in the newest one, so it
   // is one above the newest epoch's id.
   uint32_t nextEpoch;
   // Labels up to this number are in the table. It equals the id of the epoch that the next
   // successful flush will retire.
   uint32_t flushedEpoch;
   // The label written by the last flush that changed the table, or the number set by the last
   // resize.
   uint32_t lastChangeEpoch;
   uint32_t syncCountdown;
   bool readOnly;
   // Set by Load for a file that must be recreated.
   bool needsReset;
   ChangeEpoch *epochs;
   // The header as last read or written. Bytes that WriteHeader does not fill go back to the file
   // as they came.
   uint8_t header[CTK_HEADER_SIZE];
};

namespace {

// Rounds up, so a partly filled last block counts: 1000 sectors in blocks of 128 give 8.
uint32_t
BlocksFor(uint64_t capacity, uint64_t blockSize)
{
   return (uint32_t)((capacity + blockSize - 1) / blockSize);
}

// Braces zero the remaining fields: no file open, no epoch, and a header whose flag word is 0,
// which stands for a file in use.
ChangeTracker *
NewTracker(const char *path, uint64_t capacity, bool readOnly)
{
   ChangeTracker *t = new ChangeTracker{};
   t->path = path != nullptr ? MEM_STRDUP_OR_DIE(path) : nullptr;
   FileIO_InitDescriptor(&t->fd);
   t->capacity = capacity;
   t->readOnly = readOnly;
   t->syncCountdown = SYNC_COUNTDOWN;
   return t;
}

void
FreeEpochs(ChangeTracker *t)
{
   while (t->epochs != nullptr) {
      ChangeEpoch *e = t->epochs;
      t->epochs = e->next;
      free(e->bits);
      delete e;
   }
}

void
CloseFile(ChangeTracker *t)
{
   if (t->fileOpen) {
      FileIO_CloseDescriptor(&t->fd);
      t->fileOpen = false;
   }
}

void
FreeTracker(ChangeTracker *t)
{
   CloseFile(t);
   FreeEpochs(t);
   free(t->path);
   delete t;
}

// Puts an epoch at the head of the list, sized by the current blockCount, which must therefore be
// set first. With nextEpoch at 1 the epoch gets id 1 and nextEpoch becomes 2. When memory runs
// out, the list and the counter stay as they were.
uint32_t
NewEpoch(ChangeTracker *t)
{
   BitSet *bits = BitSet_Alloc(t->blockCount);
   if (bits == nullptr) {
      return CTK_NO_MEMORY;
   }
   ChangeEpoch *e = new ChangeEpoch{t->capacity, t->blockSize, 0, t->nextEpoch, bits, 0, 0,
                                    t->epochs};
   t->epochs = e;
   t->nextEpoch++;
   return CTK_OK;
}

uint32_t
ChooseBlockSize(uint64_t capacity, uint64_t requested, uint64_t *blockSize)
{
   if (requested != 0) {
      if (requested < 128) {
         Log_Message("CTK: block size %llu raised to 128 sectors\n", (unsigned long long)requested);
         requested = 128;
      }
      // A requested size is refused when it gives too many blocks; it is not enlarged.
      if (capacity / (8 * requested) > MAX_BITS_PER_EPOCH) {
         return CTK_TOO_MANY_BLOCKS;
      }
      *blockSize = requested;
      return CTK_OK;
   }
   // Doubles until the bit set fits: 268,435,456 sectors stay at 128, since 268,435,456 / 1024 is
   // exactly 262,144, while twice as many need 256.
   uint64_t size = 128;
   while (capacity / (8 * size) > MAX_BITS_PER_EPOCH) {
      size *= 2;
   }
   Log_Message("CTK: capacity %llu sectors, block size %llu\n", (unsigned long long)capacity,
               (unsigned long long)size);
   *blockSize = size;
   return CTK_OK;
}

// Rebuilds the header from the tracker's fields and writes it in one piece. With clean false the
// file counts as in use, and a later ChangeTracker_Open will not accept it as it stands.
uint32_t
WriteHeader(ChangeTracker *t, bool clean)
{
   if (!t->fileOpen) {
      return CTK_IO;
   }
   uint8_t *h = t->header;
   // The two lowest flag bits are cleared and bit 0 is set for a clean file; the other bits keep
   // the value they were loaded with.
   uint32_t flags = (ByteOrder_GetLE32(h + 32) & ~3u) | (clean ? 1u : 0u);
   ByteOrder_PutLE32(h + 0, CTK_MAGIC);
   ByteOrder_PutLE32(h + 4, 1);
   ByteOrder_PutLE32(h + 8, 0);
   ByteOrder_PutLE32(h + 12, CTK_HEADER_SIZE);
   ByteOrder_PutLE64(h + 16, t->capacity);
   ByteOrder_PutLE32(h + 24, t->nextEpoch);
   ByteOrder_PutLE32(h + 28, t->lastChangeEpoch);
   ByteOrder_PutLE32(h + 32, flags);
   ByteOrder_PutLE32(h + 36, (uint32_t)t->blockSize);
   ByteOrder_PutLE32(h + 40, t->blockCount);
   // The identifier is kept as text in memory and as 16 bytes in the file; Load formats it back
   // from those bytes.
   uint8_t id[16] = {};
   UUID_Parse(id, t->identifier);
   memcpy(h + 44, id, 16);
   if (FileIO_Pwrite(&t->fd, h, CTK_HEADER_SIZE, 0) != FILEIO_SUCCESS) {
      Log_Message("CTK: writing %u bytes at 0 of \"%s\" failed\n", CTK_HEADER_SIZE, t->path);
      return CTK_IO;
   }
   return CTK_OK;
}

bool
SetFileSize(ChangeTracker *t)
{
   return FileIO_Truncate(&t->fd, CTK_HEADER_SIZE + 4ull * t->blockCount);
}

/* Writes the labels of unflushed changes into the table; the entries changed, or -1. */
int64_t
FlushTable(ChangeTracker *t)
{
   int64_t changed = 0;
   std::vector<uint32_t> labels(CHUNK);
   std::vector<uint32_t> table(CHUNK);
   // Works in pieces of 4096 entries, so the buffers stay at 16 KB each however large the disk is.
   for (uint32_t first = 0; first < t->blockCount; first += CHUNK) {
      uint32_t n = std::min<uint32_t>(CHUNK, t->blockCount - first);
      std::fill(labels.begin(), labels.begin() + n, 0);
      bool any = false;
      uint32_t label = t->nextEpoch;
      // Each step hands the epoch's id on as the label of the next older one. With nextEpoch 7 and
      // epochs 6 and 5, the labels are 7 and then 6. Labels only fall along the list, so the first
      // one not above flushedEpoch ends the walk.
      for (ChangeEpoch *e = t->epochs; e != nullptr; label = e->id, e = e->next) {
         if (label <= t->flushedEpoch) {
            break;
         }
         uint32_t bit = first;
         while (BitSet_FindNext(e->bits, bit, true, &bit) && bit < first + n) {
            // A block marked in several epochs keeps the highest label, that of its latest change.
            labels[bit - first] = std::max(labels[bit - first], label);
            any = true;
            bit++;
         }
      }
      // A piece without changes costs no read and no write.
      if (!any || !t->fileOpen) {
         continue;
      }
      uint64_t offset = CTK_HEADER_SIZE + 4ull * first;
      // Read first, because entries without a new label must keep the one they have.
      if (FileIO_Pread(&t->fd, table.data(), 4ull * n, offset) != FILEIO_SUCCESS) {
         Log_Message("CTK: reading %u bytes at %llu of \"%s\" failed\n", 4 * n,
                     (unsigned long long)offset, t->path);
         return -1;
      }
      for (uint32_t i = 0; i < n; i++) {
         if (labels[i] != 0) {
            table[i] = labels[i];
            changed++;
         }
      }
      if (FileIO_Pwrite(&t->fd, table.data(), 4ull * n, offset) != FILEIO_SUCCESS) {
         Log_Message("CTK: writing %u bytes at %llu of \"%s\" failed\n", 4 * n,
                     (unsigned long long)offset, t->path);
         return -1;
      }
   }
   return changed;
}

// Writes the table before the header, so the header does not announce labels that are missing from
// the table. A final flush marks the file clean and leaves the epochs alone, since the tracker is
// about to be freed; any other flush goes on to retire the flushed epoch and begin a new one.
uint32_t
Flush(ChangeTracker *t, bool final)
{
   int64_t changed = FlushTable(t);
   if (changed < 0) {
      return CTK_IO;
   }
   // Kept for two uses: to restore the state if the header fails, and as the id of the epoch to
   // retire.
   uint32_t f0 = t->flushedEpoch;
   uint32_t oldLast = t->lastChangeEpoch;
   // Example from a new tracker: epoch 0 with nextEpoch 1 writes label 1, and both fields become
   // 1. The epoch made below then has id 1 and its changes get label 2.
   if (changed > 0) {
      t->flushedEpoch = t->nextEpoch;
      t->lastChangeEpoch = t->nextEpoch;
   }
   uint32_t code = WriteHeader(t, final);
   if (code != CTK_OK) {
      // With the old numbers back and the bits still in the epoch, the next flush writes the same
      // labels again.
      t->flushedEpoch = f0;
      t->lastChangeEpoch = oldLast;
      return code;
   }
   // Without changes the current epoch simply goes on collecting bits.
   if (changed == 0 || final) {
      return CTK_OK;
   }
   /* Retire the epoch that the flush completed. */
   ChangeEpoch **link = &t->epochs;
   while (*link != nullptr && (*link)->id != f0) {
      link = &(*link)->next;
   }
   if (*link == nullptr) {
      return CTK_UNKNOWN_EPOCH;
   }
   ChangeEpoch *retired = *link;
   // Epochs newer than the retired one take over its bits. If the retired epoch is the newest,
   // there is nothing to merge.
   for (ChangeEpoch *e = t->epochs; e != retired; e = e->next) {
      BitSet_Union(e->bits, retired->bits);
   }
   retired->retiredChanges = (uint32_t)changed;
   retired->retiredNextEpoch = t->nextEpoch;
   *link = retired->next;
   code = NewEpoch(t);
   free(retired->bits);
   delete retired;
   return code;
}

/* The name a replacement is built under before it moves over the tracking file. */
std::string
TempName(const char *trackingPath)
{
   return std::string(trackingPath) + ".tmp";
}

/*
 * Copies the tracking file at source into target, which is created
 * through the library's file-creation rule with templatePath as its
 * template. The source is read through a descriptor of its own, so the
 * tracker's file position and locks are not touched.
 */
bool
CopyTrackingFile(const char *source, const char *target, const char *templatePath)
{
   // The target is created first and then opened as an existing file. After a failure it may be
   // left behind; the callers that pass it in delete it.
   if (!DiskLib_IsSuccess(DiskLib_CreateFile(target, templatePath, false))) {
      return false;
   }
   FileIODescriptor in, out;
   FileIO_InitDescriptor(&in);
   FileIO_InitDescriptor(&out);
   bool ok = FileIO_Open(&in, source, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) == FILEIO_SUCCESS &&
             FileIO_Open(&out, target, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN) == FILEIO_SUCCESS &&
             File_CopyFromFdToFd(&in, &out);
   FileIO_CloseDescriptor(&in);
   FileIO_CloseDescriptor(&out);
   if (!ok) {
      Log_Message("CTK: copying \"%s\" to \"%s\" failed\n", source, target);
   }
   return ok;
}

/* Opens the tracker's file at its path, for writing too unless it is read-only. */
FileIOResult
OpenFile(ChangeTracker *t)
{
   uint32_t access = FILEIO_OPEN_ACCESS_READ | (t->readOnly ? 0u : (uint32_t)FILEIO_OPEN_ACCESS_WRITE);
   FileIOResult res = FileIO_Open(&t->fd, t->path, access, FILEIO_OPEN);
   t->fileOpen = res == FILEIO_SUCCESS;
   return res;
}

/* Reads and checks the header of an open tracker's file. */
uint32_t
Load(ChangeTracker *t, bool checkClean)
{
   FileIOResult res = OpenFile(t);
   uint32_t code = CTK_OK;
   if (res == FILEIO_FILE_NOT_FOUND) {
      code = CTK_RECREATE;
   } else if (res != FILEIO_SUCCESS) {
      code = CTK_FILE;
   } else {
      if (FileIO_Pread(&t->fd, t->header, CTK_HEADER_SIZE, 0) != FILEIO_SUCCESS) {
         code = CTK_IO;
      }
   }
   const uint8_t *h = t->header;
   if (code == CTK_OK && ByteOrder_GetLE32(h) != CTK_MAGIC) {
      code = CTK_BAD_MAGIC;
   } else if (code == CTK_OK && ByteOrder_GetLE32(h + 4) >= 2) {
      // A flag word of 0 is what WriteHeader leaves while a tracker is open, so here it means that
      // the last user did not finish and marks may be lost. Bit 1 leads to the same answer.
      code = CTK_VERSION;
   } else if (code == CTK_OK && checkClean && (ByteOrder_GetLE32(h + 32) == 0 || (ByteOrder_GetLE32(h + 32) & 2) != 0)) {
      code = CTK_RECREATE;
   }
   // After an error these stay 0, so that a header that was not read or not recognised is not
   // interpreted.
   uint64_t capacity = code == CTK_OK ? ByteOrder_GetLE64(h + 16) : 0;
   uint32_t blockSize = code == CTK_OK ? ByteOrder_GetLE32(h + 36) : 0;
   uint32_t blockCount = code == CTK_OK ? ByteOrder_GetLE32(h + 40) : 0;
   if (code == CTK_OK) {
      int64_t size = FileIO_GetSize(&t->fd);
      // The zero test comes first because BlocksFor divides by the block size. The file may be
      // longer than its table but not shorter.
      if (blockSize == 0 || blockCount != BlocksFor(capacity, blockSize) ||
          size < (int64_t)(CTK_HEADER_SIZE + 4ull * blockCount)) {
         Log_Message("CTK: \"%s\": %u blocks of %u sectors do not describe %llu sectors in "
                     "%lld bytes\n",
                     t->path, blockCount, blockSize, (unsigned long long)capacity,
                     (long long)size);
         code = CTK_RECREATE;
      }
   }
   if (code != CTK_OK) {
      Log_Message("CTK: \"%s\": %s\n", t->path, ChangeTracker_ErrorText(code));
      CloseFile(t);
      // A failed load also removes the file that may remain under the temporary name of an
      // unfinished ChangeTracker_Replace.
      std::string leftover = TempName(t->path);
      if (File_PathExists(leftover.c_str())) {
         File_DeletePath(leftover.c_str());
      }
      t->needsReset = code == CTK_RECREATE;
      return code;
   }
   t->blockSize = blockSize;
   t->blockCount = blockCount;
   t->nextEpoch = ByteOrder_GetLE32(h + 24);
   // What the file holds counts as flushed. With 5 in the header the caller's first epoch gets id
   // 5 and its changes label 6, above the labels already in the table.
   t->flushedEpoch = t->nextEpoch;
   t->lastChangeEpoch = ByteOrder_GetLE32(h + 28);
   const uint8_t *id = h + 44;
   // 32 digits, 15 separators and the final zero fill the 48 bytes exactly.
   snprintf(t->identifier, sizeof t->identifier,
            "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x",
            id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
            id[12], id[13], id[14], id[15]);
   // The file is sound but belongs to another disk size, so its table does not cover the disk as
   // it is now.
   if (capacity != t->capacity) {
      Log_Message("CTK: \"%s\" tracks %llu sectors, the disk has %llu\n", t->path,
                  (unsigned long long)capacity, (unsigned long long)t->capacity);
      t->needsReset = true;
      CloseFile(t);
      return CTK_RECREATE;
   }
   // Marks the file as in use straight away: if the process ends without ChangeTracker_Close, the
   // next open finds flag word 0.
   return t->readOnly ? CTK_OK : WriteHeader(t, false);
}

}  // namespace

// Puts "-ctk" before the last extension: "a.b.img" becomes "a.b-ctk.img", and "disk" becomes
// "disk-ctk". The caller frees the result.
char *
ChangeTracker_FileName(const char *diskPath)
{
   char *dir = nullptr;
   char *base = nullptr;
   File_SplitDirBase(diskPath, &dir, &base);
   std::string name = base;
   std::string ext;
   size_t dot = name.rfind('.');
   if (dot != std::string::npos) {
      ext = name.substr(dot);
      name.erase(dot);
   }
   std::string out = name + "-ctk" + ext;
   // An absolute path whose directory part is empty names a file in the root, so "/" is put back.
   if (dir[0] != '\0' || diskPath[0] == '/') {
      char *joined = File_PathJoinSep(dir[0] != '\0' ? dir : "/", out.c_str());
      out = joined;
      free(joined);
   }
   free(dir);
   free(base);
   return MEM_STRDUP_OR_DIE(out.c_str());
}

// The epoch is made before the file, so running out of memory leaves no file behind. A null
// trackingPath gives a tracker in memory with no file steps at all.
uint32_t
ChangeTracker_Create(const char *trackingPath, const char *diskPath, uint64_t capacity,
                     uint64_t blockSize, ChangeTracker **out)
{
   *out = nullptr;
   uint64_t size = 0;
   uint32_t code = ChooseBlockSize(capacity, blockSize, &size);
   if (code != CTK_OK) {
      return code;
   }
   ChangeTracker *t = NewTracker(trackingPath, capacity, false);
   t->blockSize = size;
   t->blockCount = BlocksFor(capacity, size);
   char *id = UUID_CreateRandom();
   snprintf(t->identifier, sizeof t->identifier, "%s", id != nullptr ? id : "");
   free(id);
   code = NewEpoch(t);
   if (code == CTK_OK && trackingPath != nullptr) {
      // Names the step being tried, for the log if it fails.
      const char *step = "create";
      code = CTK_FILE;
      if (DiskLib_IsSuccess(DiskLib_CreateFile(trackingPath, diskPath, false)) &&
          FileIO_Open(&t->fd, trackingPath, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                      FILEIO_OPEN) == FILEIO_SUCCESS) {
         t->fileOpen = true;
         step = "size";
         code = SetFileSize(t) ? CTK_OK : CTK_IO;
         if (code == CTK_OK) {
            step = "header";
            // Written as not clean, since the new tracker stays open.
            code = WriteHeader(t, false);
         }
      }
      if (code != CTK_OK) {
         Log_Message("CTK: creating \"%s\" failed at the %s step\n", trackingPath, step);
         CloseFile(t);
         File_DeletePath(trackingPath);
      }
   }
   if (code != CTK_OK) {
      FreeTracker(t);
      return code;
   }
   *out = t;
   return CTK_OK;
}

// A null diskPath yields a tracker that lives in memory.
uint32_t
ChangeTracker_CreateForDisk(const char *diskPath, uint64_t capacity, uint64_t blockSize,
                            ChangeTracker **out)
{
   char *name = diskPath != nullptr ? ChangeTracker_FileName(diskPath) : nullptr;
   uint32_t code = ChangeTracker_Create(name, diskPath, capacity, blockSize, out);
   free(name);
   return code;
}

namespace {

/*
 * Opens a tracking file; checkClean refuses one that was not closed
 * cleanly. A file that must be recreated is kept as it is for a read-only
 * tracker and made afresh (default block size) otherwise.
 */
uint32_t
OpenTracker(const char *trackingPath, const char *diskPath, bool readOnly, uint64_t capacity,
            bool checkClean, ChangeTracker **out)
{
   *out = nullptr;
   ChangeTracker *t = NewTracker(trackingPath, capacity, readOnly);
   uint32_t code = Load(t, checkClean);
   if (code == CTK_OK) {
      // A read-only tracker gets no epoch, and ChangeTracker_MarkRange ignores calls on it for
      // that reason.
      code = readOnly ? CTK_OK : NewEpoch(t);
   } else if (code == CTK_RECREATE) {
      if (readOnly) {
         // The caller receives success with a closed file; ChangeTracker_NeedsReset tells this
         // case apart.
         Log_Message("CTK: \"%s\" needs to be recreated; kept read only\n", trackingPath);
         *out = t;
         return CTK_OK;
      }
      Log_Message("CTK: \"%s\" is recreated\n", trackingPath);
      FreeTracker(t);
      // Load has closed the old file and its tracker is freed, so nothing holds the path when the
      // new one is made. The identifier is new and earlier labels are gone.
      return ChangeTracker_Create(trackingPath, diskPath, capacity, 0, out);
   }
   if (code != CTK_OK) {
      FreeTracker(t);
      return code;
   }
   *out = t;
   return CTK_OK;
}

}  // namespace

uint32_t
ChangeTracker_Open(const char *trackingPath, const char *diskPath, bool readOnly,
                   uint64_t capacity, ChangeTracker **out)
{
   return OpenTracker(trackingPath, diskPath, readOnly, capacity, true, out);
}

// Frees the tracker whatever the result. If writing the table fails, Flush stops before the
// header, so the file keeps its unclean mark and the next open makes it afresh.
uint32_t
ChangeTracker_Close(ChangeTracker *t)
{
   uint32_t code = CTK_OK;
   if (!t->readOnly && t->fileOpen) {
      code = Flush(t, true);
      if (code != CTK_OK) {
         Log_Message("CTK: closing \"%s\": %s\n", t->path, ChangeTracker_ErrorText(code));
      }
   }
   FreeTracker(t);
   return code;
}

// Closes without a flush, because the labels would go with the file. The tracker is freed even
// when the deletion fails.
uint32_t
ChangeTracker_Delete(ChangeTracker *t)
{
   uint32_t code = CTK_OK;
   CloseFile(t);
   if (t->path != nullptr && File_DeletePath(t->path) != 0) {
      Log_Message("CTK: deleting \"%s\" failed\n", t->path);
      code = CTK_DELETE;
   }
   FreeTracker(t);
   return code;
}

// Marks each block touched by the sectors from start on. With blocks of 128, start 100 and count
// 50, the last sector is 149 and blocks 0 and 1 are marked. A range that runs past the disk is cut
// at its last sector. The bits reach the file at the next flush.
void
ChangeTracker_MarkRange(ChangeTracker *t, uint64_t start, uint64_t count)
{
   if (count == 0 || start >= t->capacity || t->epochs == nullptr) {
      return;
   }
   uint64_t last = std::min(start + count - 1, t->capacity - 1);
   BitSet *bits = t->epochs->bits;
   for (uint64_t b = start / t->blockSize; b <= last / t->blockSize && b < t->blockCount; b++) {
      uint32_t &word = bits->words[b / 32];
      uint32_t mask = 1u << (b % 32);
      if ((word & mask) == 0) {
         word |= mask;
         t->epochs->setCount++;
      }
   }
}

uint32_t
ChangeTracker_Sync(ChangeTracker *t, bool force)
{
   if (t->readOnly || !t->fileOpen) {
      return CTK_OK;
   }
   // A forced call leaves the countdown alone until the reset below. Otherwise 99,999 calls pass
   // and the next one flushes.
   if (!force && --t->syncCountdown != 0) {
      return CTK_OK;
   }
   Log_Message("CTK: flushing \"%s\"\n", t->path);
   // Reset before the flush, so a failed one is not tried again on the very next unforced call.
   t->syncCountdown = SYNC_COUNTDOWN;
   return Flush(t, false);
}

uint32_t
ChangeTracker_Rename(ChangeTracker *t, const char *newDiskPath, bool overwrite)
{
   if (t->path == nullptr) {
      return CTK_OK;
   }
   char *name = ChangeTracker_FileName(newDiskPath);
   if (!overwrite && File_PathExists(name)) {
      free(name);
      return CTK_EXISTS;
   }
   /*
    * A file held open is not renamed (the platform's open does not share
    * its deletion): the descriptor is closed around the move and opened
    * again under the name the file then has, so that the tracker goes on
    * writing the file under its new name. What is in memory stays.
    */
   bool wasOpen = t->fileOpen;
   CloseFile(t);
   bool moved = File_Move(t->path, name);
   if (moved) {
      // The tracker takes over name as its path; in the other branch the old path stays valid and
      // is the one opened again.
      free(t->path);
      t->path = name;
   } else {
      Log_Message("CTK: moving \"%s\" to \"%s\" failed\n", t->path, name);
      free(name);
   }
   // Runs after a failed move too, so the tracker goes on with its old file. If opening fails,
   // fileOpen stays false and later flushes have no file to write.
   if (wasOpen && OpenFile(t) != FILEIO_SUCCESS) {
      Log_Message("CTK: \"%s\" cannot be opened again\n", t->path);
      return CTK_FILE;
   }
   return moved ? CTK_OK : CTK_RENAME;
}

// The copy carries the same labels and identifier as its source. A source without an open file
// gives a new, empty tracker with the same capacity and block size.
uint32_t
ChangeTracker_CloneTo(ChangeTracker *t, const char *newDiskPath, ChangeTracker **out)
{
   *out = nullptr;
   // Brings marks held in memory into the file, which is what gets copied.
   if (!t->readOnly && t->fileOpen) {
      uint32_t code = Flush(t, false);
      if (code != CTK_OK) {
         return code;
      }
   }
   char *target = ChangeTracker_FileName(newDiskPath);
   // Checked before any file is made, so the cleanup below does not remove a file that was there
   // beforehand.
   if (File_PathExists(target)) {
      Log_Message("CTK: \"%s\" exists\n", target);
      free(target);
      return CTK_EXISTS;
   }
   uint32_t code;
   if (t->fileOpen) {
      /* The copy is open while its source is, so it is not clean. */
      code = CopyTrackingFile(t->path, target, newDiskPath)
                ? OpenTracker(target, newDiskPath, false, t->capacity, false, out)
                : CTK_FILE;
   } else {
      code = ChangeTracker_Create(target, newDiskPath, t->capacity, t->blockSize, out);
   }
   if (code != CTK_OK) {
      Log_Message("CTK: copying the tracker of \"%s\" for \"%s\": %s\n",
                  t->path != nullptr ? t->path : "(memory)", newDiskPath,
                  ChangeTracker_ErrorText(code));
      if (*out != nullptr) {
         FreeTracker(*out);
         *out = nullptr;
      }
      File_DeletePath(target);
   }
   free(target);
   return code;
}

// Reuse wins over create for a tracker with a path, and a missing target is then made afresh by
// OpenTracker. Creating takes over capacity and block size, not the recorded changes. If neither
// flag applies, the result is success with a null tracker.
uint32_t
ChangeTracker_ForNewDisk(ChangeTracker *t, const char *newDiskPath, bool create, bool reuse,
                         ChangeTracker **out)
{
   *out = nullptr;
   char *target = ChangeTracker_FileName(newDiskPath);
   uint32_t code = CTK_OK;
   if (t->path != nullptr) {
      if (reuse) {
         code = OpenTracker(target, newDiskPath, false, t->capacity, false, out);
      } else if (create) {
         code = ChangeTracker_Create(target, newDiskPath, t->capacity, t->blockSize, out);
      }
   } else if (reuse && File_PathExists(target) && File_DeletePath(target) != 0) {
      Log_Message("CTK: deleting \"%s\" failed\n", target);
      code = CTK_DELETE;
   }
   free(target);
   return code;
}

// Frees t in every case and drops its unflushed marks, since its file is closed without a flush.
// The other tracker stays open and usable.
uint32_t
ChangeTracker_Replace(ChangeTracker *t, ChangeTracker *other, bool replace)
{
   Log_Message("CTK: \"%s\" %s\n", t->path != nullptr ? t->path : "(memory)",
               replace ? "takes the place of its replacement" : "is closed");
   CloseFile(t);
   uint32_t code = CTK_OK;
   if (replace && t->path != nullptr && other != nullptr && other->path != nullptr) {
      /* The other tracker's changes held in memory belong in the copy. */
      if (!other->readOnly && other->fileOpen) {
         code = Flush(other, false);
      }
      std::string temp = TempName(t->path);
      if (code == CTK_OK && !CopyTrackingFile(other->path, temp.c_str(), t->path)) {
         code = CTK_FILE;
      }
      if (code == CTK_OK) {
         ChangeTracker *copy = NewTracker(temp.c_str(), other->capacity, false);
         // The copy was taken from a file in use, so the clean check is left out; the other checks
         // still apply to it.
         code = Load(copy, false);
         if (code == CTK_OK) {
            // Nobody will have the copy open after the move, so it is stamped clean and the next
            // ChangeTracker_Open accepts it.
            code = WriteHeader(copy, true);
         }
         // Closes the copy's descriptor before the move, as a file held open is not renamed.
         FreeTracker(copy);
      }
      /* Moving over the old file replaces it in one step: a failure keeps it. */
      if (code == CTK_OK && !File_MoveIntoPlace(t->path, temp.c_str())) {
         Log_Message("CTK: moving \"%s\" over \"%s\" failed\n", temp.c_str(), t->path);
         code = CTK_FILE;
      }
      // After a successful move the name is free; this removes what a failed step left.
      if (File_PathExists(temp.c_str())) {
         File_DeletePath(temp.c_str());
      }
   } else if (replace) {
      code = CTK_FILE;
   }
   FreeTracker(t);
   return code;
}

uint32_t
ChangeTracker_Resize(ChangeTracker *t, uint64_t capacity)
{
   // Puts pending marks into the table while its entries still have the old block size.
   if (!t->readOnly && t->fileOpen) {
      uint32_t code = Flush(t, false);
      if (code != CTK_OK) {
         return code;
      }
   }
   // The block size grows by doubling and is not reduced for a smaller disk, so ratio is a whole
   // power of two.
   uint64_t size = t->blockSize;
   while (capacity / (8 * size) > MAX_BITS_PER_EPOCH) {
      size *= 2;
   }
   if (size != t->blockSize && t->fileOpen) {
      /* Compact in place: one entry per group of ratio old entries, the largest label. */
      uint64_t ratio = size / t->blockSize;
      std::vector<uint32_t> in(CHUNK), out;
      uint64_t written = 0;
      uint32_t groupMax = 0;
      uint64_t inGroup = 0;
      for (uint32_t first = 0; first < t->blockCount; first += CHUNK) {
         uint32_t n = std::min<uint32_t>(CHUNK, t->blockCount - first);
         if (FileIO_Pread(&t->fd, in.data(), 4ull * n, CTK_HEADER_SIZE + 4ull * first) !=
             FILEIO_SUCCESS) {
            Log_Message("CTK: compacting \"%s\": read failed\n", t->path);
            return CTK_IO;
         }
         // With ratio 2 the labels 3, 0, 5, 5, 7 become 3, 5 and a last 7 from the unfinished
         // group. groupMax and inGroup live outside the loops because a group larger than 4096
         // entries spans several reads.
         for (uint32_t i = 0; i < n; i++) {
            groupMax = std::max(groupMax, in[i]);
            if (++inGroup == ratio) {
               out.push_back(groupMax);
               groupMax = 0;
               inGroup = 0;
            }
         }
         /* The entries written never pass the ones read. */
         if (!out.empty()) {
            if (FileIO_Pwrite(&t->fd, out.data(), 4 * out.size(),
                              CTK_HEADER_SIZE + 4 * written) != FILEIO_SUCCESS) {
               Log_Message("CTK: compacting \"%s\": write failed\n", t->path);
               return CTK_IO;
            }
            written += out.size();
            out.clear();
         }
      }
      // A last group with fewer than ratio entries still needs its own entry.
      if (inGroup != 0) {
         if (FileIO_Pwrite(&t->fd, &groupMax, 4, CTK_HEADER_SIZE + 4 * written) !=
             FILEIO_SUCCESS) {
            return CTK_IO;
         }
      }
      Log_Message("CTK: \"%s\": block size %llu -> %llu\n", t->path,
                  (unsigned long long)t->blockSize, (unsigned long long)size);
   }
   t->blockSize = size;
   t->capacity = capacity;
   t->blockCount = BlocksFor(capacity, size);
   // Keeps the numbering in step: from nextEpoch 5 all three become 6, NewEpoch below makes epoch
   // 6, and the next label is 7, above flushedEpoch. The next flush can then find epoch 6 by its
   // id.
   t->nextEpoch++;
   t->flushedEpoch = t->lastChangeEpoch = t->nextEpoch;
   if (t->fileOpen) {
      if (!SetFileSize(t)) {
         Log_Message("CTK: \"%s\": cannot size the table for %u blocks\n", t->path,
                     t->blockCount);
         return CTK_IO;
      }
      uint32_t code = WriteHeader(t, false);
      if (code != CTK_OK) {
         return code;
      }
   }
   /* Changes from now on land in an epoch of the new size. */
   FreeEpochs(t);
   return NewEpoch(t);
}

// The code is the index into the table, so the order of the texts must match the CTK codes. A
// larger code gets a general text.
const char *
ChangeTracker_ErrorText(uint32_t code)
{
   static const char *const texts[22] = {
      "Success",
      "Unknown error",
      "Invalid argument",
      "Out of memory",
      "Too many blocks for the block size",
      "Tracking identifier mismatch",
      "Unknown change epoch",
      "Operation not supported",
      "Cannot create, open, copy or replace the tracking file",
      "Tracking file I/O error",
      "Cannot delete the tracking file",
      "Tracking file busy",
      "Not a change-tracking file",
      "Unsupported change-tracking file version",
      "The tracking file must be recreated",
      "The target tracking file already exists",
      "Cannot rename the tracking file",
      "Tracking is not enabled",
      "Tracking file locked",
      "Disk too large to track",
      "Tracking aborted",
      "Tracking not supported by this disk",
   };
   return code < 22 ? texts[code] : "Unknown change-tracking error";
}

// Points into the tracker: null for one in memory, and no longer valid after a rename or once the
// tracker is freed.
const char *
ChangeTracker_Path(const ChangeTracker *t)
{
   return t->path;
}

uint64_t
ChangeTracker_BlockSize(const ChangeTracker *t)
{
   return t->blockSize;
}

uint32_t
ChangeTracker_BlockCount(const ChangeTracker *t)
{
   return t->blockCount;
}

uint32_t
ChangeTracker_NextEpoch(const ChangeTracker *t)
{
   return t->nextEpoch;
}

uint32_t
ChangeTracker_LastChangeEpoch(const ChangeTracker *t)
{
   return t->lastChangeEpoch;
}

// Useful for a read-only tracker, since OpenTracker replaces the others that need a new file
// before returning them.
bool
ChangeTracker_NeedsReset(const ChangeTracker *t)
{
   return t->needsReset;
}

// The text belongs to the tracker and lasts as long as it does.
const char *
ChangeTracker_Identifier(const ChangeTracker *t)
{
   return t->identifier;
}
