/*
 * traceWrappers.cpp --
 *
 *    The wrappers of the traced file operations and their interception.
 *    Every wrapper takes the operation's arguments, times the underlying
 *    call with the microsecond clock and, when the recorder runs and the
 *    calling thread's switch was on, files a record; it returns the
 *    operation's result unchanged. No lock is taken here.
 *
 *    Families and the operations that fill them (the file layer's table,
 *    file/fileTrace.h, and the run-time library wrappers' table,
 *    misc/posixTrace.h):
 *
 *       open a descriptor record       FileIO_Create, FileIO_Open
 *       close a descriptor record      FileIO_CloseDescriptor
 *       open a stream by path          Win32Posix_Fopen
 *       close a stream                 Win32Posix_Fclose
 *       stream from a descriptor       Win32Posix_Fdopen ("fd:" and 8 digits)
 *       64-bit query of a descriptor   Win32Posix_FileLength64 ("fd64:" and 8 digits)
 *       open a numeric descriptor      Win32Posix_Open
 *       close a numeric descriptor     Win32Posix_Close
 *       duplicate a descriptor         Win32Posix_Dup
 *       duplicate onto a descriptor    Win32Posix_Dup2
 *       open by path and one argument  Win32Posix_Creat
 *       lock a path (a token)          FileLock_Lock
 *       unlock (path, token)           FileLock_Unlock
 *       path predicates                File_PathExists, File_IsDir,
 *                                      File_IsCharacterDevice, File_IsRemote
 *       path operations with a second  Win32Posix_Stat, Win32Posix_Rename,
 *       argument                       Win32U_Access
 *       path operations with a status  File_DeletePath, Win32Posix_Unlink
 *       one-byte result, non-zero OK   File_MakeDirectory, File_EnsureDirectory,
 *                                      File_CreateDirHierarchy
 *       64-bit result                  File_GetSizeByName
 *
 *    The file layer has no register-only call and no operations of the
 *    always-successful, zero-means-success one-byte and 0-or-1 families.
 */
#include "qor/trace/traceInt.h"
#include "qor/trace/trace.h"

#include "file/fileLock.h"
#include "file/fileTrace.h"
#include "misc/win32uPosix.h"
#include "misc/posixTrace.h"
#include "misc/hostinfo.h"

#include <cstdlib>

static FileTraceOps traceUnderlying;
static PosixTraceOps tracePosixUnderlying;

/* The switch starts on in every thread. */
static thread_local bool traceSwitch = true;

bool
TraceGetSwitch(void)
{
   return traceSwitch;
}

void
TraceSetSwitch(bool on)
{
   traceSwitch = on;
}

/* One traced call: the switch it found and the clock around the call. */
struct TraceCall {
   bool record;      /* the switch was on while the recorder ran */
   bool restore;     /* the switch was changed and must be set back */
   uint64_t start;
   uint64_t end;
};

static inline void
TraceCallBegin(TraceCall *call)
{
   call->record = false;
   call->restore = false;
   if (traceState.running.load(std::memory_order_relaxed)) {
      call->record = TraceGetSwitch();
      call->restore = true;
      if (!traceState.nested) {
         TraceSetSwitch(false);
      }
   }
   call->start = Hostinfo_TimerUs();
}

/* True when the call is to be recorded. */
static inline bool
TraceCallEnd(TraceCall *call)
{
   call->end = Hostinfo_TimerUs();
   if (call->restore) {
      TraceSetSwitch(call->record);
   }
   return call->record;
}

static inline uint32_t
TraceObjectOf(const void *object)
{
   return (uint32_t)(uintptr_t)object;
}

/* Files a close-type call under the name its object was opened under. */
static void
TraceRecordClose(const void *object, bool success, const char *operation, const TraceCall &call,
                 int32_t result, uint32_t sequence)
{
   char *name = TraceTakeOpenObject(object);
   Trace_AddRecord(name != nullptr ? name : Trace_UnregisteredName, success, operation,
                   call.start, call.end - call.start, TraceObjectOf(object), result, sequence);
   free(name);
}

/* Files an open-type call and registers what it opened under the path. */
static void
TraceRecordOpen(const char *path, bool success, const char *operation, const TraceCall &call,
                const void *object, int32_t result)
{
   uint32_t sequence = TraceNextSequence();
   Trace_AddRecord(path, success, operation, call.start, call.end - call.start,
                   TraceObjectOf(object), result, sequence);
   if (success) {
      Trace_RegisterObject(path, object, sequence);
   }
}

/* ---- Descriptor records ---- */

