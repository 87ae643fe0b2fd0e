/*
 * powerOpsDouble.h --
 *
 *    Test support: a recording double of the core's power operations
 *    (qor/powerReq.h). Every call is recorded by name ("powerOn", "stop",
 *    "reset", "suspend", "fastSuspend", "guestN"); the answers come from
 *    the fields below. Install with Main_SetPowerOps(&kPowerOpsDouble).
 */
#pragma once

#include "qor/powerReq.h"

#include <string>
#include <vector>

struct PowerOpsDoubleState {
   std::vector<std::string> calls;
   bool guestAccepts = true;
   bool powerOpAccepted = true;
   int runState = 1;
   int slot1 = 0;
};

inline PowerOpsDoubleState gPowerOps;

inline const MainPowerOps kPowerOpsDouble = {
   [] { gPowerOps.calls.push_back("powerOn"); },
   [] { gPowerOps.calls.push_back("stop"); },
   [] { gPowerOps.calls.push_back("reset"); },
   [](bool fast, bool, bool) {
      gPowerOps.calls.push_back(fast ? "fastSuspend" : "suspend");
      return gPowerOps.powerOpAccepted;
   },
   [](int kind, PowerReqDoneFn, void *) {
      gPowerOps.calls.push_back("guest" + std::to_string(kind));
      return gPowerOps.guestAccepts;
   },
   [] { return gPowerOps.runState; },
   [](int slot) { return slot == 1 ? gPowerOps.slot1 : 0; },
};
