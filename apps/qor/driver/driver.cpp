/*
 * driver.cpp --
 *
 *    The VM process's binding to the host kernel drivers (driver.h):
 *    opening both drivers and checking their versions, the table-driven
 *    control call, the wrappers whose answer needs more than a row says,
 *    the event registration of the second driver, the allocation retry
 *    loop, the page counter and the working-set probe.
 *
 *    Opening the main driver:
 *
 *       closed --Driver_OpenMain (version 238.0)--> open
 *       open --Driver_CloseMain--> closed
 *
 *    The second driver is opened on first need (Driver_OpenSecond) and
 *    stays open with the version it reported.
 */
#include "qor/driver/driver.h"

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/config.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "platform/platDriverRecords.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platHostCpu.h"
#include "productState/productState.h"
#include "qor/driver/driverConsts.h"
#include "qor/driver/driverTable.h"
#include "qor/monitor/monitor.h"
#include "user/msg.h"
#include "win32auth/win32auth.h"

const char DRIVER_MAIN_PATH[] = "\\\\.\\" PLATDRV_MAIN_NAME;
const char DRIVER_SECOND_PATH[] = "\\\\.\\" PLATDRV_SECOND_NAME;

namespace {

constexpr uint32_t DRIVER_OPEN_FLAGS = 0x40000080; /* overlapped, normal attributes */
constexpr uint32_t ERROR_BAD_VERSION = 55;
constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;

std::atomic<PlatFile *> mainDriver{nullptr};
std::atomic<PlatFile *> secondDriver{nullptr};
uint32_t secondVersion = 0;
PlatHandle registeredEvent = 0;
PlatHandle setupEvent = 0;
std::atomic<uint32_t> pageCount{0};
uint32_t cachedValue = 0;
uint8_t lastFeatureAnswer = 0xFF;
void (*sleepHook)(uint32_t ms) = nullptr;

const char *
DriverName(DriverId id)
{
   return id == DRIVER_MAIN ? "Driver" : "Driver2";
}

/* Sends a control; false with the system error in *error. */
bool
DriverIoctl(DriverId id, uint32_t code, const void *in, uint32_t inLength, void *out,
            uint32_t outLength, uint32_t *returned, uint32_t *error)
{
   PlatFile *handle = id == DRIVER_MAIN ? mainDriver.load() : secondDriver.load();
   uint32_t done = 0;
   if (handle == nullptr) {
      *error = ERROR_INVALID_HANDLE;
      return false;
   }
   if (!PlatFile_DeviceIoControl(handle, code, in, inLength, out, outLength, &done)) {
      *error = PlatError_GetLast();
      return false;
   }
   if (returned != nullptr) {
      *returned = done;
   }
   *error = 0;
   return true;
}

uint32_t
WordAt(const void *record, uint32_t offset)
{
   uint32_t w;
   memcpy(&w, static_cast<const char *>(record) + offset, sizeof w);
   return w;
}

void
SetWordAt(void *record, uint32_t offset, uint32_t value)
{
   memcpy(static_cast<char *>(record) + offset, &value, sizeof value);
}

/* Appends the two messages of a failed open. */
void
DriverOpenFailed(const char *path, uint32_t error)
{
   if (!Win32Auth_MayOpenDirectly()) {
      /*
       * Only members of the user group open the driver themselves; anyone
       * else goes through the authorization service, which did not open it.
       */
      char *group = Win32Auth_UserGroupName();
      Msg_Append("@&!*@*@(qor.driver.notMember)Could not open \"%s\": %s. The user is not a "
                 "member of the group \"%s\", whose members open the kernel driver "
                 "themselves, and the authorization service did not open it.\n",
                 path, Err_CodeToText((Err_Number)error), group);
      free(group);
   } else if (error == ERROR_ACCESS_DENIED) {
      Msg_Append("@&!*@*@(qor.driver.noAccess)Could not open \"%s\": %s.\n", path,
                 Err_CodeToText((Err_Number)error));
   } else {
      Msg_Append("@&!*@*@(qor.driver.openFailed)Could not open \"%s\": %s. Make sure that the "
                 "%s kernel driver is installed and running.\n",
                 path, Err_CodeToText((Err_Number)error), ProductState_GetName());
   }
}

void
DriverAppendReinstall(void)
{
   Msg_Append("@&!*@*@(qor.driver.reinstall)Reinstall %s to get a matching kernel driver.\n",
              ProductState_GetName());
}

}  // namespace

