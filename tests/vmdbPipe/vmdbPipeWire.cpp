/*
 * vmdbPipeWire.cpp --
 *
 *    Raw messages, malformed inputs and process set-up shared by the pipe
 *    test and its helper program (see vmdbPipeWire.h).
 */
#include "vmdbPipeWire.h"

#include <chrono>
#include <cstdio>

#include "log/log.h"
#include "platform/platError.h"
#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "thread/vthread.h"
#include "vmdb/vmdbProtocol.h"
#include "vmdbcnx/vmdbPipeFrame.h"

enum { WIRE_BROKEN_PIPE = 109 };

std::string
VmdbPipeWire_PipeName(const std::string &name)
{
   return "\\\\.\\pipe\\qor" + name;
}

std::string
VmdbPipeWire_Frame(const std::vector<std::string> &strings)
{
   return VmdbPipe_FrameMessage(strings);
}

static std::vector<std::string>
WireVersionSection(void)
{
   return {"VERSION", "\n", std::to_string(VMDB_CNX_VERSION_FIRST),
           std::to_string(VMDB_CNX_VERSION_SECOND), "\n", "\n"};
}

std::string
VmdbPipeWire_Version(void)
{
   return VmdbPipeWire_Frame(WireVersionSection());
}

std::string
VmdbPipeWire_VersionAnswer(void)
{
   std::vector<std::string> strings = WireVersionSection();
   for (const char *s : {"STATUS", "0", "\n", "\n"}) {
      strings.push_back(s);
   }
   return VmdbPipeWire_Frame(strings);
}

std::string
VmdbPipeWire_Malformed(const std::string &name)
{
   using namespace std::string_literals;
   if (name == "lie") {
      return "20 VERSION\0"s;          /* says 32 bytes, the message ends after 7 */
   }
   if (name == "huge") {
      return "fffffff0 VERSION\0"s;    /* about 4 GiB */
   }
   if (name == "nul") {
      return "7 VERS\0ON\0"s;          /* the string holds the terminator */
   }
   if (name == "unknown") {
      return VmdbPipeWire_Frame({"HELLO", "\n"});
   }
   if (name == "noNul") {
      return "7 VERSION"s;
   }
   if (name == "count") {
      return VmdbPipeWire_Frame({"TUPLES", "/vm/", "\n", "1", "zz", "name/", "2", "x", "\n",
                                 "\n"});
   }
   return "";
}

static int64_t
WireMsLeft(std::chrono::steady_clock::time_point deadline)
{
   return std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()).count();
}

bool
VmdbPipeWire_ReadMessage(PlatPipe *pipe, std::string *message, uint32_t ms)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
   message->clear();
   while (message->find('\0') == std::string::npos) {
      int64_t left = WireMsLeft(deadline);
      char c;
      uint32_t got = 0;
      /* One byte at a time, so that nothing after the message is taken. */
      if (left <= 0 || !PlatPipe_Read(pipe, &c, 1, &got, (uint32_t)left) || got != 1) {
         return false;
      }
      message->push_back(c);
   }
   return true;
}

bool
VmdbPipeWire_WaitForEof(PlatPipe *pipe, uint32_t ms)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
   for (;;) {
      int64_t left = WireMsLeft(deadline);
      if (left <= 0) {
         return false;
      }
      char buf[4096];
      uint32_t got = 0;
      if (!PlatPipe_Read(pipe, buf, sizeof buf, &got, (uint32_t)left)) {
         return PlatError_GetLast() == WIRE_BROKEN_PIPE;
      }
   }
}

bool
VmdbPipeWire_Write(PlatPipe *pipe, const std::string &bytes)
{
   uint32_t written = 0;
   return PlatPipe_Write(pipe, bytes.data(), (uint32_t)bytes.size(), &written, 60000) &&
          written == bytes.size();
}

void
VmdbPipeWire_InitProcess(const char *logFile)
{
   VThread_Init(-1, nullptr);
   if (logFile != nullptr) {
      Log_Init(logFile, nullptr, nullptr, "vmdbPipe", "1");
      Log_DisableThrottling();
   }
   Poll_InitDefault();
}
