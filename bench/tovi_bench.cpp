// deps: pq_tovi pq_ruxWrapper pq_log pq_platform
/*
 * tovi_bench.cpp --
 *
 *    The debugger control library's hot paths. "convert/pq" turns the
 *    body of a load-DLL packet into an event (TOVIWinConvertRawEvent: the
 *    hex decode, then the rdebugComm reader); "convert/ref" decodes the
 *    same digits alone (TOVIUtil_HexArrayToString). "readMemory/pq" reads
 *    0x20000 bytes of a stopped guest with TOVI_ReadMemory from the
 *    scripted stub of the implementation double (its position query and
 *    258 "m" packets, each reply parsed into the buffer); "readMemory/ref"
 *    does the same packets' work directly: the transport's two log lines
 *    (the command, then the whole reply; in one burst, as the read writes
 *    them), RuxVM_SendDebuggerCommand,
 *    RuxJob_Wait, the reply read with Rux_GetProperties, its digits decoded
 *    into the buffer (TOVIUtilHexToBytes), then wiped and freed.
 *
 *    The double is this build's (tests/ruxImplDouble, or the one named by
 *    PELQAR_RUX_IMPL_DOUBLE), loaded through the wrapper's developer
 *    override under a temporary directory of the benchmark's own.
 */
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchToviDouble.h"
#include "lib/tovi/toviInt.h"
#include "log/log.h"

namespace {

constexpr uint64_t kBase = 0x400000;
constexpr uint32_t kLength = 0x20000;
constexpr uint32_t kChunk = 510;

/* One field of an rdebugComm message: its 16-bit size, then its bytes. */
void
Field(std::vector<uint8_t> *msg, uint64_t value, uint16_t size)
{
   msg->push_back(static_cast<uint8_t>(size));
   msg->push_back(static_cast<uint8_t>(size >> 8));
   for (uint16_t i = 0; i < size; i++) {
      msg->push_back(static_cast<uint8_t>(value >> (8 * i)));
   }
}

/* The hex body of a load-DLL event with a 32-byte time stamp. */
std::string
LoadDllBody()
{
   std::vector<uint8_t> msg;
   Field(&msg, 1, 1);                 /* debug event */
   Field(&msg, 0x77f01234, 8);        /* xip */
   Field(&msg, 123456, 8);            /* branch count */
   Field(&msg, 0, 1);                 /* not fake */
   Field(&msg, 6, 4);                 /* load DLL */
   Field(&msg, 42, 4);
   Field(&msg, 7, 4);
   Field(&msg, 0x44, 8);              /* file handle */
   Field(&msg, 0x10000000, 8);        /* DLL base */
   Field(&msg, 0x200, 4);
   Field(&msg, 0x40, 4);
   Field(&msg, 0x7ffd0000, 8);        /* image-name pointer */
   Field(&msg, 1, 2);                 /* Unicode */
   msg.push_back(32);
   msg.push_back(0);
   for (int i = 0; i < 32; i++) {
      msg.push_back(static_cast<uint8_t>(i));
   }
   Field(&msg, 32, 8);
   std::string hex;
   char pair[3];
   for (uint8_t b : msg) {
      snprintf(pair, sizeof pair, "%02x", b);
      hex += pair;
   }
   return hex;
}

std::string
Monitor(const char *command)
{
   std::vector<char> digits(strlen(command) * 2 + 1);
   TOVIUtilStringToHex(command, digits.data());
   return std::string("qRcmd,") + digits.data();
}

/* A prepared session stopped at pid 42, set up once. */
struct Session {
   BenchToviDouble dbl;
   std::string error;
   std::vector<std::string> packets;

