/*
 * guestChan.h --
 *
 *    The guest I/O-port channel: guest software loads the magic into EAX
 *    and a command number into the low 16 bits of ECX and reads port
 *    0x6B2E; the channel runs the command of its 65-entry table and the
 *    handler's result becomes the value of the IN. Port 0x6B2F carries
 *    bulk data (repeated byte IN/OUT) for a table of two entries selected
 *    by the low 16 bits of EBX.
 *
 *    A handler reads and writes the guest's registers through
 *    GuestReg_Get/GuestReg_Set (qor/deviceCore/devGuestMem.h: the register
 *    file of the access in progress) and runs under the lock it was
 *    registered with in place of the global device lock (none: no lock
 *    held). The port handlers are entered with the global device lock
 *    (Main_GetPollLock) held.
 *
 *    Every registration is switched off when its boolean disabling setting
 *    is true: the entry then stays empty and answers as an empty one.
 *
 *    Also the handlers of the guest channels that other modules serve (the
 *    tools channel): one per channel, run by a periodic poll callback of
 *    the main class.
 */
#pragma once

#include <cstdint>

struct UserRecMutex;

enum {
   GUESTCHAN_MAGIC = 0x514F5268,
   GUESTCHAN_PORT = 0x6B2E,
   GUESTCHAN_HB_PORT = 0x6B2F,
   GUESTCHAN_NUM_COMMANDS = 65,
   GUESTCHAN_NUM_HB_COMMANDS = 2,
   GUESTCHAN_VERSION = 6,
   GUESTCHAN_PRODUCT_CODE = 4,
   GUESTCHAN_CMD_GETVERSION = 10,
   GUESTCHAN_FLAG_MASK = 1,          // registration flag: clear the command's mask bit
   GUESTCHAN_DIR_READ = 2,           // direction bit of a guest read (IN)
   GUESTCHAN_MASK_BITS = 96,
   GUESTCHAN_MASK_WORDS = 3,
   GUESTCHAN_NUM_MSG_CHANNELS = 8,
};

/* The result of an empty or refused command: all ones. */
#define GUESTCHAN_NO_ANSWER 0xFFFFFFFFu

/* A low-bandwidth handler: (context) -> the value of the guest's IN. */
typedef uint32_t (*GuestChanCmdFn)(void *context);
/* A high-bandwidth handler: (context, count, direction flags, guest buffer). */
typedef void (*GuestChanHbCmdFn)(void *context, uint32_t count, uint32_t direction,
                                 void *buffer);

/* The channel's state record, a named block of the area shared with the monitor. */
struct GuestChanState {
   uint8_t requestBytes[GUESTCHAN_NUM_MSG_CHANNELS];
   uint8_t replyBytes[GUESTCHAN_NUM_MSG_CHANNELS];
   uint32_t flags;
   uint16_t altEntry;
   uint16_t replayStream;
   uint32_t maskBits;
   uint32_t maskWords;
   uint32_t mask[GUESTCHAN_MASK_WORDS];
   uint8_t featureOff;
};

/* Names of the channel's shared block and of its own settings. */
#define GUESTCHAN_STATE_NAME "guestChan.state"
/* The channel's names for the core: its request entry and its replay stream. */
#define GUESTCHAN_ENTRY_NAME "guestChan.entry"
#define GUESTCHAN_STREAM_NAME "guestChan"
#define GUESTCHAN_SETTING_VERSION "getVersionDisable"
#define GUESTCHAN_SETTING_FEATURE_OFF "guestChanDisable"
/*
 * The group of the VM tree (relative to its root) that holds the disabling
 * settings, one boolean per command; the configuration's
 * "isolation.tools.<name>.disable" keys are published there.
 */
#define GUESTCHAN_ISOLATION_PATH "qor/cfgState/val/guestIsolation/"

/*
 * Creates the channel: the state record (request and reply bytes 1, all
 * mask bits set), the core's request entry with GuestChan_AltHandler on
 * it, the bulk port 0x6B2F and the command port 0x6B2E in the port table,
 * the built-in commands, the one-second tick and the replay stream. Called once while the devices are
 * set up, before any module registers a command. True.
 */
