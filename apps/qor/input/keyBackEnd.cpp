/*
 * keyBackEnd.cpp --
 *
 *    The keyboard back end and the window layer's capture that feeds both
 *    back ends (see keyBackEnd.h).
 */
#include "qor/input/keyBackEnd.h"

#include <cstddef>
#include <deque>

#include "pollDefault/poll.h"
#include "qor/input/hostKey.h"
#include "qor/input/inputSettings.h"
#include "qor/input/mksInput.h"

namespace {

constexpr size_t kQueueLimit = 1024;

struct Capture {
   bool captured = false;
   bool focused = false;   // the VM window has the keyboard focus (told through slot 7)
   bool keepUncaptured = true;   // slot 5: keys with the focus but no capture are queued
   std::deque<KeyStroke> keys;
   std::deque<PointerState> pointer;
   int32_t rect[4] = {};
   bool confine = false;
   void (*pointerHook)(void) = nullptr;
};
Capture cap;

bool CapInit(void) { return true; }
void CapDestroy(void) { cap = Capture{}; }
void CapStop(void) { cap.captured = false; cap.keys.clear(); cap.pointer.clear(); }
bool CapStart(void) { cap.captured = true; return true; }
void CapRelease(void) { CapStop(); }
void CapParameter(int32_t value) { cap.keepUncaptured = value != 0; }
void CapFocus(bool focused) { cap.focused = focused; }

bool
CapNextKey(KeyStroke *out)
{
   if (cap.keys.empty()) {
      return false;
   }
   *out = cap.keys.front();
   cap.keys.pop_front();
   return true;
}

bool
CapNextPointer(PointerState *out)
{
   if (cap.pointer.empty()) {
      return false;
   }
   *out = cap.pointer.front();
   cap.pointer.pop_front();
   if (cap.pointerHook != nullptr) {
      cap.pointerHook();
   }
   return true;
}

void
CapConfine(int32_t x, int32_t y, int32_t width, int32_t height, bool confine)
{
   cap.rect[0] = x;
   cap.rect[1] = y;
   cap.rect[2] = width;
   cap.rect[3] = height;
   cap.confine = confine;
}

const KeyBackEndOps kCapKeys = {CapDestroy, CapInit, CapStop, CapStart, CapRelease,
                                CapParameter, CapNextKey, CapFocus};
const PointerBackEndOps kCapPointer = {CapDestroy, CapInit, CapStop, CapStart, CapRelease,
                                       CapNextPointer, CapConfine, nullptr};

struct KeyBackEnd {
   const KeyBackEndOps *ops = nullptr;
   bool active = false;
   bool drainRegistered = false;
   bool parameterSet = false;   // parameter was told, and is given to each new table
   int32_t parameter = 0;
};
KeyBackEnd kbe;

void
DrainBoth(void *)
{
   KeyBackEnd_Drain();
   PointerBackEnd_Drain();
}

}  // namespace

namespace {
const KeyBackEndOps *gKeyTable = nullptr;
const PointerBackEndOps *gPointerTable = nullptr;
}  // namespace

const PointerBackEndOps *
InputBackEnds_PointerTable(void)
{
   return gPointerTable != nullptr ? gPointerTable : &kCapPointer;
}

void
InputBackEnds_SetTables(const KeyBackEndOps *keys, const PointerBackEndOps *pointer)
{
   gKeyTable = keys;
   gPointerTable = pointer;
}

const KeyBackEndOps *
InputCapture_KeyOps(void)
{
   return &kCapKeys;
}

const PointerBackEndOps *
InputCapture_PointerOps(void)
{
   return &kCapPointer;
}

bool
InputCapture_IsCaptured(void)
{
   return cap.captured;
}

bool
InputCapture_InjectKey(uint16_t scanCode, bool pressed)
{
   if ((!cap.captured && !(cap.focused && cap.keepUncaptured)) || cap.keys.size() >= kQueueLimit) {
      return false;
   }
   cap.keys.push_back({scanCode, (uint8_t)(pressed ? 1 : 0)});
   return true;
}

bool
InputCapture_InjectPointer(const PointerState *state)
{
   if (!cap.captured || cap.pointer.size() >= kQueueLimit) {
      return false;
   }
   cap.pointer.push_back(*state);
   return true;
}

void
InputCapture_GetConfinement(int32_t out[4], bool *confine)
{
   for (int i = 0; i < 4; i++) {
      out[i] = cap.rect[i];
   }
   *confine = cap.confine;
}

void
InputCapture_SetPointerHook(void (*hook)(void))
{
   cap.pointerHook = hook;
}

bool
InputBackEnds_Create(void)
{
   bool keys = KeyBackEnd_Create();
   bool pointer = PointerBackEnd_Create();
   kbe.drainRegistered =
      Poll_IsInitialized() && Poll_AddEventCallback(DrainBoth, nullptr, true, 10000, nullptr) == 0;
   return keys && pointer;
}

void
InputBackEnds_Destroy(void)
{
   if (kbe.drainRegistered) {
      (void)Poll_RemoveEventCallback(DrainBoth, nullptr, true);
      kbe.drainRegistered = false;
   }
   KeyBackEnd_Destroy();
   PointerBackEnd_Destroy();
}

bool
KeyBackEnd_Create(void)
{
   kbe.ops = gKeyTable != nullptr ? gKeyTable : &kCapKeys;
   kbe.active = false;
   if (kbe.ops->init == nullptr || !kbe.ops->init()) {
      kbe.ops = nullptr;
      return false;
   }
   if (kbe.parameterSet && kbe.ops->setParameter != nullptr) {
      kbe.ops->setParameter(kbe.parameter);
   }
   return true;
}

bool
KeyBackEnd_Start(void)
{
   if (kbe.ops == nullptr) {
      return false;
   }
   if (!kbe.active) {
      kbe.active = kbe.ops->startCapture();
   }
   return kbe.active;
}

void
KeyBackEnd_Release(void)
{
   if (kbe.ops != nullptr && kbe.active && kbe.ops->release != nullptr) {
      kbe.active = false;
      kbe.ops->release();
   }
}

void
KeyBackEnd_Drain(void)
{
   if (kbe.ops == nullptr) {
      return;
   }
   KeyStroke s;
   while (kbe.ops->nextKey(&s)) {
      /* Examined while not active: a key typed over view 0 may take the input first. */
      if (!kbe.active && InputSettings_Get()->option[4] && Mks_GetUiKind() != MKS_UI_NONE &&
          Mks_GetSuppress() <= 0) {
         int32_t x = 0, y = 0;
         if (Mks_LocateInView0(&x, &y)) {
            Mks_PointerEntry(false, 0, x, y);
         }
      }
      if (kbe.active) {
         HostKey_Deliver(&s);
      }
   }
}

void
KeyBackEnd_SetParameter(int32_t value)
{
   kbe.parameterSet = true;
   kbe.parameter = value;
   if (kbe.ops != nullptr && kbe.ops->setParameter != nullptr) {
      kbe.ops->setParameter(value);
   }
}

void
KeyBackEnd_SetFocus(bool focused)
{
   if (kbe.ops != nullptr && kbe.ops->focus != nullptr) {
      kbe.ops->focus(focused);
   }
}

void
KeyBackEnd_Destroy(void)
{
   if (kbe.ops == nullptr) {
      return;
   }
   kbe.ops->stop();
   kbe.ops->destroy();
   kbe.ops = nullptr;
   kbe.active = false;
}

bool
KeyBackEnd_IsActive(void)
{
   return kbe.active;
}