   Session()
   {
      error = dbl.error;
      auto script = dbl.Get<RuxImplDoubleScriptStubReplyFn>("RuxImplDouble_ScriptStubReply");
      if (!error.empty() || script == nullptr) {
         error = error.empty() ? "the double has no script" : error;
         return;
      }
      std::string reply = std::string(2 * kChunk, '5');
      for (uint32_t at = 0; at < kLength; at += kChunk) {
         uint32_t n = kLength - at < kChunk ? kLength - at : kChunk;
         char packet[64];
         snprintf(packet, sizeof packet, "m%" PRIx64 ",%x", kBase + at, n);
         packets.push_back(packet);
         script(packet, reply.substr(0, 2 * n).c_str());
      }
      script(Monitor("position").c_str(), (Monitor("100:401000").substr(6) + "OK").c_str());
      script(Monitor("int-pid 42").c_str(), "OK");
      if (TOVI_Init(0, nullptr) != TOVI_SUCCESS ||
          TOVI_PrepareToDebug(0, 0, 0, (dbl.root + "/bench.qor").c_str(), "rec", nullptr,
                              nullptr) != TOVI_SUCCESS ||
          TOVI_StartDebugging(42, nullptr, 1) != TOVI_SUCCESS) {
         error = "the session could not be prepared";
      }
   }
};

Session &
TheSession()
{
   static Session session;
   return session;
}

void
BM_ConvertPq(benchmark::State &state)
{
   std::string body = LoadDllBody();
   for (auto _ : state) {
      RDebugCommEvent *event = nullptr;
      if (TOVIWinConvertRawEvent(body.data(), static_cast<uint32_t>(body.size()), &event) !=
          TOVI_SUCCESS) {
         state.SkipWithError("the packet does not convert");
         break;
      }
      RDebugComm_FreeEvent(event);
   }
}
BENCHMARK(BM_ConvertPq)->Name("convert/pq");

void
BM_ConvertRef(benchmark::State &state)
{
   std::string body = LoadDllBody();
   std::vector<uint8_t> bytes(body.size() / 2);
   for (auto _ : state) {
      TOVIUtil_HexArrayToString(body.data(), static_cast<uint32_t>(bytes.size()), bytes.data());
      benchmark::DoNotOptimize(bytes.data());
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_ConvertRef)->Name("convert/ref");

void
BM_ReadMemoryPq(benchmark::State &state)
{
   Session &s = TheSession();
   if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
   }
   std::vector<uint8_t> buffer(kLength);
   for (auto _ : state) {
      uint32_t got = 0;
      if (TOVI_ReadMemory(1, kBase, kLength, buffer.data(), &got) != TOVI_SUCCESS ||
          got != kLength) {
         state.SkipWithError("the read failed");
         break;
      }
   }
}
BENCHMARK(BM_ReadMemoryPq)->Name("readMemory/pq");

void
BM_ReadMemoryRef(benchmark::State &state)
{
   Session &s = TheSession();
   if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
   }
   RuxHandle vm = TOVIChannelGet().vm;
   std::vector<uint8_t> buffer(kLength);
   for (auto _ : state) {
      uint8_t *at = buffer.data();
      Log_BeginBurst();
      for (const std::string &packet : s.packets) {
         Log_Message("TOVICommSendCommand('%s',%zu, ...).\n", packet.c_str(), packet.size());
         RuxHandle job = RuxVM_SendDebuggerCommand(vm, 0, RUX_INVALID_HANDLE, packet.c_str(),
                                                   static_cast<int32_t>(packet.size() + 1),
                                                   nullptr, nullptr);
         char *out = nullptr;
         if (RuxJob_Wait(job, RUX_PROPERTY_NONE) != RUX_OK ||
             Rux_GetProperties(job, RUX_PROPERTY_JOB_RESULT_COMMAND_OUTPUT, &out,
                               RUX_PROPERTY_NONE) != RUX_OK ||
             out == nullptr) {
            state.SkipWithError("the packet failed");
            return;
         }
         Rux_ReleaseHandle(job);
         Log_Message("Got response: '%s'.\n", out);
         size_t digits = strlen(out);
         TOVIUtilHexToBytes(out, static_cast<uint32_t>(digits / 2), at);
         at += digits / 2;
         memset(out, 0, digits);
         Rux_FreeBuffer(out);
      }
      Log_EndBurst();
      benchmark::DoNotOptimize(buffer.data());
   }
}
BENCHMARK(BM_ReadMemoryRef)->Name("readMemory/ref");

} // namespace
