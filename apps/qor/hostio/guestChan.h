/*
 * guestChan.h --
 *
 *    The command table of the guest I/O-port channel: 65 commands, each a
 *    handler that reads its parameter register and writes its result into
 *    it. A command is installed unless its boolean setting disables it;
 *    GuestChan_Call runs one command as the guest's port access does.
 *
 *    Also the handlers of the guest channels that other modules serve (the
 *    tools channel): one per channel, run by a periodic poll callback of
 *    the main class.
 */
#pragma once

#include <cstdint>

struct UserRecMutex;

enum { GUESTCHAN_NUM_COMMANDS = 65 };

/* A handler: true on success; *reg holds the parameter and receives the result. */
typedef bool (*GuestChanCmdFn)(void *context, uint32_t *reg);

/*
 * Installs command cmd (0-64) unless the boolean setting settingName
 * (default true; NULL: no setting) is false. The handler runs under lock
 * when one is given. False when the command number is out of range or the
 * setting disables it.
 */
bool GuestChan_RegisterCmd(int cmd, const char *settingName, GuestChanCmdFn handler,
                           void *context, UserRecMutex *lock, uint32_t flags);

/* Removes command cmd. */
void GuestChan_UnregisterCmd(int cmd);

/* Whether command cmd is installed. */
bool GuestChan_IsRegistered(int cmd);

/* Runs command cmd with *reg; false when it is not installed or its handler fails. */
bool GuestChan_Call(int cmd, uint32_t *reg);

/*
 * Whether the virtual-CPU layer's check of the calling guest code passes:
 * the installed check's answer (none installed: true); a refusal is logged.
 */
bool GuestChan_CallerAllowed(void);
/* Installs the check (NULL: none) and returns the one it replaced. */
typedef bool (*GuestChanCallerCheckFn)(void);
GuestChanCallerCheckFn GuestChan_SetCallerCheck(GuestChanCallerCheckFn check);

/* Whether the boolean setting settingName (default false) disables a guest command; false for NULL. */
bool GuestChan_IsDisabled(const char *settingName);

/* Channels with a periodic handler. */
enum { GUESTCHAN_TOOLS_CHANNEL = 0, GUESTCHAN_NUM_HANDLER_CHANNELS = 1 };

typedef void (*GuestChanHandlerFn)(void *data);

/*
 * Installs handler for channel (replacing the one there), run every
 * periodUs microseconds on the main thread. False for an unknown channel,
 * a NULL handler, a period below 1 or when the poll loop refuses the
 * callback (nothing is installed then).
 */
bool GuestChan_RegisterHandler(int channel, GuestChanHandlerFn handler, void *data,
                               int64_t periodUs);
/* Removes channel's handler; harmless when none is installed. */
void GuestChan_UnregisterHandler(int channel);
