/*
 * platInputInt.h --
 *
 *    Between the window model (platWindow.cpp) and the injected devices
 *    (platInput.cpp): the window that keyboard and mouse input goes to,
 *    and the metrics that are settings of the input layer.
 */
#pragma once

#include <cstdint>

#include "platform/platWindow.h"

/* The window that got the focus last (SetFocus or SetForegroundWindow, on any thread). */
void PlatInputNoteFocus(PlatHwnd hwnd);

/* SM_SWAPBUTTON and the virtual screen once set; false for every other index. */
bool PlatInputMetric(int32_t index, int32_t *value);
