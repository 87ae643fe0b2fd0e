/*
 * legacyUndo.cpp --
 *
 *    The power-on conversion of a configuration's older undo state into a
 *    snapshot, and the deferred configuration moves. Every step that fails
 *    is logged and skipped: neither refuses the power-on.
 */
#include "qor/legacyUndo/legacyUndo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "config/config.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "file/fileCopy.h"
#include "log/log.h"
#include "policy/policy.h"
#include "productState/productState.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/startup.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "snapshot/snapshot.h"
#include "undopoint/undopoint.h"
#include "user/msg.h"

#define LEGACYUNDO_MSG_NAME "@&!*@*@(legacyUndo.name)Undo point"
#define LEGACYUNDO_MSG_DESCRIPTION \
   "@&!*@*@(legacyUndo.description)The undo point of an earlier %s version."

namespace {

std::string
TakeString(char *s)
{
   std::string r = s != nullptr ? s : "";
   free(s);
   return r;
}

/* The configuration's base name without its ".qor" or ".cfg" extension. */
std::string
ConfigStem(const std::string &base)
{
   size_t n = base.size();
   if (n >= 4 && (strcasecmp(base.c_str() + n - 4, ".qor") == 0 ||
                  strcasecmp(base.c_str() + n - 4, ".cfg") == 0)) {
      return base.substr(0, n - 4);
   }
   return base;
}

/* name below dir unless it is absolute. */
std::string
InDir(const std::string &dir, const std::string &name)
{
   if (!name.empty() && name[0] == '/') {
      return name;
   }
   return dir + "/" + name;
}

void
SetDisk(Dictionary *dict, const char *name)
{
   if (!Policy_IsLegacyDisk(dict, name)) {
      return;
   }
   Dictionary_SetStringF(dict, "disk", "%s.deviceType", name);
   char *mode = Dictionary_GetStringFmt(dict, nullptr, "%s.mode", name);   // none: persistent
   if (mode != nullptr && strcasecmp(mode, "undoable") == 0) {
      Dictionary_SetStringF(dict, "persistent", "%s.mode", name);
   }
   free(mode);
   char redo[64];
   snprintf(redo, sizeof redo, "%s.redo", name);
   if (Dictionary_HasEntry(dict, redo)) {
      Dictionary_SetStringF(dict, "", "%s", redo);
   }
}

/* The working directory and search path of a redo-log directory other than ".". */
void
SetWorkingDir(const std::string &redoDir, Dictionary *dict)
{
   if (redoDir.empty() || redoDir == ".") {
      return;
   }
   char path[4096];
   snprintf(path, sizeof path, LEGACYUNDO_SEARCH_PATH_FMT, redoDir.c_str());
   if (dict != nullptr) {
      Dictionary_SetStringF(dict, redoDir.c_str(), "workingDir");
      Dictionary_SetStringF(dict, path, "fileSearchPath");
   } else {
      Config_SetString(redoDir.c_str(), "workingDir");
      Config_SetString(path, "fileSearchPath");
   }
}

/* Copies source over target; true when target then holds source's bytes. */
bool
CopyStore(const std::string &source, const std::string &target)
{
   if (File_Copy(source.c_str(), target.c_str(), true)) {
      return true;
   }
   Log_Warning("LEGACYUNDO: the store \"%s\" could not be copied to \"%s\".\n", source.c_str(),
               target.c_str());
   return false;
}

struct Conversion {
   std::string config;
   std::string dir;
   std::string stem;
   std::string newStoreName;
   std::string newStore;
   std::string oldStore;   // empty when there is no store file
   std::string redoDir;
   std::vector<std::string> deleteList;
};

/* Carries the current store over to its new name; the old one goes when the copy held. */
void
KeepCurrentStore(Conversion &c)
{
   if (!c.oldStore.empty() && c.oldStore != c.newStore && CopyStore(c.oldStore, c.newStore)) {
      c.deleteList.push_back(c.oldStore);
   }
}

/* The undo point's configuration in the snapshot form, and its store under the new name. */
void
ConvertUndoConfig(Conversion &c, const char *undoConfig, const char *undoStore)
{
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_LoadAndUnlock(dict, undoConfig, Config_GetKeyRing(), Config_GetKeyCache(),
                                 18)) {
      Log_Warning("LEGACYUNDO: the undo configuration \"%s\" could not be read.\n", undoConfig);
   } else {
      Dictionary_SetStringF(dict, "8", "config.version");
      if (Dictionary_GetBoolF(dict, true, LEGACYUNDO_HW_VERSION_GATE)) {
         Dictionary_SetLongF(dict, LEGACYUNDO_HW_VERSION, LEGACYUNDO_HW_VERSION_NAME);
      }
      Dictionary_SetStringF(dict, c.newStoreName.c_str(), "nvram");
      SetWorkingDir(c.redoDir, dict);
      LegacyUndo_MakeDisksPersistent(dict);
      if (!Dictionary_Write(dict, undoConfig)) {
         Log_Warning("LEGACYUNDO: the undo configuration \"%s\" could not be written.\n",
                     undoConfig);
      }
   }
   Dictionary_Destroy(dict);
   if (undoStore != nullptr) {
      CopyStore(undoStore, c.newStore);
   }
}

