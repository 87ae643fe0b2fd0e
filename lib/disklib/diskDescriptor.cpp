/*
 * diskDescriptor.cpp --
 *
 *    The descriptor object (disklib/diskDescriptor.h): creation and
 *    freeing, the probe that decides what a path is, opening by kind, the
 *    reader of descriptor lines from a file, opening the listed extents,
 *    and writing a descriptor back.
 *
 *    A stand-alone descriptor file is replaced whole: the new text goes to
 *    a temporary file beside it, which is synced and renamed over the old
 *    name, so a failed or interrupted write never leaves a truncated
 *    descriptor; the descriptor file the disk holds open is then opened
 *    again on the new file. A descriptor embedded in an extent is written
 *    in place into its reserved area.
 *
 *    A disk's open opens each of its files once: the file the probe reads
 *    is opened with the access the disk needs and kept as the descriptor
 *    file, and a descriptor embedded in its extent's file lends that open
 *    to the extent (a duplicate handle, see DiskLibSharedFile). Where the
 *    probe cannot open the file so, it reads through a read-only open as
 *    before and the descriptor file is opened after it, failing as ever.
 *    A file that several extents name is opened once for all of them
 *    (DiskLibFileShares).
 */
#include "disklib/diskDescriptor.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "disklib/diskBundle.h"
#include "disklib/diskDB.h"
#include "disklib/diskDescriptorInt.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskObject.h"
#include "disklib/legacyDisk.h"
#include "disklib/sparseExtent.h"
#include "file/fileIO.h"
#include "keyLocator/keySafe.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platFileOps.h"
#include "unicode/unicode.h"

namespace {

// Turns a path into an open descriptor with its chain of extents, and writes a changed descriptor
// back. A probe sets kind, descriptorOffset and descriptorSize, ReadByKind parses what that kind
// calls for, and DiskDescriptor_OpenExtents opens the listed extents; the order matters, because
// they pass their results on in the shared DiskDescriptor. Offset 0 stands for a file of its own,
// another offset for an area inside an extent's file. ioFile serves probe and parse and is closed
// by ReadByKind, while descriptorFile stays open with the disk. descriptorBytes holds content
// already read, which the parse uses in place of the file.
constexpr size_t READ_CHUNK = 16384;
constexpr size_t REMOTE_MAX = 20480;
// The FileIO result sits above the low four bits, which hold the class. ProbeKeeping compares the
// whole value, so other FileIO failures are not retried.
constexpr AioMgrError AIOMGR_LOCK_FAILED_VALUE = (uint32_t)FILEIO_LOCK_FAILED << 4 | AIOMGR_FILEIO;

/* Lines of a descriptor read through its I/O file. */
struct FileLines {
   AioMgrFile *file;
   uint64_t remaining;   /* bytes still to read; all ones: to the end */
   uint64_t position;
   int state;            /* 2 more data, 1 end, 0 error */
   // Next unread byte of buffer. Equal to available means the buffer is used up; both start at 0,
   // so the first request for a line fills it.
   size_t cursor;
   size_t available;
   bool skipLf;          /* a "\r" ended the last line: a "\n" that follows belongs to it */
   char buffer[READ_CHUNK];
};

// Loads the next chunk into buffer. On false, state tells the end of input (1) from a failure (0),
// and because a state other than 2 returns at once, neither is left again.
bool
Refill(FileLines *r)
{
   if (r->state != 2) {
      return false;
   }
   uint64_t want = r->remaining < READ_CHUNK ? r->remaining : READ_CHUNK;
   if (want == 0) {
      r->state = 1;
      return false;
   }
   uint64_t size = 0;
   if (!AioMgr_IsSuccess(AioMgr_GetSize(r->file, &size))) {
      r->state = 0;
      return false;
   }
   if (r->position >= size) {
      r->state = 1;
      return false;
   }
   // The request is cut to the file's end, so available does not count bytes past it. A file of
   // 20000 bytes read without a limit gives 16384 bytes, then 3616.
   if (want > size - r->position) {
      want = size - r->position;
   }
   AioMgrIovec e = {r->buffer, (uint32_t)want};
   AioMgrError err = AioMgr_Queue(r->file, &e, 1, false, r->position, want, nullptr, nullptr,
                                  nullptr);
   uint32_t progress;
   AioMgr_Wait(r->file, true, &progress);
   if (!AioMgr_IsSuccess(err) && AioMgr_Class(err) != AIOMGR_EOF) {
      r->state = 0;
      return false;
   }
   r->position += want;
   if (r->remaining != UINT64_MAX) {
      r->remaining -= want;
   }
   r->cursor = 0;
   r->available = want;
   return true;
}

// Line source for DiskDescriptor_ParseText and for the probe: 2 with a line, 1 at the end, 0 on a
// read error. A last line without a line break still returns 2, and the next call returns 1. An
// empty line is 2 with an empty text, which is why any, and not the line's length, tells it from
// the end.
int
NextFileLine(void *context, std::string *line)
{
   FileLines *r = static_cast<FileLines *>(context);
   line->clear();
   bool any = false;
   for (;;) {
      if (r->cursor == r->available && !Refill(r)) {
         if (r->state == 0) {
            return 0;
         }
         return any ? 2 : 1;
      }
      char c = r->buffer[r->cursor];
      // The check waits for the next byte because the "\n" may lie in the following chunk. For
      // "a\r\nb" the calls give "a" and "b"; without it an empty line would come between them.
      if (r->skipLf) {
         r->skipLf = false;
         if (c == '\n') {
            r->cursor++;
            continue;
         }
      }
      r->cursor++;
      if (c == '\0') {
         /* A NUL byte ends the input. */
         r->state = 1;
         // With state no longer 2 and the buffer marked empty, later calls return the end. The
         // zeros that WriteInPlace puts behind a text are thus not read as lines.
         r->cursor = r->available = 0;
         return any ? 2 : 1;
      }
      any = true;
      if (c == '\n') {
         return 2;
      }
      if (c == '\r') {
         r->skipLf = true;
         return 2;
      }
      line->push_back(c);
      // A longer line is cut here and its rest comes back as the next line, so one line takes no
      // more than DISKDESC_MAX_LINE bytes.
      if (line->size() == DISKDESC_MAX_LINE) {
         return 2;
      }
   }
}

void
CloseIoFile(DiskDescriptor *desc)
{
   // The flag is cleared below, so a second call does nothing; DiskDescriptor_Free relies on this
   // after ReadByKind has closed the file.
   if (desc->ioFileOpen) {
      AioMgr_Close(desc->ioFile);
   }
   desc->ioFile = nullptr;
   desc->ioFileOpen = false;
}

void
CloseDescriptorFile(DiskDescriptor *desc)
{
   if (desc->descriptorFile != nullptr) {
      FileIO_CloseDescriptor(desc->descriptorFile);
      free(desc->descriptorFile);
      desc->descriptorFile = nullptr;
   }
}

bool
IsDevicePath(const char *path)
{
   // The prefix has 17 characters, four up to the last backslash and thirteen for PhysicalDrive.
   // Case is ignored and the drive number behind it is not compared.
   return strncasecmp(path, "\\\\.\\PhysicalDrive", 17) == 0;
}

/* Reads the whole I/O file (at most max bytes) into the descriptor's bytes. */
DiskLibError
ReadWhole(DiskDescriptor *desc, uint64_t max, bool *tooLarge)
{
   uint64_t size = 0;
   AioMgrError aerr = AioMgr_GetSize(desc->ioFile, &size);
   if (!AioMgr_IsSuccess(aerr)) {
      return DiskLib_MakeError(DISKLIBERR_AIOMGR, aerr);
   }
   *tooLarge = size > max;
   if (*tooLarge) {
      // A file above the limit still yields its first max bytes and can return success, so callers
      // must test tooLarge before they take the bytes as the whole file.
      size = max;
   }
   free(desc->descriptorBytes);
   // The extra byte gives an empty file a buffer too: a non-null descriptorBytes marks the content
   // as read, even with length 0.
   desc->descriptorBytes = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(size + 1));
   desc->descriptorBytesLength = size;
   if (size == 0) {
      return DISKLIBERR_SUCCESS;
   }
   return DiskLibReadAt(desc->descriptorBytes, desc->ioFile, size, 0);
}

