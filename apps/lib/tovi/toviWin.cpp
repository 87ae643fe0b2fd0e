/*
 * toviWin.cpp --
 *
 *    The Win32 view of the debuggee (see toviWin.h): the event wait that
 *    records every event in the state cache, the debugger's memory read
 *    with its fallbacks, thread contexts, the watched ranges and the host
 *    images of the guest's modules.
 *
 *    The memory read's chain: the current snapshot when it holds the
 *    whole range; the recording; for a range the recording does not hold,
 *    the code sections of the host image of the module whose base is the
 *    greatest not above the address, then the program's own image (both
 *    relocated); last, when the caller allows it, the live guest.
 */

#include "lib/tovi/toviWin.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "lib/tovi/toviInt.h"
#include "lib/tovi/toviPEImage.h"
#include "lib/tovi/toviWinInt.h"
#include "log/log.h"
#include "platform/platThread.h"
#include "sync/userlock.h"
#include "unicode/unicode.h"

namespace {

// Owns the open images: whoever replaces or removes a pointer here closes it first. The lock is
// recursive because TOVIWin_Cancel holds it while TOVIWinFreeModules takes it again.
struct Modules {
   UserRecMutex lock{};
   bool lockMade = false;
   std::map<uint64_t, TOVIPEImage *> images;   /* by base, ascending */
   TOVIPEImage *processImage = nullptr;
   // Empty while no host path is set; the program's own image is then not opened.
   std::string executablePath;
};

Modules &
TheModules()
{
   static Modules modules;
   static std::once_flag once;
   // The lock must be initialised before the first ModulesLocked uses it, whichever thread comes
   // first. TOVIWinInit calls this function early for the same effect.
   std::call_once(once, [] {
      UserRecMutex_Init(&modules.lock, 0);
      modules.lockMade = true;
   });
   return modules;
}

struct ModulesLocked {
   ModulesLocked() { UserRecMutex_Lock(&TheModules().lock); }
   ~ModulesLocked() { UserRecMutex_Unlock(&TheModules().lock); }
};

// A pair: text handed out by nextRawEvent is released by freeRawEvent. Both are read without a
// lock, so they are to be changed only while no thread is waiting for an event.
TOVIWinRawEventFn nextRawEvent = TOVI_GetNextRawEvent;
TOVIWinFreeRawEventFn freeRawEvent = TOVI_FreeRawEvent;

bool
ReadImage(TOVIPEImage *image, uint64_t address, uint32_t length, void *buffer)
{
   // The image read takes a 32-bit address. Without the range check 0x100401000 would be cut to
   // 0x401000 and give the bytes of another place.
   return image != nullptr && address <= UINT32_MAX &&
          TOVIPEImage_ReadRelocated(image, buffer, (uint32_t)address, length, true);
}

bool
IsThreadNaming(const RDebugCommEvent *e)
{
   // This is the exception by which Visual C++ programs name a thread. The event code is tested
   // first because u holds a different member for each code, and the parameter count before the
   // first parameter is read.
   return e->debugEventCode == EXCEPTION_DEBUG_EVENT &&
          e->u.exception.record.exceptionCode == 0x406D1388u &&
          e->u.exception.record.numberParameters > 0 &&
          e->u.exception.record.exceptionInformation[0] == 0x1000;
}

/* A skipped event: the guest goes on, the caller hears "nothing now". */
int
SkipEvent(void)
{
   // A caller that polls again at once on TOVI_TIMEOUT is held to about one skipped event per
   // millisecond.
   std::this_thread::sleep_for(std::chrono::milliseconds(1));
   // A continue that fails is reported as it is, since a timeout would make the caller wait for a
   // guest that is not running.
   int result = TOVI_ExecContinue(0);
   return result != TOVI_SUCCESS ? result : TOVI_TIMEOUT;
}

}  // namespace

