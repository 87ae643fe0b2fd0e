/*
 * ruxVM.cpp --
 *
 *    Virtual-machine handles: their data and live record, the VM type's
 *    slots, the property getters and setters the generic property layer
 *    reaches through the type, the release hook and the destruction of
 *    the data, the guest facts and the tools version of the disks
 *    (tamblor/ruxVM.h).
 */
#include "tamblor/ruxVM.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "file/filePathUtil.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/panic.h"
#include "snapshot/snapshot.h"
#include "string/str.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxLocal.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxUtil.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMEdit.h"
#include "tamblor/ruxVMFiles.h"
#include "tamblor/ruxVMMsg.h"
#include "tamblor/ruxVMOpen.h"
#include "tamblor/ruxWorkingCopy.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

/*
 * The VM type's descriptor rows: every property the type's own slots
 * answer. The dictionary-backed ones carry flag 2 (computable from the
 * configuration) and load the configuration on first use.
 */
#define RUX_VM_OP(id, type, flags, name) {id, type, RUX_PROPLOC_TYPE_OP, flags, nullptr, nullptr, name}
// Holds the data behind a virtual-machine handle: creates it, answers and sets its properties, and
// frees it. The generic property layer finds a row here and calls the type's slot, which clears
// the output, locks the record and runs a switch over the id. Values come from the configuration
// dictionary, loaded on first use, from the live record, the guest facts, the handle's own
// property list or VMDB. Writes to VMDB need the record's write context. At the end
// RuxVMReleaseHook decides when the handle is queued, and RuxVMDestroyInfo frees the data, leaving
// what a working copy shares to its base.
const RuxPropertyDesc ruxVMProperties[] = {
   RUX_VM_OP(RUX_PROPERTY_VM_URL, RUX_PROPERTYTYPE_STRING, 0, "vmURL"),
   RUX_VM_OP(RUX_PROPERTY_VM_NUM_VCPUS, RUX_PROPERTYTYPE_INTEGER, 2, "numVCPUs"),
   RUX_VM_OP(RUX_PROPERTY_VM_QOR_PATHNAME, RUX_PROPERTYTYPE_STRING, 0, "qorPathName"),
   RUX_VM_OP(RUX_PROPERTY_VM_MEMORY_SIZE, RUX_PROPERTYTYPE_INTEGER, 2, "memorySize"),
   RUX_VM_OP(RUX_PROPERTY_VM_NAME, RUX_PROPERTYTYPE_STRING, 2, "name"),
   RUX_VM_OP(RUX_PROPERTY_VM_GUESTOS, RUX_PROPERTYTYPE_STRING, 2, "guestOS"),
   RUX_VM_OP(RUX_PROPERTY_VM_CONFIG_VERSION, RUX_PROPERTYTYPE_INTEGER, 2, "configVersion"),
   RUX_VM_OP(RUX_PROPERTY_VM_HARDWARE_VERSION, RUX_PROPERTYTYPE_INTEGER, 2, "hardwareVersion"),
   RUX_VM_OP(RUX_PROPERTY_VM_UUID_LOCATION, RUX_PROPERTYTYPE_STRING, 2, "uuidLocation"),
   RUX_VM_OP(RUX_PROPERTY_VM_UUID_BIOS, RUX_PROPERTYTYPE_STRING, 2, "uuidBios"),
   RUX_VM_OP(RUX_PROPERTY_VM_XML_FILE, RUX_PROPERTYTYPE_STRING, 0, "xmlFile"),
   RUX_VM_OP(RUX_PROPERTY_VM_IN_VMTEAM, RUX_PROPERTYTYPE_BOOL, 2, "inVMTeam"),
   RUX_VM_OP(RUX_PROPERTY_VM_POWER_STATE, RUX_PROPERTYTYPE_INTEGER, 0, "powerState"),
   RUX_VM_OP(RUX_PROPERTY_VM_UPGRADEVM_LAST_MSGID, RUX_PROPERTYTYPE_STRING, 0, "upgradeMsgId"),
   RUX_VM_OP(RUX_PROPERTY_VM_UPGRADEVM_LAST_MSGTEXT, RUX_PROPERTYTYPE_STRING, 0, "upgradeMsgText"),
   RUX_VM_OP(RUX_PROPERTY_VM_TOOLS_STATE, RUX_PROPERTYTYPE_INTEGER, 0, "toolsState"),
   RUX_VM_OP(RUX_PROPERTY_VM_IS_RUNNING, RUX_PROPERTYTYPE_BOOL, 0, "isRunning"),
   RUX_VM_OP(RUX_PROPERTY_VM_SUPPORTED_FEATURES, RUX_PROPERTYTYPE_INTEGER, 0, "supportedFeatures"),
   RUX_VM_OP(RUX_PROPERTY_VM__RESOURCE_GROUP_PROPERTY, RUX_PROPERTYTYPE_STRING, 0, "resourceGroup"),
   RUX_VM_OP(RUX_PROPERTY_VM_GUEST_SCRIPTS, RUX_PROPERTYTYPE_STRING, 0, "guestScripts"),
   RUX_VM_OP(RUX_PROPERTY_VM_IS_LINKED_CLONE_PROPERTY, RUX_PROPERTYTYPE_BOOL, 0, "isLinkedClone"),
   RUX_VM_OP(RUX_PROPERTY_VM_UPTIME, RUX_PROPERTYTYPE_INT64, 0, "uptime"),
   RUX_VM_OP(RUX_PROPERTY_VM_INSTANCE_UUID, RUX_PROPERTYTYPE_STRING, 0, "instanceUuid"),
   RUX_VM_OP(RUX_PROPERTY_VM_RECORD_REPLAY_STATE, RUX_PROPERTYTYPE_INTEGER, 0, "recordReplayState"),
   RUX_VM_OP(RUX_PROPERTY_VM_RECORD_REPLAY_ENABLED, RUX_PROPERTYTYPE_BOOL, 2, "recordReplayEnabled"),
   RUX_VM_OP(RUX_PROPERTY_VM_FAULT_TOLERANT_STATE, RUX_PROPERTYTYPE_INTEGER, 0, "ftState"),
   RUX_VM_OP(RUX_PROPERTY_VM_IS_HEADLESS, RUX_PROPERTYTYPE_BOOL, 0, "isHeadless"),
   RUX_VM_OP(RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE, RUX_PROPERTYTYPE_INTEGER, 4, "useSnapshotCache"),
   RUX_VM_OP(RUX_PROPERTY_VM_CPU_HOT_ADD_ACTIVE, RUX_PROPERTYTYPE_BOOL, 0, "cpuHotAddActive"),
   RUX_VM_OP(RUX_PROPERTY_VM_IS_RECORDING, RUX_PROPERTYTYPE_BOOL, 0, "isRecording"),
   RUX_VM_OP(RUX_PROPERTY_VM_IS_REPLAYING, RUX_PROPERTYTYPE_BOOL, 0, "isReplaying"),
   RUX_VM_OP(RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ENABLED, RUX_PROPERTYTYPE_BOOL, 4, "hotPlugEnabled"),
   RUX_VM_OP(RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ACTIVE, RUX_PROPERTYTYPE_BOOL, 0, "hotPlugActive"),
   RUX_VM_OP(RUX_PROPERTY_VM_MEMORY_HOT_ADD_ACTIVE, RUX_PROPERTYTYPE_BOOL, 0, "memHotAddActive"),
   RUX_VM_OP(RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ALLOWED, RUX_PROPERTYTYPE_BOOL, 4, "hotPlugAllowed"),
   RUX_VM_OP(RUX_PROPERTY_VM_MEMORY_HOT_REMOVE_ACTIVE, RUX_PROPERTYTYPE_BOOL, 0, "memHotRemoveActive"),
   RUX_VM_OP(RUX_PROPERTY_VM_GUEST_MEMORY_SIZE, RUX_PROPERTYTYPE_INT64, 0, "guestMemorySize"),
   RUX_VM_OP(RUX_PROPERTY_VM_GUEST_MEMORY_MAX, RUX_PROPERTYTYPE_INT64, 0, "guestMemoryMax"),
   RUX_VM_OP(RUX_PROPERTY_VM_GUEST_MEMORY_GROW_STEP, RUX_PROPERTYTYPE_INTEGER, 0, "guestMemoryGrowStep"),
   RUX_VM_OP(RUX_PROPERTY_VM_CPU_HOT_REMOVE_ACTIVE, RUX_PROPERTYTYPE_BOOL, 0, "cpuHotRemoveActive"),
   RUX_VM_OP(RUX_PROPERTY_VM_ENABLE_VASSERT, RUX_PROPERTYTYPE_BOOL, 0, "enableVassert"),
   RUX_VM_OP(RUX_PROPERTY_VM_FT_ENABLED, RUX_PROPERTYTYPE_BOOL, 2, "ftEnabled"),
   RUX_VM_OP(RUX_PROPERTY_VM_REPLAY_DEBUGGER_ATTACHED, RUX_PROPERTYTYPE_BOOL, 0, "debuggerAttached"),
   RUX_VM_OP(RUX_PROPERTY_VM_ENCRYPTION_TYPE, RUX_PROPERTYTYPE_INTEGER, 0, "encryptionType"),
   RUX_VM_OP(RUX_PROPERTY_VM_PLENAR_IS_ACTIVE, RUX_PROPERTYTYPE_BOOL, 0, "plenarIsActive"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_TOOLS_VERSION, RUX_PROPERTYTYPE_STRING, 0, "toolsVersion"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_TOOLS_API_OPTIONS, RUX_PROPERTYTYPE_INTEGER, 0, "toolsApiOptions"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_OS_FAMILY, RUX_PROPERTYTYPE_INTEGER, 0, "guestOSFamily"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_OS_VERSION, RUX_PROPERTYTYPE_STRING, 0, "guestOSVersion"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_OS_PACKAGE_LIST, RUX_PROPERTYTYPE_STRING, 0, "guestOSPackages"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_NAME, RUX_PROPERTYTYPE_STRING, 0, "guestName"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_POWER_OFF_SCRIPT, RUX_PROPERTYTYPE_STRING, 0, "powerOffScript"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_POWER_ON_SCRIPT, RUX_PROPERTYTYPE_STRING, 0, "powerOnScript"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_RESUME_SCRIPT, RUX_PROPERTYTYPE_STRING, 0, "resumeScript"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_SUSPEND_SCRIPT, RUX_PROPERTYTYPE_STRING, 0, "suspendScript"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_TOOLS_PRODUCT_NAM, RUX_PROPERTYTYPE_STRING, 0, "toolsProductName"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_OS_WORD_SIZE, RUX_PROPERTYTYPE_INTEGER, 0, "guestOSWordSize"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_OS_VERSION_SHORT, RUX_PROPERTYTYPE_STRING, 0, "guestOSVersionShort"),
   RUX_VM_OP(RUX_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, RUX_PROPERTYTYPE_STRING, 0, "sharesPath"),
   RUX_VM_OP(RUX_PROPERTY_VM_ENCRYPTION_KEY, RUX_PROPERTYTYPE_POINTER, 4 | RUX_PROPERTYFLAG_SECRET,
             "vmEncryptionKey"),
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};
#undef RUX_VM_OP

