/*
 * viriVMUtil.cpp --
 *
 *    The virtual-machine commands of the host utility table
 *    ("util/vm/cmd/##/op/..."): manageVM adds a machine to the managed
 *    table by its configuration file, deleteVM deletes a machine with every
 *    file that belongs to it (in a fixed order, the configuration file
 *    last), readVMCfg translates a configuration file into VMDB and
 *    createVMCfg writes a new one with the default devices of its virtual
 *    hardware. Also the VM-file list, the message of a configuration lock
 *    that was not granted, and the default devices.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dict/dictionary.h"
#include "dict/policyPath.h"
#include "disklib/diskLibChainOps.h"
#include "err/err.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileLock.h"
#include "file/filePathUtil.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/panic.h"
#include "policy/policy.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotRoaming.h"
#include "string/str.h"
#include "undopoint/undopoint.h"
#include "vmcfg/vmcfgFile.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbHeapTree.h"
#include "vmdb/vmdbSchema.h"
#include "vmhostsvcs/viriInt.h"

namespace {

enum : uint32_t { VIRI_CONFIG_LOCK_WAIT_MS = 2500 };

/*
 * Names of the files the VM process writes beside a machine's
 * configuration under fixed names: its core dumps and its trace. A '?'
 * matches any one character, a '*' the rest of the name; the table ends
 * with an empty slot.
 */
const char *const kVMFilePatterns[] = {
   "core", "core.*", "pelqar-core*", "pelqar64-core*", "pelqar-qor-*", "qor-trace.txt", "",
};

bool
VIRIPatternMatches(const char *pattern, const char *name)
{
   for (; *pattern != '\0'; pattern++, name++) {
      if (*pattern == '*') {
         return true;
      }
      if (*name == '\0' || (*pattern != '?' && *pattern != *name)) {
         return false;
      }
   }
   return *name == '\0';
}

/* Whether name is stem, '-', a decimal number and (when ext is not NULL) '.' and ext. */
bool
VIRIIsLogRotation(const std::string &name, const std::string &stem, const std::string *ext)
{
   std::string head = stem + "-";
   if (name.compare(0, head.size(), head) != 0) {
      return false;
   }
   size_t i = head.size();
   size_t digits = i;
   while (digits < name.size() && isdigit(static_cast<unsigned char>(name[digits]))) {
      digits++;
   }
   if (digits == i) {
      return false;
   }
   std::string rest = name.substr(digits);
   return ext == nullptr ? rest.empty() : rest == "." + *ext;
}

/* A name with a drive ("C:") or UNC ("\\") prefix, or an absolute POSIX path. */
bool
VIRIIsAbsoluteName(const std::string &name)
{
   return (name.size() >= 2 && name[1] == ':') || name.compare(0, 2, "\\\\") == 0 ||
          (!name.empty() && name[0] == '/');
}

std::string
VIRIJoin(const std::string &dir, const std::string &name)
{
   return VIRITake(File_PathJoinSep(dir.c_str(), name.c_str()));
}

std::string
VIRIInDir(const std::string &dir, const std::string &name)
{
   return VIRIIsAbsoluteName(name) ? name : VIRIJoin(dir, name);
}

std::string
VIRIWithExtension(const std::string &path, const char *ext)
{
   return VIRITake(VIRIChangeExtension(ext, path.c_str()));
}

std::vector<std::string>
VIRIListDir(const std::string &dir)
{
   std::vector<std::string> names;
   char **list = nullptr;
   int n = File_ListDir(dir.c_str(), &list);
   for (int i = 0; i < n; i++) {
      names.push_back(list[i]);
      free(list[i]);
   }
   free(list);
   return names;
}

/* The text at a path relative to ctx's current path ("" unset). */
std::string
VIRIRead(VmdbCtx *ctx, const char *path)
{
   return VIRIGetText(ctx, path);
}

int32_t
VIRIReadInt(VmdbCtx *ctx, const char *path)
{
   std::string v = VIRIRead(ctx, path);
   return v.empty() ? 0 : static_cast<int32_t>(strtol(v.c_str(), nullptr, 10));
}

bool
VIRIReadBool(VmdbCtx *ctx, const char *path)
{
   std::string v = VIRIRead(ctx, path);
   return v == "1" || strcasecmp(v.c_str(), "true") == 0;
}

/* Wipes and frees a key text. */
void
VIRIWipe(std::string &text)
{
   if (!text.empty()) {
      memset(&text[0], 0, text.size());
   }
   text.clear();
}

/* A ready key ring (no look-up) holding the exported cache text; -1 when it cannot be made. */
VmdbError
VIRIImportKeyRing(const char *fn, const std::string &text, KeyLocatorState **out)
{
   *out = nullptr;
   KeyLocatorState *ring = nullptr;
   if (!KeyLocator_AllocState(nullptr, nullptr, &ring)) {
      Log_Message("%s: Could not alloc key locator state.\n", fn);
      return VMDB_E_FAIL;
   }
   KeyLocator_EnableCache(ring);
   if (KeyLocator_ImportCache(ring, text.c_str(), text.size() + 1) != KEYLOCATOR_SUCCESS) {
      Log_Message("%s: Could not import key locator state.\n", fn);
      KeyLocator_FreeState(ring);
      return VMDB_E_FAIL;
   }
   *out = ring;
   return VMDB_S_OK;
}