void
TOVIWinSetEventSource(TOVIWinRawEventFn next, TOVIWinFreeRawEventFn release)
{
   // Each null restores its own default, so a replacement for one should come with its match for
   // the other.
   nextRawEvent = next != nullptr ? next : TOVI_GetNextRawEvent;
   freeRawEvent = release != nullptr ? release : TOVI_FreeRawEvent;
}

TOVI_EXPORT int
TOVIWin_PrepareToDebug(int reserved, uint32_t vm, uint32_t snapshot, const char *configPath,
                       const char *recordingName, const char *attachTo, int64_t *ruxError)
{
   return TOVI_PrepareToDebug(reserved, vm, snapshot, configPath, recordingName, attachTo,
                              ruxError);
}

TOVI_EXPORT int
TOVIWin_GetNextEvent(RDebugCommEvent **event, int *direction, int timeoutMs,
                     uint64_t *startAddress, uint64_t *threadLocalBase, uint64_t *imageName,
                     uint8_t *unicode)
{
   // On success the caller owns *event; on any other result no output is written. The four address
   // and name outputs are filled only when the direction is not forward. Every output but event
   // may be null.
   char *text = nullptr;
   size_t length = 0;
   int dir = TOVI_DIRECTION_FORWARD;
   int result = nextRawEvent(&text, &length, &dir, timeoutMs);
   if (result != TOVI_SUCCESS) {
      // A timeout is the ordinary answer while polling and is not logged.
      if (result != TOVI_TIMEOUT) {
         Log_Message("TOVIWin_GetNextEvent() failed: %d.\n", result);
      }
      return result;
   }
   RDebugCommEvent *converted = nullptr;
   if (TOVIWinConvertRawEvent(text, (uint32_t)length, &converted) != TOVI_SUCCESS) {
      Log_Warning("Unable to create event. Ignoring.\n");
      freeRawEvent(text, length);
      return SkipEvent();
   }
   // The converted event is used after this point, so it must not keep pointers into the raw text.
   freeRawEvent(text, length);
   Log_Message("TOVI: Got an event (type = %d, pid = %d, tid = %d)!\n",
               converted->debugEventCode, converted->processId, converted->threadId);
   // Tested before the event is recorded, so a naming event met in reverse never reaches the state
   // cache. Going forward it is delivered like any other.
   if (dir != TOVI_DIRECTION_FORWARD && IsThreadNaming(converted)) {
      RDebugComm_FreeEvent(converted);
      return SkipEvent();
   }
   uint64_t start = 0, tls = 0, name = 0;
   uint8_t wide = 0;
   // The snapshot belongs to the previous stop. TOVIWinReadMemory asks it first, so it has to go
   // before anything reads memory for the new event.
   TOVIWinDropSnapshot();
   TOVIWinRecordEvent(converted, false, &name, &wide);
   if (dir != TOVI_DIRECTION_FORWARD) {
      TOVIWinStateCache_ProcessEvent(converted, &start, &tls, &name, &wide);
   } else if (converted->debugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
      // The host image is opened at the base the process really got, and only while none is open.
      // It then stays until TOVIWin_Cancel.
      ModulesLocked lock;
      Modules &m = TheModules();
      if (!m.executablePath.empty() && m.processImage == nullptr) {
         m.processImage = TOVIPEImage_OpenUtf8(m.executablePath.c_str(),
                                               (uint32_t)converted->u.createProcess.baseOfImage);
      }
   }
   if (dir != TOVI_DIRECTION_FORWARD) {
      if (startAddress != nullptr) {
         *startAddress = start;
      }
      if (threadLocalBase != nullptr) {
         *threadLocalBase = tls;
      }
      if (imageName != nullptr) {
         *imageName = name;
      }
      if (unicode != nullptr) {
         *unicode = wide;
      }
   }
   if (direction != nullptr) {
      *direction = dir;
   }
   *event = converted;
   Log_Message("TOVIWin_GetNextEvent() succeeded.\n");
   return TOVI_SUCCESS;
}

