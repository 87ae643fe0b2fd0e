/*
 * undopoint.cpp --
 *
 *    Undo points (undopoint/undopoint.h): the record read from a
 *    configuration file at Undopoint_Init (disk list with modes, redo logs
 *    and data keys, flags, sequence number), the names of the files beside
 *    it, the questions answered from them, and the VM process's conversion
 *    and reset of the arrangement.
 */
#include "undopoint/undopoint.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "config/config.h"
#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileIO.h"
#include "file/filePathUtil.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "user/msg.h"

namespace {

// Read by Undopoint_Init() alone. A record made while it is set carries its own dictionary and
// keeps using it, whatever the flag becomes later.
bool gUseConfigDictionary = false;

const int kMaxDisks = 100;
const int kMaxUndopoints = 1000;

// One disk as it was configured when the record was made; later changes of settings do not reach
// it. keyCache may be null and belongs to the record that holds the disk. Copies of the struct
// share the pointer, and Undopoint_Free() destroys it once, through the list.
struct UndopointDisk {
   std::string device;
   std::string filePath;     /* absolute */
   std::string redoPath;     /* empty: no redo log */
   KeySafeUserRing *keyCache = nullptr;
   int mode = 0;
};

std::string
Format(const char *fmt, va_list ap)
{
   char name[1024];
   vsnprintf(name, sizeof name, fmt, ap);
   return name;
}

// Takes over a malloc'ed string and frees it. Null and "" both come out empty, so after this call
// an unset setting cannot be told from an empty one.
std::string
Take(char *s)
{
   std::string r = s == nullptr ? "" : s;
   free(s);
   return r;
}

char *
Dup(const std::string &s)
{
   return MEM_STRDUP_OR_DIE(s.c_str());
}

bool
Exists(const std::string &path)
{
   return !path.empty() && File_PathExists(path.c_str());
}

struct ModeName {
   const char *text;
   int mode;
};
// Two spellings share the undoable mode. ModeFromText() compares without regard to case and
// returns 0 for any other text, so no mode constant may be 0.
const ModeName kModes[] = {
   {"persistent", UNDOPOINT_MODE_PERSISTENT},
   {"nonpersistent", UNDOPOINT_MODE_NONPERSISTENT},
   {"undoable", UNDOPOINT_MODE_UNDOABLE},
   {"append", UNDOPOINT_MODE_UNDOABLE},
   {"independent-persistent", UNDOPOINT_MODE_INDEPENDENT_PERSISTENT},
   {"independent-nonpersistent", UNDOPOINT_MODE_INDEPENDENT_NONPERSISTENT},
};

int
ModeFromText(const char *text)
{
   for (const ModeName &m : kModes) {
      if (strcasecmp(text, m.text) == 0) {
         return m.mode;
      }
   }
   return 0;
}

}  // namespace

// dict decides where settings live: null means the process configuration, otherwise this record's
// own dictionary, and the accessors below choose between them. The record owns dict and the disks'
// key rings, but keyRing remains the caller's and is not freed with it.
struct UndopointInfo {
   std::string configPath;
   std::string configDir;     /* of the absolute path */
   std::string redoLogDir;
   Dictionary *dict = nullptr;
   int32_t seqNum = 0;
   bool autoRevert = false;
   bool isProtected = false;
   std::vector<UndopointDisk> disks;
   KeyLocatorState *keyRing = nullptr;
};

