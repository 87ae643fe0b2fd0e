// Fuzz target: the paravirtual network adapter's activation over a
// guest-controlled shared area, its queue descriptors and the guest
// tables it names (multicast, RSS, power management), over 256 KiB of
// guest RAM (pages 0-63) filled from the input. The input is the shared
// area's guest address (32-bit), then the bytes of guest RAM. The
// adapter activates on the area (or refuses it), runs the commands that
// take the area's fields again, clears event causes and quiesces.
#include "fuzzGuestRam.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/devices/network/paraNet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

void
Write(ParaNetAdapter *a, uint32_t reg, uint32_t value)
{
   if (reg == PARANET_REG_COMMAND) {
      ParaNet_Command(a, reg, 0, &value);
   } else {
      ParaNet_EventCauseReg(a, reg, 0, &value);
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   uint32_t address = 0;
   for (size_t i = 0; i < 4 && i < size; i++) {
      address |= (uint32_t)data[i] << (8 * i);
   }
   size_t at = std::min<size_t>(size, 4);
   FuzzGuestRam(data + at, size - at);

   static ParaNetSharedB block;
   static NetBackend backend;
   ParaNetAdapter a{};
   memset(&block, 0, sizeof block);
   a.blockB = &block;
   a.backend = &backend;
   a.name = const_cast<char *>("ethernet0");
   a.revisionMask = 1;
   a.versionMask = 1;
   a.pciHandle = MMIO_MAX_HANDLES;
   a.irq = {0, nullptr};
   ParaNet_InitState(&a, 1);
   a.regs.dsaAddress = address;
   Write(&a, PARANET_REG_COMMAND, PARANET_CMD_ACTIVATE);
   for (uint32_t cmd = PARANET_CMD_RX_MODE; cmd <= PARANET_CMD_FEATURES; cmd++) {
      Write(&a, PARANET_REG_COMMAND, cmd);
   }
   ParaNet_UpdateLink(&a);
   __atomic_store_n(&block.eventCause, 0x5u, __ATOMIC_RELEASE);
   Write(&a, PARANET_REG_EVENT_CAUSE, 0x1);
   Write(&a, PARANET_REG_COMMAND, PARANET_CMD_QUIESCE);
   free(a.multicast);
   Irq_Reset();
   return 0;
}
