/*
 * companion.cpp --
 *
 *    The configuration companion and its member copies (see companion.h).
 *    Every file is read and written as a configuration dictionary.
 */
#include "qor/companion.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "dict/dictionary.h"
#include "file/file.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "qor/companionConsts.h"

namespace {

struct KeptEntry {
   const char *key;
   int type;   /* DICT_STRING, DICT_BOOL or DICT_LONG */
};

/* The member's own values, taken from its configuration and put back after the copy. */
const KeptEntry kKept[20] = {
   {"displayName", DICT_STRING},
   {"uuid.bios", DICT_STRING},
   {"uuid.location", DICT_STRING},
   {"ethernet0.generatedAddress", DICT_STRING},
   {"ethernet1.generatedAddress", DICT_STRING},
   {"ethernet2.generatedAddress", DICT_STRING},
   {"ethernet3.generatedAddress", DICT_STRING},
   {"ethernet0.generatedAddressOffset", DICT_LONG},
   {"ethernet1.generatedAddressOffset", DICT_LONG},
   {"ethernet2.generatedAddressOffset", DICT_LONG},
   {"ethernet3.generatedAddressOffset", DICT_LONG},
   {"ethernet0.address", DICT_STRING},
   {"ethernet1.address", DICT_STRING},
   {"ethernet2.address", DICT_STRING},
   {"ethernet3.address", DICT_STRING},
   {"checkpoint.vmState", DICT_STRING},
   {"tools.remindInstall", DICT_BOOL},
   {"RemoteDisplay.vnc.port", DICT_LONG},
   {"RemoteDisplay.vnc.enabled", DICT_BOOL},
   {"team.memberIndex", DICT_LONG},
};

struct PathEntry {
   const char *key;
   bool required;
};

/* File paths of the machine rewritten for each member. */
const PathEntry kPaths[5] = {
   {"nvram", true},
   {"extendedConfigFile", false},
   {"scsi0:0.fileName", false},
   {"ide0:0.fileName", false},
   {"floppy0.fileName", false},
};

/* Entries a member never inherits. */
const char *const kDropped[3] = {"sharedFolder0.hostPath", "uuid.action", "migrate.hostLog"};

// Held at the same index as its kKept entry. present is set only when the member has the entry
// explicitly; which of text, flag and number counts follows from the type in the table.
struct KeptValue {
   bool present;
   std::string text;
   bool flag;
   int32_t number;
};

struct SplitPath {
   std::string directory;   /* with its separator; "" when none */
   std::string name;
   std::string extension;   /* without the dot; "" when none */
};

// The separator is found first, so a dot in a directory is never taken for an extension:
// "/vms.d/base" gives directory "/vms.d/", name "base" and no extension. Only the last dot splits:
// "base.old.qor" gives "base.old" and "qor". A trailing dot gives an empty extension and is in
// neither part.
SplitPath
Split(const std::string &path)
{
   SplitPath s;
   size_t slash = path.find_last_of("/\\");
   std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
   s.directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
   size_t dot = file.rfind('.');
   s.name = dot == std::string::npos ? file : file.substr(0, dot);
   s.extension = dot == std::string::npos ? "" : file.substr(dot + 1);
   return s;
}

bool
AllowedExtension(const std::string &extension)
{
   return extension == COMPANION_CONFIG_EXTENSION_A || extension == COMPANION_CONFIG_EXTENSION_B;
}

/* The explicit text of key, or "" when it is absent or only a default. */
std::string
Text(Dictionary *d, const char *key, bool *present = nullptr)
{
   // A default counts as absent, so callers act only on explicit values. present tells an explicit
   // empty text from a missing entry, since both return an empty string.
   bool has = Dictionary_HasEntry(d, key) && !Dictionary_IsEntryDefault(d, key);
   if (present != nullptr) {
      *present = has;
   }
   if (!has) {
      return "";
   }
   const char *none = nullptr;
   // For DICT_STRING the dictionary gives the address of a char pointer, hence the two null tests.
   // The text is copied into the returned string, which therefore outlives the dictionary.
   char **value = static_cast<char **>(Dictionary_GetEntryValue(d, &none, DICT_STRING, key));
   return value != nullptr && *value != nullptr ? *value : "";
}

void
SetText(Dictionary *d, const char *key, const std::string &text)
{
   const char *value = text.c_str();
   Dictionary_SetEntry(d, &value, DICT_STRING, key);
}

std::string
MemberKey(int n)
{
   char key[32];
   snprintf(key, sizeof key, COMPANION_MEMBER_FORMAT, n);
   return key;
}

}  // namespace

