/*
 * nicUnits.h --
 *
 *    The power-on of the machine's Ethernet units of the kinds this
 *    directory builds: "ethernetN.present" units whose "ethernetN.virtualDev"
 *    is "vlance" (the default; the legacy adapter), "qornet" (the legacy
 *    adapter with its personality port, the paravirtual personality
 *    selectable) or "qornet3" (the paravirtual network adapter). Units of
 *    other kinds are left to their own adapters.
 */
#pragma once

#define NICUNITS_KIND_LEGACY "vlance"
#define NICUNITS_KIND_PERSONALITY "qornet"
#define NICUNITS_KIND_PARANET "qornet3"
#define NICUNITS_SETTING_PRESENT "ethernet%d.present"
#define NICUNITS_SETTING_KIND "ethernet%d.virtualDev"

/* Creates the units; false (with a message) when one cannot be created. */
bool NicUnits_PowerOn(void);