/* The VMDB code of a roaming-session failure; *message gets the library's text. */
VmdbError
VIRIRoamingError(SnapshotError serr, std::string *message)
{
   *message = Snapshot_ErrorMsg(serr);
   switch (SnapshotErrorKind(serr)) {
   case SNAPSHOT_SHADOWCORRUPT:
   case SNAPSHOT_MASTERCORRUPT: return VMDB_E_ROAMING_CORRUPT_CACHE;
   case SNAPSHOT_SESSCONFLICT: return VMDB_E_ROAMING_SESSION;
   case SNAPSHOT_CACHECONFLICT: return VMDB_E_ROAMING_CACHE_CONFLICT;
   default: return VMDB_E_MESSAGE;
   }
}

/* Adds a "dev/#" element under the current path with the common members; its path. */
VmdbError
VIRIAddDevice(VmdbCtx *ctx, const char *key, int ix, const char *devClass, std::string *element)
{
   char index[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_NewArrayIndex(ctx, "dev/#", index);
   if (err < 0) {
      return err;
   }
   *element = VIRISlash(index);
   const struct {
      const char *name;
      std::string value;
   } members[] = {
      {"key", key}, {"media", "fixed"}, {"present", "1"}, {"ix", std::to_string(ix)},
      {"class", devClass},
   };
   for (const auto &m : members) {
      if (err >= 0) {
         err = Vmdb_Set(ctx, (*element + m.name).c_str(), m.value.c_str());
      }
   }
   return err;
}

VmdbError
VIRISetIn(VmdbCtx *ctx, const std::string &element, const char *name, const std::string &value)
{
   return Vmdb_Set(ctx, (element + name).c_str(), value.c_str());
}

/* ---- the commands ---- */

void
VIRICbUtilManageVM(VmdbCtx *cmdCtx, const char *opPath, void *data)
{
   static const char fn[] = "VIRICbUtilManageVM";
   VIRIContext *ctx = static_cast<VIRIContext *>(data);
   if (!VIRIEnterOp(cmdCtx, opPath)) {
      return;
   }
   std::string cfgPath = VIRIRead(cmdCtx, "in/cfgPath");
   uint32_t flags = static_cast<uint32_t>(VIRIReadInt(cmdCtx, "in/flags"));
   std::string keyText = VIRIRead(cmdCtx, "in/exportedKeyCache");
   VmdbError err = Vmdb_Set(cmdCtx, "out/nextStep", "none");
   std::string message;
   RoamingVMInfo *roaming = nullptr;
   std::string full;
   char vmPath[VMDB_PATH_SIZE] = "";

   if (err >= 0 && cfgPath.empty()) {
      err = VMDB_E_INVALID_ARG;
   }
   if (err >= 0) {
      char *abs = File_FullPath(cfgPath.c_str());
      if (abs == nullptr) {
         err = VMDB_E_NO_MEMORY;
      }
      full = VIRITake(abs);
   }
   if (err >= 0) {
      SnapshotError serr = Snapshot_InitRoamingVMCache(full.c_str(), false, &roaming);
      if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
         err = VIRIRoamingError(serr, &message);
      } else if (roaming != nullptr) {
         char *cache = Snapshot_GetRoamingVMCachePath(roaming);
         if (cache == nullptr) {
            err = VMDB_E_NO_MEMORY;
         }
         full = VIRITake(cache);
      }
   }
   if (err >= 0) {
      err = VIRI_GetVMKey(ctx, full.c_str(), vmPath);
   }
   if (err >= 0) {
      err = Vmdb_Set(cmdCtx, "out/vmPath", vmPath);
   }

   bool done = false;
   if (err >= 0) {
      SyncRecMutex_Lock(&ctx->vmLock);
      VmdbHeapTreeNode *node = VmdbHeapTree_Find(ctx->managedVMs, vmPath);
      if (node != nullptr) {
         VIRIReviveOrKeep(ctx, reinterpret_cast<VIRIManagedVM *>(node->value));
         done = true;
      }
      SyncRecMutex_Unlock(&ctx->vmLock);
   }
   if (err >= 0 && !done && roaming != nullptr) {
      SnapshotError serr = Snapshot_UnlockRoamingVM(roaming, ctx->keyRing, nullptr);
      if (SnapshotErrorKind(serr) == SNAPSHOT_SUCCESS) {
         serr = Snapshot_SessionShadow(roaming, 1, nullptr, nullptr);
      }
      if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
         err = VIRIRoamingError(serr, &message);
      }
   }

   void *fileLock = nullptr;
   if (err >= 0 && !done && VIRIIsSingleUser(ctx) && (flags & 4) == 0) {
      int lockError = 0;
      fileLock = FileLock_Lock(full.c_str(), false, VIRI_CONFIG_LOCK_WAIT_MS, &lockError);
      if (fileLock == nullptr && (lockError == 30 || lockError == 13)) {
         fileLock = FileLock_Lock(full.c_str(), true, 0, &lockError);
      }
      if (fileLock == nullptr) {
         char *text = nullptr;
         err = VIRIConfigLockFailureHandler(lockError, full.c_str(), &text, cfgPath.c_str());
         message = VIRITake(text);
      }
   }

   VIRIManagedVM *vm = nullptr;
   bool inserted = false;
   bool locked = false;
   if (err >= 0 && !done) {
      err = VIRINewManagedVM(ctx, vmPath, full.c_str(), flags, nullptr, &vm);
      if (err >= 0) {
         vm->fileLock = fileLock;
         fileLock = nullptr;
         vm->roaming = roaming;
         roaming = nullptr;
      }
   }
   if (err >= 0 && !done && !keyText.empty()) {
      KeyLocatorState *ring = nullptr;
      if (!KeyLocator_AllocState(VIRIKeyLocatorCallback, vm, &ring)) {
         err = VMDB_E_NO_MEMORY;
      } else {
         KeyLocator_EnableCache(ring);
         vm->keyCache = ring;
         KeyLocatorError kerr = KeyLocator_ImportCache(ring, keyText.c_str(), keyText.size() + 1);
         if (kerr != KEYLOCATOR_SUCCESS) {
            Log_Message("%s: Could not import input key cache: %s\n", fn,
                        KeyLocator_ErrorMsg(kerr));
            err = VMDB_E_FAIL;
         }
      }
   }
   bool managedVM = err >= 0 && !done && PolicyPath_IsManagedVM(full.c_str());
   if (managedVM) {
      PolicyPath_Init(full.c_str());
   }
   if (err >= 0 && !done) {
      SyncRecMutex_Lock(&ctx->vmLock);
      locked = true;
      VmdbHeapTreeNode *node = VmdbHeapTree_Find(ctx->managedVMs, vmPath);
      if (node != nullptr) {
         VIRIReviveOrKeep(ctx, reinterpret_cast<VIRIManagedVM *>(node->value));
         done = true;
      } else if (VmdbHeapTree_Insert(ctx->managedVMs, vmPath, reinterpret_cast<uintptr_t>(vm)) ==
                 nullptr) {
         err = VMDB_E_NO_MEMORY;
      } else {
         inserted = true;
      }
   }
   bool published = false;
   if (err >= 0 && inserted && managedVM) {
      char *text = nullptr;
      err = VIRIManageMVMSteps(vm, cmdCtx, &published, &text);
      message = VIRITake(text);
   }
   if (err >= 0 && inserted && !published) {
      char *text = nullptr;
      err = VMHSVMLoadConfig(vm, vm->keyCache, &text);
      if (text != nullptr) {
         message = text;
      }
      free(text);
      if (err < 0 && !File_PathExists(full.c_str())) {
         /* A machine whose file is not there is managed, published as not present. */
         err = VMDB_S_OK;
         message.clear();
      }
   }
   if (err >= 0 && inserted && !published) {
      std::string instance =
         VIRIGetText(vm->ctx, std::string(vmPath) + "qor/cfgState/val/policy/vm/instanceid/");
      if (instance.size() > 254) {
         instance.resize(254);
      }
      if (instance.empty() || managedVM) {
         err = VIRISaveKeyLocatorCache(vm->ctx, vm);
         if (err >= 0 && (flags & VIRI_VM_FLAG_LAUNCH) != 0) {
            ctx->launchFn(ctx, vmPath, full.c_str(), true, vm->launchArg, false, false);
         }
      } else {
         Log_Message("%s: failed to open managed VM %s\n", fn, full.c_str());
         std::string kind = VIRITake(Policy_GetProductMsgName());
         message = VIRITake(Str_FormatAllocOrDie(
            nullptr,
            "@&!*@*@(msg.viri.policyBlocked.noPolicies)This %s has been corrupted or "
            "tampered with.\n",
            kind.c_str()));
         err = VMDB_E_FAIL;
      }
   }

   if (err < 0) {
      if (inserted) {
         VmdbHeapTreeNode *node = VmdbHeapTree_Find(ctx->managedVMs, vmPath);
         if (node != nullptr) {
            VmdbHeapTree_Delete(ctx->managedVMs, node);   /* frees the entry and its lock */
         }
      } else if (vm != nullptr) {
         VIRIPeerFree(vm);
      }
   } else if (!inserted && vm != nullptr) {
      VIRIPeerFree(vm);   /* another command managed it meanwhile */
   }
   if (locked) {
      SyncRecMutex_Unlock(&ctx->vmLock);
   }
   if (fileLock != nullptr) {
      FileLock_Unlock(full.c_str(), fileLock);
   }
   if (roaming != nullptr) {
      Snapshot_FreeRoamingVMInfo(roaming);
   }
   VIRIWipe(keyText);
   VIRICmdReportResult(message.empty() ? nullptr : message.c_str(), opPath, err, cmdCtx);
}