// Both out parameters are the caller's to release whatever the result: the dictionary with
// Dictionary_Destroy when it is not null, the path with free. A result of 0 can still come with a
// dictionary, namely when the companion loaded but does not name configPath. Paths are compared as
// text, so another spelling of the same file is not found.
int
Companion_FindSlot(const char *configPath, Dictionary **companion, char **companionPath)
{
   *companion = nullptr;
   *companionPath = File_MakePathWithExtension(configPath, nullptr, COMPANION_EXTENSION);
   if (*companionPath == nullptr || !File_PathExists(*companionPath)) {
      return 0;
   }
   Dictionary *d = Dictionary_Create();
   if (!Dictionary_Load(d, *companionPath, 0)) {
      Dictionary_Destroy(d);
      return 0;
   }
   *companion = d;
   // Main is tried first, so a path listed twice is reported as main; among the members the lowest
   // number wins. A match on member 3 gives 2 + 3 = 5.
   if (Text(d, COMPANION_MAIN_KEY) == configPath) {
      return 1;
   }
   for (int n = 0; n < COMPANION_MEMBERS; n++) {
      if (Text(d, MemberKey(n).c_str()) == configPath) {
         return 2 + n;
      }
   }
   return 0;
}

int
Companion_HasSlot(const char *configPath)
{
   Dictionary *d = nullptr;
   char *path = nullptr;
   int slot = Companion_FindSlot(configPath, &d, &path);
   if (d != nullptr) {
      Dictionary_Destroy(d);
   }
   free(path);
   return slot;
}

// The old main is read before either entry is set, because it moves into the slot that configPath
// leaves. With main "base.qor" and member 2 "two.qor", promoting "two.qor" finds slot 4, puts
// "base.qor" in member 4 - 2 = 2 and "two.qor" in main. A configuration that is already main or in
// no slot gives false, and nothing is written.
bool
Companion_Promote(const char *configPath)
{
   Log_Message("Companion: making %s the main configuration.\n", configPath);
   Dictionary *d = nullptr;
   char *path = nullptr;
   int slot = Companion_FindSlot(configPath, &d, &path);
   bool ok = false;
   bool hasMain = false;
   std::string main = d != nullptr ? Text(d, COMPANION_MAIN_KEY, &hasMain) : "";
   if (slot >= 2 && hasMain) {
      SetText(d, MemberKey(slot - 2).c_str(), main);
      SetText(d, COMPANION_MAIN_KEY, configPath);
      ok = Dictionary_Write(d, path);
      if (!ok) {
         Log_Warning("Companion: %s cannot be written.\n", path);
      }
   }
   if (d != nullptr) {
      Dictionary_Destroy(d);
   }
   free(path);
   return ok;
}

bool
Companion_IsHandledKey(const char *key)
{
   for (const KeptEntry &k : kKept) {
      if (strcmp(k.key, key) == 0) {
         return false;
      }
   }
   for (const PathEntry &p : kPaths) {
      if (strcmp(p.key, key) == 0) {
         return false;
      }
   }
   for (const char *d : kDropped) {
      if (strcmp(d, key) == 0) {
         return false;
      }
   }
   return true;
}

