/*
 * snapshotDeleteVM.cpp --
 *
 *    Deleting a whole virtual machine: its snapshot and state files, the
 *    disks in its directory that no other machine needs, the log, core,
 *    statistics and helper files the VM process leaves beside it, the
 *    configuration and the snapshot database, and the directory once it
 *    is empty. A linked clone is taken out of its parent's clone list
 *    first. Deletions after the checks only log, so a directory may keep
 *    files whose deletion failed.
 */
#include "snapshot/snapshotInt.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileLock.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platFileOps.h"

namespace {

const uint32_t kLockWaitMs = 2500;

/* name with its last extension (if any) replaced by extension. */
std::string
ReplaceExtension(const std::string &name, const char *extension)
{
   size_t slash = name.find_last_of("/\\");
   size_t dot = name.rfind('.');
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      return name.substr(0, dot) + extension;
   }
   return name + extension;
}

std::string
InVMDir(const SnapshotConfigInfo *info, const char *name)
{
   if (File_IsFullPath(name)) {
      return name;
   }
   char *joined = File_PathJoinSep(info->vmDir, name);
   std::string path = joined;
   free(joined);
   return path;
}

/* A memory file, its write-lock file and its lock directory. */
void
DeleteMemoryFile(const SnapshotConfigInfo *info, const std::string &memory)
{
   SnapshotDeleteFile(memory.c_str(), info);
   SnapshotDeleteFile((memory + ".WRITELOCK").c_str(), info);
   SnapshotDeleteDirectoryTree((memory + ".lck").c_str(), info);
}

SnapshotError
DeleteSnapshotFilesOf(SnapshotTreeNode *node, void *data)
{
   SnapshotDeleteSnapshotFiles(node, static_cast<SnapshotConfigInfo *>(data));
   return 0;
}

struct DiskCheck {
   SnapshotError err;
};

int
CheckDisk(SnapshotDiskNode *node, void *data)
{
   DiskCheck *check = static_cast<DiskCheck *>(data);
   check->err = SnapshotDeleteVMDiskCheck(node);
   return check->err != 0;
}

int
DeleteDisk(SnapshotDiskNode *node, void *data)
{
   SnapshotDeleteVMDisk(node, static_cast<SnapshotConfigInfo *>(data));
   return 0;
}

std::string
Lowercase(std::string s)
{
   for (char &c : s) {
      c = (char)tolower((unsigned char)c);
   }
   return s;
}

bool
StartsWith(const std::string &s, const char *prefix)
{
   return s.compare(0, strlen(prefix), prefix) == 0;
}

bool
EndsWith(const std::string &s, const char *suffix)
{
   size_t n = strlen(suffix);
   return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

/* The names in dir, or none. */
std::vector<std::string>
ListDir(const char *dir)
{
   std::vector<std::string> names;
   char **list = nullptr;
   int n = File_ListDir(dir, &list);
   for (int i = 0; i < n; i++) {
      names.push_back(list[i]);
      free(list[i]);
   }
   free(list);
   return names;
}

} // namespace

bool
SnapshotMatchName(const char *name, const SnapshotNameToken *tokens, int count)
{
   const char *p = name;
   for (int i = 0; i < count; i++) {
      const SnapshotNameToken &t = tokens[i];
      switch (t.kind) {
      case SNAPSHOT_NAME_LITERAL: {
         size_t n = strlen(t.text);
         if (strncmp(p, t.text, n) != 0) {
            return false;
         }
         p += n;
         break;
      }
      case SNAPSHOT_NAME_DIGITS:
         if (!isdigit((unsigned char)*p)) {
            return false;
         }
         while (isdigit((unsigned char)*p)) {
            p++;
         }
         break;
      case SNAPSHOT_NAME_SEPARATOR:
         if (*p != '-' && *p != '_') {
            return false;
         }
         p++;
         break;
      case SNAPSHOT_NAME_REST:
         return true;
      }
   }
   return *p == '\0';
}

