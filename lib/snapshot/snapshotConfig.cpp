/*
 * snapshotConfig.cpp --
 *
 *    The configuration record of one virtual machine (snapshot/snapshotInt.h):
 *    its ".qor" configuration and "<base>.pqsd" snapshot database read
 *    through descriptors that stay open, and so locked, until the record
 *    is freed; the typed accessors over both dictionaries; the tree, the
 *    rolling tiers and the current state's disks read from them.
 *
 *    Lock modes: 0 reads without a lock (the database opened only when it
 *    exists); 1 reads under a shared lock of the database; 2 opens both
 *    files read-write under an exclusive lock, so that a second writer of
 *    the same virtual machine fails at the open.
 */
#include "snapshot/snapshotInt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "config/config.h"
#include "config/preference.h"
#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "file/filePathUtil.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platFile.h"
#include "user/msg.h"
#include "user/utilKiosk.h"

namespace {

// Process-wide switch with two effects. While it is false, LoadFiles refuses a read without the
// configuration dictionary with SNAPSHOT_INVAL; while it is true, SnapshotConfigInfoGet asks for
// exactly such a read on behalf of its callers.
bool gNoConfigDictAllowed = false;

/* Bounds on counts read from the files, so that a damaged file cannot ask for huge arrays. */
const int32_t kMaxCount = 1 << 20;

// Expands a printf-style key name into a fixed buffer, so a result is cut at 1023 characters. Both
// the dictionary keys and the file names built by SnapshotFileName pass through here.
std::string
FormatName(const char *fmt, va_list ap)
{
   char name[1024];
   vsnprintf(name, sizeof name, fmt, ap);
   return name;
}

void
WipeFree(char *s)
{
   if (s != nullptr) {
      memset(s, 0, strlen(s));
      free(s);
   }
}

/*
 * The getters: a record without its configuration dictionary (the VM
 * process's) reads the layered configuration, which answers from the
 * preferences until its layers are installed.
 */
int32_t
GetInt(SnapshotConfigDict *d, int32_t def, const std::string &name)
{
   if (d->dict == nullptr) {
      // The finished name goes through "%s" because the layered accessors take a format; a percent
      // sign inside the name would otherwise be read as a conversion.
      return Config_GetLong(def, "%s", name.c_str());
   }
   return *static_cast<int32_t *>(Dictionary_GetEntryValue(d->dict, &def, DICT_LONG, name.c_str()));
}

int64_t
GetInt64(SnapshotConfigDict *d, int64_t def, const std::string &name)
{
   if (d->dict == nullptr) {
      return Config_GetInt64(def, "%s", name.c_str());
   }
   return *static_cast<int64_t *>(
      Dictionary_GetEntryValue(d->dict, &def, DICT_INT64, name.c_str()));
}

bool
GetBool(SnapshotConfigDict *d, bool def, const std::string &name)
{
   if (d->dict == nullptr) {
      return Config_GetBool(def, "%s", name.c_str());
   }
   return *static_cast<bool *>(Dictionary_GetEntryValue(d->dict, &def, DICT_BOOL, name.c_str()));
}

/* A new copy, or NULL; an empty stored value counts as absent. */
char *
GetString(SnapshotConfigDict *d, const char *def, const std::string &name)
{
   const char *value;
   char *pref = nullptr;
   if (d->dict == nullptr) {
      pref = Config_GetStringOrNull(def, "%s", name.c_str());
      value = pref;
   } else {
      const char *defText = def;
      value = *static_cast<char **>(
         Dictionary_GetEntryValue(d->dict, &defText, DICT_STRING, name.c_str()));
   }
   // The fallback applies to absent and empty values alike. An empty default is then turned into
   // NULL as well by the next step, so a caller that passes "" must still expect NULL.
   if (value == nullptr || *value == '\0') {
      value = def;
   }
   char *copy = value == nullptr || *value == '\0' ? nullptr : MEM_STRDUP_OR_DIE(value);
   // value may point into pref, so pref is released only after the copy has been made.
   free(pref);
   return copy;
}

// Marks one dictionary as differing from what was read. The setters reach this only after a real
// change, so the flag stays clear when a caller stores a value that already reads back the same.
void
Changed(SnapshotConfigDict *d)
{
   d->changed = true;
}

/*
 * The setters: a record read without its configuration dictionary (the
 * VM process's) writes into the layered configuration, which its getters
 * read back through the preferences.
 */
void
SetInt(SnapshotConfigDict *d, int32_t value, int32_t def, const std::string &name)
{
   // The comparison is with the value a reader would get, default included. With the key absent
   // and def 5, setting 5 writes nothing and leaves the record unchanged, while setting 6 stores
   // the entry. The other setters follow the same rule, so def must be the default the readers of
   // that key use.
   if (GetInt(d, def, name) != value) {
      if (d->dict == nullptr) {
         Config_SetLong(value, "%s", name.c_str());
      } else {
         Dictionary_SetEntry(d->dict, &value, DICT_LONG, name.c_str());
      }
      Changed(d);
   }
}

void
SetInt64(SnapshotConfigDict *d, int64_t value, int64_t def, const std::string &name)
{
   if (GetInt64(d, def, name) != value) {
      if (d->dict == nullptr) {
         Config_SetInt64(value, "%s", name.c_str());
      } else {
         Dictionary_SetEntry(d->dict, &value, DICT_INT64, name.c_str());
      }
      Changed(d);
   }
}

void
SetBool(SnapshotConfigDict *d, bool value, bool def, const std::string &name)
{
   if (GetBool(d, def, name) != value) {
      if (d->dict == nullptr) {
         Config_SetBool(value, "%s", name.c_str());
      } else {
         Dictionary_SetEntry(d->dict, &value, DICT_BOOL, name.c_str());
      }
      Changed(d);
   }
}

void
SetString(SnapshotConfigDict *d, const char *value, const char *def, const std::string &name)
{
   char *current = GetString(d, def, name);
   // Two NULLs are equal, and a NULL never equals a text. GetString has already turned an empty
   // stored value into the default, so it is the effective value that is compared here.
   bool same = (current == nullptr && value == nullptr) ||
               (current != nullptr && value != nullptr && strcmp(current, value) == 0);
   free(current);
   if (same) {
      return;
   }
   if (d->dict == nullptr) {
      /* The layered configuration of the VM process holds the machine's settings. */
      Config_SetString(value != nullptr ? value : "", "%s", name.c_str());
   } else if (value == nullptr) {
      // NULL removes the entry from a dictionary. The layered branch above stores an empty string
      // instead, which GetString also reads back as absent.
      Dictionary_Unset(d->dict, name.c_str());
   } else {
      Dictionary_SetEntry(d->dict, &value, DICT_STRING, name.c_str());
   }
   Changed(d);
}

// Reads a counted list: the count from one key, the items from the prefix with 0, 1, 2 and so on
// appended. With count 2 and prefix "cloneOf" the keys are cloneOf0 and cloneOf1. A zero, negative
// or absent count gives NULL, and at most kMaxCount items are read.
SnapshotStringList *
GetStringList(SnapshotConfigDict *d, const std::string &countName, const std::string &prefix)
{
   int32_t count = GetInt(d, 0, countName);
   SnapshotStringList *list = nullptr;
   // tail addresses the link where the list ends. Prepending to that empty link amounts to
   // appending, so the list keeps the order of the indices.
   SnapshotStringList **tail = &list;
   for (int32_t i = 0; i < count && i < kMaxCount; i++) {
      char *s = GetString(d, nullptr, prefix + std::to_string(i));
      SnapshotStringList_Prepend(tail, s);
      free(s);
      tail = &(*tail)->next;
   }
   return list;
}

// Writes the items first, then clears those left over from a longer old list, then stores the new
// count. Going from three items to one writes item 0, removes items 1 and 2 and sets the count to
// 1.
void
SetStringList(SnapshotConfigDict *d, const SnapshotStringList *list, const std::string &countName,
              const std::string &prefix)
{
   // The old count has to be read before SetInt overwrites it, since it tells how many stale items
   // there are to remove.
   int32_t old = GetInt(d, 0, countName);
   int32_t n = 0;
   for (; list != nullptr; list = list->next, n++) {
      SetString(d, list->str, nullptr, prefix + std::to_string(n));
   }
   for (int32_t i = n; i < old && i < kMaxCount; i++) {
      SetString(d, nullptr, nullptr, prefix + std::to_string(i));
   }
   SetInt(d, n, 0, countName);
}

// Formats a key or file name in place for the callers in this namespace, under the same length
// limit as FormatName.
std::string
Fmt(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string s = FormatName(fmt, ap);
   va_end(ap);
   return s;
}

/* A name joined to the VM directory unless it is a full path. */
char *
JoinToVMDir(const SnapshotConfigInfo *info, const char *name)
{
   if (name == nullptr) {
      return nullptr;
   }
   return File_IsFullPath(name) ? MEM_STRDUP_OR_DIE(name) : File_PathJoinSep(info->vmDir, name);
}

// Extensions that SnapshotSplitConfigPath strips from a configuration's file name; the comparison
// is exact, including case.
const char *const kConfigExtensions[] = {".qor", ".cfg", ".pqtx", ".qora"};

/* ---- reading ---- */

SnapshotError
ReadRollingTiers(SnapshotConfigInfo *info)
{
   SnapshotConfigDict *cfg = &info->cfg;
   int32_t n = GetInt(cfg, 0, "snapshot.numRollingTiers");
   // No tiers is a valid state: the record keeps its zero count and NULL array. A count above the
   // bound is an error instead, since cutting it short would silently lose tiers.
   if (n <= 0) {
      return 0;
   }
   if (n > kMaxCount) {
      return SnapshotMakeError(SNAPSHOT_CONFIG);
   }
   SnapshotRollingTier *tiers =
      static_cast<SnapshotRollingTier *>(MEM_CALLOC_OR_DIE((size_t)n, sizeof *tiers));
   SnapshotError err = 0;
   for (int32_t i = 0; i < n && err == 0; i++) {
      SnapshotRollingTier *t = &tiers[i];
      // Numbers are stored as signed 32-bit values, so a uid is cast on the way in. The check
      // below casts it back and refuses 0 and anything above 2147483647.
      t->uid = (uint32_t)GetInt(cfg, 0, Fmt("rollingTier%d.uid", i));
      t->interval = GetInt(cfg, 0, Fmt("rollingTier%d.interval", i));
      t->timeSinceLast = GetInt(cfg, 0, Fmt("rollingTier%d.timeSincelast", i));
      t->maximum = GetInt(cfg, 0, Fmt("rollingTier%d.maximum", i));
      t->baseTier = (uint32_t)GetInt(cfg, 0, Fmt("rollingTier%d.baseTier", i));
      t->baseTierInterval = GetInt(cfg, 0, Fmt("rollingTier%d.baseTierInterval", i));
      t->baseTierSnapshotCount = GetInt(cfg, 0, Fmt("rollingTier%d.baseTierSnapshotCount", i));
      t->clientFlags = (uint32_t)GetInt(cfg, 0, Fmt("rollingTier%d.clientFlags", i));
      t->recording = GetBool(cfg, false, Fmt("rollingTier%d.recording", i));
      t->replaying = GetBool(cfg, false, Fmt("rollingTier%d.replaying", i));
      t->live = GetBool(cfg, false, Fmt("rollingTier%d.live", i));
      t->displayName = GetString(cfg, "", Fmt("rollingTier%d.displayName", i));
      t->description = GetString(cfg, "", Fmt("rollingTier%d.description", i));
      // A tier needs a positive uid and a nonzero interval, and one built on another tier also
      // needs a nonzero baseTierInterval. The first malformed tier ends the loop and fails the
      // whole read.
      if ((int32_t)t->uid < 1 || t->interval == 0 ||
          (t->baseTier != 0 && t->baseTierInterval == 0)) {
         Log_Message("SNAPSHOT: %s: Rolling Tier %d out of an expected %d tiers is malformed.\n",
                     "SnapshotInfoReadRollingTiers", i, n);
         err = SnapshotMakeError(SNAPSHOT_CONFIG);
      }
   }
   // Checks pairs once all tiers are loaded, because a tier may name a base that comes later in
   // the file. If tier 2 has base 1 and tier 1 has base 0, the pair passes; adding tier 3 with
   // base 2 fails, because tier 2 itself has a base.
   for (int32_t i = 0; i < n && err == 0; i++) {
      for (int32_t j = 0; j < n && err == 0; j++) {
         if (i != j && tiers[i].baseTier != 0 && tiers[i].baseTier == tiers[j].uid &&
             tiers[j].baseTier != 0) {
            Log_Message("SNAPSHOT: %s: Tiers used as baseTiers must use time-based intervals.\n",
                        "SnapshotInfoReadRollingTiers");
            err = SnapshotMakeError(SNAPSHOT_CONFIG);
         } else if (i < j && tiers[i].uid == tiers[j].uid) {
            Log_Message("SNAPSHOT: Tiers must have unique UIDs.\n");
            err = SnapshotMakeError(SNAPSHOT_CONFIG);
         }
      }
   }
   // The array belongs to the record only after success, so SnapshotConfigInfoFree would not find
   // it here. Entries behind the failing one are still zeroed by the allocation, which lets this
   // loop run over all n.
   if (err != 0) {
      for (int32_t i = 0; i < n; i++) {
         free(tiers[i].displayName);
         free(tiers[i].description);
      }
      free(tiers);
      return err;
   }
   info->numRollingTiers = n;
   info->rollingTiers = tiers;
   return 0;
}

// Tells whether a uid names a loaded tier. Uid 0 is never accepted, which keeps it free to end the
// tier lists of the snapshots.
bool
TierExists(const SnapshotConfigInfo *info, uint32_t uid)
{
   for (int i = 0; i < info->numRollingTiers; i++) {
      if (info->rollingTiers[i].uid == uid && uid != 0) {
         return true;
      }
   }
   return false;
}

// Joins a creation time stored as two 32-bit halves. The casts to unsigned matter: a low half
// stored as -1 must count as 4294967295 and not spread its sign into the high half. High 1 and low
// 0 give 4294967296.
int64_t
ReadTime(SnapshotConfigDict *db, const std::string &prefix)
{
   uint32_t high = (uint32_t)GetInt(db, 0, prefix + "createTimeHigh");
   uint32_t low = (uint32_t)GetInt(db, 0, prefix + "createTimeLow");
   return (int64_t)((uint64_t)high << 32 | low);
}

// Fills one replay entry from the keys under prefix and registers its file name in the record's
// vplayRefs list, which SnapshotConfigInfoFree releases. Snapshots and screenshots share this
// reader.
void
ReadVPlay(SnapshotConfigInfo *info, const std::string &prefix, SnapshotVPlay *v)
{
   SnapshotConfigDict *db = &info->db;
   v->fileName = GetString(db, nullptr, prefix + "fileName");
   v->sessionName = GetString(db, nullptr, prefix + "sessionName");
   v->elapsedTime = GetInt64(db, 0, prefix + "elapsedTime");
   v->brCnt = GetInt64(db, 0, prefix + "brCnt");
   v->eip = GetInt64(db, 0, prefix + "eip");
   v->ecx = GetInt64(db, 0, prefix + "ecx");
   SnapshotAddVPlayRef(&info->vplayRefs, v->fileName);
}

/*
 * A new node for database entry i under the node of parentUid: false
 * (logged) when the parent is not in the tree yet or the uid is 0 or
 * taken. The fields both kinds of entry have are read from prefix p.
 */
SnapshotTreeNode *
AddEntryNode(SnapshotConfigInfo *info, const char *what, int32_t i, const std::string &p,
             const char *parentKey)
{
   SnapshotConfigDict *db = &info->db;
   uint32_t uid = (uint32_t)GetInt(db, 0, p + "uid");
   uint32_t parentUid = (uint32_t)GetInt(db, 0, p + parentKey);
   SnapshotTreeNode *parent = SnapshotTree_FindByUID(info->root, parentUid);
   // All checks come before the child is added, so a refused entry leaves the tree as it was. The
   // parent must already be present, which means entries have to be stored with parents ahead of
   // their children.
   if (parent == nullptr || uid == 0 || SnapshotTree_FindByUID(info->root, uid) != nullptr) {
      Log_Message("SNAPSHOT: %s: %s entry %d (uid %u, parent %u) does not fit the tree.\n",
                  "SnapshotConfigInfoReadFromDictionaries", what, i, uid, parentUid);
      return nullptr;
   }
   SnapshotTreeNode *node = SnapshotTree_AddChild(parent);
   node->uid = uid;
   node->fileName = GetString(db, nullptr, p + "filename");
   node->displayName = GetString(db, nullptr, p + "displayName");
   node->description = GetString(db, nullptr, p + "description");
   node->createTime = ReadTime(db, p);
   node->clientFlags = (uint32_t)GetInt(db, 0, p + "clientFlags");
   return node;
}

// Builds the snapshot part of the tree in file order. It needs the rolling tiers loaded
// beforehand, because tier references are checked against them. Nodes added before a failure stay
// in the tree and are released with the record.
SnapshotError
ReadSnapshots(SnapshotConfigInfo *info)
{
   SnapshotConfigDict *db = &info->db;
   int32_t n = GetInt(db, 0, "snapshot.numSnapshots");
   // Too many snapshots fail the read, while a negative or absent count simply skips the loop. The
   // disk and replay counts further down are treated more mildly: out of range, they leave the
   // node without such entries.
   if (n > kMaxCount) {
      return SnapshotMakeError(SNAPSHOT_CONFIG);
   }
   for (int32_t i = 0; i < n; i++) {
      std::string p = Fmt("snapshot%d.", i);
      SnapshotTreeNode *node = AddEntryNode(info, "snapshot", i, p, "parent");
      if (node == nullptr) {
         return SnapshotMakeError(SNAPSHOT_CONFIG);
      }
      node->type = GetInt(db, 0, p + "type");
      node->cloneList = GetStringList(db, p + "numClones", p + "clone");
      int32_t numDisks = GetInt(db, 0, p + "numDisks");
      if (numDisks > 0 && numDisks <= kMaxCount) {
         node->numDisks = numDisks;
         node->disks = static_cast<SnapshotDiskInfo *>(
            MEM_CALLOC_OR_DIE((size_t)numDisks, sizeof(SnapshotDiskInfo)));
         for (int32_t j = 0; j < numDisks; j++) {
            SnapshotDiskInfo *d = &node->disks[j];
            std::string dp = p + Fmt("disk%d.", j);
            // Here a disk's mode is stored as a number, unlike in the configuration, where
            // DiskInfoGet translates it from words.
            d->fileName = GetString(db, nullptr, dp + "fileName");
            d->node = GetString(db, nullptr, dp + "node");
            d->mode = GetInt(db, 0, dp + "mode");
            // The auxiliary name sits beside the disk keys and not below them: for snapshot 0 and
            // disk 1 the two keys are snapshot0.disk1.fileName and
            // snapshot0.auxDeltaDisk1.fileName.
            d->auxFileName = GetString(db, nullptr, p + Fmt("auxDeltaDisk%d.fileName", j));
         }
      }
      SnapshotStringList *tiers = GetStringList(db, p + "numTiers", p + "tiers");
      int numTiers = SnapshotStringList_Count(tiers);
      free(node->tiers);
      // One extra zeroed element guarantees a terminating 0 even when each listed tier is kept.
      // The array the node may already hold is released first.
      node->tiers = static_cast<uint32_t *>(MEM_CALLOC_OR_DIE((size_t)numTiers + 1, sizeof(uint32_t)));
      int k = 0;
      for (SnapshotStringList *t = tiers; t != nullptr; t = t->next) {
         uint32_t tierUid = t->str == nullptr ? 0 : (uint32_t)strtoul(t->str, nullptr, 10);
         // References to tiers that no longer exist are dropped, and the kept ones close up. If
         // the list is 5, 9 and only tier 5 exists, the array becomes 5, 0, 0. Missing text counts
         // as 0 and is dropped too.
         if (TierExists(info, tierUid)) {
            node->tiers[k++] = tierUid;
         }
      }
      SnapshotStringList_Free(tiers);
      int32_t numVPlays = GetInt(db, 0, p + "numVPlays");
      if (numVPlays > 0 && numVPlays <= kMaxCount) {
         node->numVPlays = numVPlays;
         node->vplays = static_cast<SnapshotVPlay *>(
            MEM_CALLOC_OR_DIE((size_t)numVPlays, sizeof(SnapshotVPlay)));
         for (int32_t j = 0; j < numVPlays; j++) {
            ReadVPlay(info, p + Fmt("vplay%d.", j), &node->vplays[j]);
         }
      }
   }
   return 0;
}

// Hangs screenshots into the tree that ReadSnapshots has built. The parent is named by the key
// "snapshot" here, not "parent", and uids are checked against those of the snapshots, so the two
// kinds share one number space.
SnapshotError
ReadScreenshots(SnapshotConfigInfo *info)
{
   SnapshotConfigDict *db = &info->db;
   int32_t n = GetInt(db, 0, "screenshot.numScreenshots");
   if (n > kMaxCount) {
      return SnapshotMakeError(SNAPSHOT_CONFIG);
   }
   for (int32_t i = 0; i < n; i++) {
      std::string p = Fmt("screenshot%d.", i);
      SnapshotTreeNode *node = AddEntryNode(info, "screenshot", i, p, "snapshot");
      if (node == nullptr) {
         return SnapshotMakeError(SNAPSHOT_CONFIG);
      }
      node->type = SNAPSHOT_TYPE_SCREENSHOT;
      // A screenshot holds one replay entry at most, whatever the stored count says, and its keys
      // carry no index: screenshot0.vplay.fileName.
      if (GetInt(db, 0, p + "numVPlays") > 0) {
         node->numVPlays = 1;
         node->vplays = static_cast<SnapshotVPlay *>(MEM_CALLOC_OR_DIE(1, sizeof(SnapshotVPlay)));
         ReadVPlay(info, p + "vplay.", node->vplays);
      }
   }
   return 0;
}

// Values of deviceType that count as a disk, compared without regard to case. A device without the
// key is taken as "disk".
const char *const kDiskTypes[] = {"disk", "scsi-hardDisk", "ata-hardDisk", "plaindisk", "rawdisk"};

// Fills d from the configuration keys of one device, such as scsi0:0.fileName. Strings set before
// a failure stay in d, which already belongs to the current state's disk array.
SnapshotError
DiskInfoGet(SnapshotConfigInfo *info, const std::string &dev, SnapshotDiskInfo *d)
{
   SnapshotConfigDict *cfg = &info->cfg;
   d->node = MEM_STRDUP_OR_DIE(dev.c_str());
   d->fileName = GetString(cfg, nullptr, dev + ".fileName");
   d->baseUrl = GetString(cfg, nullptr, dev + ".baseUrl");
   d->wcFileName = GetString(cfg, nullptr, dev + ".wcFileName");
   d->rcFileName = GetString(cfg, nullptr, dev + ".rcFileName");
   d->redo = GetString(cfg, nullptr, dev + ".redo");
   // The nonempty default means mode cannot be NULL, so the comparisons need no check. An absent
   // mode makes the disk persistent, and an unknown word fails the read.
   char *mode = GetString(cfg, "persistent", dev + ".mode");
   SnapshotError err = 0;
   if (strcasecmp(mode, "persistent") == 0) {
      d->mode = SNAPSHOT_DISK_PERSISTENT;
   } else if (strcasecmp(mode, "independent-persistent") == 0) {
      d->mode = SNAPSHOT_DISK_INDEPENDENT_PERSISTENT;
   } else if (strcasecmp(mode, "independent-nonpersistent") == 0) {
      d->mode = SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT;
   } else {
      Log_Message("SNAPSHOT: %s: Illegal mode for '%s': %s.\n", "SnapshotDiskInfoGet", dev.c_str(),
                  mode);
      err = SnapshotMakeError(SNAPSHOT_CONFIG);
   }
   free(mode);
   return err;
}

bool
IsDiskDevice(SnapshotConfigInfo *info, const std::string &dev)
{
   // A device has to be switched on explicitly: without a ".present" key it is ignored, even if it
   // has a file name.
   if (!GetBool(&info->cfg, false, dev + ".present")) {
      return false;
   }
   char *type = GetString(&info->cfg, "disk", dev + ".deviceType");
   bool disk = false;
   for (const char *t : kDiskTypes) {
      disk = disk || strcasecmp(type, t) == 0;
   }
   free(type);
   return disk;
}

// Collects the disks attached now from the configuration, as opposed to those recorded for each
// snapshot in the database. Candidates are tried in a fixed order, IDE before SCSI, and that order
// becomes the order of the disk array.
SnapshotError
ReadCurrentDisks(SnapshotConfigInfo *info)
{
   std::vector<std::string> devices;
   for (int c = 0; c < 2; c++) {
      for (int u = 0; u < 2; u++) {
         devices.push_back(Fmt("ide%d:%d", c, u));
      }
   }
   // IDE nodes are always tried, four in total. SCSI units are tried only for controllers marked
   // present, 16 for each, so at most 68 names are looked up.
   for (int c = 0; c < 4; c++) {
      if (GetBool(&info->cfg, false, Fmt("scsi%d.present", c))) {
         for (int u = 0; u < 16; u++) {
            devices.push_back(Fmt("scsi%d:%d", c, u));
         }
      }
   }
   SnapshotTreeNode *cs = info->currentState;
   for (const std::string &dev : devices) {
      if (!IsDiskDevice(info, dev)) {
         continue;
      }
      cs->disks = static_cast<SnapshotDiskInfo *>(
         MEM_REALLOC_OR_DIE(cs->disks, ((size_t)cs->numDisks + 1) * sizeof(SnapshotDiskInfo)));
      // The entry is counted and zeroed before it is filled, so that if DiskInfoGet fails the
      // array contains no uninitialised pointers when the record is freed.
      SnapshotDiskInfo *d = &cs->disks[cs->numDisks++];
      memset(d, 0, sizeof *d);
      SnapshotError err = DiskInfoGet(info, dev, d);
      if (err != 0) {
         return err;
      }
   }
   return 0;
}

// Turns the two loaded dictionaries into the record's fields, then its tree. On failure the record
// is left partly filled, and the callers release it with SnapshotConfigInfoFree. Keys come from
// cfg or db as marked, so moving a key to the other dictionary changes where existing files are
// searched.
SnapshotError
ReadFromDictionaries(SnapshotConfigInfo *info)
{
   SnapshotConfigDict *cfg = &info->cfg;
   SnapshotConfigDict *db = &info->db;
   const char *fn = "SnapshotConfigInfoReadFromDictionaries";

   info->dbVersion = GetString(db, "1", "snapshot.version");
   // An absent version counts as 1 and passes; "2" is refused before anything else is interpreted.
   // At this point root is still NULL, a state that SnapshotConfigInfoFree allows for.
   if (Util_CompareDottedVersion(info->dbVersion, "1") > 0) {
      Log_Message("SNAPSHOT: %s: Cannot support pqsd version: %s\n", fn, info->dbVersion);
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_VERSION));
   }
   info->lastUID = (uint32_t)GetInt(db, 0, "snapshot.lastUID");
   info->workingDir = GetString(cfg, nullptr, "workingDir");
   info->vmStateReadOnly = GetBool(cfg, false, "checkpoint.vmState.readOnly");
   info->needConsolidate = GetBool(db, false, "snapshot.needConsolidate");
   info->fileSearchPath = GetString(cfg, ".", "fileSearchPath");
   info->nvram = GetString(cfg, "nvram", "nvram");
   info->extendedConfig = GetString(cfg, nullptr, "extendedConfigFile");
   info->templateVM = GetBool(cfg, false, "templateVM");
   info->cloneOf = GetStringList(db, "numCloneOf", "cloneOf");
   // When the database has no clone list, the one in the configuration is used. It is copied into
   // the database dictionary only under the write lock, because SetStringList marks that
   // dictionary changed and a reader must not do so. The layered configuration is not asked.
   if (info->cloneOf == nullptr && cfg->dict != nullptr) {
      info->cloneOf = GetStringList(cfg, "numCloneOf", "cloneOf");
      if (info->cloneOf != nullptr && info->lockMode == SNAPSHOT_LOCK_WRITE) {
         SetStringList(db, info->cloneOf, "numCloneOf", "cloneOf");
      }
   }
   info->maxSnapshots = GetInt(cfg, -1, "snapshot.maxSnapshots");
   info->minFreeSpace = (uint64_t)GetInt64(cfg, 0, "snapshot.minFreeSpace");
   info->applianceViewEnabled = GetBool(cfg, false, "applianceView.enabled");
   info->applianceLogo = GetString(cfg, "", "applianceView.coverPage.logo");
   info->applianceName = GetString(cfg, "", "applianceView.coverPage.name");
   info->applianceAuthor = GetString(cfg, "", "applianceView.coverPage.author");
   info->applianceVersion = GetString(cfg, "", "applianceView.coverPage.version");
   info->applianceText = GetString(cfg, "", "applianceView.coverPage.text");
   info->sentinels = GetStringList(db, "numSentinels", "sentinel");
   info->displayName = GetString(cfg, nullptr, "displayName");
   info->logFileName = GetString(cfg, "pelqar.log", "log.fileName");
   info->swapDerivedName = GetString(cfg, nullptr, "sched.swap.derivedName");
   info->migrateHostLog = GetString(cfg, nullptr, "migrate.hostlog");
   info->uuidLocation = GetString(cfg, nullptr, "uuid.location");
   int32_t mruCount = GetInt(db, 4, "snapshot.mru.maxNum");
   // The stored count is forced into range rather than refused: -3 becomes 0 and 2000000 becomes
   // 1048576. An absent count gives 4 slots. The extra element below keeps the allocation nonempty
   // when the count is 0.
   info->mruCount = mruCount < 0 ? 0 : mruCount > kMaxCount ? kMaxCount : mruCount;
   info->mru = static_cast<uint32_t *>(
      MEM_CALLOC_OR_DIE((size_t)info->mruCount + 1, sizeof(uint32_t)));
   for (int i = 0; i < info->mruCount; i++) {
      info->mru[i] = (uint32_t)GetInt(db, 0, Fmt("snapshot.mru%d.uid", i));
   }
   info->roaming = GetBool(cfg, false, "roamingVM.enabled");
   info->persistReadCaches = GetBool(cfg, false, "stream.persistReadCaches");
   info->uuidFt = GetString(cfg, nullptr, "uuid.ft");
   // The working directory goes in front of the configured path, so files there win over files of
   // the same name elsewhere. SnapshotGetFullPath searches the result.
   info->searchPath = info->workingDir != nullptr
                         ? File_PrependToPath(info->fileSearchPath, info->workingDir)
                         : MEM_STRDUP_OR_DIE(info->fileSearchPath);
   info->vmState = GetString(cfg, nullptr, "checkpoint.vmState");
   info->replayFile = GetString(cfg, nullptr, "replay.filename");

   info->root = SnapshotTree_AllocNode();
   info->currentState = SnapshotTree_AllocNode();
   info->currentState->fileName = MEM_STRDUP_OR_DIE("currentState");

   // The order of these steps is fixed. Tiers come first because snapshots are filtered against
   // them, snapshots come before the screenshots that hang below them, and the current uid is
   // resolved once the tree is complete. The first error skips the rest.
   SnapshotError err = ReadRollingTiers(info);
   if (err == 0) {
      err = ReadSnapshots(info);
   }
   if (err == 0) {
      err = ReadScreenshots(info);
   }
   if (err == 0) {
      uint32_t current = (uint32_t)GetInt(db, 0, "snapshot.current");
      info->current = SnapshotTree_FindByUID(info->root, current);
      if (info->current == nullptr) {
         Log_Message("SNAPSHOT: %s: VM's current snapshot %d does not exist.\n", fn, (int)current);
         err = SnapshotMakeError(SNAPSHOT_INVAL);
      }
   }
   if (err == 0) {
      err = ReadCurrentDisks(info);
   }
   return SnapshotLogFailure(fn, err);
}

