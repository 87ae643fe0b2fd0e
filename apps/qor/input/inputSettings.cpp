/*
 * inputSettings.cpp --
 *
 *    The input settings and the global hot-key combination (see
 *    inputSettings.h).
 */
#include "qor/input/inputSettings.h"

namespace {

InputSettings settings;
bool ready = false;

uint8_t
PairCondition(int32_t left, int32_t right)
{
   uint8_t c = 0;
   c |= left == 1 ? 0x1 : left == -1 ? 0x2 : 0;
   c |= right == 1 ? 0x4 : right == -1 ? 0x8 : 0;
   return c;
}

}  // namespace

void
InputSettings_Reset(void)
{
   settings = InputSettings{};
   settings.hotKeyActions = true;
   /* Ctrl and Alt on either side, Shift and GUI up. */
   const int32_t either[4] = {1, 0, 1, 0};
   for (int i = 0; i < 4; i++) {
      settings.pairEither[i] = either[i];
   }
   (void)InputSettings_BuildCombo(&settings);
   ready = true;
}

InputSettings *
InputSettings_Get(void)
{
   if (!ready) {
      InputSettings_Reset();
   }
   return &settings;
}

uint32_t
InputSettings_BuildCombo(InputSettings *s)
{
   uint32_t combo = 0;
   for (int i = 0; i < 4; i++) {
      if (s->pairEither[i] == 0) {
         s->pairLeft[i] = 0;
         s->pairRight[i] = 0;
      } else if (s->pairEither[i] == 1) {
         s->pairLeft[i] = -1;
         s->pairRight[i] = -1;
      }
      uint8_t c = s->pairEither[i] == 1 ? 25 : PairCondition(s->pairLeft[i], s->pairRight[i]);
      combo |= (uint32_t)c << (8 * i);
   }
   s->globalCombo = combo;
   return combo;
}
