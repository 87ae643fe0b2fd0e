/*
 * viriInt.h --
 *
 *    What the files of the host services share: the context record, the
 *    peer records of its tables, and the functions of one file that the
 *    others call. Nothing outside lib/vmhostsvcs (and its launch tests in
 *    tests/authd) includes this header.
 *
 *    Locks: each of the three tables has its own recursive lock; every
 *    look-up, insertion, removal and flag change of an entry happens
 *    under it (VIRI_Shutdown marks the entries of all three under the
 *    managed-VM table's lock only). The worker lock guards the worker
 *    count. Everything else of the context is touched on the poll loop's
 *    thread only, or while creation and release run.
 */
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/atomic.h"
#include "sync/syncRecMutex.h"
#include "sync/syncWaitQ.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbHeapTree.h"
#include "vmhostsvcs/viriCmd.h"
#include "vmhostsvcs/vmhostsvcs.h"

struct Dictionary;
struct KeyLocatorState;
struct VmdbPoll;
struct VmdbQueryServer;
struct PlatToken;

struct HostDeviceRecord;

/* What the device-change handlers work on: the host services' context and host tree path. */
struct VIRIHostDevNotifyData {
   VmdbCtx *ctx;
   char *hostPath;               /* owned copy */
};

/*
 * The device-change handler table installed in the device enumeration's
 * notification slot. Each handler takes the table's data and a record
 * list, which it frees.
 */
typedef void (*VIRIHostDevHandler)(void *data, HostDeviceRecord *list);
struct VIRIHostDevList {
   VIRIHostDevHandler cdromAdd, cdromRemove;
   VIRIHostDevHandler diskAdd, diskRemove;
   VIRIHostDevHandler floppyAdd, floppyRemove;
   VIRIHostDevHandler genericScsiAdd, genericScsiRemove;
   VIRIHostDevHandler serialPortAdd, serialPortRemove;
   VIRIHostDevNotifyData *data;
};

/*
 * A peer of one of the context's tables: a managed virtual machine (the
 * managed-VM table) or a peer record of tables 2 and 3. The sweep
 * removes the entries whose removal flag is set.
 */
struct VIRIPeer {
   char *path;                   /* the table key, for example "/vm/#<key>/" */
   char *cfgPath;
   VmdbCtx *ctx;
   char *connectionPath;         /* the connection record, or NULL */
   VIRICmdRegistry *registry;
   void *fileLock;               /* the configuration file's lock in single-user mode */
   KeyLocatorState *keyCache;    /* table 3 only: the keys of the peer */
   bool remove;                  /* marked for removal */
   bool unsetVmTree;             /* unset the VM path when removed */
   /* Managed machines only (the managed-VM table): */
   VIRIContext *owner;
   int32_t state;                /* VIRI_VM_OFFLINE ... VIRI_VM_UNMOUNT */
   uint32_t vmFlags;             /* VIRI_VM_FLAG_* of VIRI_ManageVM */
   char *launchArg;              /* handed to the launch callback */
   bool refresh;                 /* let go of (with its tree) by the sweep once offline */
   char *launchReq;              /* the request a launch serves, ended when the launch fails */
   char *missingKey;             /* the kind of key the last look-up could not supply ("role"), or NULL */
   struct RoamingVMInfo *roaming; /* a roaming machine's cache state, owned, or NULL */
   char *launchCmdPath;          /* the command of the request a launch serves, or NULL */
   char *launchSoftOption;       /* that request's "param/softOption", or NULL */
   char *mountReqPath;           /* the outstanding mount request, or NULL */
   bool held;                    /* the context's deferrable callbacks are held */
   void (*unmountNext)(VIRIPeer *vm);   /* runs once an unmount's mounts are gone */
   struct VIRILaunchWaiter *waiters;    /* told when the launch ends */
   char **qorArgs;               /* NULL-ended, owned: extra VM-process arguments of this machine */
   struct VmdbPipe *pendingPipe; /* a broker connection not yet mounted, or NULL */
   char *migrateOp;              /* an offline migration's operation waiting for the launch */
   char *upgradeJob;             /* the upgrade job a launch serves, or NULL */
   /* The snapshot command in progress (its op path), and the status node it waits on. */
   char *snapshotCmd;
   char *snapshotWatchPath;
   void (*snapshotWatchFn)(VIRIPeer *vm, VmdbChange *changes);
   /*
    * A convertToMVMT waiting for its template's setCfgState: the command's
    * op path, the internal command's status it watches, the new
    * template's mvmtid and the guest-isolation flags it replaced, one of
    * '0', '1' or '-' (unset) for each (all owned, NULL when none waits;
    * vmLock).
    */
   char *templateCmd;
   char *templateWatchPath;
   char *templateId;
   char *templateIsolation;
   /* Managed VMs under policy: the library's state (owned, NULL until loaded). */
   struct PolicyState *policyState;
   /*
    * A user password change handed to the VM process (changePwd) and not
    * yet completed: the new password, owned and wiped when dropped. Both
    * are touched on the poll thread only.
    */
   bool pwdChangePending;
   char *pwdChangeNewPassword;
};
typedef VIRIPeer VIRIManagedVM;

/* A function told when a machine's launch ends: (entry, success, message or NULL, data). */
typedef void (*VIRILaunchWaiterFn)(VIRIManagedVM *vm, bool success, const char *text, void *data);
struct VIRILaunchWaiter {
   VIRILaunchWaiter *next;
   VIRILaunchWaiterFn fn;
   void *data;
};

struct VIRIContext {
   VmdbCtx *hostCtx;             /* at the base path, on the poll object */
   VmdbQueryServer *query;
   SyncWaitQ wakeQueue;
   PlatHandle wakeEvent;         /* the queue's event registered with the poll object */
   bool sweepRegistered;
   Atomic_uint32 freeing;        /* 1 once VIRI_Shutdown ran; any thread may read it */
   char *hostId;
   char *hostPath;
   char *userPath;
   char *basePath;
   VmdbPoll *poll;
   SyncRecMutex vmLock;
   SyncRecMutex peer2Lock;
   SyncRecMutex peer3Lock;
   bool tableLocksInit;
   VmdbHeapTree *managedVMs;
   VmdbHeapTree *peers2;
   VmdbHeapTree *peers3;
   VIRILaunchFn launchFn;
   char **qorArgs;               /* NULL-ended, owned */
   bool forceAuthd;
   uint32_t modeFlags;
   char *lastError;
   VIRICmdRegistry *cmdRegistry;
   /*
    * Running asynchronous commands. A start counts itself up under
    * workerLock (where the limit is checked); a worker counts itself down
    * without the lock as its very last touch of the context, so that the
    * context's release, which waits for 0, never frees a lock a worker is
    * still leaving.
    */
   Atomic_uint32 workerCount;
   SyncRecMutex workerLock;
   bool workerLockInit;
   int32_t workerLimit;
   VIRIHostDevList *hostDevices;
   KeyLocatorState *keyRing;
   bool printerLoaded;
   /*
    * The process handles of the VM processes this context started itself
    * (owned; vmLock): pruned of ended ones at each start, closed at the
    * release, which first ends the running ones under VIRI_MODE_END_VMS.
    * Made at the first start (the context itself is plain allocated memory).
    */
   std::vector<PlatHandle> *launched;
};

static inline bool
VIRIIsFreeing(VIRIContext *ctx)
{
   return Atomic_Read32(&ctx->freeing) != 0;
}

static inline bool
VIRIIsSingleUser(const VIRIContext *ctx)
{
   return (ctx->modeFlags & VIRI_MODE_SINGLE_USER) != 0;
}

static inline bool
VIRIIsConfigFileMode(const VIRIContext *ctx)
{
   return (ctx->modeFlags & VIRI_MODE_CONFIG_FILE) != 0;
}

/* A string of the heap (NULL: "") as a std::string; the string is freed. */
static inline std::string
VIRITake(char *text)
{
   std::string s = text != nullptr ? text : "";
   free(text);
   return s;
}

/* A transaction of the caller's, or one this object opens and ends. */
class VIRIOwnTxn {
public:
   explicit VIRIOwnTxn(VmdbCtx *ctx) : ctx_(ctx)
   {
      own_ = Vmdb_NotInTransaction(ctx);
      status_ = own_ ? Vmdb_BeginTransaction(ctx) : VMDB_S_OK;
   }
   VmdbError status() const { return status_; }
   /* Commits an own transaction when err is not negative, else discards it. */
   VmdbError End(VmdbError err, bool commit = true)
   {
      if (!own_) {
         return err;
      }
      own_ = false;
      if (err < 0 || !commit) {
         Vmdb_EndTransaction(ctx_, false);
         return err;
      }
      return Vmdb_EndTransaction(ctx_, true);
   }
   ~VIRIOwnTxn()
   {
      if (own_) {
         Vmdb_EndTransaction(ctx_, false);
      }
   }

private:
   VmdbCtx *ctx_;
   bool own_ = false;
   VmdbError status_ = VMDB_S_OK;
};

/* The current path of a context, put back when this object ends. */
class VIRIKeepPath {
public:
   explicit VIRIKeepPath(VmdbCtx *ctx) : ctx_(ctx) { ok_ = Vmdb_GetCurrentPath(ctx, path_) >= 0; }
   ~VIRIKeepPath()
   {
      if (ok_) {
         Vmdb_SetCurrentPath(ctx_, path_);
      }
   }

private:
   VmdbCtx *ctx_;
   char path_[VMDB_PATH_SIZE];
   bool ok_;
};

