/*
 * vmdbReqReconfig.cpp --
 *
 *    Live reconfiguration and the device request nodes (see
 *    vmdbReqReconfig.h).
 */
#include "qor/vmdbReq/vmdbReqReconfig.h"

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/disk/diskHotPlug.h"
#include "qor/ethernet/ethernetConsts.h"
#include "qor/monitor/monitor.h"
#include "qor/qorState.h"
#include "qor/state/guestMem.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReqBase/vmdbReqBase.h"
#include "qor/vmdbReq/vmdbCmd.h"
#include "qor/vmdbReq/vmdbReqCfg.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "string/str.h"
#include "user/msg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Relative to the machine root; the configuration of the running machine, against which a request
// is compared.
const char kCfgVal[] = "qor/cfgState/val";
/* The removable-device request: its device (from the request element) and the two states. */
const char kRemDevKey[] = "../../../key";
// A request for a state other than these two is answered with an error.
const char kRemDevConnected[] = "connected";
const char kRemDevDisconnected[] = "disconnected";

#define RECONFIG_MSG_FAILED "@&!*@*@(msg.reconfig.failed)The change of %s did not reach the running machine."
#define RECONFIG_MSG_REPLAYING \
   "@&!*@*@(msg.reconfig.replaying)The device %s cannot be changed while the virtual " \
   "machine replays a recording."
#define RECONFIG_MSG_RECONNECT \
   "@&!*@*@(msg.reconfig.reconnect)The network adapter %s could not be connected again."

void
LogStep(const char *step, VmdbError rc)
{
   Log_Message("VMDBREQ: %s: %s (%d).\n", step, Vmdb_GetErrorText(rc), rc);
}

// Adds a slash only where one is missing: "a" and "a/" both give "a/key", and an empty dir gives
// the bare node, which stays relative to the context.
std::string
Join(const std::string &dir, const char *node)
{
   return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + node;
}

/* Classes that are no device of their own here. */
const char *const kIgnored[] = {"floppy", "svga", "vur", "RTC", "mouse"};
/* Classes named by their word and the element's index. */
const char *const kIndexed[] = {"serial", "parallel", "dorp", "pciBridge"};

/*
 * The device name of the element ctx is at with class word cls into
 * *name; false when it names no device (counted into list instead, or
 * ignored).
 */
VmdbError
VmdbReq_ClassifyDevice(VmdbCtx *ctx, const std::string &element, const char *cls,
               ReconfigDeviceList *list, std::string *name)
{
   // An empty name with a non-negative result means that the element is no device for the caller
   // to list. On a negative result name may hold a half-built value, so the result has to be
   // checked first.
   name->clear();
   int32_t a = 0, b = 0, ix = -1;
   VmdbError rc = VMDB_S_OK;
   if (strcasecmp(cls, "vcpu") == 0) {
      // The full path of the count is remembered because VmdbReq_DiffDevices later writes the
      // running value back to it.
      list->cpuPath = Join(element, "class/vcpu/num");
      return Vmdb_GetInt(ctx, list->cpuPath.c_str(), &list->cpus);
   }
   if (strcasecmp(cls, "memory") == 0) {
      // Here the element itself is kept, since both the size and the changeOnRestart flag below it
      // are needed later.
      list->memoryPath = element;
      return Vmdb_GetInt(ctx, Join(element, "class/memory/sizeMb").c_str(), &list->memoryMb);
   }
   // The name is built from two numbers: scsiDev with ctlrIx 0 and ix 1 gives "scsi0:1", and
   // ideDev with 1 and 0 gives "ide1:0".
   for (const char *word : {"ideDev", "scsiDev"}) {
      if (strcasecmp(cls, word) == 0) {
         std::string dir = Join(element, "class/") + word + "/";
         rc = Vmdb_GetInt(ctx, (dir + "ctlrIx").c_str(), &a);
         if (rc >= 0) {
            rc = Vmdb_GetInt(ctx, (dir + "ix").c_str(), &b);
         }
         // The longest result is four letters, two numbers of up to 11 characters, the colon and
         // the terminator, 28 bytes in all.
         char text[32];
         snprintf(text, sizeof text, "%s%d:%d", word[0] == 'i' ? "ide" : "scsi", a, b);
         *name = text;
         return rc;
      }
   }
   for (const char *word : kIgnored) {
      if (strcasecmp(cls, word) == 0) {
         return VMDB_S_OK;
      }
   }
   // The name has no index, so a second audio element in the same list is reported as a duplicate.
   if (strcasecmp(cls, "audio") == 0) {
      *name = RECONFIG_SOUND_NAME;
      return VMDB_S_OK;
   }
   // A controller is named "scsi" plus its index, so "scsi0" is the exact beginning of its units'
   // names. IsUnitOf depends on that.
   const char *prefix = strcasecmp(cls, "scsiCtlr") == 0 ? "scsi"
                        : strcasecmp(cls, "nic") == 0    ? RECONFIG_NIC_PREFIX
                                                         : nullptr;
   for (const char *word : kIndexed) {
      if (prefix == nullptr && strcasecmp(cls, word) == 0) {
         // The table's spelling is used, not the element's, so "SERIAL" and "serial" lead to the
         // same device name.
         prefix = word;
      }
   }
   // An unknown class is logged and passed over; it does not fail the whole list.
   if (prefix == nullptr) {
      Log_Message("VMDBREQ: device class \"%s\" of %s is not known.\n", cls, element.c_str());
      return VMDB_S_OK;
   }
   rc = Vmdb_GetInt(ctx, Join(element, "ix").c_str(), &ix);
   *name = std::string(prefix) + std::to_string(ix);
   return rc;
}

