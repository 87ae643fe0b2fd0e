/*
 * toolsServices.h --
 *
 *    What the guest tools service needs of the VM process core and of the
 *    platform devices, in their least form until those parts are built
 *    (the named records of the VM's shared state are the core's,
 *    qor/sharedState.h): the core's one-time notice flag, the record/replay layer's named event streams, the platform
 *    device's word that the system agent came up, and the command
 *    operation of a device that takes byte commands. The last two record
 *    their calls for the callers' tests. Main thread only.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DeviceDesc;

/* Whether the one-time notice to the stored listener is asked for (false at start). */
bool Main_GetNoticeFlag(void);
void Main_SetNoticeFlag(bool on);

/*
 * Named event streams of the record/replay layer. Outside recording and
 * replaying a posted event is handed to the stream's handler at once.
 */
struct ReplayStream;
struct ReplayEvent {
   uint64_t value;
   uint32_t flag;
};
typedef void (*ReplayHandlerFn)(void *data, ReplayEvent *event);
ReplayStream *Replay_OpenStream(const char *name);
void Replay_SetHandler(ReplayStream *stream, ReplayHandlerFn handler, void *data);
void Replay_Post(ReplayStream *stream, ReplayEvent *event);
void Replay_HandBack(ReplayEvent *event);

/* The platform device hears that the system agent came up; the calls so far. */
void Platform_OnSystemAgentUp(void);
int Platform_GetSystemAgentUpCount(void);

/* A byte command for a device: the bytes, their length and a read position. */
struct DeviceCmdBuffer {
   std::vector<uint8_t> bytes;
   size_t argumentLength = 0;
   size_t position = 0;
};
/*
 * Runs the device's command operation on buffer; recorded (the last
 * command's bytes and the number of calls) and answered with the result
 * that Device_SetRunCommandResult chose (true at start).
 */
bool Device_RunCommand(DeviceDesc *desc, DeviceCmdBuffer *buffer);
void Device_SetRunCommandResult(bool result);
int Device_GetRunCommandCount(void);
const std::vector<uint8_t> &Device_GetLastRunCommand(void);
