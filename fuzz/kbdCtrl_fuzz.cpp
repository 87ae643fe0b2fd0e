/*
 * kbdCtrl_fuzz.cpp --
 *
 *    The keyboard controller under random guest and host input: each
 *    input is a fresh controller, a sequence of port accesses of every
 *    width and direction, host keys and pointer events, then the restore
 *    of a random set of the controller's checkpoint items and more port
 *    accesses. Nothing may crash or stop the process.
 *
 *    Byte layout: a count byte n of operations, n operations of 3 bytes
 *    (kind, value, value), then item records of 6 bytes (name, index,
 *    32-bit value) until the end.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "checkpointdumper/dumper.h"
#include "config/config.h"
#include "fuzzTemp.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/devices/legacy/absPointer.h"
#include "qor/devices/legacy/kbdCtrl.h"
#include "qor/devices/legacy/kbdCtrlInt.h"
#include "qor/poll/qorPoll.h"
#include "qor/state/checkpoint.h"
#include "sync/userlock.h"

namespace {

int64_t fuzzClock = 1000000;

int64_t
Clock(void)
{
   return fuzzClock;
}

bool
SetUp()
{
   UserSync_Init();
   Config_InstallLayers(nullptr);
   QorPollSetClock(Clock);
   Poll_InitWithImpl(&qorPollImpl);
   return true;
}

void
Access(uint8_t kind, uint8_t a, uint8_t b)
{
   static const uint32_t sizes[4] = {1, 2, 4, 1};
   uint16_t port = (kind & 1) != 0 ? PS2_COMMAND_PORT : PS2_DATA_PORT;
   uint32_t size = sizes[(kind >> 1) & 3];
   switch ((kind >> 3) & 7) {
   case 0:
   case 1: {
      uint32_t v = 0;
      IOPort_Access(port, size, IOPORT_DIR_READ, 1, &v);
      break;
   }
   case 2:
   case 3: {
      uint32_t v = a | (uint32_t)b << 8;
      if (size == 4 && (b & 0x80) == 0) {
         v = b & 3;   // the absolute device's command words
      }
      IOPort_Access(port, size, IOPORT_DIR_WRITE, 1, &v);
      break;
   }
   case 4:
      PS2Ctrl_HostKey((uint16_t)(a | (b & 1) << 8), (b & 2) != 0);
      break;
   case 5: {
      HostPointerEvent ev{};
      ev.dx = (int8_t)a * ((b & 0x10) != 0 ? 100 : 1);
      ev.dy = (int8_t)b;
      ev.dz = (int8_t)(a ^ b);
      ev.left = b & 1;
      ev.right = b & 2;
      ev.nudge = (b & 4) != 0;
      PS2Ctrl_HostPointer(&ev);
      break;
   }
   default:
      fuzzClock += a * 97;
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      break;
   }
}

/* The item names the controller reads, 8-bit ones first. */
const char *const kNames8[] = {
   "status", "outputByte", "ctrlDataPending", "ctrlPendingCommand", "kbdParamPending",
   "kbdPendingCommand", "auxWritePending", "auxParamPending", "auxCmd", "auxPrevRefused",
   "auxLastRefused", "passwordLoaded", "ram", "kbdEnabled", "leds", "typematic", "numLock",
   "kbdDeadlineActive", "reporting", "wheelMode", "scaling", "resolution", "ratePrevious",
   "rateOldest", "rateCurrent", "motionPending", "pendingButtons", "mouseDeadlineActive",
   "lastButtons", "absOn", "queue"};
const char *const kNames32[] = {"ramSize", "queueCount", "keyBits", "keyWords", "keyWord",
                                "pending", "line1", "absCount", "absWord"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = SetUp();
   (void)ready;
   if (size < 1 || size > 4096) {
      return 0;
   }
   UserRecMutex *lock = Main_GetPollLock();
   UserRecMutex_Lock(lock);
   if (!PS2Ctrl_Init()) {
      abort();
   }
   size_t ops = data[0];
   size_t at = 1;
   for (size_t i = 0; i < ops && at + 3 <= size; i++, at += 3) {
      Access(data[at], data[at + 1], data[at + 2]);
   }
   /* The rest: items of a checkpoint that the controller restores. */
   std::string path = FuzzTemp_Dir("kbdCtrl") + "/items.chk";
   DumperState *d = Dumper_Create(nullptr, nullptr);
   bool ok = Dumper_BeginSave(d, 1, path.c_str(), false, 6) && Dumper_BeginGroup(d, PS2_DEVICE_NAME);
   CheckpointCtx ctx{};
   ctx.dumper = d;
   ctx.phase = CHECKPOINT_PHASE_SAVING;
   for (; ok && at + 6 <= size; at += 6) {
      uint8_t n = data[at];
      int32_t index = data[at + 1] == 0xFF ? -1 : data[at + 1];
      int32_t index2 = (n & 0x80) != 0 ? data[at + 2] : -1;
      uint32_t v;
      memcpy(&v, data + at + 2, 4);
      n &= 0x7F;
      if (n < sizeof kNames8 / sizeof kNames8[0]) {
         uint8_t b = (uint8_t)v;
         Checkpoint_Item8(&ctx, kNames8[n], index, index2, &b);
      } else {
         n = (uint8_t)((n - sizeof kNames8 / sizeof kNames8[0]) % (sizeof kNames32 / sizeof kNames32[0]));
         Checkpoint_Item32(&ctx, kNames32[n], index, -1, &v);
      }
   }
   ok = ok && Dumper_EndGroup(d);
   ok = Dumper_EndSave(d, 1) && ok;
   free(d);
   if (ok) {
      d = Dumper_Create(nullptr, nullptr);
      ctx = CheckpointCtx{};
      ctx.dumper = d;
      ctx.phase = CHECKPOINT_PHASE_RESTORING;
      ctx.kind = data[0] & 1 ? CHECKPOINT_KIND_SNAPSHOT_QUIET : 0;
      if (Dumper_BeginRestore(d, path.c_str(), false) == DUMPER_SUCCESS &&
          Dumper_BeginRestoreGroup(d, PS2_DEVICE_NAME)) {
         PS2Ctrl_Checkpoint(&ctx, nullptr);
         Dumper_EndRestoreGroup(d, PS2_DEVICE_NAME);
      }
      Dumper_EndRestore(d, false);
      free(d);
      /* The guest goes on after the restore. */
      for (size_t i = 1; i + 3 <= size && i < 64 * 3; i += 3) {
         Access(data[i], data[i + 1], data[i + 2]);
      }
   }
   PS2CtrlState *s = PS2Ctrl_Get();
   if (s != nullptr) {
      Device_Unlink(&s->desc);
   }
   Timer_CancelAll();
   UserRecMutex_Unlock(lock);
   return 0;
}
