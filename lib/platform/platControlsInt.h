/*
 * platControlsInt.h --
 *
 *    Between the window model (platWindow.cpp) and the system controls
 *    (platControls.cpp) and dialogs (platDialog.cpp): the system classes
 *    are registered once, before the first window is made.
 */
#pragma once

/* Registers "STATIC", "BUTTON", "EDIT", "LISTBOX" and the dialog class, once per process. */
void PlatCtlRegisterSystemClasses(void);

/* Registers the dialog class (platDialog.cpp); called by the above. */
void PlatDlgRegisterClass(void);

/* Registers "SysTreeView32" and "COMBOBOX" (platTreeView.cpp); called by the above. */
void PlatTreeRegisterClasses(void);

#include <cstdint>

#include "platform/platGdi.h"
#include "platform/platWindow.h"

/*
 * Sends the control's parent WM_CTLCOLORSTATIC with the paint context
 * and the control; the brush it answered (0 without a parent).
 */
uintptr_t PlatCtlNotifyColor(PlatHwnd hwnd, PlatDc dc);

/* The animation control's procedure ("SysAnimate32", platAnimate.cpp). */
intptr_t PlatAnimateProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
