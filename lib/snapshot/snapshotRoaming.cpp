/*
 * snapshotRoaming.cpp --
 *
 *    Roaming virtual machines (snapshot/snapshotRoaming.h): the record of
 *    a machine's local cache, the session list kept in the master's
 *    configuration, the shadow levels, and the merges that commit,
 *    partially commit or discard a session.
 *
 *    Every "roamingVM.*" key is kept in the clear part of an encrypted
 *    configuration: a host reads them before it has the keys. The session
 *    list is read, changed and written back under the master
 *    configuration's file lock (where the location allows a lock), so
 *    that two hosts changing it at once cannot lose each other's change.
 *
 *    A merge that ends a session commits in an order that survives being
 *    cut short at any point: the session is marked syncing; disks and
 *    state files are merged (each state file renamed over its old copy);
 *    the master configuration is rewritten; only then is the shadow
 *    demoted and the session removed. A merge cut short is run again by
 *    the next session commit (a recovery sync, which goes on past the
 *    failures of steps already done).
 */
#include "snapshot/snapshotRoamingInt.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/config.h"
#include "config/preference.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileLock.h"
#include "file/filePathUtil.h"
#include "file/fileVolume.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "user/msg.h"
#include "user/w32util.h"
#include "uuid/uuid.h"

namespace {

/* How long a session-list change waits for another host's hold of the lock. */
const uint32_t kSessionLockWaitMs = 30000;
// Bounds the walk along a disk's parent links, so that a chain that loops back on itself ends in
// an error instead of running for ever. A walk may pass 100 links; if it has not ended by then,
// the loops below return a disk library error.
const int kMaxChainLinks = 100;

enum { ROAM_TARGET_CONFIG = 1, ROAM_TARGET_DICT = 2 };

/* The configuration a step works on: a loaded dictionary, or the process's own. */
struct RoamCfg {
   // Borrowed, not owned: a RoamCfg is copied and built on the spot around dictionaries that a
   // Shadow or the calling function destroys. Unused when process is true.
   Dictionary *dict;
   // When true, the helpers below go to the Config_* calls and never look at dict, so one piece of
   // code serves both the VM process and a tool working on files.
   bool process;
};

std::string
Fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 1023 characters without notice. That is ample for its uses here, the
// numbered session keys and a time in seconds; do not build paths with it.
std::string
Fmt(const char *fmt, ...)
{
   char text[1024];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(text, sizeof text, fmt, ap);
   va_end(ap);
   return text;
}

// Takes over a malloc'd string: the text is copied into the result and the buffer freed, so the
// caller must not touch s again. Null becomes "", which is why the code below tests for empty
// where the libraries return null.
std::string
Take(char *s)
{
   std::string r = s == nullptr ? "" : s;
   free(s);
   return r;
}

// The key is handed over as an argument to "%s", never as the format itself, so a percent sign in
// a device name cannot be taken for a conversion. The other accessors do the same.
std::string
GetString(const RoamCfg &c, const char *def, const std::string &name)
{
   if (c.process) {
      return Take(Config_GetPlainString(def, "%s", name.c_str()));
   }
   return Take(Dictionary_GetStringPlainF(c.dict, def, "%s", name.c_str()));
}

bool
GetBool(const RoamCfg &c, bool def, const std::string &name)
{
   if (c.process) {
      return Config_GetPlainBool(def, "%s", name.c_str());
   }
   return Dictionary_GetBoolPlainF(c.dict, def, "%s", name.c_str());
}

int32_t
GetLong(const RoamCfg &c, int32_t def, const std::string &name)
{
   if (c.process) {
      return Config_GetLong(def, "%s", name.c_str());
   }
   return Dictionary_GetLongPlainF(c.dict, def, "%s", name.c_str());
}

/* The roaming keys stay readable without the keys; the disks' names stay protected. */
bool
IsClearKey(const std::string &name)
{
   // The 10 is the length of "roamingVM.", dot included, and the comparison is case-sensitive.
   // "roamingVM.cacheId" is therefore clear, while "scsi0:0.fileName" and "scsi0:0.wcFileName" are
   // not.
   return strncmp(name.c_str(), "roamingVM.", 10) == 0;
}

// The key's name alone decides where the value goes: "roamingVM.*" into the clear part, everything
// else (the disks' file names) through the ordinary setter. Callers need not know which kind they
// write, but a new key that must be readable before unlocking has to carry the prefix.
void
SetString(const RoamCfg &c, const std::string &value, const std::string &name)
{
   if (c.process) {
      if (IsClearKey(name)) {
         Config_SetPlainString(value.c_str(), "%s", name.c_str());
      } else {
         Config_SetString(value.c_str(), "%s", name.c_str());
      }
   } else if (IsClearKey(name)) {
      Dictionary_SetStringPlainF(c.dict, value.c_str(), "%s", name.c_str());
   } else {
      Dictionary_SetStringF(c.dict, value.c_str(), "%s", name.c_str());
   }
}

// Unlike SetString this does not look at the name and writes to the clear part at once, as SetLong
// does. Use both for "roamingVM.*" keys only, as the callers here do.
void
SetBool(const RoamCfg &c, bool value, const std::string &name)
{
   if (c.process) {
      Config_SetPlainBool(value, "%s", name.c_str());
   } else {
      Dictionary_SetBoolPlainF(c.dict, value, "%s", name.c_str());
   }
}

void
SetLong(const RoamCfg &c, int32_t value, const std::string &name)
{
   if (c.process) {
      Config_SetPlainLong(value, "%s", name.c_str());
   } else {
      Dictionary_SetLongPlainF(c.dict, value, "%s", name.c_str());
   }
}

void
Unset(const RoamCfg &c, const std::string &name)
{
   if (c.process) {
      Config_Unset("%s", name.c_str());
   } else {
      Dictionary_UnsetF(c.dict, "%s", name.c_str());
   }
}

/* ---- Loading and writing configurations ---- */

/* Loads path; with unlock it must also be unlocked (CRYPTO otherwise). */
SnapshotError
Load(RoamingVMInfo *info, const std::string &path, bool unlock, uint32_t loadKind,
     Dictionary **out)
{
   // The dictionary reaches the caller through *out on success alone, and the caller then destroys
   // it; on failure it is destroyed here and *out is left as it was. loadKind lets the caller say
   // whether an unreadable file means a corrupt master or a corrupt shadow.
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_Load(dict, path.c_str(), 0)) {
      Dictionary_Destroy(dict);
      return SnapshotMakeError(loadKind);
   }
   if (unlock && !Dictionary_Unlock(dict, info->keyRing, info->keyCache, 0)) {
      Dictionary_Destroy(dict);
      return SnapshotMakeError(SNAPSHOT_CRYPTO);
   }
   *out = dict;
   return 0;
}

/* Tries to unlock; true when the dictionary is now unlocked or was never encrypted. */
bool
TryUnlock(RoamingVMInfo *info, Dictionary *dict)
{
   return Dictionary_Unlock(dict, info->keyRing, info->keyCache, 0);
}

/* The shadow configuration: loaded (and unlocked), or the process's own. */
struct Shadow {
   // Owns its dictionary through the destructor, so a Shadow must be passed by pointer: a copy
   // would destroy the same dictionary twice.
   RoamCfg cfg{nullptr, false};
   // Tells whether the protected entries, the disks' names among them, can be read. LoadShadow
   // fills it in even when the caller did not insist on unlocking, and the commit and discard
   // calls use that to choose their merge flags.
   bool unlocked = false;
   ~Shadow() { Dictionary_Destroy(cfg.dict); }
};

// With unlock false a configuration that stays locked is still a success, and shadow->unlocked
// tells the difference; with unlock true it is a CRYPTO error. The process's own configuration is
// taken as unlocked and no file is read. On the CRYPTO error the loaded dictionary stays with the
// Shadow, whose destructor frees it.
SnapshotError
LoadShadow(RoamingVMInfo *info, bool unlock, Shadow *shadow)
{
   if (info->processConfig) {
      shadow->cfg.process = true;
      shadow->unlocked = true;
      return 0;
   }
   Dictionary *dict = nullptr;
   SnapshotError err = Load(info, info->shadowPath, false, SNAPSHOT_SHADOWCORRUPT, &dict);
   if (err != 0) {
      return err;
   }
   shadow->cfg.dict = dict;
   shadow->unlocked = TryUnlock(info, dict);
   if (unlock && !shadow->unlocked) {
      return SnapshotMakeError(SNAPSHOT_CRYPTO);
   }
   return 0;
}

// For the process's own configuration there is nothing to write here, because the setters have
// already changed it through Config_*. Callers may thus end every change with WriteShadow without
// asking which kind they hold.
SnapshotError
WriteShadow(RoamingVMInfo *info, Shadow *shadow)
{
   if (shadow->cfg.process) {
      return 0;
   }
   return Dictionary_Write(shadow->cfg.dict, info->shadowPath.c_str())
             ? 0
             : SnapshotMakeError(SNAPSHOT_SHADOWWRITE);
}

/* ---- Sessions ---- */

struct Session {
   std::string id;     /* empty: missing */
   std::string host;
   bool syncing;
};

struct SessionList {
   std::vector<Session> sessions;
   // Kept apart from sessions.size(), which shrinks when an entry is dropped or erased. If the
   // file had 3 entries and 2 remain, WriteSessions writes numbers 0 and 1 and unsets the keys of
   // number 2.
   int storedCount;    /* entries the file had, so that removed ones lose their keys */
};

// An entry's place in the result can differ from its number in the file, since entries without a
// host are skipped: of 0, 1 and 2 with 1 lacking its host, number 2 ends up at index 1. Session
// indexes elsewhere in this code are places in this list. An entry without an id is kept, because
// IsOurs can still match it by host name.
SessionList
ReadSessions(const char *function, Dictionary *master)
{
   RoamCfg c{master, false};
   SessionList list;
   list.storedCount = GetLong(c, 0, "roamingVM.session.count");
   // The count comes from the file and may be damaged, so at most 10000 entries are read whatever
   // it says; a zero or negative count reads none.
   for (int i = 0; i < list.storedCount && i < 10000; i++) {
      Session s;
      s.host = GetString(c, "", Fmt("roamingVM.session.%d.host", i));
      s.id = GetString(c, "", Fmt("roamingVM.session.%d.id", i));
      s.syncing = GetBool(c, false, Fmt("roamingVM.session.%d.syncing", i));
      if (s.host.empty()) {
         RoamingVMLog(function, "Dropping invalid session %d: hostname is missing.", i);
         continue;
      }
      if (s.id.empty()) {
         RoamingVMLog(function, "ID missing from session %d.", i);
      }
      list.sessions.push_back(s);
   }
   return list;
}

// Renumbers the sessions from 0 without gaps and then clears the numbers that are no longer used.
// Without the second loop the keys of removed sessions would stay in the file beyond the new
// count.
void
WriteSessions(Dictionary *dict, const SessionList &list)
{
   RoamCfg c{dict, false};
   int n = (int)list.sessions.size();
   SetLong(c, n, "roamingVM.session.count");
   for (int i = 0; i < n; i++) {
      const Session &s = list.sessions[i];
      // The entry now at this number may have had another session's id before, so a missing id
      // must remove the key rather than leave it: otherwise this session would take on the other's
      // identity.
      if (s.id.empty()) {
         Unset(c, Fmt("roamingVM.session.%d.id", i));
      } else {
         SetString(c, s.id, Fmt("roamingVM.session.%d.id", i));
      }
      SetString(c, s.host, Fmt("roamingVM.session.%d.host", i));
      SetBool(c, s.syncing, Fmt("roamingVM.session.%d.syncing", i));
   }
   for (int i = n; i < list.storedCount; i++) {
      Unset(c, Fmt("roamingVM.session.%d.id", i));
      Unset(c, Fmt("roamingVM.session.%d.host", i));
      Unset(c, Fmt("roamingVM.session.%d.syncing", i));
   }
}

