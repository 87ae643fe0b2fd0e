/*
 * aioMgr.cpp --
 *
 *    The I/O manager registry (disklib/aioMgr.h): managers in a list, most
 *    recently registered first; files opened by manager name; the wrappers
 *    that call a file's manager; the I/O-layer error values and their
 *    texts. The two built-in managers are in aioMgrSimple.cpp.
 */
#include "disklib/aioMgr.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "crypto/crypto.h"
#include "err/err.h"
#include "disklib/aioMgrInt.h"
#include "keyLocator/keySafe.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/msgfmt.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platFile.h"

static AioMgr *aioMgrList;

/* ---- Errors ---- */

AioMgrError
AioMgr_MakeErrorFromSystem(uint32_t code)
{
   if (code == 0) {
      return AIOMGR_SUCCESS;
   }
   if (code == ERROR_HANDLE_EOF) {
      return AIOMGR_EOF;
   }
   return ((code & 0xFFFF) << 8) | AIOMGR_SYSTEM;
}

AioMgrError
AioMgr_MakeErrorFromFileIO(FileIOResult result)
{
   switch (result) {
   case FILEIO_SUCCESS:
      return AIOMGR_SUCCESS;
   case FILEIO_ERROR: {
      uint32_t last = PlatError_GetLast();
      /* A general error whose cause was lost still fails. */
      return last == 0 ? ((uint32_t)FILEIO_ERROR << 4 | AIOMGR_FILEIO)
                       : AioMgr_MakeErrorFromSystem(last);
   }
   case FILEIO_READ_ERROR_EOF:
      return AIOMGR_EOF;
   default:
      return ((uint32_t)result & 0xF) << 4 | AIOMGR_FILEIO;
   }
}

AioMgrError
AioMgr_MakeError(uint32_t errorClass, uint32_t code)
{
   if ((errorClass == AIOMGR_CRYPTO || errorClass == AIOMGR_OTHER) && code == 0) {
      return AIOMGR_SUCCESS;
   }
   return (errorClass & 0xF) | code << 4;
}

/* Texts made once per value and kept for the life of the process. */
static const char *
AioMgrKeepText(AioMgrError err, const std::string &text)
{
   static std::mutex lock;
   static std::unordered_map<AioMgrError, std::string> *kept =
      new std::unordered_map<AioMgrError, std::string>();
   std::lock_guard<std::mutex> guard(lock);
   auto it = kept->find(err);
   if (it == kept->end()) {
      it = kept->emplace(err, text).first;
   }
   return it->second.c_str();
}

