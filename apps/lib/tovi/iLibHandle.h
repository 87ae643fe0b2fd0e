/*
 * iLibHandle.h --
 *
 *    Library handles and the objects behind them: every debuggee process
 *    and thread is an object in the development environment's process,
 *    and wherever Win32 gives the debugger a process or thread handle the
 *    library gives a library handle, the handle of a real unnamed
 *    manual-reset event, which the debugger may duplicate, wait on and
 *    close like any handle. The handle table maps each library handle to
 *    its object and the object's reference operations.
 *
 *    Lock order: the handle table's recursive lock first, then the thread
 *    or the process module's lock (the process lock may be held while the
 *    thread lock is taken). Reference counts change only under their
 *    module's lock. The objects' other fields are the replacements' (on the
 *    debugger's thread), read and written without locks.
 */

#pragma once

#include <cstdint>

#include "platform/platDebugTypes.h"
#include "platform/platEvent.h"

typedef void *(*ILibGetRefFn)(void *object);
typedef void (*ILibPutFn)(void *object);

/* ---- The handle table ---- */

/* Creates the table and its lock (once; the library's open calls it). */
void ILibHandle_Init(void);

/*
 * A new library handle for object: a reference taken through getRef, a
 * new event, a record in the table. 0 (no handle, never -1, which is the
 * current-process pseudo-handle) for a NULL argument or when no event can
 * be made ("Can't create a new TOVI handle."; the reference is put back).
 */
PlatHandle ILibHandle_New(void *object, ILibGetRefFn getRef, ILibPutFn put);

/* FALSE for the pseudo-handles; else whether the table holds handle. */
bool ILibHandle_IsValid(PlatHandle handle);

/* The object of a library handle, or NULL (also for -1). */
void *ILibHandle_GetObject(PlatHandle handle);

/*
 * A new library handle for the object of handle (a new reference, the
 * event duplicated), or 0 when handle is no library handle or the event
 * cannot be duplicated ("Can't duplicate a handle, handle leak?").
 */
PlatHandle ILibHandle_Duplicate(PlatHandle handle);

/* Closes the event of a library handle and removes its record (putting the object). */
void ILibHandle_Close(PlatHandle handle);

/* SetEvent / ResetEvent of a library handle; FALSE for any other handle. */
bool ILibHandleSetOrReset(bool set, PlatHandle handle);
bool ILibHandle_Set(PlatHandle handle);

/* The first object for which test(object, data) is TRUE, bucket by bucket; NULL when none. */
void *ILibHandle_ForEachObject(bool (*test)(void *object, void *data), void *data);

/*
 * Removes every record, putting every object, and closes their events, so
 * that a session leaves none behind.
 */
void ILibHandle_Reset(void);

/* Test hook: the event maker of ILibHandle_New (NULL: PlatEvent_Create). */
typedef PlatHandle (*ILibHandleEventFn)(bool manualReset, bool initialState, const char *name);
void ILibHandle_SetEventMaker(ILibHandleEventFn maker);

/* ---- Threads ---- */

constexpr uint32_t ILIB_THREAD_MAGIC = 0xECFA8913u;
constexpr uint32_t ILIB_STILL_ACTIVE = 259;

struct ILibThread {
   uint32_t magic;
   uint32_t id;              /* the id the debugger sees */
   uint32_t nativeId;        /* the id the core reports */
   uint64_t dr[4];           /* DR0 to DR3 as the debugger last set them */
   uint64_t dr6;
   uint64_t dr7;
   bool breakpointRewind;
   bool singleStep;
   PlatHandle handle;        /* the object's own library handle; -1 once exited */
   PlatHandle eventHandle;   /* given in its CREATE_THREAD_DEBUG_EVENT */
   uint32_t suspendCount;    /* 0 to 127 */
   uint32_t exitCode;        /* 0, 259 once its creation was delivered, then the exit code */
   int32_t refCount;
   uint32_t tebAddress;      /* thread environment block (TLS base of its creation event) */
   uint32_t stackBase;
   uint32_t stackLimit;
};