// When both sides have an id, the ids alone decide, even if the host names agree. The host name,
// compared without regard to case, counts only when both ids are missing. If just one side has an
// id the session is not ours, so an entry without an id cannot be claimed by a host that has one.
bool
IsOurs(const RoamingVMInfo *info, const Session &s)
{
   if (!s.id.empty() && !info->sessionId.empty()) {
      return s.id == info->sessionId;
   }
   return s.id.empty() && info->sessionId.empty() &&
          strcasecmp(s.host.c_str(), info->hostName.c_str()) == 0;
}

struct Classification {
   // Place in the SessionList it was classified from, or -1 when this host has no entry. It goes
   // stale as soon as the list changes, so the edits below classify again.
   int index = -1;
   bool oursSyncing = false;
   int others = 0;     /* 2 another is syncing, 1 another exists */
};

// Only the first match is ours; a second entry that would also match is counted among the others.
// The level in others only rises, so one syncing session outweighs any number of idle ones: for
// idle other, ours, syncing other, the result is index 1 and others 2.
Classification
Classify(const RoamingVMInfo *info, const SessionList &list)
{
   Classification k;
   for (size_t i = 0; i < list.sessions.size(); i++) {
      const Session &s = list.sessions[i];
      if (k.index < 0 && IsOurs(info, s)) {
         k.index = (int)i;
         k.oursSyncing = s.syncing;
      } else if (s.syncing) {
         k.others = 2;
      } else if (k.others == 0) {
         k.others = 1;
      }
   }
   return k;
}

/* The master's lock, where its location allows one. */
struct MasterLock {
   // A copy of its own, since the destructor needs the path to release the lock. Like Shadow, this
   // object must not be copied, or the lock would be released twice.
   std::string path;
   void *token = nullptr;
   ~MasterLock()
   {
      if (token != nullptr) {
         FileLock_Unlock(path.c_str(), token);
      }
   }
};

SnapshotError
LockMaster(const char *function, RoamingVMInfo *info, MasterLock *lock)
{
   lock->path = info->masterPath;
   int err = 0;
   lock->token = FileLock_Lock(info->masterPath.c_str(), false, kSessionLockWaitMs, &err);
   if (lock->token == nullptr) {
      // A null token has two meanings, told apart by err. Zero means the wait ran out while
      // another host held the lock, and going on could lose that host's change, so the edit is
      // refused. Non-zero means that locking itself failed here.
      if (err == 0) {
         RoamingVMLog(function, "master config file stays locked by another host.");
         return SnapshotMakeError(SNAPSHOT_MASTERWRITE);
      }
      /* A location that takes no lock (read-only share, say): go on as the list always did. */
      RoamingVMLog(function, "master config file cannot be locked (%d); going on without it.", err);
   }
   return 0;
}

/*
 * Changes the master's session list (and whatever else edit sets) under
 * the master's lock: the file is read afresh, edited and written back.
 */
typedef SnapshotError (*MasterEditFn)(RoamingVMInfo *info, Dictionary **master,
                                      SessionList *list, void *data);

SnapshotError
EditMaster(const char *function, RoamingVMInfo *info, MasterEditFn edit, void *data)
{
   // Declared before everything else so that its destructor runs on every return and only after
   // the master has been written. Reading, editing and writing thus happen within one hold of the
   // lock.
   MasterLock lock;
   SnapshotError err = LockMaster(function, info, &lock);
   if (err != 0) {
      return err;
   }
   Dictionary *master = nullptr;
   if (!File_PathExists(info->masterPath.c_str())) {
      return SnapshotMakeError(SNAPSHOT_MASTERMISSING);
   }
   err = Load(info, info->masterPath, false, SNAPSHOT_MASTERCORRUPT, &master);
   if (err != 0) {
      return err;
   }
   SessionList list = ReadSessions(function, master);
   // The edit gets the address of the dictionary because it may put another in its place, as
   // EditUnshadow does; whichever is there afterwards is written and destroyed below. A failing
   // edit leaves the file untouched.
   err = edit(info, &master, &list, data);
   if (err == 0) {
      // Runs after the edit and sets the session keys from the list, so an edit must change the
      // list; session keys it set in the dictionary itself would be overwritten or left astray.
      WriteSessions(master, list);
      if (!Dictionary_Write(master, info->masterPath.c_str())) {
         err = SnapshotMakeError(SNAPSHOT_MASTERWRITE);
      }
   }
   Dictionary_Destroy(master);
   return err;
}

// Reads without taking the lock, so the answer may be out of date by the time it is used. That is
// enough for deciding whether to go on; the edits that change the list classify it again under the
// lock.
SnapshotError
ReadClassification(const char *function, RoamingVMInfo *info, Classification *k)
{
   if (!File_PathExists(info->masterPath.c_str())) {
      return SnapshotMakeError(SNAPSHOT_MASTERMISSING);
   }
   Dictionary *master = nullptr;
   SnapshotError err = Load(info, info->masterPath, false, SNAPSHOT_MASTERCORRUPT, &master);
   if (err != 0) {
      return err;
   }
   *k = Classify(info, ReadSessions(function, master));
   Dictionary_Destroy(master);
   return 0;
}

// data points to the bool to store. The entry is looked up afresh, because another host may have
// moved it within the list since this record was bound, and the new place is remembered in info. A
// missing entry is SESSIONLOST, and EditMaster then writes nothing.
SnapshotError
EditSetSyncing(RoamingVMInfo *info, Dictionary **, SessionList *list, void *data)
{
   Classification k = Classify(info, *list);
   if (k.index < 0) {
      return SnapshotMakeError(SNAPSHOT_SESSIONLOST);
   }
   list->sessions[k.index].syncing = *static_cast<bool *>(data);
   info->sessionIndex = k.index;
   return 0;
}

SnapshotError
MarkSyncing(RoamingVMInfo *info, bool syncing)
{
   return EditMaster("RoamingVMMarkSyncing", info, EditSetSyncing, &syncing);
}

void
StoreSyncTime(Dictionary *master)
{
   RoamCfg c{master, false};
   // The time is stored as text in whole seconds since SetLong takes only 32 bits.
   // 1700000000500000 microseconds divided by 1000000 gives "1700000000"; the half second is
   // dropped.
   SetString(c, Fmt("%lld", (long long)(Hostinfo_GetTimeOfDayUs() / 1000000)),
             "roamingVM.lastFullSynchTime");
}

// data is only a flag here: any non-null pointer asks for the sync time to be stored along with
// the removal, and it is never followed. Callers pass whatever address they have at hand. No entry
// of ours is not an error, so removing a session a second time succeeds.
SnapshotError
EditRemoveOurs(RoamingVMInfo *info, Dictionary **master, SessionList *list, void *data)
{
   Classification k = Classify(info, *list);
   if (k.index >= 0) {
      list->sessions.erase(list->sessions.begin() + k.index);
   }
   if (data != nullptr) {
      StoreSyncTime(*master);
   }
   info->sessionIndex = -1;
   return 0;
}

// Clears the mark and stores the time in a single write of the master, so no reader finds the
// session finished without its new time. If the session is gone, neither is changed.
SnapshotError
EditClearSyncingAndTime(RoamingVMInfo *info, Dictionary **master, SessionList *list, void *)
{
   bool syncing = false;
   SnapshotError err = EditSetSyncing(info, master, list, &syncing);
   if (err == 0) {
      StoreSyncTime(*master);
   }
   return err;
}

// info->sessionId must be set before this runs, as the new entry is built from it. An entry that
// is already ours is reused, so running the edit again does not add a second one.
SnapshotError
EditAddOurs(RoamingVMInfo *info, Dictionary **, SessionList *list, void *)
{
   Classification k = Classify(info, *list);
   if (k.index < 0) {
      list->sessions.push_back(Session{info->sessionId, info->hostName, false});
      k.index = (int)list->sessions.size() - 1;
   }
   info->sessionIndex = k.index;
   return 0;
}

SnapshotError
EditStoreCacheId(RoamingVMInfo *info, Dictionary **master, SessionList *, void *)
{
   RoamCfg c{*master, false};
   std::string stored = GetString(c, "", "roamingVM.cacheId");
   if (stored.empty()) {
      SetString(c, info->newCacheId, "roamingVM.cacheId");
   } else if (stored != info->newCacheId) {
      /* Another host stored one first: share its cache directory name. */
      return SnapshotMakeError(SNAPSHOT_CACHECONFLICT);
   }
   return 0;
}

/* ---- Disks ---- */

/* Device names of the current state's disks in the configuration at path. */
SnapshotError
ListDisks(RoamingVMInfo *info, const std::string &path, bool fromProcess,
          std::vector<std::string> *devices)
{
   SnapshotConfigInfo *record = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(path.c_str(), info->keyRing, info->keyCache,
                                              fromProcess, SNAPSHOT_LOCK_NONE, &record);
   if (err != 0) {
      Log_Message("%s: ConfigInfoRead failed: %s (%d)\n", "IterateDisks", Snapshot_ErrorText(err),
                  (int)SnapshotErrorKind(err));
      return err;
   }
   // Only devices that name a file are kept; an empty slot has nothing to shadow or merge. Just
   // the device names are returned, and callers look up the files' names in whichever
   // configuration they work on.
   for (int i = 0; i < record->currentState->numDisks; i++) {
      const SnapshotDiskInfo *d = &record->currentState->disks[i];
      if (d->fileName != nullptr) {
         devices->push_back(d->node);
      }
   }
   SnapshotConfigInfoFree(record);
   return 0;
}

SnapshotError
ShadowDisks(RoamingVMInfo *info, std::vector<std::string> *devices)
{
   return ListDisks(info, info->processConfig ? info->masterPath : info->shadowPath, false,
                    devices);
}

/* "%s.fileName" of every disk becomes its path in the master directory. */
void
PointDisksAtMaster(RoamingVMInfo *info, const RoamCfg &c, const std::vector<std::string> &devices,
                   bool keepMasterName)
{
   for (const std::string &dev : devices) {
      // The name is read through the given configuration, which may lack a device that the list
      // has; such a device is passed over rather than given a path made of the directory alone.
      std::string file = GetString(c, "", dev + ".fileName");
      if (file.empty()) {
         continue;
      }
      // On the first pointing, fileName still holds the master's own name. With master directory
      // /a, "disk.pqdk" is kept as masterFileName and fileName becomes /a/disk.pqdk. When the
      // master has moved to /b, fileName is already a full path: only its last part is used,
      // giving /b/disk.pqdk, and masterFileName must not be touched, or the name to be restored at
      // the commit would be lost.
      if (!keepMasterName) {
         SetString(c, file, dev + ".masterFileName");
         SetString(c, RoamingVMJoin(info->masterDir, file), dev + ".fileName");
      } else {
         SetString(c, RoamingVMJoin(info->masterDir, RoamingVMBaseName(file)), dev + ".fileName");
      }
   }
}

// masterFileName is asked first because fileName may name a pending link after a background merge,
// whereas masterFileName goes on naming the master disk itself. The fallback to fileName serves a
// configuration whose disks have not been pointed at the master yet.
std::string
MasterDiskPath(const RoamingVMInfo *info, const RoamCfg &c, const std::string &dev)
{
   std::string name = GetString(c, "", dev + ".masterFileName");
   if (name.empty()) {
      name = GetString(c, "", dev + ".fileName");
   }
   return RoamingVMJoin(info->masterDir, name);
}