const char *
AioMgr_ErrorText(AioMgrError err)
{
   switch (AioMgr_Class(err)) {
   case AIOMGR_SUCCESS:
      return "@&!*@*@(msg.aioMgr.success)The operation completed successfully";
   case AIOMGR_ACCEPTED:
      return "@&!*@*@(msg.aioMgr.accepted)The request was accepted";
   case AIOMGR_SYSTEM:
      return AioMgrKeepText(err, std::string("@&!*@*@(msg.aioMgr.system)") +
                                    Err_CodeToText((err >> 8) & 0xFFFF));
   case AIOMGR_FILEIO:
      return FileIO_MsgError((FileIOResult)((err >> 4) & 0xF));
   case AIOMGR_CRYPTO:
      return CryptoError_ToMsgString((CryptoError)((err >> 4) & 0xF));
   case AIOMGR_NO_MANAGER:
      return "@&!*@*@(msg.aioMgr.noManager)No I/O manager of that name";
   case AIOMGR_UNSUITABLE:
      return "@&!*@*@(msg.aioMgr.unsuitable)The file is not suitable for unbuffered I/O";
   case AIOMGR_KEYSTORE:
      return KeySafeError_ToMsgString((KeySafeError)(err >> 4));
   case AIOMGR_EOF:
      return "@&!*@*@(msg.aioMgr.eof)End of file";
   case AIOMGR_BAD_DATA:
      return "@&!*@*@(msg.aioMgr.badData)The data read is corrupt";
   case AIOMGR_READ_ONLY:
      return "@&!*@*@(msg.aioMgr.readOnly)The file is open read-only";
   case AIOMGR_SECURED_OPEN:
      return "@&!*@*@(msg.aioMgr.securedOpen)The device could not be opened";
   case AIOMGR_NOT_A_FILE:
      switch ((err >> 4) & 0xF) {
      case AIOMGR_KIND_DIRECTORY:
         return "@&!*@*@(msg.aioMgr.isDirectory)The path is a directory, not a file";
      case AIOMGR_KIND_FIFO:
         return "@&!*@*@(msg.aioMgr.isFifo)The file is a FIFO, not a regular file";
      case AIOMGR_KIND_SOCKET:
         return "@&!*@*@(msg.aioMgr.isSocket)The file is a socket, not a regular file";
      case AIOMGR_KIND_CHAR_DEVICE:
         return "@&!*@*@(msg.aioMgr.isCharDevice)The file is a character device, not a regular "
                "file or a block device";
      default:
         return "@&!*@*@(msg.aioMgr.notAFile)The path is not a regular file";
      }
   case AIOMGR_OTHER:
      if ((err >> 4) == AIOMGR_OTHER_NO_OPERATION) {
         return "@&!*@*@(msg.aioMgr.noOperation)The I/O manager has no such operation";
      }
      return AioMgrKeepText(err, "@&!*@*@(msg.aioMgr.other)I/O error " +
                                    std::to_string(err >> 4));
   default:
      return "@&!*@*@(msg.aioMgr.generic)I/O error";
   }
}

const char *
AioMgr_ErrorTextNoMsgId(AioMgrError err)
{
   return MsgFmt_StripMsgId(AioMgr_ErrorText(err));
}

AioMgrError
AioMgr_GetSectorSize(const char *path, uint32_t flags, uint32_t *sectorSize)
{
   (void)flags;
   /* A handle without access neither conflicts with nor denies other opens. */
   PlatFile *f = PlatFile_Create(path, 0, PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE |
                                    PLAT_FILE_SHARE_DELETE, PLAT_OPEN_EXISTING, 0);
   if (f == nullptr) {
      return AioMgr_MakeErrorFromSystem(PlatError_GetLast() != 0 ? PlatError_GetLast()
                                                                 : ERROR_GEN_FAILURE);
   }
   uint32_t size = 0;
   bool ok = PlatFile_GetLogicalSectorSize(f, &size);
   uint32_t err = ok ? 0 : PlatError_GetLast();
   PlatFile_Close(f);
   if (!ok) {
      return AioMgr_MakeErrorFromSystem(err != 0 ? err : ERROR_GEN_FAILURE);
   }
   if (size == 0 || (size & (size - 1)) != 0) {
      size = PLATFILE_SECTOR_SIZE;
   }
   *sectorSize = size;
   return AIOMGR_SUCCESS;
}

/* ---- Registry ---- */

bool
AioMgr_Register(const AioMgrOps *ops)
{
   size_t managerPrivate = 0;
   size_t filePrivate = 0;
   ops->getSizes(&managerPrivate, &filePrivate);
   AioMgr *manager = static_cast<AioMgr *>(MEM_CALLOC_OR_DIE(1, sizeof(AioMgr) + managerPrivate));
   manager->size = sizeof(AioMgr) + managerPrivate;
   manager->priv = manager + 1;
   manager->ops = ops;
   manager->filePrivateSize = filePrivate;
   manager->enabled = true;
   if (ops->initManager != nullptr && !ops->initManager(manager)) {
      free(manager);
      return false;
   }
   manager->next = aioMgrList;
   aioMgrList = manager;
   return true;
}

namespace {

bool
AioMgrIsRegistered(const AioMgrOps *ops)
{
   for (AioMgr *m = aioMgrList; m != nullptr; m = m->next) {
      if (m->ops == ops) {
         return true;
      }
   }
   return false;
}

}  // namespace

