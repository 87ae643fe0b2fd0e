/*
 * inputGate.cpp --
 *
 *    The auto-connect gate's state and its events (see inputGate.h).
 */
#include "qor/ui/inputGate.h"

#include <cstdint>

#include "log/log.h"
#include "qor/ui/uiGlue.h"

namespace {

bool gateEnabled;
int32_t gateNesting;
void (*listener)(void);

}  // namespace

void
InputGate_Event(int event)
{
   bool before = InputGate_IsOpen();
   if (event == USBPT_GATE_ENABLE || event == USBPT_GATE_DISABLE) {
      const UiBackendOps *ui = UiGlue_GetBackend();
      if (ui->usbGateFilter != nullptr && !ui->usbGateFilter()) {
         return;
      }
   }
   switch (event) {
   case USBPT_GATE_ENABLE:
      gateEnabled = true;
      break;
   case USBPT_GATE_DISABLE:
      gateEnabled = false;
      break;
   case USBPT_GATE_LEAVE:
      gateNesting--;
      break;
   case USBPT_GATE_ENTER:
      gateNesting++;
      break;
   default:
      Log_Warning("USB pass-through: gate event %d is unknown.\n", event);
      return;
   }
   if (InputGate_IsOpen() != before && listener != nullptr) {
      listener();
   }
}

bool
InputGate_IsOpen(void)
{
   return gateEnabled && gateNesting == 0;
}

void
InputGate_SetListener(void (*changed)(void))
{
   listener = changed;
}

void
InputGate_Reset(void)
{
   gateEnabled = false;
   gateNesting = 0;
}
