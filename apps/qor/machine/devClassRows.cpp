/*
 * devClassRows.cpp --
 *
 *    The machine's device-class rows (contract in devClassRows.h).
 */
#include "qor/machine/devClassRows.h"

#include "qor/deviceCore/devClass.h"
#include "qor/devices/audio/soundDevice.h"
#include "qor/devices/network/gbe.h"
#include "qor/devices/network/nicUnits.h"
#include "qor/devices/storage/busLogic.h"
#include "qor/devices/storage/paraScsi.h"

namespace {

// Supplies the machine's device classes as constant tables, with no logic beyond returning the
// first row. A class row either names its own creation function or points to a list of models that
// carry theirs. The tables have static storage, so the returned pointer stays valid for the whole
// process.
enum : uint32_t {
   PCI_ADDABLE = DEVCLASS_HOTPLUG_SLOT | DEVCLASS_RUNTIME_ADD,
   NIC_COUNT = 10,
   SCSI_COUNT = 4,
};

/* The first model of each list is the default of the instance's model setting. */
const DevVariant kEthernetModels[] = {
   {NICUNITS_KIND_LEGACY, 0, NicUnits_CreateLegacy, nullptr},
   {NICUNITS_KIND_PERSONALITY, 0, NicUnits_CreateLegacy, nullptr},
   {NICUNITS_KIND_PARANET, 0, NicUnits_CreateParaNet, nullptr},
   {GBE_VIRTUAL_DEV, 0, Gbe_CreateInstance, nullptr},
   {nullptr, 0, nullptr, nullptr},
};

// Adding at run time is flagged per model here, because the models differ in it. Both BusLogic
// names share one creation function, and a new entry placed before "buslogic" would change the
// default.
const DevVariant kScsiModels[] = {
   {"buslogic", DEVCLASS_RUNTIME_ADD, BusLogic_CreateClassInstance, nullptr},
   {"buslogic-legacy", DEVCLASS_RUNTIME_ADD, BusLogic_CreateClassInstance, nullptr},
   {"lsilogic", 0, nullptr, nullptr},
   {"pvscsi", 0, ParaScsi_CreateClassInstance, nullptr},
   {nullptr, 0, nullptr, nullptr},
};

// Ethernet and sound allow run-time adding for the whole class; the scsi row carries only the slot
// flag and leaves the rest to its models.
const DevClass kRows[] = {
   {"ethernet", 0, PCI_ADDABLE, nullptr, NIC_COUNT, nullptr, 0, kEthernetModels},
   {"scsi", 0, DEVCLASS_HOTPLUG_SLOT, nullptr, SCSI_COUNT, nullptr, 0, kScsiModels},
   {SOUND_DEVICE_NAME, 0, PCI_ADDABLE, SoundDevice_CreateInstance, 1, nullptr, 0, nullptr},
   {nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr},
};

}  // namespace

const DevClass *
DevClassRows_Machine(void)
{
   return kRows;
}