/* The guest facts' string identifiers the getter answers from the guest list. */
bool
RuxVMIsGuestString(int32_t id)
{
   // RuxVMGetStringLocked asks this after its switch, so an id with a case of its own is not
   // decided here even when it lies in the range.
   return id == RUX_PROPERTY_VM_GUEST_SCRIPTS || (id >= 4503 && id <= 4509) || id == 4511 ||
          id == 4520;
}

/* Locks the record, checks the data and the out pointer; NULL (3 logged in *err) when bad. */
RuxVMInfo *
RuxVMEnter(RuxHandleRecord *record, const void *out, RuxError *err)
{
   // The record is locked only when the result is not NULL, and the caller then has to unlock it
   // on every way out. A NULL result comes from before the lock, so unlocking after it would be
   // wrong.
   RuxVMInfo *info = record != nullptr ? (RuxVMInfo *)record->typeData : nullptr;
   if (info == nullptr || out == nullptr) {
      *err = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      return nullptr;
   }
   RuxHandle_Lock(record);
   *err = RUX_OK;
   return info;
}

/* The configuration dictionary, loaded when the record has none yet; NULL when it cannot be. */
Dictionary *
RuxVMConfig(RuxHandleRecord *record, RuxError *err)
{
   // The dictionary stays with the record and later calls reuse it, so callers borrow it and must
   // not free it. While configDict is NULL the load is tried again on the next property.
   if (record->configDict == nullptr) {
      *err = RuxHandle_LoadConfig(record);
      if (*err != RUX_OK) {
         return nullptr;
      }
   }
   *err = RUX_OK;
   return record->configDict;
}

RuxError
RuxVMDictString(RuxHandleRecord *record, const char *key, char **out)
{
   RuxError err;
   // A key that is not in the configuration yields an empty string and RUX_OK. A NULL from the
   // dictionary is taken as lack of memory. The text belongs to the caller.
   Dictionary *dict = RuxVMConfig(record, &err);
   if (dict == nullptr) {
      return err;
   }
   *out = Dictionary_GetStringFmt(dict, "", "%s", key);
   return *out != nullptr ? RUX_OK : RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
}

RuxError
RuxVMDictInt(RuxHandleRecord *record, const char *key, int32_t defaultValue, int32_t *out)
{
   RuxError err;
   Dictionary *dict = RuxVMConfig(record, &err);
   // When the configuration cannot be loaded the output is not touched, and the caller sees the
   // zero RuxVMGet stored together with the load's error. With a dictionary err is already RUX_OK.
   if (dict != nullptr) {
      *out = Dictionary_GetLongF(dict, defaultValue, "%s", key);
   }
   return err;
}

RuxError
RuxVMDictBool(RuxHandleRecord *record, const char *key, bool *out)
{
   RuxError err;
   Dictionary *dict = RuxVMConfig(record, &err);
   if (dict != nullptr) {
      *out = Dictionary_GetBoolF(dict, false, "%s", key);
   }
   return err;
}

