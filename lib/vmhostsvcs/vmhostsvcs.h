/*
 * vmhostsvcs.h --
 *
 *    The host services: created once per host-side program on its VMDB
 *    database and poll object, they publish the host's set-up values and
 *    information under the host tree, keep the tables of managed virtual
 *    machines and peers, and run the commands clients write below their
 *    command roots.
 *
 *    Life of a context:
 *
 *       VIRI_Alloc ------------> live (callbacks, the sweep and synchronous
 *                                commands run on the poll loop's thread)
 *       VIRI_Shutdown(sync) ---> every peer removed and the context freed
 *                                before it returns
 *       VIRI_Shutdown(async) --> freeing; the next run of the sweep on the
 *                                poll loop removes the peers and frees it
 *
 *    After a synchronous shutdown returns, or after the poll loop has run
 *    following an asynchronous one, the context must not be used.
 *    Functions return VmdbError codes (-44: the user message is the
 *    context's last error; -43: not now).
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

struct VmdbPoll;
struct VIRIContext;

/*
 * Mode flags: bit 0 single-user mode, bit 2 configuration-file mode; bit 4
 * the VM processes the context starts itself end with it (its release asks
 * each one still running to end, which powers its machine off, waits for
 * them VIRI_END_VMS_WAIT_MS at most, then ends the rest at once: a process
 * still starting, whose machine never came up, is ended too); others are
 * passed on.
 */
enum : uint32_t {
   VIRI_MODE_SINGLE_USER = 0x1,
   VIRI_MODE_CONFIG_FILE = 0x4,
   VIRI_MODE_END_VMS = 0x10,
};
enum { VIRI_END_VMS_WAIT_MS = 30000 };

/* The most extra VM-process arguments a context keeps. */
enum { VIRI_MAX_QOR_ARGS = 100 };

/* The most asynchronous commands of a context that run at once. */
enum { VIRI_MAX_WORKERS = 10 };

/*
 * Starts the VM process of a managed virtual machine: (context, VM path,
 * configuration path, launch flag, launch argument, "-P" flag, keep
 * standard output flag). Failures are reported through the VM's status nodes.
 */
typedef void (*VIRILaunchFn)(VIRIContext *ctx, const char *vmPath, const char *cfgPath,
                             bool launch, const char *launchArg, bool dashP, bool keepStdout);

/* Flags of a managed machine (VIRI_ManageVM). */
enum : uint32_t {
   VIRI_VM_FLAG_LAUNCH = 0x1,          /* launch at once */
   VIRI_VM_FLAG_BROKER = 0x2,          /* connect through the broker, never start a process */
   VIRI_VM_FLAG_MKS = 0x4,             /* with VIRI_VM_FLAG_BROKER_ONLY: mount "mks" still */
   VIRI_VM_FLAG_BROKER_ONLY = 0x80000000u,
};

struct KeyLocatorState;

/*
 * Manages the machine of a configuration file: its VM path "/vm/#<key>/"
 * (from the file's full path and the host) into vmPath (VMDB_PATH_SIZE
 * bytes). 0 newly managed, or revived when it was marked for removal and
 * not yet swept (its old connection dropped); 1 already managed; -6 for
 * a NULL path; -7 memory; -60 or -44 (the last error says why) when the
 * configuration file's lock is not granted in single-user mode. With
 * VIRI_VM_FLAG_LAUNCH the launch callback runs before the call returns.
 * loadArg: a key cache for the configuration, or NULL: its keys join
 * the machine's key ring (the context's), which opens the file at this
 * load and at every later one; the caller keeps loadArg.
 */
VmdbError VIRI_ManageVM(VIRIContext *ctx, const char *cfgPath, uint32_t vmFlags,
                        const char *launchArg, KeyLocatorState *loadArg, char *vmPath);

/*
 * Marks a managed machine for removal (unsetTree: its VM path goes too)
 * and wakes the sweep, which drops it on the poll loop. 1 when the path is
 * not managed.
 */
VmdbError VIRI_UnmanageVM(VIRIContext *ctx, const char *vmPath, bool unsetTree);

/*
 * Marks a managed machine for a refresh and wakes the sweep, which lets go
 * of it (as VIRI_UnmanageVM with its tree) once it is offline, so that
 * its next management publishes it afresh. 0, or 1 when the path is not
 * managed. VIRI_RefreshAll marks every managed machine.
 */
VmdbError VIRI_RefreshVM(VIRIContext *ctx, const char *vmPath);
void VIRI_RefreshAll(VIRIContext *ctx);

/*
 * Mounts the subtrees of the VM process that the connection connectionPath
 * (a "/db/connection/#N/" record of this database) leads to under the
 * managed machine's VM path: "qor", then each name of mountList
 * (NULL-ended, may be NULL; for example "mks", "msg", "led", "guest",
 * "status", "mvm"). The machine goes to mount, then online once the
 * mount completes. -2 when vmPath is not managed, -43 when the machine is
 * neither offline nor launching, else the status of the mount request.
 */
VmdbError VIRI_MountVM(VIRIContext *ctx, const char *vmPath, const char *connectionPath,
                       const char *const *mountList);

/*
 * Publishes a managed machine's offline state from its configuration file
 * again (nothing while the VM process's tree is mounted). -6 when the
 * file's machine is not managed.
 */
