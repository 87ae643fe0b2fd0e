/*
 * platDesktop.h --
 *
 *    Desktops and the display mode as this headless host has them: an
 *    in-process model that programs drive as they drive USER32 and GDI
 *    and that tests drive and inspect. Nothing is drawn.
 *
 *    - There is one window station with the desktop "Default", the input
 *      desktop at start and the desktop of every thread that has not set
 *      another. CreateDesktop adds a named desktop of this process
 *      (opening it again when the name exists); CloseDesktop closes a
 *      handle. A desktop handle is the desktop's number in this model.
 *    - SwitchDesktop makes a desktop the input desktop and sets the
 *      automatic-reset named event "WinSta0_DesktopSwitch", which this
 *      layer holds from the first desktop call on (made again under a new
 *      PELQAR_ROOT), so OpenEvent finds it.
 *      Tests make switches fail and switch the input desktop themselves as
 *      the user would (PlatDesktop_Fail..., PlatDesktop_UserSwitch).
 *    - One display with a current mode (1024 x 768, 32 bits, 60 Hz at
 *      start): EnumDisplaySettings(ENUM_CURRENT_SETTINGS) reads it,
 *      ChangeDisplaySettings writes it; GetSystemMetrics' virtual-screen
 *      indexes follow it.
 *
 *    Failures leave the Windows error as the thread's last error.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platProcInfo.h"

typedef uintptr_t PlatDesktop;

/* The name of the desktop every thread starts on. */
#define PLAT_DESKTOP_DEFAULT "Default"

/* CreateDesktopW: a handle to the named desktop (created when new); 0 with 87 for an empty name. */
PlatDesktop PlatDesktop_Create(const char *name, uint32_t access);
/* CloseDesktop; false with 6 for a handle that is not open. */
bool PlatDesktop_Close(PlatDesktop desktop);
/* SetThreadDesktop for the calling thread; false with 6 for an unknown desktop. */
bool PlatDesktop_SetThreadDesktop(PlatDesktop desktop);
/* GetThreadDesktop of a thread of this process (native id): its desktop, "Default" unless set. */
PlatDesktop PlatDesktop_GetThreadDesktop(uint32_t threadId);
/*
 * SwitchDesktop: makes it the input desktop and sets the switch event.
 * False with 6 for an unknown desktop, or with the error tests arranged.
 */
bool PlatDesktop_Switch(PlatDesktop desktop);
/* OpenInputDesktop: a handle to the input desktop (close it with PlatDesktop_Close). */
PlatDesktop PlatDesktop_OpenInput(uint32_t flags, bool inherit, uint32_t access);
/*
 * GetUserObjectInformationW(UOI_NAME) of a desktop handle: its name into
 * *name; false with 6 for an unknown handle.
 */
bool PlatDesktop_GetName(PlatDesktop desktop, std::string *name);

/*
 * DuplicateHandle of a desktop into another process of this user, opened
 * with PlatProcInfo_Open: *targetDesktop is a handle value that names the
 * same desktop (by its name) in that process from its first desktop call
 * with it on. False with 6 for a desktop that is not open here or a
 * target that has ended.
 */
bool PlatDesktop_DuplicateTo(PlatDesktop desktop, const PlatProcessRef *target, uint32_t access,
                             PlatDesktop *targetDesktop);

/* The event's name. */
#define PLAT_DESKTOP_SWITCH_EVENT "WinSta0_DesktopSwitch"

/* Tests: the next count switches fail with error (count 0 ends that). */
void PlatDesktop_FailSwitches(uint32_t count, uint32_t error);
/* Tests: the user switches the input desktop to the named one (it must exist); sets the event. */
bool PlatDesktop_UserSwitch(const char *name);
/* Tests: the input desktop's name. */
std::string PlatDesktop_InputName(void);

/* The fields of DEVMODEW this system reads and writes. */
struct PlatDisplayMode {
   uint32_t dmSize;              /* 220, as DEVMODEW has it */
   uint32_t dmPelsWidth;
   uint32_t dmPelsHeight;
   uint32_t dmBitsPerPel;
   uint32_t dmDisplayFrequency;
};

enum : uint32_t {
   ENUM_CURRENT_SETTINGS = 0xFFFFFFFFu,
   DISP_CHANGE_SUCCESSFUL = 0,
   DISP_CHANGE_BADMODE = (uint32_t)-2,
};

/* EnumDisplaySettingsW of the one display (device NULL): ENUM_CURRENT_SETTINGS only. */
bool PlatDisplay_EnumSettings(const char *device, uint32_t modeNum, PlatDisplayMode *mode);
/*
 * ChangeDisplaySettingsW: makes the mode current (NULL: the mode the
 * display starts with, as the registry's mode comes back on Windows);
 * DISP_CHANGE_BADMODE for a zero size.
 */
int32_t PlatDisplay_ChangeSettings(const PlatDisplayMode *mode, uint32_t flags);

/* The one display adapter's description when no test has set a list. */
#define PLAT_DISPLAY_DEVICE_NAME "Pelqar Headless Display Adapter"
/*
 * EnumDisplayDevicesW (NULL device): the description (DeviceString) of
 * the index-th display device into name (size bytes, cut to fit); false
 * past the last device or for a NULL or empty buffer.
 */
bool PlatDisplay_EnumDevices(uint32_t index, char *name, size_t size);
/* Tests: the display devices' descriptions (empty: the one adapter above again). */
void PlatDisplay_SetDevices(const std::vector<std::string> &names);