/* The display name: fixed for a managed machine, else "displayName" (added as a default entry). */
RuxError
RuxVMName(RuxHandleRecord *record, RuxVMInfo *info, char **out)
{
   // The managed machine is answered before the dictionary is needed, so its name is available
   // even when the configuration cannot be loaded.
   if (PolicyPath_IsManagedVM(info->configPath)) {
      *out = strdup(RUX_VM_MANAGED_DISPLAY_NAME);
      return RUX_OK;
   }
   RuxError err;
   Dictionary *dict = RuxVMConfig(record, &err);
   if (dict == nullptr) {
      return err;
   }
   const char *empty = "";
   // The returned pointer leads to the value kept in the dictionary, so the text is duplicated
   // before it is handed out. The caller frees its copy and the entry stays intact.
   char **value = (char **)Dictionary_GetEntryValue(dict, &empty, DICT_STRING, "displayName");
   *out = strdup(value != nullptr && *value != nullptr ? *value : "");
   return RUX_OK;
}

/* The context a VMDB property is read through: the working copy's write context, else the read one. */
VmdbCtx *
RuxVMReadCtx(RuxHandleRecord *record)
{
   return record->vmdbReadCtx;
}

RuxError
RuxVMReadText(VmdbCtx *ctx, const char *path, char **out)
{
   char *text = nullptr;
   VmdbError status = Vmdb_GetAlloc(ctx, nullptr, path, &text);
   // Only a negative status is an error. A status that is not negative but comes without a text
   // gives an empty string, which RuxVMGetInstanceUuid uses to try its second path.
   if (status < 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_VMDB, "cannot read %s (%d)", path, status);
   }
   *out = text != nullptr ? text : strdup("");
   return RUX_OK;
}