// g is loaded twice: first from memberPath, to save the member's own values, then from vmPath, to
// serve as the base on which those values and the rewritten paths are laid. memberPath is written
// only at the end, so an earlier failure leaves the member's file as it was. vm stays the caller's
// to destroy, though the stamping below may change it.
int
Companion_CopyConfig(Dictionary *vm, const char *vmPath, const char *vmName,
                     const char *memberPath, const char *memberName)
{
   KeptValue kept[20] = {};
   std::string memberPaths[5];   /* the member's own values of the path entries */
   bool stamped = false, named = false;
   (void)Text(vm, COMPANION_STAMP_KEY, &stamped);
   (void)Text(vm, COMPANION_NAME_KEY, &named);
   if (!stamped || !named) {
      SetText(vm, COMPANION_STAMP_KEY, COMPANION_STAMP_TEXT);
      SetText(vm, COMPANION_NAME_KEY, COMPANION_NAME_KEY);
      // The second load of g reads vmPath from disk, so setting the two entries in vm alone would
      // not bring them into the member.
      if (!Dictionary_Write(vm, vmPath)) {
         Log_Warning("Companion: %s cannot be written.\n", vmPath);
         return -1;
      }
   }
   // Without this test the machine's own file would be given a member's paths and lose the dropped
   // entries.
   if (strcmp(vmPath, memberPath) == 0) {
      Log_Warning("Companion: %s is its own member.\n", vmPath);
      return -1;
   }
   Log_Message("Companion: copying %s into %s.\n", vmPath, memberPath);
   Dictionary *g = Dictionary_Create();
   if (Dictionary_Load(g, memberPath, 0)) {
      bool vmHasId = false;
      std::string vmId = Text(vm, COMPANION_IDENTITY_KEY, &vmHasId);
      if (vmHasId) {
         bool memberHasId = false;
         std::string memberId = Text(g, COMPANION_IDENTITY_KEY, &memberHasId);
         // When the machine has an identity, a file that loads must carry the same one before it
         // is overwritten, so a member entry that leads to some other configuration is refused.
         if (!memberHasId || memberId != vmId) {
            Log_Warning("Companion: %s is not a member of %s:\n", memberPath, vmPath);
            Log_Warning("Companion: its identity \"%s\" is not \"%s\".\n", memberId.c_str(),
                        vmId.c_str());
            Dictionary_Destroy(g);
            return -1;
         }
      }
      for (int i = 0; i < 5; i++) {
         memberPaths[i] = Text(g, kPaths[i].key);
      }
      // Values are saved by table index and put back the same way further down. The size 20 is
      // written out in the table, in kept and in both loops, so these change together; the same
      // holds for the 5 of kPaths.
      for (int i = 0; i < 20; i++) {
         const KeptEntry &k = kKept[i];
         if (!Dictionary_HasEntry(g, k.key) || Dictionary_IsEntryDefault(g, k.key)) {
            continue;
         }
         kept[i].present = true;
         if (k.type == DICT_STRING) {
            kept[i].text = Text(g, k.key);
         } else if (k.type == DICT_BOOL) {
            bool no = false;
            kept[i].flag = *static_cast<bool *>(Dictionary_GetEntryValue(g, &no, DICT_BOOL, k.key));
         } else {
            int32_t zero = 0;
            kept[i].number =
               *static_cast<int32_t *>(Dictionary_GetEntryValue(g, &zero, DICT_LONG, k.key));
         }
      }
   } else {
      Log_Message("Companion: %s does not load; it is made afresh.\n", memberPath);
   }
   bool keepFurther = false;
   std::string further;
   bool no = false;
   if (Dictionary_HasEntry(vm, COMPANION_SWITCH_KEY) &&
       *static_cast<bool *>(Dictionary_GetEntryValue(vm, &no, DICT_BOOL, COMPANION_SWITCH_KEY))) {
      // This must come before g is destroyed. keepFurther stays false when the member has no
      // explicit text, and whatever the machine's file holds under that key then remains in the
      // copy.
      further = Text(g, COMPANION_FURTHER_KEY, &keepFurther);
   }
   Dictionary_Destroy(g);
   g = Dictionary_Create();
   if (!Dictionary_Load(g, vmPath, 0)) {
      Log_Warning("Companion: %s cannot be read.\n", vmPath);
      Dictionary_Destroy(g);
      return -1;
   }
   for (int i = 0; i < 20; i++) {
      if (!kept[i].present) {
         continue;
      }
      const KeptEntry &k = kKept[i];
      if (k.type == DICT_STRING) {
         SetText(g, k.key, kept[i].text);
      } else if (k.type == DICT_BOOL) {
         Dictionary_SetEntry(g, &kept[i].flag, DICT_BOOL, k.key);
      } else {
         Dictionary_SetEntry(g, &kept[i].number, DICT_LONG, k.key);
      }
   }
   int rc = 0;
   for (int i = 0; i < 5 && rc == 0; i++) {
      const PathEntry &p = kPaths[i];
      bool present = false;
      std::string vmValue = Text(vm, p.key, &present);
      if (!present) {
         if (p.required) {
            Log_Warning("Companion: %s has no %s.\n", vmPath, p.key);
            rc = -1;
         }
         continue;
      }
      SplitPath v = Split(vmValue);
      const std::string &own = memberPaths[i];
      if (!own.empty()) {
         SplitPath m = Split(own);
         // The directory plays no part in this comparison. With the machine's "a/base.nvram", a
         // member's "b/m1.nvram" is kept as it stands, while "b/base.nvram" still bears the
         // machine's file name and gives way to a derived path in the machine's directory.
         if (m.name != v.name || m.extension != v.extension) {
            SetText(g, p.key, own);   /* another file of the member's own */
            continue;
         }
      }
      std::string name = v.name;
      size_t at = name.find(vmName);
      // Only the first occurrence is replaced. For machine "base" and member "m1",
      // "disks/base-boot.nvram" becomes "disks/m1-boot.nvram", while "disks/store.nvram" becomes
      // "disks/member-m1.nvram". An empty vmName is found at position 0 of any string, so without
      // the second test memberName would merely be put in front.
      if (at != std::string::npos && vmName[0] != '\0') {
         name.replace(at, strlen(vmName), memberName);
      } else {
         name = std::string(COMPANION_RENAME_PREFIX) + memberName;
      }
      std::string path = v.directory + name + (v.extension.empty() ? "" : "." + v.extension);
      Log_Message("Companion: %s of %s is %s.\n", p.key, memberPath, path.c_str());
      SetText(g, p.key, path);
   }
   if (rc == 0) {
      for (const char *key : kDropped) {
         if (Dictionary_HasEntry(g, key)) {
            Dictionary_Unset(g, key);
         }
      }
      if (keepFurther) {
         SetText(g, COMPANION_FURTHER_KEY, further);
      }
      if (!Dictionary_Write(g, memberPath)) {
         Log_Warning("Companion: %s cannot be written.\n", memberPath);
         rc = -1;
      }
   }
   Dictionary_Destroy(g);
   return rc;
}

