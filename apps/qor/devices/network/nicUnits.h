/*
 * nicUnits.h --
 *
 *    The creation of the machine's Ethernet units of the kinds this
 *    directory builds, as the "ethernet" device class creates them (at
 *    power-on for "ethernetN.present" units, and when one is added to the
 *    running machine): "ethernetN.virtualDev" "vlance" (the default; the
 *    legacy adapter), "qornet" (the legacy adapter with its personality
 *    port, the paravirtual personality selectable) or "qornet3" (the
 *    paravirtual network adapter). The gigabit adapter has its own
 *    (Gbe_CreateInstance).
 */
#pragma once

#define NICUNITS_KIND_LEGACY "vlance"
#define NICUNITS_KIND_PERSONALITY "qornet"
#define NICUNITS_KIND_PARANET "qornet3"
#define NICUNITS_SETTING_PRESENT "ethernet%d.present"
#define NICUNITS_SETTING_KIND "ethernet%d.virtualDev"

struct DeviceDesc;

/* Unit index as name: the adapter's descriptor in *out; false (logged) when it cannot be made. */
bool NicUnits_CreateLegacy(const char *name, int index, DeviceDesc **out);
bool NicUnits_CreateParaNet(const char *name, int index, DeviceDesc **out);