/* Deletes the listed paths that exist and are not directories, in order. */
VmdbError
VIRICbListDeleteFiles(const VIRICbList *list, std::string *message)
{
   for (const VIRICbListEntry &e : list->entries) {
      const char *path = e.path.c_str();
      if (!File_PathExists(path) || File_IsDir(path)) {
         continue;
      }
      Log_Message("VIRI: Deleting file: %s\n", path);
      if (File_DeletePath(path) != 0) {
         if (message == nullptr) {
            Log_Warning("VIRI: Couldnt delete file: %s\n", path);
            continue;
         }
         *message = VIRITake(Str_FormatAllocOrDie(nullptr, "Could not delete file '%s'", path));
         return VMDB_E_FAIL;
      }
   }
   return VMDB_S_OK;
}

/* Reads "cfgPath" of vmPath (making it current); an empty one is -6. */
VmdbError
VIRIReadVMCfgPath(VmdbCtx *ctx, const char *vmPath, std::string *cfgPath)
{
   if (Vmdb_SetCurrentPath(ctx, vmPath) < 0) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   char *value = nullptr;
   VmdbError err = Vmdb_GetAlloc(ctx, nullptr, "cfgPath", &value);
   if (err < 0 && err != VMDB_E_NOT_FOUND) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   *cfgPath = VIRITake(value);
   return cfgPath->empty() ? VMDB_E_INVALID_ARG : VMDB_S_OK;
}