/* ---- Opening ---- */

PlatFile *
Driver_CreateFile(const char *path, bool checkVersion, uint32_t *error)
{
   PlatFile *file = Win32Auth_OpenSecurable(WIN32AUTH_SECURABLE_FILE, path,
                                            PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                            PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE,
                                            PLAT_OPEN_EXISTING, DRIVER_OPEN_FLAGS);
   if (file == nullptr) {
      *error = PlatError_GetLast();
      return nullptr;
   }
   *error = 0;
   if (checkVersion) {
      uint32_t version = 0;
      uint32_t done = 0;
      if (!PlatFile_DeviceIoControl(file, 0x81013F48, nullptr, 0, &version, sizeof version,
                                    &done)) {
         *error = PlatError_GetLast();
      } else if (done != sizeof version || version != DRIVER_MAIN_VERSION) {
         *error = ERROR_BAD_VERSION;
      }
      if (*error != 0) {
         PlatFile_Close(file);
         return nullptr;
      }
   }
   return file;
}

PlatFile *
Driver_OpenMain(void)
{
   uint32_t error = 0;
   PlatFile *file = Driver_CreateFile(DRIVER_MAIN_PATH, false, &error);
   if (file == nullptr) {
      DriverOpenFailed(DRIVER_MAIN_PATH, error);
      return nullptr;
   }
   uint32_t version = 0;
   uint32_t done = 0;
   if (!PlatFile_DeviceIoControl(file, 0x81013F48, nullptr, 0, &version, sizeof version, &done) ||
       done != sizeof version) {
      Msg_Append("@&!*@*@(qor.driver.versionFailed)Could not read the version of the kernel "
                 "driver: %s.\n", Err_LastErrorText());
   } else if (version == DRIVER_MAIN_VERSION) {
      return file;
   } else {
      Msg_Append("@&!*@*@(qor.driver.versionMismatch)The kernel driver has version %u.%u; "
                 "version %u.%u is needed.\n",
                 version >> 16, version & 0xFFFF, DRIVER_MAIN_VERSION >> 16,
                 DRIVER_MAIN_VERSION & 0xFFFF);
   }
   DriverAppendReinstall();
   PlatFile_Close(file);
   return nullptr;
}

bool
Driver_IsMainOpen(void)
{
   return mainDriver.load() != nullptr;
}

bool
Driver_Init(void)
{
   if (mainDriver.load() != nullptr) {
      return true;
   }
   PlatFile *file = Driver_OpenMain();
   if (file == nullptr) {
      Msg_Post(MSG_ERROR, nullptr);
      return false;
   }
   mainDriver.store(file);
   Monitor_DriverSetup();
   if (!Config_GetBool(false, HOSTCFG_SKIP_WS_PROBE)) {
      int probe = Driver_ProbeWorkingSet();
      if (probe == 1 || probe == 2) {
         Log_Warning("Driver: the working-set probe gave %d.\n", probe);
      } else if (probe != 0) {
         Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
      }
   }
   if (Config_GetBool(false, HOSTCFG_DUMP_LOW_PAGES)) {
      char page[4096];
      for (uint32_t n = 160; n <= 255; n++) {
         uint32_t error = 0;
         if (!Driver_ReadHostPage(n, page, &error)) {
            Panic("Driver: cannot read host page %u (error %u)\n", n, error);
         }
      }
   }
   return true;
}

void
Driver_CloseMain(void)
{
   PlatFile *file = mainDriver.exchange(nullptr);
   if (file != nullptr) {
      PlatFile_Close(file);
   }
}

PlatFile *
Driver_OpenSecond(void)
{
   uint32_t error = 0;
   PlatFile *file = Driver_CreateFile(DRIVER_SECOND_PATH, false, &error);
   if (file == nullptr) {
      DriverOpenFailed(DRIVER_SECOND_PATH, error);
      return nullptr;
   }
   uint32_t version = DRIVER_SECOND_ASKED_VERSION;
   uint32_t done = 0;
   bool ok = PlatFile_DeviceIoControl(file, 0x81032024, &version, sizeof version, &version,
                                      sizeof version, &done) && done == sizeof version;
   if (!ok) {
      version = 0;
      ok = PlatFile_DeviceIoControl(file, 0x81032004, nullptr, 0, &version, sizeof version,
                                    &done) && done == sizeof version;
   }
   if (!ok) {
      Msg_Append("@&!*@*@(qor.driver2.versionFailed)Could not read the version of the second "
                 "kernel driver: %s.\n", Err_LastErrorText());
   } else if (version >= DRIVER_SECOND_MIN_VERSION) {
      secondVersion = version;
      return file;
   } else {
      Msg_Append("@&!*@*@(qor.driver2.versionMismatch)The second kernel driver has version "
                 "%u.%u; version %u.%u is needed.\n",
                 version >> 16, version & 0xFFFF, DRIVER_SECOND_ASKED_VERSION >> 16,
                 DRIVER_SECOND_ASKED_VERSION & 0xFFFF);
   }
   DriverAppendReinstall();
   PlatFile_Close(file);
   return nullptr;
}

