/*
 * ruxHandle.h --
 *
 *    The automation client's handles: the process-wide table that maps
 *    32-bit handle values to handle records, the records themselves, their
 *    shared lock blocks, reference counts and two-stage destruction; and
 *    two small concurrency utilities of the client, signals and worker
 *    threads.
 *
 *    A handle value holds the record's index in bits 0-19, the low four
 *    bits of the record's reuse generation in bits 20-23 and the module's
 *    tag word above; 0 (RUX_INVALID_HANDLE) is never valid, nor is any
 *    value whose index is 0.
 *
 *    States of a record, and the calls that move it:
 *
 *       free ----RuxHandle_Alloc----> live ----RuxHandle_Close----> closed
 *        ^                             |                              |
 *        |              last release (nobody in its lock), or         |
 *        |              last unlock with no reference left            |
 *        |                             v                              |
 *        +--RuxHandle_DestroyPending-- queued <-----------------------+
 *
 *    A closed record stays in memory: plain lookups refuse it, zombie
 *    lookups (type RUX_HANDLETYPE_NONE_OR_ZOMBIE or RUX_HANDLE_ZOMBIE_OK)
 *    find it. Destruction runs where the operation engine dispatches
 *    (RuxHandle_DestroyPending), after the record has left every lock.
 *
 *    Locks: one recursive table lock, taken briefly by allocation, lookup,
 *    the scans and the list operations; per record a lock block (recursive
 *    mutex and atomic user count) shared by a root record and the records
 *    created under it (a machine's devices and metadata, a copy's own).
 *
 *    Lock order, which every path keeps (a lock may be taken while only
 *    locks above it are held):
 *
 *       1. a team's working copy, then the team (a commit opens members)
 *       2. a host                    (an open finds or makes a VM under it)
 *       3. a machine's working copy  (link, commit, discard: then 5)
 *       4. a snapshot handle         (its getters refresh from its VM)
 *       5. a base: a VM handle, with its devices and metadata
 *       6. a job                     (takes no other record's lock)
 *       7. the operation engine's lock, then the table lock (innermost)
 *
 *    What keeps it:
 *    - References take no record lock (the count is atomic): a holder of
 *      one record's lock may add or drop a reference on any other handle.
 *      So an open holds the opened record's lock while it references its
 *      job, and the job, finishing with that record as its result, holds
 *      its own lock while the result references the record.
 *    - No event callback runs inside a record lock: an event fired on a
 *      thread that holds one is put off until that thread has left its
 *      last (RuxHandle_RunUnlocked, ruxEvent.cpp). So a job completing
 *      under its own lock never calls into a team or a working copy that
 *      waits on it (RuxTeamOnMemberOpened, a commit's sub-job), while the
 *      team or the copy may subscribe to the job under its own lock.
 *    - What would take a lock above one held is put off the same way: the
 *      replay of a deferred open (takes the host), the set-info step of a
 *      machine that is not running (the engine holds the VM, the step
 *      takes the snapshot first), the recording of a machine's XML file
 *      (a commit, copy before base, while the machine is held).
 *    - A record being made is not locked through its lock source (the
 *      handle value is atomic), and a copy being made is linked without
 *      its own lock: no other thread reaches either yet.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "misc/byteBuf.h"
#include "tamblor/ruxError.h"
#include "tamblor/ruxPropList.h"
#include "tamblor/ruxTypes.h"

struct Dictionary;
struct VmdbCtx;
struct RuxXmlDoc;

enum : RuxHandle {
   /*
    * The module tag or'd into every handle value until
    * RuxHandle_SetModuleTag sets another; no bit of the index or the
    * generation.
    */
   RUX_HANDLE_TAG = 0x5A000000,
};

/* The top byte given to handles made from now on. */
uint32_t RuxHandle_GetModuleTag(void);
/*
 * Makes id's top byte (the identifier a loader gave this library; its low
 * 24 bits must be 0) the tag of every handle made afterwards; an
 * identifier of 0 or 1 is refused with RUX_E_INVALID_ARG.
 */
RuxError RuxHandle_SetModuleTag(uint32_t id);

