// deps: pq_qor
/*
 * usbMsdRead_bench.cpp --
 *
 *    READ(10) of 64 KiB through the USB mass-storage device (the CBW on
 *    bulk OUT, the data stage and the CSW on bulk IN, the sectors read
 *    through the disk library from a flat image), against a pread of the
 *    same 64 KiB of the image's file. The disk library opens a VM's disk
 *    unbuffered, so the reference reads with O_DIRECT into an aligned
 *    buffer too (buffered where the file system refuses O_DIRECT).
 *
 *    pair: read64k/pq read64k/ref
 */
#include <benchmark/benchmark.h>

#include "benchFlatDisk.h"
#include "benchScratch.h"
#include "benchThreads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "config/config.h"
#include "disklib/diskLib.h"
#include "pollDefault/poll.h"
#include "qor/devices/storage/usbMsd.h"
#include "qor/machine/machineTables.h"
#include "qor/poll/qorPoll.h"
#include "qor/usb/usb.h"

namespace {

constexpr uint64_t kSectors = 32768;   /* 16 MiB */
constexpr uint32_t kBlocks = 128;      /* 64 KiB */

struct Setup {
   BenchScratch scratch{"usbMsd", "stick-flat.img", kSectors * 512, 1 << 20};
   UsbControllerOps ops{};
   UsbPort port{2, nullptr, nullptr};
   UsbHub hub{1, &port};
   UsbController controller{};
   UsbDevice *device = nullptr;
   std::vector<uint64_t> offsets = BenchRandomOffsets(7, kSectors, kBlocks);
};

void
Submit(UsbTransfer *t)
{
   t->state = 0;
   Usb_SubmitTransfer(t);
   if (t->state != USBDEV_XFER_DONE || t->status != 0) {
      abort();
   }
}

Setup *
Get()
{
   /* Destroyed at exit: the scratch directory goes with it. */
   static std::unique_ptr<Setup> s = [] {
      BenchThreads_Setup();
      auto x = std::make_unique<Setup>();
      Config_InstallLayers(nullptr);
      Config_SetBool(true, "usb.present");
      Poll_InitWithImpl(&qorPollImpl);
      (void)MachineTables_Register();
      if (!DiskLib_Init() || !Usb_Init()) {
         abort();
      }
      x->ops.name = "bench";
      x->controller.ops = &x->ops;
      x->controller.rootHub = &x->hub;
      Usb_AddController(&x->controller);
      std::string desc = BenchFlatDiskDescriptor(x->scratch.path(), kSectors);
      if (UsbDev_ConnectFile(desc.c_str(), "disk", false) != 0) {
         abort();
      }
      x->device = x->controller.devices;
      UsbTransfer config{};
      config.pipe = x->device->controlPipe;
      config.setup = UsbSetup{0, 9, 1, 0, 0};
      Submit(&config);
      return x;
   }();
   return s.get();
}

void
ReadPq(benchmark::State &state)
{
   Setup *s = Get();
   UsbDevice *d = s->device;
   UsbTransfer cbw{}, data{}, csw{};
   cbw.pipe = d->endpoints[UsbDev_EndpointSlot(MSD_OUT_ENDPOINT)];
   data.pipe = csw.pipe = d->endpoints[UsbDev_EndpointSlot(MSD_IN_ENDPOINT)];
   cbw.data.assign(31, 0);
   const uint32_t sig = MSD_CBW_SIGNATURE, length = kBlocks * 512;
   memcpy(cbw.data.data(), &sig, 4);
   memcpy(cbw.data.data() + 8, &length, 4);
   cbw.data[12] = 0x80;
   cbw.data[14] = 10;
   cbw.data[15] = 0x28;
   cbw.data[22] = (uint8_t)(kBlocks >> 8);
   cbw.data[23] = (uint8_t)kBlocks;
   data.data.assign(length, 0);
   csw.data.assign(13, 0);
   size_t i = 0;
   for (auto _ : state) {
      uint32_t lba = (uint32_t)s->offsets[i];
      i = (i + 1) % s->offsets.size();
      cbw.data[17] = (uint8_t)(lba >> 24);
      cbw.data[18] = (uint8_t)(lba >> 16);
      cbw.data[19] = (uint8_t)(lba >> 8);
      cbw.data[20] = (uint8_t)lba;
      Submit(&cbw);
      Submit(&data);
      Submit(&csw);
      if (csw.data[12] != 0) {
         abort();
      }
      benchmark::DoNotOptimize(data.data.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * length);
}

void
ReadRef(benchmark::State &state)
{
   Setup *s = Get();
   int fd = open(s->scratch.path().c_str(), O_RDONLY | O_DIRECT);
   if (fd < 0) {
      fd = open(s->scratch.path().c_str(), O_RDONLY);
   }
   const size_t length = kBlocks * 512;
   void *buffer = nullptr;
   if (fd < 0 || posix_memalign(&buffer, 4096, length) != 0) {
      abort();
   }
   size_t i = 0;
   for (auto _ : state) {
      off_t at = (off_t)(s->offsets[i] * 512);
      i = (i + 1) % s->offsets.size();
      ssize_t n = pread(fd, buffer, length, at);
      if (n < 0 && errno == EINVAL) {
         /* An offset the device's alignment refuses: the library falls back the same way. */
         fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT);
         n = pread(fd, buffer, length, at);
      }
      if (n != (ssize_t)length) {
         abort();
      }
      benchmark::DoNotOptimize(buffer);
   }
   close(fd);
   free(buffer);
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)length);
}

}  // namespace

BENCHMARK(ReadPq)->Name("read64k/pq");
BENCHMARK(ReadRef)->Name("read64k/ref");