void
SnapshotDeleteFile(const char *name, const SnapshotConfigInfo *info)
{
   std::string path = InVMDir(info, name);
   if (File_Unlink(path.c_str()) == 0 || !File_PathExists(path.c_str())) {
      Log_Message("SNAPSHOT: %s deleted '%s'.\n", "SnapshotDeleteFile", path.c_str());
   } else {
      Log_Message("SNAPSHOT: %s Couldn't delete file '%s'.\n", "SnapshotDeleteFile", path.c_str());
   }
}

void
SnapshotDeleteDirectoryTree(const char *name, const SnapshotConfigInfo *info)
{
   std::string path = InVMDir(info, name);
   if (!File_IsDir(path.c_str())) {
      return;
   }
   if (File_DeleteDirectoryTree(path.c_str())) {
      Log_Message("SNAPSHOT: %s Deleted directory: `%s'\n", "SnapshotDeleteDirectoryTree",
                  path.c_str());
   } else {
      Log_Message("SNAPSHOT: %s Couldn't delete directory `%s'.\n", "SnapshotDeleteDirectoryTree",
                  path.c_str());
   }
}

void
SnapshotUnclone(const char *parentCfgPath, const char *cfgPath)
{
   const char *fn = "SnapshotUnclone";
   SnapshotConfigInfo *parent = nullptr;
   if (SnapshotConfigInfoRead(parentCfgPath, nullptr, nullptr, SnapshotNoConfigDictAllowed(),
                              SNAPSHOT_LOCK_NONE, &parent) != 0) {
      Log_Message("SNAPSHOT: %s: Couldn't open the parent virtual machine when deleting '%s'. "
                  "Error ignored, but the linked clone will still be listed in the snapshot.\n",
                  fn, cfgPath);
      return;
   }
   bool isTemplate = parent->templateVM;
   SnapshotConfigInfoFree(parent);
   parent = nullptr;
   if (isTemplate ||
       SnapshotConfigInfoRead(parentCfgPath, nullptr, nullptr, SnapshotNoConfigDictAllowed(),
                              SNAPSHOT_LOCK_WRITE, &parent) != 0) {
      return;
   }
   /* Breadth first: the first snapshot whose clone list names this machine. */
   std::vector<SnapshotTreeNode *> queue(1, parent->root);
   bool found = false;
   for (size_t i = 0; i < queue.size() && !found; i++) {
      for (SnapshotTreeNode *c = queue[i]->firstChild; c != nullptr; c = c->nextSibling) {
         queue.push_back(c);
      }
      found = queue[i] != parent->root && SnapshotStringList_RemoveFirst(&queue[i]->cloneList, cfgPath);
   }
   if (found) {
      SnapshotConfigInfoWrite(parent);
   } else {
      Log_Message("SNAPSHOT: %s: Couldn't find a reference to '%s' in the snapshots of '%s'.\n",
                  fn, cfgPath, parentCfgPath);
   }
   SnapshotConfigInfoFree(parent);
}

void
SnapshotDeleteSnapshotFiles(SnapshotTreeNode *node, SnapshotConfigInfo *info)
{
   char *path = nullptr;
   if (node->fileName == nullptr || !SnapshotGetFullPath(info, node->fileName, &path)) {
      free(path);
      return;
   }
   SnapshotDeleteFile(path, info);
   SnapshotStringList *vplays = SnapshotCollectVPlayFiles(info, node);
   for (SnapshotStringList *v = vplays; v != nullptr; v = v->next) {
      Log_Message("SNAPSHOT: %s: Deleting '%s'.\n", "SnapshotDeleteSnapshotFiles", v->str);
      SnapshotDeleteFile(v->str, info);
   }
   SnapshotStringList_Free(vplays);
   DeleteMemoryFile(info, ReplaceExtension(path, ".pqem"));
   free(path);
}