static FileIOResult
TraceFileIOCreate(FileIODescriptor *fd, const char *path, uint32_t flags, FileIOOpenAction action,
                  int mode)
{
   TraceCall call;
   TraceCallBegin(&call);
   FileIOResult result = traceUnderlying.ioCreate(fd, path, flags, action, mode);
   if (TraceCallEnd(&call)) {
      TraceRecordOpen(path, result == FILEIO_SUCCESS, "FileIO_Create", call, fd, (int32_t)result);
   }
   return result;
}

static FileIOResult
TraceFileIOOpen(FileIODescriptor *fd, const char *path, uint32_t flags, FileIOOpenAction action)
{
   TraceCall call;
   TraceCallBegin(&call);
   FileIOResult result = traceUnderlying.ioOpen(fd, path, flags, action);
   if (TraceCallEnd(&call)) {
      TraceRecordOpen(path, result == FILEIO_SUCCESS, "FileIO_Open", call, fd, (int32_t)result);
   }
   return result;
}

static bool
TraceFileIOClose(FileIODescriptor *fd)
{
   TraceCall call;
   TraceCallBegin(&call);
   bool failed = traceUnderlying.ioClose(fd);
   if (TraceCallEnd(&call)) {
      TraceRecordClose(fd, !failed, "FileIO_CloseDescriptor", call, failed ? 1 : 0,
                       TraceNextSequence());
   }
   return failed;
}

/* ---- File locks ---- */

static void *
TraceFileLockLock(const char *path, bool readOnly, uint32_t maxWaitMs, int *err)
{
   TraceCall call;
   TraceCallBegin(&call);
   void *token = traceUnderlying.lockLock(path, readOnly, maxWaitMs, err);
   if (TraceCallEnd(&call)) {
      TraceRecordOpen(path, token != nullptr || err == nullptr, "FileLock_Lock", call, token,
                      (int32_t)(uintptr_t)token);
   }
   return token;
}

static int
TraceFileLockUnlock(const char *path, void *token)
{
   TraceCall call;
   TraceCallBegin(&call);
   int result = traceUnderlying.lockUnlock(path, token);
   if (TraceCallEnd(&call)) {
      TraceRecordClose(token, result == 0, "FileLock_Unlock", call, result, TraceNextSequence());
   }
   return result;
}

/* ---- Path operations ---- */

/* Files a call on a path. */
static void
TraceRecordPath(const char *path, bool success, const char *operation, const TraceCall &call,
                int32_t result)
{
   Trace_AddRecord(path, success, operation, call.start, call.end - call.start, (uint32_t)result,
                   result, TraceNextSequence());
}

static bool
TraceFilePathExists(const char *path)
{
   TraceCall call;
   TraceCallBegin(&call);
   bool result = traceUnderlying.pathExists(path);
   if (TraceCallEnd(&call)) {
      TraceRecordPath(path, true, "File_PathExists", call, result);
   }
   return result;
}

static bool
TraceFileIsDir(const char *path)
{
   TraceCall call;
   TraceCallBegin(&call);
   bool result = traceUnderlying.isDir(path);
   if (TraceCallEnd(&call)) {
      TraceRecordPath(path, true, "File_IsDir", call, result);
   }
   return result;
}

static int
TraceFileDeletePath(const char *path)
{
   TraceCall call;
   TraceCallBegin(&call);
   int result = traceUnderlying.deletePath(path);
   if (TraceCallEnd(&call)) {
      TraceRecordPath(path, result == 0, "File_DeletePath", call, result);
   }
   return result;
}

static bool
TraceFileMakeDirectory(const char *path)
{
   TraceCall call;
   TraceCallBegin(&call);
   bool result = traceUnderlying.makeDirectory(path);
   if (TraceCallEnd(&call)) {
      TraceRecordPath(path, result, "File_MakeDirectory", call, result);
   }
   return result;
}

static bool
TraceFileIsCharacterDevice(const char *path)
{
   TraceCall call;
   TraceCallBegin(&call);
   bool result = traceUnderlying.isCharacterDevice(path);
   if (TraceCallEnd(&call)) {
      TraceRecordPath(path, true, "File_IsCharacterDevice", call, result);
   }
   return result;
}

static bool
TraceFileIsRemote(const char *path)
{
   TraceCall call;
   TraceCallBegin(&call);
   bool result = traceUnderlying.isRemote(path);
   if (TraceCallEnd(&call)) {
      TraceRecordPath(path, true, "File_IsRemote", call, result);
   }
   return result;
}

