/*
 * vmdbReqReconfig.h --
 *
 *    Live reconfiguration of the running machine: the differences between
 *    the configuration tree and a requested one (processor count, memory
 *    size, devices present or not) become a plan, the affected settings
 *    stay out of the configuration until the machine took them, and the
 *    plan runs as one hot-plug batch after the request was answered. Also
 *    the device request nodes: removable devices' connect state, the
 *    hot-plug command node and the disk command node.
 *
 *    Everything runs on the main poll loop's thread.
 */
#pragma once

#include "qor/deviceRegistry/device.h"
#include "qor/vmdbReq/vmdbEndpoints.h"
#include "vmdb/vmdb.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

/* One device of a configuration tree: its configuration key, presence and element. */
struct ReconfigDevice {
   std::string name;   /* "ide%d:%d", "scsi%d:%d", or a class word and an index */
   bool present = false;
   std::string path;   /* its "dev/#" element (absolute) */
};

/* The devices of a tree, by name (sorted, unique), with its processor count and memory size. */
struct ReconfigDeviceList {
   int32_t cpus = -1;
   int32_t memoryMb = -1;
   std::string cpuPath;      /* the processor count's node, or "" */
   std::string memoryPath;   /* the memory element, or "" */
   std::map<std::string, ReconfigDevice> devices;
};

/* What a request changes in the running machine. */
struct ReconfigPlan {
   bool cpuChange = false;
   int32_t cpus = 0;
   bool memoryChange = false;
   int32_t memoryMb = 0;
   std::map<std::string, bool> changes;   /* "<device>.present" -> the requested presence */
};

/* The changes kept for the next power-on: RECONFIG_POWERON_* (qor/deviceRegistry/device.h). */
/* The network adapters' configuration prefix and the sound device's name. */
#define RECONFIG_NIC_PREFIX "ethernet"
#define RECONFIG_SOUND_NAME "sound"

/*
 * Reads "<base>/dev/#" (base absolute): each element's class classifies
 * it (without regard to case; unknown classes are logged and left out).
 * -5 when two devices have the same name.
 */
VmdbError VmdbReq_ReadDeviceList(VmdbCtx *ctx, ReconfigDeviceList *list, const char *base);
/*
 * Compares the lists; writes the current processor count, memory size and
 * presence of removed devices back into the request (requestPath: its
 * value tree, absolute) so that the translation keeps them. *plan is a
 * new plan, or NULL when nothing is to be hot-plugged.
 */
VmdbError VmdbReq_DiffDevices(VmdbCtx *ctx, const char *requestPath,
                              const ReconfigDeviceList &current,
                              const ReconfigDeviceList &requested, ReconfigPlan **plan);
/* Both of the above between "qor/cfgState/val" and the request's value tree. */
VmdbError VmdbReq_ComputeReconfig(const char *requestPath, VmdbCtx *ctx, ReconfigPlan **plan);

/*
 * The dictionary operations whose boolean writer keeps the old presence
 * of every device the plan changes: an entry the plan names is stored
 * negated (the configuration keeps it until the hot plug succeeds).
 */
void VmdbReq_InitReconfigCfgOps(VmCfgDictOps *ops, const ReconfigPlan *plan);
void VmdbReq_ReconfigBoolWriter(const ReconfigPlan *plan, bool value, const char *name);

/*
 * The removable devices of a configuration request ("param/remDev/#" of
 * its element: "key" and "connected"), in two passes around the
 * translation. Nothing happens unless the machine runs (state slot 0
 * 1872); while it replays a recording each change is refused with a
 * message instead.
 *
 *   disconnect pass (before): devices the request turns off are
 *     disconnected; each listed network adapter's backing is remembered
 *     and its pending retry dropped; an adapter that is connected
 *     afterwards sets its bit in *mask.
 *   connect pass (after the commit): devices the request turns on are
 *     connected; an adapter of the incoming *mask whose backing changed
 *     is disconnected and left to the retry timer instead; *mask becomes
 *     the adapters to retry.
 *
 * -48 when a connection was refused and already reported to the user;
 * in the connect pass any other failure to connect ends it with -1.
 */
enum { RECONFIG_PASS_DISCONNECT = 0, RECONFIG_PASS_CONNECT = 1, RECONFIG_MAX_NICS = 32 };
struct ReconfigBackings {
   std::string text[RECONFIG_MAX_NICS];   /* by adapter number, from the disconnect pass */
   std::vector<std::string> disconnected;  /* what the disconnect pass took down */
};
VmdbError VmdbReq_ApplyDeviceConnections(VmdbCtx *ctx, const char *request, int pass,
                                         uint32_t *mask, ReconfigBackings *backings);
/*
 * A request that fails after its disconnect pass: the devices that pass
 * took down are connected again (each outcome logged), so that a refused
 * change leaves the machine as it found it.
 */
void VmdbReq_UndoDisconnects(ReconfigBackings *backings);
/*
 * What adapter n's backing text stands for: "custom" its custom network,
 * "named" its named network (each when configured); others unchanged.
 */
std::string VmdbReq_ResolveNetBacking(int32_t n, const char *text);
/* Adapter n's configured backing, resolved. */
std::string VmdbReq_CurrentNetBacking(int32_t n);

/*
 * The adapters whose connection is still to be retried (bit n adapter n),
 * and the retry: the one-shot timer callback (data: the mask as an
 * integer) connects each adapter of its mask still pending, tells the
 * user about one that does not connect, and drops it from the pending
 * mask. The timer's delay in seconds is the setting below (1 to 10).
 */
#define RECONFIG_RETRY_DELAY_SETTING "qor.deviceReconnectDelay"
enum { RECONFIG_RETRY_DELAY_DEFAULT = 5, RECONFIG_RETRY_DELAY_MAX = 10 };
uint32_t VmdbReq_GetPendingConnections(void);
void VmdbReq_ArmConnectionRetry(uint32_t mask);
void VmdbReq_RetryDeviceConnections(void *mask);

/* Carries a plan out (one-shot poll callback; frees the plan). */
void VmdbReq_ApplyReconfig(void *plan);
void VmdbReq_FreeReconfig(ReconfigPlan *plan);

/*
 * The change callbacks (VmVmdbPathFn).
 *
 * A removable device's connect request ("qor/remDev/#/connectState/req/#")
 * connects or disconnects the device its element names: "done" when it
 * took the state (or held it already), -48 when it refused and the user
 * was told, -1 when it failed.
 *
 * The disk command node's "hotAdd" (in: "type" bus word, "adapter",
 * "target", "name" the disk file) and "hotRemove" (in: "type", "adapter",
 * "target") hand the slot to disk hot plug as a persistent hard disk and
 * are answered "done" at once (the disk module tells the user how it
 * went); any other op is answered "done"; a failing read answers "error"
 * with its status.
 */
#define VMDBREQ_OP_DISK_ADD "hotAdd"
#define VMDBREQ_OP_DISK_REMOVE "hotRemove"
#define VMDBREQ_DISK_ADD_MODE "persistent"
#define VMDBREQ_DISK_ADD_TYPE "disk"
void VmdbReq_OnRemDevRequest(void *data, VmdbChange *changes);
void VmdbReq_OnHotPlugCommand(void *data, VmdbChange *changes);
void VmdbReq_OnDiskCommand(void *data, VmdbChange *changes);
