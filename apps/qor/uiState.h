/*
 * uiState.h --
 *
 *    State publications for the user interfaces through VMDB. The pair of
 *    a state slot and its code is published; until the user-message
 *    module is built the publication only succeeds.
 */
#pragma once

#include <cstdint>

bool UiState_SetPair(int32_t slot, int32_t code);