/* Whether name is a unit of the controller ctlr ("scsi0:1" of "scsi0"). */
bool
IsUnitOf(const std::string &name, const std::string &ctlr)
{
   // The colon must follow the controller's name directly, so "scsi10:1" is not a unit of "scsi1",
   // and at least one character must come after it.
   return name.size() > ctlr.size() + 1 && name.compare(0, ctlr.size(), ctlr) == 0 &&
          name[ctlr.size()] == ':';
}

/* Drops the "memsize" entries of the changes kept for the next power-on; with size, adds one. */
void
KeepMemoryForPowerOn(bool keep, int32_t size)
{
   // Rebuilds the whole numbered list: the entries are read and unset one by one, then written
   // back from index 0 so that no gap remains. With "memsize" at 0 and another entry at 1, keep
   // false leaves that other entry at 0 and a count of 1. Old memory entries go in either case, so
   // at most one is left.
   int32_t count = Config_GetLong(0, RECONFIG_POWERON_COUNT);
   std::vector<std::pair<std::string, std::string>> kept;
   for (int32_t i = 0; i < count; i++) {
      char *name = Config_GetString("", RECONFIG_POWERON_NAME, i);
      char *value = Config_GetString("", RECONFIG_POWERON_VALUE, i);
      if (strcmp(name, GUESTMEM_SETTING_SIZE) != 0) {
         kept.emplace_back(name, value);
      }
      free(name);
      free(value);
      Config_Unset(RECONFIG_POWERON_NAME, i);
      Config_Unset(RECONFIG_POWERON_VALUE, i);
   }
   if (keep) {
      kept.emplace_back(GUESTMEM_SETTING_SIZE, std::to_string(size));
   }
   for (size_t i = 0; i < kept.size(); i++) {
      Config_SetString(kept[i].first.c_str(), RECONFIG_POWERON_NAME, (int)i);
      Config_SetString(kept[i].second.c_str(), RECONFIG_POWERON_VALUE, (int)i);
   }
   if (kept.empty()) {
      Config_Unset(RECONFIG_POWERON_COUNT);
   } else {
      Config_SetLong((int32_t)kept.size(), RECONFIG_POWERON_COUNT);
   }
}

// A borrowed pointer, needed because the setBool operation has no argument through which a plan
// could be passed. VmdbReq_InitReconfigCfgOps sets it and VmdbReq_FreeReconfig clears it.
const ReconfigPlan *activePlan;   /* the plan the boolean writer consults */

void
ReconfigSetBool(Dictionary *, bool value, const char *key)
{
   VmdbReq_ReconfigBoolWriter(activePlan, value, key);
}

/* A hot-plug completion: the failure is shown to the user, naming what changed. */
void
PlugDone(int status, void *data)
{
   // what was allocated for this one request and is freed here, so each request needs its own copy
   // and one completion.
   char *what = static_cast<char *>(data);
   if (status == 0) {
      Log_Message("VMDBREQ: hot plug of %s done.\n", what);
   } else {
      Log_Message("VMDBREQ: hot plug of %s failed (%d).\n", what, status);
      Msg_PostFmt(3, RECONFIG_MSG_FAILED, what);
   }
   free(what);
}

/* The end of the reconfiguration's batch: its requests have their own completions. */
void
BatchDone(int status, void *)
{
   Log_Message("VMDBREQ: the reconfiguration's hot-plug batch ended (%d).\n", status);
}

/* The hot-plug command's record: the element's op path, answered by the completion. */
void
VmdbReq_OnHotPlugDone(int status, void *data)
{
   // The path is a heap copy because the change list it came from is gone by the time the
   // completion runs. A status other than 0 is passed on as the command's error code.
   char *opPath = static_cast<char *>(data);
   VmdbReq_AnswerCommandAt(opPath, status == 0 ? VMDB_S_OK : status, nullptr);
   free(opPath);
}

/* The outcome of a disk command, whose element was answered already. */
void
DiskCommandDone(int status, void *data)
{
   // Owns and frees the device text made by VmdbReq_OnDiskCommand. It gives no answer to the peer.
   char *what = static_cast<char *>(data);
   Log_Message("VMDBREQ: disk hot plug of %s: %d.\n", what, status);
   free(what);
}