static bool
TraceFileEnsureDirectory(const char *path)
{
   TraceCall call;
   TraceCallBegin(&call);
   bool result = traceUnderlying.ensureDirectory(path);
   if (TraceCallEnd(&call)) {
      TraceRecordPath(path, result, "File_EnsureDirectory", call, result);
   }
   return result;
}

static bool
TraceFileCreateDirHierarchy(const char *path)
{
   TraceCall call;
   TraceCallBegin(&call);
   bool result = traceUnderlying.createDirHierarchy(path);
   if (TraceCallEnd(&call)) {
      TraceRecordPath(path, result, "File_CreateDirHierarchy", call, result);
   }
   return result;
}

static int64_t
TraceFileGetSizeByName(const char *path)
{
   TraceCall call;
   TraceCallBegin(&call);
   int64_t result = traceUnderlying.getSizeByName(path);
   if (TraceCallEnd(&call)) {
      TraceRecordPath(path, result != -1, "File_GetSizeByName", call, (int32_t)result);
   }
   return result;
}

/* ---- Numeric descriptors and streams ---- */

/* A numeric descriptor as a key of the open-object table. */
static inline const void *
TraceDescriptorKey(int fd)
{
   return reinterpret_cast<const void *>((intptr_t)fd);
}

/*
 * The name of an object known only by a number: prefix and the number as
 * 8 hexadecimal digits, built by hand (no formatting on the traced path).
 */
static void
TraceNumberName(char *out, const char *prefix, uint32_t value)
{
   static const char digits[] = "0123456789abcdef";
   while (*prefix != '\0') {
      *out++ = *prefix++;
   }
   for (int shift = 28; shift >= 0; shift -= 4) {
      *out++ = digits[(value >> shift) & 0xF];
   }
   *out = '\0';
}

/*
 * A duplicated descriptor inherits its source's name: the source is
 * registered again under its name and sequence number, the copy under the
 * same name with sequence number 0. Nothing is recorded.
 */
static void
TraceRegisterDuplicate(int source, int copy)
{
   uint32_t sequence = 0;
   char *name = TracePeekOpenObject(TraceDescriptorKey(source), &sequence);
   if (name != nullptr) {
      Trace_RegisterObject(name, TraceDescriptorKey(source), sequence);
      Trace_RegisterObject(name, TraceDescriptorKey(copy), 0);
      free(name);
   }
}

static int
TracePosixOpen(const char *path, int flags, int mode)
{
   TraceCall call;
   TraceCallBegin(&call);
   int fd = tracePosixUnderlying.open(path, flags, (flags & 0x100) != 0 ? mode : 0);
   if (TraceCallEnd(&call)) {
      TraceRecordOpen(path, fd >= 0, "Win32Posix_Open", call, TraceDescriptorKey(fd), fd);
   }
   return fd;
}

static int
TracePosixCreat(const char *path, int mode)
{
   TraceCall call;
   TraceCallBegin(&call);
   int fd = tracePosixUnderlying.creat(path, mode);
   if (TraceCallEnd(&call)) {
      TraceRecordOpen(path, fd >= 0, "Win32Posix_Creat", call, TraceDescriptorKey(fd), fd);
   }
   return fd;
}

static int
TracePosixClose(int fd)
{
   TraceCall call;
   TraceCallBegin(&call);
   int result = tracePosixUnderlying.close(fd);
   if (TraceCallEnd(&call)) {
      TraceRecordClose(TraceDescriptorKey(fd), result == 0, "Win32Posix_Close", call, result,
                       TraceNextSequence());
   }
   return result;
}

static int
TracePosixDup(int fd)
{
   TraceCall call;
   TraceCallBegin(&call);
   int copy = tracePosixUnderlying.dup(fd);
   if (TraceCallEnd(&call) && copy >= 0) {
      TraceRegisterDuplicate(fd, copy);
   }
   return copy;
}

static int
TracePosixDup2(int fd, int target)
{
   TraceCall call;
   TraceCallBegin(&call);
   int result = tracePosixUnderlying.dup2(fd, target);
   if (TraceCallEnd(&call) && result >= 0) {
      TraceRegisterDuplicate(fd, target);
   }
   return result;
}

static int64_t
TracePosixFileLength(int fd)
{
   TraceCall call;
   TraceCallBegin(&call);
   int64_t result = tracePosixUnderlying.fileLength(fd);
   if (TraceCallEnd(&call)) {
      char name[16];
      TraceNumberName(name, "fd64:", (uint32_t)fd);
      Trace_AddRecord(name, result != -1, "Win32Posix_FileLength64", call.start,
                      call.end - call.start, (uint32_t)result, (int32_t)result,
                      TraceNextSequence());
   }
   return result;
}