std::string
CacheName(const RoamingVMInfo *info, const std::string &masterDisk, const char *extension)
{
   std::string base = RoamingVMBaseName(masterDisk);
   size_t n = base.size();
   // The length test keeps the pointer from running ahead of a short name. "win.pqdk" with
   // ".cache.pqdk" gives "win.cache.pqdk"; a name with another ending is kept whole, so "win.img"
   // gives "win.img.cache.pqdk".
   if (n >= 5 && strcasecmp(base.c_str() + n - 5, ".pqdk") == 0) {
      base.resize(n - 5);
   }
   return RoamingVMJoin(info->shadowDir, base + extension);
}

bool
SamePath(const std::string &a, const std::string &b)
{
   // Equal text answers without touching the file system and also holds for files that do not
   // exist. Only differing text needs the second test, which catches two spellings of one file.
   return a == b || File_IsSameFile(a.c_str(), b.c_str());
}

/* *link becomes the full path of its parent ("" for none). */
SnapshotError
ParentLink(RoamingVMInfo *info, std::string *link)
{
   const RoamingVMDiskOps *ops = RoamingVMDisks();
   char *parent = nullptr;
   DiskLibError derr = ops->getParent(ops->data, link->c_str(), info->keyCache, &parent);
   if (!DiskLib_IsSuccess(derr)) {
      return SnapshotMakeDiskLibError(derr);
   }
   std::string p = Take(parent);
   // A link may record its parent relative to its own directory, so the parent's name is joined to
   // the directory of the link, not to the current one. The split must come before *link is
   // overwritten.
   char *dir = nullptr;
   File_SplitDirBase(link->c_str(), &dir, nullptr);
   std::string linkDir = Take(dir);
   *link = p.empty() ? "" : RoamingVMJoin(linkDir, p);
   return 0;
}

/* The pending links of a disk, newest first (between "%s.fileName" and the master disk). */
SnapshotError
PendingLinks(RoamingVMInfo *info, const RoamCfg &c, const std::string &dev,
             std::vector<std::string> *links)
{
   std::string master = MasterDiskPath(info, c, dev);
   std::string link = GetString(c, "", dev + ".fileName");
   // Goes from the newest link towards the master disk by way of the parents. For P2 on P1 on the
   // master the result is {P2, P1}, so back() is the oldest and the next one to fold. A disk whose
   // fileName is the master disk itself gives an empty list. A link without a parent ends the walk
   // too.
   for (int i = 0; !link.empty() && !SamePath(link, master); i++) {
      if (i == kMaxChainLinks) {
         return SnapshotMakeDiskLibError(DiskLib_MakeError(15, 0));
      }
      links->push_back(link);
      SnapshotError err = ParentLink(info, &link);
      if (err != 0) {
         return err;
      }
   }
   return 0;
}

/* Releases what ended processes left locked on every link of every disk's chain. */
SnapshotError
ReleaseDiskLocks(RoamingVMInfo *info, const RoamCfg &c, const std::vector<std::string> &devices)
{
   const RoamingVMDiskOps *ops = RoamingVMDisks();
   // This operation is optional in the table of disk operations; without it there is nothing to
   // release and the step counts as done.
   if (ops->releaseLocks == nullptr) {
      return 0;
   }
   for (const std::string &dev : devices) {
      std::string link = GetString(c, "", dev + ".fileName");
      // Unlike PendingLinks this does not stop at the master disk but follows the parents down to
      // the bottom of the chain. Each link is released before ParentLink reads it for the next
      // one.
      for (int i = 0; !link.empty(); i++) {
         if (i == kMaxChainLinks) {
            return SnapshotMakeDiskLibError(DiskLib_MakeError(15, 0));
         }
         DiskLibError derr = ops->releaseLocks(ops->data, link.c_str(), info->keyCache);
         SnapshotError err =
            DiskLib_IsSuccess(derr) ? ParentLink(info, &link) : SnapshotMakeDiskLibError(derr);
         if (err != 0) {
            return err;
         }
      }
   }
   return 0;
}

/* Makes the read cache (unless it exists) and the write cache of a disk. */
SnapshotError
CreateCaches(const char *function, RoamingVMInfo *info, const RoamCfg &c, const std::string &dev)
{
   const RoamingVMDiskOps *ops = RoamingVMDisks();
   std::string top = GetString(c, "", dev + ".fileName");
   std::string master = MasterDiskPath(info, c, dev);
   std::string rc = CacheName(info, master, ".cache.pqdk");
   std::string wc = CacheName(info, master, ".change.pqdk");
   if (!File_PathExists(rc.c_str())) {
      // The read cache is a child of the current top of the master chain, which may be a pending
      // link, and the write cache below is a child of the read cache. The full order from the
      // bottom is master disk, pending links, read cache, write cache; what the session writes
      // lands in the last.
      DiskLibError derr = ops->createChild(ops->data, top.c_str(), rc.c_str(), info->keyCache);
      if (!DiskLib_IsSuccess(derr)) {
         RoamingVMLog(function, "Disklib failed to create read cache: %s (%d)",
                      DiskLib_ErrorText(derr), (int)derr);
         return SnapshotMakeDiskLibError(derr);
      }
   }
   // An existing write cache is kept, as is an existing read cache above. After a run that made
   // only one of the two files, a repeat creates just the missing one.
   if (!File_PathExists(wc.c_str())) {
      DiskLibError derr = ops->createChild(ops->data, rc.c_str(), wc.c_str(), info->keyCache);
      if (!DiskLib_IsSuccess(derr)) {
         RoamingVMLog(function, "Disklib failed to create write cache: %s (%d)",
                      DiskLib_ErrorText(derr), (int)derr);
         return SnapshotMakeDiskLibError(derr);
      }
   }
   // The names are set even when both files were there already, so a configuration that lost them
   // is completed. They are only in memory until the caller writes the shadow.
   SetString(c, rc, dev + ".rcFileName");
   SetString(c, wc, dev + ".wcFileName");
   return 0;
}

// Stops at the first disk that fails and leaves the caches made so far. Callers do not remove
// them: a later attempt finds them and goes on from there.
SnapshotError
CreateAllCaches(const char *function, RoamingVMInfo *info, const RoamCfg &c,
                const std::vector<std::string> &devices)
{
   for (const std::string &dev : devices) {
      SnapshotError err = CreateCaches(function, info, c, dev);
      if (err != 0) {
         return err;
      }
   }
   return 0;
}

SnapshotError
UnlinkDisk(RoamingVMInfo *info, const std::string &path)
{
   // An empty name or a missing file counts as success, which lets a merge that was cut short be
   // run again past deletions already done.
   if (path.empty() || !File_PathExists(path.c_str())) {
      return 0;
   }
   const RoamingVMDiskOps *ops = RoamingVMDisks();
   return SnapshotMakeDiskLibError(ops->unlink(ops->data, path.c_str(), info->keyCache));
}

/* Folds a disk's oldest pending link into the master disk (DiskCbCombinePendingSync). */
SnapshotError
CombineOldestPending(RoamingVMInfo *info, Shadow *shadow, const std::string &dev,
                     const std::vector<std::string> &links, RoamingVMProgress *progress)
{
   const RoamingVMDiskOps *ops = RoamingVMDisks();
   const RoamCfg &c = shadow->cfg;
   std::string master = MasterDiskPath(info, c, dev);
   // links must not be empty: back() on an empty list is undefined. The callers check this first.
   std::string oldest = links.back();
   // The file that sits directly on the oldest link. With {P3, P2, P1} the oldest is P1 and the
   // next is P2; with {P1} alone it is the read cache, which was created on top of P1.
   std::string next = links.size() > 1 ? links[links.size() - 2]
                                       : GetString(c, "", dev + ".rcFileName");
   DiskLibError derr = ops->combine(ops->data, master.c_str(), oldest.c_str(), info->keyCache,
                                    RoamingVMStepProgress, progress);
   // The file above the folded link still names it as its parent. It is moved onto the master disk
   // before the link is deleted, or its chain would lead to a file that no longer exists. When
   // there is no such file, as with a read cache already deleted, this is skipped.
   if (DiskLib_IsSuccess(derr) && !next.empty() && File_PathExists(next.c_str())) {
      derr = ops->reparent(ops->data, next.c_str(), master.c_str(), info->keyCache);
   }
   if (!DiskLib_IsSuccess(derr)) {
      return SnapshotMakeDiskLibError(derr);
   }
   // With a single link, fileName named that very link, so it has to name the master disk from now
   // on, and this must be on disk before the link is deleted. Otherwise a stop in between would
   // leave a shadow that names a missing file. With more links, fileName names the newest, which
   // stays.
   if (links.size() == 1) {
      SetString(c, master, dev + ".fileName");
      SnapshotError err = WriteShadow(info, shadow);
      if (err != 0) {
         return err;
      }
   }
   RoamingVMStepDone("combine-pending");
   // Deleted last, when neither the configuration nor a child refers to it any more. A stop before
   // this line leaves at worst a link whose data is in the master disk already.
   SnapshotError err = UnlinkDisk(info, oldest);
   RoamingVMStepDone("unlink-pending");
   return err;
}

/* The write cache becomes a pending link beside the master disk (DiskCbMoveAndReparentWC). */
SnapshotError
MoveWriteCache(const char *function, RoamingVMInfo *info, Shadow *shadow, const std::string &dev)
{
   const RoamingVMDiskOps *ops = RoamingVMDisks();
   const RoamCfg &c = shadow->cfg;
   std::string wc = GetString(c, "", dev + ".wcFileName");
   std::string top = GetString(c, "", dev + ".fileName");
   if (wc.empty() || !File_PathExists(wc.c_str())) {
      RoamingVMLog(function, "no write cache for %s", dev.c_str());
      return SnapshotMakeError(SNAPSHOT_MASTERWRITE);
   }
   char *pendingName = Snapshot_RoamingVMPendingName(MasterDiskPath(info, c, dev).c_str());
   if (pendingName == nullptr) {
      /* Every pending name is taken: the caller folds the cache into the chain instead. */
      return SnapshotMakeError(SNAPSHOT_NOSPACE);
   }
   std::string pending = Take(pendingName);
   // The copy is made first and then hung onto the old top of the chain, because the write cache's
   // own parent is the read cache, which the merge deletes. The write cache stays as it is until
   // the end, so a failure here loses nothing of the session.
   DiskLibError derr = ops->cloneLink(ops->data, wc.c_str(), pending.c_str(), info->keyCache);
   if (DiskLib_IsSuccess(derr)) {
      derr = ops->reparent(ops->data, pending.c_str(), top.c_str(), info->keyCache);
   }
   if (!DiskLib_IsSuccess(derr)) {
      // Removes the unfinished copy so that it does not keep a pending name and its space. The
      // result is ignored, as the disk error is what the caller needs to see.
      UnlinkDisk(info, pending);
      return SnapshotMakeDiskLibError(derr);
   }
   // From here on the pending link is the top of the chain. The shadow is written before the write
   // cache is deleted: if the run stops between the two, the data exists twice, and never not at
   // all.
   SetString(c, pending, dev + ".fileName");
   SnapshotError err = WriteShadow(info, shadow);
   if (err != 0) {
      return err;
   }
   RoamingVMStepDone("move-wc");
   return UnlinkDisk(info, wc);
}