void
VIRICbUtilVMDeleteVM(VmdbCtx *cmdCtx, const char *opPath, void *data)
{
   static const char fn[] = "VIRICbUtilVMDeleteVM";
   VIRIContext *ctx = static_cast<VIRIContext *>(data);
   if (!VIRIEnterOp(cmdCtx, opPath)) {
      return;
   }
   std::string cfgPath = VIRIRead(cmdCtx, "in/cfgPath");
   std::string keyText = VIRIRead(cmdCtx, "in/exportedKeyCache/");
   std::string message;
   VmdbError err = cfgPath.empty() ? VMDB_E_INVALID_ARG : VMDB_S_OK;
   KeyLocatorState *ring = nullptr;
   if (err >= 0 && !keyText.empty()) {
      err = VIRIImportKeyRing(fn, keyText, &ring);
   }
   int32_t version = 0;
   if (err >= 0) {
      Dictionary *dict = Dictionary_Create();
      if (dict == nullptr || !Dictionary_LoadAndUnlock(dict, cfgPath.c_str(), ring, nullptr, 18)) {
         message = VIRITake(Str_FormatAllocOrDie(
            nullptr,
            "@&!*@*@(msg.viri.deleteVM.openFailed)Could not locate virtual machine "
            "configuration file \"%s\".",
            cfgPath.c_str()));
         err = VMDB_E_MESSAGE;
      } else {
         std::string v = VIRITake(VIRIDictGetString(dict, "1", "config.version"));
         version = static_cast<int32_t>(strtol(v.c_str(), nullptr, 10));
      }
      if (dict != nullptr) {
         Dictionary_Destroy(dict);
      }
   }
   if (err >= 0 && version < 8) {
      Log_Message("%s: Allocating VMDB\n", fn);
      VmdbDb *db = nullptr;
      VmdbCtx *ctx1 = nullptr;
      err = Vmdb_AllocDb(&db);
      if (err >= 0) {
         err = VIRIDeclareSchema(db, "/", 0);
         if (err < 0) {
            VmdbSchema_LogDeclError(__FILE__, __LINE__, err);
            err = VMDB_E_FAIL;
         }
      }
      if (err >= 0) {
         err = Vmdb_AllocCtx(db, &ctx1);
      }
      if (err >= 0) {
         err = Vmdb_BeginTransaction(ctx1);
         if (err >= 0) {
            char *text = nullptr;
            err = VmdbVmCfgUtil_LoadVmState(ctx1, "/vm/#1/", cfgPath.c_str(), ring, nullptr, &text);
            if (text != nullptr && err == VMDB_E_MESSAGE) {
               message = text;
            }
            free(text);
            if (err >= 0) {
               err = Vmdb_Set(ctx1, "/vm/#1/cfgPath", cfgPath.c_str());
            }
            if (err >= 0) {
               err = VIRICbDeleteVMFiles(ctx1, "/vm/#1/", true, &message);
            }
            Vmdb_EndTransaction(ctx1, false);
         }
      }
      Vmdb_FreeCtx(ctx1);
      if (db != nullptr) {
         Vmdb_ReleaseDb(db);
      }
   } else if (err >= 0) {
      bool raw = false;
      if (VIRICbConfigHasRawDisk(cfgPath.c_str(), ring, &raw) < 0) {
         err = VMDB_E_FAIL;
      }
      char *parent = nullptr;
      if (err >= 0) {
         SnapshotError serr = Snapshot_DeleteVM(cfgPath.c_str(), false, ring, nullptr, &parent);
         err = VIRISnapshotMakeError(serr, VMDB_S_OK, &message,
                                     "@&!*@*@(msg.deleteVM.failed)Cannot delete virtual machine: ");
      }
      if (parent != nullptr) {
         char parentVm[VMDB_PATH_SIZE];
         if (VIRI_GetVMKey(ctx, parent, parentVm) >= 0) {
            SyncRecMutex_Lock(&ctx->vmLock);
            bool managed = VmdbHeapTree_Find(ctx->managedVMs, parentVm) != nullptr;
            SyncRecMutex_Unlock(&ctx->vmLock);
            if (managed) {
               VIRISnapshotPublishTree(cmdCtx, ring, parentVm, nullptr, nullptr);
            }
         }
         free(parent);
      }
   }
   VIRIWipe(keyText);
   if (ring != nullptr) {
      KeyLocator_FreeState(ring);
   }
   Vmdb_SetCurrentPath(cmdCtx, opPath);
   VIRICmdReportResult(message.empty() ? nullptr : message.c_str(), opPath, err, cmdCtx);
}

