/*
 * rcTestPlugin.cpp --
 *
 *    A display-protocol plug-in of the console for the tests. Every call
 *    of the host is recorded, a line each, in the file its argument names;
 *    the argument (words separated by ';') also says how it behaves:
 *
 *       record=PATH     the call record
 *       ops=N           the operations record's version (1)
 *       noops           RcPlugin_GetOps answers false
 *       connected       connect queues the connected notification
 *       draw=RRGGBB     connect queues: screen mode 32 x 16 at 32 bits, the
 *                       buffer filled with the colour, an update, a flush
 *       notify          connect queues the combined notification
 *                       {7, 65535000, 1000} with flags 3
 *       end=N           connect queues, after the rest, a timer of 1 ms
 *                       that notifies the disconnection with reason N
 *
 *    Built twice: librcTestPlugin.so, whose version entry answers 1, and
 *    librcTestPluginV2.so, which answers 2.
 *
 *    Exports for in-process tests: the host table, a thread that pushes
 *    numbered work, the work that ran, a periodic timer and its count.
 */
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote-console/plugin/rcPluginAbi.h"

namespace {

const RcPluginHostOps *host;
RcPluginOps ops;
std::string recordPath;
#ifndef RC_TEST_VERSION
#define RC_TEST_VERSION 1
#endif
int32_t versionAnswer = RC_TEST_VERSION;
uint32_t opsVersion = 1;
bool noOps;
bool notifyConnected;
bool notifyCombined;
bool draw;
uint32_t drawColour;
int32_t endReason = -1;
int context = 42;

std::mutex ranLock;
std::vector<uintptr_t> ran;
std::vector<bool> ranOnMain;
pthread_t mainThread;
std::thread pusher;
std::atomic<uint32_t> pushed{0};
std::atomic<uint32_t> timerFires{0};

void
Record(const std::string &line)
{
   if (recordPath.empty()) {
      return;
   }
   FILE *f = fopen(recordPath.c_str(), "a");
   if (f != nullptr) {
      fprintf(f, "%s\n", line.c_str());
      fclose(f);
   }
}

void
Work(void *ctx, uintptr_t value)
{
   std::lock_guard<std::mutex> hold(ranLock);
   ran.push_back(value);
   ranOnMain.push_back(pthread_equal(pthread_self(), mainThread) != 0 && ctx == &context);
}

void
NotifyConnected(void *ctx, uintptr_t value)
{
   (void)ctx;
   (void)value;
   host->notifyState(true, 0);
}

void
DrawScreen(void *ctx, uintptr_t value)
{
   (void)ctx;
   (void)value;
   void *pixels = nullptr;
   if (!host->allocate(32 * 16 * 4, &pixels)) {
      return;
   }
   uint32_t *p = static_cast<uint32_t *>(pixels);
   for (int i = 0; i < 32 * 16; i++) {
      p[i] = drawColour;
   }
   RcPluginBuffer buffer = {static_cast<uint8_t *>(pixels), 32 * 4};
   bool ok = host->setScreenMode(32, 16, 2, 32, &buffer);
   host->updateRect(0, 0, 32, 16);
   host->flush();
   Record(std::string("drew ") + (ok ? "1" : "0"));
}

void
NotifyCombined(void *ctx, uintptr_t value)
{
   (void)ctx;
   (void)value;
   const uint32_t values[3] = {7, RC_PLUGIN_TIMING_INVALID, 1000};
   host->notify(values, RC_PLUGIN_NOTIFY_VALUE | RC_PLUGIN_NOTIFY_TIMING);
}

void
EndTimer(void *ctx, uintptr_t value)
{
   (void)ctx;
   Record("end " + std::to_string(value));
   host->notifyState(false, (int32_t)value);
}

void
QueueEnd(void *ctx, uintptr_t value)
{
   (void)ctx;
   host->addTimer(EndTimer, value, false, 1000);
}

void
PeriodicTimer(void *ctx, uintptr_t value)
{
   (void)ctx;
   (void)value;
   timerFires++;
}

void
OpConnect(void *ctx, const char *text)
{
   Record(std::string("connect ") + (ctx == &context ? "ctx " : "noctx ") + text);
   if (notifyConnected) {
      host->runOnMainThread(0, NotifyConnected);
   }
   if (draw) {
      host->runOnMainThread(0, DrawScreen);
   }
   if (notifyCombined) {
      host->runOnMainThread(0, NotifyCombined);
   }
   if (endReason >= 0) {
      host->runOnMainThread((uintptr_t)endReason, QueueEnd);
   }
}

void
OpDisconnect(void *ctx)
{
   (void)ctx;
   Record("disconnect");
}

void
OpPointer(void *ctx, const RcPluginPointerEvent *e)
{
   (void)ctx;
   Record("pointer " + std::to_string(e->x) + " " + std::to_string(e->y));
}

void
OpKey(void *ctx, const RcPluginKey *key)
{
   (void)ctx;
   Record("key " + std::to_string(key->code) + " " + std::to_string(key->down));
}

void
OpValue(void *ctx, uint32_t value)
{
   (void)ctx;
   Record("value " + std::to_string(value));
}

void
OpRecords(void *ctx, const uint8_t *records, uint32_t count)
{
   (void)ctx;
   std::string line = "records " + std::to_string(count);
   for (uint32_t i = 0; i < count * RC_PLUGIN_RECORD_SIZE; i++) {
      line += " " + std::to_string(records[i]);
   }
   Record(line);
}

void
OpPointerLeft(void *ctx)
{
   (void)ctx;
   Record("left");
}

void
OpPositionSet(void *ctx, int32_t x, int32_t y)
{
   (void)ctx;
   Record("position " + std::to_string(x) + " " + std::to_string(y));
}

void
OpKeyboard(void *ctx, const RcPluginKeyboard *k)
{
   (void)ctx;
   char text[32];
   snprintf(text, sizeof text, "%04x%04x", k->layoutHigh, k->layoutLow);
   Record(std::string("keyboard ") + text);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void
RcPlugin_Init(void)
{
   mainThread = pthread_self();
}

__attribute__((visibility("default"))) int32_t
RcPlugin_Version(void)
{
   return versionAnswer;
}

__attribute__((visibility("default"))) bool
RcPlugin_GetOps(const char *argument, const RcPluginHostOps *hostOps, RcPluginOps **out)
{
   host = hostOps;
   std::string arg = argument != nullptr ? argument : "";
   size_t at = 0;
   while (at <= arg.size()) {
      size_t end = arg.find(';', at);
      std::string word = arg.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (word.rfind("record=", 0) == 0) {
         recordPath = word.substr(7);
      } else if (word.rfind("ops=", 0) == 0) {
         opsVersion = (uint32_t)atoi(word.c_str() + 4);
      } else if (word == "noops") {
         noOps = true;
      } else if (word == "connected") {
         notifyConnected = true;
      } else if (word == "notify") {
         notifyCombined = true;
      } else if (word.rfind("draw=", 0) == 0) {
         draw = true;
         drawColour = (uint32_t)strtoul(word.c_str() + 5, nullptr, 16);
      } else if (word.rfind("end=", 0) == 0) {
         endReason = atoi(word.c_str() + 4);
      }
      if (end == std::string::npos) {
         break;
      }
      at = end + 1;
   }
   Record("getops");
   if (noOps) {
      return false;
   }
   ops = RcPluginOps{};
   ops.version = opsVersion;
   ops.context = &context;
   ops.connect = OpConnect;
   ops.disconnect = OpDisconnect;
   ops.pointer = OpPointer;
   ops.key = OpKey;
   ops.value = OpValue;
   ops.records = OpRecords;
   ops.pointerLeft = OpPointerLeft;
   ops.positionSet = OpPositionSet;
   ops.keyboardState = OpKeyboard;
   *out = &ops;
   return true;
}

__attribute__((visibility("default"))) void
RcPlugin_Shutdown(void)
{
   Record("shutdown");
   if (pusher.joinable()) {
      pusher.join();
   }
}

__attribute__((visibility("default"))) const RcPluginHostOps *
RcTestPlugin_Host(void)
{
   return host;
}

/* A thread of the plug-in's own pushes count entries numbered 0 .. count - 1. */
__attribute__((visibility("default"))) void
RcTestPlugin_StartPusher(uint32_t count)
{
   pushed = 0;
   pusher = std::thread([count] {
      for (uint32_t i = 0; i < count; i++) {
         host->runOnMainThread(i, Work);
         pushed++;
      }
   });
}

__attribute__((visibility("default"))) uint32_t
RcTestPlugin_Pushed(void)
{
   return pushed;
}

__attribute__((visibility("default"))) void
RcTestPlugin_JoinPusher(void)
{
   if (pusher.joinable()) {
      pusher.join();
   }
}

/* Pushes from the calling thread (the test's main thread). */
__attribute__((visibility("default"))) void
RcTestPlugin_Push(uintptr_t value)
{
   host->runOnMainThread(value, Work);
}

/* The work that ran: its count, each value, and whether it ran on the main thread with the context. */
__attribute__((visibility("default"))) uint32_t
RcTestPlugin_Ran(uintptr_t *values, uint32_t capacity, bool *allOnMain)
{
   std::lock_guard<std::mutex> hold(ranLock);
   *allOnMain = true;
   for (size_t i = 0; i < ran.size(); i++) {
      if (i < capacity) {
         values[i] = ran[i];
      }
      *allOnMain = *allOnMain && ranOnMain[i];
   }
   uint32_t n = (uint32_t)ran.size();
   ran.clear();
   ranOnMain.clear();
   return n;
}

__attribute__((visibility("default"))) void
RcTestPlugin_AddPeriodicTimer(int64_t delayUs)
{
   timerFires = 0;
   host->addTimer(PeriodicTimer, 0, true, delayUs);
}

__attribute__((visibility("default"))) uint32_t
RcTestPlugin_TimerFires(void)
{
   return timerFires;
}

}  // extern "C"