void
Driver_CloseSecond(void)
{
   PlatFile *file = secondDriver.exchange(nullptr);
   if (file != nullptr) {
      PlatFile_Close(file);
   }
   secondVersion = 0;
}

uint32_t
Driver_GetSecondVersion(void)
{
   return secondVersion;
}

PlatHandle
Driver_RegisterEvent(uint32_t *value, uint32_t argument)
{
   if (registeredEvent != 0) {
      return registeredEvent;
   }
   PlatHandle event = PlatEvent_Create(true, false, nullptr);
   if (event == 0) {
      Log_Warning("Driver2: cannot create the event: %s\n", Err_LastErrorText());
      return 0;
   }
   PlatFile *file = secondDriver.load();
   if (file == nullptr) {
      file = Driver_OpenSecond();
      if (file != nullptr) {
         secondDriver.store(file);
      }
   }
   if (file != nullptr) {
      uint32_t in[4] = {*value, argument, 0, 0};
      int64_t wide = (int32_t)event;
      memcpy(&in[2], &wide, sizeof wide);
      uint32_t error = 0;
      if (DriverIoctl(DRIVER_SECOND, 0x81032008, in, sizeof in, value, sizeof *value, nullptr,
                      &error)) {
         registeredEvent = event;
         return event;
      }
      Log_Warning("Driver2: RegisterEvent failed: %s\n", Err_CodeToText((Err_Number)error));
      if (error == ERROR_ALREADY_EXISTS) {
         Msg_Append("@&!*@*@(qor.driver2.eventExists)An event is already registered for %u.\n",
                    *value);
      }
      Driver_CloseSecond();
   }
   PlatHandle_Close(event);
   return 0;
}

/* ---- Controls ---- */

namespace {

int64_t DriverCallEx(uint32_t code, uint32_t argument, void *record, uint32_t recordSize,
                     bool *succeeded);

}  // namespace

int64_t
Driver_Call(uint32_t code, uint32_t argument, void *record, uint32_t recordSize)
{
   return DriverCallEx(code, argument, record, recordSize, nullptr);
}