/* The device settings of a deviceAdd command (ctx at its "in" node). */
VmdbError
VmdbReq_ReadDeviceSettings(VmdbCtx *ctx, HotPlugSettings *settings)
{
   // Appends the key and value of each "options/#" element in the order found, with an empty
   // string for a missing text. After an error, settings may hold the pairs read so far.
   char element[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_GetNextSibling(ctx, "options/#", element);
   // VMDB_S_OK means that another element was found. Another non-negative status ends the walk
   // normally, which is why the return maps it to VMDB_S_OK.
   while (rc == VMDB_S_OK) {
      char *key = nullptr;
      char *value = nullptr;
      rc = Vmdb_GetAlloc(ctx, nullptr, Join(element, "key").c_str(), &key);
      if (rc >= 0) {
         rc = Vmdb_GetAlloc(ctx, nullptr, Join(element, "value").c_str(), &value);
      }
      if (rc >= 0) {
         settings->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
      }
      free(key);
      free(value);
      if (rc >= 0) {
         rc = Vmdb_GetNextSibling(ctx, element, element);
      }
   }
   return rc < 0 ? rc : VMDB_S_OK;
}

// Bit n stands for adapter n. Timers are not removed when a connection is no longer wanted;
// clearing the bit here is what cancels the retry.
uint32_t pendingConnections;   /* adapters whose connection the retry timer makes */

/* The retry of every pending connection (VmdbReq_RetryAllDeviceConnections). */
void
RetryAllPending(void)
{
   // The mask is passed by value, so the retry can clear bits of pendingConnections while it walks
   // its own copy.
   VmdbReq_RetryDeviceConnections((void *)(uintptr_t)pendingConnections);
}

/* Adapter number of a network adapter's device name, or -1. */
int32_t
NicNumber(const char *name)
{
   // The prefix must be followed by a number and nothing else: the prefix with "3" gives 3, with
   // "3x" gives -1. Numbers from RECONFIG_MAX_NICS up are refused too, because the result is used
   // as a bit position and as an index into the saved backings.
   size_t len = strlen(RECONFIG_NIC_PREFIX);
   if (strncasecmp(name, RECONFIG_NIC_PREFIX, len) != 0 || name[len] == '\0') {
      return -1;
   }
   char *end = nullptr;
   long n = strtol(name + len, &end, 10);
   return *end == '\0' && n >= 0 && n < RECONFIG_MAX_NICS ? (int32_t)n : -1;
}

/* One element of a request's removable device list. */
struct RemDevEntry {
   std::string key;
   bool connected = false;
};

// Collects the request's "param/remDev/#" elements in order. After an error the list may be
// incomplete, and the caller drops it.
VmdbError
ReadRemDevList(VmdbCtx *ctx, const char *request, std::vector<RemDevEntry> *list)
{
   char element[VMDB_PATH_SIZE];
   std::string pattern = Join(request, "param/remDev/#");
   VmdbError rc = Vmdb_GetNextSibling(ctx, pattern.c_str(), element);
   while (rc == VMDB_S_OK) {
      char abs[VMDB_PATH_SIZE];
      char *key = nullptr;
      RemDevEntry e;
      rc = Vmdb_GetAbsPath(ctx, element, abs);
      if (rc >= 0) {
         rc = Vmdb_GetAlloc(ctx, nullptr, Join(abs, "key").c_str(), &key);
      }
      if (rc >= 0) {
         rc = Vmdb_GetBool(ctx, Join(abs, "connected").c_str(), &e.connected);
      }
      if (rc >= 0) {
         e.key = key != nullptr ? key : "";
         list->push_back(e);
         rc = Vmdb_GetNextSibling(ctx, element, element);
      }
      free(key);
   }
   return rc < 0 ? rc : VMDB_S_OK;
}

}  // namespace

// Turns the two connection types that refer to a configured network into that network's name, and
// returns other text unchanged. If the name is not configured, the type itself is returned, so two
// backings can still be compared as text.
std::string
VmdbReq_ResolveNetBacking(int32_t n, const char *text)
{
   const char *setting = strcasecmp(text, ETH_CONN_CUSTOM) == 0  ? ETH_SETTING_CUSTOM_NAME
                         : strcasecmp(text, ETH_CONN_NAMED) == 0 ? ETH_SETTING_NAMED_NAME
                                                                 : nullptr;
   if (setting == nullptr) {
      return text;
   }
   char *network = Config_GetString("", setting, n);
   std::string out = network != nullptr && network[0] != '\0' ? network : text;
   free(network);
   return out;
}

std::string
VmdbReq_CurrentNetBacking(int32_t n)
{
   /* An explicit network name stands above the connection type. */
   char *text = Config_GetString("", ETH_SETTING_NETWORK_NAME, n);
   // An empty network name counts as none; the connection type is then used, with bridged as its
   // default.
   if (text == nullptr || text[0] == '\0') {
      free(text);
      text = Config_GetString(ETH_CONN_BRIDGED, ETH_SETTING_CONNECTION_TYPE, n);
   }
   std::string out = VmdbReq_ResolveNetBacking(n, text != nullptr ? text : "");
   free(text);
   return out;
}