RuxError
RuxVMGetInstanceUuid(RuxHandleRecord *record, char **out)
{
   VmdbCtx *ctx = RuxVMReadCtx(record);
   // The UUID paths are relative, so the context is first moved to this machine's node. A context
   // left at another node by an earlier read would give that node's value.
   if (ctx == nullptr || record->vmdbPath == nullptr ||
       Vmdb_SetCurrentPath(ctx, record->vmdbPath) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   RuxError err = RuxVMReadText(ctx, RUX_VM_INSTANCE_UUID_PATH, out);
   // The first path wins when it holds a text. Otherwise its empty string is freed before the
   // second path is read, and a machine with neither gets an empty string and RUX_OK.
   if (err == RUX_OK && (*out)[0] == '\0') {
      free(*out);
      *out = nullptr;
      if (Vmdb_Exists(ctx, RUX_VM_INSTANCE_UUID_PATH2) == VMDB_S_OK) {
         err = RuxVMReadText(ctx, RUX_VM_INSTANCE_UUID_PATH2, out);
      } else {
         *out = strdup("");
      }
   }
   return err;
}

/*
 * Positions the write context for a value of the configuration state: at
 * an edit's write path (the value goes below the command's input), else
 * at the root. *path becomes the path to write for the state path given.
 */
bool
RuxVMPositionStateWrite(RuxHandleRecord *record, const char *statePath, char *path, size_t size)
{
   VmdbCtx *write = record->vmdbWriteCtx;
   const size_t prefix = strlen(RUX_VM_CFGSTATE_PATH);
   // During an edit the state prefix is exchanged for the command's input prefix and the context
   // moves to the edit's write path: a state path of the prefix plus "x" becomes
   // RUX_VMEDIT_STATE_INPUT plus "x". The value then takes effect with the commit and not at once.
   // A path outside the state tree takes the way below, even during an edit.
   if (record->typeText != nullptr && strncmp(statePath, RUX_VM_CFGSTATE_PATH, prefix) == 0) {
      int n = snprintf(path, size, "%s%s", RUX_VMEDIT_STATE_INPUT, statePath + prefix);
      // A result that does not fit is refused, because a cut path could name another node. The
      // context is moved last, so a refused path leaves its position alone.
      return n >= 0 && (size_t)n < size && Vmdb_SetCurrentPath(write, record->typeText) >= 0;
   }
   int n = snprintf(path, size, "%s", statePath);
   return n >= 0 && (size_t)n < size &&
          Vmdb_SetCurrentPath(write, record->vmdbPath != nullptr ? record->vmdbPath : "/") >= 0;
}

RuxError
RuxVMSetInstanceUuid(RuxHandleRecord *record, const char *value)
{
   VmdbCtx *write = record->vmdbWriteCtx;
   VmdbCtx *read = record->vmdbReadCtx;
   // The write context is tested first, so setting the UUID on a handle without one reports that a
   // working copy is needed and not a VMDB failure.
   if (write == nullptr) {
      return RUX_LOG_ERROR(RUX_E_REQUIRES_WORKING_COPY);
   }
   if (read == nullptr) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   const char *root = record->vmdbPath != nullptr ? record->vmdbPath : "/";
   char first[VMDB_PATH_SIZE];
   // The counter below is read relative to the machine's node, so the read context is positioned
   // here as well as the write context.
   if (Vmdb_SetCurrentPath(read, root) < 0 ||
       !RuxVMPositionStateWrite(record, RUX_VM_INSTANCE_UUID_PATH, first, sizeof first)) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   int32_t counter = 0;
   // A counter that cannot be read counts as 0, and then the value is written to the first path
   // alone.
   if (Vmdb_GetInt(read, RUX_VM_INSTANCE_UUID_COUNTER, &counter) < 0) {
      counter = 0;
   }
   if (counter >= 1) {
      // The subtree is copied before a UUID is written, so the copy cannot put an old value over
      // the new one.
      if (RuxVmdb_CopyAndAdvance(read, write) != RUX_OK) {
         return RUX_LOG_ERROR(RUX_E_VMDB);
      }
      char state[VMDB_PATH_SIZE], path[VMDB_PATH_SIZE];
      // The second place depends on the counter: 1 selects the fixed second path, and from 2 on
      // the pattern gets the counter less two, so 2 gives index 0 and 5 gives index 3.
      int n = counter == 1
                 ? snprintf(state, sizeof state, "%s", RUX_VM_INSTANCE_UUID_PATH2)
                 : snprintf(state, sizeof state, RUX_VM_INSTANCE_UUID_PATTERN, counter - 2);
      if (n < 0 || (size_t)n >= sizeof state) {
         return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      }
      if (!RuxVMPositionStateWrite(record, state, path, sizeof path) ||
          Vmdb_Set(write, path, value) < 0) {
         return RUX_LOG_ERROR(RUX_E_VMDB);
      }
   }
   if (Vmdb_Set(write, first, value) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   return RUX_OK;
}

/* The shares path: the guest list's, else derived from the guest OS version. */
RuxError
RuxVMSharesPath(RuxHandleRecord *record, RuxVMInfo *info, char **out)
{
   char *tools = nullptr;
   RuxPropList_GetString(&info->guestInfo, RUX_PROPERTY_GUEST_TOOLS_VERSION, 0, &tools);
   // Without a tools version there is no shares path, even when the guest list still holds one.
   // That is an empty string and no error.
   bool noTools = tools == nullptr || tools[0] == '\0';
   free(tools);
   if (noTools) {
      *out = strdup("");
      return RUX_OK;
   }
   char *own = nullptr;
   RuxPropList_GetString(&info->guestInfo, RUX_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, 0, &own);
   // The list's text is passed on as it is and now belongs to the caller. In the other branch it
   // may be an empty string, which has to be freed.
   if (own != nullptr && own[0] != '\0') {
      *out = own;
   } else {
      free(own);
      char *version = nullptr;
      // This goes through the public property call for the same handle while RuxVMGet holds the
      // record's lock, and the getter behind it locks again. The lock therefore has to allow the
      // same thread in twice.
      RuxError err = Rux_GetProperties(record->handle, RUX_PROPERTY_GUEST_OS_VERSION, &version, 0);
      if (err != RUX_OK) {
         return err;
      }
      const char *path = "";
      // The first text is looked for before the second, so a version holding both gets the first
      // path. A version with neither gives an empty path.
      if (version != nullptr && strstr(version, RUX_VM_SHARES_TEXT_A) != nullptr) {
         path = RUX_VM_SHARES_PATH_A;
      } else if (version != nullptr && strstr(version, RUX_VM_SHARES_TEXT_B) != nullptr) {
         path = RUX_VM_SHARES_PATH_B;
      }
      free(version);
      *out = strdup(path);
   }
   Log_Message("RUX: shares path of the guest: '%s'\n", *out);
   return RUX_OK;
}

RuxError
RuxVMGetStringLocked(RuxHandleRecord *record, RuxVMInfo *info, int32_t id, char **out)
{
   // Several of these values may not exist yet, such as the path or the last upgrade message. They
   // are then returned as NULL with RUX_OK, so a caller has to test the pointer as well as the
   // error.
   switch (id) {
   case RUX_PROPERTY_VM_URL: {
      const char *path = RuxHandle_GetDocumentPath(record);
      *out = path != nullptr ? strdup(path) : nullptr;
      return RUX_OK;
   }
   case RUX_PROPERTY_VM_QOR_PATHNAME:
      *out = info->configPath != nullptr ? strdup(info->configPath) : nullptr;
      return RUX_OK;
   case RUX_PROPERTY_VM_NAME: return RuxVMName(record, info, out);
   case RUX_PROPERTY_VM_GUESTOS: return RuxVMDictString(record, RUX_VM_GUESTOS_KEY, out);
   case RUX_PROPERTY_VM_UUID_LOCATION: return RuxVMDictString(record, "uuid.location", out);
   case RUX_PROPERTY_VM_UUID_BIOS: return RuxVMDictString(record, "uuid.bios", out);
   case RUX_PROPERTY_VM_XML_FILE: return RuxUtil_MakeQorfPath(info->configPath, out);
   case RUX_PROPERTY_VM_UPGRADEVM_LAST_MSGID:
      *out = info->live->upgradeMsgId != nullptr ? strdup(info->live->upgradeMsgId) : nullptr;
      return RUX_OK;
   case RUX_PROPERTY_VM_UPGRADEVM_LAST_MSGTEXT:
      *out = info->live->upgradeMsgText != nullptr ? strdup(info->live->upgradeMsgText) : nullptr;
      return RUX_OK;
   case RUX_PROPERTY_VM__RESOURCE_GROUP_PROPERTY:
      *out = info->resourceGroup != nullptr ? strdup(info->resourceGroup) : nullptr;
      return RUX_OK;
   case RUX_PROPERTY_VM_INSTANCE_UUID: return RuxVMGetInstanceUuid(record, out);
   case RUX_PROPERTY_GUEST_TOOLS_VERSION: {
      // The guest's own report counts only while the machine is powered on. When it is off, or has
      // reported nothing yet, the version is looked up in the metadata of its disks, which means
      // opening them.
      if ((info->live->powerState & RUX_POWERSTATE_POWERED_ON) != 0) {
         RuxPropList_GetString(&info->guestInfo, id, 0, out);
         if (*out != nullptr && (*out)[0] != '\0') {
            return RUX_OK;
         }
         // An empty text from the list still has to be freed before the disk lookup sets the
         // output anew.
         free(*out);
         *out = nullptr;
      }
      return RuxVMGetToolsVersionFromDisks(record, out);
   }
   case RUX_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH: return RuxVMSharesPath(record, info, out);
   }
   if (RuxVMIsGuestString(id)) {
      return RuxPropList_GetString(&info->guestInfo, id, 0, out);
   }
   return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no string property %d", id);
}

/* The handle's own-list boolean of a connected machine; fallback when the list has none. */
RuxError
RuxVMOwnBool(RuxHandleRecord *record, RuxVMInfo *info, int32_t id, bool fallback, bool strict,
             bool *out)
{
   // A machine that is not connected answers false whatever the list or the fallback says, since
   // these properties describe a running VM process.
   if (!RuxVM_IsConnected(info)) {
      *out = false;
      return RUX_OK;
   }
   RuxError err = RuxPropList_GetBool(&record->properties, id, 0, out);
   // With strict a missing entry is reported to the caller; otherwise the fallback stands in for
   // it. On a connected machine without entries, device hot plug active therefore reads true,
   // memory hot remove active reads false, and the headless property returns the list's error.
   if (err != RUX_OK && !strict) {
      *out = fallback;
      return RUX_OK;
   }
   return err;
}

RuxError
RuxVMGetBoolLocked(RuxHandleRecord *record, RuxVMInfo *info, int32_t id, bool *out)
{
   switch (id) {
   case RUX_PROPERTY_VM_IN_VMTEAM: return RuxVMDictBool(record, "inVMTeam", out);
   case RUX_PROPERTY_VM_IS_RUNNING:
      *out = (info->live->powerState & RUX_POWERSTATE_POWERED_ON) != 0;
      return RUX_OK;
   case RUX_PROPERTY_VM_IS_LINKED_CLONE_PROPERTY: {
      // The early returns here leave the output alone and rely on the false that RuxVMGet stored
      // before the call.
      if (info->host == nullptr || !info->host->connected) {
         return RUX_OK;
      }
      RuxError err = RuxVM_RefreshSnapshotTree(record, false);
      // A snapshot file of a version that cannot be read is answered as "no linked clone" with
      // RUX_OK, while other failures go to the caller. The comparison uses the code taken out of
      // the error, not the whole value.
      if (RuxError_Code(err) == RUX_E_SNAPSHOT_VERSION) {
         return RUX_OK;
      }
      if (err == RUX_OK) {
         *out = info->snapshotTree != nullptr && info->snapshotTree->cloneOf != nullptr;
      }
      return err;
   }
   case RUX_PROPERTY_VM_RECORD_REPLAY_ENABLED: return RuxVMDictBool(record, RUX_VM_RECORD_REPLAY_KEY, out);
   case RUX_PROPERTY_VM_FT_ENABLED: return RuxVMDictBool(record, RUX_VM_FT_KEY, out);
   case RUX_PROPERTY_VM_IS_HEADLESS:
   case RUX_PROPERTY_VM_PLENAR_IS_ACTIVE: return RuxVMOwnBool(record, info, id, false, true, out);
   case RUX_PROPERTY_VM_CPU_HOT_ADD_ACTIVE:
   case RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ACTIVE:
   case RUX_PROPERTY_VM_MEMORY_HOT_ADD_ACTIVE:
   case RUX_PROPERTY_VM_CPU_HOT_REMOVE_ACTIVE: return RuxVMOwnBool(record, info, id, true, false, out);
   case RUX_PROPERTY_VM_MEMORY_HOT_REMOVE_ACTIVE: return RuxVMOwnBool(record, info, id, false, false, out);
   // The record and replay state is a bit mask: bit 1 is recording and bit 2 replaying, so a state
   // of 2 answers false here and true for the next id.
   case RUX_PROPERTY_VM_IS_RECORDING: *out = (info->live->recordReplayState & 1) != 0; return RUX_OK;
   case RUX_PROPERTY_VM_IS_REPLAYING: *out = (info->live->recordReplayState & 2) != 0; return RUX_OK;
   // A constant: RuxVMSetBoolProperty accepts a value for this property without storing it, so
   // reading it back gives true even after false was set.
   case RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ENABLED: *out = true; return RUX_OK;
   case RUX_PROPERTY_VM_ENABLE_VASSERT: {
      VmdbCtx *ctx = RuxVMReadCtx(record);
      // Both start as false because a status that is not negative passes the checks below, even if
      // no value was delivered. The disable switch wins when both are set.
      bool enable = false, disable = false;
      if (ctx == nullptr || (record->vmdbPath != nullptr && Vmdb_SetCurrentPath(ctx, record->vmdbPath) < 0) ||
          Vmdb_GetBool(ctx, RUX_VM_VASSERT_ENABLE_PATH, &enable) < 0 ||
          Vmdb_GetBool(ctx, RUX_VM_VASSERT_DISABLE_PATH, &disable) < 0) {
         return RUX_LOG_ERROR(RUX_E_VMDB);
      }
      *out = enable && !disable;
      return RUX_OK;
   }
   case RUX_PROPERTY_VM_REPLAY_DEBUGGER_ATTACHED:
      *out = RuxVM_IsConnected(info) && info->live->debuggerAttached != 0;
      return RUX_OK;
   }
   return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no boolean property %d", id);
}

RuxError
RuxVMGetIntLocked(RuxHandleRecord *record, RuxVMInfo *info, int32_t id, int32_t *out)
{
   switch (id) {
   // The defaults apply when the key is absent from the configuration: a file without numvcpus
   // reports one processor, and one without memsize reports 32.
   case RUX_PROPERTY_VM_NUM_VCPUS: return RuxVMDictInt(record, "numvcpus", 1, out);
   case RUX_PROPERTY_VM_MEMORY_SIZE: return RuxVMDictInt(record, "memsize", 32, out);
   case RUX_PROPERTY_VM_CONFIG_VERSION:
      return RuxVMDictInt(record, "config.version", atoi("8"), out);
   case RUX_PROPERTY_VM_HARDWARE_VERSION: return RuxVMDictInt(record, "virtualHW.version", 7, out);
   case RUX_PROPERTY_VM_POWER_STATE: *out = (int32_t)info->live->powerState; return RUX_OK;
   case RUX_PROPERTY_VM_TOOLS_STATE:
   case RUX_PROPERTY_GUEST_TOOLS_API_OPTIONS:
   case RUX_PROPERTY_GUEST_OS_FAMILY:
   case RUX_PROPERTY_GUEST_OS_WORD_SIZE: return RuxPropList_GetInt(&info->guestInfo, id, 0, out);
   case RUX_PROPERTY_VM_SUPPORTED_FEATURES: *out = info->supportedFeatures; return RUX_OK;
   case RUX_PROPERTY_VM_RECORD_REPLAY_STATE: *out = (int32_t)info->live->recordReplayState; return RUX_OK;
   case RUX_PROPERTY_VM_FAULT_TOLERANT_STATE: *out = info->live->faultTolerantState; return RUX_OK;
   case RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE: *out = info->snapshotCacheMode; return RUX_OK;
   case RUX_PROPERTY_VM_GUEST_MEMORY_GROW_STEP:
      // Three outcomes: a machine that is not connected keeps the 0 stored by RuxVMGet, a
      // connected one gives its list entry, and a connected one without an entry gives 32.
      if (RuxVM_IsConnected(info) &&
          RuxPropList_GetInt(&record->properties, id, 0, out) != RUX_OK) {
         *out = 32;
      }
      return RUX_OK;
   case RUX_PROPERTY_VM_ENCRYPTION_TYPE: *out = info->encryptionType; return RUX_OK;
   }
   return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no integer property %d", id);
}

RuxError
RuxVMGetInt64Locked(RuxHandleRecord *record, RuxVMInfo *info, int32_t id, int64_t *out)
{
   switch (id) {
   case RUX_PROPERTY_VM_UPTIME: {
      int64_t poweredOn = 0;
      // The list keeps the time of power-on in seconds under the uptime id, and the difference to
      // now is the answer: stored 1000 and now 1600 gives 600. Without an entry the list's error
      // is returned and the output stays 0.
      RuxError err = RuxPropList_GetInt64(&record->properties, id, 0, &poweredOn);
      if (err == RUX_OK) {
         *out = (int64_t)time(nullptr) - poweredOn;
      }
      return err;
   }
   case RUX_PROPERTY_VM_GUEST_MEMORY_SIZE:
   case RUX_PROPERTY_VM_GUEST_MEMORY_MAX:
      // Not being connected is no error here and leaves 0. A connected machine whose list has no
      // value yet gives RUX_E_VM_NOT_RUNNING, so the two cases can be told apart.
      if (!RuxVM_IsConnected(info)) {
         return RUX_OK;
      }
      if (RuxPropList_GetInt64(&record->properties, id, 0, out) != RUX_OK) {
         *out = 0;
         return RUX_LOG_ERROR(RUX_E_VM_NOT_RUNNING);
      }
      return RUX_OK;
   }
   return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no 64-bit property %d", id);
}

/* A getter: the output cleared, the data and output checked, the read done locked. */
template <typename T>
RuxError
RuxVMGet(RuxHandleRecord *record, int32_t id, T *out,
         RuxError (*locked)(RuxHandleRecord *, RuxVMInfo *, int32_t, T *))
{
   // Cleared before the arguments are checked, so the output has a known value after a failure
   // too. The locked functions count on this wherever they return without writing it.
   if (out != nullptr) {
      *out = T{};
   }
   RuxError err;
   RuxVMInfo *info = RuxVMEnter(record, out, &err);
   if (info == nullptr) {
      return err;
   }
   // The locked function may return from anywhere in its switch, because the unlock is done here
   // once for every case.
   err = locked(record, info, id, out);
   RuxHandle_Unlock(record);
   return err;
}

RuxError
RuxVMGetPointerLocked(RuxHandleRecord *, RuxVMInfo *info, int32_t id, void **out)
{
   // The caller receives the record's own ring and not a copy. It must not destroy it, and the
   // pointer ends when RuxVMSetPointerProperty sets another ring or RuxVMDestroyInfo runs.
   if (id != RUX_PROPERTY_VM_ENCRYPTION_KEY) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no pointer property %d", id);
   }
   *out = info->keyCache;
   return RUX_OK;
}

void
RuxVMFreeArray(RuxHandleArray *array, bool close)
{
   for (int32_t i = 0; i < array->count; i++) {
      // Closing comes before the release, because the release may give up the last reference and
      // the handle value would then be stale.
      if (close) {
         RuxHandle_Close(array->items[i]);
      }
      Rux_ReleaseHandle(array->items[i]);
   }
   // The array is reset to empty and not just freed, so later code that still sees the VM's data
   // finds a count of 0 and no old handles.
   free(array->items);
   *array = RuxHandleArray{};
}

}  // namespace