void
DropBytes(DiskDescriptor *desc)
{
   if (desc->descriptorBytes != nullptr) {
      Mem_WipeFree(desc->descriptorBytes, desc->descriptorBytesLength);
      desc->descriptorBytes = nullptr;
      desc->descriptorBytesLength = 0;
   }
}

/*
 * True when the embedded descriptor area of size bytes at offset holds an
 * encrypted container. The area is read once: its bytes are kept for the
 * opener, which parses a text descriptor from them too. An area past the
 * file's end or larger than a container can be is not read here.
 */
bool
AreaHoldsContainer(DiskDescriptor *desc, uint64_t offset, uint64_t size, uint64_t fileSize)
{
   // The offset is compared before the subtraction, which would otherwise wrap round. In a file of
   // 10000 bytes an area of 2000 at offset 9000 is refused, since 1000 bytes are left.
   if (size < 4 + DISKDESC_CONTAINER_HEADER + 8 || size > DISKDESC_CONTAINER_MAX ||
       offset > fileSize || size > fileSize - offset) {
      return false;
   }
   DropBytes(desc);
   desc->descriptorBytes = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(size + 1));
   desc->descriptorBytesLength = size;
   if (!DiskLib_IsSuccess(DiskLibReadAt(desc->descriptorBytes, desc->ioFile, size, offset))) {
      DropBytes(desc);
      return false;
   }
   DiskDescriptorContainer c;
   return DiskDescriptor_ParseContainer(desc->descriptorBytes, size, &c);
}