void
VIRICbUtilReadVMCfg(VmdbCtx *ctx, const char *opPath)
{
   std::string out = VIRISlash(opPath) + "out/cfgVal/";
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   std::string file = VIRIRead(ctx, "in/file");
   VmdbError err = file.empty() ? VMDB_E_INVALID_ARG : VMDB_S_OK;
   char *message = nullptr;
   if (err >= 0) {
      err = VmdbVmCfgUtil_LoadConfigFile(ctx, out.c_str(), nullptr, nullptr, VMCFG_FILE_VM,
                                         file.c_str(), &message);
   }
   VIRICmdReportResult(err < 0 ? message : nullptr, opPath, err, ctx);
   free(message);
}

void
VIRICbUtilCreateVMCfg(VmdbCtx *ctx, const char *opPath)
{
   std::string val = VIRISlash(opPath) + "in/cfgVal/";
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   std::string file = VIRIRead(ctx, "in/file");
   int32_t cfgVersion = VIRIReadInt(ctx, "in/cfgVal/cfgVersion");
   int32_t hwVersion = VIRIReadInt(ctx, "in/cfgVal/hwVersion");
   bool createDir = VIRIReadBool(ctx, "in/createDir");
   VmdbError err = file.empty() ? VMDB_E_INVALID_ARG : VMDB_S_OK;
   cfgVersion = cfgVersion == 0 ? 8 : cfgVersion;
   hwVersion = hwVersion == 0 ? 7 : hwVersion;
   if (err >= 0 && cfgVersion >= 8) {
      char *base = nullptr;
      File_SplitDirBase(file.c_str(), nullptr, &base);
      std::string nvram = VIRITake(File_ReplaceExtension(base, ".nvram", 2, ".qor", ".cfg"));
      free(base);
      err = Vmdb_Set(ctx, "in/cfgVal/nvramFileName", nvram.c_str());
   }
   if (err >= 0) {
      err = VIRICbAddDefaultDevices(hwVersion, ctx, val.c_str());
   }
   if (err >= 0) {
      if (Vmdb_IsUnset(ctx, "in/cfgVal/opt/monitorType") == 1) {
         err = Vmdb_Set(ctx, "in/cfgVal/opt/monitorType", "release");
      }
   }
   if (err >= 0 && createDir) {
      err = VIRIUtilFileMakeParentDir(file.c_str());
   }
   char *message = nullptr;
   if (err >= 0) {
      err = VmdbVmCfgUtil_SaveConfig(ctx, VMCFG_FILE_VM, file.c_str(), false, nullptr, nullptr,
                                     val.c_str(), nullptr, static_cast<uint32_t>(cfgVersion),
                                     static_cast<uint32_t>(hwVersion), &message, false);
   }
   VIRICmdReportResult(err == VMDB_E_MESSAGE ? message : nullptr, opPath, err, ctx);
   free(message);
}

}  // namespace