/*
 *----------------------------------------------------------------------
 * The type
 *----------------------------------------------------------------------
 */

void
RuxVM_InitTypeOps(RuxTypeOps *ops)
{
   ops->getString = RuxVMGetStringProperty;
   ops->setString = RuxVMSetStringProperty;
   ops->getInt = RuxVMGetIntProperty;
   ops->setInt = RuxVMSetIntProperty;
   ops->getBool = RuxVMGetBoolProperty;
   ops->setBool = RuxVMSetBoolProperty;
   ops->getInt64 = RuxVMGetInt64Property;
   ops->getPointer = RuxVMGetPointerProperty;
   ops->setPointer = RuxVMSetPointerProperty;
   ops->releaseHook = RuxVMReleaseHook;
   ops->destroy = RuxVMDestroyInfo;
   // The edit module fills in its slots last, so where it sets one of the slots above, its
   // function is the one that stays.
   RuxVMEdit_InitOps(ops);
}

void
RuxVM_InitType(void)
{
   // The shared type entry is changed in place: operations first, then the property table, then
   // the set-up of opening.
   RuxHandleType *type = RuxType_GetForSetUp(RUX_HANDLETYPE_VM);
   RuxVM_InitTypeOps(&type->ops);
   type->properties = ruxVMProperties;
   RuxVM_InitOpen();
}

