/*
 * guestOSSettings.h --
 *
 *    The names of the settings whose defaults depend on the guest OS
 *    (guestOSDefaults.cpp's table). Their modules read them through
 *    Config_GetLongGuestDefault / Config_GetBoolGuestDefault and take the
 *    names from here.
 */
#pragma once

#define GUESTCMD_SETTING_IDLE_HINT "guestChan.idleHint"       /* boolean (guest command 34) */
#define DISPLAYMEM_SETTING_SMALL_LIMIT "svga.smallVramLimit"
#define DISPLAYMEM_SETTING_GUEST_SIZE "svga.guestVramSize"
#define FLOPPY_SETTING_MIN_OP "floppy.minOpUs"
#define FLOPPY_SETTING_MIN_READ_ID "floppy.minReadIdUs"
