/*
 * toolsVersionCheck.cpp --
 *
 *    Whether the guest's tools are current. The manifest of the tools
 *    image that fits the guest is extracted and compared with the manifest
 *    the guest reports: on the tools version entry when the image's
 *    manifest has one, else component by component. When no comparison is
 *    possible the reported tools version (or the disks' one) decides.
 */
#include "qor/tools/toolsVersion.h"

#include "qor/disk/diskConsts.h"
#include "qor/tools/toolsConst.h"

#include "config/config.h"
#include "dict/dictionary.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "dict/dictionaryUtil.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "log/log.h"
#include "misc/guestOS.h"
#include "misc/panic.h"
#include "snapshot/snapshot.h"
#include "platform/platPath.h"
#include "platform/platThread.h"
#include "string/str.h"
#include "user/util.h"
#include "user/w32util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Reduces the image's manifest and the guest's to one tools status. Tools_GetStatus calls
// Tools_CompareManifests, which has the image's manifest extracted to a temporary file, loads the
// two as dictionaries and lets CompareDicts judge them; an unknown result sends it on to a version
// number. The override directory is shared state, read and written under this lock, and changes
// where Tools_ExtractManifest gets its copy.
std::mutex overrideLock;
std::string imageDirOverride;

// Lets unique_ptr release strings that came from malloc, so the early returns below need no
// cleanup of their own.
struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};
using CStr = std::unique_ptr<char, FreeDeleter>;

struct DictDeleter {
   void operator()(Dictionary *d) const { Dictionary_Destroy(d); }
};
using DictPtr = std::unique_ptr<Dictionary, DictDeleter>;

// Returns a copy, so the caller can go on using it without the lock while another thread replaces
// the directory.
std::string
OverrideDir(void)
{
   std::lock_guard<std::mutex> guard(overrideLock);
   return imageDirOverride;
}

