/*
 * stateFile.cpp --
 *
 *    State file names, the power-on search, the space and location
 *    checks, and the removal of one checkpoint's files (see stateFile.h).
 */
#include "qor/state/stateFile.h"

#include "qor/state/checkpoint.h"
#include "qor/state/displayMem.h"
#include "qor/state/guestMem.h"
#include "qor/state/startup.h"
#include "qor/stateSlots.h"

#include "checkpointdumper/dumper.h"
#include "config/config.h"
#include "file/file.h"
#include "file/filePathUtil.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "misc/mem.h"
#include "snapshot/snapshot.h"
#include "user/msg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool
StateFileEndsWith(const std::string &s, const char *ext)
{
   size_t n = strlen(ext);
   return s.size() >= n && s.compare(s.size() - n, n, ext) == 0;
}

/* A setting that names a usable directory, else NULL (a hint when set but not one). */
char *
StateFileDirSetting(const char *name, const char *defaultValue)
{
   char *value = Config_GetString(defaultValue, "%s", name);
   if (value == nullptr || value[0] == '\0') {
      free(value);
      return nullptr;
   }
   if (!File_IsDir(value)) {
      (void)Msg_Hint(0, MSG_HINT_OK, STATE_MSG_NOT_DIR, value, name);
      free(value);
      return nullptr;
   }
   return value;
}

/* path made full against the configuration's directory. */
std::string
StateFileInConfigDir(const char *path)
{
   if (path[0] == '/' || File_HasDriveOrUncPrefix(path)) {
      return path;
   }
   char *dir = Config_GetDirCopy();
   std::string full = dir != nullptr ? dir : ".";
   if (strcmp(path, ".") != 0) {
      full += std::string("/") + path;
   }
   free(dir);
   return full;
}

/* Deletes path unless it is missing; false (logged) when it stays. */
bool
StateFileDeleteCompanion(const char *path)
{
   if (path == nullptr || !File_PathExists(path)) {
      return true;
   }
   if (File_DeletePath(path) != 0 && File_PathExists(path)) {
      Log_Warning("STATE: \"%s\" could not be deleted: %s\n", path, strerror(errno));
      return false;
   }
   return true;
}

}  // namespace

char *
StateFile_GetBaseName(void)
{
   char *name = Config_GetString(STATE_BASE_MARKER, "%s", STATE_SETTING_BASE_NAME);
   if (name != nullptr && name[0] != '\0' && strcmp(name, STATE_BASE_MARKER) != 0) {
      return name;
   }
   free(name);
   char *path = Config_GetFileNameCopy();
   if (path == nullptr) {
      return MEM_STRDUP_OR_DIE("");
   }
   StateFile_StripConfigExtension(path);
   return path;
}

char *
StateFile_GetDir(void)
{
   const char *settings[] = {STATE_SETTING_WORKING_DIR, STATE_SETTING_REDO_DIR,
                             STATE_SETTING_SUSPEND_DIR};
   for (const char *name : settings) {
      char *dir = StateFileDirSetting(name, name == settings[2] ? "." : "");
      if (dir != nullptr) {
         return dir;
      }
   }
   return MEM_STRDUP_OR_DIE(".");
}

char *
StateFile_GetSuspendPath(void)
{
   char *base = StateFile_GetBaseName();
   char *dir = StateFile_GetDir();
   const char *slash = strrchr(base, '/');
   std::string path = StateFileInConfigDir(dir) + "/" + (slash != nullptr ? slash + 1 : base) +
                      STATE_SUSPEND_EXT;
   free(base);
   free(dir);
   return MEM_STRDUP_OR_DIE(path.c_str());
}