bool
AioMgr_Init(void)
{
   // Other managers may have been registered first (the VM process's own
   // back ends): the built-in two are looked for by themselves.
   for (const AioMgrOps *ops : {&aioMgrSimpleOps, &aioMgrUnbufOps}) {
      if (!AioMgrIsRegistered(ops)) {
         AioMgr_Register(ops);
      }
   }
   return true;
}

void
AioMgr_Exit(void)
{
   while (aioMgrList != nullptr) {
      AioMgr *manager = aioMgrList;
      aioMgrList = manager->next;
      if (manager->ops->exitManager != nullptr) {
         manager->ops->exitManager(manager);
      }
      free(manager);
   }
}

void
AioMgr_Unregister(const AioMgrOps *ops)
{
   for (AioMgr **link = &aioMgrList; *link != nullptr; link = &(*link)->next) {
      if ((*link)->ops == ops) {
         AioMgr *manager = *link;
         *link = manager->next;
         if (ops->exitManager != nullptr) {
            ops->exitManager(manager);
         }
         free(manager);
         return;
      }
   }
   NOT_IMPLEMENTED();
}

void
AioMgr_ReportStats(void)
{
   for (AioMgr *m = aioMgrList; m != nullptr; m = m->next) {
      if (m->enabled && m->ops->reportStats != nullptr) {
         m->ops->reportStats(m);
      }
   }
}

AioMgr *
AioMgr_SetBackendParam(bool enabled, const AioMgrOps *ops)
{
   for (AioMgr *m = aioMgrList; m != nullptr; m = m->next) {
      if (m->ops == ops) {
         m->enabled = enabled;
         return m;
      }
   }
   return nullptr;
}

/* ---- Files ---- */

namespace {

/* A new, unopened file record of the enabled manager called name; nullptr when there is none. */
AioMgrFile *
NewFile(const char *name, AioMgr **manager)
{
   for (AioMgr *m = aioMgrList; m != nullptr; m = m->next) {
      if (!m->enabled || strcasecmp(m->ops->name, name) != 0) {
         continue;
      }
      AioMgrFile *f = static_cast<AioMgrFile *>(
         MEM_CALLOC_OR_DIE(1, sizeof(AioMgrFile) + m->filePrivateSize));
      f->size = sizeof(AioMgrFile) + m->filePrivateSize;
      f->one = 1;
      f->priv = f + 1;
      f->ops = m->ops;
      *manager = m;
      return f;
   }
   return nullptr;
}

}  // namespace

AioMgrError
AioMgr_Open(AioMgrFile **file, const char *path, uint32_t flags, uint32_t extra,
            const char *managerName)
{
   ASSERT(path != nullptr);
   *file = nullptr;
   const char *name = managerName != nullptr ? managerName : "Simple";
   AioMgr *m = nullptr;
   AioMgrFile *f = NewFile(name, &m);
   if (f == nullptr) {
      Log_Message("AIOMGR: no I/O manager \"%s\" to open \"%s\"\n", name, path);
      return AIOMGR_NO_MANAGER;
   }
   AioMgrError err = m->ops->open(m, f, path, flags, extra);
   if (!AioMgr_IsSuccess(err)) {
      free(f);
      return err;
   }
   *file = f;
   return AIOMGR_SUCCESS;
}

AioMgrError
AioMgr_OpenDuplicate(AioMgrFile **file, const FileIODescriptor *fd, uint32_t flags)
{
   *file = nullptr;
   AioMgr *m = nullptr;
   AioMgrFile *f = NewFile("Simple", &m);
   if (f == nullptr) {
      return AIOMGR_NO_MANAGER;
   }
   AioMgrError err = AioMgrSimple_OpenDuplicate(m, f, fd, flags);
   if (!AioMgr_IsSuccess(err)) {
      free(f);
      return err;
   }
   *file = f;
   return AIOMGR_SUCCESS;
}

void
AioMgr_Close(AioMgrFile *file)
{
   if (file == nullptr) {
      return;
   }
   file->ops->close(file);
   free(file);
}

