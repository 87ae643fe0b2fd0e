/*
 * qorModes.cpp --
 *
 *    The offline operations of the VM process, run instead of a virtual
 *    machine when the command line names one: the version (-v), the
 *    location identifier of a configuration path (-h), the redo-log rename
 *    (-D), a disk open (-I), a dictionary load (-J) and the rename of a
 *    configuration's disk references to ".pqdk" (-K). -D, -I, -J and -K
 *    answer true when the operation failed, so the process exits with 0
 *    for a failure and 1 for a success; callers rely on that.
 */
#include "qor/startup/qorMain.h"

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/win32u.h"
#include "productState/productState.h"
#include "qor/disk/diskRedo.h"
#include "qor/disk/diskUpgrade.h"
#include "qor/qorState.h"
#include "user/msg.h"
#include "uuid/uuid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

/* An entry "P" MAIN_DISK_MARKER "= TRUE" names a disk whose file is "P.filename". */
static const char MAIN_DISK_MARKER[] = ".present";
static const size_t MAIN_DISK_LIST_MAX = 4095;
/* -I opens the disk for its information only (open flag 1). */
static const uint32_t MAIN_MODE_DISK_OPEN_FLAGS = DISKLIB_FLAG_INFO_ONLY;

/* Makes the directory of path the current directory; false (logged) when it cannot. */
static bool
MainEnterDirOf(const char *path)
{
   char *dir = nullptr;
   File_SplitDirBase(path, &dir, nullptr);
   bool ok = dir == nullptr || dir[0] == '\0' || Win32U_SetCurrentDirectory(dir);
   if (!ok) {
      Log_Warning("QOR: cannot change to the directory \"%s\".\n", dir);
   }
   free(dir);
   return ok;
}

struct MainDiskList {
   std::string joined;
   std::vector<std::string> prefixes;
};

/* Collects the prefixes of present disks; removes nothing. */
static bool
MainCollectDisk(const DictionaryEntry *entry, void *data)
{
   MainDiskList *list = static_cast<MainDiskList *>(data);
   if (entry == nullptr) {
      return false;
   }
   const char *marker = strstr(entry->name, MAIN_DISK_MARKER);
   bool present = false;
   if (entry->type == DICT_ANY || entry->type == DICT_STRING) {
      present = entry->value.text != nullptr && strcasecmp(entry->value.text, "TRUE") == 0;
   } else if (entry->type == DICT_BOOL) {
      present = entry->value.boolValue;
   }
   if (marker == nullptr || !present) {
      return false;
   }
   std::string prefix(entry->name, marker - entry->name);
   size_t added = prefix.size() + (list->joined.empty() ? 0 : 1);
   if (list->joined.size() + added > MAIN_DISK_LIST_MAX) {
      return false;
   }
   if (!list->joined.empty()) {
      list->joined += ',';
   }
   list->joined += prefix;
   list->prefixes.push_back(prefix);
   return false;
}

void
Main_RenameDiskReferences(Dictionary *dict)
{
   MainDiskList list;
   Dictionary_RemoveMatching(dict, MainCollectDisk, &list);
   for (const std::string &prefix : list.prefixes) {
      std::string name = prefix + ".filename";
      if (!Dictionary_HasEntry(dict, name.c_str()) ||
          Dictionary_IsEntryDefault(dict, name.c_str())) {
         continue;
      }
      char *value = Dictionary_GetStringFmt(dict, nullptr, "%s", name.c_str());
      if (value == nullptr) {
         continue;
      }
      char *dot = strrchr(value, '.');
      if (dot != nullptr && strcmp(dot + 1, "pqdk") != 0) {
         *dot = '\0';
         std::string renamed = std::string(value) + "." + "pqdk";
         const char *text = renamed.c_str();
         Dictionary_SetEntry(dict, &text, DICT_STRING, name.c_str());
      }
      free(value);
   }
}

/*
 * Loads the file of -J or -K into dict; when it does not load, posts the
 * load's own reasons (pending) and then the file's name, and is false.
 */
