/*
 * pciFunction.cpp --
 *
 *    The checkpoint of a PCI function's header and interrupt state
 *    (contract in pciFunction.h).
 */
#include "qor/devices/pci/pciFunction.h"

#include <cstring>

#include "log/log.h"
#include "qor/checkpointItems.h"
#include "qor/deviceCore/irq.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/state/checkpoint.h"

namespace {

/* The dwords of the header that the checkpoint restores. */
const uint32_t kRestoredDwords[] = {0x04, 0x0C, 0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x2C, 0x34, 0x3C};

}  // namespace

bool
PciFunction_Checkpoint(CheckpointCtx *ctx, PciFunction *function, const char *itemName,
                       IrqState *irq)
{
   uint8_t header[64];
   for (uint32_t reg = 0; reg < sizeof header; reg += 4) {
      uint32_t v = 0;
      function->handler(reg, PCI_FLAG_READ | PCI_FLAG_ALL_BYTES, &v, function->data);
      memcpy(header + reg, &v, 4);
   }
   bool valid = PciConfig_CheckpointHeader(ctx, header);
   if (!valid) {
      Log_Warning("PCI: %s has an invalid capabilities pointer 0x%x.\n", itemName, header[0x34]);
      return false;
   }
   uint32_t level = irq != nullptr ? irq->level : 0;
   Checkpoint_Item32(ctx, itemName, -1, -1, &level);
   if (Checkpoint_IsSaving(ctx)) {
      return true;
   }
   for (uint32_t reg : kRestoredDwords) {
      uint32_t v;
      memcpy(&v, header + reg, 4);
      function->handler(reg, PCI_FLAG_WRITE | PCI_FLAG_ALL_BYTES, &v, function->data);
   }
   if (irq != nullptr) {
      irq->level = level;
   }
   return true;
}