bool
StateFile_Find(char **path, bool *hasSuspend, bool *hasSnapshot)
{
   *path = nullptr;
   *hasSuspend = false;
   *hasSnapshot = false;
   if (Main_CoreValueTest()) {
      return false;
   }
   if (Config_IsVersionAtLeast()) {
      char *name = Config_GetString("", "%s", STATE_SETTING_VMSTATE);
      if (name != nullptr && name[0] != '\0') {
         char *search = Config_GetString(".", "%s", STATE_SETTING_SEARCH_PATH);
         char *working = Config_GetString("", "%s", STATE_SETTING_WORKING_DIR);
         if (working != nullptr && working[0] != '\0') {
            char *longer = File_PrependToPath(search, working);
            free(search);
            search = longer;
         }
         char *dir = Config_GetDirCopy();
         char *found = nullptr;
         if (File_FindFileInPath(name, search, dir != nullptr ? dir : ".", &found)) {
            *path = found;
            if (Config_GetBool(false, "%s", STATE_SETTING_VMSTATE_RO)) {
               *hasSnapshot = true;
            } else {
               *hasSuspend = true;
            }
         } else {
            free(found);
         }
         free(dir);
         free(working);
         free(search);
      }
      free(name);
   } else {
      char *suspend = StateFile_GetSuspendPath();
      if (File_PathExists(suspend)) {
         *path = suspend;
         *hasSuspend = true;
         *hasSnapshot = Config_GetBool(false, "%s", STATE_SETTING_RESTORE_CHECKPOINT);
      } else {
         free(suspend);
      }
   }
   return *hasSuspend || *hasSnapshot;
}

void
StateFile_SetConfigState(const char *name)
{
   if (name == nullptr) {
      Config_Unset("%s", STATE_SETTING_VMSTATE);
      Config_Unset("%s", STATE_SETTING_VMSTATE_RO);
      return;
   }
   Config_SetString(name, "%s", STATE_SETTING_VMSTATE);
   Config_SetBool(false, "%s", STATE_SETTING_VMSTATE_RO);
}

/* StateFile_Find's path when the state found is of the kind asked for. */
static bool
StateFileFindKind(char **path, bool wantSuspend)
{
   bool suspend = false, snapshot = false;
   (void)StateFile_Find(path, &suspend, &snapshot);
   bool found = wantSuspend ? suspend : snapshot;
   if (!found) {
      free(*path);
      *path = nullptr;
   }
   return found;
}

bool
StateFile_FindSuspend(char **path)
{
   return StateFileFindKind(path, true);
}

bool
StateFile_FindSnapshotState(char **path)
{
   return StateFileFindKind(path, false);
}

void
StateFile_StripConfigExtension(char *path)
{
   size_t n = strlen(path);
   if (n >= 4 && (strcmp(path + n - 4, ".qor") == 0 || strcmp(path + n - 4, ".cfg") == 0)) {
      path[n - 4] = '\0';
   }
}

char *
StateFile_StripExtension(const char *path)
{
   /* Both extensions are ASCII, so a byte match at the end is a match of whole characters. */
   std::string s = path;
   if (StateFileEndsWith(s, STATE_SNAPSHOT_EXT) || StateFileEndsWith(s, STATE_SUSPEND_EXT)) {
      s.resize(s.size() - strlen(STATE_SUSPEND_EXT));
   }
   return MEM_STRDUP_OR_DIE(s.c_str());
}

char *
StateFile_GetScreenshotPath(const char *statePath)
{
   char *base = StateFile_StripExtension(statePath);
   std::string png = std::string(base) + STATE_SCREENSHOT_EXT;
   free(base);
   return MEM_STRDUP_OR_DIE(png.c_str());
}

bool
StateFile_RemoveFiles(const char *path, bool restored)
{
   if (path == nullptr) {
      return true;
   }
   if (File_PathExists(path)) {
      DumperState *d = Dumper_Create(nullptr, nullptr);
      bool deleted = Dumper_DeleteFile(d, path);
      free(d);
      if (!deleted && File_PathExists(path)) {
         Msg_PostFmt(MSG_ERROR, restored ? STATE_MSG_DELETE_FAILED_RESTORED
                                         : STATE_MSG_DELETE_FAILED, path);
         return false;
      }
   }
   char *mem = Snapshot_GetMemFileName(path);
   bool ok = StateFileDeleteCompanion(mem);
   free(mem);
   char *png = StateFile_GetScreenshotPath(path);
   ok = StateFileDeleteCompanion(png) && ok;
   free(png);
   return ok;
}

