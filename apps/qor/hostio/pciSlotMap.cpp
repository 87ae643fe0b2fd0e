/*
 * pciSlotMap.cpp --
 *
 *    The claims of the VM's PCI slots (contract in pciSlotMap.h).
 */
#include "qor/hostio/pciSlotMap.h"

#include <bitset>

#include "config/config.h"
#include "qor/devices/platform/pciBus.h"

namespace {

// Keeps one bit for each of 8192 slot keys (bus 3, device 4 is 3 << 5 | 4 = 100) and writes the
// device's slot setting with every claim and release. A key out of range changes no bit, yet the
// setting is still written.
std::bitset<256 * 32> claims;

}  // namespace

void
PciSlotMap_Claim(const char *deviceName, uint32_t slotKey)
{
   if (slotKey < claims.size()) {
      claims.set(slotKey);
   }
   Config_SetLong((int32_t)slotKey, PCIBUS_SLOT_SETTING_FMT, deviceName);
}

void
PciSlotMap_Release(const char *deviceName, uint32_t slotKey)
{
   if (slotKey < claims.size()) {
      claims.reset(slotKey);
   }
   Config_SetLong(-1, PCIBUS_SLOT_SETTING_FMT, deviceName);
}

bool
PciSlotMap_IsClaimed(uint32_t slotKey)
{
   return slotKey < claims.size() && claims.test(slotKey);
}

void
PciSlotMap_Reset(void)
{
   claims.reset();
}