SnapshotError
SnapshotDeleteVMDiskCheck(SnapshotDiskNode *node)
{
   const char *fn = "SnapshotDeleteVMDiskCheck";
   if (node->path == nullptr || !node->deletable) {
      return 0;
   }
   int err = 0;
   void *token = FileLock_Lock(node->path, false, kLockWaitMs, &err);
   if (token == nullptr) {
      if (err == 0) {
         Log_Message("SNAPSHOT: %s Disk '%s' is locked, aborting deletion.\n", fn, node->path);
      } else {
         Log_Message("SNAPSHOT: %s Disk '%s' lock failure: %s.\n", fn, node->path, strerror(err));
      }
      return SnapshotLockError(err);
   }
   int unlockErr = FileLock_Unlock(node->path, token);
   if (unlockErr != 0) {
      Log_Message("SNAPSHOT: %s Disk '%s' unlock failure: %s.\n", fn, node->path,
                  strerror(unlockErr));
   }
   return 0;
}

void
SnapshotDeleteVMDisk(SnapshotDiskNode *node, SnapshotConfigInfo *info)
{
   const char *fn = "SnapshotDeleteVMDisk";
   if (node->path == nullptr || !node->deletable) {
      return;
   }
   char *dir = nullptr, *base = nullptr;
   File_SplitDirBase(node->path, &dir, &base);
   bool inside = strcmp(dir, info->vmDir) == 0 || File_IsSameFile(dir, info->vmDir);
   free(dir);
   free(base);
   if (!inside) {
      Log_Message("SNAPSHOT: %s: Not deleting disk '%s' because it's outside '%s'.\n", fn,
                  node->path, info->vmDir);
      return;
   }
   const SnapshotDiskOps *ops = SnapshotDisks();
   if (!DiskLib_IsSuccess(ops->unlink(ops->data, node->path, info->allDataKeys))) {
      Log_Message("SNAPSHOT: %s: Couldn't delete disk '%s'.\n", fn, node->path);
   }
}

void
SnapshotDeleteNonPersistentDisks(SnapshotConfigInfo *info)
{
   const char *fn = "SnapshotDeleteNonPersistentDisks";
   const SnapshotTreeNode *cs = info->currentState;
   const SnapshotDiskOps *ops = SnapshotDisks();
   for (int i = 0; i < cs->numDisks; i++) {
      const char *redo = cs->disks[i].redo;
      if (redo == nullptr || redo[0] == '\0') {
         continue;
      }
      std::string name = std::string(redo) + ".redo";
      char *full = Snapshot_MakeFullPath(info->workingDir, info->vmDir, name.c_str());
      if (full == nullptr) {
         Log_Message("SNAPSHOT: %s: Could not build full path for '%s'\n", fn, name.c_str());
         continue;
      }
      if (DiskLib_IsSuccess(ops->unlink(ops->data, full, info->allDataKeys))) {
         Log_Message("SNAPSHOT: %s: Deleted '%s'.\n", fn, full);
      } else {
         Log_Message("SNAPSHOT: %s: Could not delete '%s'.\n", fn, full);
      }
      free(full);
   }
}

void
SnapshotDeleteCoreFiles(const SnapshotConfigInfo *info)
{
   for (const std::string &name : ListDir(info->vmDir)) {
      if (StartsWith(name, "pelqar-core") || StartsWith(name, "pelqar64-core") ||
          StartsWith(name, "core.") || name == "core" || EndsWith(name, ".dmp")) {
         SnapshotDeleteFile(name.c_str(), info);
      }
   }
}

void
SnapshotDeleteTamblorFiles(const char *cfgPath, const SnapshotConfigInfo *info)
{
   SnapshotDeleteFile(ReplaceExtension(cfgPath, ".qorf").c_str(), info);
   std::string scripts = InVMDir(info, "scripts");
   std::vector<std::string> names = ListDir(scripts.c_str());
   for (const std::string &name : names) {
      std::string ext = Lowercase(name.substr(name.rfind('.') == std::string::npos ? name.size()
                                                                                  : name.rfind('.')));
      if (ext == ".xml" || ext == ".pqac") {
         SnapshotDeleteFile((scripts + "/" + name).c_str(), info);
      }
   }
   if (File_IsDir(scripts.c_str()) && !File_DeleteEmptyDirectory(scripts.c_str()) &&
       !names.empty()) {
      Log_Message("SNAPSHOT: %s: Couldn't remove directory '%s'.\n", "SnapshotDeleteTamblorFiles",
                  scripts.c_str());
   }
}