static FILE *
TracePosixFopen(const char *path, const char *mode)
{
   TraceCall call;
   TraceCallBegin(&call);
   FILE *stream = tracePosixUnderlying.fopen(path, mode);
   if (TraceCallEnd(&call)) {
      TraceRecordOpen(path, stream != nullptr, "Win32Posix_Fopen", call, stream,
                      (int32_t)(uintptr_t)stream);
   }
   return stream;
}

static FILE *
TracePosixFdopen(int fd, const char *mode)
{
   TraceCall call;
   TraceCallBegin(&call);
   FILE *stream = tracePosixUnderlying.fdopen(fd, mode);
   if (TraceCallEnd(&call)) {
      char name[16];
      TraceNumberName(name, "fd:", (uint32_t)fd);
      TraceRecordOpen(name, stream != nullptr, "Win32Posix_Fdopen", call, stream,
                      (int32_t)(uintptr_t)stream);
   }
   return stream;
}

static int
TracePosixFclose(FILE *stream)
{
   TraceCall call;
   TraceCallBegin(&call);
   int result = tracePosixUnderlying.fclose(stream);
   if (TraceCallEnd(&call)) {
      TraceRecordClose(stream, result == 0, "Win32Posix_Fclose", call, result,
                       TraceNextSequence());
   }
   return result;
}

/* Files a path call whose object is its second argument. */
static void
TraceRecordPathArg(const char *path, int result, const char *operation, const TraceCall &call,
                   uint32_t object)
{
   Trace_AddRecord(path, result == 0, operation, call.start, call.end - call.start, object,
                   result, TraceNextSequence());
}

static int
TracePosixStat(const char *path, Win32PosixStat *st)
{
   TraceCall call;
   TraceCallBegin(&call);
   int result = tracePosixUnderlying.stat(path, st);
   if (TraceCallEnd(&call)) {
      TraceRecordPathArg(path, result, "Win32Posix_Stat", call, TraceObjectOf(st));
   }
   return result;
}

static int
TracePosixRename(const char *from, const char *to)
{
   TraceCall call;
   TraceCallBegin(&call);
   int result = tracePosixUnderlying.rename(from, to);
   if (TraceCallEnd(&call)) {
      TraceRecordPathArg(from, result, "Win32Posix_Rename", call, TraceObjectOf(to));
   }
   return result;
}

static int
TracePosixUnlink(const char *path)
{
   TraceCall call;
   TraceCallBegin(&call);
   int result = tracePosixUnderlying.unlink(path);
   if (TraceCallEnd(&call)) {
      TraceRecordPath(path, result == 0, "Win32Posix_Unlink", call, result);
   }
   return result;
}

static int
TracePosixAccess(const char *path, int mode)
{
   TraceCall call;
   TraceCallBegin(&call);
   int result = tracePosixUnderlying.access(path, mode);
   if (TraceCallEnd(&call)) {
      TraceRecordPathArg(path, result, "Win32U_Access", call, (uint32_t)mode);
   }
   return result;
}

/* ---- Interception ---- */

static const FileTraceOps traceWrappers = {
   TraceFileIOCreate,          TraceFileIOOpen,          TraceFileIOClose,
   TraceFileLockLock,          TraceFileLockUnlock,      TraceFilePathExists,
   TraceFileIsDir,             TraceFileIsCharacterDevice, TraceFileIsRemote,
   TraceFileDeletePath,        TraceFileMakeDirectory,   TraceFileEnsureDirectory,
   TraceFileCreateDirHierarchy, TraceFileGetSizeByName,
};

static const PosixTraceOps tracePosixWrappers = {
   TracePosixOpen,  TracePosixCreat,  TracePosixClose,  TracePosixDup,
   TracePosixDup2,  TracePosixFileLength, TracePosixFopen, TracePosixFdopen,
   TracePosixFclose, TracePosixStat, TracePosixRename, TracePosixUnlink,
   TracePosixAccess,
};

/*
 * Both tables are installed together: the file layer's first, and when the
 * run-time wrappers' table refuses (installed by someone else already) the
 * recorder cannot run, so the file layer's table keeps the wrappers but
 * they record nothing until a start succeeds.
 */
bool
TraceInstall(void)
{
   /* The tables take one installation a process: a start after a stop finds ours in place. */
   static bool installed = FileTrace_Install(&traceWrappers, &traceUnderlying) &&
                           PosixTrace_Install(&tracePosixWrappers, &tracePosixUnderlying);
   return installed;
}
