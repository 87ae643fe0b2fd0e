/*
 * traceWrappers.cpp --
 *
 *    The wrappers of the traced file operations and their interception.
 *    Every wrapper takes the operation's arguments, times the underlying
 *    call with the microsecond clock and, when the recorder runs and the
 *    calling thread's switch was on, files a record; it returns the
 *    operation's result unchanged. No lock is taken here.
 *
 *    Families and the operations that fill them:
 *
 *       open a descriptor record       FileIO_Create, FileIO_Open
 *       close a descriptor record      FileIO_CloseDescriptor
 *       lock a path (a token)          FileLock_Lock
 *       unlock (path, token)           FileLock_Unlock
 *       path predicates                File_PathExists, File_IsDir
 *       path operations with a status  File_DeletePath
 *       one-byte result, non-zero OK   File_MakeDirectory
 */
#include "qor/traceInt.h"
#include "qor/trace.h"

#include "file/fileLock.h"
#include "file/fileTrace.h"
#include "misc/hostinfo.h"

#include <cstdlib>

static FileTraceOps traceUnderlying;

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

/* ---- Interception ---- */

static const FileTraceOps traceWrappers = {
   TraceFileIOCreate,  TraceFileIOOpen,     TraceFileIOClose,    TraceFileLockLock,
   TraceFileLockUnlock, TraceFilePathExists, TraceFileIsDir,     TraceFileDeletePath,
   TraceFileMakeDirectory,
};

bool
TraceInstall(void)
{
   return FileTrace_Install(&traceWrappers, &traceUnderlying);
}