namespace {

std::string
GetString(UndopointInfo *info, const char *def, const std::string &name)
{
   if (info->dict != nullptr) {
      return Take(Dictionary_GetStringFmt(info->dict, def, "%s", name.c_str()));
   }
   return Take(Config_GetString(def, "%s", name.c_str()));
}

bool
GetBool(UndopointInfo *info, bool def, const std::string &name)
{
   if (info->dict != nullptr) {
      return Dictionary_GetBoolF(info->dict, def, "%s", name.c_str());
   }
   return Config_GetBool(def, "%s", name.c_str());
}

int32_t
GetInt(UndopointInfo *info, int32_t def, const std::string &name)
{
   if (info->dict != nullptr) {
      return Dictionary_GetLongF(info->dict, def, "%s", name.c_str());
   }
   return Config_GetLong(def, "%s", name.c_str());
}

void
SetString(UndopointInfo *info, const char *value, const std::string &name)
{
   if (info->dict != nullptr) {
      Dictionary_SetStringF(info->dict, value, "%s", name.c_str());
   } else {
      Config_SetString(value, "%s", name.c_str());
   }
}

void
SetBool(UndopointInfo *info, bool value, const std::string &name)
{
   if (info->dict != nullptr) {
      Dictionary_SetBoolF(info->dict, value, "%s", name.c_str());
   } else {
      Config_SetBool(value, "%s", name.c_str());
   }
}

void
SetInt(UndopointInfo *info, int32_t value, const std::string &name)
{
   if (info->dict != nullptr) {
      Dictionary_SetLongF(info->dict, value, "%s", name.c_str());
   } else {
      Config_SetLong(value, "%s", name.c_str());
   }
}

/* "config.version" below 7. */
bool
IsOldConfig(UndopointInfo *info)
{
   // A missing entry counts as "1" and is therefore old, as is text without a number, which atoi
   // turns into 0; 6 is old, 7 is not.
   return atoi(GetString(info, "1", "config.version").c_str()) < 7;
}

// Resolves against the directory of the configuration rather than the working directory: with
// configDir "/vm", "a/b" becomes "/vm/a/b". An empty path stays empty, so "not set" does not turn
// into the directory itself.
std::string
FullPath(UndopointInfo *info, const std::string &path)
{
   if (path.empty() || File_IsFullPath(path.c_str()) || File_HasDriveOrUncPrefix(path.c_str())) {
      return path;
   }
   return Take(File_PathJoinSep(info->configDir.c_str(), path.c_str()));
}

/* The configuration's file name without a final ".qor" or ".cfg" (compared exactly). */
std::string
BaseName(UndopointInfo *info)
{
   char *dir = nullptr;
   char *base = nullptr;
   File_SplitDirBase(info->configPath.c_str(), &dir, &base);
   free(dir);
   std::string name = Take(base);
   size_t n = name.size();
   // The length test keeps n - 4 from wrapping below zero. "box.qor" becomes "box", while
   // "box.QOR" and "box.txt" stay whole.
   if (n >= 4 && (name.compare(n - 4, 4, ".qor") == 0 || name.compare(n - 4, 4, ".cfg") == 0)) {
      name.resize(n - 4);
   }
   return name;
}

/*
 * The directory of the state files: the redo-log directory, resolved
 * beside the configuration (its "." is the machine's own directory, not
 * the working directory of the process).
 */
std::string
StateDir(UndopointInfo *info)
{
   if (info->redoLogDir.empty() || info->redoLogDir == ".") {
      return info->configDir.empty() ? std::string(".") : info->configDir;
   }
   return FullPath(info, info->redoLogDir);
}

// For "box.qor" and the suffix ".pqsn" this gives "box.pqsn" in the state directory; the file need
// not exist.
std::string
StatePath(UndopointInfo *info, const char *suffix)
{
   return Take(File_PathJoinSep(StateDir(info).c_str(), (BaseName(info) + suffix).c_str()));
}

std::string
SuspendPath(UndopointInfo *info)
{
   // "PQSN" serves as the mark for "not chosen": a missing, empty or literally equal setting leads
   // to the configuration's own name with ".pqss", and another value replaces that name.
   std::string name = GetString(info, "PQSN", "checkpoint.cptConfigName");
   if (!name.empty() && name != "PQSN") {
      return Take(File_PathJoinSep(StateDir(info).c_str(), (name + ".pqss").c_str()));
   }
   return StatePath(info, ".pqss");
}

std::string
RedoLogDir(UndopointInfo *info)
{
   // Once Undopoint_Init() has stored a result here it is returned as it is, so later changes of
   // the settings do not move the directory. Before that the search runs: "workingDir" goes before
   // "redoLogDir", and a setting counts only if its directory exists.
   if (!info->redoLogDir.empty()) {
      return info->redoLogDir;
   }
   for (const char *key : {"workingDir", "redoLogDir"}) {
      std::string dir = GetString(info, nullptr, key);
      if (!dir.empty()) {
         dir = FullPath(info, dir);
         if (File_IsDir(dir.c_str())) {
            return dir;
         }
      }
   }
   return ".";
}

/* The content identifiers of a disk's own link, as the disk library reads them. */
bool
ReadLinkContentIds(const std::string &path, KeySafeUserRing *keys, uint32_t *cid,
                   uint32_t *parentCid)
{
   DiskLibHandle *h = nullptr;
   if (!DiskLib_IsSuccess(DiskLib_Open(path.c_str(), DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_READ_ONLY,
                                       keys, &h))) {
      return false;
   }
   DiskLibInfo *info = nullptr;
   bool ok = DiskLib_IsSuccess(DiskLib_GetInfo(h, &info));
   if (ok) {
      *cid = info->contentId;
      *parentCid = info->parentContentId;
   }
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   return ok;
}

/*
 * The content identifiers of a disk (false: it cannot be read): from its
 * descriptor text, else (a descriptor embedded in its data file) through
 * the disk library, when the caller has started it.
 */
bool
ReadContentIds(const std::string &path, KeySafeUserRing *keys, uint32_t *cid,
               uint32_t *parentCid)
{
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   if (FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
      return false;
   }
   std::string bytes;
   // A file at or above the limit is not read into memory as descriptor text; the disk library
   // looks at it instead.
   bool read = FileIO_GetSize(&fd) < (int64_t)DISKDESC_MAX_TEXT && FileIO_ReadWhole(&fd, &bytes);
   FileIO_CloseDescriptor(&fd);
   if (read) {
      DiskDescriptor *desc = DiskDescriptor_New(path.c_str());
      // The outputs are filled even when parsing fails, so they mean something only if the
      // function returns true; after a failed parse the library call below decides.
      DiskLibError err = DiskDescriptor_ParseBytes(bytes.data(), bytes.size(), desc,
                                                   DISKDESC_OPEN_KEYLESS, nullptr, nullptr,
                                                   nullptr);
      *cid = desc->contentId;
      *parentCid = desc->parentContentId;
      DiskDescriptor_Free(desc);
      if (DiskLib_IsSuccess(err)) {
         return true;
      }
   }
   return ReadLinkContentIds(path, keys, cid, parentCid);
}

/* The walk's function of Undopoint_Init: one entry of the disk list. */
bool
AddDisk(const char *device, const char *, void *data)
{
   UndopointInfo *info = static_cast<UndopointInfo *>(data);
   if ((int)info->disks.size() >= kMaxDisks) {
      return false;
   }
   char *file = nullptr;
   char *redo = nullptr;
   UndopointDisk disk;
   disk.device = device;
   // One disk that cannot be described ends the walk, and Undopoint_Init() then fails as a whole.
   // Nothing is owned yet at that point, because the outputs are set only on success.
   if (!Undopoint_GetDiskInfo(info, device, &file, &redo, &disk.mode, &disk.keyCache)) {
      return false;
   }
   disk.filePath = Take(file);
   disk.redoPath = Take(redo);
   // For an old configuration Undopoint_GetDiskInfo() may name a log that does not exist; only
   // real files are kept.
   if (!Exists(disk.redoPath)) {
      disk.redoPath.clear();
   }
   info->disks.push_back(disk);
   return true;
}

bool
AllDisksNonpersistent(UndopointInfo *info)
{
   // Reads the settings, not the modes stored in the list. With no disks the answer is true, so an
   // old configuration without disks counts as nonpersistent in Undopoint_Init().
   for (const UndopointDisk &d : info->disks) {
      if (strcasecmp(GetString(info, "persistent", d.device + ".mode").c_str(), "nonpersistent") != 0) {
         return false;
      }
   }
   return true;
}

bool
Copy(const std::string &from, const std::string &to)
{
   return File_Copy(from.c_str(), to.c_str(), true);
}

/* The conversion walk of Undopoint_ConvertToCurrent. */
struct Convert {
   UndopointInfo *info;
   int target;
   bool *keepState;
};

bool
ConvertDisk(const char *device, const char *, void *data)
{
   Convert *c = static_cast<Convert *>(data);
   int mode = 0;
   if (!Undopoint_GetDiskInfo(c->info, device, nullptr, nullptr, &mode, nullptr)) {
      Log_Warning("Undo: Could not read the mode of '%s'.\n", device);
      return false;
   }
   std::string key = std::string(device) + ".mode";
   if (mode == UNDOPOINT_MODE_UNDOABLE) {
      SetString(c->info, "persistent", key);
      *c->keepState = true;
   } else if (mode == UNDOPOINT_MODE_PERSISTENT || mode == UNDOPOINT_MODE_NONPERSISTENT) {
      // In a uniform machine both modes become "persistent". In a mixed one (target 4) each keeps
      // its own behaviour under the independent name, so "nonpersistent" turns into
      // "independent-nonpersistent".
      const char *to = "persistent";
      if (c->target == 4) {
         to = mode == UNDOPOINT_MODE_PERSISTENT ? "independent-persistent"
                                                : "independent-nonpersistent";
      }
      SetString(c->info, to, key);
   } else {
      Log_Warning("Undo: Not converting '%s' of mode %d.\n", device, mode);
   }
   return true;
}

bool
WriteConfig(UndopointInfo *info)
{
   if (info->dict != nullptr) {
      return Dictionary_Write(info->dict, info->configPath.c_str());
   }
   return Config_Save();
}

}  // namespace