// Called in two passes around a configuration change. The first disconnects what the request turns
// off and records each listed adapter's backing. The connect pass turns on what the request wants
// and compares the backings: an adapter whose backing changed is disconnected, and its bit is
// returned in mask for VmdbReq_ArmConnectionRetry. The mask and backings of the first pass must be
// handed to the second.
VmdbError
VmdbReq_ApplyDeviceConnections(VmdbCtx *ctx, const char *request, int pass, uint32_t *mask,
                               ReconfigBackings *backings)
{
   // When the machine is not powered on there is nothing to connect, and mask and backings stay as
   // they were.
   if (Main_GetStateSlot(0) != MAIN_STATE_POWERED_ON) {
      return VMDB_S_OK;
   }
   std::vector<RemDevEntry> list;
   VmdbError rc = ReadRemDevList(ctx, request, &list);
   if (rc < 0) {
      LogStep("the removable devices of the request", rc);
      return rc;
   }
   bool connectPass = pass == RECONFIG_PASS_CONNECT;
   // mask is both input and output in the connect pass: its old bits are saved here before it is
   // emptied for the result.
   uint32_t incoming = *mask;
   if (connectPass) {
      *mask = 0;
   }
   for (const RemDevEntry &e : list) {
      const char *name = e.key.c_str();
      DeviceDesc *desc = Device_FindByName(name);
      // An unknown device is skipped, so one such entry does not keep the others from being
      // handled.
      if (desc == nullptr) {
         Log_Message("VMDBREQ: removable device \"%s\" is not known.\n", name);
         continue;
      }
      int32_t nic = NicNumber(name);
      bool connected = Device_IsConnected(desc);
      bool wanted = connectPass;
      bool reconnectLater = false;
      if (!connectPass) {
         if (nic >= 0) {
            // Recorded before the configuration changes, as the connect pass has no other way to
            // see the old backing.
            backings->text[nic] = VmdbReq_CurrentNetBacking(nic);
            // This request decides about the adapter anew, so a retry left from an earlier one is
            // cancelled.
            pendingConnections &= ~(1u << nic);
         }
         /* Only what the request turns off goes now. */
         if (e.connected) {
            // Marks adapters that are connected now and are to stay so. If only adapter 2
            // qualifies, a mask that started at 0 becomes 0x4.
            if (nic >= 0 && connected) {
               *mask |= 1u << nic;
            }
            continue;
         }
      } else if (!e.connected) {
         continue;
      } else if (nic >= 0 && (incoming & (1u << nic)) != 0 &&
                 VmdbReq_CurrentNetBacking(nic) != backings->text[nic]) {
         /* The new backing takes effect when the retry connects it again. */
         Log_Message("VMDBREQ: %s changed its backing; it is connected again later.\n", name);
         *mask |= 1u << nic;
         // Already off, so there is nothing to disconnect; its bit in mask is enough for the
         // retry.
         if (!connected) {
            continue;
         }
         // Turns the connect into a disconnect, to be followed by the delayed connection.
         wanted = false;
         reconnectLater = true;
      }
      if (connected == wanted) {
         continue;
      }
      // During a replay the device is left as it is and the user is warned, but the request goes
      // on.
      if (Monitor_IsReplaying()) {
         Msg_PostFmt(MSG_WARNING, RECONFIG_MSG_REPLAYING, name);
         continue;
      }
      int answer = Device_ConnectByName(name, wanted);
      Log_Message("VMDBREQ: %s %s: %d.\n", wanted ? "connecting" : "disconnecting", name, answer);
      // Keeps what this pass really disconnected, so that VmdbReq_UndoDisconnects restores those
      // devices and no others.
      if (!connectPass && answer == DEVICE_CONNECT_OK) {
         backings->disconnected.push_back(e.key);
      }
      // The user was already told of this refusal, so the request counts as cancelled in either
      // pass.
      if (answer == DEVICE_CONNECT_REPORTED) {
         return VMDB_E_CANCELED;
      }
      // A failed connection fails the request. A failed disconnect is logged, and the loop goes on
      // to the next device.
      if (answer != DEVICE_CONNECT_OK && connectPass && !reconnectLater) {
         return VMDB_E_FAIL;
      }
   }
   return VMDB_S_OK;
}

void
VmdbReq_UndoDisconnects(ReconfigBackings *backings)
{
   for (const std::string &name : backings->disconnected) {
      int answer = Device_ConnectByName(name.c_str(), true);
      Log_Message("VMDBREQ: the request failed; %s connected again: %d.\n", name.c_str(), answer);
   }
   // Emptied so that a second call does not connect the devices again.
   backings->disconnected.clear();
}

uint32_t
VmdbReq_GetPendingConnections(void)
{
   return pendingConnections;
}

