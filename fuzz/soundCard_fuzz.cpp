/*
 * soundCard_fuzz.cpp --
 *
 *    The sound card under random guest input: each input is a fresh card
 *    on the platform's PCI bus, with a host back end that takes every
 *    buffer and captures a pattern, then a sequence of port accesses of
 *    every width and direction, guest-memory writes (frames the channels
 *    read and write) and steps of the virtual clock that run the
 *    channels' timers. Nothing may crash, read or write outside guest
 *    memory, or stop the process.
 *
 *    Byte layout: operations of 6 bytes (kind, a, and a 32-bit value v).
 *    kind's top three bits pick the operation: 0-4 a port access (bits 0-1
 *    the size 1, 2, 4, bit 2 the direction, offset a & 63, value v), 5 v
 *    into guest memory at (a << 12 | (v >> 20)) & ~3 in the first 1 MiB, 6
 *    a clock step of (a + 1) * 100 us, 7 a connect (a odd) or disconnect.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "fuzzTemp.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devClass.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/devices/audio/hostAudio.h"
#include "qor/devices/audio/soundDevice.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/machine/machineTables.h"
#include "qor/machine/platformDevices.h"
#include "qor/poll/qorPoll.h"
#include "qor/guestRam/vmMem.h"
#include "sync/userlock.h"

namespace {

constexpr uint32_t kRamPages = 1024;   // 4 MiB
constexpr uint16_t kBase = 0xC200;

int64_t fuzzClock = 1000000;
int64_t
Clock(void)
{
   return fuzzClock;
}

int queued = 0;

void *
Open(bool, const HostAudioFormat *)
{
   static int stream;
   return &stream;
}
void
Close(void *)
{
}
bool
Write(void *, const uint8_t *data, uint32_t len)
{
   queued = (queued + (int)len + data[len - 1]) % 100000;
   return (len & 0x100) == 0;   // refuse some, so the ring fills
}
uint32_t
Read(void *, uint8_t *data, uint32_t room)
{
   uint32_t n = room < 700 ? room : 700;
   memset(data, 0x5A, n);
   return n & ~3u;
}
int
Queued(void *)
{
   return queued;
}
const HostAudioBackend kFuzzBackend = {"fuzz", Open, Close, Write, Read, Queued};

bool
SetUp()
{
   setenv("PELQAR_ROOT", FuzzTemp_Dir("soundCard").c_str(), 1);
   UserSync_Init();
   Config_InstallLayers(nullptr);
   QorPollSetClock(Clock);
   Poll_InitWithImpl(&qorPollImpl);
   Config_SetBool(true, "sound.present");
   Config_SetString("fuzz", "sound.hostBackend");
   Config_SetBool(true, "sound.noWorkerThreads");
   Config_SetString("null", "sound.hostMixer");
   HostAudio_RegisterBackend(&kFuzzBackend);
   if (!VmMem_Reserve((uint64_t)kRamPages * 4096)) {
      abort();
   }
   VmMem_Map(0, kRamPages, 0, VMMEM_KIND_RAM);
   (void)MachineTables_Register();
   if (!PlatformDevices_PowerOn() || !DevClass_Init() || SoundDevice_Get() == nullptr) {
      abort();
   }
   return true;
}

void
ConfigWrite(SoundDevice *dev, uint32_t reg, uint32_t value)
{
   dev->function->handler(reg, PCI_FLAG_WRITE | PCI_FLAG_ALL_BYTES, &value, dev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = SetUp();
   (void)ready;
   if (size > 4096) {
      return 0;
   }
   SoundDevice *dev = SoundDevice_Get();
   if (dev != nullptr) {
      Device_Unlink(&dev->desc);
   }
   if (!SoundDevice_Create(&dev)) {
      abort();
   }
   ConfigWrite(dev, 0x10, kBase);
   ConfigWrite(dev, 0x04, 5);
   memset(VmMem_GetImage(), 0, 1 << 20);
   for (size_t i = 0; i + 6 <= size; i += 6) {
      uint8_t kind = data[i], a = data[i + 1];
      uint32_t v;
      memcpy(&v, data + i + 2, 4);
      uint32_t op = kind >> 5;
      if (op <= 4) {
         static const uint32_t sizes[4] = {1, 2, 4, 4};
         uint16_t port = (uint16_t)(kBase + (a & 63));
         IOPort_Access(port, sizes[kind & 3],
                       (kind & 4) != 0 ? IOPORT_DIR_WRITE : IOPORT_DIR_READ, 1, &v);
      } else if (op == 5) {
         uint32_t at = ((uint32_t)a << 12 | v >> 20) & 0xFFFFC;
         memcpy(VmMem_GetImage() + at, &v, 4);
      } else if (op == 6) {
         fuzzClock += ((int64_t)a + 1) * 100;
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      } else {
         (void)Device_Connect(&dev->desc, (a & 1) != 0);
      }
   }
   fuzzClock += 100000;
   Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   return 0;
}