// Fetches the file once and decides between container and text from its bytes. They stay in
// descriptorBytes after the file is closed, because the parse works from them and
// DiskDescriptor_OpenExtents takes their presence as the sign of a remote disk.
DiskLibError
ProbeRemote(DiskDescriptor *desc)
{
   const char *manager = DiskLib_Options()->remoteAioMgrName;
   AioMgrError aerr = AioMgr_Open(&desc->ioFile, desc->path, FILEIO_OPEN_ACCESS_READ, 0,
                                  manager != nullptr ? manager : "Simple");
   if (!AioMgr_IsSuccess(aerr)) {
      return DiskLib_MakeError(DISKLIBERR_AIOMGR, aerr);
   }
   desc->ioFileOpen = true;
   bool tooLarge = false;
   DiskLibError err = ReadWhole(desc, REMOTE_MAX - 1, &tooLarge);
   CloseIoFile(desc);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (tooLarge) {
      /* A large remote file would be a sparse extent with an embedded descriptor. */
      Log_Message("DISKLIB-DSCPTR: \"%s\": remote disks of this form are not supported\n",
                  desc->displayPath);
      desc->kind = DISKDESC_NO_DESCRIPTOR;
      return DISKLIBERR_SUCCESS;
   }
   DiskDescriptorContainer c;
   desc->kind = DiskDescriptor_ParseContainer(desc->descriptorBytes, desc->descriptorBytesLength,
                                              &c)
                   ? DISKDESC_ENCRYPTED
                   : DISKDESC_TEXT;
   desc->descriptorOffset = 0;
   desc->descriptorSize = desc->descriptorBytesLength;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ParseFromFile(DiskDescriptor *desc, uint32_t flags, const DiskDescriptorKeys *keys,
              DiskKeyList *keyList, DiskLibKey **dataKey)
{
   if (desc->descriptorBytes != nullptr) {
      DiskLibError err = DiskDescriptor_ParseBytes(desc->descriptorBytes,
                                                   desc->descriptorBytesLength, desc, flags, keys,
                                                   keyList, dataKey);
      if (desc->descriptorOffset != 0) {
         /* An embedded area's bytes served this parse only; the file may change under them. */
         DropBytes(desc);
      }
      return err;
   }
   FileLines *r = new FileLines();
   r->file = desc->ioFile;
   // A size of 0 counts as unknown and the text runs to the file's end. Otherwise the reader stops
   // at the area's last byte and does not run into the extent's data.
   r->remaining = desc->descriptorSize != 0 ? desc->descriptorSize : UINT64_MAX;
   r->position = desc->descriptorOffset;
   r->state = 2;
   DiskLibError err =
      DiskDescriptor_ParseText(NextFileLine, r, desc, flags, keys, keyList, dataKey);
   delete r;
   return err;
}

// Removes a file after a failure if this operation made it; one that existed before is kept. err
// passes through unchanged, so callers can return the result directly.
DiskLibError
DeleteIfCreated(bool created, const char *path, DiskLibError err)
{
   if (created && !DiskLib_IsSuccess(err)) {
      PlatFile_Delete(path);
   }
   return err;
}

DiskLibError
SystemFailure(const char *what, const char *path)
{
   // Read before the logging below, which could change the last error. A code of 0 becomes
   // ERROR_GEN_FAILURE, so the failure still yields an error.
   uint32_t sys = PlatError_GetLast();
   DiskLibError err = DiskLib_MakeErrorFromSystem(sys != 0 ? sys : ERROR_GEN_FAILURE);
   Log_Message("DISKLIB-DSCPTR: %s \"%s\" failed: %s\n", what, path, DiskLib_ErrorText(err));
   return err;
}

/* The whole file replaced by bytes: temporary file, sync, rename. */
DiskLibError
ReplaceWhole(const char *bytes, size_t length, const char *path)
{
   // Adding to the full path keeps the temporary file in the target's directory; a rename replaces
   // its target in one step just within one file system.
   std::string tmp = std::string(path) + ".pqtmp";
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   FileIOResult res = FileIO_Create(&fd, tmp.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                                    FILEIO_OPEN_CREATE_EMPTY, 0600);
   if (res != FILEIO_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromFileIO(res);
      Log_Message("DISKLIB-DSCPTR: creating \"%s\" failed: %s\n", tmp.c_str(),
                  DiskLib_ErrorText(err));
      return err;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   res = FileIO_Pwrite(&fd, bytes, length, 0);
   if (res != FILEIO_SUCCESS) {
      err = DiskLib_MakeErrorFromFileIO(res);
      Log_Message("DISKLIB-DSCPTR: writing \"%s\" failed: %s\n", tmp.c_str(),
                  DiskLib_ErrorText(err));
   } else if (FileIO_Sync(&fd) != 0) {
      err = SystemFailure("syncing", tmp.c_str());
   }
   // The close stands first in the condition so that it runs after an error too; true means it
   // failed. An earlier error is kept over the close's own.
   if (FileIO_CloseDescriptor(&fd) && DiskLib_IsSuccess(err)) {
      err = SystemFailure("closing", tmp.c_str());
   }
   // The rename waits until write, sync and close have succeeded; done sooner, it could put
   // incomplete text under the descriptor's name.
   if (DiskLib_IsSuccess(err) && !PlatFileOps_MoveReplace(tmp.c_str(), path)) {
      err = SystemFailure("renaming the new descriptor over", path);
   }
   if (!DiskLib_IsSuccess(err)) {
      PlatFile_Delete(tmp.c_str());
   }
   return err;
}

/* Bytes written into a zero-filled area of reservedSize at offset. */
DiskLibError
WriteInPlace(const char *bytes, size_t length, const char *path, uint64_t offset,
             uint64_t reservedSize)
{
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   FileIOResult res = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                  FILEIO_OPEN);
   if (res != FILEIO_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromFileIO(res);
      Log_Message("DISKLIB-DSCPTR: opening \"%s\" failed: %s\n", path, DiskLib_ErrorText(err));
      return err;
   }
   // length must not exceed reservedSize, which the callers check. The zeros clear the tail of a
   // longer old text: 700 bytes in an area of 1024 are followed by 324 zeros, and NextFileLine
   // stops at the first.
   std::string area(reservedSize, '\0');
   memcpy(area.data(), bytes, length);
   DiskLibError err = DISKLIBERR_SUCCESS;
   res = FileIO_Pwrite(&fd, area.data(), area.size(), offset);
   if (res != FILEIO_SUCCESS) {
      err = DiskLib_MakeErrorFromFileIO(res);
      Log_Message("DISKLIB-DSCPTR: writing \"%s\" failed: %s\n", path, DiskLib_ErrorText(err));
   } else if (FileIO_Sync(&fd) != 0) {
      err = SystemFailure("syncing", path);
   }
   if (FileIO_CloseDescriptor(&fd)) {
      Log_Message("DISKLIB-DSCPTR: closing \"%s\" failed\n", path);
   }
   return err;
}

/* Writes bytes as the descriptor's container (whole file or its area). */
DiskLibError
WriteBytes(DiskDescriptor *desc, const std::string &bytes)
{
   if (desc->descriptorOffset == 0) {
      return ReplaceWhole(bytes.data(), bytes.size(), desc->path);
   }
   if (bytes.size() > desc->descriptorSize) {
      Log_Message("DISKLIB-DSCPTR: \"%s\": the descriptor does not fit its area\n",
                  desc->displayPath);
      return DISKLIBERR_NOT_SUPPORTED;
   }
   return WriteInPlace(bytes.data(), bytes.size(), desc->path, desc->descriptorOffset,
                       desc->descriptorSize);
}

DiskLibError
ReopenDescriptorFile(DiskDescriptor *desc)
{
   // An embedded descriptor needs no new open, since an in-place write leaves the same file behind
   // the handle. After a rename the handle would still point to the replaced file.
   if (desc->descriptorFile == nullptr || desc->descriptorOffset != 0) {
      return DISKLIBERR_SUCCESS;
   }
   uint32_t flags = desc->descriptorFile->flags;
   FileIO_CloseDescriptor(desc->descriptorFile);
   FileIOResult res = FileIO_Open(desc->descriptorFile, desc->path, flags, FILEIO_OPEN);
   if (res != FILEIO_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromFileIO(res);
      Log_Message("DISKLIB-DSCPTR: reopening \"%s\" failed: %s\n", desc->path,
                  DiskLib_ErrorText(err));
      free(desc->descriptorFile);
      desc->descriptorFile = nullptr;
      return err;
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

// Walks the chain through the nodes that DiskDescriptor_OpenExtents linked and closes the extents
// by their own type's operations. A null first is an empty chain.
void
DiskDescriptor_CloseExtents(DiskExtent *first)
{
   while (first != nullptr) {
      DiskObject *obj = reinterpret_cast<DiskObject *>(first);
      DiskExtentNode *node = static_cast<DiskExtentNode *>(obj->node);
      // Fetched before Close, after which this extent and its node may no longer be read.
      DiskExtent *next = node->next != nullptr ? node->next->extent : nullptr;
      static_cast<const DiskExtentOps *>(obj->ops)->Close(first);
      first = next;
   }
}

namespace {

/* The file argument with which an extent of kind *kind opens (the kind may change). */
std::string
PrepareArgument(DiskDescriptor *desc, const DiskDescriptorExtent &x, uint32_t *kind,
                const std::string &dir, DiskLibError *err)
{
   // The kind is rewritten first because the remote case tests the rewritten one: a device extent
   // counts there as flat, and its added 0 ends up in tail.
   std::string arg = x.fileName != nullptr ? x.fileName : "";
   *err = DISKLIBERR_SUCCESS;
   if (*kind == DISKDESC_EXTENT_DEVICE) {
      *kind = DISKDESC_EXTENT_FLAT;
      arg += " 0";
   } else if (*kind == DISKDESC_EXTENT_CLUSTER_SPARSE) {
      *kind = DISKDESC_EXTENT_SPARSE;
      const DiskLibKindInfo *k = DiskLib_KindInfo(12);
      arg += std::string(" ") + (k->typeName != nullptr ? k->typeName : "");
   }
   if (desc->descriptorBytes != nullptr && DiskLibIsRemotePath(desc->path) &&
       (*kind == DISKDESC_EXTENT_SPARSE || *kind == DISKDESC_EXTENT_FLAT)) {
      size_t open = arg.find('"');
      size_t close = arg.rfind('"');
      if (open == std::string::npos || close == open) {
         *err = DISKLIBERR_INVALID_VALUE;
         return arg;
      }
      std::string name = arg.substr(open + 1, close - open - 1);
      std::string tail = arg.substr(close + 1);
      // A name that is already a full address stays. Another loses its directories and is looked
      // for beside the descriptor: with dir D, "sub/a.img" 0 becomes "D/a.img" 0.
      if (name.compare(0, 7, "http://") != 0) {
         size_t slash = name.rfind('/');
         name = dir + "/" + (slash != std::string::npos ? name.substr(slash + 1) : name);
      }
      arg = "\"" + name + "\"" + tail;
   }
   return arg;
}

/*
 * The files (DiskLibFileKey) that more than one extent names, under one
 * name or several (as the extents open them): each is opened once for all
 * of them, so that a descriptor of many extents over one file, or over
 * many names of it, costs one open.
 */
std::vector<std::string>
FilesNamedTwice(DiskDescriptor *desc, const std::string &dir)
{
   std::unordered_map<std::string, uint32_t> named;
   for (uint32_t i = 0; i < desc->extentCount; i++) {
      uint32_t kind = desc->extents[i].kind;
      DiskLibError err;
      std::string arg = PrepareArgument(desc, desc->extents[i], &kind, dir, &err);
      std::string name;
      if (DiskLib_IsSuccess(err) && DiskLibSpecFileName(arg.c_str(), &name)) {
         // Counted by file key and not by name, so two names of one file add up to 2. Arguments
         // without a usable name are passed over; the opening loop meets them again.
         named[DiskLibFileKey(DiskLibExtentFilePath(name, dir.c_str()))]++;
      }
   }
   std::vector<std::string> twice;
   for (const auto &entry : named) {
      if (entry.second > 1) {
         twice.push_back(entry.first);
      }
   }
   return twice;
}

}  // namespace

// The memory is zeroed and the fields below get their starting values, so DiskDescriptor_Free can
// run after a failure at a later step. displayPath is set even without a path, which lets messages
// print it unchecked.
DiskDescriptor *
DiskDescriptor_New(const char *path)
{
   DiskDescriptor *desc = static_cast<DiskDescriptor *>(MEM_CALLOC_OR_DIE(1, sizeof *desc));
   desc->path = path != nullptr ? MEM_STRDUP_OR_DIE(path) : nullptr;
   desc->displayPath = MEM_STRDUP_OR_DIE(path != nullptr ? path : "(new disk)");
   desc->encoding = -2;
   desc->parentContentId = 0xFFFFFFFF;
   desc->createType = DISKLIB_KIND_COUNT;
   desc->diskDb = DiskDB_New();
   return desc;
}

// Releases what the descriptor owns, in whatever state a failed open left it. The extent chain is
// not touched: it has to be closed with DiskDescriptor_CloseExtents.
void
DiskDescriptor_Free(DiskDescriptor *desc)
{
   if (desc == nullptr) {
      return;
   }
   CloseIoFile(desc);
   CloseDescriptorFile(desc);
   free(desc->path);
   free(desc->displayPath);
   if (desc->descriptorBytes != nullptr) {
      Mem_WipeFree(desc->descriptorBytes, desc->descriptorBytesLength);
   }
   free(desc->parentFileName);
   free(desc->changeTrackFile);
   free(desc->extraFile);
   for (uint32_t i = 0; i < desc->extentCount; i++) {
      char *arg = desc->extents[i].fileName;
      if (arg != nullptr) {
         Util_ZeroFreeString(arg);   /* a reader extent's argument may hold a secret */
      }
   }
   free(desc->extents);
   DiskDB_Free(desc->diskDb);
   KeySafe_Destroy(desc->keySafe);
   KeySafe_Destroy(desc->containerKeySafe);
   free(desc);
}

namespace {

/*
 * The probe (DiskDescriptor_Probe). keepAccess, when not 0, is the access
 * with which the disk holds its descriptor file open afterwards: the probe
 * then opens the file so where it can, and *kept tells whether it did.
 */
DiskLibError
ProbeKeeping(DiskDescriptor *desc, uint32_t flags, uint32_t keepAccess, bool *kept)
{
   *kept = false;
   if (IsDevicePath(desc->path)) {
      desc->kind = DISKDESC_DEVICE;
      return DISKLIBERR_SUCCESS;
   }
   if (DiskLibIsRemotePath(desc->path)) {
      if ((flags & DISKDESC_OPEN_REMOTE_OK) == 0) {
         Log_Message("DISKLIB-DSCPTR: \"%s\": remote disks need the remote flag\n",
                     desc->displayPath);
         return DISKLIBERR_FAILED;
      }
      return ProbeRemote(desc);
   }
   desc->kind = DISKDESC_NO_DESCRIPTOR;
   // A locked file gets five tries with a second between them, so a lasting lock costs about four
   // seconds; a probe-only call tries once and does not wait.
   int attempts = (flags & DISKDESC_OPEN_PROBE_ONLY) != 0 ? 1 : 5;
   AioMgrError aerr = AIOMGR_LOCK_FAILED_VALUE;
   // Plain read access is left to the loop, which opens the file that way anyhow and retries on a
   // lock.
   if (keepAccess != 0 && keepAccess != FILEIO_OPEN_ACCESS_READ) {
      /* The open the disk keeps, tried first; failing, the probe reads as ever. */
      aerr = AioMgr_Open(&desc->ioFile, desc->path, keepAccess, 0, "Simple");
      *kept = AioMgr_IsSuccess(aerr);
   }
   // kept stays false after a read-only open that stood in for wider access.
   // DiskDescriptor_OpenExtents then opens the descriptor file itself and reports the failure, if
   // there is one.
   for (int i = 0; i < attempts && !*kept; i++) {
      aerr = AioMgr_Open(&desc->ioFile, desc->path, FILEIO_OPEN_ACCESS_READ, 0, "Simple");
      *kept = AioMgr_IsSuccess(aerr) && keepAccess == FILEIO_OPEN_ACCESS_READ;
      if (aerr != AIOMGR_LOCK_FAILED_VALUE || i + 1 == attempts) {
         break;
      }
      Log_Message("DISKLIB-DSCPTR: \"%s\" is locked; trying again\n", desc->displayPath);
      usleep(1000 * 1000);
   }
   if (!AioMgr_IsSuccess(aerr)) {
      DiskLibError err = DiskLib_MakeError(DISKLIBERR_AIOMGR, aerr);
      Log_Message("DISKLIB-DSCPTR: cannot open \"%s\": %s\n", desc->displayPath,
                  DiskLib_ErrorText(err));
      return err;
   }
   desc->ioFileOpen = true;
   uint64_t size = 0;
   AioMgr_GetSize(desc->ioFile, &size);

   /* A sparse extent that carries its descriptor (text or sealed) in its reserved area. */
   uint64_t embeddedOffset = 0, embeddedSize = 0, embeddedCapacity = 0;
   // A header that names no area falls through to the later tests. Offset 0 could not be used for
   // an area, since it marks a stand-alone descriptor elsewhere.
   if (SparseExtent_ProbeHeader(desc->ioFile, 0, nullptr, 0, &embeddedOffset, &embeddedSize,
                                &embeddedCapacity) &&
       embeddedOffset != 0 && embeddedSize != 0) {
      desc->kind = AreaHoldsContainer(desc, embeddedOffset, embeddedSize, size)
                      ? DISKDESC_ENCRYPTED
                      : DISKDESC_TEXT;
      desc->descriptorOffset = embeddedOffset;
      desc->descriptorSize = embeddedSize;
      return DISKLIBERR_SUCCESS;
   }

   /* A text descriptor: its first meaningful line. */
   FileLines *r = new FileLines();
   r->file = desc->ioFile;
   r->remaining = UINT64_MAX;
   r->state = 2;
   std::string line;
   int got;
   // Stops at the first line that counts, at the end of the file or at a read error; the test
   // after the loop accepts just the first of these.
   while ((got = NextFileLine(r, &line)) == 2 && DiskDescriptorIsMeaningless(line)) {
   }
   delete r;
   if (got == 2 && DiskDescriptorIsTextStart(line)) {
      desc->kind = DISKDESC_TEXT;
      desc->descriptorOffset = 0;
      desc->descriptorSize = size;
      return DISKLIBERR_SUCCESS;
   }

   /* A legacy line-based description. */
   if (LegacyDesc_Probe(desc->path)) {
      desc->kind = DISKDESC_LEGACY_TEXT;
      return DISKLIBERR_SUCCESS;
   }

   /* A legacy sparse disk: its header carries the disk's values. */
   uint32_t extentIndex = 0, extentCount = 0;
   if (SparseExtent_ProbeLegacyHeader(desc->ioFile, &extentIndex, &extentCount)) {
      desc->kind = DISKDESC_LEGACY_SPARSE;
      return DISKLIBERR_SUCCESS;
   }

   /* An image of another format that carries its own header. */
   uint32_t foreign = LegacyDisk_ProbeForeign(desc->path, desc->ioFile);
   if (foreign != 0) {
      desc->kind = foreign;
      return DISKLIBERR_SUCCESS;
   }

   /* Otherwise the whole file as an encrypted container. */
   bool tooLarge = false;
   // This test comes last because it reads the whole file, up to DISKDESC_CONTAINER_MAX bytes. A
   // larger file is read in part and then refused through tooLarge.
   DiskLibError err = ReadWhole(desc, DISKDESC_CONTAINER_MAX, &tooLarge);
   DiskDescriptorContainer c;
   if (DiskLib_IsSuccess(err) && !tooLarge &&
       DiskDescriptor_ParseContainer(desc->descriptorBytes, desc->descriptorBytesLength, &c)) {
      desc->kind = DISKDESC_ENCRYPTED;
      desc->descriptorOffset = 0;
      desc->descriptorSize = size;
      return DISKLIBERR_SUCCESS;
   }
   DropBytes(desc);
   CloseIoFile(desc);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   Log_Message("DISKLIB-DSCPTR: \"%s\" is not a disk descriptor\n", desc->displayPath);
   return DISKLIBERR_INVALID_VALUE;
}

}  // namespace

DiskLibError
DiskDescriptor_Probe(DiskDescriptor *desc, uint32_t flags)
{
   bool kept;
   return ProbeKeeping(desc, flags, 0, &kept);
}

// Opens the listed extents in order and links them through their nodes into one chain without
// gaps. The chain goes to the caller and is not stored in desc here; after a failure the extents
// opened so far are closed again.
DiskLibError
DiskDescriptor_OpenExtents(DiskDescriptor *desc, uint32_t flags, DiskLibKey *dataKey,
                           DiskExtent **firstExtent)
{
   *firstExtent = nullptr;
   if ((flags & DISKDESC_OPEN_SKIP_MISSING) != 0 && (flags & DISKDESC_OPEN_KEYLESS) == 0) {
      Log_Message("DISKLIB-DSCPTR: \"%s\": missing extents may only be skipped by an "
                  "information open\n",
                  desc->displayPath);
      return DISKLIBERR_FAILED;
   }
   bool remote = DiskLibIsRemotePath(desc->path) && desc->descriptorBytes != nullptr;
   // Null means that the probe's open was not kept or could not be handed over. A remote
   // descriptor is in memory already and needs no file held open.
   if (!remote && desc->descriptorFile == nullptr) {
      FileIODescriptor *fd = static_cast<FileIODescriptor *>(MEM_ALLOC_OR_DIE(sizeof *fd));
      FileIO_InitDescriptor(fd);
      FileIOResult res =
         FileIO_Open(fd, desc->path, DiskLibFileAccess(flags) | FILEIO_OPEN_ACCESS_READ,
                     FILEIO_OPEN);
      if (res != FILEIO_SUCCESS) {
         free(fd);
         DiskLibError err = DiskLib_MakeErrorFromFileIO(res);
         Log_Message("DISKLIB-DSCPTR: cannot open \"%s\": %s\n", desc->displayPath,
                     DiskLib_ErrorText(err));
         DiskLib_SetLastFailedFile(desc->path);
         return err;
      }
      desc->descriptorFile = fd;
   }
   // Extent names are resolved against this directory: "/a/b" gives "/a", "/b" gives "/" and "b"
   // gives ".".
   std::string dir = ".";
   const char *slash = strrchr(desc->path, '/');
   if (slash != nullptr && slash != desc->path) {
      dir.assign(desc->path, slash - desc->path);
   } else if (slash == desc->path) {
      dir = "/";
   }

   DiskLibFileShares shares(FilesNamedTwice(desc, dir));
   DiskExtent *first = nullptr;
   DiskExtentNode *previous = nullptr;
   uint64_t start = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint32_t i = 0; i < desc->extentCount; i++) {
      const DiskDescriptorExtent &x = desc->extents[i];
      uint32_t kind = x.kind;
      // The new create type has to be marked dirty, or DiskDescriptor_Write would return early and
      // not store it.
      if (kind == DISKDESC_EXTENT_DEVICE && (desc->createType == DISKLIB_KIND_SPLIT_SPARSE ||
                                             desc->createType == 12)) {
         desc->createType = 11;
         desc->dirty = true;
      }
      std::string arg = PrepareArgument(desc, x, &kind, dir, &err);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-DSCPTR: \"%s\": extent %u has no quoted name\n",
                     desc->displayPath, i);
         break;
      }
      const DiskExtentOps *ops = DiskLib_GetDiskTypeDesc(kind);
      DiskExtent *extent = nullptr;
      /* An embedded descriptor's extent is the file the descriptor holds open. */
      DiskLibSharedFile shared(desc->descriptorOffset != 0 ? desc->path : nullptr,
                               desc->descriptorFile);
      // The lock flag is taken out before an extent is opened. sizeof(DiskExtentNode) asks for
      // room for the node that is filled in below.
      err = ops != nullptr && ops->Open != nullptr
               ? ops->Open(flags & ~DISKLIB_OPEN_LOCK, x.access, arg.c_str(), dir.c_str(),
                           sizeof(DiskExtentNode), start, x.sectors, dataKey, &extent)
               : DISKLIBERR_NOT_SUPPORTED;
      // A zero extent of the same length takes the place of one that failed, whatever the reason.
      // Leaving it out would shift those behind it: with lengths 100, 50 and 200 the third has to
      // start at 150 either way.
      if (!DiskLib_IsSuccess(err) && (flags & DISKDESC_OPEN_SKIP_MISSING) != 0) {
         const DiskExtentOps *zero = DiskLib_GetDiskTypeDesc(DISKDESC_EXTENT_ZERO);
         err = zero != nullptr && zero->Open != nullptr
                  ? zero->Open(flags & ~DISKLIB_OPEN_LOCK, x.access, "", dir.c_str(),
                               sizeof(DiskExtentNode), start, x.sectors, dataKey, &extent)
                  : err;
      }
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-DSCPTR: \"%s\": extent %u (%.*s) failed to open: %s\n",
                     desc->displayPath, i, (int)x.publicLength,
                     x.fileName != nullptr ? x.fileName : "", DiskLib_ErrorText(err));
         break;
      }
      DiskExtentNode *node =
         static_cast<DiskExtentNode *>(reinterpret_cast<DiskObject *>(extent)->node);
      node->extent = extent;
      node->access = x.access;
      node->start = start;
      node->length = x.sectors;
      node->next = nullptr;
      if (previous != nullptr) {
         previous->next = node;
      } else {
         first = extent;
      }
      previous = node;
      start += x.sectors;
      if ((flags & DISKDESC_OPEN_KEYLESS) == 0) {
         /* Only the public part of the argument: a reader extent's secret follows it. */
         Log_Message("DISKLIB-DSCPTR: Opened extent %u: %.*s\n", i, (int)x.publicLength,
                     x.fileName != nullptr ? x.fileName : "");
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      DiskDescriptor_CloseExtents(first);
      return err;
   }
   // The list must not be empty: with extentCount 0 the loop ends in success and first is still
   // null.
   ASSERT(first != nullptr);
   *firstExtent = first;
   return DISKLIBERR_SUCCESS;
}

