/*
 * disk.h --
 *
 *    The disks of the running machine: one DiskDevice per present IDE or
 *    SCSI slot, the chain open with the recovery a running machine needs,
 *    and the guest I/O path through request records on the disk library's
 *    asynchronous queue.
 *
 *    A request record:
 *
 *       (pool) --Disk_QueueIO--> queued in the disk library
 *       queued --Disk_IOComplete, kind 16, question "go on"--> queued again
 *                                  (same record, same serial)
 *       queued --Disk_IOComplete--> callback(code, data) --> (pool)
 *
 *    Queueing runs on the device's thread, completions on the disk
 *    library's workers; the serial counter and the ignore-permissions
 *    option are atomics, a device's record pool has its own lock.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devStatus.h"
#include "qor/disk/diskConsts.h"

struct KeySafeUserRing;
struct DiskLibCreateParams;
struct UserRecMutex;
struct DiskDevice;

/* The device's completion: (code DISK_IO_*, data). */
typedef void (*DiskIOCallback)(int code, void *data);

/* One guest request in flight; taken from the device's pool. */
struct DiskIORequest {
   DiskDevice *disk;
   AioMgrRequest *desc;              /* the copy below, with its entries */
   AioMgrIovec *heapEntries;         /* more than 256 entries, else NULL */
   UserRecMutex *lock;               /* held around the callback, or NULL */
   DiskIOCallback callback;
   void *callbackData;
   uint8_t ignorePermissionsOnce;
   uint64_t serial;
   uint64_t queuedUs;                /* the extra value of trace event 42 */
   /* The descriptor copy; its inline room holds 256 entries. */
   AioMgrRequest copy;
   AioMgrIovec inlineRoom[DISK_IO_INLINE_ENTRIES - 1];
};

/* A device's request pool (the disk library's pool has no lock of its own). */
struct DiskIOPool {
   std::mutex lock;
   ObjPool pool;
};


/* A device's paced completion: (device, value); the device's table is indexed by the request. */
typedef void (*DiskPaceCompleteFn)(DiskDevice *device, int32_t value);

/* The pacing of a device's request completions (diskPace.h). */
struct DiskPace {
   int32_t inFlight;
   uint64_t startUs;                 /* of the current request (the VM clock) */
   uint32_t workerIndex;             /* of the thread that started it */
   uint64_t minDeadlineUs;           /* no completion before */
   uint8_t asyncFlag;
   bool delayArmed;                  /* the completion-delay timer */
   uint64_t delayDeadlineUs;
   bool stalled;
   int32_t pendingState;             /* DISK_PACE_NONE, _WAITING, _REPLAY */
   int32_t pendingIndex;
   int32_t pendingValue;
   bool completionArmed;             /* the waiting completion's timer */
   uint64_t started;                 /* requests started */
   const DiskPaceCompleteFn *table;  /* the device's completion functions */
   int32_t tableSize;
};

/* A CD/DVD drive's host backing and drive state. */
struct DiskCdrom {
   char *fileName;                   /* the connected backing's name; owned */
   int fd;                           /* the open image file (when fileOpen) */
   bool fileOpen;
   bool connected;
   bool replayWhenCheckpointed;      /* replaying at the last phase 1 */
   uint8_t driveFields[3];           /* the drive state's checkpoint fields */
   uint16_t driveWord;
   uint8_t driveByte;
   uint32_t driveState;
   uint8_t driveFlag;
   char backingName[255];
   /* The drive emulation's callback after a connect (type) or disconnect (NULL). */
   void (*onConnect)(DiskDevice *device, const char *typeOrNull);
   /* The media tracking of a host drive backing (qor/disk/cdromPass.h); NULL until one connects. */
   struct CdromBacking *pass;
};

