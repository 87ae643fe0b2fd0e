/*
 * ruxVMFiles.cpp --
 *
 *    Listing a virtual machine's files by kind and deleting all of them
 *    with the machine (tamblor/ruxVMFiles.h). File names from the
 *    configuration are taken as they are when absolute and joined to the
 *    machine's directory otherwise.
 */
#include "tamblor/ruxVMFiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "disklib/diskLibChainOps.h"
#include "disklib/diskLib.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "misc/panic.h"
#include "snapshot/snapshot.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMFileList.h"
#include "undopoint/undopoint.h"
#include "vmdb/vmdb.h"

namespace {

/* Files of the VM process with fixed names in the machine's directory ('?' one character, '*' the rest). */
const char *const ruxVMFilePatterns[] = {
   "pelqar-core*", "pelqar64-core*", "core.*", "core", "pelqar-stats.log", "pelqar-stats-?.log",
   nullptr,
};

/* The statistics files of the machine's directory. */
const char *const ruxVMStatsFiles[] = {"gmon.kstats", "gmon.perf", "gmon.monitor",
                                       "gmon.perf_kstats"};

enum { RUX_VMFILES_MAX_PATH = 260, RUX_VMFILES_MAX_OLD_LOGS = 1000 };

struct RuxVMFileEntry {
   std::string name;
   uint32_t kind;
   std::string extra;
};

bool
RuxVMFilesIsAbsolute(const std::string &name, bool disk)
{
   if (name.size() >= 3 && isalpha((unsigned char)name[0]) && name[1] == ':' &&
       (name[2] == '\\' || name[2] == '/')) {
      return true;
   }
   if (name.rfind("\\\\", 0) == 0 || (!name.empty() && name[0] == '/')) {
      return true;
   }
   return disk && name.find(':') != std::string::npos;
}

/* The name joined to the directory unless it is absolute; "" when too long. */
std::string
RuxVMFilesResolve(const std::string &dir, const std::string &name, bool disk = false)
{
   std::string path = RuxVMFilesIsAbsolute(name, disk) ? name : dir + "/" + name;
   return path.size() < RUX_VMFILES_MAX_PATH ? path : std::string();
}

/* A name matches a pattern: '?' one character, '*' whatever follows; else exactly. */
bool
RuxVMFilesMatch(const char *pattern, const char *name)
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

std::string
RuxVMFilesGet(VmdbCtx *ctx, const std::string &path)
{
   char *text = nullptr;
   if (Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &text) < 0 || text == nullptr) {
      return std::string();
   }
   std::string value = text;
   free(text);
   return value;
}

void
RuxVMFilesSplit(const std::string &cfgPath, std::string *dir, std::string *file)
{
   size_t cut = cfgPath.find_last_of("/\\");
   *dir = cut == std::string::npos ? std::string(".") : cfgPath.substr(0, cut);
   *file = cut == std::string::npos ? cfgPath : cfgPath.substr(cut + 1);
}

std::string
RuxVMFilesReplaceExt(const std::string &path, const char *ext)
{
   char *replaced = RuxVMFiles_ReplaceExtension(path.c_str(), ext);
   std::string result = replaced != nullptr ? replaced : "";
   free(replaced);
   return result;
}

/* The configuration path of the tree at the context's current path; stops the process without it. */
std::string
RuxVMFilesCfgPath(VmdbCtx *ctx, const char *vmRoot)
{
   if (Vmdb_SetCurrentPath(ctx, vmRoot) < 0) {
      Panic("NOT_REACHED %s:%d\n", RuxUtil_BaseName(__FILE__), __LINE__);
   }
   std::string cfgPath = RuxVMFilesGet(ctx, "cfgPath");
   if (cfgPath.empty()) {
      Panic("NOT_REACHED %s:%d\n", RuxUtil_BaseName(__FILE__), __LINE__);
   }
   return cfgPath;
}

/* One disk device of the configuration state: its key and its file. */
struct RuxVMDiskDevice {
   std::string key;
   std::string file;
};