enum : uint32_t {
   RUX_HANDLE_CHUNK = 64,
   RUX_HANDLE_MAX_RECORDS = 0x100000,
   /* Or'd into a lookup's expected type: closed records are accepted too. */
   RUX_HANDLE_ZOMBIE_OK = 0x1000000,
};

/* Record flags. */
enum : uint32_t {
   RUX_HANDLEFLAG_CLOSED = 0x1,
   RUX_HANDLEFLAG_DESTROY_QUEUED = 0x2,
   RUX_HANDLEFLAG_STALE = 0x4,
   RUX_HANDLEFLAG_BEING_DELETED = 0x10,
   RUX_HANDLEFLAG_CALLER_VMDB_PATH = 0x20,
   RUX_HANDLEFLAG_ROOT = 0x40,
   RUX_HANDLEFLAG_NO_RELEASE_HOOK = 0x80,
   RUX_HANDLEFLAG_CONFIG_OWNED = 0x100,
   RUX_HANDLEFLAG_JOB_COMPLETED_POSTED = 0x200,
};

/* Kinds of path RuxClient_OpenVMFromPath compares. */
enum {
   RUX_PATHKIND_DOCUMENT = 1,
   RUX_PATHKIND_VMDB = 2,
   RUX_PATHKIND_CONFIG = 3,
};

/* The shared lock of a root record and the records created under it. */
struct RuxLockBlock {
   std::recursive_mutex section;
   std::atomic<int32_t> users{0};
};

/* A subscription to a handle's events. */
struct RuxEventCallback {
   int eventType;
   RuxEventProc callback;
   void *clientData;
   RuxEventCallback *next;
};

/* A queued event of a handle. */
struct RuxQueuedEvent {
   int eventType;
   RuxHandle info;
   RuxQueuedEvent *next;
};

/* An asynchronous operation waiting on a handle (the operation engine's). */
struct RuxDeferredOp;

struct RuxHandleRecord {
   std::atomic<RuxHandle> handle{0};
   std::atomic<int32_t> type{0};
   std::atomic<int32_t> refCount{0};
   void *typeData = nullptr;
   std::atomic<uint32_t> flags{0};
   RuxLockBlock *lockBlock = nullptr;
   std::atomic<int32_t> busyCount{0};
   RuxXmlDoc *xmlDoc = nullptr;
   uintptr_t xmlContext = 0;
   char *vmdbPath = nullptr;
   VmdbCtx *vmdbReadCtx = nullptr;
   VmdbCtx *vmdbWriteCtx = nullptr;
   char *typeText = nullptr;
   ItemArray pendingIntIds{};      /* 4-byte items, index for index with the values */
   ItemArray pendingIntValues{};
   const RuxTypeOps *ops = nullptr;
   const RuxPropertyDesc *propertyDescs = nullptr;
   int64_t userContext = 0;
   RuxHandleRecord *parent = nullptr;
   RuxHandle ownerHost = 0;
   uint8_t isWorkingCopy = 0;
   int32_t editState = 0;
   uint8_t editDirty = 0;
   RuxHandle commitSubJob = 0;
   RuxHandle commitJob = 0;
   RuxHandleRecord *base = nullptr;
   RuxHandleRecord *workingCopy = nullptr;
   RuxEventCallback *eventCallbacks = nullptr;
   std::atomic<int32_t> pendingEvents{0};
   RuxHandle furtherHandle = 0;
   uint32_t ownListMask = 0;
   RuxPropList properties{nullptr};
   char *configPath = nullptr;
   Dictionary *configDict = nullptr;
   uintptr_t vmdbCallbackId = 0;
   RuxQueuedEvent *eventHead = nullptr;
   RuxQueuedEvent *eventTail = nullptr;
   bool deliveringEvents = false;   /* a thread delivers the queue; the record's lock */
   RuxHandle metadataContainer = 0;
   RuxDeferredOp *deferredOps = nullptr;
   RuxHandleRecord *freeLink = nullptr;
   int32_t sharedEdit = 0;
   int32_t generation = 0;
};

