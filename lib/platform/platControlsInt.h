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
