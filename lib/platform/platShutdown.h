/*
 * platShutdown.h --
 *
 *    Shutting the system down: ExitWindowsEx and InitiateSystemShutdownW.
 *    Neither ever acts on this host: each call is recorded (recorder
 *    "shutdown": "ExitWindowsEx flags=0x%x" or "InitiateSystemShutdown
 *    force=%d reboot=%d timeout=%u") and answers success, unless the
 *    script "shutdown.script" holds "InitiateSystemShutdown=<error>",
 *    which every InitiateSystemShutdownW call then fails with.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   PLAT_EWX_LOGOFF = 0x0,
   PLAT_EWX_SHUTDOWN = 0x1,
   PLAT_EWX_REBOOT = 0x2,
   PLAT_EWX_FORCE = 0x4,
   PLAT_EWX_POWEROFF = 0x8,
};

/* ExitWindowsEx. */
bool PlatShutdown_ExitWindowsEx(uint32_t flags, uint32_t reason);

/* InitiateSystemShutdownW; false with the scripted error as the last error. */
bool PlatShutdown_InitiateSystemShutdown(const char16_t *machine, const char16_t *message,
                                         uint32_t timeout, bool forceAppsClosed, bool reboot);