void
Undopoint_SetUseConfigDictionary(bool useDictionary)
{
   gUseConfigDictionary = useDictionary;
}

// Builds the record in an order that later steps depend on: configDir resolves relative paths, the
// dictionary supplies the settings, the stored log directory serves the lookup of each disk, and
// the disk list answers the tests for nonpersistent disks. A failure frees what was built and
// returns null; otherwise the caller releases the record with Undopoint_Free().
UndopointInfo *
Undopoint_Init(const char *configPath, KeyLocatorState *keyRing)
{
   if (configPath == nullptr) {
      Log_Warning("Undo: Unable to init undopoint info: config file is NULL\n");
      return nullptr;
   }
   UndopointInfo *info = new UndopointInfo();
   info->configPath = configPath;
   info->keyRing = keyRing;
   char *full = File_FullPath(configPath);
   if (full == nullptr) {
      Log_Warning("Undo: Unable to get full path name for '%s'.\n", configPath);
      Undopoint_Free(info);
      return nullptr;
   }
   char *dir = nullptr;
   File_SplitDirBase(full, &dir, nullptr);
   info->configDir = Take(dir);
   free(full);
   if (gUseConfigDictionary) {
      info->dict = Dictionary_Create();
      if (!Dictionary_LoadAndUnlock(info->dict, configPath, keyRing, nullptr, 0)) {
         Log_Warning("Undo:Could not open config file %s: %s\n", configPath,
                     Msg_GetMessagesAndReset());
         Undopoint_Free(info);
         return nullptr;
      }
   }
   info->redoLogDir = RedoLogDir(info);
   info->seqNum = GetInt(info, 0, "undopoints.seqNum");
   if (!Undopoint_ForEachDisk(info, AddDisk, info)) {
      Undopoint_Free(info);
      return nullptr;
   }
   bool old = IsOldConfig(info);
   std::string action = GetString(info, nullptr, "undopoint.action");
   // A setting given explicitly wins for every version: "autoRevert" in any letter case is true,
   // other text is false. Only without one does an old configuration whose disks are all
   // nonpersistent revert by itself.
   info->autoRevert = action.empty() ? old && AllDisksNonpersistent(info)
                                     : strcasecmp(action.c_str(), "autoRevert") == 0;
   info->isProtected = GetBool(info, false, "undopoint.protected") ||
                       (old && AllDisksNonpersistent(info));
   return info;
}