/* The image's file name without its directory and extension. */
std::string
BaseName(const char *path)
{
   char *base = nullptr;
   File_SplitDirBase(path, nullptr, &base);
   std::string name = base != nullptr ? base : "";
   free(base);
   size_t dot = name.rfind('.');
   // Only the last extension goes: "a.b.iso" gives "a.b". A name without a dot, or whose only dot
   // comes first, is kept whole.
   return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

/* Extracts the manifest of image to path (a project path). */
bool
ExtractTo(const char *image, int kind, const char *path)
{
   // ToolsImage_ExtractFile takes host-side paths, so both are converted first, and a failed
   // conversion ends the extraction.
   CStr hostImage(PlatPath_ToHost(image));
   CStr hostDest(PlatPath_ToHost(path));
   if (!hostImage || !hostDest) {
      return false;
   }
   return ToolsImage_ExtractFile(hostImage.get(), kind, TOOLS_MANIFEST_NAME, hostDest.get());
}

// Gives NULL when the file cannot be read; a dictionary loaded in part is destroyed on return.
DictPtr
LoadDict(const char *path)
{
   DictPtr d(Dictionary_Create());
   if (!d || !Dictionary_Load(d.get(), path, 0)) {
      Log_Message("TOOLS: cannot read the manifest %s.\n", path);
      return nullptr;
   }
   return d;
}

/* One component-wise walk over the image's manifest. */
struct Walk {
   Dictionary *guest;
   // 0 while no entry has objected. An unknown status can still become an upgrade, but an upgrade
   // is final.
   int status;
   int visited;
};

// Judges one entry of the image's manifest against the guest's entry of the same name. An entry
// the guest lacks makes the status unknown even when its component is not installed, because that
// test comes first.
void
WalkEntry(const char *name, const char *value, int, void *data)
{
   Walk *w = static_cast<Walk *>(data);
   // Counted before any return, so the total equals the number of calls even once the status is
   // settled; CompareDicts relies on this.
   w->visited++;
   if (w->status == TOOLS_STATUS_UPGRADE) {
      return;
   }
   const char *guestValue = Dictionary_GetAsString(w->guest, name);
   if (guestValue == nullptr) {
      Log_Message("TOOLS: the guest's manifest lacks %s.\n", name);
      w->status = TOOLS_STATUS_UNKNOWN;
      return;
   }
   // The component is the name up to its first dot, and the guest's installed flag is looked up
   // under it.
   std::string component(name, strcspn(name, "."));
   std::string installed = component + TOOLS_MANIFEST_INSTALLED;
   const char *flag = Dictionary_GetAsString(w->guest, installed.c_str());
   bool invalid = false;
   // A component whose flag is absent, false or unreadable is left out and does not change the
   // status.
   if (flag == nullptr || !Dictionary_ParseBool(flag, &invalid) || invalid) {
      return;
   }
   int out = 0;
   // The guest's version goes first, so a result of 1 means that the guest's is the lower one.
   if (!Tools_CompareVersions(guestValue, value ? value : "",
                              ToolsImage_ComponentCount(component.c_str()), &out)) {
      Log_Message("TOOLS: %s: \"%s\" and \"%s\" do not compare.\n", name, guestValue,
                  value ? value : "");
      w->status = TOOLS_STATUS_UNKNOWN;
   } else if (out == 1) {
      // The value cannot be NULL here: a missing one is compared as 0, and no guest component is
      // lower than that.
      Log_Message("TOOLS: %s %s is older than %s.\n", name, guestValue, value);
      w->status = TOOLS_STATUS_UPGRADE;
   }
}

// The version entry settles the matter when either side has one; the walk over single entries runs
// only when both lack it.
int
CompareDicts(Dictionary *host, Dictionary *guest)
{
   const char *hostVersion = Dictionary_GetAsString(host, TOOLS_MANIFEST_VERSION);
   const char *guestVersion = Dictionary_GetAsString(guest, TOOLS_MANIFEST_VERSION);
   if (hostVersion != nullptr) {
      // The image has a version entry but the guest does not: this counts as current, while the
      // opposite case below counts as an upgrade.
      if (guestVersion == nullptr) {
         return TOOLS_STATUS_CURRENT;
      }
      int out = 0;
      if (!Tools_CompareVersions(guestVersion, hostVersion, 3, &out)) {
         Log_Message("TOOLS: the versions \"%s\" and \"%s\" do not compare.\n", guestVersion,
                     hostVersion);
         return TOOLS_STATUS_UNKNOWN;
      }
      return out == 1 ? TOOLS_STATUS_UPGRADE : TOOLS_STATUS_CURRENT;
   }
   if (guestVersion != nullptr) {
      return TOOLS_STATUS_UPGRADE;
   }
   Walk w = {guest, 0, 0};
   int calls = Dictionary_Iterate(host, WalkEntry, &w, false);
   // The walk counts only if it covered the whole manifest. If it ended early, entries would be
   // left unjudged and a status of 0 would wrongly read as current.
   if (calls != w.visited || calls != Dictionary_GetCount(host)) {
      Log_Message("TOOLS: the manifest walk stopped after %d entries.\n", w.visited);
      return TOOLS_STATUS_UNKNOWN;
   }
   return w.status == 0 ? TOOLS_STATUS_CURRENT : w.status;
}

}  // namespace

void
Tools_SetImageDirOverride(const char *dir)
{
   std::lock_guard<std::mutex> guard(overrideLock);
   // NULL is stored as the empty text, which Tools_ExtractManifest takes as no override.
   imageDirOverride = dir != nullptr ? dir : "";
}

// A given guest OS name wins, and the configuration is then not read. The result is allocated with
// strdup and the caller frees it.
char *
Tools_GetImagePath(const char *guestOS, const char *configPath, int *kind)
{
   CStr configured;
   if (guestOS == nullptr) {
      if (configPath == nullptr) {
         return nullptr;
      }
      DictPtr config(Dictionary_Create());
      if (!config || !Dictionary_Load(config.get(), configPath, 0)) {
         Log_Message("TOOLS: cannot read the configuration %s.\n", configPath);
         return nullptr;
      }
      const char *name = Dictionary_GetAsString(config.get(), "guestOS");
      if (name == nullptr) {
         Log_Message("TOOLS: %s names no guest OS.\n", configPath);
         return nullptr;
      }
      // Copied because the dictionary holding the name is destroyed at the end of this block,
      // while the name is used below.
      configured.reset(strdup(name));
      guestOS = configured.get();
   }
   int imageKind = 0;
   const char *image = ToolsImage_NameForGuest(GuestOS_GetNumber(guestOS), &imageKind);
   if (image == nullptr) {
      Log_Message("TOOLS: no tools image for the guest OS \"%s\".\n", guestOS);
      return nullptr;
   }
   CStr installDir(W32Util_GetInstallPath());
   if (!installDir || installDir.get()[0] == '\0') {
      Log_Message("TOOLS: the product's installation directory is not known.\n");
      return nullptr;
   }
   // Written only once the image and the directory are known, so a failed call leaves the caller's
   // value alone.
   if (kind != nullptr) {
      *kind = imageKind;
   }
   // Joined without a separator, so one of the two texts has to bring it.
   return strdup((std::string(installDir.get()) + image).c_str());
}