/*
 * What the layers above the table supply (the operation engine, XML
 * documents, jobs, hosts); a hook left empty does nothing. Set once at
 * client start-up, before handles are made.
 */
struct RuxHandleHooks {
   /* Wakes the operation engine so that it runs RuxHandle_DestroyPending. */
   void (*wakeEngine)(void);
   void (*documentAddRef)(RuxXmlDoc *doc);
   void (*documentRelease)(RuxXmlDoc *doc);
   /* The path of a document (not owned by the caller), or NULL. */
   const char *(*documentPath)(RuxXmlDoc *doc);
   /* Runs the deferred operations of a record that matches the mask. */
   void (*runDeferred)(RuxHandleRecord *record, uint32_t mask);
   /* The job a host record's data keeps, with a reference, or 0. */
   RuxHandle (*hostJob)(RuxHandleRecord *host);
   /* Counts one finished operation on a job. */
   void (*jobOperationDone)(RuxHandle job);
   /* Frees a root record's VMDB context. */
   void (*freeVmdbCtx)(VmdbCtx *ctx);
   /* The host's options (RUX_HOSTOPTION_*). */
   uint32_t (*hostOptions)(RuxHandleRecord *host);
};
void RuxHandle_SetHooks(const RuxHandleHooks *hooks);

enum : uint32_t { RUX_HOSTOPTION_NEVER_USE_SYMLINKS = 0x800 };

/*
 * Sets up an empty table (part of RuxClient_InitTypes); 0. A table that
 * holds records keeps them. RuxHandle_Alloc sets the table up itself when
 * nothing has yet, so a handle can be made before the client starts.
 */
RuxError RuxHandleTable_Init(void);
/* Whether the table has been set up. */
bool RuxHandleTable_IsReady(void);
/* Number of records handed out and not yet returned to the free list. */
uint32_t RuxHandleTable_LiveCount(void);
/* Total number of records (64 per chunk). */
uint32_t RuxHandleTable_Capacity(void);
/* Appends one chunk of 64 records; the table lock is held. Stops the process past the limit. */
void RuxHandleTable_Grow(void);

/*
 * A new record of the type with one reference, or NULL (logged) when no
 * record can be had. With a lock source the record shares the source's
 * lock block and has it as parent (its handle written to *outParent when
 * given); without, it is a root record with a block of its own. The
 * document, when given, gets a reference.
 */
RuxHandleRecord *RuxHandle_Alloc(int32_t type, RuxXmlDoc *doc, RuxHandleRecord *lockSource,
                                 RuxHandle *outParent);

/*
 * The record of a handle, or NULL; no reference is taken. expected 0 is
 * any type, RUX_HANDLETYPE_NONE_OR_ZOMBIE any type closed or not, and
 * RUX_HANDLE_ZOMBIE_OK may be or'd into a type. With outData the record
 * must have type data, which is given there. A stale handle value is
 * always logged; other refusals only when the client is verbose.
 */
RuxHandleRecord *RuxHandle_Lookup(RuxHandle handle, int32_t expected, void **outData);

/* Enters the record's lock and counts the caller busy. */
void RuxHandle_Lock(RuxHandleRecord *record);
/*
 * Uncounts and leaves; a record left with no reference and nobody busy is
 * queued. The thread's last record unlock runs the calls it put off.
 */
void RuxHandle_Unlock(RuxHandleRecord *record);

/* Whether the calling thread is inside any record's lock. */
bool RuxHandle_HoldsAnyLock(void);
/*
 * Runs fn(arg) at once when the calling thread holds no record lock, else
 * right after its last record lock is left; the calls a thread puts off
 * run in the order they were put off, on that thread. For what must not
 * run under a record lock: event callbacks, and steps that lock records
 * in the order below.
 */
void RuxHandle_RunUnlocked(void (*fn)(void *arg), void *arg);
/*
 * Runs the calls the calling thread has put off now, under whatever
 * record locks it still holds: for a thread about to block on what one of
 * them may finish (a job's completion), where waiting would never end.
 */
void RuxHandle_RunPutOff(void);