static bool
MainLoadModeFile(Dictionary *dict, const char *path)
{
   if (Dictionary_Load(dict, path, 0)) {
      return true;
   }
   Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.mode.loadFailed)The file \"%s\" does not load.", path);
   return false;
}

/* -K: true when the file cannot be loaded or written back, each said with its reasons. */
static bool
MainRenameDisksInFile(const char *path)
{
   Dictionary *dict = Dictionary_Create();
   bool failed = !MainLoadModeFile(dict, path);
   if (!failed) {
      Main_RenameDiskReferences(dict);
      failed = !Dictionary_Write(dict, path);
      if (failed) {
         Msg_PostFmt(MSG_ERROR,
                     "@&!*@*@(qor.mode.writeFailed)The file \"%s\" could not be written back.",
                     path);
      }
   }
   Dictionary_Destroy(dict);
   if (!failed) {
      Disk_RenameConfigFile(path, true);
   }
   return failed;
}

char *
Main_LocationIdentifier(const char *path)
{
   char *full = File_FullPath(path);
   if (full == nullptr) {
      return nullptr;
   }
   /* A name-based identifier: the host's identifier and the full path, hashed. */
   const CryptoHash *hash = nullptr;
   CryptoHashState *state = nullptr;
   uint8_t digest[20];
   char *result = nullptr;
   if (CryptoHash_FromString("SHA-1", &hash) == CRYPTO_ERROR_SUCCESS &&
       (state = CryptoHash_Create(hash)) != nullptr) {
      const char *host = Uuid_GetHostUuid();
      CryptoHash_Update(state, host, strlen(host) + 1);
      CryptoHash_Update(state, full, strlen(full));
      if (CryptoHash_Final(state, digest, sizeof digest) == CRYPTO_ERROR_SUCCESS) {
         digest[6] = (uint8_t)((digest[6] & 0x0F) | 0x50);  /* version 5: SHA-1 names */
         digest[8] = (uint8_t)((digest[8] & 0x3F) | 0x80);
         result = Uuid_FormatHost(digest);
      }
   }
   free(full);
   return result;
}

bool
Main_RunModeOption(void)
{
   MainStartup *s = &gMainStartup;
   if (s->versionRequested) {
      Msg_PostFmt(MSG_INFO, "@&!*@*@(qor.version)%s %s %s", ProductState_GetName(),
                  ProductState_GetFullVersion(), "Release");
      return true;
   }
   if (s->printIdentifier) {
      if (s->configPath == nullptr) {
         return false;
      }
      char *id = Main_LocationIdentifier(s->configPath);
      if (id == nullptr) {
         return false;
      }
      printf("%s\n", id);
      free(id);
      return true;
   }
   switch (s->modeLetter) {
   case 'D': {
      char *renamed = nullptr;
      if (MainEnterDirOf(s->modeArgument)) {
         renamed = Main_RenameRedoLogs(s->modeArgument);
      }
      bool failed = renamed == nullptr;
      free(renamed);
      return failed;
   }
   case 'I': {
      /* Inverted as -J: true when the disk cannot be opened. */
      MainEnterDirOf(s->modeArgument);
      DiskLibHandle *disk = nullptr;
      DiskLibError err = DiskLib_Open(s->modeArgument, MAIN_MODE_DISK_OPEN_FLAGS, nullptr, &disk);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("QOR: the disk \"%s\" cannot be opened: %s\n", s->modeArgument,
                     DiskLib_ErrorText(err));
         return true;
      }
      (void)DiskLib_Close(disk);
      return false;
   }
   case 'K':
      return MainRenameDisksInFile(s->modeArgument);
   case 'J': {
      /* Inverted on purpose: the caller reads 1 as "loaded". */
      Dictionary *dict = Dictionary_Create();
      bool loaded = MainLoadModeFile(dict, s->modeArgument);
      Dictionary_Destroy(dict);
      return !loaded;
   }
   default:
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.mode.notYet)The mode -%c is not available yet.",
                  s->modeLetter);
      return true;
   }
}