/* The value of path ("" for none or on failure). */
static inline std::string
VIRIGetText(VmdbCtx *ctx, const std::string &path)
{
   char *value = nullptr;
   if (Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value) < 0) {
      free(value);
      return "";
   }
   return VIRITake(value);
}

/* A boolean input: true only when it reads as true. */
static inline bool
VIRIGetFlag(VmdbCtx *ctx, const char *path)
{
   bool flag = false;
   return Vmdb_GetBool(ctx, path, &flag) >= 0 && flag;
}

/* Zero-fills a string that held a secret and empties it. */
static inline void
VIRIWipeText(std::string &text)
{
   if (!text.empty()) {
      memset(&text[0], 0, text.size());
   }
   text.clear();
}

/* path with a '/' at its end (unless empty). */
static inline std::string
VIRISlash(const std::string &path)
{
   return !path.empty() && path.back() != '/' ? path + "/" : path;
}

/* The absolute form of relative below base, '/'-ended, or "" when it does not resolve. */
static inline std::string
VIRIResolve(const char *base, const char *relative)
{
   char out[VMDB_PATH_SIZE];
   return Vmdb_MakeAbsPath(base, relative, out) >= 0 ? VIRISlash(out) : std::string();
}

/* ---- viriContext.cpp ---- */

VmdbError VIRIInit(VmdbDb *db, VmdbPoll *poll, VIRILaunchFn launchFn, const char *basePath,
                   uint32_t modeFlags, VIRIContext **out, char **errorText);