void
Undopoint_Free(UndopointInfo *info)
{
   if (info == nullptr) {
      return;
   }
   for (UndopointDisk &d : info->disks) {
      KeySafeUserRing_Destroy(d.keyCache);
   }
   Dictionary_Destroy(info->dict);
   delete info;
}

// Collects the candidate names first and then filters them, so fn gets names that are copies of
// their own and may change settings during the walk, as ConvertDisk() does. False means that fn
// stopped the walk; a machine without disks gives true.
bool
Undopoint_ForEachDisk(UndopointInfo *info, UndopointDiskFunc fn, void *data)
{
   char name[64];
   std::vector<std::string> devices;
   for (int bus = 0; bus < 2; bus++) {
      for (int unit = 0; unit < 2; unit++) {
         snprintf(name, sizeof name, "ide%d:%d", bus, unit);
         devices.push_back(name);
      }
   }
   for (int adapter = 0; adapter < 4; adapter++) {
      snprintf(name, sizeof name, "scsi%d", adapter);
      if (!GetBool(info, false, std::string(name) + ".present")) {
         continue;
      }
      for (int unit = 0; unit < 16; unit++) {
         snprintf(name, sizeof name, "scsi%d:%d", adapter, unit);
         devices.push_back(name);
      }
   }
   for (const std::string &dev : devices) {
      if (!GetBool(info, false, dev + ".present")) {
         continue;
      }
      bool ide = dev.compare(0, 3, "ide") == 0;
      // Without a device type the device counts as a disk. "ata-hardDisk" is accepted on IDE names
      // only and "scsi-hardDisk" on SCSI names only.
      std::string type = GetString(info, "disk", dev + ".deviceType");
      bool disk = false;
      for (const char *t : {"disk", ide ? "ata-hardDisk" : "scsi-hardDisk", "plainDisk", "rawDisk"}) {
         disk = disk || strcasecmp(type.c_str(), t) == 0;
      }
      std::string file = GetString(info, nullptr, dev + ".fileName");
      if (disk && !file.empty() && !fn(dev.c_str(), file.c_str(), data)) {
         return false;
      }
   }
   return true;
}

// Every output pointer may be null. They are written together at the end, so a false result leaves
// them untouched. The caller owns what it receives: the strings are freed with free(), the key
// ring with KeySafeUserRing_Destroy(). The log path and the key ring may come back null on
// success.
bool
Undopoint_GetDiskInfo(UndopointInfo *info, const char *deviceName, char **filePath,
                      char **redoPath, int *modeOut, KeySafeUserRing **keyCache)
{
   std::string dev = deviceName;
   std::string file = GetString(info, nullptr, dev + ".filename");
   if (file.empty()) {
      return false;
   }
   file = FullPath(info, file);
   std::string modeText = GetString(info, "persistent", dev + ".mode");
   int mode = ModeFromText(modeText.c_str());
   if (mode == 0) {
      Log_Warning("Undo: Got invalid disk mode '%s' for '%s'\n", modeText.c_str(), deviceName);
      return false;
   }
   KeySafeUserRing *cache = nullptr;
   if (!UndopointGetDataFileKey(info, nullptr, &cache)) {
      return false;
   }
   std::string redo;
   if (redoPath != nullptr) {
      std::string given = GetString(info, nullptr, dev + ".redo");
      // A log named in the settings is preferred, but only while its file exists; a stale entry
      // falls through to the search.
      if (!given.empty() && Exists(FullPath(info, given))) {
         redo = FullPath(info, given);
      } else {
         bool old = IsOldConfig(info);
         // An old configuration takes only "redoLogDir" and may have none, while RedoLogDir()
         // always returns something. The branch that looks beside the disk file is therefore
         // reached only for old configurations.
         std::string dir = old ? GetString(info, nullptr, "redoLogDir") : RedoLogDir(info);
         std::string candidate = file + ".REDO";
         if (!dir.empty()) {
            char *found = nullptr;
            if (Undopoint_CheckRedoLogDir(file.c_str(), FullPath(info, dir).c_str(), cache, &found)) {
               redo = Take(found);
            }
         } else if (Exists(candidate)) {
            redo = candidate;
         }
         // For an old configuration the default name is reported even if no such file exists:
         // "/vm/a" gives "/vm/a.REDO". Callers that need a real file must test for it, as
         // AddDisk() does.
         if (redo.empty() && old) {
            redo = candidate;
         }
      }
   }
   if (filePath != nullptr) {
      *filePath = Dup(file);
   }
   if (redoPath != nullptr) {
      *redoPath = redo.empty() ? nullptr : Dup(redo);
   }
   if (modeOut != nullptr) {
      *modeOut = mode;
   }
   if (keyCache != nullptr) {
      *keyCache = cache;
   } else {
      KeySafeUserRing_Destroy(cache);
   }
   return true;
}