namespace {

int64_t
DriverCallEx(uint32_t code, uint32_t argument, void *record, uint32_t recordSize, bool *succeeded)
{
   if (succeeded != nullptr) {
      *succeeded = false;
   }
   const DriverControl *row = DriverTable_Find(code);
   if (row == nullptr) {
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
   if (row->driver == DRIVER_SECOND && secondDriver.load() == nullptr) {
      PlatFile *file = Driver_OpenSecond();
      if (file != nullptr) {
         secondDriver.store(file);
      }
   }

   uint32_t pair[2] = {argument, 0};
   uint8_t byte = (uint8_t)argument;
   uint32_t neither = argument + 1000;
   const void *in = nullptr;
   uint32_t inLength = 0;
   switch (row->in) {
   case DRVIN_NONE: break;
   case DRVIN_WORD: in = &argument; inLength = 4; break;
   case DRVIN_BYTE: in = &byte; inLength = 1; break;
   case DRVIN_PAIR: in = pair; inLength = 8; break;
   case DRVIN_NEITHER: in = &neither; inLength = 4; break;
   case DRVIN_RECORD: in = record; inLength = row->inSize; break;
   case DRVIN_VARIABLE: in = record; inLength = recordSize; break;
   }
   uint8_t local[8] = {};
   void *out = nullptr;
   uint32_t outLength = 0;
   switch (row->out) {
   case DRVOUT_NONE: break;
   case DRVOUT_LOCAL: out = local; outLength = row->outSize; break;
   case DRVOUT_SAME:
      out = record;
      outLength = row->in == DRVIN_VARIABLE ? recordSize : row->outSize;
      break;
   case DRVOUT_CALLER:
      out = record;
      outLength = recordSize != 0 ? recordSize : row->outSize;
      break;
   }

   uint32_t returned = 0;
   uint32_t error = 0;
   if (!DriverIoctl(row->driver, code, in, inLength, out, outLength, &returned, &error)) {
      if (row->result == DRVRES_ERRORCODE) {
         return error;
      }
      if (!row->silent) {
         Log_Warning("%s: %s failed: %s\n", DriverName(row->driver), row->name,
                     Err_CodeToText((Err_Number)error));
         if (error == ERROR_ACCESS_DENIED && (code == 0x81013FB4 || code == 0x81013FC4)) {
            Log_Warning("%s: %s: the driver refused access.\n", DriverName(row->driver),
                        row->name);
         }
      }
      if (code == 0x81013F4C) {
         return error == ERROR_NO_SYSTEM_RESOURCES ? 0 : -1;
      }
      return row->failure;
   }

   if (succeeded != nullptr) {
      *succeeded = true;
   }
   uint32_t word = 0;
   memcpy(&word, local, sizeof word);
   switch (row->result) {
   case DRVRES_BOOL: return 1;
   case DRVRES_ZERO: return 0;
   case DRVRES_VALUE:
      /* A record control's result is the first word of the record it returns. */
      return (int32_t)(row->out == DRVOUT_SAME ? WordAt(record, 0) : word);
   case DRVRES_VALUE64: {
      int64_t v;
      memcpy(&v, local, sizeof v);
      return v;
   }
   case DRVRES_LOWBYTE: return word & 0xFF;
   case DRVRES_BYTE: return local[0];
   case DRVRES_TWOBYTES: return local[0] | (local[1] << 8);
   case DRVRES_NONZERO: return word != 0 ? 1 : 0;
   case DRVRES_COUNT: return returned;
   case DRVRES_WORDAT:
      SetWordAt(record, row->wordAt, word);
      return (int32_t)word;
   case DRVRES_FIRSTWORD: {
      int32_t first = (int32_t)WordAt(record, 0);
      if (first > 0) {
         return first;
      }
      Log_Warning("%s: %s: %s\n", DriverName(row->driver), row->name,
                  Err_CodeToText((Err_Number)first));
      return row->failure;
   }
   case DRVRES_RESULTBYTE:
      return static_cast<uint8_t *>(record)[row->wordAt];
   case DRVRES_ERRORCODE: return 0;
   }
   return row->failure;
}

}  // namespace

int32_t
Driver_CheckedCall(uint32_t argument)
{
   int32_t result = (int32_t)Driver_Call(0x81013F6C, argument, nullptr, 0);
   if (result < 0) {
      Log_Message("Driver: checked call %u gave %d.\n", argument, result);
      Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, 0);
   }
   return result;
}

bool
Driver_ReadHostPage(uint32_t page, void *buffer, uint32_t *error)
{
   uint32_t returned = 0;
   uint32_t e = 0;
   bool ok = DriverIoctl(DRIVER_MAIN, 0x81013FA8, &page, sizeof page, buffer, 4096, &returned, &e);
   if (error != nullptr) {
      *error = e;
   }
   return ok;
}

void
Driver_SetSleepHook(void (*hook)(uint32_t ms))
{
   sleepHook = hook;
}

void
Driver_SleepMs(uint32_t ms)
{
   if (sleepHook != nullptr) {
      sleepHook(ms);
   } else {
      PlatClock_SleepMs(ms);
   }
}

int32_t
Driver_AllocRetry(uint32_t argument, bool variant)
{
   uint32_t code = variant ? 0x81013FB0 : 0x81013F70;
   for (int tries = 1;; tries++) {
      int32_t result = (int32_t)Driver_Call(code, argument, nullptr, 0);
      if (result >= 0) {
         return result;
      }
      if (result < -10009 || result > -10001) {
         Log_Message("Driver: allocation %u failed with %d.\n", argument, result);
         Panic("Driver: allocation %u failed with %d\n", argument, result);
      }
      if (tries >= 6) {
         uint8_t stats[PLATDRV_STATS_SIZE + PLATDRV_STATS_MACHINE_SIZE] = {};
         if (Driver_Call(0x81013F80, 1, stats, sizeof stats) == 0) {
            static const char *const choices[] = {"@&!*@*@(button.cancel)Cancel",
                                                  "@&!*@*@(button.retry)Retry", nullptr};
            int answer;
            if (WordAt(stats, PLATDRV_STATS_MACHINES) > 1) {
               answer = Msg_QuestionF(choices, 1, "@&!*@*@(qor.driver.waitMemoryShared)The host "
                                      "is short of memory that other running virtual machines "
                                      "hold. Keep waiting? (help 19)");
            } else {
               answer = Msg_QuestionF(choices, 1, "@&!*@*@(qor.driver.waitMemory)The host is "
                                      "short of memory. Keep waiting? (help 19)");
            }
            if (answer != 1) {
               return result;
            }
         }
      }
      Driver_SleepMs(1000);
   }
}