/* ---- Shared files ---- */

namespace {

/*
 * One open file that several records use: the last record closed closes
 * it. The records are independent otherwise (any thread may close one).
 */
struct AioMgrSharedTarget {
   AioMgrFile *file;
   std::atomic<uint32_t> refs;
};

AioMgrSharedTarget *
SharedTargetOf(AioMgrFile *file)
{
   return *static_cast<AioMgrSharedTarget **>(file->priv);
}

AioMgrFile *
SharedFileOf(AioMgrFile *file)
{
   return SharedTargetOf(file)->file;
}

void
SharedClose(AioMgrFile *file)
{
   AioMgrSharedTarget *t = SharedTargetOf(file);
   if (t->refs.fetch_sub(1) == 1) {
      AioMgr_Close(t->file);
      delete t;
   }
}

AioMgrError
SharedQueue(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite,
            uint64_t offset, uint64_t length, void *passThrough, AioMgrCompletionFn completion,
            void *clientData)
{
   return AioMgr_Queue(SharedFileOf(file), entries, count, isWrite, offset, length, passThrough,
                       completion, clientData);
}

AioMgrError
SharedIoctl(AioMgrFile *file, uint32_t code, const void *input, uint32_t inputLength,
            void *output, uint32_t outputLength, uint32_t *returned, uintptr_t extra1,
            uintptr_t extra2, uintptr_t extra3)
{
   return AioMgr_IoctlEx(SharedFileOf(file), code, input, inputLength, output, outputLength,
                         returned, extra1, extra2, extra3);
}

void
SharedReserved(AioMgrFile *file)
{
   AioMgrFile *target = SharedFileOf(file);
   target->ops->reserved9(target);
}

AioMgrError
SharedWait(AioMgrFile *file, bool waitFlag, uint32_t *progress)
{
   return AioMgr_Wait(SharedFileOf(file), waitFlag, progress);
}

AioMgrError
SharedGetSize(AioMgrFile *file, uint64_t *size)
{
   return AioMgr_GetSize(SharedFileOf(file), size);
}

AioMgrError
SharedSetSize(AioMgrFile *file, uint64_t size)
{
   return AioMgr_SetSize(SharedFileOf(file), size);
}

AioMgrError
SharedSync(AioMgrFile *file)
{
   AioMgrFile *target = SharedFileOf(file);
   return target->ops->sync(target);
}

bool
SharedQueryState(AioMgrFile *file)
{
   return AioMgr_QueryState(SharedFileOf(file));
}

void
SharedSetHint(AioMgrFile *file, bool flag)
{
   AioMgr_SetHint(SharedFileOf(file), flag);
}

bool
SharedSupportsSize(AioMgrFile *file, uint64_t size)
{
   return AioMgr_SupportsSize(SharedFileOf(file), size);
}

AioMgrError
SharedExtraOp1(AioMgrFile *file, uintptr_t word)
{
   return AioMgr_ExtraOp1(SharedFileOf(file), word);
}

AioMgrError
SharedExtraOp2(AioMgrFile *file, uintptr_t word1, uintptr_t word2)
{
   return AioMgr_ExtraOp2(SharedFileOf(file), word1, word2);
}

/* The file slots of a shared record: each passes the call to the file it shares. */
const AioMgrOps aioMgrSharedOps = {
   "Shared",          nullptr,        nullptr,       nullptr,          nullptr,
   SharedClose,       SharedQueue,    SharedIoctl,   SharedReserved,   SharedWait,
   SharedGetSize,     SharedSetSize,  SharedSync,    SharedQueryState, SharedSetHint,
   nullptr,           SharedSupportsSize, SharedExtraOp1, SharedExtraOp2,
};

AioMgrFile *
NewSharedRecord(AioMgrSharedTarget *target)
{
   AioMgrFile *f = static_cast<AioMgrFile *>(
      MEM_CALLOC_OR_DIE(1, sizeof(AioMgrFile) + sizeof(AioMgrSharedTarget *)));
   f->size = sizeof(AioMgrFile) + sizeof(AioMgrSharedTarget *);
   f->one = 1;
   f->priv = f + 1;
   f->ops = &aioMgrSharedOps;
   *static_cast<AioMgrSharedTarget **>(f->priv) = target;
   return f;
}

}  // namespace