// True with null outputs means that no key is configured, which is a normal case; false means that
// there is one but it could not be used.
bool
UndopointGetDataFileKey(UndopointInfo *info, CryptoKey **keyOut, KeySafeUserRing **cacheOut)
{
   if (keyOut != nullptr) {
      *keyOut = nullptr;
   }
   if (cacheOut != nullptr) {
      *cacheOut = nullptr;
   }
   /* Outside dictionary mode the VM process opens its disks with its own keys. */
   if (info->dict == nullptr) {
      return true;
   }
   char *text = Dictionary_GetStringFmt(info->dict, nullptr, "dataFileKey");
   if (text == nullptr || *text == '\0') {
      free(text);
      return true;
   }
   CryptoKey *key = nullptr;
   CryptoError cerr = CryptoKey_Import(text, strlen(text), nullptr, &key);
   memset(text, 0, strlen(text));
   free(text);
   if (cerr != 0) {
      Log_Message("UndopointGetDataFileKey: Could not import key.\n");
      return false;
   }
   KeySafeUserRing *cache = nullptr;
   if (KeySafeUserRing_Create(&cache) != 0) {
      Log_Message("UndopointGetDataFileKey: Could not create key ring.\n");
      CryptoKey_Release(key);
      return false;
   }
   if (KeySafeUserRing_AddKey(cache, key) != 0) {
      Log_Message("UndopointGetDataFileKey: Could not add key to ring.\n");
      KeySafeUserRing_Destroy(cache);
      CryptoKey_Release(key);
      return false;
   }
   // What the caller did not ask for is released, so it owns just the outputs it passed pointers
   // for.
   if (keyOut != nullptr) {
      *keyOut = key;
   } else {
      CryptoKey_Release(key);
   }
   if (cacheOut != nullptr) {
      *cacheOut = cache;
   } else {
      KeySafeUserRing_Destroy(cache);
   }
   return true;
}

// Looks in the directory for the log that belongs to the disk: its name must begin with the disk's
// file name plus ".REDO", and its parent identifier must equal the disk's own. For a disk "a" with
// identifier 5, "a.REDO_2" whose parent is 5 is taken and "a.REDO_1" whose parent is 4 is not.
// True with a null path means that none matched.
bool
Undopoint_CheckRedoLogDir(const char *diskPath, const char *redoLogDir, KeySafeUserRing *keys,
                          char **redoPath)
{
   *redoPath = nullptr;
   uint32_t cid = 0;
   uint32_t parentCid = 0;
   if (!ReadContentIds(diskPath, keys, &cid, &parentCid)) {
      return false;
   }
   if (!File_IsDir(redoLogDir)) {
      Msg_PostFmt(2, "@&!*@*@(msg.disk.redologdirstat)Cannot get information for redo log "
                 "directory %s: %s.\n",
                 redoLogDir, "not a directory");
      return false;
   }
   char **names = nullptr;
   int n = File_ListDir(redoLogDir, &names);
   if (n < 0) {
      Log_Warning("Got error %d from FindFirstFileW (%s)\n", 3, redoLogDir);
      return true;
   }
   char *dir = nullptr;
   char *base = nullptr;
   File_SplitDirBase(diskPath, &dir, &base);
   std::string prefix = std::string(base == nullptr ? diskPath : base) + ".REDO";
   free(dir);
   free(base);
   for (int i = 0; i < n; i++) {
      // The first match ends the comparisons, but the loop runs on because every name has to be
      // freed.
      if (*redoPath == nullptr && strncasecmp(names[i], prefix.c_str(), prefix.size()) == 0) {
         std::string candidate = Take(File_PathJoinSep(redoLogDir, names[i]));
         uint32_t c = 0;
         uint32_t p = 0;
         if (ReadContentIds(candidate, keys, &c, &p) && p == cid) {
            *redoPath = Dup(candidate);
         }
      }
      free(names[i]);
   }
   free(names);
   return true;
}

// With seqNum 3 and files for 1 and 3 the result is 1, 3, 4: gaps are skipped, and the number
// after seqNum is added at the end. Without files it is added only if Undopoint_HasUndoState()
// agrees; otherwise the list is null with count 0, which is still a success. The caller frees the
// array.
bool
Undopoint_List(UndopointInfo *info, int **points, int *count)
{
   *points = nullptr;
   *count = 0;
   if (info == nullptr || !Exists(info->configPath)) {
      Log_Warning("Invalid undopoint info.\n");
      return false;
   }
   std::vector<int> kept;
   for (int n = 1; n <= info->seqNum; n++) {
      if (Exists(Take(Undopoint_GetConfigFileName(info->configPath.c_str(), n)))) {
         kept.push_back(n);
         if ((int)kept.size() == kMaxUndopoints) {
            Log_Warning("Exceeded maximum of %d undopoints\n", kMaxUndopoints);
            return false;
         }
      }
   }
   if (!kept.empty() || Undopoint_HasUndoState(info)) {
      kept.push_back(info->seqNum + 1);
   }
   if (!kept.empty()) {
      *points = static_cast<int *>(MEM_ALLOC_OR_DIE(kept.size() * sizeof(int)));
      memcpy(*points, kept.data(), kept.size() * sizeof(int));
      *count = (int)kept.size();
   }
   return true;
}