bool
Tools_ExtractManifest(const char *configPath, const char *dest)
{
   int kind = 0;
   CStr image(Tools_GetImagePath(nullptr, configPath, &kind));
   if (!image) {
      return false;
   }
   std::string dir = OverrideDir();
   if (dir.empty()) {
      return ExtractTo(image.get(), kind, dest);
   }
   /* Extracted once into the override directory, then copied. */
   CStr kept(Str_FormatAlloc(nullptr, "%s%s%s.%s", dir.c_str(), "/", BaseName(image.get()).c_str(),
                             TOOLS_MANIFEST_EXT));
   if (!kept) {
      return false;
   }
   // A kept manifest is reused as it stands; the image is read again only after that file is gone.
   if (!File_IsFile(kept.get()) && !ExtractTo(image.get(), kind, kept.get())) {
      return false;
   }
   // The caller gets a copy of its own, so Tools_CompareManifests can delete it while the kept
   // file stays.
   if (!File_Copy(kept.get(), dest, true)) {
      Log_Message("TOOLS: cannot copy %s to %s.\n", kept.get(), dest);
      return false;
   }
   return true;
}

bool
Tools_CompareVersions(const char *a, const char *b, int count, int *out)
{
   if (a == nullptr || b == nullptr || out == nullptr) {
      return false;
   }
   for (int i = 0; i < count; i++) {
      // Both texts ending early is a failure, not equality: "1.2" against "1.2" on three
      // components gives false, while "1.2" against "1.2.0" gives 0.
      if (*a == '\0' && *b == '\0') {
         return false;
      }
      unsigned long va = 0;
      unsigned long vb = 0;
      // The loop holds pointers to a and b, so moving on through text advances the parameters
      // themselves for the next component.
      for (auto [text, value] : {std::pair{&a, &va}, std::pair{&b, &vb}}) {
         if (**text == '\0') {
            continue;
         }
         // strtoul would accept leading blanks and a sign, so the first character must be a digit.
         if (**text < '0' || **text > '9') {
            return false;
         }
         char *end = nullptr;
         // strtoul sets errno on overflow but does not clear it, so an older error would otherwise
         // be taken for one.
         errno = 0;
         *value = strtoul(*text, &end, 10);
         // A number too large, or followed by anything but a dot or the end, such as "3b", fails
         // the comparison.
         if (errno != 0 || (*end != '.' && *end != '\0')) {
            return false;
         }
         *text = *end == '.' ? end + 1 : end;
      }
      // Components compare as numbers, so 1.10 is higher than 1.9. The first difference decides
      // and what follows is not looked at: "2.x" against "1.5" gives -1.
      if (va != vb) {
         *out = va < vb ? 1 : -1;
         return true;
      }
   }
   *out = 0;
   return true;
}

int
Tools_CompareManifests(const char *configPath, const char *guestPath, Dictionary *guestDict)
{
   std::string copy;
   if (guestPath != nullptr) {
      if (!File_IsFile(guestPath)) {
         Log_Message("TOOLS: the guest's manifest %s is missing.\n", guestPath);
         return TOOLS_STATUS_UNKNOWN;
      }
      // The image's manifest is written next to the guest's file, under its name with the
      // extension added, so the guest's own file is not overwritten.
      copy = std::string(guestPath) + "." + TOOLS_MANIFEST_EXT;
   } else {
      CStr tmp(Util_GetSafeTmpDir(true));
      if (!tmp) {
         return TOOLS_STATUS_UNKNOWN;
      }
      // The thread's number in the name keeps two threads from writing the same file.
      copy = std::string(tmp.get()) + "/hostManifest-" +
             std::to_string(PlatThread_GetCurrentId()) + "." + TOOLS_MANIFEST_EXT;
   }
   // Stays unknown through each failure below. None of them returns early, so the temporary file
   // is removed on all these paths.
   int status = TOOLS_STATUS_UNKNOWN;
   if (!Tools_ExtractManifest(configPath, copy.c_str())) {
      Log_Message("TOOLS: the image's manifest could not be extracted.\n");
   } else if (DictPtr host = LoadDict(copy.c_str())) {
      // Declared outside the inner block because guestDict may point into it until the comparison
      // is done. A dictionary passed by the caller is used in preference to the file and is not
      // freed here.
      DictPtr loaded;
      if (guestDict == nullptr && guestPath != nullptr) {
         loaded = LoadDict(guestPath);
         guestDict = loaded.get();
      }
      if (guestDict != nullptr) {
         status = CompareDicts(host.get(), guestDict);
      } else {
         Log_Message("TOOLS: no guest manifest to compare with.\n");
      }
   }
   (void)File_Unlink(copy.c_str());
   Log_Message("TOOLS: manifest comparison: %d.\n", status);
   return status;
}