uint64_t
Driver_AllocPages(uint32_t first, uint32_t count, uint32_t a, uint32_t b)
{
   uint32_t in[6] = {first, 0, count, a, b, 0};
   bool ok = false;
   uint64_t result = (uint64_t)DriverCallEx(0x81014024, 0, in, sizeof in, &ok);
   if (ok) {
      pageCount.fetch_add(count);
   }
   return result;
}

int32_t
Driver_FreePages(uint32_t first, uint32_t count)
{
   uint32_t in[2] = {first, 0};
   bool ok = false;
   int32_t result = (int32_t)DriverCallEx(0x8101402C, 0, in, sizeof in, &ok);
   if (ok) {
      pageCount.fetch_sub(count);
   }
   return result;
}

uint32_t
Driver_GetPageCount(void)
{
   return pageCount.load();
}

uint32_t
Driver_GetCachedValue(void)
{
   if (cachedValue == 0) {
      cachedValue = (uint32_t)Driver_Call(0x81013FA0, 0, nullptr, 0);
      Log_Message("Driver: cached value %u.\n", cachedValue);
   }
   return cachedValue;
}

uint32_t
Driver_SetCachedValue(uint32_t value)
{
   cachedValue = (uint32_t)Driver_Call(0x8101404C, value, nullptr, 0);
   Log_Message("Driver: cached value set to %u.\n", cachedValue);
   return cachedValue;
}

int32_t
Driver_Setup(void *record300)
{
   PlatHandle event = PlatEvent_Create(true, false, nullptr);
   if (event == 0) {
      Log_Warning("Driver: cannot create the set-up event: %s\n", Err_LastErrorText());
      return -1;
   }
   SetWordAt(record300, 296, event);
   int32_t result = (int32_t)Driver_Call(0x81013F5C, 0, record300, 300);
   if (result == 0) {
      if (setupEvent != 0) {
         PlatHandle_Close(setupEvent);
      }
      setupEvent = event;
   } else {
      PlatHandle_Close(event);
   }
   return result;
}

int32_t
Driver_Release(void)
{
   int32_t result = (int32_t)Driver_Call(0x81013F50, 0, nullptr, 0);
   if (result == 0 && setupEvent != 0) {
      PlatHandle_Close(setupEvent);
      setupEvent = 0;
   }
   return result;
}

bool
Driver_QueryFeature(int which)
{
   uint32_t code = which == 0 ? 0x81013FE4 : 0x81013FE8;
   bool on = Driver_Call(code, 0, nullptr, 0) != 0;
   if (!on && lastFeatureAnswer != 0 && Config_GetBool(true, HOSTCFG_FEATURE_SWITCH)) {
      lastFeatureAnswer = 0;
      on = Driver_Call(code, 1, nullptr, 0) != 0;
      if (on) {
         Msg_PostFmt(MSG_INFO, "@&!*@*@(qor.driver.featureOn)A host processor feature was "
                     "switched on for virtual machines.");
      }
   } else {
      lastFeatureAnswer = on ? 1 : 0;
   }
   return on;
}