namespace {

/*
 * Reads the probed descriptor by its kind; the extents stay closed. With
 * keep, the probe's file becomes the descriptor file the disk holds open
 * (DiskDescriptor_OpenExtents opens it otherwise); else it is closed.
 */
DiskLibError
ReadByKind(DiskDescriptor *desc, uint32_t flags, const DiskDescriptorKeys *keys,
           DiskKeyList *keyList, DiskLibKey **key, bool keep = false)
{
   DiskLibError err = DISKLIBERR_SUCCESS;
   switch (desc->kind) {
   case DISKDESC_TEXT:
      err = ParseFromFile(desc, flags, keys, keyList, key);
      break;
   case DISKDESC_ENCRYPTED:
      err = DiskDescriptor_OpenContainer(desc, desc->descriptorBytes, desc->descriptorBytesLength,
                                         flags, keys, keyList, key);
      break;
   case DISKDESC_VHD:
   case DISKDESC_FIXED_VHD:
   case DISKDESC_BLOCK_TABLE:
   case DISKDESC_BLOCK_TABLE_RAW:
      err = LegacyDisk_OpenForeign(desc, flags);
      break;
   case DISKDESC_BUNDLE:
      err = DiskBundle_OpenDisk(desc);
      break;
   case DISKDESC_LEGACY_SPARSE:
      err = LegacySparse_Open(desc, flags);
      break;
   case DISKDESC_LEGACY_TEXT:
      err = LegacyDesc_Open(desc, flags);
      break;
   case DISKDESC_NO_DESCRIPTOR:
      Log_Message("DISKLIB-DSCPTR: \"%s\" carries no descriptor\n", desc->displayPath);
      err = DISKLIBERR_INVALID_VALUE;
      break;
   // A device path ends here, since the probe gives it a kind that has no case above.
   default:
      Log_Message("DISKLIB-DSCPTR: \"%s\": disks of form %u are not supported\n",
                  desc->displayPath, desc->kind);
      err = DISKLIBERR_NOT_SUPPORTED;
      break;
   }
   // The handle is taken before CloseIoFile would close it. The tests leave out a failed read, a
   // remote disk, whose file is closed by now, and a disk whose own opener has already set
   // descriptorFile.
   if (keep && DiskLib_IsSuccess(err) && desc->ioFileOpen && desc->descriptorFile == nullptr) {
      FileIODescriptor *fd = static_cast<FileIODescriptor *>(MEM_ALLOC_OR_DIE(sizeof *fd));
      if (AioMgr_TakeDescriptor(desc->ioFile, fd)) {
         desc->descriptorFile = fd;
      } else {
         free(fd);
      }
   }
   CloseIoFile(desc);
   return err;
}

}  // namespace

