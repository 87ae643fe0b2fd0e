/*
 * usbState.cpp --
 *
 *    The USB connection state record (see usbState.h).
 */
#include "qor/usbState.h"

#include "config/config.h"
#include "misc/bitset.h"
#include "misc/panic.h"

#include <cstdlib>

void
Usb_InitState(UsbState *state, bool value)
{
   state->addresses = BitSet_Alloc(USB_MAX_ADDRESSES);
   if (state->addresses == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   state->flags = 0;
   if (Config_GetBool(value, USB_AUTOCONNECT_SETTING)) {
      state->flags |= USB_FLAG_AUTOCONNECT;
   }
   Usb_ClearPending(state);
}

void
Usb_ExitState(UsbState *state)
{
   free(state->addresses);
   state->addresses = nullptr;
}

void
Usb_ClearPending(UsbState *state)
{
   state->pendingTransfers = 0;
}