VmdbError
VIRINextElement(VmdbCtx *ctx, std::string *at)
{
   char next[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetNextSibling(ctx, at->c_str(), next);
   if (err != VMDB_S_OK) {
      return err < 0 ? err : VMDB_S_FALSE;
   }
   err = Vmdb_GetAbsPath(ctx, next, abs);
   if (err < 0) {
      return err;
   }
   *at = VIRISlash(abs);
   return VMDB_S_OK;
}

std::vector<std::string>
VIRIArrayElements(VmdbCtx *ctx, const std::string &pattern)
{
   std::vector<std::string> out;
   std::string at = pattern;
   while (VIRINextElement(ctx, &at) == VMDB_S_OK) {
      out.push_back(at);
   }
   return out;
}

void
VIRICbListAppend(VIRICbList *list, const char *path, uint32_t flags)
{
   list->entries.push_back({path, flags, std::string(), false});
}

void
VIRICbListAppendNamed(VIRICbList *list, const char *path, uint32_t flags, const char *keyName)
{
   list->entries.push_back({path, flags, keyName != nullptr ? keyName : "", keyName != nullptr});
}

void
VIRICbListAdd(VIRICbList *list, const char *path)
{
   VIRICbListAppend(list, path, 0);
}

void
VIRICbListFree(VIRICbList *list)
{
   list->entries.clear();
   list->entries.shrink_to_fit();
}

VmdbError
VIRIConfigLockFailureHandler(int lockError, const char *fullPath, char **message,
                             const char *clientPath)
{
   const char *shown = clientPath != nullptr ? clientPath : fullPath;
   *message = nullptr;
   switch (lockError) {
   case 0:
      return VMDB_E_VM_IN_USE;
   case 1:
   case 13:
   case 30:
      *message = Str_FormatAllocOrDie(
         nullptr,
         "@&!*@*@(msg.viri.vmPermissionsProblems)No permission to access this virtual "
         "machine.\n\nConfiguration file: %s",
         shown);
      return VMDB_E_MESSAGE;
   case 38:
      return VMDB_E_VM_PATH_TOO_LONG;
   default:
      break;
   }
   if (lockError == 2 && !File_PathExists(fullPath)) {
      *message = Str_FormatAllocOrDie(
         nullptr,
         "@&!*@*@(msg.viri.vmComponentMissing)The configuration file for this virtual machine "
         "cannot be found. It might be missing from the virtual machine directory, or the path "
         "specified to access this virtual machine might be incorrect.\n\nConfiguration file: %s",
         shown);
      return VMDB_E_MESSAGE;
   }
   Log_Warning("%s: Unrecognized error code: %d\n", "VIRIConfigLockFailureHandler", lockError);
   *message = Str_FormatAllocOrDie(
      nullptr,
      "@&!*@*@(msg.viri.vmMiscProblems)A serious error occured when accessing this virtual "
      "machine: %s\n\nConfiguration file: %s",
      Err_CodeToText(lockError), shown);
   return VMDB_E_MESSAGE;
}

VmdbError
VIRICbDeleteVMDisks(const char *vmPath, VmdbCtx *ctx)
{
   std::string cfgPath;
   VmdbError err = VIRIReadVMCfgPath(ctx, vmPath, &cfgPath);
   if (err < 0) {
      return err;
   }
   char *dirText = nullptr;
   File_SplitDirBase(cfgPath.c_str(), &dirText, nullptr);
   std::string dir = VIRITake(dirText);

   KeySafeUserRing *keys = nullptr;
   err = VIRIGetDataFileKey(ctx, vmPath, nullptr, &keys);
   if (err < 0) {
      /* Without its key no disk can be opened: delete nothing at all. */
      return err;
   }
   UndopointInfo *undo = Undopoint_Init(cfgPath.c_str(), nullptr);
   if (undo == nullptr) {
      Log_Message("Unable to initialize undopoint info for %s\n", cfgPath.c_str());
   }
   for (const std::string &dev :
        VIRIArrayElements(ctx, std::string(vmPath) + "qor/cfgState/val/dev/#")) {
      std::string present = VIRIGetText(ctx, dev + "present");
      if (present != "1" && strcasecmp(present.c_str(), "true") != 0) {
         continue;
      }
      std::string cls = VIRIGetText(ctx, dev + "class");
      if ((cls != "ideDev" && cls != "scsiDev") ||
          VIRIGetText(ctx, dev + "class/" + cls + "/subclass") != "disk") {
         continue;
      }
      std::string file = VIRIGetText(ctx, dev + "class/" + cls + "/subclass/disk/file");
      std::string path = file.find(':') != std::string::npos ? file : VIRIInDir(dir, file);
      std::string key = VIRIGetText(ctx, dev + "key");
      char *redo = nullptr;
      if (undo != nullptr &&
          Undopoint_GetDiskInfo(undo, key.c_str(), nullptr, &redo, nullptr, nullptr) &&
          redo != nullptr && redo[0] != '\0') {
         Log_Message("Deleting disk file: %s\n", redo);
         VIRI_DeleteDisk(redo);
      }
      free(redo);
      std::string state = VIRIWithExtension(path, ".pqss");
      if (File_PathExists(state.c_str())) {
         File_DeletePath(state.c_str());
      }
      Log_Message("Deleting disk file: %s\n", path.c_str());
      if (VIRI_DeleteDisk(path.c_str()) < 0) {
         err = VMDB_E_FAIL;
         break;
      }
   }
   if (undo != nullptr) {
      Undopoint_Free(undo);
   }
   if (keys != nullptr) {
      KeySafeUserRing_Destroy(keys);
   }
   return err;
}

VmdbError
VIRICbDeleteVMFiles(VmdbCtx *ctx, const char *vmPath, bool deleteDisks, std::string *message)
{
   std::string cfgPath;
   VmdbError err = VIRIReadVMCfgPath(ctx, vmPath, &cfgPath);
   if (err < 0) {
      return err;
   }
   char *dirText = nullptr;
   char *baseText = nullptr;
   File_SplitDirBase(cfgPath.c_str(), &dirText, &baseText);
   std::string dir = VIRITake(dirText);
   std::string base = VIRITake(baseText);
   if (deleteDisks) {
      err = VIRICbDeleteVMDisks(vmPath, ctx);
      if (err < 0) {
         *message = VIRITake(Str_FormatAllocOrDie(
            nullptr, "Could not delete the disks of the virtual machine '%s'", cfgPath.c_str()));
         return err;
      }
   }
   std::string val = std::string(vmPath) + "qor/cfgState/val/";
   std::vector<std::string> names = VIRIListDir(dir);
   VIRICbList list;

   VIRICbListAdd(&list, (cfgPath + ".bak").c_str());
   VIRICbListAdd(&list, (cfgPath + ".sav").c_str());

   std::string logName = VIRIGetText(ctx, val + "logFileName");
   if (logName.empty()) {
      logName = "pelqar.log";
   }
   VIRICbListAppendNamed(&list, VIRIInDir(dir, logName).c_str(), 0, "logFileName");
   char *logBase = nullptr;
   File_SplitDirBase(logName.c_str(), nullptr, &logBase);
   std::string logFile = VIRITake(logBase);
   size_t dot = logFile.rfind('.');
   std::string stem = dot == std::string::npos ? logFile : logFile.substr(0, dot);
   std::string ext = dot == std::string::npos ? std::string() : logFile.substr(dot + 1);
   for (const std::string &name : names) {
      if (VIRIIsLogRotation(name, stem, dot == std::string::npos ? nullptr : &ext)) {
         VIRICbListAdd(&list, VIRIJoin(dir, name).c_str());
      }
   }

   VIRICbListAdd(&list, VIRIWithExtension(cfgPath, ".pqem").c_str());

   for (const std::string &name : names) {
      for (const char *const *p = kVMFilePatterns; **p != '\0'; p++) {
         if (VIRIPatternMatches(*p, name.c_str())) {
            VIRICbListAdd(&list, VIRIJoin(dir, name).c_str());
            break;
         }
      }
   }

   std::string nvram = VIRIGetText(ctx, val + "nvramFileName");
   if (!nvram.empty()) {
      std::string path = VIRIInDir(dir, nvram);
      VIRICbListAppendNamed(&list, path.c_str(), 0, "nvramFileName");
      VIRICbListAdd(&list, (path + ".sav").c_str());
   }

   VIRICbListAdd(&list, VIRIWithExtension(cfgPath, ".qorf").c_str());

   std::string statePath = cfgPath;
   UndopointInfo *undo = Undopoint_Init(cfgPath.c_str(), nullptr);
   if (undo != nullptr) {
      std::string redoDir = VIRITake(Undopoint_GetRedoLogDir(undo));
      if (!redoDir.empty()) {
         statePath = VIRIIsAbsoluteName(redoDir) ? VIRIJoin(redoDir, base)
                                                 : VIRIJoin(VIRIJoin(dir, redoDir), base);
      }
      Undopoint_Free(undo);
   }
   std::string png = VIRIWithExtension(statePath, ".png");
   VIRICbListAdd(&list, png.c_str());
   VIRICbListAdd(&list, (png + ".sav").c_str());
   VIRICbListAdd(&list, VIRIWithExtension(statePath, ".pqsn").c_str());
   VIRICbListAdd(&list, VIRIWithExtension(statePath, ".pqss").c_str());

   std::string hostlog = VIRIGetText(ctx, val + "migrateHostlog");
   if (!hostlog.empty()) {
      VIRICbListAppendNamed(&list, VIRIInDir(dir, hostlog).c_str(), 0, "migrateHostlog");
   }
   for (const char *gmon : {"gmon.kstats", "gmon.perf", "gmon.monitor", "gmon.perf_kstats"}) {
      VIRICbListAdd(&list, VIRIJoin(dir, gmon).c_str());
   }

   VIRICbListDeleteFiles(&list, nullptr);
   VIRICbListFree(&list);
   VIRICbListAdd(&list, cfgPath.c_str());
   err = VIRICbListDeleteFiles(&list, message);
   VIRICbListFree(&list);
   if (err < 0) {
      return err;
   }
   if (!dir.empty() && VIRIListDir(dir).empty()) {
      if (File_DeleteEmptyDirectory(dir.c_str())) {
         Log_Message("Deleted directory: '%s'\n", dir.c_str());
      } else {
         Log_Warning("Failed to delete Virtual Machine directory '%s'\n", dir.c_str());
      }
   }
   return VMDB_S_OK;
}

VmdbError
VIRICbConfigHasRawDisk(const char *cfgPath, KeyLocatorState *ring, bool *hasRaw)
{
   *hasRaw = false;
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr || !Dictionary_LoadAndUnlock(dict, cfgPath, ring, nullptr, 18)) {
      if (dict != nullptr) {
         Dictionary_Destroy(dict);
      }
      return VMDB_E_FAIL;
   }
   auto isRaw = [dict](const std::string &dev) {
      if (!VIRIDictGetBool(dict, false, (dev + ".present").c_str())) {
         return false;
      }
      std::string type = VIRITake(VIRIDictGetString(dict, "disk", (dev + ".deviceType").c_str()));
      return strcasecmp(type.c_str(), "rawdisk") == 0;
   };
   for (int ch = 0; ch < 2 && !*hasRaw; ch++) {
      for (int d = 0; d < 2 && !*hasRaw; d++) {
         *hasRaw = isRaw("ide" + std::to_string(ch) + ":" + std::to_string(d));
      }
   }
   for (int c = 0; c < 4 && !*hasRaw; c++) {
      if (!VIRIDictGetBool(dict, false, ("scsi" + std::to_string(c) + ".present").c_str())) {
         continue;
      }
      for (int d = 0; d < 16 && !*hasRaw; d++) {
         *hasRaw = isRaw("scsi" + std::to_string(c) + ":" + std::to_string(d));
      }
   }
   Dictionary_Destroy(dict);
   return VMDB_S_OK;
}