bool GuestChan_Init(void);
/*
 * Empties both tables, leaves the two ports, takes the request entry's
 * handler and the tick away and forgets the state record (power-off).
 */
void GuestChan_Reset(void);
/* The state record; NULL before GuestChan_Init. */
GuestChanState *GuestChan_GetState(void);

/*
 * Writes entry cmd (0-64; another number is refused with a log line):
 * the handler, or none when GuestChan_IsDisabled (settingName) is true;
 * context and lock as given. Flags GUESTCHAN_FLAG_MASK clears bit cmd of
 * the state's command mask. A handler of none removes the command.
 */
void GuestChan_RegisterCmd(int cmd, const char *settingName, GuestChanCmdFn handler,
                           void *context, UserRecMutex *lock, uint32_t flags);
/* The same for the high-bandwidth table (entries 0 and 1), without a mask flag. */
void GuestChan_RegisterHbCmd(int entry, const char *settingName, GuestChanHbCmdFn handler,
                             void *context, UserRecMutex *lock);
/* Removes command cmd. */
void GuestChan_UnregisterCmd(int cmd);
/* Whether command cmd has a handler. */
bool GuestChan_IsRegistered(int cmd);

/*
 * Runs command cmd under its lock (handing the global device lock, which
 * the caller holds, over to it); GUESTCHAN_NO_ANSWER for a number of 65
 * or more or an empty entry.
 */
uint32_t GuestChan_Dispatch(uint32_t cmd);
/* Runs high-bandwidth entry n; nothing for 2 or more or an empty entry. */
void GuestChan_HbDispatch(uint32_t entry, uint32_t count, uint32_t direction, void *buffer);

/*
 * A guest access to port 0x6B2E of size 1, 2 or 4 (another size stops
 * the process): a read stores the command's result (all ones without the
 * magic) in *value by size; a write with the magic runs the command and
 * drops its result. 1 (handled).
 */
int GuestChan_PortHandler(uint32_t size, uint32_t direction, uint32_t *value);
/*
 * A string access to port 0x6B2F: with the magic, high-bandwidth entry
 * EBX & 0xFFFF; without it a read fills count * size bytes with 0xFF and
 * a write does nothing. Answers count.
 */
int GuestChan_HbPortHandler(void *context, uint16_t port, uint32_t count, uint32_t size,
                            uint32_t direction, void *buffer);

/* The version command (10): EBX the magic, ECX the product code, result 6. */
uint32_t GuestChan_CmdGetVersion(void *context);

/*
 * The guard of restricted commands: the core's caller test
 * (GuestCpu_CallerAllowed); a refusal writes one log line.
 */
bool GuestChan_CheckCaller(void);

/*
 * The handler of the core's numbered request entry of the channel (the
 * number is the state's altEntry): runs GuestChan_PortHandler on the
 * request's size, direction and value cell. 20.
 */
struct MainEntryRequest;
int GuestChan_AltHandler(uint32_t word0, uint32_t word1, MainEntryRequest *request);
/* The answer of GuestChan_AltHandler, also the value its entry is defined with. */
enum { GUESTCHAN_ALT_ANSWER = 20 };

/*
 * The channel's one-second tick (data: the state record): while bit 0 of
 * the state's flag word is set, the guest's activity is reported to the
 * guest-request handlers (GuestReq_NoteActivity). The bit stays as it is.
 */
void GuestChan_Tick(void *state);
enum { GUESTCHAN_FLAG_ACTIVITY = 1, GUESTCHAN_TICK_US = 1000000 };

/*
 * Whether the boolean node settingName of the VM tree's guest isolation
 * group (GUESTCHAN_ISOLATION_PATH, read through the process's VMDB
 * context) is true. False for NULL, before the VMDB link is set up, and
 * when the group has no such node or the node holds no value: a command is
 * registered unless its node says otherwise.
 */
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