TOVI_EXPORT int
TOVIWin_Cancel(void)
{
   TOVIWinStateCacheCancel();
   // TOVIWinFreeModules below locks again on the same thread, which the recursive lock permits.
   // Clearing processImage lets the next process creation open a new image.
   ModulesLocked lock;
   Modules &m = TheModules();
   TOVIPEImage_Close(m.processImage);
   m.processImage = nullptr;
   TOVIWinFreeModules();
   return TOVI_SUCCESS;
}

int
TOVIWinInit(const TOVICallbacks *callbacks)
{
   int result = TOVI_Init(0, callbacks);
   if (result == TOVI_SUCCESS) {
      (void)TheModules();
   }
   return result;
}

int
TOVIWinTerminate(void)
{
   return TOVI_Terminate();
}

int
TOVIWinStartDebugging(uint64_t pid, const char *imageName)
{
   return TOVI_StartDebugging(pid, imageName, 0);
}

int
TOVIWinAttachToProcess(uint64_t pid)
{
   return TOVI_AttachToProcess(pid, 0);
}

int
TOVIWinReadMemory(int flags, uint64_t address, uint32_t length, void *buffer,
                  uint32_t *lengthRead)
{
   *lengthRead = 0;
   // A negative value means that the snapshot cannot answer and the chain goes on; zero or above
   // is the final result code.
   int cached = TOVIWinCacheReadMemory(address, length, buffer, lengthRead);
   if (cached >= 0) {
      return cached;
   }
   // Bytes that the recording does not deliver read as zero instead of what the caller's buffer
   // held.
   memset(buffer, 0, length);
   int result = TOVI_ReadMemory(1, address, length, buffer, lengthRead);
   // Only "not present" moves on to the images. Success and every other error end the read here.
   if (result != TOVI_MEMORY_NOT_PRESENT) {
      return result;
   }
   if (TOVIWinReadModuleImage(address, length, buffer)) {
      *lengthRead = length;
      return TOVI_SUCCESS;
   }
   {
      // The block ends the lock's life before the live read, so other threads can use the module
      // table while the guest runs.
      ModulesLocked lock;
      if (ReadImage(TheModules().processImage, address, length, buffer)) {
         *lengthRead = length;
         return TOVI_SUCCESS;
      }
   }
   // Removes whatever the attempts above may have written before they gave up.
   memset(buffer, 0, length);
   // The value 2 in flags permits going live. Without it, memory found in no earlier source stays
   // "not present".
   if ((flags & 2) == 0) {
      return TOVI_MEMORY_NOT_PRESENT;
   }
   result = TOVI_ReadMemory(2, address, length, buffer, lengthRead);
   if (result != TOVI_SUCCESS) {
      Log_Message("Going live to read memory failed (%d).\n", result);
      *lengthRead = 0;
   }
   return result;
}

void
TOVIWinReadString(uint64_t address, bool unicode, uint8_t *buffer)
{
   // The buffer must hold TOVI_WIN_NAME_BYTES in both cases, since all of it is cleared even when
   // only the shorter narrow size is read.
   uint32_t size = unicode ? TOVI_WIN_NAME_BYTES : TOVI_WIN_NAME_CHARS;
   memset(buffer, 0, TOVI_WIN_NAME_BYTES);
   uint32_t got = 0;
   /* As much as the read gives: a failed read may still have filled a prefix. */
   (void)TOVIWinReadMemory(3, address, size, buffer, &got);
   if (got < size) {
      memset(buffer + got, 0, TOVI_WIN_NAME_BYTES - got);
   }
   // A name that fills the whole read has no terminator of its own. A UTF-16 name needs both bytes
   // of its last unit set to zero.
   buffer[size - 1] = 0;
   if (unicode) {
      buffer[size - 2] = 0;
   }
}

bool
TOVIWinGetThreadContext(uint32_t tid, uint64_t *registers, FLOATING_SAVE_AREA *fp)
{
   TOVIWinContext context;
   // Answers from the cache alone; on a miss both outputs keep their contents.
   if (TOVIWinCacheGetContext(tid, true, &context) != 0) {
      return false;
   }
   memcpy(registers, context.registers, sizeof context.registers);
   // The copy stops before Cr0NpxState, so that field keeps the caller's value.
   memcpy(fp, &context.fp, offsetof(FLOATING_SAVE_AREA, Cr0NpxState));
   return true;
}