void ILibThread_Init(void);
ILibThread *ILibThread_New(uint32_t threadId);
PlatHandle ILibThread_NewHandle(ILibThread *thread);
void *ILibThread_GetRef(void *thread);
/* With the thread module's lock held by the caller. */
void ILibThreadPut(ILibThread *thread);
void ILibThread_Put(void *thread);
ILibThread *ILibThread_Get(PlatHandle handle);
ILibThread *ILibThread_LookupById(uint32_t id);
ILibThread *ILibThread_LookupByNativeId(uint32_t nativeId);
ILibThread *ILibThread_LookupByStackPage(bool useBase, uint32_t address);
void ILibThread_MarkExited(ILibThread *thread, uint32_t exitCode);

/*
 * Reads a debuggee's memory (the Win32 view's read, which may take the
 * guest live): the bytes read, or -1.
 */
typedef int32_t (*ILibReadMemoryFn)(uint32_t address, void *buffer, uint32_t length);
/* Fills the stack base and limit of one object when it is a thread; never stops a visit. */
bool ILibUtilPopulateStackAddresses(void *object, void *read);
/* TRUE when every thread's environment block could be read; every other thread is filled. */
bool ILibThread_PopulateAllStacks(ILibReadMemoryFn read);

/* ---- Processes ---- */

constexpr uint32_t ILIB_PROCESS_MAGIC = 0xFDDA0258u;

enum ILibProcessState : uint32_t {
   ILIB_PROCESS_CREATED = 0,
   ILIB_PROCESS_STARTED = 1,
   ILIB_PROCESS_AT_BEGINNING = 2,
   ILIB_PROCESS_RUNNING = 3,
   ILIB_PROCESS_AT_END = 4,
   ILIB_PROCESS_TERMINATED = 5,
};

struct ILibProcess {
   uint32_t magic;
   char *name;               /* own copy of the program's file name */
   uint32_t id;
   uint32_t nativeId;        /* 0 until the core reports the creation */
   ILibThread *mainThread;
   PlatHandle handle;        /* the object's own library handle; -1 once exited */
   PlatHandle eventProcessHandle;   /* given in its CREATE_PROCESS_DEBUG_EVENT */
   PlatHandle eventThreadHandle;
   uint32_t exitCode;
   int32_t refCount;
   uint32_t state;
   bool wow64;
   uint32_t startAddress;
};

void ILibProcess_Init(void);
ILibProcess *ILibProcess_New(const char *programName, uint32_t processId, uint32_t threadId);
PlatHandle ILibProcess_NewHandle(ILibProcess *process);
void *ILibProcess_GetRef(void *process);
void ILibProcess_Put(void *process);
ILibProcess *ILibProcess_Get(PlatHandle handle);
ILibProcess *ILibProcess_LookupById(uint32_t processId);
void ILibProcess_MarkExited(ILibProcess *process, uint32_t exitCode);
/* Frees the record of a process whose count reached zero (the end of the debug session). */
void ILibProcess_Free(ILibProcess *process);

/* The library's WOW64 flag, copied into every new process object. */
void ILibProcess_SetWow64(bool wow64);

/* The process handler set of the state tracker; its object is {process, exit code}. */
struct ILibProcessTracked {
   ILibProcess *process;
   uint32_t exitCode;
};
ILibProcessTracked *ILibProcessHandler_New(ILibProcess *current);
void ILibProcessHandler_Free(ILibProcessTracked *tracked);
bool ILibProcessHandler_Match(const DEBUG_EVENT *tracked, const DEBUG_EVENT *incoming);
void ILibProcessHandler_Update(ILibProcessTracked *tracked, const DEBUG_EVENT *incoming);
int ILibProcessHandler_TranslateOpen(const DEBUG_EVENT *tracked, ILibProcessTracked *object,
                                     DEBUG_EVENT *out);
int ILibProcessHandler_TranslateClose(const DEBUG_EVENT *tracked, ILibProcessTracked *object,
                                      DEBUG_EVENT *out);