/* Folds the write cache into the top of the master chain (DiskCbCombineSync). */
SnapshotError
CombineWriteCache(const char *function, RoamingVMInfo *info, Shadow *shadow,
                  const std::string &dev, RoamingVMProgress *progress)
{
   const RoamingVMDiskOps *ops = RoamingVMDisks();
   const RoamCfg &c = shadow->cfg;
   std::vector<std::string> links;
   SnapshotError err = PendingLinks(info, c, dev, &links);
   if (err != 0) {
      return err;
   }
   // The write cache holds newer data than the pending links. Folding it into the master disk
   // first would let the older links be folded over it later, so the links must be gone by now;
   // FoldPendingLinks sees to that before the call.
   if (!links.empty()) {
      RoamingVMLog(function, "Sync combine failed because disk has pending links: %s",
                   links.back().c_str());
      return SnapshotMakeError(SNAPSHOT_MASTERWRITE);
   }
   std::string wc = GetString(c, "", dev + ".wcFileName");
   if (wc.empty() || !File_PathExists(wc.c_str())) {
      RoamingVMLog(function, "no write cache for %s", dev.c_str());
      return SnapshotMakeError(SNAPSHOT_MASTERWRITE);
   }
   std::string master = MasterDiskPath(info, c, dev);
   DiskLibError derr = ops->combine(ops->data, master.c_str(), wc.c_str(), info->keyCache,
                                    RoamingVMStepProgress, progress);
   if (!DiskLib_IsSuccess(derr)) {
      return SnapshotMakeDiskLibError(derr);
   }
   RoamingVMStepDone("combine-wc");
   return UnlinkDisk(info, wc);
}

// Serves progress and the estimate of space, so a size that cannot be read counts as 0 instead of
// failing the merge.
uint64_t
DiskSize(RoamingVMInfo *info, const std::string &path)
{
   const RoamingVMDiskOps *ops = RoamingVMDisks();
   uint64_t bytes = 0;
   if (path.empty() ||
       !DiskLib_IsSuccess(ops->allocatedSize(ops->data, path.c_str(), info->keyCache, &bytes))) {
      return 0;
   }
   return bytes;
}

/* Every pending link of a disk folded into the master disk, oldest first. */
SnapshotError
FoldPendingLinks(RoamingVMInfo *info, Shadow *shadow, const std::string &dev,
                 RoamingVMProgress *progress)
{
   // The list is read again on each round because a fold changes the chain and the configuration.
   // With {P2, P1}, P1 goes first, then P2, and the third round finds nothing and returns 0.
   for (;;) {
      std::vector<std::string> links;
      SnapshotError err = PendingLinks(info, shadow->cfg, dev, &links);
      if (err != 0 || links.empty()) {
         return err;
      }
      // Taken before the fold, which deletes the file. The same figure is given to the progress
      // afterwards, also on failure, so the count of finished bytes stays in step with the total.
      uint64_t bytes = DiskSize(info, links.back());
      RoamingVMProgressStep(progress, bytes);
      err = CombineOldestPending(info, shadow, dev, links, progress);
      RoamingVMProgressAdd(progress, bytes);
      if (err != 0) {
         return err;
      }
   }
}

/* ---- The merge ---- */

enum { MERGE_DATA = 1, MERGE_END_SESSION = 2, MERGE_UNLOCKED = 4, MERGE_COMMIT = 8 };

/* A merge step's failure: a recovery sync logs it and goes on. */
struct MergeState {
   const char *function;
   // Copied from info->prevSessionSyncing when the merge starts, that is, when an earlier merge of
   // this session was marked syncing and did not finish.
   bool recovery;
   bool failed;
   // The first failure only. Later ones are often its consequences, and they are logged but do not
   // replace it.
   SnapshotError first;
};