// The machine's configuration and its companion are loaded once, then Companion_CopyConfig runs
// for each filled member slot in order. The first failure ends the loop, and members copied before
// it stay copied. directory must not be null, because a std::string is built from it.
int
Companion_CopyToMembers(const char *directory, const char *configPath)
{
   SplitPath p = Split(configPath);
   if (!AllowedExtension(p.extension)) {
      Log_Warning("Companion: %s is not a configuration.\n", configPath);
      return -1;
   }
   std::string dir = directory;
   if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') {
      dir += '/';
   }
   // For directory "/vms" and configPath "base.qor", dir is "/vms/", extra "/vms/base.qorsd" and
   // vmPath "/vms/base.qor". A configPath that starts with a separator is used unchanged, but
   // extra is still looked for in directory.
   std::string extra = dir + p.name + "." COMPANION_EXTRA_EXTENSION;
   std::string vmPath = (configPath[0] == '/' || configPath[0] == '\\')
                           ? std::string(configPath)
                           : dir + p.name + "." + p.extension;
   Dictionary *vm = Dictionary_Create();
   if (!Dictionary_Load(vm, vmPath.c_str(), 0)) {
      Log_Warning("Companion: %s cannot be read.\n", vmPath.c_str());
      Dictionary_Destroy(vm);
      return -1;
   }
   char *companionPath = File_MakePathWithExtension(vmPath.c_str(), nullptr, COMPANION_EXTENSION);
   Dictionary *companion = Dictionary_Create();
   if (companionPath == nullptr || !File_PathExists(companionPath) ||
       !Dictionary_Load(companion, companionPath, 0)) {
      Log_Warning("Companion: %s has no companion.\n", vmPath.c_str());
      Dictionary_Destroy(companion);
      Dictionary_Destroy(vm);
      free(companionPath);
      return -1;
   }
   int rc = 0;
   int copied = 0;
   for (int n = 0; n < COMPANION_MEMBERS && rc == 0; n++) {
      std::string member = Text(companion, MemberKey(n).c_str());
      if (member.empty()) {
         continue;
      }
      SplitPath m = Split(member);
      if (!AllowedExtension(m.extension)) {
         Log_Warning("Companion: member %s is not a configuration.\n", member.c_str());
         rc = -1;
         break;
      }
      if (Companion_CopyConfig(vm, vmPath.c_str(), p.name.c_str(), member.c_str(),
                               m.name.c_str()) != 0) {
         Log_Warning("Companion: %s was not copied into %s.\n", vmPath.c_str(), member.c_str());
         rc = -1;
         break;
      }
      copied++;
      // The extra file is optional. "/vms/base.qorsd" goes to "/vms/m1.qorsd" for a member named
      // "m1", whatever directory that member's configuration is in. A failure here is only logged
      // and leaves rc alone.
      if (File_PathExists(extra.c_str())) {
         Dictionary *e = Dictionary_Create();
         std::string target = dir + m.name + "." COMPANION_EXTRA_EXTENSION;
         if (!Dictionary_Load(e, extra.c_str(), 0)) {
            Log_Warning("Companion: %s cannot be read.\n", extra.c_str());
         } else if (!Dictionary_Write(e, target.c_str())) {
            Log_Warning("Companion: %s cannot be written.\n", target.c_str());
         }
         Dictionary_Destroy(e);
      }
   }
   // Having no filled member slot counts as a failure, so a result of 0 means that at least one
   // member was written.
   if (rc == 0 && copied == 0) {
      Log_Warning("Companion: %s has no members.\n", companionPath);
      rc = -1;
   }
   Dictionary_Destroy(companion);
   Dictionary_Destroy(vm);
   free(companionPath);
   return rc;
}