VmdbError
VIRICbAddDefaultDevices(int32_t hwVersion, VmdbCtx *ctx, const char *basePath)
{
   if (hwVersion < 6) {
      return VMDB_S_OK;
   }
   VIRIKeepPath keep(ctx);
   VmdbError err = Vmdb_SetCurrentPath(ctx, basePath);
   std::string dev;
   if (err >= 0) {
      err = VIRIAddDevice(ctx, "pciBridge0", 4500, "pciBridge", &dev);
   }
   if (err >= 0) {
      err = VIRISetIn(ctx, dev, "class/pciBridge/ix", "0");
   }
   std::string svga;
   if (err >= 0) {
      err = VIRIAddDevice(ctx, "svga", 4501, "svga", &svga);
   }
   if (hwVersion < 7) {
      return err;
   }
   if (err >= 0) {
      err = VIRISetIn(ctx, svga, "class/svga/accel3D", "1");
   }
   for (unsigned i = 4; i <= 7 && err >= 0; i++) {
      std::string key = "pciBridge" + std::to_string(i);
      err = VIRIAddDevice(ctx, key.c_str(), static_cast<int>(4502 + (i - 4)), "pciBridge", &dev);
      if (err >= 0) {
         err = VIRISetIn(ctx, dev, "class/pciBridge/ix", std::to_string(i));
      }
      if (err >= 0) {
         err = VIRISetIn(ctx, dev, "class/pciBridge/functions", "8");
      }
      if (err >= 0) {
         err = VIRISetIn(ctx, dev, "class/pciBridge/virtualDev", "pcieRootPort");
      }
   }
   if (err >= 0) {
      err = VIRIAddDevice(ctx, "dorp0", 4506, "dorp", &dev);
   }
   if (err >= 0) {
      err = VIRISetIn(ctx, dev, "class/dorp/ix", "0");
   }
   return err;
}