bool
StepFailed(MergeState *m, SnapshotError err, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
// True means that the caller must stop and return m->first. In an ordinary merge that is any
// error; in a recovery sync the error is logged and noted but the answer is false, so the caller
// goes on. With err 0 nothing is logged and the arguments are not formatted, which lets callers
// wrap a step without testing it first.
bool
StepFailed(MergeState *m, SnapshotError err, const char *fmt, ...)
{
   if (err == 0) {
      return false;
   }
   char text[1024];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(text, sizeof text, fmt, ap);
   va_end(ap);
   RoamingVMLog(m->function, "%s", text);
   if (!m->failed) {
      m->first = err;
   }
   m->failed = true;
   return !m->recovery;
}

/* Merges the disks' write caches into the master chains (steps 2 to 4). */
SnapshotError
MergeDisks(MergeState *m, RoamingVMInfo *info, Shadow *shadow,
           const std::vector<std::string> &devices, RoamingVMProgress *progress)
{
   const RoamCfg &c = shadow->cfg;
   uint64_t cacheSize = 0;
   for (const std::string &dev : devices) {
      // All write caches together, since in the background way a full copy of each of them is made
      // in the master directory before the cache is deleted.
      cacheSize += DiskSize(info, GetString(c, "", dev + ".wcFileName"));
   }
   RoamingVMLog(m->function, "disk cache size %llu bytes", (unsigned long long)cacheSize);
   progress->total += cacheSize;

   // A margin of 65536 bytes on top of the caches. For 10485760 bytes of cache the master
   // directory must have 10551296 free to count as having room.
   uint64_t needed = cacheSize + 65536;
   bool background = GetBool(c, true, "roamingVM.useBackgroundSync");
   bool spaceShort = File_GetFreeSpace(info->masterDir.c_str()) < needed;
   // The usual case skips this block: with background sync on and enough room, pending links are
   // left alone and a new one is added on top. They are folded now only to gain space, or because
   // background sync is off.
   if (!background || spaceShort) {
      uint64_t pendingBytes = 0;
      for (const std::string &dev : devices) {
         std::vector<std::string> links;
         if (PendingLinks(info, c, dev, &links) == 0 && !links.empty()) {
            // Counts only the oldest link of each disk, which is what the first round of the loop
            // below folds. Links that cannot be listed are left out of the sum here; the loop
            // meets the same error and reports it.
            pendingBytes += DiskSize(info, links.back());
         }
      }
      if (pendingBytes != 0) {
         char *text = Msg_FormatSizeInBytes(pendingBytes);
         RoamingVMLog(m->function, "Starting sync combine to free %s of space on device", text);
         free(text);
         progress->total += pendingBytes;
      }
      // Each round folds one link per disk and then measures the space again. With background sync
      // on, it stops as soon as there is room; with it off, it runs until no links are left. For
      // disks with 3 and 1 links that takes three rounds at most.
      for (bool more = true; more && (!background || spaceShort);) {
         more = false;
         for (const std::string &dev : devices) {
            std::vector<std::string> links;
            SnapshotError err = PendingLinks(info, c, dev, &links);
            if (err == 0 && !links.empty()) {
               uint64_t bytes = DiskSize(info, links.back());
               RoamingVMProgressStep(progress, bytes);
               err = CombineOldestPending(info, shadow, dev, links, progress);
               RoamingVMProgressAdd(progress, bytes);
               // Another round is asked for only when a fold succeeded and left links behind. Each
               // extra round therefore follows a chain that got shorter, and a recovery sync,
               // which goes on past failures, cannot loop for ever on a disk that keeps failing.
               more = more || (err == 0 && links.size() > 1);
            }
            if (StepFailed(m, err == 0 ? 0 : SnapshotMakeError(SNAPSHOT_MASTERWRITE),
                           "Failed to combine at least one pending link.")) {
               return m->first;
            }
         }
         spaceShort = File_GetFreeSpace(info->masterDir.c_str()) < needed;
      }
   }

   // Measured again after the folds. The decision is made once for all the disks, but a single
   // disk can still fall back to the slow way in the loop below.
   bool slow = !background || File_GetFreeSpace(info->masterDir.c_str()) < needed;
   if (slow) {
      Log_Message("Not enough space on device. Falling back to slow sync.\n"
                  "This may take awhile . . . \n");
   }
   for (const std::string &dev : devices) {
      uint64_t bytes = DiskSize(info, GetString(c, "", dev + ".wcFileName"));
      // Preset so that the slow way, which skips MoveWriteCache, enters the combine below just
      // like a move that ended for want of space.
      SnapshotError err = SNAPSHOT_NOSPACE;
      if (!slow) {
         err = MoveWriteCache(m->function, info, shadow, dev);
         // NOSPACE from the move is not a failure but a change of method, so it is hidden from
         // StepFailed; anything else is reported as MASTERWRITE. In a recovery sync such another
         // error is logged and the disk is passed over, because the test below lets only NOSPACE
         // through.
         if (StepFailed(m, SnapshotErrorKind(err) == SNAPSHOT_NOSPACE || err == 0
                              ? 0
                              : SnapshotMakeError(SNAPSHOT_MASTERWRITE),
                        "unable to copy disks during shadow merge")) {
            return m->first;
         }
      }
      if (SnapshotErrorKind(err) == SNAPSHOT_NOSPACE) {
         /* The cache goes into the master disk itself: what lies between goes first. */
         err = FoldPendingLinks(info, shadow, dev, progress);
         if (err == 0) {
            RoamingVMProgressStep(progress, bytes);
            err = CombineWriteCache(m->function, info, shadow, dev, progress);
         }
         if (StepFailed(m, err == 0 ? 0 : SnapshotMakeError(SNAPSHOT_MASTERWRITE),
                        "unable to combine disks during shadow merge")) {
            return m->first;
         }
      }
      RoamingVMProgressAdd(progress, bytes);
   }
   // The read caches go last, in a loop of their own, since each is the parent of a write cache
   // that the loop above still had to read. A cache that is gone already counts as deleted.
   for (const std::string &dev : devices) {
      if (StepFailed(m, UnlinkDisk(info, GetString(c, "", dev + ".rcFileName")) == 0
                           ? 0
                           : SnapshotMakeError(SNAPSHOT_SHADOWWRITE),
                     "unable to delete read cache")) {
         return m->first;
      }
   }
   RoamingVMStepDone("delete-rc");
   return 0;
}

/* Every "roamingVM.*" entry of a dictionary read from text kept in the clear part again. */
void
KeepRoamingKeysClear(Dictionary *dict)
{
   // Collected first and set afterwards, so that the dictionary is not changed while it is being
   // iterated. The callback captures nothing, as it has to convert to a plain function pointer,
   // and reaches the list through data.
   std::vector<std::pair<std::string, std::string>> entries;
   Dictionary_Iterate(
      dict,
      [](const char *name, const char *value, int, void *data) {
         if (name != nullptr && IsClearKey(name)) {
            static_cast<std::vector<std::pair<std::string, std::string>> *>(data)->emplace_back(
               name, value == nullptr ? "" : value);
         }
      },
      &entries, false);
   for (const auto &e : entries) {
      Dictionary_SetStringPlainF(dict, e.second.c_str(), "%s", e.first.c_str());
   }
}

/*
 * A combine of the pending disks turns background sync off in the shadow
 * for the commit it runs, and keeps the session's own value beside it
 * (kHeldAbsent: the key was not set), so that the value survives a commit
 * cut short and finished later by a recovery sync.
 */
const char kBackgroundSync[] = "roamingVM.useBackgroundSync";
const char kHeldBackgroundSync[] = "roamingVM.heldBackgroundSync";
const char kHeldAbsent[] = "unset";

void
HoldBackgroundSync(const RoamCfg &c)
{
   // A value already held is left alone. After a run that was cut short, the present value is the
   // false set by that run, and holding it would lose the session's own. For example, an absent
   // key is held as "unset" the first time, and a second call keeps "unset".
   if (GetString(c, "", kHeldBackgroundSync).empty()) {
      std::string value = GetString(c, "", kBackgroundSync);
      SetString(c, value.empty() ? kHeldAbsent : value, kHeldBackgroundSync);
   }
   SetBool(c, false, kBackgroundSync);
}

/* Puts a held value back (nothing when none is held). */
void
RestoreBackgroundSync(const RoamCfg &c)
{
   std::string held = GetString(c, "", kHeldBackgroundSync);
   if (held.empty()) {
      return;
   }
   // An absent key is removed again rather than set to a default, so the configuration returns to
   // having no opinion and MergeDisks applies its own default of true.
   if (held == kHeldAbsent) {
      Unset(c, kBackgroundSync);
   } else {
      SetString(c, held, kBackgroundSync);
   }
   Unset(c, kHeldBackgroundSync);
}

/* The shadow configuration made into the master's again (for a commit). */
SnapshotError
EditUnshadow(RoamingVMInfo *info, Dictionary **master, SessionList *list, void *data)
{
   // data is the shadow loaded by Merge. It is only read: the new master text is built in a
   // separate dictionary, because Merge goes on using the shadow's cache names and then demotes
   // it.
   Shadow *shadow = static_cast<Shadow *>(data);
   std::vector<std::string> devices;
   SnapshotError err = ShadowDisks(info, &devices);
   if (err != 0) {
      return err;
   }
   /*
    * The rewritten text is the shadow's (in the VM process its own
    * configuration's); the master's present session list goes with it.
    */
   Dictionary *src = shadow->cfg.process ? Config_GetMainDict() : shadow->cfg.dict;
   if (src == nullptr) {
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   Dictionary *out = Dictionary_Create();
   char *text = nullptr;
   size_t length = 0;
   // The copy is made by writing the source to text and reading that back. Text does not carry the
   // keys, so when the source has a key safe its keys are copied too; if that fails the master is
   // not rewritten, which keeps an encrypted machine from being written without its encryption.
   if (!Dictionary_WriteToBuffer(src, false, &text, &length) ||
       !Dictionary_LoadFromBuffer(out, text, 0, false) ||
       (Dictionary_GetKeySafe(src) != nullptr && !Dictionary_CopyKeys(out, src))) {
      free(text);
      Dictionary_Destroy(out);
      return SnapshotMakeError(SNAPSHOT_MASTERWRITE);
   }
   memset(text, 0, length);
   free(text);
   KeepRoamingKeysClear(out);
   RoamCfg c{out, false};
   // These keys make a configuration a shadow. With roamingVM.shadow left in,
   // Snapshot_InitRoamingVMCache would take the master for a shadow and look for its parent.
   Unset(c, "roamingVM.shadow");
   Unset(c, "roamingVM.shadowLevel");
   Unset(c, "roamingVM.parent");
   Unset(c, "roamingVM.oldParent");
   Unset(c, "roamingVM.sessionID");
   // Only the copied entries go. EditMaster writes the list it read from the master under the
   // lock, so that the present sessions and not the shadow's old ones end up in the file.
   Dictionary_UnsetPrefix(out, "roamingVM.session.");
   for (const std::string &dev : devices) {
      std::string masterName = GetString(c, "", dev + ".masterFileName");
      std::string top = GetString(c, "", dev + ".fileName");
      /* The top of the master chain: a pending link when one holds the newest data. */
      std::string name = masterName;
      // With master directory /m and masterFileName disk.pqdk, a top of /m/disk.pqdk gives back
      // "disk.pqdk". A top of /m/disk-p.pqdk is a pending link: it lies in the master directory,
      // so its last part is enough and the configuration can be moved along with its disks. A top
      // elsewhere keeps its full path.
      if (!top.empty() && !SamePath(top, RoamingVMJoin(info->masterDir, masterName))) {
         char *dir = nullptr;
         File_SplitDirBase(top.c_str(), &dir, nullptr);
         name = SamePath(Take(dir), info->masterDir) ? RoamingVMBaseName(top) : top;
      }
      if (!name.empty()) {
         SetString(c, name, dev + ".fileName");
      }
      Unset(c, dev + ".masterFileName");
      Unset(c, dev + ".rcFileName");
      Unset(c, dev + ".wcFileName");
   }
   // The master must receive the session's own background setting and not the false that a combine
   // of pending disks set for its commit, nor the key that holds the value.
   RestoreBackgroundSync(c);
   /* The cache id and the last sync time stay the master's; EditMaster writes its list. */
   RoamCfg m{*master, false};
   // Taken from the master as just read, since another host may have changed them after the shadow
   // was made. Where the master has no value, what came from the shadow stays.
   for (const char *key : {"roamingVM.cacheId", "roamingVM.lastFullSynchTime"}) {
      std::string value = GetString(m, "", key);
      if (!value.empty()) {
         SetString(c, value, key);
      }
   }
   // EditMaster destroys whatever *master points to, so the old dictionary has to be destroyed
   // here and the new one handed over.
   Dictionary_Destroy(*master);
   *master = out;
   // The new dictionary has no session entries left, so WriteSessions has no old numbers to clear.
   list->storedCount = 0;
   return 0;
}

SnapshotError
Merge(RoamingVMInfo *info, int flags, RoamingVMProgress *progress)
{
   MergeState m{"RoamingVMShadowMerge", info->prevSessionSyncing, false, 0};
   if (m.recovery) {
      Log_Message("RoamingVM: recovery sync beginning.\n");
   }
   Shadow shadow;
   SnapshotError err = LoadShadow(info, (flags & MERGE_UNLOCKED) != 0, &shadow);
   if (err != 0) {
      return err;
   }
   bool unlocked = (flags & MERGE_UNLOCKED) != 0;
   std::vector<std::string> devices;
   // Disk caches exist from level 3 on, and their names can be read only when unlocked. Otherwise
   // the list stays empty and the merge handles the state files alone.
   if (unlocked && info->shadowLevel >= 3) {
      err = ShadowDisks(info, &devices);
      if (err != 0) {
         return err;
      }
   }
   std::vector<std::string> stateFiles =
      RoamingVMStateFiles(info, GetString(shadow.cfg, "nvram", "nvram"), true, true);

   if ((flags & MERGE_DATA) != 0) {
      uint64_t otherSize = RoamingVMListSize(info->shadowDir, stateFiles);
      RoamingVMLog(m.function, "other state size %llu bytes", (unsigned long long)otherSize);
      progress->total += otherSize;
      if (!devices.empty()) {
         err = MergeDisks(&m, info, &shadow, devices, progress);
         if (err != 0) {
            return err;
         }
      }
      // The state files follow the disks, and both come before the master configuration is
      // rewritten, so the master never names a disk state that has not arrived yet.
      if (StepFailed(&m, RoamingVMReplaceList(info->shadowDir, info->masterDir, stateFiles,
                                              progress),
                     "unable to copy files during shadow merge")) {
         return m.first;
      }
      RoamingVMLog(m.function, "cache merge complete");
   }

   // A partial commit keeps the session going. The merge deleted the caches, so new ones are made
   // on the present top of the chain, which may be a new pending link, and the shadow is written
   // with their names.
   if ((flags & MERGE_END_SESSION) == 0) {
      if (unlocked && info->shadowLevel >= 3) {
         err = CreateAllCaches(m.function, info, shadow.cfg, devices);
         if (StepFailed(&m, err == 0 ? 0 : SnapshotMakeError(SNAPSHOT_SHADOWWRITE),
                        "Failed to recreate disk caches")) {
            return m.first;
         }
      }
      err = WriteShadow(info, &shadow);
      if (StepFailed(&m, err == 0 ? 0 : SnapshotMakeError(SNAPSHOT_MASTERWRITE),
                     "unable to update shadow config file")) {
         return m.first;
      }
   } else {
      if ((flags & MERGE_COMMIT) != 0) {
         // If the rewrite fails in an ordinary merge, the function returns with the shadow still
         // at its level, so the commit can be run again. Demoting first would leave a master
         // without the session's configuration and nothing to repeat it from.
         err = EditMaster(m.function, info, EditUnshadow, &shadow);
         if (StepFailed(&m, err == 0 ? 0 : SnapshotMakeError(SNAPSHOT_MASTERWRITE),
                        "unable to rewrite master config file")) {
            return m.first;
         }
         RoamingVMStepDone("master-rewrite");
      }
      // A failure is only logged: in a commit the files have been copied by now, and in a discard
      // they are not wanted.
      if (!RoamingVMDeleteList(info->shadowDir, stateFiles)) {
         Log_Message("RoamingVM: failed to delete shadow files\n");
      }
      // Level 0 is what declares the shadow finished. The file stays, but BindShadow sees a level
      // below 3 and will not tie it to a session again.
      SetLong(shadow.cfg, 0, "roamingVM.shadowLevel");
      err = WriteShadow(info, &shadow);
      if (StepFailed(&m, err, "unable to demote shadow config file")) {
         return m.first;
      }
      info->shadowLevel = 0;
      RoamingVMStepDone("shadow-demote");
      // A commit has already used up the caches in MergeDisks, so only a discard deletes them
      // here. This comes after the demotion, so that no shadow at level 3 is left naming caches
      // that are gone. Failures do not fail the discard.
      if ((flags & MERGE_COMMIT) == 0) {
         std::vector<std::string> discard;
         if (unlocked && ShadowDisks(info, &discard) == 0) {
            for (const std::string &dev : discard) {
               if (UnlinkDisk(info, GetString(shadow.cfg, "", dev + ".wcFileName")) != 0) {
                  RoamingVMLog(m.function, "unable to discard write cache");
               }
               UnlinkDisk(info, GetString(shadow.cfg, "", dev + ".rcFileName"));
            }
         }
      }
   }
   if (m.recovery && m.failed) {
      Log_Message("RoamingVM: recovery sync failed.\n");
   }
   // A recovery sync reports success even when some of its steps failed, because they may be steps
   // the earlier run had finished; the log alone tells. The exceptions are the early returns
   // above, for a shadow or a disk list that cannot be read.
   return m.recovery ? 0 : m.first;
}

/* ---- Levels ---- */

SnapshotError
RemoveShadowFiles(RoamingVMInfo *info, const std::vector<std::string> &copied)
{
   // Cleans up after a failed ShadowConfig. Neither result is looked at, so that the caller
   // returns the error that led here.
   RoamingVMDeleteList(info->shadowDir, copied);
   File_Unlink(info->shadowPath.c_str());
   return 0;
}

SnapshotError
ShadowConfig(RoamingVMInfo *info)
{
   const char *function = "RoamingVMShadowConfig";
   Dictionary *master = nullptr;
   SnapshotError err = Load(info, info->masterPath, false, SNAPSHOT_MASTERCORRUPT, &master);
   if (err != 0) {
      return err;
   }
   bool unlocked = TryUnlock(info, master);
   // A locked master can be copied but its disks' names cannot be read, so the result is level 1,
   // and ShadowConfigFixPaths does the rest once there are keys. Unlocked, both steps happen here
   // and level 1 is skipped.
   int level = unlocked ? 2 : 1;
   // A newly made cache id is put into the master before the directory named after it is created,
   // so two hosts starting at once cannot settle on different ids: the second one fails with
   // CACHECONFLICT.
   if (!info->newCacheId.empty()) {
      err = EditMaster(function, info, EditStoreCacheId, nullptr);
      if (err != 0) {
         Dictionary_Destroy(master);
         return err;
      }
      RoamCfg mc{master, false};
      // This dictionary was loaded before the edit and does not have the id yet; without this line
      // the shadow written from it would lack it. Clearing newCacheId then marks it as stored.
      SetString(mc, info->newCacheId, "roamingVM.cacheId");
      info->newCacheId.clear();
   }
   if (!File_CreateDirHierarchy(info->shadowDir.c_str())) {
      RoamingVMLog(function, "failed to create shadow directory %s", info->shadowDir.c_str());
      Dictionary_Destroy(master);
      return SnapshotMakeError(SNAPSHOT_SHADOWWRITE);
   }
   RoamCfg c{master, false};
   SetBool(c, true, "roamingVM.shadow");
   SetLong(c, level, "roamingVM.shadowLevel");
   SetString(c, info->masterPath, "roamingVM.parent");
   // The list of sessions belongs to the master alone. A copy in the shadow would go out of date
   // with the first change by another host.
   Dictionary_UnsetPrefix(master, "roamingVM.session.");
   if (unlocked) {
      std::vector<std::string> devices;
      err = ListDisks(info, info->masterPath, false, &devices);
      if (err != 0) {
         RoamingVMLog(function, "Failed to point disks to parent");
         Dictionary_Destroy(master);
         return SnapshotMakeError(SNAPSHOT_MASTERCORRUPT);
      }
      PointDisksAtMaster(info, c, devices, false);
   }
   // The loaded master, changed in memory, is written under the shadow's path; the master's own
   // file is not touched by this.
   bool written = Dictionary_Write(master, info->shadowPath.c_str());
   Dictionary_Destroy(master);
   if (!written) {
      RoamingVMLog(function, "Unable to create shadow config file");
      File_Unlink(info->shadowPath.c_str());
      return SnapshotMakeError(SNAPSHOT_SHADOWWRITE);
   }
   std::vector<std::string> policy = RoamingVMStateFiles(info, "", false, true);
   err = RoamingVMCopyList(info->masterDir, info->shadowDir, policy, false, nullptr);
   if (err != 0) {
      RoamingVMLog(function, "unable to copy files during VM shadow create");
      RemoveShadowFiles(info, policy);
      return err;
   }
   // Set only when the configuration and the policy files are both in place. On every earlier
   // return the record stays at level 0 and the step can be tried again.
   info->shadowLevel = level;
   return 0;
}

SnapshotError
ShadowConfigFixPaths(RoamingVMInfo *info)
{
   const char *function = "RoamingVMShadowConfigFixPaths";
   Shadow shadow;
   SnapshotError err = LoadShadow(info, true, &shadow);
   if (err != 0) {
      return err;
   }
   std::vector<std::string> devices;
   // The device names come from the master, while the file names are read from the shadow. At
   // level 1 those are still the master's own, hence the false below, which saves them as
   // masterFileName.
   if (ListDisks(info, info->masterPath, false, &devices) != 0) {
      RoamingVMLog(function, "Failed to point disks to parent");
      return SnapshotMakeError(SNAPSHOT_MASTERCORRUPT);
   }
   PointDisksAtMaster(info, shadow.cfg, devices, false);
   SetLong(shadow.cfg, 2, "roamingVM.shadowLevel");
   err = WriteShadow(info, &shadow);
   if (err != 0) {
      RoamingVMLog(function, "Unable to create shadow config file");
      return err;
   }
   info->shadowLevel = 2;
   return 0;
}

SnapshotError
ShadowDisksStep(RoamingVMInfo *info)
{
   const char *function = "RoamingVMShadowDisks";
   // Remembers whether this call put the session into the master's list, so that a failure takes
   // back only what it added itself.
   bool added = false;
   if (info->sessionIndex < 0) {
      info->sessionId = Take(UUID_CreateRandom());
      // The session is announced before any cache is made. Another host that binds meanwhile sees
      // it and stays away, instead of both starting to work on the same master.
      SnapshotError err = EditMaster(function, info, EditAddOurs, nullptr);
      if (err != 0) {
         return err;
      }
      added = true;
   }
   Shadow shadow;
   SnapshotError err = LoadShadow(info, true, &shadow);
   std::vector<std::string> devices;
   if (err == 0) {
      err = ShadowDisks(info, &devices);
   }
   // The caches are created as children of these links, so locks left by ended processes are
   // cleared from the whole chain first.
   if (err == 0 && ReleaseDiskLocks(info, shadow.cfg, devices) != 0) {
      RoamingVMLog(function, "Failed to unlock disks.");
      err = SnapshotMakeError(SNAPSHOT_SHADOWWRITE);
   }
   if (err == 0) {
      err = CreateAllCaches(function, info, shadow.cfg, devices);
      if (err != 0) {
         RoamingVMLog(function, "Failed to create disk caches");
         err = SnapshotMakeError(SNAPSHOT_SHADOWWRITE);
      }
   }
   if (err == 0) {
      // Level, session id and the cache names set by CreateAllCaches reach the file in one write,
      // so a shadow at level 3 has all of them. The session id is what lets IsOurs find the entry
      // again when the machine is next opened.
      SetLong(shadow.cfg, 3, "roamingVM.shadowLevel");
      SetString(shadow.cfg, info->sessionId, "roamingVM.sessionID");
      err = WriteShadow(info, &shadow);
   }
   if (err != 0) {
      if (added) {
         // Its result is ignored: the error from the failed step matters more to the caller. The
         // null data means no sync time is stored, as nothing was synchronized.
         EditMaster(function, info, EditRemoveOurs, nullptr);
      }
      return err;
   }
   info->shadowLevel = 3;
   return 0;
}

SnapshotError
ShadowEverything(RoamingVMInfo *info, RoamingVMProgress *progress)
{
   const char *function = "RoamingVMShadowEverything";
   Shadow shadow;
   SnapshotError err = LoadShadow(info, false, &shadow);
   if (err != 0) {
      return err;
   }
   // The policy files are left out of this list since ShadowConfig has copied them already; a
   // merge asks for both kinds.
   std::vector<std::string> files =
      RoamingVMStateFiles(info, GetString(shadow.cfg, "nvram", "nvram"), true, false);
   progress->total += RoamingVMListSize(info->masterDir, files);
   err = RoamingVMCopyList(info->masterDir, info->shadowDir, files, false, progress);
   if (err == 0) {
      // Level 4 promises that all state files are in the shadow, so it is written only after the
      // copying. On failure the files are removed again and the machine stays at level 3.
      SetLong(shadow.cfg, 4, "roamingVM.shadowLevel");
      err = WriteShadow(info, &shadow);
   }
   if (err != 0) {
      RoamingVMLog(function, "unable to copy files during VM shadow update");
      RoamingVMDeleteList(info->shadowDir, files);
      return err;
   }
   info->shadowLevel = 4;
   return 0;
}

/* RoamingVMUpdateMasterPath: the shadow's parent must be where the master now is. */
SnapshotError
UpdateMasterPath(RoamingVMInfo *info)
{
   const char *function = "RoamingVMUpdateMasterPath";
   if (info->masterPathChecked || info->shadowLevel < 1) {
      // Without a shadow there is no parent to compare, so the question is settled as well. A true
      // value is never turned back here.
      info->masterPathChecked = info->masterPathChecked || info->shadowLevel < 1;
      return 0;
   }
   Shadow shadow;
   SnapshotError err = LoadShadow(info, false, &shadow);
   if (err != 0) {
      return err;
   }
   std::string parent = GetString(shadow.cfg, "", "roamingVM.parent");
   std::string oldParent = GetString(shadow.cfg, "", "roamingVM.oldParent");
   // The parent alone is not enough: after a deferred fix it already names the new place while the
   // disks still point to the old one. A stored oldParent is the sign that this work is
   // outstanding.
   if (oldParent.empty() && strcasecmp(parent.c_str(), info->masterPath.c_str()) == 0) {
      info->masterPathChecked = true;
      return 0;
   }
   // The process is running on paths it has already read, so a mismatch is refused rather than
   // repaired underneath it.
   if (info->processConfig) {
      RoamingVMLog(function, "Master mount point mismatch");
      return SnapshotMakeError(SNAPSHOT_SHADOWCORRUPT);
   }
   SetString(shadow.cfg, info->masterPath, "roamingVM.parent");
   bool deferred = false;
   if (shadow.unlocked) {
      Unset(shadow.cfg, "roamingVM.oldParent");
      std::vector<std::string> devices;
      // Below level 2 the disks still carry the master's own names, which do not depend on where
      // the master lies, so there is nothing to repoint.
      if (info->shadowLevel >= 2) {
         if (ShadowDisks(info, &devices) != 0) {
            RoamingVMLog(function, "Failed to repoint disks to parent");
            return SnapshotMakeError(SNAPSHOT_MASTERCORRUPT);
         }
         PointDisksAtMaster(info, shadow.cfg, devices, true);
      }
   } else {
      // Only the first old place is kept. If the master moves from /a to /b and then to /c while
      // locked, parent becomes /c and oldParent stays /a.
      if (oldParent.empty()) {
         SetString(shadow.cfg, parent, "roamingVM.oldParent");
      }
      RoamingVMLog(function, "Deferring mount point fix on locked VM");
      deferred = true;
   }
   err = WriteShadow(info, &shadow);
   if (err != 0) {
      RoamingVMLog(function, "Unable to update shadow config file");
      return err;
   }
   // After a deferral this stays false, so Snapshot_GetRoamingVMShadowLevel reports at most 1, and
   // the call made from Snapshot_UnlockRoamingVM tries again with the keys.
   info->masterPathChecked = !deferred;
   return 0;
}

/* RoamingVMBindShadow. */
SnapshotError
BindShadow(RoamingVMInfo *info)
{
   const char *function = "RoamingVMBindShadow";
   Classification k;
   SnapshotError err = ReadClassification(function, info, &k);
   if (err != 0) {
      return err;
   }
   // Other hosts' sessions are looked at before our own, and a half-finished sync before an idle
   // session, since its message sends the user to the one host that can finish it.
   if (k.others == 2) {
      Log_Message("This VM has an existing session on another host which has partially "
                  "synchronized.  To avoid corruption of this VM, you must return to that host "
                  "and finish the synchronization there.\n");
      return SnapshotMakeError(SNAPSHOT_SYNCINPROGRESS);
   }
   if (k.others == 1) {
      Log_Message("This VM cannot be used because it has an existing session.\n");
      return SnapshotMakeError(SNAPSHOT_SESSCONFLICT);
   }
   if (info->shadowLevel < 3) {
      if (k.index >= 0 && k.oursSyncing) {
         /* A commit that stopped after demoting its shadow: only its list entry is left. */
         RoamingVMLog(function, "previous syncing session is fully complete.");
         // The address of k merely serves as the non-null flag that has the sync time stored: the
         // data did arrive, only the last step of the commit was missing.
         err = EditMaster(function, info, EditRemoveOurs, &k);
         if (err != 0) {
            return err;
         }
      }
      info->sessionIndex = -1;
      return 0;
   }
   // A shadow at level 3 or more holds unsaved work of a session the master no longer lists. It is
   // reported as a conflict rather than merged into a master that may have moved on.
   if (k.index < 0) {
      RoamingVMLog(function, "existing shadow not mapped.");
      return SnapshotMakeError(SNAPSHOT_CACHECONFLICT);
   }
   info->sessionIndex = k.index;
   // Makes the next Merge a recovery sync, which tolerates steps that were done before the earlier
   // one stopped.
   info->prevSessionSyncing = k.oursSyncing;
   return 0;
}

std::string
StripSpace(const std::string &s)
{
   std::string r;
   for (char ch : s) {
      // isspace is undefined for negative values other than EOF, hence the cast for characters
      // above 127. The stripped id becomes a directory name: "5a 0f 11" turns into "5a0f11".
      if (!isspace((unsigned char)ch)) {
         r += ch;
      }
   }
   return r;
}

bool
IsRoaming(Dictionary *dict)
{
   return Dictionary_GetBoolPlainF(dict, false, "roamingVM.enabled") ||
          Preference_GetBoolValue("roamingVM.forceOn", false);
}

SnapshotError
Fail(const char *function, SnapshotError err)
{
   RoamingVMLog(function, "failure: %d.", (int)SnapshotErrorKind(err));
   return err;
}

}  // namespace

/* ---- Interface ---- */

char *
Snapshot_GetRoamingVMCacheDir(void)
{
   // The caller frees the result, whichever way it was made. A preference that is present but
   // empty counts as not set.
   char *pref = Preference_GetStringDup("pref.roamingVM.cacheDir", nullptr);
   if (pref != nullptr && *pref != '\0') {
      return pref;
   }
   free(pref);
   return W32Util_GetAppDataPathWith("Roaming VM cache");
}

bool
Snapshot_IsRoamingVM(const char *configPath)
{
   char *full = configPath == nullptr ? nullptr : File_FullPath(configPath);
   if (full == nullptr) {
      RoamingVMLog("Snapshot_IsRoamingVM", "File_FullPath failed on %s",
                   configPath == nullptr ? "(null)" : configPath);
      return false;
   }
   Dictionary *dict = Dictionary_Create();
   // Any failure, including a configuration that cannot be loaded, gives false. The forced
   // preference therefore applies only to files that do load.
   bool roaming = Dictionary_Load(dict, full, 0) && IsRoaming(dict);
   Dictionary_Destroy(dict);
   free(full);
   return roaming;
}

// There are three outcomes: an error; 0 with *out null, for a machine that is not roaming or whose
// file cannot be loaded; and 0 with a record, which the caller releases with
// Snapshot_FreeRoamingVMInfo. Callers must therefore test the pointer as well as the error.
SnapshotError
Snapshot_InitRoamingVMCache(const char *configPath, bool processConfig, RoamingVMInfo **out)
{
   const char *function = "Snapshot_InitRoamingVMCache";
   *out = nullptr;
   std::string full = configPath == nullptr ? "" : Take(File_FullPath(configPath));
   if (full.empty()) {
      RoamingVMLog(function, "File_FullPath failed on %s", configPath == nullptr ? "(null)" : configPath);
      return SnapshotMakeFileIOError(FILEIO_ERROR);
   }
   Dictionary *given = Dictionary_Create();
   if (!Dictionary_Load(given, full.c_str(), 0) || !IsRoaming(given)) {
      Dictionary_Destroy(given);
      return 0;
   }
   RoamCfg g{given, false};
   // The caller may name either the master or the shadow. A shadow leads to its master through
   // roamingVM.parent, and everything else is then worked out from the master, so both ways give
   // the same record.
   std::string masterPath = GetBool(g, false, "roamingVM.shadow")
                               ? GetString(g, "", "roamingVM.parent")
                               : full;
   Dictionary_Destroy(given);
   if (masterPath.empty()) {
      RoamingVMLog(function, "unable to compute master config path.");
      return SnapshotMakeError(SNAPSHOT_MASTERCORRUPT);
   }

   RoamingVMInfo *info = new RoamingVMInfo();
   info->processConfig = processConfig;
   info->sessionIndex = -1;
   info->masterPath = masterPath;
   if (!KeyLocator_AllocState(nullptr, nullptr, &info->keyRing)) {
      delete info;
      return SnapshotMakeError(SNAPSHOT_MEM);
   }
   KeyLocator_EnableCache(info->keyRing);
   const char *host = Hostinfo_NameGet();
   if (host == nullptr) {
      RoamingVMLog(function, "Unable to get host name.");
   }
   info->hostName = host == nullptr ? "" : host;
   info->cacheRoot = Take(Snapshot_GetRoamingVMCacheDir());

   SnapshotError err = 0;
   Dictionary *master = nullptr;
   if (!File_PathExists(masterPath.c_str())) {
      err = SnapshotMakeError(SNAPSHOT_MASTERMISSING);
   } else if ((err = Load(info, masterPath, false, SNAPSHOT_MASTERCORRUPT, &master)) != 0) {
      RoamingVMLog(function, "could not load master config file.");
   }
   if (err == 0) {
      std::string cacheId = StripSpace(GetString(RoamCfg{master, false}, "", "roamingVM.cacheId"));
      Dictionary_Destroy(master);
      // The new id lives only in the record for now. ShadowConfig stores it in the master when a
      // shadow is really made, so merely opening a machine does not change its configuration.
      if (cacheId.empty()) {
         info->newCacheId = StripSpace(Take(UUID_CreateRandom()));
         cacheId = info->newCacheId;
      }
      if (cacheId.empty() || info->cacheRoot.empty()) {
         RoamingVMLog(function, "could not compute shadow directory.");
         err = SnapshotMakeError(SNAPSHOT_MASTERCORRUPT);
      } else {
         char *dir = nullptr;
         char *base = nullptr;
         File_SplitDirBase(masterPath.c_str(), &dir, &base);
         info->masterDir = Take(dir);
         info->cfgName = Take(base);
         info->shadowDir = RoamingVMJoin(info->cacheRoot, cacheId);
         // The shadow has the same file name as the master and lies in a directory named after the
         // cache id: master /m/vm.cfg with id 5a0f gives vm.cfg in the directory 5a0f under the
         // cache root.
         info->shadowPath = RoamingVMJoin(info->shadowDir, info->cfgName);
      }
   }
   if (err == 0) {
      Shadow shadow;
      // A shadow that does not load is no error at this point, because a machine without one is
      // the normal start; level and session id then keep the values they had. In the VM process
      // they come from the running configuration.
      if (processConfig || LoadShadow(info, false, &shadow) == 0) {
         if (processConfig) {
            shadow.cfg.process = true;
         }
         info->shadowLevel = GetLong(shadow.cfg, 0, "roamingVM.shadowLevel");
         info->sessionId = GetString(shadow.cfg, "", "roamingVM.sessionID");
      }
      // The steps in this code write levels 0 to 4 only; anything else means a damaged shadow.
      if (info->shadowLevel < 0 || info->shadowLevel >= 5) {
         RoamingVMLog(function, "invalid shadow.");
         err = SnapshotMakeError(SNAPSHOT_SHADOWCORRUPT);
      }
   }
   if (err == 0) {
      err = BindShadow(info);
      if (err != 0) {
         RoamingVMLog(function, "error binding to shadow: %s.", Snapshot_ErrorText(err));
      }
   }
   if (err == 0) {
      // The path given must be one of the two just worked out. A shadow that was copied elsewhere
      // leads to a master whose cache directory is a different one, and working on it would change
      // the wrong files.
      if (SamePath(full, info->masterPath) || SamePath(full, info->shadowPath)) {
         Log_Message("Roaming VM init: master '%s'\n", info->masterPath.c_str());
         Log_Message("Roaming VM init: shadow '%s'\n", info->shadowPath.c_str());
      } else {
         RoamingVMLog(function, "invalid config path. Called on shadow config file with a parent "
                                "that did not point back to this shadow.");
         err = SnapshotMakeError(SNAPSHOT_INVAL);
      }
   }
   if (err != 0) {
      Snapshot_FreeRoamingVMInfo(info);
      return err;
   }
   *out = info;
   return 0;
}

void
Snapshot_FreeRoamingVMInfo(RoamingVMInfo *info)
{
   // Takes null, so cleanup code need not test. The record owns both the key ring and the key
   // cache, which go with it.
   if (info == nullptr) {
      return;
   }
   KeyLocator_FreeState(info->keyRing);
   KeySafeUserRing_Destroy(info->keyCache);
   delete info;
}

char *
Snapshot_GetRoamingVMMasterPath(const RoamingVMInfo *info)
{
   return MEM_STRDUP_OR_DIE(info->masterPath.c_str());
}

char *
Snapshot_GetRoamingVMCachePath(const RoamingVMInfo *info)
{
   return MEM_STRDUP_OR_DIE(info->shadowPath.c_str());
}

int
Snapshot_GetRoamingVMShadowLevel(const RoamingVMInfo *info)
{
   // Until the master's place has been checked, the disk paths of level 2 and up cannot be relied
   // on, so such a shadow is reported as 1: a stored level 4 reads as 1 before the check and as 4
   // after it. Levels 0 and 1 are reported as they are.
   return info->shadowLevel >= 2 && !info->masterPathChecked ? 1 : info->shadowLevel;
}

bool
Snapshot_RoamingVMNeedsRecovery(const RoamingVMInfo *info)
{
   return info->prevSessionSyncing;
}

SnapshotError
Snapshot_ValidateRoamingVMSessions(RoamingVMInfo *info)
{
   const char *function = "Snapshot_ValidateRoamingVMSessions";
   if (info->shadowLevel < 3) {
      return 0;
   }
   if (info->sessionIndex < 0) {
      RoamingVMLog(function, "invalid cache, no session index.");
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   Classification k;
   SnapshotError err = ReadClassification(function, info, &k);
   if (err != 0) {
      RoamingVMLog(function, "error classifying sessions: %s", Snapshot_ErrorText(err));
      return err;
   }
   // Passes only when our entry is there, at the place remembered, and no other host has one. A
   // session that another host removed or displaced is found here, before a commit touches the
   // master.
   if (k.index != info->sessionIndex || k.others != 0) {
      RoamingVMLog(function, "failed validation of current roaming VM session.");
      return SnapshotMakeError(SNAPSHOT_SESSIONLOST);
   }
   return 0;
}

/*
 * A managed machine's policy layer works on the shadow configuration once
 * one exists: it is primed with it (again, when another file was primed),
 * and a resources directory beside the master moves to the shadow
 * directory, where the primed machine looks for it.
 */
namespace {

SnapshotError
PrimePolicyLayer(RoamingVMInfo *info)
{
   const char *function = "Snapshot_SessionShadow";
   if (info->shadowLevel < 1 || !PolicyPath_IsManagedVMFile(info->masterPath.c_str())) {
      return 0;
   }
   char *primed = nullptr;
   if (!PolicyPath_Get(POLICYPATH_CONFIG, &primed)) {
      RoamingVMLog(function, "unable to get primed config file.");
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   // The primed path is compared with the comparable form of the shadow's. When that cannot be
   // worked out, the paths count as different and the layer is primed again, which costs time but
   // is not wrong.
   char *shadow = File_GetComparablePath(info->shadowPath.c_str());
   bool same = shadow != nullptr && strcmp(primed, shadow) == 0;
   free(primed);
   free(shadow);
   if (!same && !PolicyPath_Init(info->shadowPath.c_str())) {
      RoamingVMLog(function, "unable to reprime Jexa library.");
      return SnapshotMakeError(SNAPSHOT_SHADOWCORRUPT);
   }
   char *resources = nullptr;
   if (!PolicyPath_Get(POLICYPATH_RESOURCE_DIR, &resources)) {
      RoamingVMLog(function, "unable to get primed resources directory.");
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   std::string target = resources;
   free(resources);
   // A trailing separator is removed so that the base name is not empty: from "/c/resources/" the
   // name looked for in the master directory is "resources".
   while (!target.empty() && (target.back() == '/' || target.back() == '\\')) {
      target.pop_back();
   }
   std::string inMaster = RoamingVMJoin(info->masterDir, RoamingVMBaseName(target));
   // Moves only when the master has the directory and the target does not exist, so resources
   // already in the shadow are not overwritten and a second call does nothing. A failed move is
   // logged and the session goes on.
   if (File_IsDir(inMaster.c_str()) && !File_PathExists(target.c_str()) &&
       !File_Move(inMaster.c_str(), target.c_str())) {
      RoamingVMLog(function, "unable to move the resources directory %s to %s.",
                   inMaster.c_str(), target.c_str());
   }
   return 0;
}

}  // namespace

SnapshotError
Snapshot_SessionShadow(RoamingVMInfo *info, int level, RoamingVMProgressFunc callback, void *data)
{
   RoamingVMProgress progress;
   RoamingVMProgressInit(&progress, callback, data);
   // Comes first because the steps below build disk paths from where the master now is.
   SnapshotError err = UpdateMasterPath(info);
   // Every step raises info->shadowLevel itself and the next test reads it, so one call can climb
   // several levels. From 0 to 4 with keys the levels are 2, 3, 4; without keys the climb reaches
   // 1 and ShadowConfigFixPaths ends it with a CRYPTO error. A level lower than the present one
   // changes nothing, and after a failure the levels reached are kept.
   if (err == 0 && info->shadowLevel == 0 && level > 0) {
      err = ShadowConfig(info);
   }
   if (err == 0 && info->shadowLevel == 1 && level > 1) {
      err = ShadowConfigFixPaths(info);
      info->masterPathChecked = info->masterPathChecked || err == 0;
   }
   if (err == 0 && info->shadowLevel == 2 && level >= 3) {
      err = ShadowDisksStep(info);
   }
   if (err == 0 && info->shadowLevel == 3 && level >= 4) {
      err = ShadowEverything(info, &progress);
   }
   if (err == 0 && info->shadowLevel >= 2) {
      info->masterPathChecked = true;
   }
   if (err == 0) {
      err = PrimePolicyLayer(info);
   }
   return err;
}

SnapshotError
Snapshot_SessionCommit(RoamingVMInfo *info, RoamingVMProgressFunc callback, void *data)
{
   const char *function = "Snapshot_SessionCommit";
   RoamingVMProgress progress;
   RoamingVMProgressInit(&progress, callback, data);
   SnapshotError err = Snapshot_ValidateRoamingVMSessions(info);
   if (err != 0) {
      RoamingVMLog(function, "failed to validate current session: %s (%d)",
                   Snapshot_ErrorText(err), (int)SnapshotErrorKind(err));
      return err;
   }
   // Read before the merge, which sets the level to 0; asking afterwards would leave the session
   // in the master's list.
   bool session = info->shadowLevel >= 3;
   if (session) {
      // Must be in the master before any data is changed. If this host stops halfway, other hosts
      // then refuse the machine, and this one finds its mark in BindShadow and runs a recovery
      // sync.
      err = MarkSyncing(info, true);
      if (err != 0) {
         return err;
      }
      RoamingVMStepDone("mark-syncing");
   }
   // Loaded only to learn whether the keys open the shadow. Without them the commit still brings
   // back the state files but leaves the disks alone.
   Shadow probe;
   bool unlocked = LoadShadow(info, false, &probe) == 0 && probe.unlocked;
   err = Merge(info, MERGE_DATA | MERGE_END_SESSION | MERGE_COMMIT |
                        (unlocked ? MERGE_UNLOCKED : 0),
               &progress);
   if (err != 0) {
      RoamingVMLog(function, "session merge failed: %s (%d)", Snapshot_ErrorText(err),
                   (int)SnapshotErrorKind(err));
      return err;
   }
   RoamingVMLog(function, "marking session %sdata sync as complete",
                info->prevSessionSyncing ? "recovery " : "");
   info->prevSessionSyncing = false;
   if (session) {
      // Last of all, when the master is complete and the shadow demoted. If this write fails, the
      // entry stays marked as syncing, and BindShadow removes it the next time. The progress
      // pointer only asks for the sync time to be stored.
      err = EditMaster(function, info, EditRemoveOurs, &progress);
      if (err != 0) {
         RoamingVMLog(function, "Failed to refresh master config file");
         return err;
      }
      RoamingVMStepDone("session-removed");
   }
   return 0;
}

SnapshotError
Snapshot_SessionCommitPartial(RoamingVMInfo *info, bool unlocked, RoamingVMProgressFunc callback,
                              void *data)
{
   const char *function = "Snapshot_SessionCommitPartial";
   RoamingVMProgress progress;
   RoamingVMProgressInit(&progress, callback, data);
   // Level 3 means a session with caches to merge. The other case is a locked shadow whose master
   // path is not settled yet: it may still bring back its state files, for which no disk name is
   // needed.
   bool ready = info->shadowLevel >= 3 ||
                (!unlocked && info->shadowLevel >= 1 && !info->masterPathChecked);
   if (!ready) {
      RoamingVMLog(function, "roaming VM not ready");
      return Fail(function, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotError err = 0;
   // A locked partial commit does not touch the disks, so it neither marks the session as syncing
   // nor clears a mark afterwards.
   if (unlocked) {
      err = MarkSyncing(info, true);
      if (err != 0) {
         return Fail(function, err);
      }
   }
   err = Merge(info, MERGE_DATA | (unlocked ? MERGE_UNLOCKED : 0), &progress);
   if (err == 0 && unlocked) {
      err = EditMaster(function, info, EditClearSyncingAndTime, nullptr);
   }
   // A failed unlocked merge leaves the mark in the master, so the record is told as well, and the
   // next merge with this same record becomes a recovery sync without the machine being opened
   // again. Success clears it.
   info->prevSessionSyncing = err != 0 && unlocked;
   return err == 0 ? 0 : Fail(function, err);
}

SnapshotError
Snapshot_SessionDiscard(RoamingVMInfo *info)
{
   const char *function = "Snapshot_SessionDiscard";
   SnapshotError err = Snapshot_ValidateRoamingVMSessions(info);
   if (err != 0) {
      RoamingVMLog(function, "failed to validate current session: %s (%d)",
                   Snapshot_ErrorText(err), (int)SnapshotErrorKind(err));
      return err;
   }
   bool session = info->shadowLevel >= 3;
   Shadow probe;
   bool unlocked = LoadShadow(info, false, &probe) == 0 && probe.unlocked;
   RoamingVMProgress progress;
   RoamingVMProgressInit(&progress, nullptr, nullptr);
   // With neither MERGE_DATA nor MERGE_COMMIT the master's disks, state files and settings stay as
   // they are, so no syncing mark is needed: a discard cut short leaves nothing half merged.
   err = Merge(info, MERGE_END_SESSION | (unlocked ? MERGE_UNLOCKED : 0), &progress);
   if (err == 0 && session) {
      // Null data: the session is removed without a new sync time, because nothing was brought
      // back.
      err = EditMaster(function, info, EditRemoveOurs, nullptr);
   }
   return err;
}

SnapshotError
Snapshot_CombinePendingDisks(RoamingVMInfo *info, RoamingVMProgressFunc callback, void *data)
{
   const char *function = "Snapshot_CombinePendingDisks";
   Shadow shadow;
   SnapshotError err = LoadShadow(info, false, &shadow);
   if (err != 0) {
      return err;
   }
   // Written to the shadow before the climb and the commit, because both load the shadow file
   // again for themselves. With background sync off, MergeDisks folds all pending links and puts
   // the write caches straight into the master disks.
   HoldBackgroundSync(shadow.cfg);
   if (WriteShadow(info, &shadow) != 0) {
      RoamingVMLog(function, "Unable to update background sync while combining pending disks.");
      return SnapshotMakeError(SNAPSHOT_SHADOWWRITE);
   }
   // The commit merges disks only from level 3 on, so a machine without a session gets one here
   // just to have its pending links folded.
   err = Snapshot_SessionShadow(info, 4, callback, data);
   if (err != 0) {
      RoamingVMLog(function, "Unable to increase shadow level while combining pending disks.");
   } else {
      /* The commit's own failure is this call's failure too. */
      err = Snapshot_SessionCommit(info, callback, data);
   }
   Shadow after;
   // Runs after a failure too, so that the setting does not stay off. The shadow is loaded again
   // because the steps above have rewritten it; the comma makes the restore happen before the
   // write whose result is tested.
   if (LoadShadow(info, false, &after) != 0 ||
       (RestoreBackgroundSync(after.cfg), WriteShadow(info, &after) != 0)) {
      RoamingVMLog(function, "Unable to restore background sync in shadow config file while "
                             "combining pending disks.");
      // The failure of the real work is reported ahead of the failure to restore the setting. In
      // the latter case the held value is still in the shadow and can be put back later.
      return err != 0 ? err : SnapshotMakeError(SNAPSHOT_SHADOWWRITE);
   }
   return err;
}

SnapshotError
Snapshot_DiscardAndCreateNewCaches(RoamingVMInfo *info)
{
   const char *function = "Snapshot_DiscardAndCreateNewCaches";
   Shadow shadow;
   SnapshotError err = LoadShadow(info, true, &shadow);
   std::vector<std::string> devices;
   if (err == 0) {
      err = ShadowDisks(info, &devices);
   }
   if (err != 0) {
      return SnapshotMakeError(SNAPSHOT_SHADOWWRITE);
   }
   for (const std::string &dev : devices) {
      // The write cache goes first, being the child of the read cache; the other order would for a
      // moment leave a cache without its parent. The session itself and its place in the master's
      // list are kept.
      if (UnlinkDisk(info, GetString(shadow.cfg, "", dev + ".wcFileName")) != 0) {
         RoamingVMLog(function, "unable to discard write cache,");
         return SnapshotMakeError(SNAPSHOT_SHADOWWRITE);
      }
      if (UnlinkDisk(info, GetString(shadow.cfg, "", dev + ".rcFileName")) != 0) {
         RoamingVMLog(function, "unable to delete read cache.");
         return SnapshotMakeError(SNAPSHOT_SHADOWWRITE);
      }
   }
   // Since the old files are gone, CreateCaches makes both anew on the present top of the master
   // chain. Their names are set again and written in one go for all disks.
   if (CreateAllCaches(function, info, shadow.cfg, devices) != 0 ||
       WriteShadow(info, &shadow) != 0) {
      RoamingVMLog(function, "Failed to create disk caches.");
      return SnapshotMakeError(SNAPSHOT_SHADOWWRITE);
   }
   return 0;
}

SnapshotError
Snapshot_SessionCommitPolicyFiles(const char *configPath)
{
   const char *function = "Snapshot_SessionCommitPolicyFiles";
   RoamingVMInfo *info = nullptr;
   SnapshotError err = Snapshot_InitRoamingVMCache(configPath, false, &info);
   // A null record with no error means the machine is not roaming, and then there is nothing to
   // copy and 0 is returned.
   if (err != 0 || info == nullptr) {
      if (err != 0) {
         RoamingVMLog(function, "error opening roaming VM: %d.", (int)SnapshotErrorKind(err));
      }
      return err;
   }
   std::vector<std::string> policy = RoamingVMStateFiles(info, "", false, true);
   // The same list that ShadowConfig copied outwards, now from the shadow back to the master. The
   // session list is not touched.
   err = RoamingVMCopyList(info->shadowDir, info->masterDir, policy, true, nullptr);
   if (err != 0) {
      RoamingVMLog(function, "error copying files: %d.", (int)SnapshotErrorKind(err));
   }
   Snapshot_FreeRoamingVMInfo(info);
   return err;
}

SnapshotError
Snapshot_UnlockRoamingVM(RoamingVMInfo *info, KeyLocatorState *keyRing, KeySafeUserRing *keyCache)
{
   const char *function = "Snapshot_UnlockRoamingVM";
   if (keyRing != nullptr && KeyLocator_CopyCache(keyRing, info->keyRing) != 0) {
      RoamingVMLog(function, "unable to import keys");
      return SnapshotMakeError(SNAPSHOT_CRYPTO);
   }
   // A null keyCache is allowed and leaves the record without one. The old cache is destroyed only
   // after the clone has succeeded, so a failure keeps the record as it was in that respect.
   KeySafeUserRing *copy = nullptr;
   if (keyCache != nullptr && KeySafeUserRing_Clone(keyCache, &copy) != 0) {
      RoamingVMLog(function, "unable to clone keyring");
      return SnapshotMakeError(SNAPSHOT_CRYPTO);
   }
   KeySafeUserRing_Destroy(info->keyCache);
   info->keyCache = copy;
   // With the keys in place, a repointing of the disks that was put off while the machine was
   // locked can now be done; its error becomes this call's result.
   return info->shadowLevel >= 1 ? UpdateMasterPath(info) : 0;
}