bool
StateFile_RemoveAll(CheckpointCtx *ctx)
{
   const char *path = ctx->phase == CHECKPOINT_PHASE_SAVING ? ctx->savePath : ctx->restorePath;
   return StateFile_RemoveFiles(path, ctx->fromStateFile != 0);
}

uint64_t
StateFile_NeededBytes(uint64_t displayBytes, uint64_t guestPages)
{
   return displayBytes + (guestPages + STATE_SPACE_RESERVE_PAGES) * 4096u;
}

uint64_t
StateFile_FreeSpace(const char *directory)
{
   return File_GetFreeSpace(directory);
}

bool
StateFile_CheckLocation(const char *directory, bool quiet)
{
   if (quiet || !File_IsRemote(directory)) {
      return true;
   }
   if (Msg_Hint(0, MSG_HINT_OKCANCEL, STATE_MSG_REMOTE, directory) == 1) {
      Msg_Append(STATE_MSG_REMOTE_REFUSED);
      return false;
   }
   return true;
}

bool
StateFile_CheckSpace(const char *path, bool quiet, int *code)
{
   *code = STATE_SPACE_OK;
   char *dir = nullptr;
   char *base = nullptr;
   File_SplitDirBase(path, &dir, &base);
   free(base);
   std::string directory = dir != nullptr && dir[0] != '\0' ? dir : ".";
   free(dir);
   if (!File_IsDir(directory.c_str())) {
      if (!quiet) {
         Msg_PostFmt(MSG_ERROR, STATE_MSG_NO_ACCESS, directory.c_str());
      }
      *code = STATE_SPACE_NO_DIR;
      return false;
   }
   if (!StateFile_CheckLocation(directory.c_str(), quiet)) {
      return false;
   }
   uint64_t pages = GuestMem_GetPages() != 0 ? GuestMem_GetPages()
                                             : (uint64_t)GuestMem_GetConfiguredMB() * 256u;
   uint64_t needed = StateFile_NeededBytes(DisplayMem_GetSize(), pages);
   uint64_t freeBytes = StateFile_FreeSpace(directory.c_str());
   if (freeBytes != UINT64_MAX) {
      uint64_t available = freeBytes;
      int64_t old = File_GetSizeByName(path);
      available += old > 0 ? (uint64_t)old : 0;
      char *mem = Snapshot_GetMemFileName(path);
      int64_t oldMem = mem != nullptr ? File_GetSizeByName(mem) : -1;
      available += oldMem > 0 ? (uint64_t)oldMem : 0;
      free(mem);
      if (needed > available) {
         if (!quiet) {
            char *text = Msg_FormatSizeInBytes(needed - available);
            Msg_PostFmt(MSG_ERROR, STATE_MSG_SHORT, text);
            free(text);
         }
         *code = STATE_SPACE_SHORT;
         return false;
      }
   }
   if (!File_SupportsFileSize(directory.c_str(), needed)) {
      if (!quiet) {
         Msg_Append(STATE_MSG_TOO_LARGE, (double)needed / (double)(1ull << 30));
         Msg_PostFmt(MSG_ERROR, STATE_MSG_TOO_LARGE2);
      }
      *code = STATE_SPACE_TOO_LARGE;
      return false;
   }
   return true;
}

bool
Main_ProbeSuspendedState(bool *flagged)
{
   char *path = nullptr;
   bool suspend = false, snapshot = false;
   bool found = StateFile_Find(&path, &suspend, &snapshot);
   free(path);
   *flagged = suspend;
   return found;
}