/* The running machine's record of one IDE or SCSI slot. */
struct DiskDevice {
   DeviceDesc desc;                  /* first: the registry's descriptor */
   char name[16];                    /* "ide%d:%d" or "scsi%d:%d" */
   uint32_t adapterKind;             /* DISK_ADAPTER_* */
   int controller;
   int unit;
   bool isCdrom;
   bool isOpen;
   DiskLibHandle *handle;
   char *openedFile;                 /* the redo log or the base disk; owned */
   uint32_t openFlags;               /* the flags it was opened with */
   int mode;                         /* DISK_MODE_* of the open */
   std::atomic<bool> removableOnError{false};
   std::atomic<bool> failWithoutAsking{false};
   DiskIOPool *pool;
   DevStatusEntry *status;
   uint32_t cylinders, heads, sectors;
   uint32_t biosCylinders, biosHeads, biosSectors;
   bool diskTypeFlag;
   char uuid[48];
   int32_t ideDelay;
   int32_t completionDelayMs;
   bool flushFlag;
   int32_t byNameValue;
   uint32_t streamedLinks;           /* > 0: a streamed disk (the read cache's link index) */
   std::mutex streamLock;
   std::vector<uint64_t> pendingStreamWrites;   /* serials, under streamLock */
   uint64_t completedStreamWrites;   /* under streamLock; reset by the prefetch pacing */
   bool streamWarm;                  /* under streamLock: the read cache passed 25 MiB */
   uint64_t cachedBytes;             /* under streamLock: at the last cache-usage tick */
   std::atomic<bool> prefetchRunning{false};   /* the prefetch's progress message is up */
   std::atomic<int> prefetchPercent{0};
   std::atomic<uint32_t> prefetchResult{0};    /* the finished copy's result */
   bool cacheTimerArmed;             /* main thread */
   bool paceTimerArmed;              /* main thread */
   uint32_t contentId;               /* stored at checkpoint phase 1 */
   bool contentIdStored;
   bool cdromOpen;
   DiskPace pace;
   DiskCdrom cdrom;
   /* While a consolidation combines the device's chain: the disk is opened through it. */
   struct SnapshotConsolidatePlan *combinePlan = nullptr;
   DiskDevice *next;                 /* the storage device list, newest first */
};

/* ---- Chain open ---- */

/*
 * Opens the chain whose top file is path with the recovery of a running
 * machine (messages, check and repair, a failing parent opened alone);
 * while this process is a migration source, a locked disk is retried.
 * Messages are appended to the pending list for the caller to post.
 */
DiskLibError Disk_OpenChain(const char *path, uint32_t flags, DiskLibHandle **handle);
/* One attempt with the recovery. */
DiskLibError Disk_OpenChecked(const char *path, uint32_t flags, DiskLibHandle **handle);

/* ---- Guest I/O ---- */

/* Builds a request record for desc and queues it; the disk library's result (3: queued). */
DiskLibError Disk_QueueIO(DiskDevice *disk, const AioMgrRequest *desc, UserRecMutex *lock,
                          DiskIOCallback callback, void *data);
/* The completion of every request (a disk library worker). */
void Disk_IOComplete(void *request, DiskLibError result);
/*
 * The locked-disk question for a request its disk's access mode refused:
 * true when the question took the request over. It is posted to the main
 * thread and the calling worker goes on at once (so a flush on the main
 * thread never waits for a worker that waits for the main thread); the
 * request is queued again or completed with its failure once the answer
 * is in, on the main thread. False when the disk fails such requests
 * without asking.
 */
bool Disk_AskLocked(DiskIORequest *request);

/* The device's pool: made when the device is defined, destroyed when it is freed. */
DiskIOPool *Disk_NewPool(void);
void Disk_FreePool(DiskIOPool *pool);

/* The process's request serial counter (the next serial to hand out). */
uint64_t Disk_PeekSerial(void);
void Disk_SetSerialForTest(uint64_t next);

/* ---- What the disk code needs of its neighbours (replaceable for tests) ---- */