// Adds the adapters to the pending set and starts a timer for this mask alone. Calls may overlap:
// whichever retry comes first clears an adapter's bit, and a later one then skips it. An empty
// mask starts nothing.
void
VmdbReq_ArmConnectionRetry(uint32_t mask)
{
   if (mask == 0) {
      return;
   }
   pendingConnections |= mask;
   // Makes the pending connections available to other code, which can then make them without
   // waiting for the timer.
   VmdbReq_SetConnectionRetry(RetryAllPending);
   int32_t seconds = Config_GetLong(RECONFIG_RETRY_DELAY_DEFAULT, RECONFIG_RETRY_DELAY_SETTING);
   // Keeps the configured delay between 1 second and RECONFIG_RETRY_DELAY_MAX, so 0 or a negative
   // setting still leaves a second's pause.
   seconds = seconds < 1 ? 1 : seconds > RECONFIG_RETRY_DELAY_MAX ? RECONFIG_RETRY_DELAY_MAX
                                                                  : seconds;
   Log_Message("VMDBREQ: adapters 0x%x are connected again in %d s.\n", mask, seconds);
   // The cast comes before the multiplication, so the conversion to microseconds is done in 64
   // bits.
   if (Poll_AddEventCallback(VmdbReq_RetryDeviceConnections, (void *)(uintptr_t)mask, false,
                             (int64_t)seconds * 1000000, nullptr) != 0) {
      Log_Warning("VMDBREQ: the connection retry cannot be scheduled.\n");
   }
}

// data is the mask itself, not an address: 0x5 stands for adapters 0 and 2. Each adapter is tried
// once per arming, and a failure is shown to the user.
void
VmdbReq_RetryDeviceConnections(void *data)
{
   uint32_t mask = (uint32_t)(uintptr_t)data;
   for (int32_t n = 0; n < RECONFIG_MAX_NICS; n++) {
      uint32_t bit = 1u << n;
      if ((mask & bit) == 0) {
         continue;
      }
      char name[32];
      snprintf(name, sizeof name, "%s%d", RECONFIG_NIC_PREFIX, n);
      // A newer request or an earlier retry has already dealt with this adapter.
      if ((pendingConnections & bit) == 0) {
         Log_Message("VMDBREQ: %s no longer waits for its connection.\n", name);
         continue;
      }
      // Cleared before the attempt, so a failed connection is not left pending.
      pendingConnections &= ~bit;
      if (Device_FindByName(name) == nullptr) {
         Log_Message("VMDBREQ: %s is not registered; not connected again.\n", name);
      } else if (Device_ConnectByName(name, true) == DEVICE_CONNECT_OK) {
         Log_Message("VMDBREQ: %s connected again.\n", name);
      } else {
         Msg_PostFmt(MSG_INFO, RECONFIG_MSG_RECONNECT, name);
      }
   }
}


// Reads the "dev/#" elements below base into a list keyed by device name; processors and memory go
// into their own fields. The same reader serves the live tree and the request, so the two lists
// can be compared by name.
VmdbError
VmdbReq_ReadDeviceList(VmdbCtx *ctx, ReconfigDeviceList *list, const char *base)
{
   char element[VMDB_PATH_SIZE];
   std::string pattern = Join(base, "dev/#");
   VmdbError rc = Vmdb_GetNextSibling(ctx, pattern.c_str(), element);
   while (rc == VMDB_S_OK) {
      char abs[VMDB_PATH_SIZE];
      // The absolute path is stored with the device because VmdbReq_DiffDevices writes to it
      // later, wherever the context stands by then.
      rc = Vmdb_GetAbsPath(ctx, element, abs);
      char cls[64] = "";
      if (rc >= 0) {
         rc = Vmdb_Get(ctx, Join(abs, "class").c_str(), cls, sizeof cls);
      }
      std::string name;
      // An element without a class is passed over.
      if (rc >= 0 && cls[0] != '\0') {
         rc = VmdbReq_ClassifyDevice(ctx, abs, cls, list, &name);
      }
      if (rc >= 0 && !name.empty()) {
         ReconfigDevice d;
         d.name = name;
         d.path = abs;
         rc = Vmdb_GetBool(ctx, Join(abs, "present").c_str(), &d.present);
         // emplace does not replace an existing entry, so a repeated name is noticed here and ends
         // the reading with VMDB_E_EXISTS.
         if (rc >= 0 && !list->devices.emplace(name, d).second) {
            Log_Message("VMDBREQ: device %s appears twice in %s.\n", name.c_str(), base);
            rc = VMDB_E_EXISTS;
         }
      }
      if (rc >= 0) {
         rc = Vmdb_GetNextSibling(ctx, element, element);
      }
   }
   return rc < 0 ? rc : VMDB_S_OK;
}