void
Undopoint_GetInfo(UndopointInfo *info, UndopointStatus *status)
{
   uint32_t mask = status->mask;
   if (mask & UNDOPOINT_INFO_CHECKPOINT_STATE) {
      status->checkpointState = (uint32_t)Undopoint_GetCheckpointState(info);
   }
   if (mask & UNDOPOINT_INFO_HAS_SAVED_STATE) {
      status->hasSavedState = Undopoint_HasSavedState(info);
   }
   if (mask & UNDOPOINT_INFO_UNDOABLE_COMPLETE) {
      status->undoableComplete = Undopoint_UndoableRedoLogsPresent(info);
   }
   if (mask & UNDOPOINT_INFO_HAS_INDEPENDENT) {
      status->hasIndependentDisk = Undopoint_HasIndependentDisk(info);
   }
   if (mask & UNDOPOINT_INFO_AUTO_REVERT) {
      status->autoRevert = info->autoRevert;
   }
   if (mask & UNDOPOINT_INFO_SUSPEND_TIME) {
      // Without a saved copy the time is null, which Take() turns into an empty text; one too long
      // for the field is cut.
      std::string time = Take(Undopoint_GetSuspendTime(info));
      snprintf(status->suspendTime, sizeof status->suspendTime, "%s", time.c_str());
   }
}

char *
Undopoint_GetRedoLogDir(UndopointInfo *info)
{
   return Dup(RedoLogDir(info));
}

char *
Undopoint_GetStateFilePath(UndopointInfo *info, const char *suffix)
{
   return Dup(StatePath(info, suffix));
}

char *
Undopoint_GetCheckpointConfigName(UndopointInfo *info)
{
   return Dup(SuspendPath(info));
}

char *
Undopoint_GetConfigFileName(const char *configPath, int n)
{
   if (n == 0) {
      return MEM_STRDUP_OR_DIE(configPath);
   }
   char *volume = nullptr;
   char *dir = nullptr;
   char *base = nullptr;
   File_SplitVolumeDirBase(configPath, &volume, &dir, &base);
   char name[1024];
   // The number has at least two digits: 3 with "box.qor" gives "03_box.qor", and 123 gives
   // "123_box.qor". No separator is inserted, so dir has to bring its trailing one.
   snprintf(name, sizeof name, "%s%s%2.2d_%s", volume == nullptr ? "" : volume,
            dir == nullptr ? "" : dir, n, base == nullptr ? "" : base);
   free(volume);
   free(dir);
   free(base);
   return MEM_STRDUP_OR_DIE(name);
}

// A null pointer skips that file. The names are given whether or not the files exist, except for
// the nvram copy, which is null when absent. The configuration's copy lies beside the
// configuration, the screenshot's in the state directory.
void
Undopoint_GetCheckpointFiles(UndopointInfo *info, char **snapshotState, char **savedState,
                             char **nvramSavedState, char **screenshotSavedState)
{
   if (snapshotState != nullptr) {
      *snapshotState = Dup(StatePath(info, ".pqsn"));
   }
   if (savedState != nullptr) {
      *savedState = Dup(info->configPath + ".sav");
   }
   if (nvramSavedState != nullptr) {
      std::string nvram = FullPath(info, GetString(info, "nvram", "nvram")) + ".sav";
      *nvramSavedState = Exists(nvram) ? Dup(nvram) : nullptr;
   }
   if (screenshotSavedState != nullptr) {
      *screenshotSavedState = Dup(StatePath(info, ".png") + ".sav");
   }
}

bool
Undopoint_HasUndoState(UndopointInfo *info)
{
   for (const UndopointDisk &d : info->disks) {
      if (d.mode == UNDOPOINT_MODE_UNDOABLE || d.mode == UNDOPOINT_MODE_NONPERSISTENT) {
         return true;
      }
   }
   return Exists(info->configPath + ".sav");
}

bool
Undopoint_UndoableRedoLogsPresent(UndopointInfo *info)
{
   for (const UndopointDisk &d : info->disks) {
      // Asks the file system again, because a log seen at Undopoint_Init() may have gone since.
      // Disks of other modes do not matter, and with no undoable disk the answer is true.
      if (d.mode == UNDOPOINT_MODE_UNDOABLE && !Exists(d.redoPath)) {
         return false;
      }
   }
   return true;
}

bool
Undopoint_HasIndependentDisk(UndopointInfo *info)
{
   for (const UndopointDisk &d : info->disks) {
      if (d.mode == UNDOPOINT_MODE_INDEPENDENT_PERSISTENT ||
          d.mode == UNDOPOINT_MODE_INDEPENDENT_NONPERSISTENT) {
         return true;
      }
   }
   return false;
}

bool
Undopoint_HasSavedState(UndopointInfo *info)
{
   if (Exists(SuspendPath(info))) {
      return true;
   }
   for (const UndopointDisk &d : info->disks) {
      if (Exists(d.redoPath)) {
         return true;
      }
   }
   return false;
}