// Runs probe, read and extent open in turn, and an error stops the later steps. The results are
// null until the end, so after a failure the caller has nothing to release. On success the caller
// gets the descriptor, its extents and, if asked for, the data key.
DiskLibError
DiskDescriptor_Open(const char *path, DiskDescriptor **out, uint32_t flags,
                    const DiskDescriptorKeys *keys, DiskKeyList *keyList,
                    DiskExtent **firstExtent, DiskLibKey **dataKey)
{
   *out = nullptr;
   if (firstExtent != nullptr) {
      *firstExtent = nullptr;
   }
   if (dataKey != nullptr) {
      *dataKey = nullptr;
   }
   DiskDescriptor *desc = DiskDescriptor_New(path);
   /* The file the probe reads is, where it can be, the descriptor file the disk keeps. */
   bool kept = false;
   uint32_t keepAccess = (flags & DISKDESC_OPEN_PROBE_ONLY) == 0
                            ? DiskLibFileAccess(flags) | FILEIO_OPEN_ACCESS_READ
                            : 0;
   DiskLibError err = ProbeKeeping(desc, flags, keepAccess, &kept);
   // A probe-only caller gets a descriptor whose content is not parsed and whose extents are not
   // opened, so firstExtent and dataKey stay null.
   if (DiskLib_IsSuccess(err) && (flags & DISKDESC_OPEN_PROBE_ONLY) != 0) {
      CloseIoFile(desc);
      *out = desc;
      return DISKLIBERR_SUCCESS;
   }
   DiskLibKey *key = nullptr;
   if (DiskLib_IsSuccess(err)) {
      err = ReadByKind(desc, flags, keys, keyList, &key, kept);
   }
   DiskExtent *first = nullptr;
   if (DiskLib_IsSuccess(err)) {
      err = DiskDescriptor_OpenExtents(desc, flags, key, &first);
      if (DiskLib_IsSuccess(err) && desc->kind == DISKDESC_BUNDLE) {
         err = DiskBundle_SetFirstHeader(desc, first);
         if (!DiskLib_IsSuccess(err)) {
            // DiskDescriptor_OpenExtents cleans up after its own failure. Here it has succeeded,
            // so the extents must be closed before DiskDescriptor_Free, which leaves them alone.
            DiskDescriptor_CloseExtents(first);
         }
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      DiskLibKey_Release(key);
      DiskDescriptor_Free(desc);
      return err;
   }
   desc->firstExtent = first;
   if (firstExtent != nullptr) {
      *firstExtent = first;
   }
   if (dataKey != nullptr) {
      *dataKey = key;
   } else {
      DiskLibKey_Release(key);
   }
   *out = desc;
   return DISKLIBERR_SUCCESS;
}

// Writes a finished text as a whole file or into a reserved area; reservedSize matters just for
// the area. With create, a file that already exists is no error, and it is kept if the write
// fails.
DiskLibError
DiskDescriptor_WriteFile(const char *text, size_t length, const char *path, uint64_t offset,
                         uint64_t reservedSize, bool wholeFile, bool create)
{
   if (length >= DISKDESC_MAX_TEXT) {
      Log_Message("DISKLIB-DSCPTR: the descriptor of \"%s\" is too long (%zu bytes)\n", path,
                  length);
      return DISKLIBERR_NOT_SUPPORTED;
   }
   if (!wholeFile && length > reservedSize) {
      Log_Message("DISKLIB-DSCPTR: the descriptor of \"%s\" does not fit its area\n", path);
      return DISKLIBERR_NOT_SUPPORTED;
   }
   bool created = false;
   if (create) {
      DiskLibError err = DiskLib_CreateFile(path, nullptr, true);
      if (DiskLib_IsSuccess(err)) {
         created = true;
      } else if (DiskLib_ErrorKind(err) != DISKLIBERR_EXISTS) {
         return err;
      }
   }
   DiskLibError err = offset == 0 && wholeFile
                         ? ReplaceWhole(text, length, path)
                         : WriteInPlace(text, length, path, offset,
                                        wholeFile ? length : reservedSize);
   return DeleteIfCreated(created, path, err);
}

// Stores the descriptor in the form given by its kind. Code that changes a field must set dirty,
// or the change is not written; after a failure dirty stays set, so a later call tries again.
DiskLibError
DiskDescriptor_Write(DiskDescriptor *desc)
{
   if (!desc->dirty) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err;
   std::string bytes;
   switch (desc->kind) {
   case DISKDESC_TEXT:
      err = DiskDescriptor_FormatText(desc, &bytes);
      if (DiskLib_IsSuccess(err)) {
         err = DiskDescriptor_WriteFile(bytes.data(), bytes.size(), desc->path,
                                        desc->descriptorOffset, desc->descriptorSize,
                                        desc->descriptorOffset == 0, false);
      }
      break;
   case DISKDESC_ENCRYPTED:
      err = DiskDescriptor_SealContainer(desc, &bytes);
      if (DiskLib_IsSuccess(err)) {
         err = WriteBytes(desc, bytes);
      }
      break;
   case DISKDESC_NO_DESCRIPTOR:
      err = DISKLIBERR_INVALID_VALUE;
      break;
   case DISKDESC_LEGACY_SPARSE:
   case 3:
   case 4:
   case 5:
      err = LegacySparse_WriteInfo(desc, desc->firstExtent);
      break;
   case DISKDESC_LEGACY_TEXT:
      err = LegacyDesc_Write(desc);
      break;
   default:
      err = DISKLIBERR_SUCCESS;
      break;
   }
   // A stand-alone descriptor now has a new file under its name, and the held handle must follow
   // it before the write counts as done.
   if (DiskLib_IsSuccess(err) && desc->kind == DISKDESC_TEXT) {
      err = ReopenDescriptorFile(desc);
   } else if (DiskLib_IsSuccess(err) && desc->kind == DISKDESC_ENCRYPTED) {
      err = ReopenDescriptorFile(desc);
   }
   if (DiskLib_IsSuccess(err)) {
      desc->dirty = false;
   }
   return err;
}

/* ---- New descriptors ---- */

static uint32_t
DiskDescriptorNewKeyId(void)
{
   /* The processor's time-stamp counter, its halves folded. */
   uint64_t tsc = __builtin_ia32_rdtsc();
   // The fast-changing low half is mixed with the high one: halves of 5 and 3 give 6.
   uint32_t id = (uint32_t)(tsc >> 32) ^ (uint32_t)tsc;
   // Equal halves give 0, which is avoided because a descriptor without a data key keeps the 0
   // from DiskDescriptor_New.
   return id != 0 ? id : 1;
}

// Builds a temporary descriptor object from the parameters, turns it into bytes, writes them and
// frees the object; the disk is not opened. For an embedded descriptor the extent's file must
// exist already, because its area is written in place.
DiskLibError
DiskDescriptor_Create(const DiskDescriptorCreateParams *p, DiskLibKey *dataKey,
                      const char *changeTrackFile, const char *extraFile,
                      const DiskDescriptorKeys *keys, bool sealInContainer)
{
   if (p->extentCount == 0) {
      return DISKLIBERR_FAILED;
   }
   uint32_t first = p->extents[0].kind;
   if (first == 7 || first == 13 || first == 14) {
      return DISKLIBERR_SUCCESS;
   }
   bool embedded = p->descriptorPath == nullptr;
   // Without a reserved area or an extent path there is nowhere to write, which counts as success.
   if (embedded && (p->embeddedSectors == 0 || p->firstExtentPath == nullptr)) {
      return DISKLIBERR_SUCCESS;
   }
   // Checked before a file is created, since the key steps below use keys->ring without a test.
   if ((dataKey != nullptr || sealInContainer) && (keys == nullptr || keys->ring == nullptr)) {
      return DISKLIBERR_NO_KEY_CACHE;
   }
   const char *path = embedded ? p->firstExtentPath : p->descriptorPath;
   DiskDescriptor *desc = DiskDescriptor_New(path);
   desc->kind = sealInContainer ? DISKDESC_ENCRYPTED : DISKDESC_TEXT;
   // Sectors become bytes: an area of 20 sectors at sector 1 gives offset 512 and size 10240.
   desc->descriptorOffset = embedded ? p->embeddedOffset * 512 : 0;
   desc->descriptorSize = embedded ? p->embeddedSectors * 512 : 0;
   // The extra file decides first: it gives 3 with or without a data key, a data key alone gives
   // 2, neither gives 1.
   desc->version = extraFile != nullptr ? 3 : dataKey != nullptr ? 2 : 1;
   desc->contentId = p->contentId;
   desc->parentContentId = p->parentContentId;
   desc->createType = p->createType;
   desc->parentFileName = p->parentFileName != nullptr ? MEM_STRDUP_OR_DIE(p->parentFileName)
                                                       : nullptr;
   desc->changeTrackFile = changeTrackFile != nullptr ? MEM_STRDUP_OR_DIE(changeTrackFile)
                                                      : nullptr;
   desc->extraFile = extraFile != nullptr ? MEM_STRDUP_OR_DIE(extraFile) : nullptr;
   StringEncoding e = p->encodingName != nullptr ? Unicode_EncodingNameToEnum(p->encodingName)
                                                 : STRING_ENCODING_UNKNOWN;
   if (!Unicode_IsEncodingValid(e)) {
      e = Unicode_GetDefaultEncoding();
      if (!Unicode_IsEncodingValid(e)) {
         e = STRING_ENCODING_UTF8;
      }
   }
   desc->encoding = e;
   desc->encodingGiven = p->encodingInHeader;
   // DiskDB_Set puts new keys in front, so the copy runs the other way: a, b, c in the source
   // becomes c, b, a.
   for (DiskDBEntry *d = p->diskDb != nullptr ? p->diskDb->first : nullptr; d != nullptr;
        d = d->next) {
      DiskDB_Set(desc->diskDb, d->key, d->value);
   }
   // Set after the copy, so it replaces an "encoding" pair that came with the parameters.
   if (!p->encodingInHeader) {
      DiskDB_Set(desc->diskDb, "encoding", Unicode_EncodingEnumToName(e));
   }
   desc->extents = static_cast<DiskDescriptorExtent *>(
      MEM_CALLOC_OR_DIE(p->extentCount, sizeof(DiskDescriptorExtent)));
   desc->extentCount = p->extentCount;
   for (uint32_t i = 0; i < p->extentCount; i++) {
      const DiskDescriptorNewExtent &x = p->extents[i];
      desc->extents[i].access = x.access;
      desc->extents[i].sectors = x.sectors;
      desc->extents[i].kind = x.kind;
      desc->extents[i].fileName = x.fileArgument != nullptr ? MEM_STRDUP_OR_DIE(x.fileArgument)
                                                            : nullptr;
      desc->extents[i].publicLength = x.fileArgument != nullptr ? strlen(x.fileArgument) : 0;
   }

   DiskLibError err = DISKLIBERR_SUCCESS;
   if (dataKey != nullptr) {
      desc->keyId = DiskDescriptorNewKeyId();
      DiskKeyList *list = DiskKeyList_New();
      DiskKeyList_Add(list, desc->keyId, dataKey);
      err = DiskKeyList_Protect(keys->ring, list, &desc->keySafe);
      DiskLib_FreeKeyList(list);
   }
   if (DiskLib_IsSuccess(err) && sealInContainer) {
      CryptoKey *containerKey = nullptr;
      KeySafeError kerr = KeySafe_CreateWithKey(keys->ring, &containerKey,
                                                &desc->containerKeySafe, nullptr, nullptr);
      // Sealing works from the key safe in desc, so the key is released at once, before the result
      // is tested, and a failure takes the same path.
      CryptoKey_Release(containerKey);
      if (kerr != KEYSAFE_ERROR_SUCCESS) {
         err = DiskLib_MakeError(DISKLIBERR_KEYSTORE, (uint32_t)kerr);
      }
   }
   std::string bytes;
   // The bytes are ready before a file is created, so a failure in sealing or formatting leaves
   // nothing to clean up on disk.
   if (DiskLib_IsSuccess(err)) {
      err = sealInContainer ? DiskDescriptor_SealContainer(desc, &bytes)
                            : DiskDescriptor_FormatText(desc, &bytes);
   }
   bool created = false;
   if (DiskLib_IsSuccess(err) && !embedded) {
      err = DiskLib_CreateFile(path, p->templatePath, true);
      // Noted before the next test turns an existing file into success; afterwards a new file and
      // an old one could not be told apart.
      created = DiskLib_IsSuccess(err);
      if (DiskLib_ErrorKind(err) == DISKLIBERR_EXISTS) {
         err = DISKLIBERR_SUCCESS;   /* an existing file is replaced, and kept on failure */
      }
   }
   if (DiskLib_IsSuccess(err)) {
      err = sealInContainer ? WriteBytes(desc, bytes)
                            : DiskDescriptor_WriteFile(bytes.data(), bytes.size(), path,
                                                       desc->descriptorOffset,
                                                       desc->descriptorSize, !embedded, false);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-DSCPTR: creating the descriptor \"%s\" failed: %s\n", path,
                  DiskLib_ErrorText(err));
   }
   DeleteIfCreated(created, path, err);
   DiskDescriptor_Free(desc);
   return err;
}

// Reads a descriptor without keys and without opening its extents, so firstExtent stays null.
// ReadByKind runs with keep at false and closes the probe's file.
DiskLibError
DiskDescriptor_Read(const char *path, uint32_t flags, DiskDescriptor **out)
{
   *out = nullptr;
   DiskDescriptor *desc = DiskDescriptor_New(path);
   flags |= DISKDESC_OPEN_KEYLESS;
   // A probe-only flag from the caller would cut the probe to a single try at a locked file.
   flags &= ~(uint32_t)DISKDESC_OPEN_PROBE_ONLY;
   DiskLibError err = DiskDescriptor_Probe(desc, flags);
   DiskLibKey *key = nullptr;
   if (DiskLib_IsSuccess(err)) {
      err = ReadByKind(desc, flags, nullptr, nullptr, &key);
   }
   // The caller is not given a key, so one that the parse produced is released on success and
   // failure alike.
   DiskLibKey_Release(key);
   if (!DiskLib_IsSuccess(err)) {
      DiskDescriptor_Free(desc);
      return err;
   }
   *out = desc;
   return DISKLIBERR_SUCCESS;
}