namespace {

/* The names of step after step of the process's own files in the VM directory. */
void
DeleteLeftovers(SnapshotConfigInfo *info)
{
   static const char *const kFiles[] = {
      "gmon.kstats",     "gmon.kstats32",     "gmon.kstats64",    "gmon.monitor",
      "gmon.monitor32",  "gmon.monitor32.1",  "gmon.monitor64",   "gmon.monitor64.1",
      "gmon.perf",       "gmon.perf_kstats",  "gmon.monitor32.0", "gmon.monitor64.0",
      "status",          "prindax.log",       "autoinst.flp",     "autoinst.iso",
      "quicklook-cache.png",
   };
   for (const char *name : kFiles) {
      SnapshotDeleteFile(name, info);
   }
   if (info->applianceLogo != nullptr && info->applianceLogo[0] != '\0') {
      char *dir = nullptr, *base = nullptr;
      File_SplitDirBase(info->applianceLogo, &dir, &base);
      SnapshotDeleteFile(base, info);
      free(dir);
      free(base);
   }
   for (const char *name : {info->swapDerivedName, info->migrateHostLog}) {
      if (name != nullptr && name[0] != '\0') {
         SnapshotDeleteFile(name, info);
      }
   }
   SnapshotDeleteDirectoryTree("Jexa Resources", info);
   SnapshotDeleteDirectoryTree("Packages", info);

   std::string logName = info->logFileName != nullptr ? info->logFileName : "pelqar.log";
   std::string logBase = logName.substr(0, logName.rfind('.'));
   SnapshotDeleteFile((logBase + "-stats.log").c_str(), info);
   SnapshotDeleteFile(logName.c_str(), info);
   SnapshotDeleteDirectoryTree("stats", info);
   SnapshotDeleteDirectoryTree("caches", info);

   std::string bareLogBase = logBase.substr(logBase.find_last_of("/\\") == std::string::npos
                                               ? 0
                                               : logBase.find_last_of("/\\") + 1);
   const char *lb = bareLogBase.c_str();
   typedef SnapshotNameToken T;
   const T D = {SNAPSHOT_NAME_DIGITS, nullptr};
   auto L = [](const char *s) { return T{SNAPSHOT_NAME_LITERAL, s}; };
   std::vector<std::vector<T>> files = {
      {L("stats32"), L("-"), D},
      {L(lb), L("-"), L("stats"), L("-"), D, L(".log")},
      {L("callstacks.vcpu"), D, L("."), D, L("."), D},
      {L("samples.vcpu"), D, L("."), D, L("."), D},
      {L(lb), L("-"), D, L(".log")},
   };
   std::vector<T> statsDir = {L("stats"), L("-"), D};
   if (info->uuidFt == nullptr || info->uuidFt[0] == '\0') {
      files.push_back({L(".ft-generation"), D});
      files.push_back({L("shared.pqft")});
   }
   if (info->baseName != nullptr && info->baseName[0] != '\0') {
      files.push_back({L(info->baseName), L("-"), L("screenshot"), L("-"), D, L(".png")});
   }
   for (const std::string &name : ListDir(info->vmDir)) {
      if (SnapshotMatchName(name.c_str(), statsDir.data(), (int)statsDir.size())) {
         SnapshotDeleteDirectoryTree(name.c_str(), info);
         continue;
      }
      for (const std::vector<T> &tokens : files) {
         if (SnapshotMatchName(name.c_str(), tokens.data(), (int)tokens.size())) {
            SnapshotDeleteFile(name.c_str(), info);
            break;
         }
      }
   }
}

/* The UUID's text as a file name: its hexadecimal digits. */
std::string
UuidFileName(const char *uuid)
{
   std::string name;
   for (const char *p = uuid; *p != '\0'; p++) {
      if (isxdigit((unsigned char)*p)) {
         name += (char)tolower((unsigned char)*p);
      }
   }
   return name;
}

} // namespace