int
Undopoint_GetCheckpointState(UndopointInfo *info)
{
   // The suspend file is tested first and wins over a snapshot. A snapshot file alone is not
   // enough: the setting, which Undopoint_Reset() writes, must allow it.
   if (Exists(SuspendPath(info))) {
      return UNDOPOINT_CHECKPOINT_SUSPENDED;
   }
   if (Exists(StatePath(info, ".pqsn")) && GetBool(info, false, "undopoint.restoreFromCheckpoint")) {
      return UNDOPOINT_CHECKPOINT_SNAPSHOT;
   }
   return UNDOPOINT_CHECKPOINT_NONE;
}

char *
Undopoint_GetSuspendTime(UndopointInfo *info)
{
   std::string saved = info->configPath + ".sav";
   return Exists(saved) ? File_GetModTimeText(saved.c_str()) : nullptr;
}

bool
Undopoint_RenameOutdatedCheckpoint(UndopointInfo *info)
{
   std::string outdated = StatePath(info, ".cpt");
   if (!Exists(outdated)) {
      return true;
   }
   std::string current = StatePath(info, ".pqsn");
   if (File_MoveOver(outdated.c_str(), current.c_str())) {
      Log_Message("Undo: Renamed outdated %s to %s.\n", outdated.c_str(), current.c_str());
      return true;
   }
   Log_Message("Undo: Failed to renamed outdated %s to %s.\n", outdated.c_str(), current.c_str());
   return false;
}

char *
Undopoint_MakeFullPath(const char *path, UndopointInfo *info)
{
   return path == nullptr ? nullptr : Dup(FullPath(info, path));
}

// Hands the string straight to the caller, who frees it. Unlike the internal GetString(), it
// passes a null from the lookup on instead of turning it into "".
char *
Undopoint_GetConfigString(UndopointInfo *info, const char *def, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = Format(fmt, ap);
   va_end(ap);
   if (info->dict != nullptr) {
      return Dictionary_GetStringFmt(info->dict, def, "%s", name.c_str());
   }
   return Config_GetString(def, "%s", name.c_str());
}

bool
Undopoint_GetConfigBool(UndopointInfo *info, bool def, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = Format(fmt, ap);
   va_end(ap);
   return GetBool(info, def, name);
}

int32_t
Undopoint_GetConfigInt(UndopointInfo *info, int32_t def, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = Format(fmt, ap);
   va_end(ap);
   return GetInt(info, def, name);
}

void
Undopoint_SetConfigString(UndopointInfo *info, const char *value, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = Format(fmt, ap);
   va_end(ap);
   SetString(info, value, name);
}

void
Undopoint_SetConfigBool(UndopointInfo *info, bool value, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = Format(fmt, ap);
   va_end(ap);
   SetBool(info, value, name);
}

void
Undopoint_SetConfigInt(UndopointInfo *info, int32_t value, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = Format(fmt, ap);
   va_end(ap);
   SetInt(info, value, name);
}

// Returns the class that Undopoint_ConvertToCurrent() acts on: 5 already current, 0 no disks, 1
// all nonpersistent, 2 all undoable, 3 all persistent, 4 mixed, 6 not convertible. The version is
// tested first, so a current configuration without disks is 5, not 0. One persistent and one
// undoable disk give 4.
int
UndopointClassifyDisks(UndopointInfo *info)
{
   if (!IsOldConfig(info)) {
      return 5;
   }
   if (info->disks.empty()) {
      return 0;
   }
   int first = info->disks[0].mode;
   bool mixed = false;
   for (size_t i = 1; i < info->disks.size(); i++) {
      const UndopointDisk &d = info->disks[i];
      mixed = mixed || d.mode != first;
      if (d.mode == UNDOPOINT_MODE_INDEPENDENT_PERSISTENT ||
          d.mode == UNDOPOINT_MODE_INDEPENDENT_NONPERSISTENT) {
         Log_Warning("Undo: Disk '%s' is independent-persistent or independent-nonpersistent; "
                     "cannot convert.\n",
                     d.device.c_str());
         return 6;
      }
   }
   if (mixed) {
      return 4;
   }
   switch (first) {
   case UNDOPOINT_MODE_NONPERSISTENT:
      return 1;
   case UNDOPOINT_MODE_UNDOABLE:
      return 2;
   case UNDOPOINT_MODE_PERSISTENT:
      return 3;
   default:
      Log_Warning("Undo: Cannot convert disks of mode %d.\n", first);
      return 6;
   }
}