const RuxPropertyDesc *
RuxVM_PropertyTable(void)
{
   // Readers walk the table up to the row of zeros at its end, so a new row has to go before that
   // one.
   return ruxVMProperties;
}

RuxVMInfo *
RuxVM_GetInfo(RuxHandleRecord *record)
{
   // typeData is an untyped pointer whose meaning depends on the handle type, so the type is
   // checked before the cast. The result can still be NULL, as RuxVMDestroyInfo clears the field.
   if (record == nullptr || record->type != RUX_HANDLETYPE_VM) {
      return nullptr;
   }
   return (RuxVMInfo *)record->typeData;
}

bool
RuxVM_IsConnected(const RuxVMInfo *info)
{
   return info != nullptr && info->live != nullptr && info->live->socketConnection != nullptr;
}

bool
RuxHandleArray_Append(RuxHandleArray *array, RuxHandle handle)
{
   // The capacity grows from 0 to 4 and then doubles: 8, 16 and so on. A failed realloc leaves the
   // old array valid and unchanged.
   if (array->count == array->capacity) {
      int32_t capacity = array->capacity == 0 ? 4 : array->capacity * 2;
      void *items = realloc(array->items, (size_t)capacity * sizeof(RuxHandle));
      if (items == nullptr) {
         return false;
      }
      array->items = (RuxHandle *)items;
      array->capacity = capacity;
   }
   // The handle is stored without adding a reference. The array takes over one the caller already
   // has and RuxVMFreeArray releases it, so after a false result that reference is still the
   // caller's.
   array->items[array->count++] = handle;
   return true;
}

RuxHandleRecord *
RuxVMCreateHandle(RuxHandleRecord *host, RuxVMInfo **outInfo)
{
   *outInfo = nullptr;
   RuxHostInfo *hostInfo = host != nullptr ? (RuxHostInfo *)host->typeData : nullptr;
   if (hostInfo == nullptr) {
      RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      return nullptr;
   }
   RuxHandleRecord *record = RuxHandle_Alloc(RUX_HANDLETYPE_VM, nullptr, nullptr, nullptr);
   if (record == nullptr) {
      return nullptr;
   }
   // Kinds 5, 6, 7 and 10 keep the operations RuxHandle_Alloc gave the record. Kinds without a
   // case of their own get those of the local provider.
   switch (hostInfo->providerKind) {
   case 5: case 6: case 7: case 10:
      break;
   case 2:
      Panic("NOT_IMPLEMENTED %s:%d\n", RuxUtil_BaseName(__FILE__), __LINE__);
   default:
      record->ops = RuxLocal_GetVMOps();
      break;
   }
   RuxVMInfo *info = (RuxVMInfo *)calloc(1, sizeof *info);
   if (info == nullptr) {
      // typeData is still NULL at this point. RuxVMReleaseHook and RuxVMDestroyInfo both accept
      // that, so the record can go the normal way out.
      RUX_RELEASE_HANDLE(record->handle);
      return nullptr;
   }
   record->typeData = info;
   info->record = record;
   // Readers go through the live pointer and not to ownLive directly, which lets a record use
   // another one's live state. A new handle starts with its own.
   info->live = &info->ownLive;
   info->host = hostInfo;
   info->hostHandle = host->handle;
   // This reference belongs to info->hostHandle and is released in RuxVMDestroyInfo. The record's
   // ownerHost gets a second one further down, so the two can end at different times.
   Rux_AddRefHandle(host->handle);
   info->snapshotDbTime = -1;
   RuxPropList_Init(&info->guestInfo);
   // Needs the initialised list. It enters empty texts and an unknown tools state, so a property
   // asked for before the guest has reported gives a neutral value and not a missing entry.
   RuxVMResetGuestInfo(info);
   record->ownerHost = host->handle;
   Rux_AddRefHandle(host->handle);
   *outInfo = info;
   return record;
}

/*
 *----------------------------------------------------------------------
 * Getters and setters
 *----------------------------------------------------------------------
 */

RuxError
RuxVMGetStringProperty(RuxHandleRecord *record, int32_t id, char **out)
{
   return RuxVMGet(record, id, out, RuxVMGetStringLocked);
}

RuxError
RuxVMSetStringProperty(RuxHandleRecord *record, int32_t id, const char *value)
{
   RuxError err;
   // The value is passed where a getter passes its output, so a NULL text is refused by the same
   // check before the record is locked.
   RuxVMInfo *info = RuxVMEnter(record, value, &err);
   if (info == nullptr) {
      return err;
   }
   err = id == RUX_PROPERTY_VM_INSTANCE_UUID
            ? RuxVMSetInstanceUuid(record, value)
            : RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no writable string property %d", id);
   RuxHandle_Unlock(record);
   return err;
}

RuxError
RuxVMGetIntProperty(RuxHandleRecord *record, int32_t id, int32_t *out)
{
   return RuxVMGet(record, id, out, RuxVMGetIntLocked);
}

RuxError
RuxVMSetIntProperty(RuxHandleRecord *record, int32_t id, int32_t value)
{
   RuxVMInfo *info = record != nullptr ? (RuxVMInfo *)record->typeData : nullptr;
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // The id and the range of the mode are checked before the lock, so a refused call changes
   // nothing. One message covers both reasons.
   if (id != RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE || value < RUX_VM_SNAPSHOT_CACHING_OFF ||
       value > RUX_VM_SNAPSHOT_CACHING_UPON_PQSD_MODCHANGE) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "property %d cannot take %d", id, value);
   }
   RuxHandle_Lock(record);
   info->snapshotCacheMode = value;
   RuxError err = RUX_OK;
   // This mode also rebuilds the snapshot tree at once, still under the lock. If that fails the
   // error is returned, but the new mode stays stored.
   if (value == RUX_VM_SNAPSHOT_CACHING_UPDATE_NOW) {
      err = RuxVM_RefreshSnapshotTree(record, false);
   }
   RuxHandle_Unlock(record);
   return err;
}