/* The undo state becomes a snapshot; false when no snapshot could be made of it. */
bool
ConvertUndoState(Conversion &c, UndopointInfo *info)
{
   char *state = nullptr;
   char *undoConfig = nullptr;
   char *undoStore = nullptr;
   char *screenshot = nullptr;
   Undopoint_GetCheckpointFiles(info, &state, &undoConfig, &undoStore, &screenshot);
   bool made = false;
   if (state != nullptr && undoConfig != nullptr && File_IsFile(undoConfig)) {
      ConvertUndoConfig(c, undoConfig, undoStore);
      char *name = Msg_GetStringCopy(LEGACYUNDO_MSG_NAME);
      char *description = Msg_FormatAlloc(LEGACYUNDO_MSG_DESCRIPTION, ProductState_GetName());
      uint32_t uid = 0;
      SnapshotError err = Snapshot_Create(c.config.c_str(), Config_GetKeyRing(),
                                          Config_GetKeyCache(), name, description, 0, false, &uid);
      free(name);
      free(description);
      if (err != SNAPSHOT_SUCCESS) {
         Log_Warning("LEGACYUNDO: the undo state could not become a snapshot: %s\n",
                     Snapshot_ErrorText(err));
      } else {
         made = true;
         if (!Config_Load(c.config.c_str())) {
            Log_Warning("LEGACYUNDO: \"%s\" could not be read again.\n", c.config.c_str());
         }
         char stateName[1024];
         snprintf(stateName, sizeof stateName, LEGACYUNDO_STATE_FMT, c.stem.c_str(), uid);
         std::string target = InDir(c.dir, stateName);
         if (File_IsFile(state) && File_Move(state, target.c_str())) {
            c.deleteList.push_back(state);
         } else {
            Log_Warning("LEGACYUNDO: \"%s\" could not be renamed to \"%s\".\n", state,
                        target.c_str());
         }
         c.deleteList.push_back(undoConfig);
         if (undoStore != nullptr) {
            c.deleteList.push_back(undoStore);
         }
         if (screenshot != nullptr) {
            c.deleteList.push_back(screenshot);
         }
      }
   }
   free(state);
   free(undoConfig);
   free(undoStore);
   free(screenshot);
   return made;
}

}  // namespace

void
LegacyUndo_MakeDisksPersistent(Dictionary *dict)
{
   char name[32];
   for (int ctl = 0; ctl < 2; ctl++) {
      for (int unit = 0; unit < 2; unit++) {
         snprintf(name, sizeof name, "ide%d:%d", ctl, unit);
         SetDisk(dict, name);
      }
   }
   for (int ctl = 0; ctl < 4; ctl++) {
      if (!Dictionary_GetBoolF(dict, false, "scsi%d.present", ctl)) {
         continue;
      }
      for (int unit = 0; unit < 16; unit++) {
         snprintf(name, sizeof name, "scsi%d:%d", ctl, unit);
         SetDisk(dict, name);
      }
   }
}

