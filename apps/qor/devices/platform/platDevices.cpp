/*
 * platDevices.cpp --
 *
 *    The power-on order of the platform's management devices (contract
 *    in platDevices.h).
 */
#include "qor/devices/platform/platDevices.h"

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/platform/chipset.h"
#include "qor/devices/platform/cpuHotPlug.h"
#include "qor/devices/platform/flashStore.h"
#include "qor/devices/platform/memHotAdd.h"
#include "qor/devices/platform/platEvents.h"
#include "qor/devices/platform/platQueue.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/devices/platform/slotEject.h"

namespace {

// Runs the create functions of the platform devices in table order and stops at the first that
// fails. Processor count and presence mask go into the VM device table before the loop, so each
// step finds them already set. The flash store is created by a separate call, and teardown only
// detaches the chipset.
struct Step {
   const char *what;
   bool (*create)(void);
};

const Step kSteps[] = {
   {"event bits", PlatEvents_Create},
   {"register window", PlatWin_Create},
   {"default queue", DefaultQueue_Create},
   {"processor hot plug", CpuHotPlug_Create},
   {"memory hot-add", MemHotAdd_Create},
   {"slot eject device", SlotEject_Create},
   {"reserved queue", ReservedQueue_Create},
};

}  // namespace

bool
PlatDevices_Create(void)
{
   VMDevices *devices = Main_GetVMDevices();
   if (devices != nullptr) {
      // A count outside 1-32 falls back to 1. The mask has one bit per processor: 4 gives (1 << 4)
      // - 1 = 0xF.
      int32_t n = Config_GetLong(1, "%s", CPUHOTPLUG_SETTING_COUNT);
      devices->cpuCount = n >= 1 && n <= 32 ? (uint32_t)n : 1;
      devices->presentCpuMask = devices->cpuCount >= 32 ? 0xFFFFFFFFull
                                                        : (1ull << devices->cpuCount) - 1;
   }
   for (const Step &step : kSteps) {
      if (!step.create()) {
         Log_Message("Platform: the %s could not be created.\n", step.what);
         return false;
      }
      // This has to follow the event step directly, because the event functions do nothing until
      // their record exists.
      if (step.create == PlatEvents_Create) {
         Chipset_AttachEvents();
      }
   }
   return true;
}

bool
PlatDevices_CreateFlashStore(void)
{
   if (!FlashStore_Create()) {
      Log_Message("Platform: the flash store could not be created.\n");
      return false;
   }
   return true;
}

void
PlatDevices_Teardown(void)
{
   Chipset_DetachEvents();
}