RuxError
RuxVMGetBoolProperty(RuxHandleRecord *record, int32_t id, bool *out)
{
   return RuxVMGet(record, id, out, RuxVMGetBoolLocked);
}

RuxError
RuxVMSetBoolProperty(RuxHandleRecord *record, int32_t id, bool value)
{
   RuxVMInfo *info = record != nullptr ? (RuxVMInfo *)record->typeData : nullptr;
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   switch (id) {
   // Accepted and dropped: the call succeeds without storing anything, so existing callers that
   // set these do not get an error.
   case RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ENABLED:
   case RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ALLOWED:
      return RUX_OK;
   case RUX_PROPERTY_VM_ENABLE_VASSERT: {
      RuxHandle_Lock(record);
      VmdbCtx *write = record->vmdbWriteCtx;
      char disable[VMDB_PATH_SIZE], enable[VMDB_PATH_SIZE];
      RuxError err = RUX_OK;
      // Two opposite switches are written, so true gives disable = false and enable = true, which
      // the getter reads back as enable and not disable. Each is positioned just before its write,
      // as both calls move the same context. If the second write fails the first has already been
      // made.
      if (write == nullptr ||
          !RuxVMPositionStateWrite(record, RUX_VM_VASSERT_DISABLE_PATH, disable, sizeof disable) ||
          Vmdb_SetBool(write, disable, !value) < 0 ||
          !RuxVMPositionStateWrite(record, RUX_VM_VASSERT_ENABLE_PATH, enable, sizeof enable) ||
          Vmdb_SetBool(write, enable, value) < 0) {
         err = RUX_LOG_ERROR(RUX_E_VMDB);
      }
      RuxHandle_Unlock(record);
      return err;
   }
   }
   return RUX_LOG_ERROR_MSG(RUX_E_UNRECOGNIZED_PROPERTY, "no writable boolean property %d", id);
}

RuxError
RuxVMGetInt64Property(RuxHandleRecord *record, int32_t id, int64_t *out)
{
   return RuxVMGet(record, id, out, RuxVMGetInt64Locked);
}

RuxError
RuxVMGetPointerProperty(RuxHandleRecord *record, int32_t id, void **out)
{
   return RuxVMGet(record, id, out, RuxVMGetPointerLocked);
}

RuxError
RuxVMSetPointerProperty(RuxHandleRecord *record, int32_t id, void *value)
{
   RuxVMInfo *info = record != nullptr ? (RuxVMInfo *)record->typeData : nullptr;
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   if (id != RUX_PROPERTY_VM_ENCRYPTION_KEY) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no pointer property %d", id);
   }
   RuxHandle_Lock(record);
   KeySafeUserRing *ring = (KeySafeUserRing *)value;
   // Setting the ring that is already there must not destroy it. A different ring replaces the old
   // one, which is destroyed here, and from then on belongs to the record.
   if (ring != info->keyCache) {
      KeySafeUserRing_Destroy(info->keyCache);
      info->keyCache = ring;
   }
   RuxHandle_Unlock(record);
   return RUX_OK;
}

/*
 *----------------------------------------------------------------------
 * Guest facts, tools version, snapshot tree
 *----------------------------------------------------------------------
 */

void
RuxVMResetGuestInfo(RuxVMInfo *info)
{
   static const int32_t emptyTexts[] = {4505, 4506, 4507, 4509, 4508, 4525};
   RuxPropList *list = &info->guestInfo;
   // The entries are set one after the other up to the first failure, so after one the rest of the
   // list keeps what it had.
   if (RuxPropList_SetInt(list, RUX_PROPERTY_VM_TOOLS_STATE, RUX_TOOLSSTATE_UNKNOWN) != RUX_OK ||
       RuxPropList_SetString(list, RUX_PROPERTY_GUEST_TOOLS_PRODUCT_NAM, "") != RUX_OK ||
       RuxPropList_SetString(list, RUX_PROPERTY_GUEST_TOOLS_VERSION, "") != RUX_OK ||
       RuxPropList_SetInt(list, RUX_PROPERTY_GUEST_TOOLS_API_OPTIONS, 0) != RUX_OK) {
      return;
   }
   for (int32_t id : emptyTexts) {
      if (RuxPropList_SetString(list, id, "") != RUX_OK) {
         return;
      }
   }
}

