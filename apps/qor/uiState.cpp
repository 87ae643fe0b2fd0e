/*
 * uiState.cpp --
 *
 *    State publications in their least form (see uiState.h).
 */
#include "qor/uiState.h"

bool
UiState_SetPair(int32_t slot, int32_t code)
{
   (void)slot;
   (void)code;
   return true;
}