/* The present IDE and SCSI disks under "qor/cfgState/val/dev/#/". */
std::vector<RuxVMDiskDevice>
RuxVMFilesDiskDevices(VmdbCtx *ctx)
{
   std::vector<RuxVMDiskDevice> disks;
   /* From the array's pattern, each next sibling is the next existing element. */
   char element[VMDB_PATH_SIZE] = "qor/cfgState/val/dev/#";
   char next[VMDB_PATH_SIZE];
   while (Vmdb_GetNextSibling(ctx, element, next) == VMDB_S_OK) {
      memcpy(element, next, sizeof element);
      std::string base = element;
      if (base.empty() || base.back() != '/') {
         base += "/";
      }
      std::string present = RuxVMFilesGet(ctx, base + "present");
      std::string cls = RuxVMFilesGet(ctx, base + "class");
      if (strcasecmp(present.c_str(), "true") == 0 || present == "1") {
         for (const char *bus : {"ideDev", "scsiDev"}) {
            std::string sub = base + "class/" + bus + "/subclass";
            if (cls == bus && RuxVMFilesGet(ctx, sub) == "disk") {
               disks.push_back({RuxVMFilesGet(ctx, base + "key"),
                                RuxVMFilesGet(ctx, sub + "/disk/file")});
            }
         }
      }
   }
   return disks;
}

/* The redo file the undo-point information gives for a device, or "". */
std::string
RuxVMFilesRedo(UndopointInfo *undo, const std::string &key)
{
   char *redo = nullptr;
   if (undo == nullptr || !Undopoint_GetDiskInfo(undo, key.c_str(), nullptr, &redo, nullptr, nullptr) ||
       redo == nullptr) {
      free(redo);
      return std::string();
   }
   std::string path = redo;
   free(redo);
   return path;
}

int
RuxVMFiles_DeleteDisks(VmdbCtx *ctx, const char *vmRoot)
{
   std::string cfgPath = RuxVMFilesCfgPath(ctx, vmRoot);
   std::string dir, file;
   RuxVMFilesSplit(cfgPath, &dir, &file);
   UndopointInfo *undo = Undopoint_Init(cfgPath.c_str(), nullptr);
   if (undo == nullptr) {
      Log_Message("Unable to initialize undopoint info for %s\n", cfgPath.c_str());
   }
   int result = 0;
   for (const RuxVMDiskDevice &disk : RuxVMFilesDiskDevices(ctx)) {
      std::string path = RuxVMFilesResolve(dir, disk.file, true);
      std::string redo = RuxVMFilesRedo(undo, disk.key);
      if (!redo.empty()) {
         redo = RuxVMFilesResolve(dir, redo, true);
         Log_Message("Deleting disk file: %s\n", redo.c_str());
         result = RuxVMFiles_DeleteDisk(redo.c_str(), disk.key.c_str());
         if (result != 0) {
            break;
         }
      }
      RuxVMFiles_DeleteFile(RuxVMFilesReplaceExt(path, "pqss").c_str(), nullptr);
      Log_Message("Deleting disk file: %s\n", path.c_str());
      result = RuxVMFiles_DeleteDisk(path.c_str(), disk.key.c_str());
      if (result != 0) {
         break;
      }
   }
   Undopoint_Free(undo);
   return result;
}

void
RuxVMFilesAdd(std::vector<RuxVMFileEntry> *list, const std::string &name, const char *extra = "")
{
   if (!name.empty()) {
      list->push_back({name, 0, extra});
   }
}