VmdbError
VIRIUtilVMRegisterCallbacks(VIRIContext *ctx, VIRICmdRegistry *registry)
{
   bool impersonate = !VIRIIsSingleUser(ctx);
   VmdbError err = VIRICmdRegistry_SetPath(registry, ctx->hostPath);
   const struct {
      const char *op;
      VIRICmdDataFn withData;
      VIRICmdPlainFn plain;
      bool async;
   } rows[] = {
      {"deleteVM", VIRICbUtilVMDeleteVM, nullptr, true},
      {"manageVM", VIRICbUtilManageVM, nullptr, true},
      {"readVMCfg", nullptr, VIRICbUtilReadVMCfg, false},
      {"createVMCfg", nullptr, VIRICbUtilCreateVMCfg, false},
   };
   for (const auto &row : rows) {
      if (err < 0) {
         break;
      }
      std::string op = std::string("util/vm/cmd/##/op/") + row.op;
      err = row.withData != nullptr
               ? VIRICmd_RegisterWithData(registry, op.c_str(), row.withData, impersonate,
                                          row.async, ctx)
               : VIRICmd_RegisterSimple(registry, op.c_str(), row.plain, impersonate, row.async);
   }
   if (err < 0) {
      Log_Warning("%s failed: ret = %s\n", "VIRIUtilVMRegisterCallbacks", Vmdb_GetErrorText(err));
   }
   return err;
}
