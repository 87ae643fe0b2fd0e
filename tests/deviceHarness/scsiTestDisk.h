/*
 * scsiTestDisk.h --
 *
 *    A RAM-backed disk for the SCSI tests: the disk library calls of the
 *    running machine's disks (Disk_SetLibOps) served from a byte image,
 *    completing at once or, while held, when the test releases them (a
 *    slow target). Also a DiskDevice over it that the test owns.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibInfo.h"
#include "qor/disk/disk.h"
#include "qor/disk/diskDevice.h"

struct ScsiRamDisk {
   struct Held {
      const AioMgrRequest *request;
      DiskLibIOFn fn;
      void *data;
   };
   std::vector<uint8_t> image;
   bool hold = false;
   bool failNext = false;
   std::vector<Held> held;
   uint32_t queued = 0;

   void Transfer(const AioMgrRequest *r)
   {
      uint64_t at = r->startSector * 512;
      for (uint32_t i = 0; i < r->entryCount; i++) {
         const AioMgrIovec &v = r->entries[i];
         if (at + v.length <= image.size()) {
            if (r->isWrite) {
               memcpy(image.data() + at, v.base, v.length);
            } else {
               memcpy(v.base, image.data() + at, v.length);
            }
         }
         at += v.length;
      }
   }
   /* Completes the held requests, oldest first (completions may queue more). */
   void ReleaseAll()
   {
      while (!held.empty()) {
         Held h = held.front();
         held.erase(held.begin());
         Transfer(h.request);
         h.fn(h.data, DISKLIBERR_SUCCESS);
      }
   }
};

inline ScsiRamDisk *scsiRamDisk = nullptr;

inline DiskLibError
ScsiRamGetInfo(DiskLibHandle *, DiskLibInfo **info)
{
   *info = new DiskLibInfo{};
   (*info)->capacity = scsiRamDisk->image.size() / 512;
   return DISKLIBERR_SUCCESS;
}

inline void
ScsiRamFreeInfo(DiskLibInfo *info)
{
   delete info;
}

inline DiskLibError
ScsiRamQueue(DiskLibHandle *, const AioMgrRequest *r, DiskLibIOFn fn, void *data)
{
   scsiRamDisk->queued++;
   if (scsiRamDisk->failNext) {
      scsiRamDisk->failNext = false;
      fn(data, DiskLib_MakeError(DISKLIBERR_FAILED, 0));
      return DISKLIBERR_PENDING;
   }
   if (scsiRamDisk->hold) {
      scsiRamDisk->held.push_back({r, fn, data});
      return DISKLIBERR_PENDING;
   }
   scsiRamDisk->Transfer(r);
   fn(data, DISKLIBERR_SUCCESS);
   return DISKLIBERR_PENDING;
}

/* Installs the RAM disk of sectors sectors (filled with a pattern) and makes a device over it. */
class ScsiRamDiskHolder {
public:
   explicit ScsiRamDiskHolder(uint64_t sectors, const char *name = "scsi0:0")
   {
      for (size_t i = 0; i < sectors * 512; i++) {
         disk_.image.push_back((uint8_t)(i * 7 + (i >> 9)));
      }
      scsiRamDisk = &disk_;
      ops_ = *Disk_LibOps();
      ops_.getInfo = ScsiRamGetInfo;
      ops_.freeInfo = ScsiRamFreeInfo;
      ops_.queueIO = ScsiRamQueue;
      saved_ = Disk_SetLibOps(&ops_);
      device_ = new DiskDevice();
      snprintf(device_->name, sizeof device_->name, "%s", name);
      device_->adapterKind = 2;
      device_->handle = reinterpret_cast<DiskLibHandle *>(&disk_);
      device_->pool = Disk_NewPool();
      device_->cylinders = (uint32_t)(sectors / (16 * 63));
      device_->heads = 16;
      device_->sectors = 63;
      device_->desc.name = device_->name;
   }
   ~ScsiRamDiskHolder()
   {
      Disk_SetLibOps(saved_);
      Disk_FreePool(device_->pool);
      delete device_;
      scsiRamDisk = nullptr;
   }
   ScsiRamDisk &disk() { return disk_; }
   DiskDevice *device() { return device_; }

private:
   ScsiRamDisk disk_;
   DiskLibOps ops_{};
   const DiskLibOps *saved_ = nullptr;
   DiskDevice *device_ = nullptr;
};