SnapshotError
Snapshot_DeleteVM(const char *configPath, bool keepDisks, KeyLocatorState *ctx,
                  KeySafeUserRing *ring, char **cloneOfParent)
{
   const char *fn = "Snapshot_DeleteVM";
   if (configPath == nullptr || cloneOfParent == nullptr || *cloneOfParent != nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   char *cfg = File_FullPath(configPath);
   if (cfg == nullptr) {
      Log_Message("SNAPSHOT: %s: File_FullPath failed on %s\n", fn, configPath);
      return SnapshotLogFailure(fn, SnapshotMakeFileIOError(FILEIO_ERROR));
   }
   int lockErr = 0;
   void *lock = FileLock_Lock(cfg, false, kLockWaitMs, &lockErr);
   if (lock == nullptr) {
      free(cfg);
      return SnapshotLogFailure(fn, SnapshotLockError(lockErr));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotDiskNode *tree = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(cfg, ctx, ring, SnapshotNoConfigDictAllowed(),
                                              SNAPSHOT_LOCK_WRITE, &info);
   if (err == 0) {
      err = SnapshotConfigInfoExpand(info, true);
   }
   if (err == 0 && info->templateVM) {
      err = SnapshotMakeError(SNAPSHOT_TEMPLATE);
   }
   if (err == 0) {
      SnapshotDiskTreeOptions opts = {false, true, true, true, true, nullptr};
      err = SnapshotDiskTree_Build(info, &opts, &tree);
   }
   if (err == 0) {
      SnapshotPropagateDeletable(tree);
      if (!keepDisks) {
         DiskCheck check = {0};
         SnapshotDiskTree_Walk(tree, CheckDisk, &check);
         err = check.err;
      }
   }
   std::string dbPath, vmDir;
   if (err == 0) {
      dbPath = info->dbPath;
      vmDir = info->vmDir;
      if (info->cloneOf != nullptr) {
         SnapshotUnclone(info->cloneOf->str, cfg);
         *cloneOfParent = MEM_STRDUP_OR_DIE(info->cloneOf->str);
      }
      if (info->root->firstChild != nullptr) {
         SnapshotTree_ForEach(info->root->firstChild, DeleteSnapshotFilesOf, info);
      }
      if (info->vmState != nullptr) {
         SnapshotDeleteFile(info->vmState, info);
         DeleteMemoryFile(info, ReplaceExtension(info->vmState, ".pqem"));
      }
      if (info->uuidLocation != nullptr && info->uuidLocation[0] != '\0') {
         std::string memory = UuidFileName(info->uuidLocation) + ".pqem";
         SnapshotDeleteFile(memory.c_str(), info);
         SnapshotDeleteFile((memory + ".lck").c_str(), info);
         SnapshotDeleteDirectoryTree((memory + ".lck").c_str(), info);
      }
      if (!keepDisks) {
         SnapshotDiskTree_Walk(tree, DeleteDisk, info);
         SnapshotDeleteNonPersistentDisks(info);
      }
      DeleteLeftovers(info);
      SnapshotDeleteCoreFiles(info);
      SnapshotDeleteTamblorFiles(cfg, info);
      for (const char *name : {"Desktop.ini", "vm_folder.ico"}) {
         std::string path = InVMDir(info, name);
         if (File_PathExists(path.c_str())) {
            PlatFileOps_SetAttributes(path.c_str(), 0);
         }
         SnapshotDeleteFile(name, info);
      }
      if (info->nvramFullPath != nullptr) {
         SnapshotDeleteFile(info->nvramFullPath, info);
      }
   }
   SnapshotDiskTree_Free(tree);
   SnapshotConfigInfoFree(info);
   FileLock_Unlock(cfg, lock);
   if (err == 0) {
      File_Unlink(dbPath.c_str());
      File_Unlink(cfg);
      if (!keepDisks && !File_DeleteEmptyDirectory(vmDir.c_str())) {
         Log_Message("SNAPSHOT: %s: Couldn't remove directory '%s'.\n", fn, vmDir.c_str());
      }
   }
   free(cfg);
   SnapshotLogFailure(fn, err);
   return SnapshotErrorKind(err) == SNAPSHOT_NOTFOUND ? SnapshotMakeError(SNAPSHOT_INCONSISTENT) : err;
}