int64_t
Driver_PerProcessorCheck(uint64_t *failedWords, size_t words)
{
   PlatCpuMask process;
   PlatCpuMask system;
   if (!PlatCpu_GetProcessAffinity(&process, &system)) {
      Log_Warning("Driver: cannot read the processor masks: %s\n", Err_LastErrorText());
      return -1;
   }
   PlatCpuMask failed;
   PlatCpuMask_Clear(&failed);
   for (int cpu = 0; cpu < PLAT_CPU_MASK_BITS; cpu++) {
      if (!PlatCpuMask_Test(&system, cpu)) {
         continue;
      }
      PlatCpuMask one;
      PlatCpuMask_Clear(&one);
      PlatCpuMask_Set(&one, cpu);
      if (!PlatCpu_SetProcessAffinity(&one)) {
         Log_Warning("Driver: cannot run on processor %d: %s\n", cpu, Err_LastErrorText());
         PlatCpuMask_Set(&failed, cpu);
         continue;
      }
      uint8_t answer = 0;
      uint32_t error = 0;
      if (!DriverIoctl(DRIVER_MAIN, 0x81013FF4, nullptr, 0, &answer, 1, nullptr, &error)) {
         Log_Warning("Driver: PerProcessorF4 failed on processor %d: %s\n", cpu,
                     Err_CodeToText((Err_Number)error));
         PlatCpuMask_Set(&failed, cpu);
      } else if (answer != 0) {
         PlatCpuMask_Set(&failed, cpu);
      }
   }
   if (!PlatCpu_SetProcessAffinity(&process)) {
      Log_Warning("Driver: cannot restore the processor mask: %s\n", Err_LastErrorText());
      Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, 0);
   }
   for (size_t i = 0; i < words; i++) {
      failedWords[i] = i < (size_t)PLAT_CPU_MASK_WORDS ? failed.words[i] : 0;
   }
   return (int64_t)(failed.words[0] & 0x7FFFFFFFFFFFFFFFull);
}

uint8_t
Driver_GetByteParam(uint32_t which)
{
   return (uint8_t)Driver_Call(0x81014054, which, nullptr, 0);
}

int32_t
Driver_GetIntParam(uint8_t which)
{
   return (int32_t)Driver_Call(0x81014058, which, nullptr, 0);
}

int32_t
Driver_SecondExchange(uint32_t first, uint32_t *second, uint32_t third)
{
   uint32_t record[6] = {third, 0, first, *second, 0, 0};
   int32_t result = (int32_t)Driver_Call(0x8103204C, 0, record, sizeof record);
   if (result == 0 || result == -5) {
      *second = record[3];
   }
   return result;
}

/* ---- The working-set probe ---- */

int
Driver_ProbeWorkingSet(void)
{
   uint64_t sizes[2] = {0, 0};
   if (!Monitor_GetMemorySizes(&sizes[0], &sizes[1])) {
      Log_Warning("Driver: the monitor did not report its memory sizes.\n");
      return 0;
   }
   if (Driver_Call(0x81014048, 0, sizes, sizeof sizes) != 0) {
      Log_Warning("Driver: MemorySizes failed.\n");
   }
   if (Config_GetBool(false, HOSTCFG_WS_PROBE_NO_TRIAL)) {
      return 0;
   }
   uint64_t minimum = 0;
   uint64_t maximum = 0;
   if (!PlatProcess_GetWorkingSetSize(&minimum, &maximum)) {
      Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, 0);
   }
   if (minimum > 0xFF5FFFFFull || maximum > 0xFF5FFFFFull) {
      return 1;
   }
   uint64_t total = 0;
   for (int round = 0; round < 10; round++) {
      uint8_t before[PLATDRV_STATS_SIZE + PLATDRV_STATS_MACHINE_SIZE] = {};
      uint8_t after[sizeof before] = {};
      (void)Driver_Call(0x81013F80, 1, before, sizeof before);
      uint64_t add = round % 2 == 0 ? 0xA00000 : 0;
      if (!PlatProcess_SetWorkingSetSize(minimum + add, maximum + add)) {
         uint32_t error = PlatError_GetLast();
         return error == ERROR_ACCESS_DENIED || error == 1314 || error == 1453 ? 1 : 2;
      }
      (void)Driver_Call(0x81013F80, 1, after, sizeof after);
      int64_t change = (int64_t)WordAt(after, PLATDRV_STATS_WORKING_SET) -
                       (int64_t)WordAt(before, PLATDRV_STATS_WORKING_SET);
      Log_Message("Driver: working-set round %d changed the statistics by %" PRId64 ".\n", round,
                  change);
      total += (uint64_t)(change < 0 ? -change : change);
   }
   return total >= HOST_WS_PROBE_MIN_TOTAL && total <= HOST_WS_PROBE_MAX_TOTAL ? 0 : 2;
}

void
Driver_ResetForTest(void)
{
   Driver_CloseMain();
   Driver_CloseSecond();
   if (registeredEvent != 0) {
      PlatHandle_Close(registeredEvent);
      registeredEvent = 0;
   }
   if (setupEvent != 0) {
      PlatHandle_Close(setupEvent);
      setupEvent = 0;
   }
   pageCount.store(0);
   cachedValue = 0;
   lastFeatureAnswer = 0xFF;
   Driver_ForgetAcpiRoot();
   Driver_ResetTimeSource();
}
