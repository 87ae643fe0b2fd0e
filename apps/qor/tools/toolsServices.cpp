/*
 * toolsServices.cpp --
 *
 *    The least forms of the core and platform services of the guest
 *    tools service (see toolsServices.h).
 */
#include "qor/tools/toolsServices.h"

#include <map>
#include <memory>
#include <string>

namespace {

bool gNoticeFlag;

int gAgentUpCount;

bool gRunCommandResult = true;
int gRunCommandCount;
std::vector<uint8_t> gLastRunCommand;

}  // namespace

struct ReplayStream {
   std::string name;
   ReplayHandlerFn handler = nullptr;
   void *data = nullptr;
};

namespace {
std::map<std::string, std::unique_ptr<ReplayStream>> gStreams;
}

bool
Main_GetNoticeFlag(void)
{
   return gNoticeFlag;
}

void
Main_SetNoticeFlag(bool on)
{
   gNoticeFlag = on;
}

ReplayStream *
Replay_OpenStream(const char *name)
{
   auto &slot = gStreams[name];
   if (!slot) {
      slot = std::make_unique<ReplayStream>();
      slot->name = name;
   }
   return slot.get();
}

void
Replay_SetHandler(ReplayStream *stream, ReplayHandlerFn handler, void *data)
{
   if (stream != nullptr) {
      stream->handler = handler;
      stream->data = data;
   }
}

void
Replay_Post(ReplayStream *stream, ReplayEvent *event)
{
   if (stream != nullptr && stream->handler != nullptr) {
      stream->handler(stream->data, event);
   }
}

void
Replay_HandBack(ReplayEvent *)
{
}

void
Platform_OnSystemAgentUp(void)
{
   gAgentUpCount++;
}

int
Platform_GetSystemAgentUpCount(void)
{
   return gAgentUpCount;
}

bool
Device_RunCommand(DeviceDesc *, DeviceCmdBuffer *buffer)
{
   gRunCommandCount++;
   gLastRunCommand.assign(buffer->bytes.begin(),
                          buffer->bytes.begin() + (ptrdiff_t)buffer->argumentLength);
   return gRunCommandResult;
}

void
Device_SetRunCommandResult(bool result)
{
   gRunCommandResult = result;
}

int
Device_GetRunCommandCount(void)
{
   return gRunCommandCount;
}

const std::vector<uint8_t> &
Device_GetLastRunCommand(void)
{
   return gLastRunCommand;
}