// hadDisks is written only once the record could be read, and is then false only for class 0. An
// already current configuration returns false with hadDisks true, because nothing was converted.
bool
Undopoint_ConvertToCurrent(const char *configPath, bool *hadDisks, bool *keepState)
{
   *keepState = false;
   UndopointInfo *info = Undopoint_Init(configPath, nullptr);
   if (info == nullptr) {
      return false;
   }
   int klass = UndopointClassifyDisks(info);
   bool ok = false;
   Convert convert{info, 0, keepState};
   switch (klass) {
   case 0:
      ok = true;
      break;
   case 1:
      *keepState = true;
      convert.target = 1;
      ok = Undopoint_ForEachDisk(info, ConvertDisk, &convert);
      if (ok) {
         // The nonpersistent disks have just become persistent, so the reverting moves to the
         // machine's action; setting and record are kept in step.
         SetString(info, "autoRevert", "undopoint.action");
         info->autoRevert = true;
      }
      break;
   case 2:
      *keepState = true;
      convert.target = 2;
      ok = Undopoint_ForEachDisk(info, ConvertDisk, &convert);
      break;
   case 3:
   case 4:
      convert.target = klass;
      ok = Undopoint_ForEachDisk(info, ConvertDisk, &convert);
      break;
   case 5:
      break;
   case 6:
      Log_Warning("Undo: The disks of '%s' cannot be converted.\n", configPath);
      break;
   default:
      NOT_IMPLEMENTED();
   }
   /* The converted modes are kept: the configuration is written back. */
   if (ok && klass != 0 && !WriteConfig(info)) {
      Log_Warning("Undo: Could not write '%s'.\n", configPath);
      ok = false;
   }
   // The class or ConvertDisk() may have set the flag before the failure; a caller must not be
   // told to keep state for a conversion that did not complete.
   if (!ok) {
      *keepState = false;
   }
   *hadDisks = klass != 0;
   Undopoint_Free(info);
   return ok;
}

bool
Undopoint_Reopen(const char *configPath)
{
   UndopointInfo *info = Undopoint_Init(configPath, nullptr);
   if (info == nullptr) {
      Log_Warning("Undo: Could not reopen '%s'.\n", configPath != nullptr ? configPath : "");
      return false;
   }
   Undopoint_Free(info);
   return true;
}

bool
Undopoint_SaveStateCopies(UndopointInfo *info)
{
   // This copy alone decides the result; Undopoint_HasUndoState() and Undopoint_GetSuspendTime()
   // look for it. The nvram and screenshot copies are extras: a missing source is skipped and a
   // failed copy is only logged.
   if (!Copy(info->configPath, info->configPath + ".sav")) {
      Log_Warning("Undo: Could not copy '%s' to its saved state.\n", info->configPath.c_str());
      return false;
   }
   std::string nvram = FullPath(info, GetString(info, "nvram", "nvram"));
   if (Exists(nvram) && !Copy(nvram, nvram + ".sav")) {
      Log_Warning("Undo: Could not copy '%s' to its saved state.\n", nvram.c_str());
   }
   std::string png = StatePath(info, ".png");
   if (Exists(png) && !Copy(png, png + ".sav")) {
      Log_Warning("Undo: Could not copy '%s' to its saved state: %s.\n", png.c_str(),
                  strerror(errno));
   }
   return true;
}

// Works in a fixed order: checkpoint files and their settings first, then modes and log entries,
// then the sequence number, and last the write and the copies. A failed write or copy is only
// logged, and the result is always true.
bool
Undopoint_Reset(UndopointInfo *info, bool keepCheckpoint, bool dropSuspendState)
{
   if (keepCheckpoint) {
      SetBool(info, true, "undopoint.restoreFromCheckpoint");
      SetBool(info, true, "undopoint.checkpointKept");
   } else {
      std::string snapshot = StatePath(info, ".pqsn");
      // The snapshot goes first, because a suspend file that is kept moves to this very name
      // below.
      if (Exists(snapshot)) {
         Log_Message("Undo: Deleting %s.\n", snapshot.c_str());
         File_Unlink(snapshot.c_str());
      }
      // Becomes true only if the suspend file was moved into the snapshot's place; the setting
      // must not promise a checkpoint that is not there.
      bool kept = false;
      std::string suspend = SuspendPath(info);
      if (Exists(suspend)) {
         if (dropSuspendState) {
            Log_Message("Undo: Deleting %s.\n", suspend.c_str());
            File_Unlink(suspend.c_str());
         } else {
            kept = File_Move(suspend.c_str(), snapshot.c_str());
         }
      }
      SetBool(info, kept, "undopoint.restoreFromCheckpoint");
      SetBool(info, false, "undopoint.checkpointKept");
   }
   for (const UndopointDisk &d : info->disks) {
      std::string mode = GetString(info, "persistent", d.device + ".mode");
      // Independent disks keep their mode; every other disk becomes undoable, whatever was set
      // before. The modes in the record stay as they were read.
      if (strcasecmp(mode.c_str(), "independent-nonpersistent") != 0 &&
          strcasecmp(mode.c_str(), "independent-persistent") != 0) {
         SetString(info, "undoable", d.device + ".mode");
      }
   }
   if (dropSuspendState) {
      for (const UndopointDisk &d : info->disks) {
         if (!d.redoPath.empty()) {
            SetString(info, d.redoPath.c_str(), d.device + ".redo");
         }
      }
   }
   SetInt(info, 0, "undopoints.seqNum");
   // Undopoint_List() counts up to the record's number, so it has to follow the setting.
   info->seqNum = 0;
   if (!WriteConfig(info)) {
      Log_Warning("Undo: Could not write '%s'.\n", info->configPath.c_str());
   }
   // Comes after the write, so that the saved copy of the configuration contains the reset
   // settings.
   Undopoint_SaveStateCopies(info);
   return true;
}

bool
Undopoint_ResetFile(const char *configPath)
{
   UndopointInfo *info = Undopoint_Init(configPath, nullptr);
   if (info == nullptr) {
      return false;
   }
   bool ok = Undopoint_Reset(info, false, true);
   Undopoint_Free(info);
   return ok;
}
