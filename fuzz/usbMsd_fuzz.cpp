/*
 * usbMsd_fuzz.cpp --
 *
 *    The USB mass-storage device under a random guest driver: each input
 *    is a sequence of transfers (CBWs and data stages on bulk OUT, reads
 *    on bulk IN, control requests) to one device over a small flat image,
 *    then a bulk-only reset with both halts cleared. Nothing may crash,
 *    leak or leave a transfer uncompleted.
 *
 *    Byte layout: records of a kind byte (bits 0-1: 0 OUT, 1 IN, 2
 *    control, 3 a CBW built from the next 16 bytes as its CB), a 16-bit
 *    length, then for OUT that many bytes (as far as they go) and for a
 *    control request 8 setup bytes.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "disklib/diskLib.h"
#include "fuzzTemp.h"
#include "pollDefault/poll.h"
#include "qor/devices/storage/usbMsd.h"
#include "qor/machine/machineTables.h"
#include "qor/poll/qorPoll.h"
#include "qor/usb/usb.h"
#include "sync/userlock.h"

namespace {

UsbControllerOps ops;
UsbPort port{2, nullptr, nullptr};
UsbHub hub{1, &port};
UsbController controller;
UsbDevice *device;

bool
SetUp()
{
   UserSync_Init();
   Config_InstallLayers(nullptr);
   Config_SetBool(true, "usb.present");
   Poll_InitWithImpl(&qorPollImpl);
   (void)MachineTables_Register();
   if (!DiskLib_Init() || !Usb_Init()) {
      abort();
   }
   const std::string &dir = FuzzTemp_Dir("usbMsd");
   std::string data = dir + "/stick-flat.img", desc = dir + "/stick.pqdk";
   FILE *f = fopen(data.c_str(), "wb");
   std::vector<char> zeros(64 * 512, 0);
   fwrite(zeros.data(), 1, zeros.size(), f);
   fclose(f);
   f = fopen(desc.c_str(), "w");
   fprintf(f, "version=1\ncontentId=00000001\nparentContentId=ffffffff\n"
              "createType=\"monolithicFlat\"\nRW 64 FLAT \"stick-flat.img\" 0\n");
   fclose(f);
   ops.name = "fuzz";
   controller.ops = &ops;
   controller.rootHub = &hub;
   Usb_AddController(&controller);
   if (UsbDev_ConnectFile(desc.c_str(), "disk", false) != 0) {
      abort();
   }
   device = controller.devices;
   return true;
}

/* One transfer, which must have completed when the call returns. */
void
Run(UsbPipe *pipe, UsbSetup setup, std::vector<uint8_t> bytes)
{
   if (pipe == nullptr) {
      return;
   }
   UsbTransfer t{};
   t.pipe = pipe;
   t.setup = setup;
   t.data = std::move(bytes);
   Usb_SubmitTransfer(&t);
   if (t.state != USBDEV_XFER_DONE) {
      /* Parked: the endpoint's cancel must give it back. */
      Usb_CancelEndpoint(device, pipe->endpointAddress);
      if (t.state != USBDEV_XFER_DONE) {
         abort();
      }
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = SetUp();
   (void)ready;
   if (size > 8192) {
      return 0;
   }
   UsbPipe *in = nullptr, *out = nullptr;
   Run(device->controlPipe, UsbSetup{0, 9, 1, 0, 0}, {});
   in = device->endpoints[UsbDev_EndpointSlot(MSD_IN_ENDPOINT)];
   out = device->endpoints[UsbDev_EndpointSlot(MSD_OUT_ENDPOINT)];
   size_t at = 0;
   while (at + 3 <= size) {
      uint8_t kind = data[at];
      uint32_t length = data[at + 1] | (uint32_t)data[at + 2] << 8;
      at += 3;
      switch (kind & 3) {
      case 0: {
         size_t n = std::min<size_t>(length, size - at);
         Run(out, UsbSetup{}, std::vector<uint8_t>(data + at, data + at + n));
         at += n;
         break;
      }
      case 1:
         Run(in, UsbSetup{}, std::vector<uint8_t>(length, 0));
         break;
      case 2: {
         if (at + 8 > size) {
            return 0;
         }
         const uint8_t *p = data + at;
         UsbSetup s{p[0], p[1], (uint16_t)(p[2] | p[3] << 8), (uint16_t)(p[4] | p[5] << 8),
                    (uint16_t)(p[6] | p[7] << 8)};
         at += 8;
         /* The configuration and address stay: they are what the rest is about. */
         if (s.request != 9 && s.request != 5) {
            Run(device->controlPipe, s, std::vector<uint8_t>(s.length, 0));
         }
         break;
      }
      default: {
         std::vector<uint8_t> cbw(31, 0);
         const uint32_t sig = MSD_CBW_SIGNATURE;
         memcpy(cbw.data(), &sig, 4);
         memcpy(cbw.data() + 8, &length, 4);
         cbw[10] = (kind >> 2) & 0x1F;   /* lengths up to 2 MiB */
         cbw[12] = (kind & 0x80) != 0 ? 0x80 : 0;
         cbw[14] = 16;
         size_t n = std::min<size_t>(16, size - at);
         memcpy(cbw.data() + 15, data + at, n);
         at += n;
         Run(out, UsbSetup{}, cbw);
         break;
      }
      }
   }
   Run(device->controlPipe, UsbSetup{0x21, 0xFF, 0, 0, 0}, {});
   Run(device->controlPipe, UsbSetup{0x02, 1, 0, MSD_IN_ENDPOINT, 0}, {});
   Run(device->controlPipe, UsbSetup{0x02, 1, 0, MSD_OUT_ENDPOINT, 0}, {});
   return 0;
}