RuxError
RuxVMPublishGuestInfo(RuxVMInfo *info)
{
   if (info == nullptr || info->record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // Copies two numbers from the handle's own list to the guest list, where the getter looks for
   // the tools state and the OS family. One that is missing from the handle's list leaves the
   // guest value as it was.
   for (int32_t id : {RUX_PROPERTY_VM_TOOLS_STATE, RUX_PROPERTY_GUEST_OS_FAMILY}) {
      int32_t value = 0;
      if (RuxPropList_GetInt(&info->record->properties, id, 0, &value) == RUX_OK) {
         RuxError err = RuxPropList_SetInt(&info->guestInfo, id, value);
         if (err != RUX_OK) {
            return err;
         }
      }
   }
   return RUX_OK;
}

RuxError
RuxVMGetToolsVersionFromDisks(RuxHandleRecord *record, char **out)
{
   *out = nullptr;
   char **names = nullptr;
   int32_t count = 0;
   RuxError err = RUX_E_FAIL;
   int32_t version = 0;
   // With a read context the disks are listed for the machine's configuration version. Without
   // one, or when that version cannot be read, two fixed versions are tried and the first that
   // gives a list is used.
   if (record->vmdbReadCtx != nullptr &&
       RuxVMGetIntProperty(record, RUX_PROPERTY_VM_CONFIG_VERSION, &version) == RUX_OK) {
      err = RuxVM_GetFileList(record->handle, RUX_VMFILE_DISKS, version, &names, &count);
      if (err != RUX_OK) {
         return err;
      }
   } else {
      for (int32_t v : {RUX_VM_TOOLS_SEARCH_VERSION_A, RUX_VM_TOOLS_SEARCH_VERSION_B}) {
         err = RuxVM_GetFileList(record->handle, RUX_VMFILE_DISKS, v, &names, &count);
         if (err == RUX_OK) {
            break;
         }
      }
      if (err != RUX_OK) {
         return err;
      }
   }
   long best = 0;
   for (int32_t i = 0; i < count; i++) {
      DiskLibHandle *disk = nullptr;
      // A disk that does not open is passed over, so one damaged or busy disk does not hide the
      // version found on the others.
      if (DiskLib_Open(names[i], 7, nullptr, &disk) != 0) {
         continue;
      }
      char *value = nullptr;
      if (DiskLib_GetMetadata(disk, "toolsVersion", &value) == 0 && value != nullptr) {
         // Versions are compared as numbers, because as text "9" would beat "10". A value that
         // does not start with a number becomes 0 and never wins.
         long number = strtol(value, nullptr, 10);
         if (number > best) {
            best = number;
            // The earlier best text is freed and the new one moves to the output. Setting value to
            // NULL keeps the free below from taking it back.
            free(*out);
            *out = value;
            value = nullptr;
         }
      }
      free(value);
      DiskLib_Close(disk);
   }
   // When no disk names a version the output is still NULL and the result RUX_OK, so the caller
   // has to test the text.
   RuxVM_FreeFileList(names, count);
   return RUX_OK;
}

void
RuxVMLaunchUI(RuxVMInfo *info, int mode)
{
   // Nothing happens unless the provider kind is 3, the host is connected and host option 0x2000
   // is clear. An unknown mode is noticed only after this test, so it goes unreported on other
   // hosts.
   if (info == nullptr || info->host == nullptr || info->host->providerKind != 3 ||
       !info->host->connected || (info->host->hostOptions & 0x2000) != 0) {
      return;
   }
   const char *modeArgument = mode == 1   ? RUX_VM_UI_MODE1_ARGUMENT
                              : mode == 2 ? RUX_VM_UI_MODE2_ARGUMENT
                                          : nullptr;
   if (modeArgument == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", RuxUtil_BaseName(__FILE__), __LINE__);
   }
   /* Failures are only logged: the machine is open whether or not its window comes up. */
   char *directory = RuxUtil_FindInstallDir(RUX_INSTALLDIR_ANY, nullptr);
   if (directory == nullptr) {
      Log_Message("RUX: no product directory for the user interface of %s\n",
                  info->configPath != nullptr ? info->configPath : "");
      return;
   }
   // The command line is built before the directory is freed, and a missing configuration path
   // becomes an empty argument, since a null must not reach the formatter.
   char *commandLine = Str_FormatAlloc(nullptr, RUX_VM_UI_COMMAND_LINE, directory,
                                       RUX_VM_UI_PROGRAM, modeArgument,
                                       info->configPath != nullptr ? info->configPath : "");
   free(directory);
   if (commandLine == nullptr) {
      return;
   }
   // Started without waiting, because the window outlives this call. No application is given, so
   // the program is the first word of the command line.
   if (!RuxUtil_RunProcess(nullptr, commandLine, false)) {
      Log_Message("RUX: the user interface did not start: %s\n", commandLine);
   }
   free(commandLine);
}

namespace {

/* path with its extension replaced by extension, cleaned, in *out (the caller frees it). */
RuxError
RuxVMMakePathWithExtension(const char *path, const char *extension, char **out)
{
   if (out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   *out = nullptr;
   // RuxUtil_IsValidText accepts NULL, so a missing path needs its own test. It gets the same
   // error as a text that is not UTF-8.
   if (path == nullptr || !RuxUtil_IsValidText(path)) {
      return RUX_E_INVALID_UTF8_STRING;
   }
   *out = File_ReplaceExtension(path, extension, 0);
   if (*out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   // Cleaned in place after the extension is set: "C:\vm\\box.qor" with ".qorf" ends up as
   // "C:\vm\box.qorf".
   RuxUtil_CleanPath(*out);
   return RUX_OK;
}

}  // namespace

RuxError
RuxUtil_MakeQorPath(const char *path, char **out)
{
   return RuxVMMakePathWithExtension(path, ".qor", out);
}

RuxError
RuxUtil_MakeQorfPath(const char *path, char **out)
{
   return RuxVMMakePathWithExtension(path, ".qorf", out);
}

/*
 *----------------------------------------------------------------------
 * Release and destruction
 *----------------------------------------------------------------------
 */

void
RuxVMReleaseHook(RuxHandleRecord *record)
{
   RuxVMInfo *info = (RuxVMInfo *)record->typeData;
   VIRIContext *viri = RuxClient_GetHostServices();
   // The order of the tests matters, because VIRI_RefreshVM acts on the host services and must be
   // reached only for a mounted base handle that is not being deleted. The watch flag comes after
   // it, so the refresh also happens for a handle that watches no tree, which is then queued
   // below.
   if (info != nullptr && (info->vmFlags & RUX_VMFLAG_TREE_GONE_DELETING) == 0 &&
       !record->isWorkingCopy && (info->openOptions & RUX_VMOPEN_DONT_MOUNT_IN_VMDB) == 0 &&
       record->vmdbPath != nullptr && viri != nullptr &&
       VIRI_RefreshVM(viri, record->vmdbPath) == 0 &&
       (info->vmFlags & RUX_VMFLAG_ROOT_WATCHED) != 0) {
      /*
       * The host services let the machine go once it is offline; the removal of its tree
       * (RuxVMOnRootChanged) queues the handle. A handle that watches no tree is queued now.
       */
      return;
   }
   // Working copies, machines not mounted in VMDB and handles whose refresh failed arrive here at
   // once. No tree removal is going to queue them later.
   RuxHandle_QueueDestroyNoHook(record);
}

void
RuxVMDestroyInfo(void *typeData)
{
   RuxVMInfo *info = (RuxVMInfo *)typeData;
   if (info == nullptr) {
      return;
   }
   RuxHandleRecord *record = info->record;
   bool workingCopy = record != nullptr && record->isWorkingCopy;
   // The watches go first, while the record still has its path and read context and the data their
   // callbacks would use is still in place.
   if (record != nullptr && record->vmdbPath != nullptr && record->vmdbReadCtx != nullptr) {
      RuxVM_UnwatchVmdb(record, info);
   }
   /* An edit that was never committed leaves no command behind. */
   if (record != nullptr && record->editState == RUX_EDITSTATE_OPEN) {
      RuxVMEndCfgStateCommand(record);
   }
   // A working copy skips the connection, the questions, the credentials, the key ring and the
   // request key. These stay with the base, and freeing them here would pull them away from a
   // machine that is still open.
   if (!workingCopy) {
      RuxVMLive *live = &info->ownLive;
      RuxVMConn_CloseSocket(info);
      RuxVMMsg_DropWindows(info);
      RuxVMMsg_FreeQuestions(&live->questions);
      live->powerState &= ~(0x8u | 0x400u);
      CryptoKey_Release(live->credentialKey);
      Util_ZeroFreeString(live->credentialText);
      free(live->message);
      free(live->upgradeMsgId);
      free(live->upgradeMsgText);
      KeySafeUserRing_Destroy(info->keyCache);
      CryptoKey_Release(info->requestKey);
   }
   info->vmFlags &= ~(RUX_VMFLAG_QOR_VMDB_CONNECTED | RUX_VMFLAG_QOR_VMDB_HANDED_OVER);
   RuxVM_FreeDeviceWaits(info);
   // Only the device list closes its handles. The two USB queues hold further references to
   // devices, which are just given back.
   RuxVMFreeArray(&info->devices, true);
   RuxVMFreeArray(&info->usbConnect, false);
   RuxVMFreeArray(&info->usbDisconnect, false);
   Rux_ReleaseHandle(info->openJob);
   /* The host's data is gone once it was disconnected; its handle value is not. */
   Rux_ReleaseHandle(info->hostHandle);
   RuxPropList_Free(&info->guestInfo);
   free(info->callerPath);
   free(info->configPath);
   free(info->resourceGroup);
   Snapshot_FreeTree(info->snapshotTree);
   free(info->configText);
   free(info->snapshotDbText);
   // Cleared before the data is freed. RuxVM_GetInfo then gives NULL and the property functions
   // refuse the record, where an old pointer would lead them into freed memory.
   if (record != nullptr) {
      record->typeData = nullptr;
   }
   free(info);
}