// Compares the two lists and puts what must be hot-plugged into a plan. For processors, memory and
// removed devices, the request's own element is set back to the running value, so the new one
// survives in the plan or the power-on list. The caller owns a returned plan; success with a null
// plan means that there is nothing to hot-plug.
VmdbError
VmdbReq_DiffDevices(VmdbCtx *ctx, const char *requestPath, const ReconfigDeviceList &current,
                    const ReconfigDeviceList &requested, ReconfigPlan **planOut)
{
   (void)requestPath;
   *planOut = nullptr;
   auto *plan = new ReconfigPlan;
   bool planned = false;
   VmdbError rc = VMDB_S_OK;
   // A negative count on either side means that there is nothing to compare.
   if (requested.cpus >= 0 && current.cpus >= 0 && requested.cpus != current.cpus) {
      rc = Vmdb_SetInt(ctx, requested.cpuPath.c_str(), current.cpus);
      if (rc < 0) {
         LogStep("the processor count kept", rc);
         delete plan;
         return rc;
      }
      plan->cpuChange = planned = true;
      plan->cpus = requested.cpus;
   }
   if (requested.memoryMb >= 0 && current.memoryMb >= 0 &&
       requested.memoryMb != current.memoryMb) {
      rc = Vmdb_SetInt(ctx, Join(requested.memoryPath, "class/memory/sizeMb").c_str(),
                       current.memoryMb);
      if (rc < 0) {
         LogStep("the memory size kept", rc);
         delete plan;
         return rc;
      }
      // A missing or unreadable flag counts as false, so the change is made on the running
      // machine.
      bool atPowerOn = false;
      if (Vmdb_GetBool(ctx, Join(requested.memoryPath, "class/memory/changeOnRestart").c_str(),
                       &atPowerOn) < 0) {
         atPowerOn = false;
      }
      // Called in both cases, so a live change also removes an older size kept for the next
      // power-on. Going from 1024 to 2048 MB with the flag set stores 2048 there and plans
      // nothing; without it, the plan gets 2048.
      KeepMemoryForPowerOn(atPowerOn, requested.memoryMb);
      if (!atPowerOn) {
         plan->memoryChange = planned = true;
         plan->memoryMb = requested.memoryMb;
      }
   }
   /* Controllers added or removed take their units with them. */
   std::vector<std::string> changedControllers;
   auto presence = [](const std::map<std::string, ReconfigDevice> &devices,
                      const std::string &name) {
      auto it = devices.find(name);
      return it != devices.end() && it->second.present;
   };
   // The union of both lists, so devices found on one side alone are compared too. The map's order
   // matters: "scsi0" sorts before "scsi0:1", so a controller is handled before its units.
   std::map<std::string, bool> names;
   for (const auto &d : current.devices) {
      names[d.first] = true;
   }
   for (const auto &d : requested.devices) {
      names[d.first] = true;
   }
   for (const auto &n : names) {
      const std::string &name = n.first;
      bool was = presence(current.devices, name);
      bool wanted = presence(requested.devices, name);
      // A device missing from a list counts as not present, so an absent element and one with
      // present false are equal.
      if (was == wanted) {
         continue;
      }
      // A unit whose controller changes gets no entry of its own, because the controller's request
      // covers it.
      bool unit = false;
      for (const std::string &ctlr : changedControllers) {
         unit = unit || IsUnitOf(name, ctlr);
      }
      if (unit) {
         Log_Message("VMDBREQ: %s goes with its controller.\n", name.c_str());
         continue;
      }
      // Names without a colon are all noted here, "serial0" included; those without units simply
      // match nothing later.
      if (name.find(':') == std::string::npos) {
         changedControllers.push_back(name);
      }
      // The key has the same form as the setting's name, which is how VmdbReq_ReconfigBoolWriter
      // finds it.
      plan->changes[name + ".present"] = wanted;
      planned = true;
      Log_Message("VMDBREQ: %s.present planned %s.\n", name.c_str(), wanted ? "on" : "off");
      if (!wanted) {
         auto it = requested.devices.find(name);
         // A device that was dropped from the request has no element to set back; one listed with
         // present false has.
         if (it != requested.devices.end()) {
            rc = Vmdb_SetBool(ctx, Join(it->second.path, "present").c_str(), true);
            if (rc < 0) {
               LogStep("the removed device kept", rc);
               delete plan;
               return rc;
            }
         }
      }
   }
   // A memory change kept for the next power-on does not count as planned, so on its own it leaves
   // no plan.
   if (planned) {
      *planOut = plan;
   } else {
      delete plan;
   }
   return VMDB_S_OK;
}