bool
LegacyUndo_Convert(void)
{
   if (Config_IsVersionAtLeast()) {
      return true;
   }
   Conversion c;
   c.config = TakeString(Config_GetFileNameCopy());
   c.dir = TakeString(Config_GetDirCopy());
   c.stem = ConfigStem(TakeString(Config_GetBaseNameCopy()));
   c.newStoreName = c.stem + LEGACYUNDO_STORE_SUFFIX;
   c.newStore = InDir(c.dir, c.newStoreName);
   std::string oldStore = InDir(c.dir, TakeString(Config_GetString("nvram", "nvram")));
   if (File_IsFile(oldStore.c_str())) {
      c.oldStore = oldStore;
   }
   UndopointInfo *info = Undopoint_Init(c.config.c_str(), Config_GetKeyRing());
   if (info != nullptr) {
      c.redoDir = TakeString(Undopoint_GetRedoLogDir(info));
   }

   /*
    * Without a snapshot of the undo state (none, or one that could not be
    * made) the current store is what the machine keeps under the new name.
    */
   if (info == nullptr || !Undopoint_HasUndoState(info) || !ConvertUndoState(c, info)) {
      KeepCurrentStore(c);
   } else if (!c.oldStore.empty() && c.oldStore != c.newStore) {
      c.deleteList.push_back(c.oldStore);
   }
   Undopoint_Free(info);

   Config_SetString(c.newStoreName.c_str(), "nvram");
   SetWorkingDir(c.redoDir, nullptr);
   if (Config_GetBool(false, "undopoint.protected")) {
      Config_SetBool(true, "snapshot.protected");
   }
   std::string action = TakeString(Config_GetStringOrNull(nullptr, "undopoint.action"));
   if (!action.empty() && strcasecmp(action.c_str(), "default") != 0) {
      Config_SetString(action.c_str(), "snapshot.action");
   }

   /* The files go only once the configuration naming their successors is on disk. */
   if (!Config_Save()) {
      Log_Warning("LEGACYUNDO: the converted configuration could not be saved; files kept.\n");
      return true;
   }
   for (const std::string &path : c.deleteList) {
      if (File_Unlink(path.c_str()) != 0) {
         Log_Warning("LEGACYUNDO: \"%s\" could not be deleted.\n", path.c_str());
      }
   }
   return true;
}

bool
ConfigMoves_Apply(void)
{
   if (Checkpoint_GetPhase(Main_GetVMMain()) != CHECKPOINT_PHASE_IDLE) {
      return true;
   }
   Dictionary *dict = Config_GetMainDict();
   if (dict == nullptr) {
      return true;
   }
   int32_t count = Dictionary_GetLongF(dict, 0, CONFIGMOVES_COUNT_NAME);
   Dictionary_UnsetF(dict, CONFIGMOVES_COUNT_NAME);
   for (int32_t i = 0; i < count; i++) {
      char *dest = Dictionary_GetStringFmt(dict, nullptr, CONFIGMOVES_DEST_FMT, i);
      char *value = Dictionary_GetStringFmt(dict, nullptr, CONFIGMOVES_VALUE_FMT, i);
      Log_Message("CONFIGMOVES: \"%s\" = \"%s\"\n", dest != nullptr ? dest : "",
                  value != nullptr ? value : "");
      if (dest != nullptr && dest[0] != '\0' && value != nullptr) {
         Dictionary_SetStringF(dict, value, "%s", dest);
      }
      Dictionary_UnsetF(dict, CONFIGMOVES_DEST_FMT, i);
      Dictionary_UnsetF(dict, CONFIGMOVES_VALUE_FMT, i);
      free(dest);
      free(value);
   }
   if (count > 0) {
      Config_Save();
   }
   VmVmdb_PublishConfig();
   return true;
}