VmdbError VIRI_ReloadVMConfig(VIRIContext *ctx, const char *cfgPath);

/* The VM path of a configuration file: 0, 1 for a NULL context, -6 for a NULL path, -7. */
VmdbError VIRI_GetVMKey(VIRIContext *ctx, const char *cfgPath, char *vmPath);

/*
 * Creates the host services on db and poll (a reference is taken on the
 * poll object). launchFn NULL: the built-in launcher. On -44 *errorText
 * (when not NULL) receives a copy of the last error (free()); on any
 * failure nothing is left behind and *out stays NULL.
 */
VmdbError VIRI_Alloc(VmdbDb *db, VmdbPoll *poll, VIRILaunchFn launchFn, uint32_t modeFlags,
                     VIRIContext **out, char **errorText);

/*
 * Marks every peer for removal and sets the freeing flag; then wakes the
 * poll loop (async) or runs the sweep at once, which frees the context.
 * NULL is ignored.
 */
void VIRI_Shutdown(VIRIContext *ctx, bool async);

/*
 * The automation client's end of a machine's new key cache (NULL after a
 * decryption), which the client of the same program installs when it
 * starts (NULL: none, the keys are dropped): 0, or -1 when it could not
 * take the cache (the cache is then freed). The callee owns the cache.
 */
struct KeySafeUserRing;
typedef VmdbError (*VIRITamblorKeyFn)(const char *cfgPath, KeySafeUserRing *keyCache);
void VIRISetTamblorKeyHook(VIRITamblorKeyFn fn);

/*
 * The automation client's operations on a machine it has a handle for,
 * which the client of the same program installs when it starts (NULL:
 * none; the snapshot commands then use the snapshot library). Each start
 * answers false when the client has no handle for cfgPath or the call
 * could not start; otherwise done runs once, later (or already within the
 * start), with the job's 64-bit automation error (0 success).
 */
struct ItemArray;
struct KeyLocatorState;
struct SnapshotTree;
typedef void (*VIRIAutomationDoneFn)(void *data, uint64_t error);
/*
 * Filled by the automation client (lib/tamblor/ruxHostSvcsOps.cpp) and set
 * with VIRISetAutomationOps by RuxClientSetHooks (RuxClientTearDown clears
 * it).
 */
struct VIRIAutomationOps {
   bool (*removeSnapshots)(const char *cfgPath, const uint32_t *uids, int count,
                           VIRIAutomationDoneFn done, void *data);
   bool (*setSnapshotInfo)(const char *cfgPath, uint32_t uid, const char *displayName,
                           const char *description, uint32_t clientFlags, int tierCount,
                           const uint32_t *tiers, VIRIAutomationDoneFn done, void *data);
   /* The snapshot's screenshots (SnapshotScreenshot records appended to *shots): the error. */
   uint64_t (*getSnapshotScreenshot)(const char *cfgPath, uint32_t uid, ItemArray *shots);
   /* The localized text of an automation error (owned by the client). */
   const char *(*errorText)(uint64_t error);
   /*
    * The tree of a machine read through its handle (freed with
    * Snapshot_FreeTree); *error gets the automation error (0 success).
    * False when no handle reaches the machine. NULL: not offered.
    */
   bool (*getSnapshotTree)(const char *cfgPath, KeyLocatorState *ring, SnapshotTree **tree,
                           uint64_t *error);
   /* A job that sets the machine's MRU list to count uids (NULL: not offered). */
   bool (*setSnapshotMRU)(const char *cfgPath, int count, const uint32_t *uids,
                          VIRIAutomationDoneFn done, void *data);
   /*
    * Clones the machine at snapshot uid into newCfgPath (linked or full)
    * through its handle, reporting progress; *snapshotError gets the
    * snapshot library's error and the automation error is returned. False
    * when no handle reaches the machine. NULL: not offered.
    */
   bool (*cloneVM)(const char *cfgPath, KeyLocatorState *ring, uint32_t uid, bool linked,
                   const char *newCfgPath, const char *displayName,
                   bool (*progress)(void *data, int percent), void *progressData,
                   uint64_t *snapshotError, uint64_t *error);
};
void VIRISetAutomationOps(const VIRIAutomationOps *ops);
const VIRIAutomationOps *VIRIGetAutomationOps(void);

/* Copies the host path into buffer (VMDB_PATH_SIZE bytes); -9 without a context or host path. */
VmdbError VIRI_GetHostPath(VIRIContext *ctx, char *buffer);

/* The last error text meant for the user (owned by the context), or NULL. */
const char *VIRI_GetLastError(VIRIContext *ctx);

/*
 * Replaces the extra VM-process arguments by copies of the NULL-ended
 * list; NULL or empty keeps none; more than VIRI_MAX_QOR_ARGS gives -6
 * and keeps none.
 */
VmdbError VIRI_SetQorArgs(VIRIContext *ctx, const char *const *args);

/*
 * The default launch callback: starts the VM process for the managed
 * machine at vmPath (or connects through the broker, as the context's mode
 * says) and mounts it; a creator's own callback may do its own work and
 * then call this one.
 */
void VIRILaunchVM(VIRIContext *ctx, const char *vmPath, const char *cfgPath, bool launch,
                  const char *launchArg, bool dashP, bool keepStdout);