// Reads the live tree as the current state and the request as the wanted one, then compares them.
// The first failure ends the work and leaves the plan null.
VmdbError
VmdbReq_ComputeReconfig(const char *requestPath, VmdbCtx *ctx, ReconfigPlan **plan)
{
   *plan = nullptr;
   ReconfigDeviceList current, requested;
   char live[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_MakeAbsPath(VmVmdb_GetVmRoot(), kCfgVal, live);
   if (rc >= 0) {
      rc = VmdbReq_ReadDeviceList(ctx, &current, live);
   }
   if (rc >= 0) {
      rc = VmdbReq_ReadDeviceList(ctx, &requested, requestPath);
   }
   if (rc >= 0) {
      rc = VmdbReq_DiffDevices(ctx, requestPath, current, requested, plan);
   }
   return rc;
}

void
VmdbReq_ReconfigBoolWriter(const ReconfigPlan *plan, bool value, const char *name)
{
   // A planned setting is written with the opposite of its planned value, which is its state
   // before the change: a device to be added is written as false and one to be removed as true.
   // Other settings get the value given.
   bool planned = plan != nullptr && plan->changes.count(name) != 0;
   Config_SetBool(planned ? !plan->changes.at(name) : value, "%s", name);
}

void
VmdbReq_InitReconfigCfgOps(VmCfgDictOps *ops, const ReconfigPlan *plan)
{
   // Fills in all operations first; the boolean writer must be replaced afterwards or it would be
   // overwritten.
   VmdbReq_InitCfgOps(ops);
   // The plan is borrowed and must outlive the use of ops, until VmdbReq_FreeReconfig.
   activePlan = plan;
   ops->setBool = ReconfigSetBool;
}

void
VmdbReq_FreeReconfig(ReconfigPlan *plan)
{
   // Compared first, so freeing one plan does not deactivate another that is in use.
   if (activePlan == plan) {
      activePlan = nullptr;
   }
   delete plan;
}

// Starts the planned hot-plug requests and consumes the plan, which the caller must not use
// afterwards. Processors come first, then memory, then the devices in order of name. Each request
// gets its own text, which PlugDone frees.
void
VmdbReq_ApplyReconfig(void *data)
{
   auto *plan = static_cast<ReconfigPlan *>(data);
   // If no batch can be opened, the requests are still made one by one, and just the closing call
   // is left out.
   bool opened = HotPlug_BeginBatch(HOTPLUG_BATCH_RECONFIG) == HOTPLUG_OK;
   if (plan->cpuChange) {
      CpuHotPlug_Request(plan->cpus, PlugDone, Str_FormatAllocOrDie(nullptr, "the processors"));
   }
   if (plan->memoryChange) {
      MemHotPlug_Request(plan->memoryMb, PlugDone, Str_FormatAllocOrDie(nullptr, "the memory"));
   }
   for (const auto &c : plan->changes) {
      // Cuts the setting's last part off, so "scsi0:1.present" becomes "scsi0:1".
      std::string device = c.first.substr(0, c.first.rfind('.'));
      char *what = Str_FormatAllocOrDie(nullptr, "%s", device.c_str());
      if (c.second) {
         HotPlug_AddDevice(device.c_str(), nullptr, PlugDone, what);
      } else {
         HotPlug_RemoveDevice(device.c_str(), PlugDone, what);
      }
   }
   VmdbReq_FreeReconfig(plan);
   if (opened) {
      HotPlug_EndBatch(true, BatchDone, nullptr);
   }
}

// Handles each change as a request of its own, and each one begun is answered before the next is
// looked at.
void
VmdbReq_OnRemDevRequest(void *, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      char path[VMDB_PATH_SIZE];
      VmdbCtx *ctx = nullptr;
      if (!VmVmdb_BeginChangedRequest(c, path, &ctx)) {
         continue;
      }
      char *now = nullptr;
      char *wanted = nullptr;
      char *name = nullptr;
      VmdbError rc = Vmdb_GetAlloc(ctx, nullptr, "../../val", &now);
      if (rc >= 0) {
         rc = Vmdb_GetAlloc(ctx, nullptr, "val", &wanted);
      }
      // If the device already has the wanted state, the request succeeds without the device being
      // looked up. A missing text compares as an empty one.
      bool same = rc >= 0 && strcmp(now != nullptr ? now : "", wanted != nullptr ? wanted : "") == 0;
      if (rc >= 0 && !same) {
         /* The device is the one the request's removable-device element names. */
         rc = Vmdb_GetAlloc(ctx, nullptr, kRemDevKey, &name);
      }
      if (rc >= 0 && !same) {
         const char *w = wanted != nullptr ? wanted : "";
         bool connect = strcmp(w, kRemDevConnected) == 0;
         // Anything but the two known words fails before a device is touched.
         if (!connect && strcmp(w, kRemDevDisconnected) != 0) {
            Log_Warning("VMDBREQ: removable device request %s for \"%s\".\n", path, w);
            rc = VMDB_E_FAIL;
         } else {
            const char *device = name != nullptr ? name : "";
            int answer = Device_ConnectByName(device, connect);
            Log_Message("VMDBREQ: %s %s: %d.\n", connect ? "connecting" : "disconnecting",
                        device, answer);
            /* A refusal the user was told of is a cancel; any other failure an error. */
            rc = answer == DEVICE_CONNECT_OK         ? VMDB_S_OK
                 : answer == DEVICE_CONNECT_REPORTED ? VMDB_E_CANCELED
                                                     : VMDB_E_FAIL;
         }
      }
      if (rc < 0) {
         LogStep("the removable device request", rc);
      }
      free(now);
      free(wanted);
      free(name);
      // path is a local copy, so the answer can still be written once the context is gone.
      Vmdb_FreeCtx(ctx);
      (void)VmVmdb_FinishRequest(path, rc, rc >= 0);
   }
}