int
TOVIWinGetThreadContextLive(uint32_t tid, uint64_t *registers, FLOATING_SAVE_AREA *fp)
{
   if (TOVIWinGetThreadContext(tid, registers, fp)) {
      return TOVI_SUCCESS;
   }
   // The register read takes no thread id, so the thread has to be selected first. It stays
   // selected afterwards.
   int result = TOVI_SetTid(tid);
   if (result == TOVI_SUCCESS) {
      result = TOVI_ReadAllRegisters(registers, fp);
   }
   return result;
}

int
TOVIWinWatchpointSet(uint64_t address, uint32_t length)
{
   int result = TOVI_SetWatchpoint(address, length);
   // The range is noted only once the watchpoint is set, so a refused one is never treated as
   // watched. Clearing follows the same order and keeps the ranges when it fails.
   if (result == TOVI_SUCCESS) {
      TOVIWinWatchRange(address, length);
   }
   return result;
}

int
TOVIWinWatchpointsClear(void)
{
   int result = TOVI_ClearAllWatchpoints();
   if (result == TOVI_SUCCESS) {
      TOVIWinForgetWatched();
   }
   return result;
}

/* ---- Host images of the guest's modules ---- */

void
TOVIWinAddModule(uint64_t imageNameAddress, bool unicode, uint64_t base)
{
   uint8_t name[TOVI_WIN_NAME_BYTES];
   TOVIWinReadString(imageNameAddress, unicode, name);
   // Neither conversion is given a length; both rely on the terminator that TOVIWinReadString
   // forces. Either result is released with free().
   char *utf8 = unicode ? Unicode_AllocWithUTF16((const char16_t *)name) : strdup((char *)name);
   if (utf8 == nullptr || utf8[0] == '\0') {
      free(utf8);
      return;
   }
   // Opened before the lock is taken, so file access does not hold up other readers. A failed open
   // also leaves an older image at this base in place.
   TOVIPEImage *image = TOVIPEImage_OpenUtf8(utf8, (uint32_t)base);
   free(utf8);
   if (image == nullptr) {
      return;
   }
   ModulesLocked lock;
   auto &images = TheModules().images;
   auto it = images.find(base);
   // A second load at the same base replaces the image, and the old one is closed because the map
   // holds plain pointers.
   if (it != images.end()) {
      TOVIPEImage_Close(it->second);
      it->second = image;
   } else {
      images.emplace(base, image);
   }
}

void
TOVIWinRemoveModule(uint64_t base)
{
   ModulesLocked lock;
   auto &images = TheModules().images;
   auto it = images.find(base);
   // A base with no entry is ignored: a module whose name or image could not be read was never
   // added.
   if (it != images.end()) {
      TOVIPEImage_Close(it->second);
      images.erase(it);
   }
}

void
TOVIWinFreeModules(void)
{
   ModulesLocked lock;
   for (auto &entry : TheModules().images) {
      TOVIPEImage_Close(entry.second);
   }
   TheModules().images.clear();
}

bool
TOVIWinReadModuleImage(uint64_t address, uint32_t length, void *buffer)
{
   ModulesLocked lock;
   auto &images = TheModules().images;
   // With bases 0x400000 and 0x10000000, address 0x401000 finds 0x10000000 and the step back gives
   // 0x400000. An address below the lowest base finds begin(), where there is nothing to step back
   // to.
   auto it = images.upper_bound(address);
   if (it == images.begin()) {
      return false;
   }
   --it;
   return ReadImage(it->second, address, length, buffer);
}

void
TOVIWinSetHostExecutablePath(const char *path)
{
   ModulesLocked lock;
   // Takes effect at the next forward process creation with no image open; an image already open
   // is kept. Null clears the path.
   TheModules().executablePath = path != nullptr ? path : "";
}
