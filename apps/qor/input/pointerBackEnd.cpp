/*
 * pointerBackEnd.cpp --
 *
 *    The pointer back end: its confinement and the drain of its events
 *    into its pointer device (see keyBackEnd.h).
 */
#include "qor/input/keyBackEnd.h"

#include "log/log.h"
#include "qor/input/displayLink.h"
#include "qor/input/inputSettings.h"
#include "qor/input/mksInput.h"

namespace {

// Runs one host pointer capture through a table of back-end operations and feeds what it captures
// to one input device. Create resets the shared state, makes the device and initialises the table;
// Start begins the capture, and Drain turns the waiting pointer states into reports. The rectangle
// and the full-view setting are stored even without a capture but reach the table only while one
// is active, so Start applies them. Destroy ends the capture and gives up the device.
struct PointerBackEnd {
   const PointerBackEndOps *ops = nullptr;
   bool active = false;
   bool fullView = false;
   int32_t rect[4] = {};
   HidInputDevice *device = nullptr;
   bool draining = false;
};
PointerBackEnd pbe;

void
ApplyConfinement(void)
{
   if (pbe.ops == nullptr || pbe.ops->confine == nullptr) {
      return;
   }
   // Full view takes precedence over the stored rectangle: a mode of 1920 by 1080 gives the bounds
   // 0, 0, 1920, 1080 with the confine flag off.
   if (pbe.fullView) {
      DisplayMode mode;
      DisplayLink_GetMode(&mode);
      pbe.ops->confine(0, 0, (int32_t)mode.width, (int32_t)mode.height, false);
      return;
   }
   bool confine = InputSettings_Get()->option[2] && Mks_PointerIsAbsolute();
   pbe.ops->confine(pbe.rect[0], pbe.rect[1], pbe.rect[2], pbe.rect[3], confine);
}

}  // namespace

bool
PointerBackEnd_Create(void)
{
   pbe = PointerBackEnd{};
   pbe.device = HidInput_CreateDevice(HID_CLASS_POINTER);
   pbe.ops = InputBackEnds_PointerTable();
   if (pbe.ops->init == nullptr || !pbe.ops->init()) {
      // With the table null, Start, Restart and Drain return at once; the device stays until
      // Destroy.
      pbe.ops = nullptr;
      return false;
   }
   return true;
}

bool
PointerBackEnd_Start(void)
{
   if (pbe.ops == nullptr) {
      return false;
   }
   pbe.active = pbe.ops->startCapture();
   if (pbe.active) {
      ApplyConfinement();
   } else {
      Log_Message("Input: the pointer back end could not capture the pointer.\n");
   }
   return pbe.active;
}

void
PointerBackEnd_Restart(void)
{
   if (pbe.ops == nullptr || !pbe.active) {
      return;
   }
   if (pbe.ops->release != nullptr) {
      pbe.ops->release();
   }
   pbe.active = pbe.ops->startCapture();
   ApplyConfinement();
}

void
PointerBackEnd_Release(void)
{
   if (pbe.ops != nullptr && pbe.active && pbe.ops->release != nullptr) {
      // Cleared before the call, so that a Drain loop that is still running stops at its next
      // test.
      pbe.active = false;
      pbe.ops->release();
   }
}

void
PointerBackEnd_SetRect(int32_t x, int32_t y, int32_t width, int32_t height)
{
   pbe.rect[0] = x;
   pbe.rect[1] = y;
   pbe.rect[2] = width;
   pbe.rect[3] = height;
   if (pbe.active) {
      ApplyConfinement();
   }
}

void
PointerBackEnd_SetFullView(bool fullView)
{
   if (pbe.fullView == fullView) {
      return;
   }
   pbe.fullView = fullView;
   if (pbe.active) {
      ApplyConfinement();
   }
}

void
PointerBackEnd_Drain(void)
{
   if (pbe.draining || pbe.ops == nullptr || pbe.device == nullptr) {
      return;
   }
   // If a report leads back into Drain, the inner call returns and the outer loop takes the
   // remaining states.
   pbe.draining = true;
   PointerState s;
   while (pbe.active && pbe.ops->nextPointer(&s)) {
      s.absolute = Mks_PointerIsAbsolute() ? 1 : 0;
      s.normalized = 0;
      (void)HidInput_PointerReport(pbe.device, &s, HID_FLAG_UI);
   }
   pbe.draining = false;
}

void
PointerBackEnd_Destroy(void)
{
   if (pbe.ops != nullptr) {
      pbe.ops->stop();
      pbe.ops->destroy();
      pbe.ops = nullptr;
   }
   if (pbe.device != nullptr) {
      HidInput_DestroyDevice(pbe.device);
      pbe.device = nullptr;
   }
   pbe.active = false;
}

bool
PointerBackEnd_IsActive(void)
{
   return pbe.active;
}

HidInputDevice *
PointerBackEnd_Device(void)
{
   return pbe.device;
}