/* Adds a reference (closed handles too); 0 is ignored. */
/*
 * Drops a reference; the last one queues the record's destruction unless
 * a thread is inside its lock (that thread's unlock queues it). A handle
 * whose owner host is closed is left alone. Invalid handles are logged
 * with the caller's file and line.
 */
void RuxHandle_ReleaseEx(RuxHandle handle, const char *file, int line);
#define RUX_RELEASE_HANDLE(h) RuxHandle_ReleaseEx((h), RuxUtil_BaseName(__FILE__), __LINE__)

/* True when the handle is invalid or closed. */
bool RuxHandle_IsClosed(RuxHandle handle);
/* Marks the record closed, frees its type data and cuts its working-copy links. */
void RuxHandle_Close(RuxHandle handle);

/* Queues the record for destruction once. */
void RuxHandle_QueueDestroy(RuxHandleRecord *record);
/* Queues it marked so that the type's release hook does not run. */
void RuxHandle_QueueDestroyNoHook(RuxHandleRecord *record);
/*
 * Queues, without the release hook, every record of host that its last
 * release left waiting for an event of the host (a machine waiting for its
 * tree to go): once the host is gone that event never comes.
 */
void RuxHandle_QueueReleasedOf(RuxHandle host);
/* Destroys every queued record (the operation engine's dispatcher calls it). */
void RuxHandle_DestroyPending(void);

/*
 * The first live, referenced record of the type that is no working copy
 * and for which the predicate holds, with a reference added; the last
 * predicate result.
 */
typedef bool (*RuxHandlePredicate)(RuxHandleRecord *record, void *arg);
bool RuxHandle_FindFirst(int32_t type, RuxHandlePredicate predicate, void *arg,
                         RuxHandleRecord **out);

/* A VM record of that configuration path (see the .cpp), without a reference; or NULL. */
RuxHandleRecord *RuxHandle_FindVMRecordByPath(RuxHandle host, const char *path, int kind,
                                              int32_t type, bool reusableOnly);

/*
 * Finds a live handle of the type whose path of the kind (document,
 * VMDB, configuration) is the given one: true with the handle, and a
 * reference added, in *out.
 */
bool RuxClient_OpenVMFromPath(RuxHandle host, const char *path, int kind, int32_t type,
                              RuxHandle *out);

/* The path of the record's XML document (its base's, for a working copy). */
const char *RuxHandle_GetDocumentPath(RuxHandleRecord *record);

/* Loads the configuration file into the record's dictionary. */
RuxError RuxHandle_LoadConfig(RuxHandleRecord *record);

/* ---- Signals: an automatic-reset event. ---- */
struct RuxSignal {
   bool created;
   uint32_t event;
};
bool RuxSignal_Init(RuxSignal *signal);
void RuxSignal_Destroy(RuxSignal *signal);
void RuxSignal_Set(RuxSignal *signal);
/* Whether it was set; the answer consumes the signal. */
bool RuxSignal_IsSet(RuxSignal *signal);
void RuxSignal_Wait(RuxSignal *signal);

/* ---- Worker threads ---- */
struct RuxThread;
typedef void (*RuxThreadBody)(RuxThread *thread);
struct RuxThread {
   std::atomic<uint32_t> threadId;
   uint32_t threadHandle;
   RuxThreadBody body;
   std::atomic<bool> stop;
   void *clientData;
   std::atomic<int> life;   /* who frees the record: see ruxHandle.cpp */
};

/* Starts body (thread) on a new thread; NULL (logged) when it cannot be made. */
RuxThread *RuxThread_Start(RuxThreadBody body, void *clientData);
/*
 * Asks the thread to stop and waits up to 30 s for its body to return. A
 * thread that does not end is logged and left to end by itself; its
 * record is freed by the thread when its body returns, never while it
 * runs. The caller no longer uses the record.
 */
void RuxThread_Stop(RuxThread *thread);
/* Gives up the record without waiting (freed when the body has returned). */
void RuxThread_Free(RuxThread *thread);
bool RuxThread_IsCurrent(const RuxThread *thread);