AioMgrFile *
AioMgr_Share(AioMgrFile *file)
{
   ASSERT(file != nullptr);
   if (file->ops == &aioMgrSharedOps) {
      SharedTargetOf(file)->refs.fetch_add(1);
      return NewSharedRecord(SharedTargetOf(file));
   }
   AioMgrSharedTarget *t = new AioMgrSharedTarget{file, {1}};
   return NewSharedRecord(t);
}

AioMgrError
AioMgr_Queue(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite,
             uint64_t offset, uint64_t length, void *passThrough, AioMgrCompletionFn completion,
             void *clientData)
{
   ASSERT(file != nullptr);
   return file->ops->queue(file, entries, count, isWrite, offset, length, passThrough,
                           completion, clientData);
}

AioMgrError
AioMgr_IoctlEx(AioMgrFile *file, uint32_t code, const void *input, uint32_t inputLength,
               void *output, uint32_t outputLength, uint32_t *returned, uintptr_t extra1,
               uintptr_t extra2, uintptr_t extra3)
{
   ASSERT(file != nullptr);
   return file->ops->ioctl(file, code, input, inputLength, output, outputLength, returned,
                           extra1, extra2, extra3);
}

AioMgrError
AioMgr_Ioctl(AioMgrFile *file, uint32_t code, const void *input, uint32_t inputLength,
             void *output, uint32_t outputLength, uint32_t *returned)
{
   return AioMgr_IoctlEx(file, code, input, inputLength, output, outputLength, returned, 0, 0,
                         0);
}

AioMgrError
AioMgr_Wait(AioMgrFile *file, bool waitFlag, uint32_t *progress)
{
   ASSERT(file != nullptr);
   return file->ops->wait(file, waitFlag, progress);
}

AioMgrError
AioMgr_Sync(AioMgrFile *file)
{
   ASSERT(file != nullptr);
   uint32_t progress = 0;
   AioMgrError err = file->ops->wait(file, true, &progress);
   if (!AioMgr_IsSuccess(err)) {
      return err;
   }
   return file->ops->sync(file);
}

AioMgrError
AioMgr_GetSize(AioMgrFile *file, uint64_t *size)
{
   ASSERT(file != nullptr);
   return file->ops->getSize(file, size);
}

AioMgrError
AioMgr_SetSize(AioMgrFile *file, uint64_t size)
{
   ASSERT(file != nullptr);
   return file->ops->setSize(file, size);
}

bool
AioMgr_QueryState(AioMgrFile *file)
{
   ASSERT(file != nullptr);
   return file->ops->queryState(file);
}

void
AioMgr_SetHint(AioMgrFile *file, bool flag)
{
   ASSERT(file != nullptr);
   file->ops->setHint(file, flag);
}

bool
AioMgr_SupportsSize(AioMgrFile *file, uint64_t size)
{
   ASSERT(file != nullptr);
   return file->ops->supportsSize(file, size);
}

AioMgrError
AioMgr_ExtraOp1(AioMgrFile *file, uintptr_t word)
{
   if (file->ops->extraOp1 == nullptr) {
      return AioMgr_MakeError(AIOMGR_OTHER, AIOMGR_OTHER_NO_OPERATION);
   }
   return file->ops->extraOp1(file, word);
}

AioMgrError
AioMgr_ExtraOp2(AioMgrFile *file, uintptr_t word1, uintptr_t word2)
{
   if (file->ops->extraOp2 == nullptr) {
      return AioMgr_MakeError(AIOMGR_OTHER, AIOMGR_OTHER_NO_OPERATION);
   }
   return file->ops->extraOp2(file, word1, word2);
}