/* The list of step 3 of the deletion, in its order. */
std::vector<RuxVMFileEntry>
RuxVMFilesCollect(VmdbCtx *ctx, const std::string &cfgPath)
{
   std::vector<RuxVMFileEntry> list;
   std::string dir, file;
   RuxVMFilesSplit(cfgPath, &dir, &file);
   RuxVMFilesAdd(&list, cfgPath + ".bak");
   RuxVMFilesAdd(&list, cfgPath + ".sav");

   std::string logName = RuxVMFilesGet(ctx, "qor/cfgState/val/logFileName");
   std::string log = RuxVMFilesResolve(dir, logName.empty() ? RUX_VMFILES_DEFAULT_LOG : logName);
   RuxVMFilesAdd(&list, log, "logFileName");
   for (int32_t i = 0; !log.empty() && i < RUX_VMFILES_MAX_OLD_LOGS; i++) {
      char *old = Log_RotatedName(log.c_str(), i);
      if (old != nullptr && File_PathExists(old)) {
         RuxVMFilesAdd(&list, old);
      }
      free(old);
   }
   RuxVMFilesAdd(&list, RuxVMFilesReplaceExt(cfgPath, "pqem"));
   RuxVMFilesAdd(&list, RuxVMFilesReplaceExt(cfgPath, "qorf"));

   char **names = nullptr;
   int n = File_ListDir(dir.c_str(), &names);
   for (int i = 0; i < n; i++) {
      for (const char *const *p = ruxVMFilePatterns; *p != nullptr; p++) {
         if (RuxVMFilesMatch(*p, names[i])) {
            RuxVMFilesAdd(&list, dir + "/" + names[i]);
         }
      }
      free(names[i]);
   }
   free(names);

   std::string nvramName = RuxVMFilesGet(ctx, "qor/cfgState/val/nvramFileName");
   if (!nvramName.empty()) {
      std::string nvram = RuxVMFilesResolve(dir, nvramName);
      RuxVMFilesAdd(&list, nvram, "nvramFileName");
      if (nvram.empty() || nvram.size() + 4 >= RUX_VMFILES_MAX_PATH) {
         Log_Message("couldn't add snapshot file for nvram\n");
      } else {
         RuxVMFilesAdd(&list, nvram + ".sav");
      }
   }

   std::string undoBase = cfgPath;
   UndopointInfo *undo = Undopoint_Init(cfgPath.c_str(), nullptr);
   if (undo != nullptr) {
      char *redoDir = Undopoint_GetRedoLogDir(undo);
      if (redoDir != nullptr) {
         undoBase = RuxVMFilesIsAbsolute(redoDir, false) ? std::string(redoDir) + "/" + file
                                                         : dir + "/" + redoDir + "/" + file;
      }
      free(redoDir);
      Undopoint_Free(undo);
   }
   std::string png = RuxVMFilesReplaceExt(undoBase, "png");
   RuxVMFilesAdd(&list, png);
   RuxVMFilesAdd(&list, png + ".sav");
   RuxVMFilesAdd(&list, RuxVMFilesReplaceExt(undoBase, "pqsn"));
   RuxVMFilesAdd(&list, RuxVMFilesReplaceExt(undoBase, "pqss"));

   std::string migrate = RuxVMFilesGet(ctx, "qor/cfgState/val/migrateHostlog");
   if (!migrate.empty()) {
      RuxVMFilesAdd(&list, RuxVMFilesResolve(dir, migrate), "migrateHostlog");
   }
   for (const char *stats : ruxVMStatsFiles) {
      RuxVMFilesAdd(&list, dir + "/" + stats);
   }
   return list;
}

/* Appends a snapshot-library list (reversed: last added first) to the names. */
void
RuxVMFilesTake(SnapshotStringList *list, std::vector<std::string> *names)
{
   std::vector<std::string> reversed;
   for (SnapshotStringList *e = list; e != nullptr; e = e->next) {
      reversed.push_back(e->str);
   }
   names->insert(names->end(), reversed.rbegin(), reversed.rend());
   SnapshotStringList_Free(list);
}

RuxError
RuxVMFilesFromSnapshot(SnapshotError err)
{
   return RUX_LOG_ERROR(RuxError_FromSnapshot(SnapshotErrorKind(err), SnapshotErrorCode(err)));
}