int
Tools_GetStatus(const char *configPath, const char *guestPath, int32_t reported)
{
   if (guestPath == nullptr) {
      NOT_IMPLEMENTED();
   }
   int status = Tools_CompareManifests(configPath, guestPath, nullptr);
   // A known result from the manifests is final; the reported version is then not consulted.
   if (status != TOOLS_STATUS_UNKNOWN) {
      return status;
   }
   int32_t version = reported;
   // Only a reported -1 opens the disks; any other number is used as it is.
   if (version == -1 && !Tools_GetVersionFromDisks(configPath, &version)) {
      return TOOLS_STATUS_UNKNOWN;
   }
   // This test and the next must come before the threshold: 0 would otherwise count as an upgrade
   // and the unmanaged number as current.
   if (version == 0) {
      return TOOLS_STATUS_NOT_INSTALLED;
   }
   if (version == TOOLS_VERSION_UNMANAGED) {
      return TOOLS_STATUS_NOT_MANAGED;
   }
   // The threshold itself is current: 8321 gives an upgrade, 8322 does not.
   return version < TOOLS_VERSION_THRESHOLD ? TOOLS_STATUS_UPGRADE : TOOLS_STATUS_CURRENT;
}

/* A base disk is opened for its information only, read only (the library's flags 7). */
static const uint32_t TOOLS_BASE_DISK_OPEN_FLAGS =
   DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY;

bool
Tools_GetVersionFromDisks(const char *configPath, int32_t *version)
{
   if (configPath == nullptr || version == nullptr) {
      return false;
   }
   SnapshotStringList *disks = nullptr;
   int count = 0;
   SnapshotError err =
      Snapshot_GetBaseDisks(configPath, nullptr, Config_GetKeyCache(), &disks, &count);
   if (err != 0) {
      Log_Message("TOOLS: the base disks of \"%s\" are not known: %s\n", configPath,
                  Snapshot_ErrorText(err));
      return false;
   }
   /* A disk that does not open may hold the highest version: then nothing is known. */
   bool ok = true;
   int32_t highest = 0;
   for (const SnapshotStringList *d = disks; d != nullptr && ok; d = d->next) {
      DiskLibHandle *h = nullptr;
      DiskLibError derr = DiskLib_Open(d->str, TOOLS_BASE_DISK_OPEN_FLAGS, Config_GetKeyCache(),
                                       &h);
      if (!DiskLib_IsSuccess(derr)) {
         Log_Message("TOOLS: the base disk \"%s\" does not open: %s\n", d->str,
                     DiskLib_ErrorText(derr));
         ok = false;
         break;
      }
      // Reset for each disk, and the result of the read is ignored, so a disk that records no
      // version counts as 0 and does not fail the search.
      int32_t value = 0;
      (void)DiskLib_GetMetadataInt(DISK_META_TOOLS_VERSION, h, &value, 0);
      DiskLib_Close(h);
      // Disks recording 8300, 0 and 8400 give 8400. Starting from 0 means a negative number is
      // never taken.
      if (value > highest) {
         highest = value;
      }
   }
   // Reached whether or not each disk opened. The list must live until here, since the loop and
   // its log text use its strings.
   SnapshotStringList_Free(disks);
   // The caller's version is written only when the whole list was read, so a failed search leaves
   // it unchanged.
   if (ok) {
      Log_Message("TOOLS: the base disks (%d) record tools version %d.\n", count, highest);
      *version = highest;
   }
   return ok;
}