void VIRIFree(VIRIContext *ctx);
void VIRISetLastError(VIRIContext *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
VmdbError VIRIDeclareSchema(VmdbDb *db, const char *basePath, uint32_t modeFlags);
/*
 * A clone of ctx (Vmdb_CloneCtx flags) that, like every context of the
 * host services, acts for the program itself and so bypasses the
 * database's security policy.
 */
VmdbError VIRICloneCtx(VmdbCtx *ctx, uint32_t flags, VmdbCtx **out);
/* Wakes the poll loop to run the sweep (any thread). */
void VIRIWakeSweep(VIRIContext *ctx);
/*
 * The host context's path callbacks carry a VIRIVmdbCallbackFn as their
 * value; the context's dispatcher calls it with the host-services context.
 */
typedef void (*VIRIVmdbCallbackFn)(VIRIContext *viri, VmdbChange *changes);

/* ---- viriStatus.cpp ---- */

VmdbError VIRISetBusy(VmdbCtx *ctx, const char *vmPath, const char *cmdPath, bool busy);
VmdbError VIRIIsBusy(VmdbCtx *ctx, const char *vmPath);
/*
 * Sets the machine's busy marker for cmdPath when no command holds one,
 * the test and the marker one step under the managed-VM table lock: -6
 * when the machine is busy, else the status of VIRISetBusy. The caller
 * clears the marker (VIRISetBusy FALSE) when it succeeded.
 */
VmdbError VIRIMarkBusyIfIdle(VmdbCtx *ctx, VIRIManagedVM *vm, const char *cmdPath);
/* 0 poweredOff, 1 poweredOn, 2 suspended, 3 fastSuspended; 0 for anything else. */
int VIRIGetExecState(VmdbCtx *ctx, const char *vmPath);
VmdbError VIRIFinishCmd(VmdbCtx *ctx, VmdbError status, const char *cmdPath, const char *text);
VmdbError VIRIFinishRun(VmdbCtx *ctx, const char *reqPath, VmdbError status, const char *text);
VmdbError VIRIFinishReq(VmdbCtx *ctx, const char *reqPath, VmdbError status, const char *text);
bool VIRIImpersonateRunAs(VIRIContext *ctx, const char *cfgPath);
bool VIRIRevertRunAs(VIRIContext *ctx);
VmdbError VIRIDefaultVMPath(VIRIContext *ctx);

/* ---- viriSetup.cpp ---- */

int32_t VIRIDictGetInt(Dictionary *dict, int32_t defaultValue, const char *name);
bool VIRIDictGetBool(Dictionary *dict, bool defaultValue, const char *name);
/* A copy (free()), or NULL when neither the setting nor the default is there. */
char *VIRIDictGetString(Dictionary *dict, const char *defaultValue, const char *name);
VmdbError VIRIHostSetupInit(VIRIContext *ctx);
VmdbError VIRIHostSetupQorPaths(VmdbCtx *ctx, Dictionary *dict);
VmdbError VIRIHostSetupProduct(VmdbCtx *ctx);
VmdbError VIRIHostSetupHelpLinks(VmdbCtx *ctx);
VmdbError VIRIInitSecPolicy(VIRIContext *ctx);

/* ---- viriDiskLib.cpp ---- */

typedef int32_t (*VIRIGetIntFn)(Dictionary *dict, int32_t defaultValue, const char *name);
typedef bool (*VIRIGetBoolFn)(Dictionary *dict, bool defaultValue, const char *name);
typedef char *(*VIRIGetStringFn)(Dictionary *dict, const char *defaultValue, const char *name);
void VIRILoadDiskLibOptions(Dictionary *dict, VIRIGetIntFn getInt, VIRIGetBoolFn getBool,
                            VIRIGetStringFn getString);
/* Sets *value from word (no case); unknown words log a line and give 0; NULL leaves it. */
void VIRIParseWritePolicy(uint32_t *value, const char *word, const char *label);
void VIRIHostSetupDiskLib(Dictionary *dict);

/* ---- viriHelpLinks.cpp ---- */

struct VIRIHelpLink {
   int32_t id;
   const char *name;
};
enum { VIRI_HELP_LINK_COUNT = 102 };
extern const VIRIHelpLink viriHelpLinks[VIRI_HELP_LINK_COUNT];

/* ---- viriWorker.cpp ---- */

/*
 * Runs callback on a new worker thread for the command of cmdPath, as
 * userName with token when given (both become the worker's). -43 while
 * the context is freed or when the limit is reached, -1 when the thread
 * cannot start; on failure the caller keeps userName and token.
 */
VmdbError VIRIWorker_Start(VIRIContext *ctx, const char *cmdPath, char *userName,
                           PlatToken *token, VIRICmdCallback *callback);
/* The number of asynchronous commands running now (read under the worker lock). */
int32_t VIRIWorker_Count(VIRIContext *ctx);

/* ---- viriCmd.cpp ---- */

/* Calls a callback record on ctx for opPath. */
void VIRICmdCall(const VIRICmdCallback *callback, VmdbCtx *ctx, const char *opPath);

/* ---- viriHostInfo.cpp ---- */

/* Writes "info/" below ctx's current path (the host path); the path is kept. */
VmdbError ViriHostInfo_Populate(VIRIContext *viri, VmdbCtx *ctx);
/* Watches the host's network adapters and counts the physical ones once. */
VmdbError ViriHostInfoPopulateHardwareNic(VIRIContext *viri, VmdbCtx *ctx);
/* The installed memory in MB from the total pages (4 KB), rounded to a multiple of 4. */
int32_t ViriHostInfoMemorySizeMb(uint64_t totalPages);

/* ---- viriHostCpu.cpp ---- */

/* CPUID of leaf (sub-leaf 0) into EAX, EBX, ECX, EDX; false without it. */
typedef bool (*HostCpuCpuidFn)(uint32_t leaf, uint32_t regs[4]);
/* Whether 64-bit guests can run on this processor, computed on every call. */
bool HostCpu_Supports64Bit(void);
/* Replaces the CPUID reader (NULL: the processor's); for tests. */
void HostCpu_SetCpuidHook(HostCpuCpuidFn fn);

/* ---- viriHostDev.cpp: the host's devices under "<host path>dev/#" ---- */

/*
 * Fills "dev/#" below the context's current path (the host tree path)
 * from the device enumeration; generic SCSI devices are left out when
 * the preference "scsi.skipProbing" is TRUE. The current path is kept.
 */
VmdbError ViriHostDev_Populate(VIRIContext *ctx, VmdbCtx *vmdbCtx);
/* Allocates the handler table for ctx and hostPath and installs it; NULL without memory. */
VIRIHostDevList *ViriHostDev_RegisterNotify(VmdbCtx *ctx, const char *hostPath);
/* Clears the notification slot and frees the table. NULL is allowed. */
void ViriHostDev_UnregisterNotify(VIRIHostDevList *table);
/*
 * Unsets the first "dev/#" element below hostPath whose class and name
 * (and subclass and path when given) match without regard to case.
 */
VmdbError VIRIHostDevices_RemoveDevice(VmdbCtx *ctx, const char *hostPath, const char *devClass,
                                       const char *subclass, const char *name, const char *path);

/* ---- viriLater.cpp: the parts of other concerns this context calls ---- */

VmdbError VIRIUtilFileRegisterCallbacks(VIRIContext *ctx, VIRICmdRegistry *registry);

/* ---- viriUtilCb.cpp: the host utility command table ---- */

/* Registers the disk, machine, device, managed-machine and settings commands in order. */
VmdbError VIRICb_RegisterCallbacks(VIRIContext *ctx, VIRICmdRegistry *registry);
/* The first step of every utility handler: opPath becomes current; false (answered) when not. */
bool VIRIEnterOp(VmdbCtx *ctx, const char *opPath);

/* ---- viriUtilDisk.cpp: the disk commands and their helpers ---- */

typedef uint32_t DiskLibError;

void VIRICbUtilDiskGetDiskInfo(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilDiskGetDiskSpaceForClone(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilDiskCreateDisk(VmdbCtx *ctx, const char *opPath);
/* cloneDisk and renameDisk: which one, the command's "op" tells. */
void VIRICbUtilDiskCloneDisk(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilDiskGetDiskPartitions(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilDiskDefragmentDisk(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilDiskShrinkDisk(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilDiskMigrateDisk(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilDiskGrowDisk(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilDiskUnlinkDisk(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilDiskReparentDisk(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilDiskConvertHwVersion(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilDiskAdminAddHostDisks(VmdbCtx *ctx, const char *opPath);
/*
 * file found through the search path of the machine at vmPath, relative
 * to its configuration file's directory (*path a new string): -6 without
 * a configuration path, -55 when not found.
 */
VmdbError VIRICbResolveDiskPath(VmdbCtx *ctx, const char *file, const char *vmPath, char **path);
/*
 * The disk library's progress for the command whose operation element is
 * the current path of the context in data: its percentage (100 for a
 * total of 0); false once the client asked to cancel.
 */
bool VIRIDiskLibProgressFunc(void *data, uint64_t done, uint64_t total);
/*
 * Deletes a virtual disk with all its extents (a disk already gone
 * counts as deleted): 0, -6 without a path, or -1 with *libError.
 */
VmdbError VIRI_DeleteDisk(const char *path, const struct KeySafeUserRing *keys = nullptr,
                          DiskLibError *libError = nullptr);
/* Stamps file with hwVersion through a convertHwVersion command below rootPath that leaves nothing. */
VmdbError VIRICbIssueConvertHwVersion(VmdbCtx *ctx, const char *vmPath, const char *rootPath,
                                      int32_t hwVersion, const char *file);
/* Stamps every present IDE and SCSI disk of the machine at vmPath with hwVersion. */
VmdbError VIRIUtilDiskConvertHwVersion(VmdbCtx *ctx, const char *rootPath, const char *vmPath,
                                       int32_t hwVersion);

/* ---- viriUtilDev.cpp: floppy, CD-ROM, access and memory commands ---- */

void VIRICbUtilFloppyCreateFloppy(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilCdromGetRawSupport(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilCdromGetHostPath(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilAccessGetVmAccess(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilAccessSetVmAccess(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilAccessHasAdminPriv(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilMemoryGetVmMaxMb(VmdbCtx *ctx, const char *opPath);
/*
 * The form of a configuration path the security policy keys machines by
 * (a new string): a UNC name as written, else the full path, in its long
 * form where the file exists. NULL for an empty path or when it has none.
 */
char *VIRICanonicalPath(const char *path);
/*
 * The largest memory in MB to offer one machine: the limit of the newest
 * virtual hardware, or less when minVmMemPct (above 0) of hostMemForVms
 * must fit, rounded down to a multiple of 4.
 */
int32_t VIRIUtilVmMaxMb(int32_t hostMemForVms, int32_t minVmMemPct);
/*
 * Records user (NULL clears) as the private user of the machine of
 * cfgPath in the database's security policy: 0, or -1 with *message (a
 * new string) when there is no policy or the path has no canonical form.
 */
VmdbError VIRICbSetPrivateUser(VmdbCtx *ctx, const char *cfgPath, const char *user,
                               char **message);

/* ---- viriUtilSettings.cpp: host settings, preferences and hints ---- */

/* "setHostSettings" (data: the host-services context). */
void VIRICbSetHostSettings(VmdbCtx *ctx, const char *opPath, void *data);
/*
 * Watches the host's "settingsState/new" and the user's "prefState/new"
 * and "hintsState/new" on the host context; the first failing status.
 */
VmdbError VIRIUtilSettingsRegisterCallbacks(VIRIContext *ctx);

/* ---- viriUtilFile.cpp: directory helpers shared by the host commands ---- */
/* What VIRIUtilFileStat tells of a path (size -1 when it cannot be read as a file). */
struct VIRIUtilFileStatInfo {
   int64_t size;
   int64_t mtime;
   bool isDir;
   bool isReg;
};
/* The VMDB code of a Windows error; others give defaultCode (logged). */
VmdbError VIRIUtilFileErrorToVmdb(int winError, VmdbError defaultCode);
/* Creates path with every missing parent. */
VmdbError VIRIUtilFileMakeDir(const char *path);
/* Creates the directory part of a file path (-16 when it has none). */
VmdbError VIRIUtilFileMakeParentDir(const char *filePath);
/* Moves source onto destination, replacing it, across volumes too. */
VmdbError VIRIUtilFileMove(const char *source, const char *destination);
/* The status of path; -16 when it does not exist. */
VmdbError VIRIUtilFileStat(const char *path, VIRIUtilFileStatInfo *info);
/* ---- viriCfgLimits.cpp: what a machine on this host may hold, under "cfgLimits/" ---- */

/* One memory range of a guest; a range whose minMb is 0 ends the list. */
struct ViriGosMemRange {
   uint32_t hostMinMb;    /* the host memory from which the range applies */
   uint32_t minMb;
   uint32_t maxMb;        /* not published */
   uint32_t defaultMb;
   uint8_t warning;
};
/* A guest of a family; a guest without a key ends the list. */
struct ViriGosGuest {
   const char *key;              /* a guest-OS name of the configuration's "guestOS" */
   const char *name;
   const ViriGosMemRange *memory;
   uint64_t defaultDiskMb;
   uint32_t defaultColorDepth;
   uint32_t maxVcpus;
   uint32_t maxSockets;
   uint64_t flags;               /* VIRI_GOS_* */
};
/* A guest's lowest hardware version; the entry without a key gives the family's own. */
struct ViriGosMinHw {
   const char *key;
   uint32_t hwVersion;
};
/* A family of guests; a family without a key ends the list. */
struct ViriGosFamily {
   const char *key;
   const char *name;
   const char *defaultGuest;     /* NULL: the first supported guest */
   const ViriGosGuest *guests;
   const ViriGosMinHw *minHw;    /* NULL: no lowest version (0) */
};
/* The catalogue of one hardware version; a set of version 0 ends the table. */
struct ViriGosInfoSet {
   uint32_t hwVersion;
   const char *defaultFamily;
   const ViriGosFamily *families;
};

/* The guest flag bits the catalogue uses. */
enum : uint64_t {
   VIRI_GOS_SUPPORTED = 1ull << 0,
   VIRI_GOS_SCSI_DISK = 1ull << 1,
   VIRI_GOS_LSILOGIC = 1ull << 2,
   VIRI_GOS_USB = 1ull << 3,
   VIRI_GOS_AUDIO = 1ull << 4,
   VIRI_GOS_64BIT = 1ull << 5,
   VIRI_GOS_SMC = 1ull << 6,
   VIRI_GOS_ICH7M = 1ull << 7,
   VIRI_GOS_LSISAS = 1ull << 8,
   VIRI_GOS_VCPU_ADD = 1ull << 9,
   VIRI_GOS_VCPU_ADDREMOVE = 1ull << 10,
   VIRI_GOS_MEM_HOTADD = 1ull << 11,
   VIRI_GOS_MULTIMON = 1ull << 12,
   VIRI_GOS_MIRRORED_FOLDERS = 1ull << 13,
   VIRI_GOS_ACCEL3D = 1ull << 14,
   VIRI_GOS_NOT_ON_CAP8 = 1ull << 15,   /* not supported where the capability mask is 8 */
   VIRI_GOS_EFI = 1ull << 16,
   VIRI_GOS_THINPRINT = 1ull << 17,
   VIRI_GOS_GHI = 1ull << 18,
   VIRI_GOS_SCSI_CD = 1ull << 19,
};

/* The built-in catalogue (viriGosTable.cpp). */
extern const ViriGosInfoSet viriGosInfoSets[];

/*
 * Publishes below ctx's current path (the host tree path) the catalogue
 * of each hardware version with memory fitted to "info/memory/sizeMb",
 * the memory limits and the NIC maximum of the server products. The
 * current path is kept.
 */
VmdbError ViriCfgLimits_Populate(VmdbCtx *ctx);
/* Publishes one info set for a host of hostMemMb, replacing an earlier one, in one transaction. */
VmdbError ViriCfgLimitsPublishGosInfo(VmdbCtx *ctx, uint32_t hostMemMb, const ViriGosInfoSet *set);
/* The catalogue ViriCfgLimits_Populate publishes (NULL: the built-in one); for tests. */
void ViriCfgLimits_SetCatalogue(const ViriGosInfoSet *sets);
/* The memory for all machines together on a host of sizeMb. */
int32_t ViriCfgLimitsAllVMMemoryMb(int32_t sizeMb);

/* ---- viriAutodetect.cpp: host devices for a machine's devices before power-on ---- */

/*
 * Gives every present CD-ROM, floppy, serial, parallel and sound device of
 * the machine at vmPath whose backing is (or asks for) a host device one of
 * the host's devices under hostPath, in "<vmPath>qor/autodetect/#_<key>/hostdev";
 * a host device one device uses is not given to another. Failures are
 * logged and returned.
 */
VmdbError VMHSVMResolveAutodetectDeviceBackings(VmdbCtx *ctx, const char *hostPath,
                                                const char *vmPath);
/*
 * For the device element at element: its key, class and backing path (""
 * when its host interface is not a host device); *found false for a
 * device not present or of another class. A failed read is logged.
 */
VmdbError VMHSVMGetDeviceBackingPath(const char *element, VmdbCtx *ctx, std::string *key,
                                     std::string *devClass, std::string *backing, bool *found);
/* Writes the host device of the device key of the machine at vmPath (a failure is logged). */
VmdbError VMHSVMSetAutodetectBacking(const char *key, const char *vmPath, VmdbCtx *ctx,
                                     const char *hostDev);

/* ---- viriUtilPrinter.cpp: the printer commands ---- */

void VIRICbUtilPrinterEnumPrinters(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilPrinterGetDefaultPrinter(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilPrinterSharePrinter(VmdbCtx *ctx, const char *opPath);
/*
 * Shares the spooler's printer printerName (the spooler keeps the share
 * name it can give, logging another): 0, -1 when the spooler fails (the
 * failure is logged), -7 without memory.
 */
VmdbError VIRICbSharePrinter(const char *shareName, const char *printerName);

/* ---- viriPrinter.cpp: the printer library (the spooler's module) ---- */

/*
 * Loads "Winspool.drv" (else "Winspool") and resolves its three calls;
 * false when it cannot. Each success or failure that loaded the module
 * needs its Printer_Cleanup; the module is shared by the host-services
 * contexts of the process.
 */
bool Printer_Init(void);
/* The user's default printer's name (a new string, freed with free), or NULL (logged). */
char *Printer_GetDefault(void);
/* Frees the module of the matching Printer_Init; false (logged) when none is loaded. */
bool Printer_Cleanup(void);

/* ---- viriPackage.cpp: the packaging library's binding ---- */

/* The packaging library, in the running program's directory, and its entry point. */
#define VIRI_PACKAGE_LIBRARY "libpqpackage.so"
#define VIRI_PACKAGE_ENTRY "PqPackage_Create"
/*
 * The entry point: reads the command's inputs below opPath in ctx (whose
 * current path is opPath) and writes its outputs there; returns a VMDB
 * status and may leave a new error text in *errorText.
 */
typedef VmdbError (*VIRIPackageCreateFn)(VmdbCtx *ctx, const char *opPath, char **errorText);
/*
 * Runs "createPackage" through the packaging library, loaded for this
 * call only: the entry point's status and error text (*errorText a new
 * string or NULL), -1 when the library cannot be loaded, -2 when it has
 * no entry point.
 */
VmdbError VIRICreatePackage(VmdbCtx *ctx, const char *opPath, char **errorText);
/* Where the packaging library is looked for (NULL: the running program's directory); for tests. */
void VIRISetPackageLibraryDir(const char *dir);
/*
 * The path of the library name in dir, or in the running program's
 * directory when dir is empty: a library loaded by this absolute path is
 * never found through the host's library search. "" when the program's
 * directory cannot be told.
 */
std::string VIRIBesideProgram(const std::string &dir, const char *name);
/* "util/package/.../createPackage": the packaging library's answer completes the command. */
void VIRICbUtilPackageCreatePackage(VmdbCtx *ctx, const char *opPath);
/* Registers a machine's six snapshot extras in its command table. */
VmdbError VIRISnapshot_RegisterCallbacks(VIRIManagedVM *vm);
/*
 * Publishes a machine's snapshot tree (configuration version 8 and
 * later), its files opened with keys (NULL: the machine's or the
 * context's key ring) and userKeys.
 */
VmdbError VMHSVMLoadSnapshot(VmdbCtx *ctx, VIRIManagedVM *vm, KeyLocatorState *keys = nullptr,
                             struct KeySafeUserRing *userKeys = nullptr);
/* Frees a peer record with its context, strings and registry. */
void VIRIPeerFree(VIRIPeer *peer);

/* ---- viriExec.cpp, viriConnect.cpp: starting and joining a VM process ---- */

struct VmdbPipe;

/*
 * Starts the VM process of vm at qorPath with args (NULL-ended: the
 * context's and the machine's extra arguments, "-P", "-s" ...), then
 * "-#" and the product text, "-@" and "pipe=<pipe>;", and cfgPath;
 * directly when the user may (and forceAuthd is clear), else through the
 * authorization service (debug: its debug build). Waits for the
 * process's pipe and hands it to VIRIConnectAndMount. 0; -7 no key or
 * memory; -44 the service refused (the context's last error says why);
 * -45 the pipe did not open in 200 attempts (service start); -46 the
 * process could not be created or ended before its pipe opened.
 */
VmdbError VMHSVMExecQOR(VIRIContext *ctx, VIRIManagedVM *vm, const char *qorPath,
                        const char *const *args, const char *cfgPath, bool forceAuthd,
                        bool debug);

/* Keeps the handle of a VM process the context started (see VIRIContext::launched). */
void VIRIKeepLaunched(VIRIContext *ctx, PlatHandle process);

/*
 * The release's end of the started VM processes: under VIRI_MODE_END_VMS
 * each one still running is asked to end, waited for (VIRI_END_VMS_WAIT_MS
 * in all) and then ended at once; every handle is closed.
 */
void VIRIEndLaunched(VIRIContext *ctx);

/* Whether this user starts the VM process itself: a member of the user group. */
bool VIRIHostCheckLaunchPrivileges(void);

/* Win32Auth_CheckGroupMembership. */
bool VIRICheckGroupMembership(char **errorText, PlatToken *token, bool *member);

/* Enables the base-priority privilege of the process's token; false after logging why. */
bool VIRIEnableBasePriority(void);

/* The pause between two attempts to open a VM process's pipe (100 ms); NULL restores it. */
typedef void (*VIRIExecPauseFn)(void);
void VIRIExecSetPauseHook(VIRIExecPauseFn fn);

/*
 * Connects the host's database over pipe and mounts. The connection takes
 * over one reference of the pipe; the call drops another (the caller's).
 */
void VIRIConnectAndMount(VIRIContext *ctx, VIRIManagedVM *vm, VmdbPipe *pipe);

/* ---- viriManage.cpp: the managed-VM table ---- */

/* Connection states of a managed machine, mirrored in "<VM path>vmstate". */
enum : int32_t {
   VIRI_VM_OFFLINE = 0,
   VIRI_VM_LAUNCH = 1,
   VIRI_VM_MOUNT = 2,
   VIRI_VM_ONLINE = 3,
   VIRI_VM_UNMOUNT = 4,
};

/* The sweep's first step: machines marked for a refresh that are offline are marked for removal. */
void VIRIMarkRefreshed(VIRIContext *ctx);

/* Writes the state's word to "<VM path>vmstate"; the state changes only when that works. */
VmdbError VIRISetVMState(VIRIManagedVM *vm, int32_t state);

/* A new entry (offline) with its own VMDB context on the poll object and its command registry. */
VmdbError VIRINewManagedVM(VIRIContext *ctx, const char *vmPath, const char *cfgPath,
                           uint32_t vmFlags, const char *launchArg, VIRIManagedVM **out);

/*
 * Revives an entry marked for removal (under the table lock): drops its
 * connection and clears the marks. 0, or 1 when it was live.
 */
VmdbError VIRIReviveOrKeep(VIRIContext *ctx, VIRIManagedVM *vm);


/* ---- viriVMUtil.cpp: the virtual-machine utility commands and the VM-file list ---- */

/* One file of a virtual machine; keyName is the VMDB name it came from, when hasKey. */
struct VIRICbListEntry {
   std::string path;
   uint32_t flags;
   std::string keyName;
   bool hasKey;
};
struct VIRICbList {
   std::vector<VIRICbListEntry> entries;
};
/*
 * One step of a walk over the elements of an array: *at holds the array's
 * pattern ("...#") for the first step, then the element the last step
 * gave. VMDB_S_OK with *at the next element (absolute, '/'-ended);
 * VMDB_S_FALSE after the last one and a negative status when the tree
 * cannot be read, *at unchanged in both.
 */
VmdbError VIRINextElement(VmdbCtx *ctx, std::string *at);
/*
 * The absolute '/'-ended paths of the elements of an array pattern
 * ("...#"), in VMDB order; a read failure ends the list where it happened.
 */
std::vector<std::string> VIRIArrayElements(VmdbCtx *ctx, const std::string &pattern);
void VIRICbListAppend(VIRICbList *list, const char *path, uint32_t flags);
void VIRICbListAppendNamed(VIRICbList *list, const char *path, uint32_t flags, const char *keyName);
void VIRICbListAdd(VIRICbList *list, const char *path);
void VIRICbListFree(VIRICbList *list);

/*
 * The status of a configuration file lock that was not granted (lockError
 * the lock's error code, fullPath the file): -60 another holder (0), -64
 * the path too long (38), else -44 with *message (a new string) naming
 * clientPath (NULL: fullPath), the path the client gave.
 */
VmdbError VIRIConfigLockFailureHandler(int lockError, const char *fullPath, char **message,
                                       const char *clientPath = nullptr);
/*
 * Deletes the files of the machine at vmPath of ctx (its "cfgPath" and
 * "qor/cfgState/val"), with deleteDisks its disks first, the configuration
 * file last, then its emptied directory. -1 with *message when a disk or
 * the configuration file cannot be deleted.
 */
VmdbError VIRICbDeleteVMFiles(VmdbCtx *ctx, const char *vmPath, bool deleteDisks,
                              std::string *message);
/* Deletes the disks (and redo logs) the machine's configuration state names. */
VmdbError VIRICbDeleteVMDisks(const char *vmPath, VmdbCtx *ctx);
/* Whether an IDE or SCSI device of the file is a raw disk; 0 or -1. */
VmdbError VIRICbConfigHasRawDisk(const char *cfgPath, KeyLocatorState *ring, bool *hasRaw);
/* Adds the default devices of a hardware version under basePath's "dev/#". */
VmdbError VIRICbAddDefaultDevices(int32_t hwVersion, VmdbCtx *ctx, const char *basePath);
/* Registers "util/vm/cmd/##/op/" deleteVM, manageVM, readVMCfg and createVMCfg (as the user). */
VmdbError VIRIUtilVMRegisterCallbacks(VIRIContext *ctx, VIRICmdRegistry *registry);

/* ---- viriRoamingCache.cpp: a roaming machine's cache commands (workers, the entry as data) ---- */

void VMHSVMCbCommitRoamingVMCache(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbDiscardRoamingVMCache(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbCombineRoamingVMPendingDisks(VmdbCtx *ctx, const char *opPath, void *data);

/* ---- viriSnapshotCmd.cpp: snapshot commands ---- */

/*
 * The VMDB status of a snapshot library result: -44 of vmdbStatus kept,
 * another negative vmdbStatus returned; success 0, a cancel -48, a lock
 * on the file -60; else -44 with *message the prefix (printf format) and
 * the library's text.
 */
/* Runs a snapshot command of the machine (one at a time; the handler by the op's name). */
void VIRISnapshotDispatch(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm);
/* The machine's VM process has gone: ends or continues the command that waits on it. */
void VIRISnapshotAfterPowerOff(VIRIManagedVM *vm);
/* Drops the command's status watch (the entry's context; poll loop thread). */
void VIRISnapshotRemoveStatusCB(VIRIManagedVM *vm);
VmdbError VIRISnapshotMakeError(uint64_t snapshotError, VmdbError vmdbStatus,
                                std::string *message, const char *fmt, ...)
   __attribute__((format(printf, 4, 5)));
/*
 * The same for an automation error: the status -44 unchanged, another
 * failure status returned, 0 success, any other error the prefix and the
 * error's text with -44.
 */
VmdbError VIRISnapshotMakeRuxError(VmdbError vmdbStatus, uint64_t ruxError,
                                   std::string *message, const char *prefix);

/* ---- viriSnapshotTree.cpp: the published snapshot tree and the snapshot extras ---- */

/* What the snapshot commands read of the machine an op path belongs to. */
struct VIRISnapshotVMInfo {
   std::string vmPath;            /* "/vm/#<key>/" */
   bool undoDisabled = false;
   bool readOnly = false;
   std::string execState;         /* "qor/execState/val/" */
   std::string cfgPath;
   KeyLocatorState *keyRing = nullptr;   /* from "keyLocatorCache", owned */
   VIRISnapshotVMInfo() = default;
   VIRISnapshotVMInfo(const VIRISnapshotVMInfo &) = delete;
   VIRISnapshotVMInfo &operator=(const VIRISnapshotVMInfo &) = delete;
   VIRISnapshotVMInfo &operator=(VIRISnapshotVMInfo &&other) noexcept
   {
      std::swap(vmPath, other.vmPath);
      std::swap(undoDisabled, other.undoDisabled);
      std::swap(readOnly, other.readOnly);
      std::swap(execState, other.execState);
      std::swap(cfgPath, other.cfgPath);
      std::swap(keyRing, other.keyRing);
      return *this;
   }
   ~VIRISnapshotVMInfo();
};
/* Fills *info for opPath's machine (-3 below configuration version 8); ctx ends at opPath. */
VmdbError VIRISnapshotGetVMInfo(VmdbCtx *ctx, const char *opPath, VIRISnapshotVMInfo *info);
/*
 * Publishes the snapshot tree of the machine at vmPath under its
 * "snapshot/" from its snapshot database, opened with ring; an idle
 * machine's run state follows the tree (vm: the managed entry, or NULL).
 * -44 with *message (when given) when the database cannot be read.
 */
VmdbError VIRISnapshotPublishTree(VmdbCtx *ctx, KeyLocatorState *ring, const char *vmPath,
                                  VIRIManagedVM *vm, std::string *message,
                                  struct KeySafeUserRing *userKeys = nullptr);
/* "snapshot/mru/": maxItems count and one item for each uid before the first 0. */
VmdbError VIRISnapshotPublishMRU(VmdbCtx *ctx, const char *vmPath, int count, const uint32_t *uids);
bool VMHSVMSnapshotsSupported(VmdbCtx *ctx, const char *vmPath);
bool VMHSVMHasCurrentSnapshot(VmdbCtx *ctx, const char *vmPath);
/* Progress of the command at ctx's current path; false when the client asked to cancel. */
bool VIRISnapshotProgress(VmdbCtx *ctx, int percent);
void VMHSVMBumpGenerationNo(const char *vmPath, VmdbCtx *ctx);
/* A new internal command element of opPath's machine ("cmd/##..."), absolute and '/'-ended. */
VmdbError VIRISnapshotNewCmdPath(VmdbCtx *ctx, const char *opPath, std::string *out);
/* Asks for a configuration reload that then completes opPath's command with status and text. */
void VIRISnapshotRequestReload(const char *opPath, VmdbCtx *ctx, VmdbError status,
                               const char *text);
/* The snapshot-aware step of disk defragmentation; false when the caller defragments itself. */
bool VIRISnapshotDefragment(VmdbCtx *ctx, const char *opPath);
/*
 * Clones the machine of cfgPath from snapshot uid (0: its current state)
 * into newCfgPath, linked or full, without registering the clone anywhere.
 */
uint64_t VIRISnapshotCloneLocal(const char *cfgPath, KeyLocatorState *ring, uint32_t uid,
                                bool linked, const char *newCfgPath, const char *displayName,
                                bool (*progress)(void *data, int percent), void *data);

/* ---- viriVmCb.cpp: a managed machine's command table and power commands ---- */

/*
 * The entry context's path callbacks carry a VIRIVmCallbackFn as their
 * value; the entry's dispatcher calls it with the entry.
 */
typedef void (*VIRIVmCallbackFn)(VIRIManagedVM *vm, VmdbChange *changes);

/*
 * Installs the machine's commands (below "<VM path>cmd/##/op" and
 * "<VM path>user/cmd/##/op") and its change callbacks, in table order,
 * as the context's mode flags select. 0, or the first failure (logged;
 * what was registered stays).
 */
VmdbError VMHSVMCbRegisterCallbacks(VIRIManagedVM *vm, uint32_t modeFlags);

/*
 * Copies the status of a VM request (an element of "qor/<state>/req/#")
 * into the command its "param/cmdPath" names, clears that command's busy
 * marker once final and removes the answered request.
 */
VmdbError VMHSVMCbCopyReqStatus(VIRIManagedVM *vm, const char *requestPath);

/* Publishes the stored run-as account of cfgPath in "<VM path>user/username" (removed without one). */
VmdbError VMHSVMLoadVmuser(VmdbCtx *ctx, const char *vmPath, const char *cfgPath);

/* A command handler for what is not there: the command ends in error -3. */
void VIRICbNotImplemented(VmdbCtx *ctx, const char *opPath);

/* ---- viriVmCfg.cpp: offline configuration and virtual hardware ---- */

/*
 * Rebuilds a managed machine's whole "qor" subtree from its configuration
 * file in one transaction ("host", "present", "qorMounted", "cfgPath",
 * "status" beside it; the generation number and the power-off action kept
 * across the reload), opening the file with keyCache (NULL: the context's
 * key ring). On failure the minimum offline state is written instead and
 * *message (when asked for, a new string or NULL) says why.
 */
VmdbError VMHSVMLoadConfig(VIRIManagedVM *vm, KeyLocatorState *keyCache, char **message);
/* The same, the file opened with userKeys too (a key cache of the machine's password). */
VmdbError VMHSVMLoadConfigWithCache(VIRIManagedVM *vm, KeyLocatorState *keyCache,
                                    struct KeySafeUserRing *userKeys, char **message);
/* The undo-point state of a configuration older than version 8 (in ctx's open transaction). */
VmdbError VMHSVMLoadChkptState(VmdbCtx *ctx, VIRIManagedVM *vm);
/*
 * Moves a machine to new virtual hardware and configuration versions (0:
 * unchanged) on platform 2 (hosted) or 4 (keln; another gives -6): guest
 * names, limits and options of the new version, the file replaced once,
 * the snapshot database dropped below configuration version 8, the
 * offline state reloaded and the disks converted.
 */
VmdbError VMHSVMChangeVirtualHW(VmdbCtx *ctx, VIRIManagedVM *vm, int32_t newHw, int32_t newCfg,
                                uint32_t platform, char **message);
void VMHSVMCbSetCfgState(VmdbCtx *ctx, const char *opPath);
void VMHSVMCbCfgStateNew(VIRIManagedVM *vm, VmdbChange *changes);
void VMHSVMCbReloadCfgState(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbRefreshSnapshotState(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbSnapshot(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbGetReplayCompat(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbChangeVirtualHW(VmdbCtx *ctx, const char *opPath, void *data);

/* ---- viriKeys.cpp: key locators and key caches ---- */

struct KeyLocator;
struct KeySafeUserRing;

/*
 * The look-up callback of every key ring of the host services; data is
 * the machine (or NULL for the context's ring). Only the obfuscation role
 * gives a key; the machine's missing-key field names what could not be
 * supplied.
 */
bool VIRIKeyLocatorCallback(KeyLocatorState *state, void *data, const struct KeyLocatorIndirect *locator,
                            uint8_t **answer, size_t *answerLength);
/* The obfuscation key text of a managed machine (wipe and free it); false without one. */
bool VIRIKeyLocatorGetObfuscationKey(VIRIManagedVM *vm, char **keyText);
/* "qor/cfgState/val/dataFileKey" as a locator and a key cache; both NULL without one. 0 or -1. */
VmdbError VIRIGetDataFileKey(VmdbCtx *ctx, const char *vmPath, KeyLocator **locator,
                             KeySafeUserRing **cache);
/* The parents' keys and all keys (data-file key and parents). 0 or -1. */
VmdbError VIRIGetParentDataFileKeys(VmdbCtx *ctx, const char *vmPath, KeySafeUserRing **parents,
                                    KeySafeUserRing **all);
/*
 * What a new disk of the machine at vmPath needs to be encrypted like it:
 * *encrypted for an encrypted "qor/cfgState/val/cryptoState", *hasDataKey
 * when it names a data-file key; when either holds, new *opParams (freed
 * with DiskLib_FreeOpParams) that point at *cache (the data-file key's
 * cache, owned by the caller, who frees it after the parameters) and the
 * key's *locator (KeyLocator_Destroy). Without a state every output is
 * empty and the result 0; -1 for a key that does not parse, -7 when the
 * parameters cannot be made (nothing is handed out then).
 */
VmdbError VIRIGetDiskCryptoParams(VmdbCtx *ctx, const char *vmPath, bool *encrypted,
                                  bool *hasDataKey, struct DiskLibOpParams **opParams,
                                  KeyLocator **locator, KeySafeUserRing **cache);
/* Exports the context's key ring into "<VM path>keyLocatorCache" (ctx's transaction). 0 or -1. */
VmdbError VIRISaveKeyLocatorCache(VmdbCtx *ctx, VIRIManagedVM *vm);
/* A new ready key ring filled from "<path>keyLocatorCache" (empty without one); -1, -7. */
VmdbError VIRILoadKeyLocatorCache(VmdbCtx *ctx, const char *path, KeyLocatorState **ring);
/* A configuration text written into VMDB at path; -1 when it does not parse. */
VmdbError VIRILoadDictText(VmdbCtx *ctx, const char *path, const char *text);
/* path with its extension replaced ("." added to extension when it has none); a new string. */
char *VIRIChangeExtension(const char *extension, const char *path);

/* ---- viriVmCrypt.cpp: encryption, passwords and recovery keys ---- */

/*
 * The encryptor's progress for the command of the op path in data (a
 * pointer to {ctx, opPath}): the percentage; while "allowCancel" is set,
 * "cancel" is read (false: stop), and the final phase clears it.
 */
bool VMHSVMEncryptorReencryptProgressFunc(void *data, int percent, bool final);
/* The automation client's end (vmhostsvcs.h: VIRISetTamblorKeyHook) is called through this. */
/* Hands a machine's new key cache (owned by the callee) to the automation client. 0 or -1. */
VmdbError VMHSVMUpdateTamblorKeyForVM(const char *cfgPath, KeySafeUserRing *keyCache);
void VMHSVMCbEncryptVM(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbDecryptVM(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbChangePassword(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbResetPwd(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSJEXACbRecoveryKey(VmdbCtx *ctx, const char *opPath);
void VMHSVMCbKeyLocatorCacheRequest(VIRIManagedVM *vm, VmdbChange *changes);
/*
 * changePwd (poll thread): the policy library changes the managed VM's
 * user password; when the machine's files must be re-keyed, the old
 * password is checked against the configuration and both are handed to
 * the VM process below "qor/security/passwordChangeStart", which leaves
 * the change pending until its completion.
 */
void VMHSVMCbChangePwd(VmdbCtx *ctx, const char *opPath, void *data);
/* "qor/security/passwordChangeComplete/toggle": the VM process ended the pending change. */
void VMHSVMCbPasswordChangeComplete(VIRIManagedVM *vm, VmdbChange *changes);
/* Wipes and drops the kept password of a pending change; the change is no longer pending. */
void VIRIDropPasswordChange(VIRIManagedVM *vm);

/* ---- viriJexa.cpp: managed-VM templates and the management server ---- */

struct JexaScSession;
struct JexaScAuthPolicy;
struct JexaScAccessEntry;

/* A packed session read from the string at path; -1 when it is empty or does not unpack. */
VmdbError VIRIGetJexaScSession(VmdbCtx *ctx, const char *path, JexaScSession **session);
/* A command's "in/mvmtid/" and session "in/jexaSession/"; either may be omitted, not both. */
VmdbError VIRIGetJexaScParams(VmdbCtx *ctx, char **templateId, JexaScSession **session);
/*
 * Checks the server's record against the policy set at policyPath (its
 * activation and authentication kinds) and writes it below targetPath;
 * -1 on a mismatch or a type of no name. The current path is kept.
 */
VmdbError VIRIWriteServerPolicySet(VmdbCtx *ctx, const char *policyPath, const char *targetPath,
                                   const JexaScAuthPolicy *set);
/* Replaces "<target>accessList/" by the entries. */
VmdbError VIRIWriteAccessList(const char *targetPath, VmdbCtx *ctx, const JexaScAccessEntry *entries,
                              int32_t count);
/* The template's access list from the server into "<target>accessList/"; -1 with *message (fn logs). */
VmdbError VIRIFetchAccessList(VmdbCtx *ctx, const char *targetPath, const char *templateId,
                              JexaScSession *session, char **message, const char *fn);
/* The same for the template commands. */
VmdbError VMHSMVMTCbLoadPolicy(VmdbCtx *ctx, const char *targetPath, const char *templateId,
                               JexaScSession *session, char **message);
/* The subtree at vmdbPath written as "jexaMaster.dat" beside the configuration. */
VmdbError VIRISaveJexaMaster(VmdbCtx *ctx, const char *cfgPath, const char *vmdbPath);
/*
 * Removes a template: destroyed on the server first (when a session is
 * given; nothing is deleted when that fails: -44 while it has instances,
 * else -1), then its files and folders. *message (new) says why.
 */
VmdbError VIRICleanupMVMT(const char *cfgPath, const char *templateId, JexaScSession *session,
                          char **message);

/* ---- viriMount.cpp: the VM process connection's life ---- */

/* Holds (true) or releases the entry context's deferrable callbacks; a repeat does nothing. */
void VMHSVMHoldCallbacks(VIRIManagedVM *vm, bool hold);
/*
 * Mounts "qor" and each name of extraNames (NULL-ended, may be NULL) of
 * the VM process's machine under the machine's path over the connection
 * cnxPath, and moves the machine to mount; the completion takes it
 * online. On failure the connection is dropped, the pending request ends
 * and the machine goes back offline.
 */
VmdbError VMHSVMMountVMDB(VIRIManagedVM *vm, const char *cnxPath, const char *const *extraNames);
/* Lets go of the mounts (the host keeps "qor/" and "msg/") and goes offline. */
void VMHSVMUnmountVM(VIRIManagedVM *vm);
/* "qor/upgradeJob/#/run" of an offline machine: launches its VM process for the job. */
void VMHSVMCbUpgradeJobRun(VIRIManagedVM *vm, VmdbChange *changes);
/*
 * "qor/migrateState/cmd/##/op" of a machine that is not online: "from"
 * copies the operation to its stash and launches the VM process, into
 * whose tree the operation is copied back once it is mounted (then the
 * stash goes); any other operation gets -1 and the not-running text.
 */
void VMHSVMCbMigrateCmd(VIRIManagedVM *vm, VmdbChange *changes);

/* Where the host keeps copies of a machine's subtrees across a launch. */
#define VIRI_STASH_ROOT "/appdata/Pelqar/viri"
/* VIRI_STASH_ROOT + path (an absolute path). */
std::string VIRIStashPath(const char *path);
/*
 * A managed machine's policy state copied to its stash before the
 * launch ("mvm/policyState/val", values written where they differ, on a
 * clone of its context), and back over the VM process's once it is
 * mounted (every value written; the machine's stash removed).
 */
VmdbError VMHSVMStashPolicyState(VIRIManagedVM *vm);
VmdbError VMHSVMRestorePolicyState(VIRIManagedVM *vm);
/*
 * Drops the machine's connection at once (its mounts go with it) and,
 * unless it was offline, ends what waited for it and goes offline.
 */
void VMHSVMConnectionGone(VIRIManagedVM *vm);
/* Unmounts an online machine that nothing keeps online any more. */
void VMHSVMDisconnectCheck(VIRIManagedVM *vm);
/* Adds a waiter at the end of the list: 0, or -43 unless offline or launching. */
VmdbError VIRIAddLaunchWaiter(VIRIManagedVM *vm, VIRILaunchWaiterFn fn, void *data);
/* Calls and removes the waiters from the front. */
void VIRIRunLaunchWaiters(VIRIManagedVM *vm, bool success, const char *text);
/* Frees and clears the request a launch serves, its command and its option. */
void VIRIForgetLaunchReq(VIRIManagedVM *vm);
/* Removes the waiters without calling them (the entry's release). */
void VIRIFreeLaunchWaiters(VIRIManagedVM *vm);

/* ---- viriBroker.cpp: reaching the VM process through the broker ---- */

struct BrokerParams;
/*
 * The broker request for cfgPath's "qor-vmdb" service: the context's and
 * the machine's extra arguments, "-#" and the product text; started when
 * launch is set, the debug build for monitor type "debug". NULL on memory.
 */
BrokerParams *VIRIBrokerRequest(VIRIContext *ctx, VIRIManagedVM *vm, const char *cfgPath,
                                bool launch, const char *monitorType);
/*
 * A pipe stream (one reference for the caller) on the socket the broker
 * hands over: tried once when launching, three times when connecting.
 * -44 with the broker's text (or the SSL failure) as the last error, -7.
 */
VmdbError VIRIBrokerConnect(VIRIContext *ctx, VIRIManagedVM *vm, const char *cfgPath, bool launch,
                            const char *monitorType, struct VmdbPipe **out);
/* A broker connection to the running process kept in the entry; its status. */
VmdbError VIRIBrokerConnectPending(VIRIManagedVM *vm);
/* Connects and mounts over the kept broker connection (nothing without one). */
void VIRIMountPending(VIRIManagedVM *vm);

/* ---- viriLaunch.cpp: the built-in launch callback ---- */

/*
 * The VM process's program for a configuration file: the monitor type of
 * its configuration ("<VM path>qor/cfgState/val/opt/monitorType") picks
 * the host's "setup/qorFilePath/debug" or ".../stats", else ".../debug"
 * when the preference "pref.releaseDebuggingEnabled" is set, else
 * ".../release". New strings; -1 (logged) when the path is empty.
 */
VmdbError VIRIGetQorPath(VIRIContext *ctx, const char *cfgPath, char **monitorType,
                         char **qorPath);

/*
 * A launch that failed: a launching machine goes back offline and the
 * request the launch was for ends with status and text. Always 0.
 */
VmdbError VIRILaunchFailed(VIRIContext *ctx, const char *vmPath, VmdbError status,
                           const char *text);

/* ---- viriMvmOps.cpp: the policy library and management server as the host services call them ---- */

struct Dictionary;
struct KeySafeUserRing;
struct PolicyAuthInfo;
struct PolicyState;
struct JexaScServerInfo;
struct JexaScAuthToken;
struct JexaScIdName;
struct JexaScPackage;
struct JexaScUserData;
struct JexaScInstanceInfo;

/* What the policy says comes next for a managed VM (one record of byte flags). */
struct VIRIMVMAction {
   bool activate;
   bool setup;
   bool update;
   bool reactivate;
   bool legacy;
   bool hwUpgrade;
};

/*
 * Every call of the managed-VM commands into the policy library and the
 * management-server client goes through this one table, so that a test
 * can put a scripted double in place of both. The default table is the
 * real libraries. Signatures are the libraries' own.
 *
 * Filled by this module with the policy library's calls (viriMvmOps.cpp);
 * VIRISetPolicyOps puts another in only for tests.
 */
struct VIRIPolicyOps {
   /* The policy library. */
   int (*createState)(VmdbCtx *ctx, const char *basePath, const char *libDir, PolicyState **out);
   int (*destroyState)(PolicyState *state);
   int (*initPolicies)(PolicyState *state, const char *libDir, const char *policyPath,
                       KeyLocatorState *ring, KeySafeUserRing *cache, char **message);
   /* false when the action cannot be read. */
   bool (*getMVMAction)(PolicyState *state, VIRIMVMAction *action);
   int (*getRunAuthType)(PolicyState *state);
   int (*getSetupAuthType)(PolicyState *state);
   int (*getCurrentAuthType)(PolicyState *state);
   int (*setupMVM)(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                   const PolicyAuthInfo *package, const PolicyAuthInfo *runtime,
                   bool (*progress)(void *, const char *, int), void *data, char **message);
   int (*updateMVM)(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                    const PolicyAuthInfo *oldAuth, const PolicyAuthInfo *newAuth,
                    bool (*progress)(void *, const char *, int), void *data, char **message);
   int (*reactivateMVM)(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                        const PolicyAuthInfo *oldAuth, const PolicyAuthInfo *newAuth,
                        const PolicyAuthInfo *package, bool move,
                        bool (*progress)(void *, const char *, int), void *data, char **message);
   int (*authenticateMVM)(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                          const PolicyAuthInfo *info, bool (*progress)(void *, const char *, int),
                          void *data, char **message);
   int (*unlockLegacyMVM)(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                          const PolicyAuthInfo *info, const PolicyAuthInfo *firstInfo,
                          bool (*progress)(void *, int, bool), void *data, char **message);
   /* *rekey: the machine's encrypted files must get the new password (the caller's work). */
   int (*changePassword)(PolicyState *state, const PolicyAuthInfo *oldAuth,
                         const PolicyAuthInfo *newAuth, bool *rekey, char **message);
   /* The checks at manage time. */
   bool (*isTarpoJexa)(PolicyState *state);
   bool (*checkClientVersion)(PolicyState *state, char **requiredVersion);
   int (*checkCreatorID)(PolicyState *state, bool *allowed);
   int (*checkHostPolicyRequirement)(PolicyState *state, bool *satisfied);
   int (*checkFinalization)(PolicyState *state, bool *finalized);
   bool (*checkExpiration)(PolicyState *state, int32_t *daysLeft, char **warning, char **message,
                           bool *hotfixAllowed);
   int (*checkPackageLifetime)(PolicyState *state, Dictionary *package, bool *expired,
                               char **message);
   bool (*checkNotRevoked)(PolicyState *state);
   int (*checkAuthenticationLockout)(PolicyState *state, int32_t *threshold, char **remaining,
                                     bool *locked);
   bool (*checkKeyboardFilter)(PolicyState *state);
   int (*checkCustomEULA)(PolicyState *state, char **path);
   int (*getReactivationMode)(PolicyState *state, int *mode);

   /* The management-server client (its status codes). */
   int (*sessionCreate)(const char *caCertPath, const uint8_t *certHash, int32_t certHashLength,
                        const char *clientCertPath, const char *clientKeyPath,
                        const char *clientKeyPassword, const char *host, int32_t port, bool secure,
                        JexaScSession **out);
   int (*openSession)(JexaScSession *session, int32_t *version);
   int (*sslCertsRetrieve)(JexaScSession *session, char **pem);
   const JexaScServerInfo *(*serverInfo)(const JexaScSession *session);
   int (*authenticateManager)(JexaScSession *session, const JexaScAuthToken *token);
   int (*registerTemplate)(JexaScSession *session, const JexaScIdName *idName);
   int (*jexaDestroy)(JexaScSession *session, const char *templateId);
   int (*jexaDestroyPreview)(JexaScSession *session, const char *templateId);
   int (*packageCreate)(JexaScSession *session, const JexaScPackage *package);
   int (*packageUpdate)(JexaScSession *session, const JexaScPackage *package);
   int (*packageInfo)(JexaScSession *session, const char *packageId, JexaScPackage *out);
   int (*accessAdd)(JexaScSession *session, const char *templateId, const JexaScAccessEntry *entry);
   int (*accessRemove)(JexaScSession *session, const char *templateId, const char *data);
   int (*accessQuery)(JexaScSession *session, const char *templateId, int32_t flag,
                      JexaScAccessEntry **entries, int32_t *count);
   int (*policySetStore)(JexaScSession *session, const char *templateId, const char *client,
                         const char *host, const JexaScAuthPolicy *record);
   int (*policySetPublish)(JexaScSession *session, const char *templateId);
   int (*policySetRetrieveByJexa)(JexaScSession *session, const char *templateId, int32_t flag,
                                  char **client, char **host, JexaScAuthPolicy *record);
   int (*policySetRetrieve)(JexaScSession *session, const char *packageId, const char *instanceId,
                            char **client, char **host, JexaScAuthPolicy *record);
   int (*userDataAddByJexa)(JexaScSession *session, const char *templateId,
                            const JexaScUserData *value);
   int (*userDataAdd)(JexaScSession *session, const char *packageId, const JexaScUserData *value);
   int (*userDataListByJexa)(JexaScSession *session, const char *templateId,
                             JexaScUserData **values, int32_t *count);
   int (*instanceInfo)(JexaScSession *session, const char *instanceId, JexaScInstanceInfo *out);

   /* Packaging (the policy library). */
   int (*packageResources)(PolicyState *state, const char *templateDir, const char *packageDir,
                           char **message);
   /* A package of the machine: its id, protection-key expression and space needed (new strings). */
   int (*packageResourcesAndMVM)(PolicyState *state, const char *configPath, const char *packageDir,
                                 const struct PolicyPackageOptions *options,
                                 bool (*progress)(void *, const char *, int), void *data,
                                 char **packageId, char **protKeyExp, uint64_t *reserve,
                                 char **message);
};

/* An authentication record owned by its holder (Policy_AuthInfoFree wipes it). */
struct VIRIAuthFree {
   void operator()(PolicyAuthInfo *info) const;
};
using VIRIAuth = std::unique_ptr<PolicyAuthInfo, VIRIAuthFree>;

/* The table in force (never NULL). */
const VIRIPolicyOps *VIRIPolicy(void);
/* Puts a table in place of the real libraries (NULL: the real ones again); for tests. */
void VIRISetPolicyOps(const VIRIPolicyOps *ops);
/* The real libraries' table. */
const VIRIPolicyOps *VIRIPolicyDefaultOps(void);

/* ---- viriMvmState.cpp: a managed VM's policy state and files ---- */

/*
 * Creates the machine's policy state (on "mvm/policyState/val" of its
 * VM path) and initialises it from its policy file. -6 with the
 * notPrimed text for a machine that is not managed; -1 when the key
 * file "jexa.dat" cannot be loaded or the initialisation fails (the
 * state is then destroyed). *message is a new string on failure.
 */
VmdbError VMHSVMLoadPolicy(VIRIManagedVM *vm, char **message);
/*
 * Publishes the policy, host-policy and data files below the VM path
 * (only for a machine with a "policy/vm/mvmtid"), keeping the three
 * customization secrets that live in VMDB only. Runs in ctx's open
 * transaction.
 */
VmdbError VMHSVMLoadJexaFiles(VmdbCtx *ctx, VIRIManagedVM *vm, char **message);
/* One dictionary file into one subtree (a missing file, or one without its key, changes nothing). */
VmdbError VMHSVMReadJexaState(VmdbCtx *ctx, const char *filePath, const char *vmdbPath);
/* One subtree into one dictionary file, leaving out excludeList (NULL-ended, may be NULL). */
VmdbError VMHSVMWriteJexaState(VmdbCtx *ctx, const char *filePath, const char *vmdbPath,
                               const char *const *excludeList);
/* The published policy's mvmtid made the configuration's. */
VmdbError VMHSVMVerifyJexaIDs(VIRIManagedVM *vm, VmdbCtx *ctx);
/*
 * The progress callback of every policy-library call: data is the
 * command's context, its current path the op path. False once the
 * client asked to cancel.
 */
bool VMHSVMMVMHelperProgressCb(void *data, const char *message, int percent);
/* "mvmt/mvmtConfig/mvmtConfigState/new": a data-file request. */
void VMHSVMCbMVMTConfigState(VIRIManagedVM *vm, VmdbChange *changes);
/* The directory of a configuration file, '/'-ended. */
std::string VIRIVMDir(const char *cfgPath);
/* The host policy file "host.pqpl" beside a configuration file. */
std::string VIRIHostPolicyFile(const char *cfgPath);
/*
 * Reads the machine's host policy file into its "mvmt/policy/hostPolicyState/"
 * (in ctx's open transaction, when one is open); the status of the read.
 */
VmdbError VMHSVMLoadHostPolicy(VmdbCtx *ctx, VIRIManagedVM *vm);
/* The machine's key ring: its own, else the context's. */
KeyLocatorState *VIRIMVMKeyRing(VIRIManagedVM *vm);

/* ---- viriMvmCmd.cpp: set-up, update, reactivation, unlock and authentication ---- */

/*
 * The policy-library steps with their result mapping: 0; -54 with
 * *refused set when the library refused the credentials (18 or 26);
 * -1 otherwise (*message the library's text when it gave one).
 */
VmdbError VIRIDoSetupMVM(VIRIManagedVM *vm, VmdbCtx *ctx, const VIRIMVMAction *action,
                         const PolicyAuthInfo *package, const PolicyAuthInfo *runtime,
                         bool *refused, char **message);
VmdbError VIRIDoUpdateMVM(VIRIManagedVM *vm, VmdbCtx *ctx, const char *opPath,
                          const PolicyAuthInfo *oldAuth, const PolicyAuthInfo *newAuth,
                          bool *refused, char **message);
VmdbError VIRIDoReactivateMVM(VIRIManagedVM *vm, VmdbCtx *ctx, const PolicyAuthInfo *oldAuth,
                              const PolicyAuthInfo *newAuth, const PolicyAuthInfo *package,
                              bool move, char **message);
void VMHSVMCbSetupMVM(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbUpdateMVM(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbReactivateMVM(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbUnlockMVM(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbAuthenticate(VmdbCtx *ctx, const char *opPath, void *data);

/* ---- viriMvmCheck.cpp: the checks and next steps of "manageVM" ---- */

/*
 * The policy checks of a managed VM in order; ctx is the manageVM
 * command's context at its op path. -1 with *message (new) for the first
 * that fails; 0 with *nextStep set when an expired machine may request a
 * hotfix (published below "out/nextStep").
 */
VmdbError VIRICheckPolicies(VIRIManagedVM *vm, VmdbCtx *ctx, bool *nextStep, char **message);
/* The four steps: a next step published (*needsUser set), or the step run at once. */
VmdbError VIRICheckForAndHandleNonInteractiveMVMSetup(VIRIManagedVM *vm, VmdbCtx *ctx,
                                                      const VIRIMVMAction *action, bool *needsUser,
                                                      char **message);
VmdbError VIRICheckForAndHandleNonInteractiveMVMUpdate(VIRIManagedVM *vm, VmdbCtx *ctx,
                                                       const VIRIMVMAction *action, bool *needsUser,
                                                       char **message);
VmdbError VIRICheckForAndHandleMVMUnlock(VIRIManagedVM *vm, VmdbCtx *ctx, const VIRIMVMAction *action,
                                         bool *needsUser, char **message);
VmdbError VIRICheckForAndHandleMVMReactivation(VIRIManagedVM *vm, VmdbCtx *ctx,
                                               const VIRIMVMAction *action, bool *needsUser,
                                               char **message);
/*
 * What manageVM does for a managed VM once its entry is in the table:
 * loads its policies, runs the checks and the step its action names.
 * *published when the user must take a step (the command is then done).
 */
VmdbError VIRIManageMVMSteps(VIRIManagedVM *vm, VmdbCtx *ctx, bool *published, char **message);

/* ---- viriPolicySet.cpp: policy sets, access lists and the management server ---- */

/*
 * Whether the policy below path (a policy root, e.g. "in/") names a
 * management server: 1 none, 0 one with a host name, -1 one without, or
 * a negative VMDB code.
 */
VmdbError VMHSVMUsesPolicyServer(VmdbCtx *ctx, const char *path);
/* The policy sets below root stored on the server for mvmtid; -1 with *message (new). */
VmdbError VIRIWritePolicySetsToServer(VmdbCtx *ctx, const char *root, JexaScSession *session,
                                      const char *mvmtid, char **message);
/* The server's policy sets of mvmtid into the VM's "mvmt/policy/..."; -1 with *message. */
VmdbError VIRIReadPolicySetsFromServer(VmdbCtx *ctx, const char *vmPath, JexaScSession *session,
                                       const char *mvmtid, char **message);
/* The subtree at vmdbPath as a dictionary text (*buffer new). */
VmdbError VMHSVMStoreServerPolicySet(VmdbCtx *ctx, const char *vmdbPath, char **buffer);
/* The server policy record filled from root; -1 for a type of no name. */
VmdbError VMHSVMWriteServerPolicySet(VmdbCtx *ctx, const char *root, JexaScAuthPolicy *record);
VmdbError VMHSVMLoadAccessListFromServer(const char *vmPath, VmdbCtx *ctx, const char *mvmtid,
                                         JexaScSession *session, char **message);
/* The op's "in/serverPolicyState/accessListDelta/#" applied in order. */
VmdbError VMHSVMSaveAccessListDelta(VmdbCtx *ctx, const char *opPath, const char *mvmtid,
                                    JexaScSession *session);
VmdbError VMHSVMLoadInstCustData(VmdbCtx *ctx, const char *vmPath, const char *mvmtid,
                                 JexaScSession *session, char **message);
/* The items of listPath sent for mvmtid, or (mvmtid NULL or empty) for packageId. */
VmdbError VMHSVMSaveInstCustDataToServer(VmdbCtx *ctx, const char *listPath, const char *mvmtid,
                                         const char *packageId, JexaScSession *session,
                                         char **message);
/* The op's "in/certificate/" copied to "Jexa Resources/jexa.crt" beside the configuration. */
VmdbError VIRICopyCertFile(VmdbCtx *ctx, const char *cfgPath);
/* The VM registered as a template {mvmtid, its name}; "already registered" is success. */
VmdbError VMHSVMRegisterTemplate(VmdbCtx *ctx, const char *mvmtid, const char *vmPath,
                                 JexaScSession *session);
void VMHSVMCbLoadPolicySet(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbSavePolicySet(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbPublishPolicies(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbSavePkgSettings(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbRegisterWithJexaServer(VmdbCtx *ctx, const char *opPath, void *data);

/* ---- viriJexaUtil.cpp: "util/JEXA" commands of administrators' tools ---- */

/* Writes pem (with its NUL) to path, replacing it; false after a warning. */
bool VIRIUtilSaveCertificate(const char *path, const char *pem);
void VIRICbUtilJEXAOpenSession(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilJEXAAuthenticateSession(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilJEXAGetInstancePolicies(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilJEXADeleteJEXA(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilJEXACreateHotFix(VmdbCtx *ctx, const char *opPath);
void VIRICbUtilJEXAConvertJEXAMasterToVM(VmdbCtx *ctx, const char *opPath);
/* Registers the "util/JEXA/cmd/##/op/" rows (as the service). */
VmdbError VIRIUtilJexaRegisterCallbacks(VIRIContext *ctx, VIRICmdRegistry *registry);

/* ---- viriTemplate.cpp: templates, packages and customization bundles ---- */

/* "qor/cfgState/val/inVMTeam/" of the VM; true also when it cannot be read. */
bool VMHSVMIsInTeam(VmdbCtx *ctx, const char *vmPath);
/* Drag-and-drop, copy and paste of the VM's configuration state set to flag. */
VmdbError VMHSVMSetGuestIsolation(bool flag, VmdbCtx *ctx, const char *vmPath);
/* The op's "in/policy/policyState/val/" (its mvmtid set) as the policy file, without the secrets. */
VmdbError VMHSVMWritePolicyFile(const char *mvmtid, VmdbCtx *ctx, const char *cfgPath);
/* The op's "in/policy/hostPolicyState/" (with the policy's header) as "host.pqpl". */
VmdbError VMHSVMWriteHostPolicyFile(VmdbCtx *ctx, const char *cfgPath);
void VMHSVMCbEnableJexa(VmdbCtx *ctx, const char *opPath, void *data);
/*
 * Issues a "setCfgState" on the VM itself that makes its configuration
 * the template mvmtid's, and watches its status (VMHSVMCbMakeTemplateDone
 * ends the entry's remembered convertToMVMT). -1 when the ".qora" name is
 * taken; nothing is issued then.
 */
VmdbError VMHSVMMakeTemplate(VmdbCtx *ctx, VIRIManagedVM *vm, const char *mvmtid);
void VMHSVMCbConvertToMVMT(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbPackageResources(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbRegisterPackage(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbGenerateCustBundle(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbPackageForPreview(VmdbCtx *ctx, const char *opPath, void *data);
void VMHSVMCbPackageResourcesAndMVM(VmdbCtx *ctx, const char *opPath, void *data);
/* Where the bundle generator is looked for (NULL: the running program's directory); for tests. */
void VIRISetBundleGeneratorDir(const char *dir);