RuxError
RuxVMFilesSnapshotForm(RuxHandleRecord *record, RuxVMInfo *info, uint32_t mask,
                       std::vector<std::string> *names)
{
   const char *cfg = info->configPath;
   KeySafeUserRing *ring = info->keyCache;
   if ((mask & RUX_VMFILE_CONFIG) != 0) {
      names->push_back(cfg);
      if (record->xmlDoc == nullptr) {
         return RUX_LOG_ERROR(RUX_E_INVALID_HANDLE);
      }
      const char *doc = RuxHandle_GetDocumentPath(record);
      if (doc != nullptr && File_PathExists(doc)) {
         names->push_back(doc);
      }
      SnapshotStringList *list = nullptr;
      int count = 0;
      SnapshotError err = RuxVM_ListNvramAndDbFiles(cfg, nullptr, ring, &list, &count);
      if (err != 0) {
         return RuxVMFilesFromSnapshot(err);
      }
      RuxVMFilesTake(list, names);
   }
   if ((mask & RUX_VMFILE_DISKS) != 0) {
      SnapshotStringList *devices = nullptr, *files = nullptr;
      int count = 0;
      SnapshotError err = Snapshot_GetCurrentDisks(cfg, nullptr, ring, &devices, &files, &count);
      SnapshotStringList_Free(devices);
      if (err != 0) {
         SnapshotStringList_Free(files);
         return RuxVMFilesFromSnapshot(err);
      }
      RuxVMFilesTake(files, names);
   }
   if ((mask & RUX_VMFILE_LOGS) != 0) {
      SnapshotStringList *list = nullptr;
      int count = 0;
      SnapshotError err = RuxVM_ListLogFiles(cfg, nullptr, ring, &list, &count);
      if (err != 0) {
         return RuxVMFilesFromSnapshot(err);
      }
      RuxVMFilesTake(list, names);
   }
   if ((mask & RUX_VMFILE_SUSPEND) != 0) {
      SnapshotStringList *list = nullptr;
      int count = 0;
      SnapshotError err = RuxVM_ListSuspendFiles(cfg, nullptr, ring, &list, &count);
      if (err != 0) {
         return RuxVMFilesFromSnapshot(err);
      }
      RuxVMFilesTake(list, names);
   }
   return RUX_OK;
}

RuxError
RuxVMFilesVmdbForm(RuxHandleRecord *record, RuxVMInfo *info, std::vector<std::string> *names)
{
   VmdbCtx *ctx = record->vmdbReadCtx;
   if (ctx == nullptr || record->vmdbPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   VmdbError status = Vmdb_SetCurrentPath(ctx, record->vmdbPath);
   if (status < 0) {
      return RUX_LOG_ERROR(RuxError_FromVmdb(status));
   }
   std::string dir, file;
   RuxVMFilesSplit(info->configPath, &dir, &file);
   UndopointInfo *undo = Undopoint_Init(info->configPath, nullptr);
   for (const RuxVMDiskDevice &disk : RuxVMFilesDiskDevices(ctx)) {
      std::string redo = RuxVMFilesRedo(undo, disk.key);
      names->push_back(RuxVMFilesResolve(dir, redo.empty() ? disk.file : redo, true));
   }
   Undopoint_Free(undo);
   return RUX_OK;
}

}  // namespace

char *
RuxVMFiles_ReplaceExtension(const char *path, const char *newExtension)
{
   std::string text = path;
   size_t base = text.find_last_of("/\\");
   size_t dot = text.rfind('.');
   if (dot == std::string::npos || (base != std::string::npos && dot < base)) {
      text += ".";
   } else {
      text.resize(dot + 1);
   }
   text += newExtension;
   return strdup(text.c_str());
}

int
RuxVMFiles_DeleteFile(const char *path, char **message)
{
   if (path == nullptr || !File_PathExists(path) || File_IsDir(path)) {
      return 0;
   }
   Log_Message("Deleting file: %s\n", path);
   if (File_Unlink(path) != 0) {
      Log_Warning("Could not delete file '%s'\n", path);
      if (message != nullptr) {
         char text[RUX_VMFILES_MAX_PATH + 64];
         snprintf(text, sizeof text, "Could not delete file '%s'", path);
         free(*message);
         *message = strdup(text);
      }
      return -1;
   }
   return 0;
}

