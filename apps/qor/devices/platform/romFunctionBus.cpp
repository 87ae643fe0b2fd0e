/*
 * romFunctionBus.cpp --
 *
 *    The display ROM's PCI function on the machine's bus (see
 *    romFunctionBus.h).
 */
#include "qor/devices/platform/romFunctionBus.h"

#include "qor/devices/pci/pciBus.h"
#include "qor/state/displayCaps.h"

#include <cstdint>

namespace {

/* A configuration access: the function answers a read and takes a write (byte enables aside). */
void
RomFunctionBusAccess(uint32_t reg, uint32_t flags, uint32_t *value, void *data)
{
   auto *fn = static_cast<RomFunction *>(data);
   if ((flags & PCI_FLAG_READ) != 0) {
      *value = RomFunction_Config(reg, ROMFN_READ, 0, fn);
   } else if ((flags & PCI_FLAG_WRITE) != 0) {
      (void)RomFunction_Config(reg, 0, *value, fn);
   }
}

bool
RomFunctionBusAttach(RomFunction *fn)
{
   return PciBus_AttachDevice(RomFunctionBusAccess, fn, fn->desc, nullptr) != nullptr;
}

void
RomFunctionBusDetach(RomFunction *fn)
{
   PciBus_DetachDevice(fn->desc);
}

const RomFunctionBusOps kOps = {RomFunctionBusAttach, RomFunctionBusDetach};

}  // namespace

void
RomFunctionBus_Install(void)
{
   RomFunction_SetBusOps(&kOps);
}
