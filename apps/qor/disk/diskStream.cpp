/*
 * diskStream.cpp --
 *
 *    Streamed disks (see diskStream.h): the settings that make a disk
 *    streamed, the local form's open, which joins base, read cache and
 *    write cache into one chain, and the cached-byte count of a presence
 *    bitmap.
 */
#include "qor/disk/diskStream.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "disklib/diskLibChainOps.h"
#include "log/log.h"
#include "qor/disk/diskRedo.h"
#include "qor/disk/diskSlots.h"

namespace {

/* The setting's value, "" when it is not set. */
std::string
Setting(const char *fmt, const char *device)
{
   char *v = Config_GetString(nullptr, fmt, device);
   std::string s = v != nullptr ? v : "";
   free(v);
   return s;
}

/* A cache file's full path: found beside the machine, else as written. */
std::string
CachePath(const std::string &name)
{
   char *full = nullptr;
   std::string path = Disk_FindFile(name.c_str(), &full) && full != nullptr ? full : name;
   free(full);
   return path;
}

}  // namespace

bool
Stream_HasLocalCaches(const DiskDevice *d)
{
   char *rc = Config_GetString(nullptr, DISK_STREAM_RC_FMT, d->name);
   char *wc = Config_GetString(nullptr, DISK_STREAM_WC_FMT, d->name);
   bool both = rc != nullptr && wc != nullptr;
   free(rc);
   free(wc);
   return both;
}

bool
Stream_HasRemoteBase(const DiskDevice *d)
{
   return !Setting(DISK_STREAM_RC_FMT, d->name).empty() &&
          !Setting(DISK_STREAM_URL_FMT, d->name).empty();
}

DiskLibError
Stream_OpenLocal(DiskDevice *d, const char *diskFile, uint32_t flags, DiskLibHandle **handle,
                 char **name)
{
   *handle = nullptr;
   *name = nullptr;
   std::string rc = CachePath(Setting(DISK_STREAM_RC_FMT, d->name));
   std::string wc = CachePath(Setting(DISK_STREAM_WC_FMT, d->name));
   Log_Message("DISK: %s: streamed from \"%s\" through the read cache \"%s\" and the write "
               "cache \"%s\".\n",
               d->name, diskFile, rc.c_str(), wc.c_str());
   const DiskLibOps *ops = Disk_LibOps();
   DiskLibHandle *base = nullptr, *read = nullptr, *write = nullptr;
   const char *failed = diskFile;
   DiskLibError err = Disk_OpenChain(diskFile, flags | DISK_OPEN_WHOLE_CHAIN, &base);
   if (DiskLib_IsSuccess(err)) {
      failed = rc.c_str();
      err = Disk_OpenChain(rc.c_str(), flags | DISKLIB_FLAG_COPY_ON_READ, &read);
   }
   if (DiskLib_IsSuccess(err)) {
      failed = wc.c_str();
      err = Disk_OpenChain(wc.c_str(), flags, &write);
   }
   if (DiskLib_IsSuccess(err)) {
      failed = rc.c_str();
      err = DiskLib_Attach(base, read);
      if (DiskLib_IsSuccess(err)) {
         base = nullptr;   /* now part of the read cache's chain */
         failed = wc.c_str();
         err = DiskLib_Attach(read, write);
         if (DiskLib_IsSuccess(err)) {
            read = nullptr;
         }
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: %s: the streamed chain failed at \"%s\": %s (0x%x)\n", d->name, failed,
                  DiskLib_ErrorText(err), err);
      for (DiskLibHandle *h : {write, read, base}) {
         if (h != nullptr) {
            ops->close(h);
         }
      }
      return err;
   }
   *handle = write;
   *name = strdup(wc.c_str());
   return DISKLIBERR_SUCCESS;
}

bool
Stream_CommitWriteCache(DiskDevice *d, const char *diskFile)
{
   std::string wc = CachePath(Setting(DISK_STREAM_WC_FMT, d->name));
   Log_Message("DISK: %s: committing the write cache \"%s\" into \"%s\".\n", d->name, wc.c_str(),
               diskFile);
   if (!Disk_CommitRedo(diskFile, wc.c_str(), nullptr, nullptr)) {
      return false;
   }
   /*
    * The read cache held the disk's old content under the old identity: it
    * cannot sit under the committed disk any more. It goes, and the disk
    * opens as an ordinary one from now on.
    */
   std::string rc = CachePath(Setting(DISK_STREAM_RC_FMT, d->name));
   DiskLibError err = DiskLib_Unlink(rc.c_str(), Config_GetKeyCache());
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISK: %s: the read cache \"%s\" was not deleted: %s\n", d->name, rc.c_str(),
                  DiskLib_ErrorText(err));
   }
   Config_Unset(DISK_STREAM_RC_FMT, d->name);
   Config_Unset(DISK_STREAM_WC_FMT, d->name);
   (void)Config_Save();
   return true;
}

uint64_t
Stream_CachedBytes(const uint8_t *bitmap, size_t bytes, uint64_t blockSectors)
{
   uint64_t bits = 0;
   for (size_t i = 0; i < bytes; i++) {
      bits += (uint64_t)std::popcount(bitmap[i]);
   }
   return bits * blockSectors * 512;
}