int
RuxVMFiles_DeleteDisk(const char *path, const char *)
{
   if (path == nullptr) {
      return -6;
   }
   DiskLibError err = DiskLib_Unlink(path, nullptr);
   uint32_t kind = DiskLib_ErrorKind(err);
   uint32_t system = kind == 9 ? err >> 16 : 0;   /* a wrapped Windows code */
   if (kind == 0 || kind == 25 || system == 2 || system == 3) {
      return 0;
   }
   Log_Warning("Could not delete disk '%s': %s\n", path, DiskLib_ErrorText(err));
   return -1;
}

int
RuxVMFiles_DeleteVM(VmdbCtx *ctx, const char *vmRoot, bool deleteDisks)
{
   char saved[VMDB_PATH_SIZE] = "";
   Vmdb_GetCurrentPath(ctx, saved);
   std::string cfgPath = RuxVMFilesCfgPath(ctx, vmRoot);
   int result = 0;
   if (deleteDisks) {
      result = RuxVMFiles_DeleteDisks(ctx, vmRoot);
      if (result != 0) {
         Vmdb_SetCurrentPath(ctx, saved);
         return result;
      }
      Vmdb_SetCurrentPath(ctx, vmRoot);
   }
   for (const RuxVMFileEntry &entry : RuxVMFilesCollect(ctx, cfgPath)) {
      if ((entry.kind & 2) == 0) {
         RuxVMFiles_DeleteFile(entry.name.c_str(), nullptr);
      }
   }
   result = RuxVMFiles_DeleteFile(cfgPath.c_str(), nullptr);
   if (result == 0) {
      std::string dir, file;
      RuxVMFilesSplit(cfgPath, &dir, &file);
      char **names = nullptr;
      int n = File_ListDir(dir.c_str(), &names);
      for (int i = 0; i < n; i++) {
         free(names[i]);
      }
      free(names);
      if (n == 0) {
         if (File_DeleteEmptyDirectory(dir.c_str())) {
            Log_Message("Deleted directory: '%s'\n", dir.c_str());
         } else {
            Log_Message("Failed to delete Virtual Machine directory '%s'\n", dir.c_str());
         }
      }
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return result;
}

RuxError
RuxVM_GetFileList(RuxHandle vm, uint32_t mask, int32_t configVersion, char ***names,
                  int32_t *count)
{
   if (names == nullptr || count == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *names = nullptr;
   *count = 0;
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, &data);
   RuxVMInfo *info = (RuxVMInfo *)data;
   if (record == nullptr || info == nullptr || info->configPath == nullptr ||
       !File_PathExists(info->configPath)) {
      return RUX_LOG_ERROR(RUX_E_INVALID_HANDLE);
   }
   std::vector<std::string> found;
   RuxError err;
   RuxHandle_Lock(record);
   if (configVersion >= atoi("8")) {
      err = RuxVMFilesSnapshotForm(record, info, mask, &found);
   } else if (configVersion == atoi("7")) {
      err = (mask & RUX_VMFILE_DISKS) != 0 ? RuxVMFilesVmdbForm(record, info, &found) : RUX_OK;
   } else {
      err = RUX_LOG_ERROR(RUX_E_INVALID_PROPERTY_VALUE);
   }
   RuxHandle_Unlock(record);
   if (err != RUX_OK) {
      return err;
   }
   char **array = (char **)calloc(found.size() + 1, sizeof(char *));
   if (array == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", RuxUtil_BaseName(__FILE__), __LINE__);
   }
   for (size_t i = 0; i < found.size(); i++) {
      array[i] = strdup(found[i].c_str());
   }
   *names = array;
   *count = (int32_t)found.size();
   return RUX_OK;
}

void
RuxVM_FreeFileList(char **names, int32_t count)
{
   for (int32_t i = 0; names != nullptr && i < count; i++) {
      free(names[i]);
   }
   free(names);
}
