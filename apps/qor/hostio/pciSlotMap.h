/*
 * pciSlotMap.h --
 *
 *    The claims of the VM's PCI slots: a claim bit per slot key (bus id
 *    << 5 | device) and the claiming device's slot-number setting, which
 *    follows the claim (the key while claimed, -1 once released). The slot
 *    eject releases a device's claim and a refused eject restores it.
 *    Main thread only.
 */
#pragma once

#include <cstdint>

void PciSlotMap_Claim(const char *deviceName, uint32_t slotKey);
void PciSlotMap_Release(const char *deviceName, uint32_t slotKey);
bool PciSlotMap_IsClaimed(uint32_t slotKey);
/* Clears every claim bit (power-off; tests). */
void PciSlotMap_Reset(void);