/* Step 8 of a read: the VM's own data key and its ancestors' keys. */
SnapshotError
ReadKeys(SnapshotConfigInfo *info)
{
   const char *fn = "SnapshotConfigInfoRead";
   // Without its own dictionary the record takes no keys, and the key rings stay NULL.
   if (info->cfg.dict == nullptr) {
      return 0;
   }
   SnapshotError err = 0;
   char *keyText = GetString(&info->cfg, nullptr, "dataFileKey");
   if (keyText != nullptr) {
      int e;
      // The record ends up with separate rings: dataKeys holds just this machine's key and unlocks
      // the database, ancestorDataKeys holds what was imported, and allDataKeys combines both.
      // Whatever was created before a failure stays in the record for SnapshotConfigInfoFree.
      if (CryptoKey_Import(keyText, strlen(keyText), nullptr, &info->dataKey) != 0) {
         Log_Message("SNAPSHOT: %s: VM contains invalid data key.\n", fn);
         err = SnapshotMakeError(SNAPSHOT_CRYPTO);
      } else if ((e = KeySafeUserRing_Create(&info->dataKeys)) != 0) {
         Log_Message("SNAPSHOT: %s: Key safe creation failed: %s.\n", fn,
                     KeySafeError_ToString((KeySafeError)e));
         err = SnapshotMakeError(SNAPSHOT_CRYPTO);
      } else if ((e = KeySafeUserRing_AddKey(info->dataKeys, info->dataKey)) != 0) {
         Log_Message("SNAPSHOT: %s: Key safe init failed: %s.\n", fn,
                     KeySafeError_ToString((KeySafeError)e));
         err = SnapshotMakeError(SNAPSHOT_CRYPTO);
      }
   }
   WipeFree(keyText);
   if (err != 0) {
      return err;
   }
   char *ancestorText = GetString(&info->cfg, nullptr, "ancestorDataFileKeys");
   if (ancestorText != nullptr) {
      int e = KeySafeUserRing_Import(ancestorText, strlen(ancestorText), &info->ancestorDataKeys);
      if (e != 0) {
         Log_Message("SNAPSHOT: %s: VM contains invalid ancestor data keys ring: %s.\n", fn,
                     KeySafeError_ToString((KeySafeError)e));
         err = SnapshotMakeError(SNAPSHOT_CRYPTO);
      } else if ((e = KeySafeUserRing_Clone(info->ancestorDataKeys, &info->allDataKeys)) != 0) {
         // Cloning keeps the ancestor ring unchanged when the machine's own key is added to the
         // combined ring below.
         Log_Message("SNAPSHOT: %s: Could not clone all data keys ring: %s.\n", fn,
                     KeySafeError_ToString((KeySafeError)e));
         err = SnapshotMakeError(SNAPSHOT_CRYPTO);
      }
   } else if (info->dataKey != nullptr && KeySafeUserRing_Create(&info->allDataKeys) != 0) {
      Log_Message("SNAPSHOT: %s: Could not create all data keys ring.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_CRYPTO);
   }
   WipeFree(ancestorText);
   // By now allDataKeys exists whenever dataKey does, either cloned from the ancestors or newly
   // created. With neither kind of key in the configuration it stays NULL, and this step is
   // skipped.
   if (err == 0 && info->dataKey != nullptr &&
       KeySafeUserRing_AddKey(info->allDataKeys, info->dataKey) != 0) {
      Log_Message("SNAPSHOT: %s: Couldn't construct all data keys ring.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_CRYPTO);
   }
   return err;
}

/* Step 7 of a read: configurations older than version 8 need the legacy snapshot version. */
SnapshotError
CheckConfigVersion(SnapshotConfigInfo *info)
{
   if (info->cfg.dict == nullptr) {
      info->cfgVersion = MEM_STRDUP_OR_DIE("8");
      return 0;
   }
   info->cfgVersion = GetString(&info->cfg, "1", "config.version");
   // Both defaults are old, so a configuration without either key is refused. Version 7 passes if
   // snapshot.version is 2 or more, and version 8 passes whatever that key says. Note that this
   // key is read from the configuration, not from the database, which has one of the same name.
   if (Util_CompareDottedVersion(info->cfgVersion, "8") < 0 &&
       GetInt(&info->cfg, 1, "snapshot.version") < 2) {
      Log_Message("SNAPSHOT: %s: Snapshot failed due to version error: %s\n",
                  "SnapshotConfigInfoRead", info->cfgVersion);
      return SnapshotMakeError(SNAPSHOT_VERSION);
   }
   return 0;
}

// Starts a record with all fields zero and both descriptors initialised. Every failure path
// depends on this, as SnapshotConfigInfoFree may be handed a record at any stage of a read. ctx
// and ring are borrowed: the free function does not release them.
SnapshotConfigInfo *
NewInfo(KeyLocatorState *ctx, KeySafeUserRing *ring, int lockMode)
{
   SnapshotConfigInfo *info =
      static_cast<SnapshotConfigInfo *>(MEM_CALLOC_OR_DIE(1, sizeof(SnapshotConfigInfo)));
   info->ctx = ctx;
   info->ring = ring;
   info->lockMode = lockMode;
   FileIO_InitDescriptor(&info->cfgFd);
   FileIO_InitDescriptor(&info->dbFd);
   return info;
}

// Logs a failed open and converts its result. With notFoundKind7 a missing file becomes
// SNAPSHOT_NOTFOUND, which ReadFiles asks for only on the configuration; otherwise the file error
// is passed on as it is.
SnapshotError
OpenError(const char *path, FileIOResult r, bool notFoundKind7)
{
   Log_Message("SNAPSHOT: %s: Open error on '%s': %s\n", "SnapshotConfigInfoRead", path,
               FileIO_ResultText(r));
   if (notFoundKind7 && r == FILEIO_FILE_NOT_FOUND) {
      return SnapshotMakeError(SNAPSHOT_NOTFOUND);
   }
   return SnapshotMakeFileIOError(r);
}

// Reads a dictionary through a descriptor that is already open and unlocks it with the given keys.
// The configuration uses the caller's ctx and ring, the database only the data keys found in the
// configuration.
bool
LoadDict(FileIODescriptor *fd, Dictionary *dict, KeyLocatorState *ctx, KeySafeUserRing *ring)
{
   return Dictionary_LoadFromOpenFileAndUnlock(fd, dict, ctx, ring, 0, true,
                                               STRING_ENCODING_DEFAULT);
}

// Declared early because ReadFiles calls it from two places, ahead of its definition.
SnapshotError LoadFiles(SnapshotConfigInfo *info, bool withoutConfigDict, bool haveDb);

// Opens the database as the lock mode asks. Mode 0 takes no lock and never creates the file, so
// its caller must accept a not-found result; the locking modes create it when it is missing, even
// for a reader.
FileIOResult
OpenDb(SnapshotConfigInfo *info)
{
   if (info->lockMode == SNAPSHOT_LOCK_NONE) {
      return FileIO_Open(&info->dbFd, info->dbPath, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   }
   // Has to be noted before the open, which may itself create the file. SnapshotConfigInfoRead
   // deletes the database again after a failed read only if this flag is set.
   info->dbCreated = !File_PathExists(info->dbPath);
   uint32_t access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK |
                     (info->lockMode == SNAPSHOT_LOCK_WRITE ? (uint32_t)FILEIO_OPEN_ACCESS_WRITE : 0u);
   return FileIO_Create(&info->dbFd, info->dbPath, access, FILEIO_OPEN_CREATE, 0600);
}

/*
 * A revert cut short after its commit: the nvram, extended configuration
 * and database the configuration goes with are moved into place, and the
 * database is opened again.
 */
SnapshotError
FinishRevert(SnapshotConfigInfo *info, bool *haveDb)
{
   char *nvram = GetString(&info->cfg, "nvram", "nvram");
   char *extended = GetString(&info->cfg, nullptr, "extendedConfigFile");
   char *nvramPath = JoinToVMDir(info, nvram);
   char *extendedPath = JoinToVMDir(info, extended);
   bool moved = SnapshotFinishRevert(info->vmDir, info->baseName, nvramPath, extendedPath,
                                     info->dbPath);
   for (char *p : {nvram, extended, nvramPath, extendedPath}) {
      free(p);
   }
   // Nothing was pending, so the descriptor already open still belongs to the right database and
   // haveDb keeps its value.
   if (!moved) {
      return 0;
   }
   // The open descriptor may still refer to the file that was replaced. OpenDb also sets dbCreated
   // anew in the locking modes, so a database that now exists at the path is not deleted if a
   // later step fails.
   FileIO_CloseDescriptor(&info->dbFd);
   FileIO_InitDescriptor(&info->dbFd);
   FileIOResult r = OpenDb(info);
   if (r != FILEIO_SUCCESS) {
      return OpenError(info->dbPath, r, false);
   }
   *haveDb = true;
   return 0;
}

// Works out the paths, opens the database and then the configuration, and hands over to LoadFiles.
// Whatever has been opened stays in the record on failure and is closed by the free function.
SnapshotError
ReadFiles(SnapshotConfigInfo *info, const char *cfgPath, bool withoutConfigDict)
{
   const char *fn = "SnapshotConfigInfoRead";
   info->cfgPath = File_FullPath(cfgPath);
   if (info->cfgPath == nullptr) {
      Log_Message("SNAPSHOT: %s: Unable to get full path name for '%s'.\n", fn, cfgPath);
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_ERROR);
   }
   // For /vms/a/web.qor this gives vmDir /vms/a and baseName web, and so the database
   // /vms/a/web.pqsd.
   info->baseName = SnapshotSplitConfigPath(info->cfgPath, &info->vmDir);
   std::string dbName = std::string(info->baseName) + ".pqsd";
   info->dbPath = File_PathJoinSep(info->vmDir, dbName.c_str());

   FileIOResult r;
   bool haveDb = true;
   /*
    * The reuse form: while the VM process keeps this machine's record
    * pinned, its files stay open and locked there; a new record reads and
    * writes through those descriptors instead of locking the files again.
    */
   const SnapshotConfigInfo *pinned = SnapshotPinnedConfig();
   if (pinned != nullptr && pinned->cfgPath != nullptr && pinned->dbPath != nullptr &&
       strcmp(pinned->cfgPath, info->cfgPath) == 0) {
      // The descriptors are copied by value and refer to the same open files. borrowedFds stops
      // SnapshotConfigInfoFree from closing them under the pinned record, and dbCreated stays
      // false because OpenDb is not called.
      info->cfgFd = pinned->cfgFd;
      info->dbFd = pinned->dbFd;
      info->borrowedFds = true;
      // The earlier user of the shared files has left their position somewhere behind the start,
      // and loading must begin at offset 0.
      FileIO_Seek(&info->cfgFd, 0, FILEIO_SEEK_BEGIN);
      FileIO_Seek(&info->dbFd, 0, FILEIO_SEEK_BEGIN);
      return LoadFiles(info, withoutConfigDict, true);
   }
   r = OpenDb(info);
   /* The database is a file: a FIFO or a device is refused, never read or written. */
   const char *kind = r == FILEIO_SUCCESS ? PlatFile_NotRegularKind(info->dbFd.win32, false)
                                          : PlatFile_PathNotRegularKind(info->dbPath, false);
   // Tested before the open result, so that an open that failed on such a file is reported for
   // what it is and not as a general file error.
   if (kind != nullptr) {
      Log_Message("SNAPSHOT: %s: '%s' is %s, not a regular file.\n", fn, info->dbPath, kind);
      Msg_Append("@&!*@*@(msg.snapshot.dbNotRegular)The snapshot database \"%s\" is not a "
                 "regular file (it is %s).\n",
                 info->dbPath, kind);
      return SnapshotMakeError(SNAPSHOT_NOTPATH);
   }
   // A missing database is not an error: the dictionary stays empty, and the virtual machine reads
   // as one without snapshots.
   if (r == FILEIO_FILE_NOT_FOUND) {
      haveDb = false;
   } else if (r != FILEIO_SUCCESS) {
      return OpenError(info->dbPath, r, false);
   }

   uint32_t cfgAccess = FILEIO_OPEN_ACCESS_READ |
                        (info->lockMode == SNAPSHOT_LOCK_WRITE ? (uint32_t)FILEIO_OPEN_ACCESS_WRITE : 0u);
   // Opened once the database question is settled, so a conflict over the database lock ends the
   // read before the configuration is touched. FILEIO_OPEN_LOCK is among the flags in OpenDb and
   // not among these.
   r = FileIO_Open(&info->cfgFd, info->cfgPath, cfgAccess, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      return OpenError(info->cfgPath, r, true);
   }
   return LoadFiles(info, withoutConfigDict, haveDb);
}

/* Loads both dictionaries from the open files and reads the record from them. */
SnapshotError
LoadFiles(SnapshotConfigInfo *info, bool withoutConfigDict, bool haveDb)
{
   const char *fn = "SnapshotConfigInfoRead";
   info->cfg.dict = Dictionary_Create();
   if (!LoadDict(&info->cfgFd, info->cfg.dict, info->ctx, info->ring)) {
      Log_Message("SNAPSHOT: %s: Unable to load dict from '%s'.\n", fn, info->cfgPath);
      return SnapshotMakeError(SNAPSHOT_DICTIONARY);
   }
   // This must run after the configuration is loaded, which names the files to move, and before
   // its dictionary may be dropped below. With borrowed descriptors it is skipped, since reopening
   // the database would interfere with the pinned record's files.
   if (!info->borrowedFds) {
      SnapshotError err = FinishRevert(info, &haveDb);
      if (err != 0) {
         return err;
      }
   }
   if (withoutConfigDict) {
      if (!gNoConfigDictAllowed) {
         return SnapshotMakeError(SNAPSHOT_INVAL);
      }
      // From here on a NULL dict sends the getters and setters for cfg to the layered
      // configuration. The file still had to be loaded first, for the revert step above.
      Dictionary_Destroy(info->cfg.dict);
      info->cfg.dict = nullptr;
   }
   // The version check and the keys come before the database, because the database can be unlocked
   // only with the dataKeys ring that ReadKeys fills.
   SnapshotError err = CheckConfigVersion(info);
   if (err == 0) {
      err = ReadKeys(info);
   }
   if (err != 0) {
      return err;
   }
   info->db.dict = Dictionary_Create();
   if (haveDb && !LoadDict(&info->dbFd, info->db.dict, nullptr, info->dataKeys)) {
      Log_Message("SNAPSHOT: %s: Unable to load dict from '%s'.\n", fn, info->dbPath);
      return SnapshotMakeError(SNAPSHOT_DICTIONARY);
   }
   return ReadFromDictionaries(info);
}

}  // namespace

/* ---- accessors ---- */

int32_t
SnapshotConfigGetInt(SnapshotConfigDict *d, int32_t def, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = FormatName(fmt, ap);
   va_end(ap);
   return GetInt(d, def, name);
}

int64_t
SnapshotConfigGetInt64(SnapshotConfigDict *d, int64_t def, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = FormatName(fmt, ap);
   va_end(ap);
   return GetInt64(d, def, name);
}

bool
SnapshotConfigGetBool(SnapshotConfigDict *d, bool def, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = FormatName(fmt, ap);
   va_end(ap);
   return GetBool(d, def, name);
}

// The caller owns the returned copy and frees it. NULL is possible even with a default, if that
// default is empty.
char *
SnapshotConfigGetString(SnapshotConfigDict *d, const char *def, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = FormatName(fmt, ap);
   va_end(ap);
   return GetString(d, def, name);
}

// Takes literal names and no format: the item index is appended to prefix as it stands.
SnapshotStringList *
SnapshotConfigGetStringList(SnapshotConfigDict *d, const char *countName, const char *prefix)
{
   return GetStringList(d, countName, prefix);
}

void
SnapshotConfigSetInt(SnapshotConfigDict *d, int32_t value, int32_t def, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = FormatName(fmt, ap);
   va_end(ap);
   SetInt(d, value, def, name);
}

void
SnapshotConfigSetInt64(SnapshotConfigDict *d, int64_t value, int64_t def, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = FormatName(fmt, ap);
   va_end(ap);
   SetInt64(d, value, def, name);
}

void
SnapshotConfigSetBool(SnapshotConfigDict *d, bool value, bool def, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = FormatName(fmt, ap);
   va_end(ap);
   SetBool(d, value, def, name);
}

// Passing NULL as value drops the entry, so that later reads give their default. Nothing is copied
// back to the caller, who keeps ownership of value.
void
SnapshotConfigSetString(SnapshotConfigDict *d, const char *value, const char *def,
                        const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = FormatName(fmt, ap);
   va_end(ap);
   SetString(d, value, def, name);
}

void
SnapshotConfigSetStringList(SnapshotConfigDict *d, const SnapshotStringList *list,
                            const char *countName, const char *prefix)
{
   SetStringList(d, list, countName, prefix);
}

void
SnapshotSetNoConfigDictAllowed(bool allowed)
{
   gNoConfigDictAllowed = allowed;
}

bool
SnapshotNoConfigDictAllowed(void)
{
   return gNoConfigDictAllowed;
}

// Splits a path into directory and base name; both results are new strings, and the base name is
// returned. Only the last extension is examined, and only a known one is removed: a.b.cfg becomes
// a.b, while web.txt stays whole.
char *
SnapshotSplitConfigPath(const char *cfgPath, char **dir)
{
   char *base = nullptr;
   File_SplitDirBase(cfgPath, dir, &base);
   char *dot = strrchr(base, '.');
   for (const char *ext : kConfigExtensions) {
      if (dot != nullptr && strcmp(dot, ext) == 0) {
         *dot = '\0';
         break;
      }
   }
   return base;
}

/* ---- the record ---- */

SnapshotError
SnapshotConfigInfoRead(const char *cfgPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                       bool withoutConfigDict, int lockMode, SnapshotConfigInfo **out)
{
   *out = nullptr;
   // Clearing the output beforehand means callers see NULL after every failure, this one included.
   if (cfgPath == nullptr || lockMode < SNAPSHOT_LOCK_NONE || lockMode > SNAPSHOT_LOCK_WRITE) {
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = NewInfo(ctx, ring, lockMode);
   SnapshotError err = ReadFiles(info, cfgPath, withoutConfigDict);
   if (err != 0) {
      Log_Message("SNAPSHOT: %s failed for file '%s': %s (%u)\n", "SnapshotConfigInfoRead",
                  cfgPath, Snapshot_ErrorText(err), SnapshotErrorKind(err));
      /* A failed read leaves no empty database behind (a mistyped path, say). */
      std::string created = info->dbCreated && info->dbPath != nullptr ? info->dbPath : "";
      // The path was copied out above because this call frees dbPath. It also closes the
      // descriptor, so the file is no longer held open by this record when it is deleted.
      SnapshotConfigInfoFree(info);
      if (!created.empty()) {
         File_DeletePath(created.c_str());
      }
      return err;
   }
   *out = info;
   return 0;
}

SnapshotError
Snapshot_GetDataKey(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                    CryptoKey **dataKey)
{
   *dataKey = nullptr;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoRead(configPath, ctx, ring, false, SNAPSHOT_LOCK_NONE, &info);
   // The key is cloned because freeing the record releases its own. A virtual machine without a
   // data key is a success with a NULL result, so callers have to check both.
   if (err == 0) {
      *dataKey = info->dataKey != nullptr ? CryptoKey_Clone(info->dataKey) : nullptr;
      SnapshotConfigInfoFree(info);
   }
   return err;
}

SnapshotError
SnapshotConfigInfoReadFromBuffers(const char *cfgText, const char *dbText, KeyLocatorState *ctx,
                                  KeySafeUserRing *ring, SnapshotConfigInfo **out)
{
   const char *fn = "SnapshotConfigInfoReadFromBuffers";
   *out = nullptr;
   if (cfgText == nullptr) {
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   // No files are involved, so no descriptor is opened and no lock taken. Lock mode 0 also keeps
   // ReadFromDictionaries from copying the clone list into the database dictionary.
   SnapshotConfigInfo *info = NewInfo(ctx, ring, SNAPSHOT_LOCK_NONE);
   info->cfg.dict = Dictionary_Create();
   info->db.dict = Dictionary_Create();
   SnapshotError err = 0;
   if (!Dictionary_LoadFromBuffer(info->cfg.dict, cfgText, 0, false) ||
       !Dictionary_Unlock(info->cfg.dict, ctx, ring, 0)) {
      Log_Message("SNAPSHOT: %s: Unable to load config dictionary from buffer.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_DICTIONARY);
   }
   if (err == 0) {
      err = CheckConfigVersion(info);
   }
   if (err == 0) {
      err = ReadKeys(info);
   }
   // A NULL dbText leaves the database dictionary empty, and its keys read as defaults: version 1
   // and no snapshots. As with files, the data keys must be in place before the database is
   // unlocked.
   if (err == 0 && dbText != nullptr &&
       (!Dictionary_LoadFromBuffer(info->db.dict, dbText, 0, false) ||
        !Dictionary_Unlock(info->db.dict, nullptr, info->dataKeys, 0))) {
      Log_Message("SNAPSHOT: %s: Unable to load config dictionary from buffer.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_DICTIONARY);
   }
   if (err == 0) {
      // With no path to derive them from, the names are taken from keys inside the configuration
      // text.
      info->vmDir = GetString(&info->cfg, "", "vmPath");
      info->dbPath = GetString(&info->cfg, "", "pqsdFileName");
      info->cfgPath = GetString(&info->cfg, "", "cfgFilename");
      info->baseName = GetString(&info->cfg, "", "vmName");
      for (char **s : {&info->vmDir, &info->dbPath, &info->cfgPath, &info->baseName}) {
         // GetString returns NULL for an empty default, but code such as SnapshotFileName uses
         // these fields without a check, so empty strings are put in their place.
         if (*s == nullptr) {
            *s = MEM_STRDUP_OR_DIE("");
         }
      }
      err = ReadFromDictionaries(info);
   }
   if (err != 0) {
      SnapshotLogFailure(fn, err);
      SnapshotConfigInfoFree(info);
      return err;
   }
   *out = info;
   return 0;
}

// Reads the record and then turns its file names into full paths. If the second step fails the
// record is freed and the output reset, so the caller has something to free only on success.
SnapshotError
SnapshotConfigInfoGetEx(const char *cfgPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                        bool withoutConfigDict, bool continueOnMissing, int lockMode,
                        SnapshotConfigInfo **out)
{
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, ctx, ring, withoutConfigDict, lockMode, out);
   if (err == 0) {
      err = SnapshotConfigInfoExpand(*out, continueOnMissing);
      if (err != 0) {
         SnapshotConfigInfoFree(*out);
         *out = nullptr;
      }
   }
   return err;
}

SnapshotError
SnapshotConfigInfoGet(const char *cfgPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                      int lockMode, SnapshotConfigInfo **out)
{
   // The process-wide switch decides whether the configuration dictionary is kept, and a missing
   // disk file is an error.
   return SnapshotConfigInfoGetEx(cfgPath, ctx, ring, gNoConfigDictAllowed, false, lockMode, out);
}

// Looks a name up along the record's search path. A NULL name is simply not found; on success the
// caller owns the new string in path.
bool
SnapshotGetFullPath(const SnapshotConfigInfo *info, const char *name, char **path)
{
   *path = nullptr;
   return name != nullptr && File_FindFileInPath(name, info->searchPath, info->vmDir, path);
}

char *
Snapshot_MakeFullPath(const char *workingDir, const char *vmDir, const char *name)
{
   char *joined;
   // An unset, empty or "." working directory means the VM directory. An absolute one replaces it,
   // and a relative one is taken below it: "snap" with /vms/a and the name x gives /vms/a/snap/x.
   if (workingDir == nullptr || *workingDir == '\0' || strcmp(workingDir, ".") == 0) {
      joined = File_PathJoinSep(vmDir, name);
   } else if (File_IsFullPath(workingDir)) {
      joined = File_PathJoinSep(workingDir, name);
   } else {
      char *dir = File_PathJoinSep(vmDir, workingDir);
      joined = File_PathJoinSep(dir, name);
      free(dir);
   }
   // The result is a new string for the caller to free, or NULL if the path cannot be resolved,
   // which is logged.
   char *full = File_FullPath(joined);
   if (full == nullptr) {
      Log_Message("SNAPSHOT: %s: File_FullPath failed on %s\n", "Snapshot_MakeFullPath", joined);
   }
   free(joined);
   return full;
}

// Names a file after the virtual machine: baseName web, kind "Snapshot", uid 3 and extension "x"
// give web-Snapshot3.x. The result has no directory part.
std::string
SnapshotFileName(const SnapshotConfigInfo *info, const char *kind, uint32_t uid,
                 const char *extension)
{
   return Fmt("%s-%s%u.%s", info->baseName, kind, uid, extension);
}

SnapshotError
SnapshotConfigInfoExpandVM(SnapshotConfigInfo *info)
{
   // A state file that cannot be found is logged and forgotten instead of failing, so vmState is
   // afterwards either a full path or NULL.
   if (info->vmState != nullptr) {
      char *full = nullptr;
      if (SnapshotGetFullPath(info, info->vmState, &full)) {
         free(info->vmState);
         info->vmState = full;
      } else {
         Log_Message("SNAPSHOT: %s: Unable to find '%s'.  Setting vmState to NULL.\n",
                     "SnapshotConfigInfoExpandVM", info->vmState);
         free(info->vmState);
         info->vmState = nullptr;
      }
   }
   // Freeing the previous results lets the function run more than once on a record. These two
   // paths are only joined to the VM directory; nothing checks that the files exist.
   free(info->nvramFullPath);
   info->nvramFullPath = JoinToVMDir(info, info->nvram);
   free(info->extendedConfigFullPath);
   info->extendedConfigFullPath = JoinToVMDir(info, info->extendedConfig);
   return 0;
}

namespace {

// Carries the options of one expansion through the void pointer of the tree walk. It lives on the
// stack of SnapshotConfigInfoExpand, and missing may be NULL if the caller does not want to know
// the file.
struct ExpandState {
   SnapshotConfigInfo *info;
   bool continueOnMissing;
   SnapshotMissingFile *missing;
};

// Replaces the disk file names of one node with full paths. The signature is that of a tree
// callback, but the current state is passed in directly, as it is not part of the tree.
SnapshotError
ExpandNodeDisks(SnapshotTreeNode *node, void *data)
{
   ExpandState *st = static_cast<ExpandState *>(data);
   for (int i = 0; i < node->numDisks; i++) {
      SnapshotDiskInfo *d = &node->disks[i];
      // A disk without a local file is acceptable if it has a baseUrl, and is left as it is. With
      // neither, the configuration is broken, and continueOnMissing does not help.
      if (d->fileName == nullptr) {
         if (d->baseUrl == nullptr) {
            Log_Message("SNAPSHOT: %s: No filename or baseUrl for device '%s'.\n",
                        "SnapshotConfigInfoExpandDisksInt", d->node != nullptr ? d->node : "");
            return SnapshotMakeError(SNAPSHOT_CONFIG);
         }
         continue;
      }
      char *full = nullptr;
      if (SnapshotGetFullPath(st->info, d->fileName, &full)) {
         free(d->fileName);
         d->fileName = full;
         continue;
      }
      Log_Message("SNAPSHOT: %s: Unable to find file: '%s'\n", "SnapshotConfigInfoExpandDisksInt",
                  d->fileName);
      // Only the first missing file is reported, even when the walk goes on and finds more. This
      // precedes the error return, so the caller learns the path in both modes.
      if (st->missing != nullptr && st->missing->path == nullptr) {
         st->missing->kind = 0;
         st->missing->path = MEM_STRDUP_OR_DIE(d->fileName);
         st->missing->err = 0;
      }
      // When missing files are tolerated, the disk keeps its unexpanded name, so later users
      // cannot assume that every fileName is a full path.
      if (!st->continueOnMissing) {
         return SnapshotMakeError(SNAPSHOT_NOTFOUND);
      }
   }
   return 0;
}

}  // namespace

SnapshotError
SnapshotConfigInfoExpand(SnapshotConfigInfo *info, bool continueOnMissing,
                         SnapshotMissingFile *missing)
{
   SnapshotError err = SnapshotConfigInfoExpandVM(info);
   ExpandState st = {info, continueOnMissing, missing};
   if (err == 0) {
      err = ExpandNodeDisks(info->currentState, &st);
   }
   // The root carries no disks of its own, so the walk begins at its first child; without
   // snapshots there is nothing to walk.
   if (err == 0 && info->root->firstChild != nullptr) {
      err = SnapshotTree_ForEach(info->root->firstChild, ExpandNodeDisks, &st);
   }
   return SnapshotLogFailure("SnapshotConfigInfoExpand", err);
}

void
SnapshotConfigInfoFree(SnapshotConfigInfo *info)
{
   // The pinned record is left alone, since new records may be borrowing its descriptors. To
   // release it, it must first stop being the pinned one.
   if (info == nullptr || info == SnapshotPinnedConfig()) {
      return;
   }
   if (info->borrowedFds) {
      /* The pinned record's descriptors: it closes them. */
      info->cfgFd = FileIODescriptor{};
      info->dbFd = FileIODescriptor{};
   }
   // Closing these descriptors is also what gives up the lock, so a writer must have finished with
   // both files before it frees the record.
   if (info->cfgFd.win32 != nullptr) {
      FileIO_CloseDescriptor(&info->cfgFd);
   }
   if (info->dbFd.win32 != nullptr) {
      FileIO_CloseDescriptor(&info->dbFd);
   }
   Dictionary_Destroy(info->cfg.dict);
   Dictionary_Destroy(info->db.dict);
   KeySafeUserRing_Destroy(info->dataKeys);
   KeySafeUserRing_Destroy(info->allDataKeys);
   KeySafeUserRing_Destroy(info->ancestorDataKeys);
   CryptoKey_Release(info->dataKey);
   for (int i = 0; i < info->numRollingTiers; i++) {
      free(info->rollingTiers[i].displayName);
      free(info->rollingTiers[i].description);
   }
   free(info->rollingTiers);
   // root is NULL if the read failed before the tree was begun. The children are freed as a chain
   // first, and then the root node itself.
   if (info->root != nullptr) {
      SnapshotTree_FreeChain(info->root->firstChild);
      SnapshotTree_FreeNode(info->root);
   }
   SnapshotTree_FreeNode(info->currentState);
   SnapshotFreeVPlayRefs(info->vplayRefs);
   SnapshotStringList_Free(info->cloneOf);
   SnapshotStringList_Free(info->sentinels);
   free(info->mru);
   // Each owned string of the record must be listed here. A new string field needs an entry, and a
   // field that was never set is NULL, which free accepts.
   for (char *s : {info->cfgPath, info->dbPath, info->cfgVersion, info->dbVersion, info->baseName,
                   info->vmDir, info->replayFile, info->workingDir, info->searchPath,
                   info->fileSearchPath, info->vmState, info->nvram, info->nvramFullPath,
                   info->extendedConfig, info->extendedConfigFullPath, info->applianceLogo,
                   info->applianceName, info->applianceAuthor, info->applianceVersion,
                   info->applianceText, info->displayName, info->logFileName,
                   info->migrateHostLog, info->swapDerivedName, info->uuidLocation,
                   info->uuidFt}) {
      free(s);
   }
   free(info);
}