/* A disk check report (needs repair, cannot repair, data lost, two counts). */
struct DiskCheckReport {
   bool needsRepair;
   bool cannotRepair;
   bool dataLost;
   uint64_t entries;                 /* table entries to rewrite or clear */
   uint64_t unreferenced;            /* grains nothing points at */
   void *opaque;                     /* the check's own state */
   /* What else the repair rewrites (the tables' counts above may be 0 then). */
   bool directoryWrong = false;      /* a grain directory does not list the grain tables */
   bool headerWrong = false;         /* a header field (compression, next free sector) */
   bool staleRedundant = false;      /* entries in a redundant area the extent does not use */
   uint64_t partialBytes = 0;        /* bytes past the last whole grain */
};

/*
 * The disk library calls this module makes. Filled by this module with
 * the library's own calls (diskServices.cpp), which the VM process keeps;
 * Disk_SetLibOps puts another in only for tests.
 */
struct DiskLibOps {
   DiskLibError (*open)(const char *path, uint32_t flags, const KeySafeUserRing *keys,
                        DiskLibHandle **handle);
   DiskLibError (*close)(DiskLibHandle *handle);
   DiskLibError (*getInfo)(DiskLibHandle *handle, DiskLibInfo **info);
   void (*freeInfo)(DiskLibInfo *info);
   DiskLibError (*check)(const char *path, const KeySafeUserRing *keys, DiskCheckReport **report);
   DiskLibError (*repair)(const char *path, const KeySafeUserRing *keys, DiskCheckReport *report);
   void (*freeReport)(DiskCheckReport *report);
   DiskLibError (*queueIO)(DiskLibHandle *handle, const AioMgrRequest *request, DiskLibIOFn fn,
                           void *data);
   DiskLibError (*createChild)(DiskLibHandle *parent, const DiskLibCreateParams *params);
   /* The flush of Disk_Flush: waits for the handle's queued requests, then syncs its files. */
   DiskLibError (*sync)(DiskLibHandle *handle);
};
/* Installs a table (NULL: the library's); returns the one it replaced. */
const DiskLibOps *Disk_SetLibOps(const DiskLibOps *ops);
const DiskLibOps *Disk_LibOps(void);

/* The consistency check and repair of the disk at path (its own link). */
DiskLibError Disk_Check(const char *path, const KeySafeUserRing *keys, DiskCheckReport **report);
DiskLibError Disk_Repair(const char *path, const KeySafeUserRing *keys, DiskCheckReport *report);
void Disk_FreeReport(DiskCheckReport *report);
/* The top link's content identifier. */
DiskLibError Disk_GetContentId(DiskLibHandle *handle, uint32_t *id);
/* A UNC path or a volume the platform reports remote; "\\.\PhysicalDrive" paths never are. */
bool Disk_IsNetworkPath(const char *path);

/* The sleeps of the locked-open retries (tests count them; NULL: the real sleep). */
void Disk_SetSleepHook(void (*sleepMs)(uint32_t ms));
void Disk_SleepMs(uint32_t ms);

/*
 * Settings the worker threads need, read on the main thread (device
 * definition; tests call it after changing them): the remove-on-error
 * setting and the trace level.
 */
void Disk_LoadSettings(void);

/*
 * Runs fn(data) on the main thread and waits for it: at once on the main
 * thread or when no main loop takes hand-offs; else through the hand-off
 * event that Disk_StartHandoff registers with the poll loop.
 */
void Disk_RunOnMain(void (*fn)(void *data), void *data);
/*
 * The same without waiting: fn(data) runs later on the main thread (at
 * once where Disk_RunOnMain would run it at once).
 */
void Disk_PostToMain(void (*fn)(void *data), void *data);
/* On the main thread: runs the jobs handed over so far (a device that goes away first). */
void Disk_RunPosted(void);
bool Disk_StartHandoff(void);
void Disk_StopHandoff(void);