// Each change names an operation whose arguments lie in a node of that name: "vcpu" reads from
// "vcpu/in" below the change's path. A command that was started is answered by
// VmdbReq_OnHotPlugDone, one that was not is answered at the end of the loop, so no command gets
// two answers.
void
VmdbReq_OnHotPlugCommand(void *, VmdbChange *changes)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc < 0) {
      LogStep("no context for the hot-plug commands", rc);
      return;
   }
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      // Only writes that carry a value are commands.
      if (c->op != VMDB_OP_SET || c->value == nullptr) {
         continue;
      }
      const char *op = c->value;
      std::string in = std::string(c->path) + (c->path[strlen(c->path) - 1] == '/' ? "" : "/") +
                       op + "/in";
      // If the input node cannot be reached, the negative status skips every branch below and
      // becomes the answer.
      rc = Vmdb_SetCurrentPath(ctx, in.c_str());
      int32_t number = 0;
      char *key = nullptr;
      HotPlugSettings settings;
      bool known = true;
      if (rc >= 0 && strcmp(op, "vcpu") == 0) {
         rc = Vmdb_GetInt(ctx, "num", &number);
         if (rc >= 0) {
            CpuHotPlug_Request(number, VmdbReq_OnHotPlugDone, Str_FormatAllocOrDie(nullptr, "%s", c->path));
         }
      } else if (rc >= 0 && strcmp(op, "memory") == 0) {
         rc = Vmdb_GetInt(ctx, "sizeMb", &number);
         if (rc >= 0) {
            MemHotPlug_Request(number, VmdbReq_OnHotPlugDone, Str_FormatAllocOrDie(nullptr, "%s", c->path));
         }
      } else if (rc >= 0 && (strcmp(op, "deviceAdd") == 0 || strcmp(op, "deviceRemove") == 0)) {
         // Index 6 is the first letter after "device": 'A' in "deviceAdd" and 'R' in
         // "deviceRemove".
         bool add = op[6] == 'A';
         rc = Vmdb_GetAlloc(ctx, nullptr, "key", &key);
         if (rc >= 0 && add) {
            rc = VmdbReq_ReadDeviceSettings(ctx, &settings);
         }
         if (rc >= 0) {
            // The completion owns this copy and frees it, so it is made only once the arguments
            // have been read.
            char *path = Str_FormatAllocOrDie(nullptr, "%s", c->path);
            if (add) {
               HotPlug_AddDevice(key != nullptr ? key : "", HotPlug_MakeSettings(settings),
                                 VmdbReq_OnHotPlugDone, path);
            } else {
               HotPlug_RemoveDevice(key != nullptr ? key : "", VmdbReq_OnHotPlugDone, path);
            }
         }
      } else if (rc >= 0) {
         known = false;
      }
      free(key);
      // Reached with a failure or an unknown operation, where no completion will run. An unknown
      // operation is answered with VMDB_E_NOT_IMPLEMENTED.
      if (rc < 0 || !known) {
         if (rc < 0) {
            LogStep("the hot-plug command", rc);
         }
         VmdbReq_AnswerCommandAt(c->path, rc < 0 ? rc : VMDB_E_NOT_IMPLEMENTED, nullptr);
      }
   }
   Vmdb_FreeCtx(ctx);
}

// Unlike the hot-plug commands, these are answered right after the request has been handed on, so
// a success means that the arguments could be read, not that the disk has changed.
void
VmdbReq_OnDiskCommand(void *, VmdbChange *changes)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc < 0) {
      LogStep("no context for the disk commands", rc);
      return;
   }
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET || c->value == nullptr) {
         continue;
      }
      const char *op = c->value;
      bool add = strcmp(op, VMDBREQ_OP_DISK_ADD) == 0;
      // Reset for each change, so a failed command does not affect the answer to the next.
      rc = VMDB_S_OK;
      if (add || strcmp(op, VMDBREQ_OP_DISK_REMOVE) == 0) {
         char *bus = nullptr;
         char *file = nullptr;
         int32_t controller = 0, unit = 0;
         rc = Vmdb_SetCurrentPath(ctx, Join(Join(c->path, op), "in").c_str());
         if (rc >= 0) {
            rc = Vmdb_GetAlloc(ctx, nullptr, "type", &bus);
         }
         if (rc >= 0) {
            rc = Vmdb_GetInt(ctx, "adapter", &controller);
         }
         if (rc >= 0) {
            rc = Vmdb_GetInt(ctx, "target", &unit);
         }
         // The file name is read for an add alone; a removal is fully described by bus, controller
         // and unit.
         if (rc >= 0 && add) {
            rc = Vmdb_GetAlloc(ctx, nullptr, "name", &file);
         }
         if (rc >= 0) {
            const char *b = bus != nullptr ? bus : "";
            // Names the disk as the device lists do, for example "scsi0:1". DiskCommandDone takes
            // the text over and frees it.
            char *what = Str_FormatAllocOrDie(nullptr, "%s%d:%d", b, controller, unit);
            Log_Message("VMDBREQ: disk command %s of %s%s%s.\n", op, what, add ? " from " : "",
                        add && file != nullptr ? file : "");
            /* Answered now; the outcome reaches the user through the disk's own messages. */
            if (add) {
               Disk_RequestHotAdd(b, controller, unit, file != nullptr ? file : "",
                                  VMDBREQ_DISK_ADD_MODE, VMDBREQ_DISK_ADD_TYPE, DiskCommandDone,
                                  what);
            } else {
               Disk_RequestHotRemove(b, controller, unit, DiskCommandDone, what);
            }
         }
         free(bus);
         free(file);
      }
      if (rc < 0) {
         LogStep("the disk command", rc);
      }
      VmdbReq_AnswerCommandAt(c->path, rc, nullptr);
   }
   Vmdb_FreeCtx(ctx);
}
