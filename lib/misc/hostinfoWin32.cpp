/*
 * hostinfoWin32.cpp --
 *
 *    Host information from the Windows facilities of the platform layer:
 *    version numbers and the edition names of the operating system,
 *    processors (count, CPUID, names, speeds), memory, names, the machine
 *    identifier and the microsecond clock.
 *
 *    The caches are filled on first use and kept for the life of the
 *    process. The host-name and machine-id caches take no lock (a
 *    compare-and-swap keeps the first host name; a second computation of
 *    the machine id gives the same values); the microsecond clock
 *    serialises its readers on its own mutex; the edition names are stored
 *    once under a spin flag.
 *
 *    Where Windows loads a DLL for an entry point (ws2_32, icmp, iphlpapi,
 *    powrprof, kernel32's optional calls), the platform layer always has
 *    the facility, so those load steps and their failures do not arise.
 */
#include "misc/hostinfoWin32.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "misc/win32u.h"
#include "misc/win32uRegistry.h"
#include "platform/platHostFacts.h"
#include "platform/platWinVersion.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "user/msg.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

/*
 * The text of a Windows error number for the warnings below: the system
 * message without its final line end and full stop.
 */
static std::string
HostinfoErrText(uint32_t err)
{
   // Passing FORMAT_MESSAGE_IGNORE_INSERTS leaves insert marks such as %1 in the text as they are,
   // which matters because no arguments are supplied for them. The returned buffer belongs to this
   // function and is freed once copied.
   char *text = Win32U_FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, err, LANG_ENGLISH_US, nullptr);
   std::string out = text != nullptr ? text : "Unknown error " + std::to_string(err);
   free(text);
   // Strips from the end one character at a time, so "Access is denied.\r\n" loses the line feed,
   // the carriage return and then the full stop. A text made up wholly of these characters ends up
   // empty.
   while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
      out.pop_back();
   }
   return out;
}

/* ------------------------------------------------------------------ */
/* Version numbers and processor count. */

struct HostinfoOSVersionCache {
   // servicePack packs two numbers into one word: the major number in the low 16 bits and the
   // minor in the high 16 bits. It stays 0 when the extended record is refused.
   uint32_t major, minor, build, servicePack, platformId;
};

// The function-local static makes the first caller run the lambda while other first callers wait
// for it. The returned reference therefore points at a complete record that is not written again.
static const HostinfoOSVersionCache &
HostinfoOSVersionGet(void)
{
   static const HostinfoOSVersionCache cache = [] {
      Win32UOSVersionInfo info;
      memset(&info, 0, sizeof info);
      // The size field tells the call which record layout it is given, so it has to be set after
      // the memset and before the call.
      info.osVersionInfoSize = WIN32U_OSVERSIONINFO_SIZE;
      if (!Win32U_GetVersionEx(&info)) {
         Log_Warning("Unable to get OS version.\n");
         NOT_IMPLEMENTED();
      }
      // Masking keeps the low word because Windows 95, 98 and Me put the major and minor version
      // in the high word of the build number. For example 0x040A07CE becomes 0x07CE, which is
      // 1998.
      HostinfoOSVersionCache c = {info.majorVersion, info.minorVersion,
                                  info.buildNumber & 0xFFFF, 0, info.platformId};
      // A second query with the larger layout fetches the service pack numbers. Its failure is
      // tolerated, since the basic numbers are already in c.
      Win32UOSVersionInfo ex;
      memset(&ex, 0, sizeof ex);
      ex.osVersionInfoSize = WIN32U_OSVERSIONINFOEX_SIZE;
      if (Win32U_GetVersionEx(&ex)) {
         // Service pack 2.0 gives 2, and a pack with major 2 and minor 1 gives 0x00010002.
         c.servicePack = ex.servicePackMajor | ((uint32_t)ex.servicePackMinor << 16);
      }
      return c;
   }();
   return cache;
}

uint32_t
Hostinfo_OSVersion(int index)
{
   const HostinfoOSVersionCache &v = HostinfoOSVersionGet();
   switch (index) {
   case 0: return v.major;
   case 1: return v.minor;
   case 2: return v.build;
   case 3: return v.servicePack;
   default: return 0;
   }
}

int32_t
Hostinfo_NumCpus(void)
{
   static const int32_t count = [] {
      int32_t n = PlatHostFacts_NumCpus();
      // Zero and negative counts all become -1, the one value that HostinfoGetCpuidWith tests for
      // before it divides by the topology.
      return n > 0 ? n : -1;
   }();
   return count;
}

/* ------------------------------------------------------------------ */
/* Names and the machine identifier. */

char *
Hostinfo_HostName(void)
{
   char *name = Win32U_GetComputerNameEx(PLAT_COMPUTER_NAME_PHYSICAL_DNS_FULLY_QUALIFIED);
   if (name != nullptr) {
      return name;
   }
   Log_Warning("%s GetComputerNameEx failed: %d\n", "Hostinfo_HostName", (int)PlatError_GetLast());
   /*
    * The socket library's host name instead. Its gethostbyname step (the
    * official name from the resolver) is left out: it may wait on the
    * network, and the name above already is the fully qualified one.
    */
   char buf[1024];
   // This fallback gives whatever name the system was configured with, which may lack the domain
   // part.
   if (gethostname(buf, sizeof buf) != 0) {
      Log_Warning("%s gethostname failed.\n", "Hostinfo_HostName");
      return nullptr;
   }
   // POSIX does not promise a terminator when the name is cut to fit, so one is forced before
   // strdup reads the buffer.
   buf[sizeof buf - 1] = '\0';
   return strdup(buf);
}

// Publishes the name without a lock: each thread that finds the cache empty computes its own copy,
// and the compare-and-swap lets one of them in. Callers must not free the result, because the same
// pointer goes to everyone.
const char *
Hostinfo_NameGet(void)
{
   static std::atomic<char *> cached{nullptr};
   char *name = cached.load(std::memory_order_acquire);
   if (name != nullptr) {
      return name;
   }
   // A failure is not cached, so the next call tries again.
   char *mine = Hostinfo_HostName();
   if (mine == nullptr) {
      return nullptr;
   }
   char *expected = nullptr;
   // Release order makes the characters of the string visible to a thread that loads the pointer
   // with acquire. When the swap fails, expected receives the winner's pointer, so this thread
   // frees its own copy and returns the shared one.
   if (cached.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      return mine;
   }
   free(mine);
   return expected;
}

char *
Hostinfo_GetUser(void)
{
   return Win32U_GetUserName();
}

// Multiplies by 33 and adds each byte, wrapping modulo 2^32: "a" gives 5381 * 33 + 97 = 177670,
// and "ab" gives 177670 * 33 + 98 = 5863208. Bytes are read as unsigned so that UTF-8 bytes above
// 127 add the same amount whatever the sign of char. Letter case changes the result.
uint32_t
HostinfoHashName(const char *name)
{
   uint32_t h = 5381;
   for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
      h = h * 33 + *p;
   }
   return h;
}

// The first adapter that passes both tests wins, so the result depends on the order in which the
// platform lists them.
uint64_t
HostinfoPickHardwareID(const PlatAdapterInfo *adapters, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      if (adapters[i].addressLength == 6 && strstr(adapters[i].description, "Pelqar") == nullptr) {
         // The address is copied in memory order and the last two bytes stay zero. On a
         // little-endian machine 00:11:22:33:44:55 becomes 0x0000554433221100. Going through
         // memcpy avoids any alignment demand on the address field.
         uint8_t bytes[8] = {0};
         memcpy(bytes, adapters[i].address, 6);
         uint64_t id;
         memcpy(&id, bytes, sizeof id);
         return id;
      }
   }
   return 0;
}

int
ObtainHardwareID(uint64_t *hardwareID)
{
   *hardwareID = 0;
   // Called without a buffer, this asks just for the number of adapters, which sizes the vector
   // for the second call.
   int32_t count = PlatHostFacts_GetAdapters(nullptr, 0);
   if (count < 0) {
      Log_Warning("%s GetAdaptersInfo failure %d: %d.\n", "ObtainHardwareID", 193,
                  (int)PlatError_GetLast());
      return 22;
   }
   if (count == 0) {
      return 0;   /* "no data": no adapter, the id is 0 */
   }
   std::vector<PlatAdapterInfo> adapters;
   try {
      // Memory exhaustion is turned into error 12 here, so no exception reaches callers that
      // expect a plain error number.
      adapters.resize(count);
   } catch (...) {
      return 12;
   }
   // The list can change between the two calls. The smaller of n and count is used below, so the
   // search stays inside the vector if more adapters are reported than there was room for.
   int32_t n = PlatHostFacts_GetAdapters(adapters.data(), count);
   if (n < 0) {
      Log_Warning("%s GetAdaptersInfo failure %d: %d.\n", "ObtainHardwareID", 193,
                  (int)PlatError_GetLast());
      return 22;
   }
   *hardwareID = HostinfoPickHardwareID(adapters.data(), (size_t)(n < count ? n : count));
   return 0;
}

/* The run time's text of an errno-style number, for the warning below. */
static const char *
HostinfoErrnoText(int err)
{
   // 12 and 22 are the two non-zero results that ObtainHardwareID returns.
   switch (err) {
   case 12: return "Not enough space";
   case 22: return "Invalid argument";
   default: return "Unknown error";
   }
}

// Both parts are computed into locals first and then stored together, so a reader gets a matching
// pair. The outputs are written on every call, whether the parts were found or replaced by
// defaults.
void
Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hostHardwareID)
{
   static std::atomic<bool> filled{false};
   static uint32_t cachedHash;
   static uint64_t cachedId;

   if (!filled.load(std::memory_order_acquire)) {
      // Zero is the default for a part that cannot be had. Defaults are stored like real values,
      // so a failure during the first computation stays for the life of the process.
      uint32_t hash = 0;
      uint64_t id = 0;
      char *name = Hostinfo_HostName();
      if (name == nullptr) {
         Log_Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
      } else {
         hash = HostinfoHashName(name);
         free(name);
      }
      int err = ObtainHardwareID(&id);
      if (err != 0) {
         Log_Warning("%s ObtainHardwareID failure (%s); providing default.\n",
                     "Hostinfo_MachineID", HostinfoErrnoText(err));
         id = 0;
      }
      /* Two first callers compute the same values; either store will do. */
      static std::mutex storeLock;
      std::lock_guard<std::mutex> guard(storeLock);
      // Tested again under the lock, because another thread may have stored its pair while this
      // one was computing. Once filled is set the two values are read without a lock, so they must
      // not be written again.
      if (!filled.load(std::memory_order_relaxed)) {
         cachedHash = hash;
         cachedId = id;
         // The flag goes last, with release order: a thread that sees it true through the acquire
         // load above also sees both values.
         filled.store(true, std::memory_order_release);
      }
   }
   *hostNameHash = cachedHash;
   *hostHardwareID = cachedId;
}

/* ------------------------------------------------------------------ */
/* The microsecond clock. */

bool
HostinfoTimerSetUp(HostinfoTimer *timer, int64_t freq, int64_t counter)
{
   // The frequency is a divisor below, so zero and negative values are refused before anything is
   // written to the timer.
   if (freq <= 0) {
      return false;
   }
   int exponent = 0;
   // Turns the ratio of microseconds to counts into a 32-bit multiplier and a right shift, which
   // avoids a division on each reading. frexp yields a fraction from 0.5 up to 1, so mult uses its
   // full 32 bits. At 10,000,000 Hz the ratio 0.1 is 0.8 * 2^-3, giving mult 3435973836 and shift
   // 35; 10,000,000 counts then convert to 999999, as the multiplier is rounded down.
   double fraction = frexp(1000000.0 / (double)freq, &exponent);
   // One unsigned comparison checks both ends: exponents from -31 to 32 pass, which keeps the
   // shift between 0 and 63. A smaller exponent wraps to a large unsigned number and fails too.
   if ((unsigned)(exponent + 31) > 63) {
      return false;
   }
   timer->mult = (uint32_t)(fraction * 4294967296.0);
   timer->shift = (uint32_t)(32 - exponent);
   timer->freq = freq;
   // Offset and last must be zero before the conversion below, which reads both. It then returns
   // the bare scaled counter, and the negated result as offset makes the clock start at 0 for this
   // counter value.
   timer->offset = 0;
   timer->last = 0;
   timer->offset = -(int64_t)HostinfoTimerConvert(timer, counter);
   // The conversion above stored the value without an offset in last. Left there, it would make
   // the first real readings, which start near 0, look like a jump backwards.
   timer->last = 0;
   return true;
}

// Changes nothing in the timer; the guard against going back is added by HostinfoTimerConvert.
uint64_t
HostinfoTimerScale(const HostinfoTimer *timer, int64_t counter)
{
   // A 64-bit counter times a 32-bit multiplier can need 96 bits, so the product is formed in 128
   // bits before the shift. The offset is added modulo 2^64, which lets a negative one subtract:
   // 5000250 with offset -5000000 gives 250.
   unsigned __int128 product = (unsigned __int128)(uint64_t)counter * timer->mult;
   return (uint64_t)(product >> timer->shift) + (uint64_t)timer->offset;
}

// Writes last and at times offset, so callers that share a timer must serialise their calls.
uint64_t
HostinfoTimerConvert(HostinfoTimer *timer, int64_t counter)
{
   uint64_t value = HostinfoTimerScale(timer, counter);
   if (value < timer->last) {
      /* A counter that jumped back far: move the offset so time goes on from here. */
      if (value < timer->last - (uint64_t)timer->freq) {
         timer->offset += (int64_t)(timer->last - value);
      }
      return timer->last;
   }
   timer->last = value;
   return value;
}

// State shared by both clock functions. once runs the set-up a single time, and failed is written
// just inside that set-up, so it can be read after call_once without the lock. lock covers the
// conversion in Hostinfo_SystemTimerUs, which updates the timer.
struct HostinfoClock {
   std::once_flag once;
   std::mutex lock;
   bool failed = false;
   HostinfoTimer timer = {};
};

static HostinfoClock hostinfoClock;

// Runs under call_once. It records a failure in failed and returns normally, so the set-up counts
// as done and is not tried again by later callers.
static void
HostinfoClockSetUp(void)
{
   int64_t freq = 0, counter = 0;
   if (!PlatHostFacts_QueryPerformanceFrequency(&freq)) {
      Msg_PostFmt(3, "@&!*@*@(msg.hostinfoWin32.noPerformanceCounterFrequency)"
                     "Unable to get Windows performance counter frequency: %s\n",
                  HostinfoErrText(PlatError_GetLast()).c_str());
      hostinfoClock.failed = true;
      return;
   }
   if (!PlatHostFacts_QueryPerformanceCounter(&counter)) {
      Msg_PostFmt(3, "@&!*@*@(msg.hostinfoWin32.noPerformanceCounter)"
                     "Unable to get Windows performance counter: %s\n",
                  HostinfoErrText(PlatError_GetLast()).c_str());
      hostinfoClock.failed = true;
      return;
   }
   // The counter read just above becomes the zero point of the clock, so the times are
   // microseconds since set-up and not since the machine started.
   if (!HostinfoTimerSetUp(&hostinfoClock.timer, freq, counter)) {
      Msg_PostFmt(3, "@&!*@*@(msg.hostinfoWin32.badPerformanceCounterFrequency)"
                     "Bad Windows performance counter frequency: %I64d\n", freq);
      hostinfoClock.failed = true;
      return;
   }
   Log_Message("%s %I64u @ %I64uHz -> %I64u @ %I64uHz\n", "HOSTINFO", (uint64_t)counter,
               (uint64_t)freq, (uint64_t)0, (uint64_t)1000000);
   // Logs the formula that HostinfoTimerScale applies, with x as the raw counter, so that logged
   // counter values can be converted by hand.
   Log_Message("%s ((x * %u) >> %u) + %I64d\n", "HOSTINFO", hostinfoClock.timer.mult,
               hostinfoClock.timer.shift, hostinfoClock.timer.offset);
}

uint64_t
Hostinfo_SystemTimerUs(void)
{
   std::call_once(hostinfoClock.once, HostinfoClockSetUp);
   if (hostinfoClock.failed) {
      NOT_IMPLEMENTED();
   }
   // The lock is taken before the counter is read, so readings reach the conversion in the order
   // they were taken. Read outside it, an older value could arrive after a newer one and be
   // treated as a step back.
   std::lock_guard<std::mutex> guard(hostinfoClock.lock);
   int64_t counter;
   if (!PlatHostFacts_QueryPerformanceCounter(&counter)) {
      NOT_IMPLEMENTED();
   }
   return HostinfoTimerConvert(&hostinfoClock.timer, counter);
}

// Shares the set-up with Hostinfo_SystemTimerUs, so whichever is called first fixes the zero point
// for both. It does not update last, so its readings have no effect on the guard of the other
// clock.
uint64_t
Hostinfo_TimerUs(void)
{
   std::call_once(hostinfoClock.once, HostinfoClockSetUp);
   if (hostinfoClock.failed) {
      NOT_IMPLEMENTED();
   }
   int64_t counter;
   if (!PlatHostFacts_QueryPerformanceCounter(&counter)) {
      NOT_IMPLEMENTED();
   }
   /* The conversion does not change after set-up: no lock, no guard. */
   return HostinfoTimerScale(&hostinfoClock.timer, counter);
}

/* ------------------------------------------------------------------ */
/* Processors. */

bool
HostinfoGetCpuidWith(HostinfoCpuidFn cpuid, int32_t logicalCpus, HostinfoCpuIdInfo *info)
{
   // Each array holds EAX, EBX, ECX and EDX in that order. r4 and e8 start as zeros because their
   // leaves are asked for only under a condition.
   uint32_t r0[4], r1[4], r4[4] = {0}, r10[4], e0[4], e1[4], e8[4] = {0};
   memset(info, 0, sizeof *info);
   // The record is cleared before this test, so a false return here leaves it all zero. The later
   // false return, for a missing logical count, leaves the identification fields filled and the
   // three counts zero.
   if (!cpuid(0, 0, r0) || r0[0] == 0) {
      Log_Message("HOSTINFO: No CPUID information available.\n");
      return false;
   }
   uint32_t maxLeaf = r0[0];
   char vendor[13];
   // The vendor text is spread over EBX, EDX and ECX in that order, hence the indexes 1, 3, 2:
   // "Genu", "ineI", "ntel".
   memcpy(vendor, &r0[1], 4);
   memcpy(vendor + 4, &r0[3], 4);
   memcpy(vendor + 8, &r0[2], 4);
   vendor[12] = '\0';

   cpuid(1, 0, r1);
   cpuid(10, 0, r10);
   cpuid(0x80000000u, 0, e0);
   cpuid(0x80000001u, 0, e1);
   uint32_t maxExtLeaf = e0[0];
   // Leaf 0x80000000 reports the highest extended leaf. A leaf above it has no defined contents,
   // so e8 is left zero in that case.
   if (maxExtLeaf >= 0x80000008u) {
      cpuid(0x80000008u, 0, e8);
   }

   info->version = r1[0];
   // A version of 0x000906EA gives stepping 0xA, model 0xE, family 6 and type 0. The extended
   // model and family bits are not merged in; they remain readable in info->version.
   info->stepping = r1[0] & 0xF;
   info->model = (r1[0] >> 4) & 0xF;
   info->family = (r1[0] >> 8) & 0xF;
   info->type = (r1[0] >> 12) & 0x3;
   info->extfeatures = r1[2];
   info->features = r1[3];

   uint32_t coresPerCPU = 1, threadsPerCore = 1;
   if (strcmp(vendor, "GenuineIntel") == 0) {
      info->vendor = CPUID_VENDOR_INTEL;
      // Bit 28 of EDX says whether the count in bits 16 to 23 of EBX is valid; without it the
      // package is taken to have one thread.
      uint32_t threadsPerPackage = (r1[3] & (1u << 28)) != 0 ? (r1[1] >> 16) & 0xFF : 1;
      if (maxLeaf > 3) {
         cpuid(4, 0, r4);
         // Leaf 4 holds the number of cores minus one in the top six bits of EAX. With 16 threads
         // per package and a field of 7 this gives 8 cores and 2 threads per core.
         coresPerCPU = (r4[0] >> 26) + 1;
         threadsPerCore = threadsPerPackage / coresPerCPU;
      } else {
         threadsPerCore = threadsPerPackage;
      }
      /* A package that reports fewer threads than cores (as some virtual CPUs do). */
      if (threadsPerCore == 0) {
         // For example 4 threads over 8 cores divide to 0. The value is a divisor for both counts
         // below, so it must be at least 1.
         threadsPerCore = 1;
      }
      Log_Message("HOSTINFO: Seeing Intel CPU, numCoresPerCPU %u numThreadsPerCore %u.\n",
                  coresPerCPU, threadsPerCore);
   } else if (strcmp(vendor, "AuthenticAMD") == 0) {
      info->vendor = CPUID_VENDOR_AMD;
      uint32_t family = (r1[0] >> 8) & 0xF;
      // The extended family is added only when the base family is 15: base 15 with extended 1
      // gives 16. This sum stays local, and info->family keeps the 4-bit base value.
      if (family == 15) {
         family += (r1[0] >> 20) & 0xFF;
      }
      if ((family == 15 || family == 16 || family == 17) && maxExtLeaf > 0x80000007u) {
         // The low byte of ECX holds the number of cores minus one. When the condition does not
         // hold, one core per CPU is kept, and this branch leaves threadsPerCore at 1 throughout.
         coresPerCPU = (e8[2] & 0xFF) + 1;
      }
      Log_Message("HOSTINFO: Seeing AMD CPU, numCoresPerCPU %u numThreadsPerCore %u.\n",
                  coresPerCPU, threadsPerCore);
   } else {
      info->vendor = CPUID_VENDOR_UNKNOWN;
      Log_Message("HOSTINFO: Unknown CPU vendor \"%s\" seen, assuming one core per CPU and "
                  "one thread per core.\n", vendor);
   }

   if (logicalCpus == -1) {
      Log_Message("HOSTINFO: Failed to get logical CPU count.\n");
      return false;
   }
   info->numLogCPUs = (uint32_t)logicalCpus;
   // With 16 logical processors, 8 cores per CPU and 2 threads per core this gives 16 / 16 = 1
   // physical CPU and 16 / 2 = 8 cores. A virtual machine shown 4 logical processors of such a CPU
   // gives 4 / 16 = 0, which is raised to 1 below.
   info->numPhysCPUs = info->numLogCPUs / (coresPerCPU * threadsPerCore);
   if (info->numPhysCPUs == 0) {
      Log_Message("HOSTINFO: numPhysCPUs is 0, bumping to 1.\n");
      info->numPhysCPUs = 1;
   }
   info->numCores = info->numLogCPUs / threadsPerCore;
   if (info->numCores == 0) {
      Log_Message("HOSTINFO: numCores is 0, bumping to 1.\n");
      info->numCores = 1;
   }
   Log_Message("HOSTINFO: This machine has %u physical CPUS, %u total cores, and %u logical "
               "CPUs.\n", info->numPhysCPUs, info->numCores, info->numLogCPUs);
   return true;
}

bool
Hostinfo_GetCpuid(HostinfoCpuIdInfo *info)
{
   // The CPUID function and the count are handed in as arguments, so the decoding itself does not
   // depend on the machine it runs on.
   return HostinfoGetCpuidWith(PlatHostFacts_Cpuid, Hostinfo_NumCpus(), info);
}

char *
Hostinfo_GetCpuDescription(uint32_t cpuNumber)
{
   char *path = Str_FormatAlloc(nullptr, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\%d",
                                (int)cpuNumber);
   if (path == nullptr) {
      return nullptr;
   }
   HKEY key;
   int32_t err = Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
   free(path);
   if (err != ERROR_SUCCESS) {
      Log_Message("%s: Failed to RegOpenKeyEx(),  %s\n", "Hostinfo_GetCpuDescription",
                  HostinfoErrText(err).c_str());
      return nullptr;
   }
   char buf[256];
   uint32_t size = sizeof buf;
   uint32_t type;
   err = Win32U_RegQueryValueEx(key, "ProcessorNameString", nullptr, &type, (uint8_t *)buf, &size);
   // Closed before the result is examined, so the failure path below does not leak the key.
   PlatReg_CloseKey(key);
   if (err != ERROR_SUCCESS) {
      Log_Message("%s: Failed to RegQueryValueEx(), %s\n", "Hostinfo_GetCpuDescription",
                  HostinfoErrText(err).c_str());
      return nullptr;
   }
   // Registry data need not end in a zero byte, so one is written after the bytes received, or
   // over the last byte when the buffer is full.
   buf[size < sizeof buf ? size : sizeof buf - 1] = '\0';
   const char *start = buf;
   // isspace is undefined for negative values other than EOF, hence the cast for bytes above 127.
   while (isspace((unsigned char)*start)) {
      start++;
   }
   size_t len = strlen(start);
   while (len > 0 && isspace((unsigned char)start[len - 1])) {
      len--;
   }
   // start points into the local buffer, so a new string is returned. A name of nothing but white
   // space yields an empty string and not NULL.
   return strndup(start, len);
}

char *
Hostinfo_GetModulePath(uint32_t privilege)
{
   // Both accepted values lead to the same path; the argument is merely checked.
   if (privilege != 0 && privilege != 1) {
      Log_Message("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
      return nullptr;
   }
   return Win32U_GetModuleFileName(nullptr);
}

// The index is compared with the number inside each record and not with its place in the array.
// The outputs are written only when a record was found, so on false the caller's values are
// unchanged.
bool
HostinfoPickMhz(const PlatProcessorPower *records, size_t count, int32_t index,
                uint32_t *currentMhz, uint32_t *maxMhz)
{
   bool found = false;
   uint32_t cur = 0, max = 0;
   for (size_t i = 0; i < count; i++) {
      const PlatProcessorPower &r = records[i];
      // A number of -1 marks an entry that was not filled in; Hostinfo_GetMhzOfProcessor sets this
      // mark in advance.
      if (r.number == (uint32_t)-1) {
         continue;
      }
      if (index >= 0) {
         if (r.number == (uint32_t)index) {
            cur = r.currentMhz;
            max = r.maxMhz;
            found = true;
            break;
         }
      } else {
         // The two maxima are taken separately and may come from different processors: 2000/3000
         // and 2400/2800 give 2400 and 3000.
         cur = r.currentMhz > cur ? r.currentMhz : cur;
         max = r.maxMhz > max ? r.maxMhz : max;
         found = true;
      }
   }
   if (found) {
      *currentMhz = cur;
      *maxMhz = max;
   }
   return found;
}

bool
Hostinfo_GetMhzOfProcessor(int32_t processorNumber, uint32_t *currentMhz, uint32_t *maxMhz)
{
   enum { HOSTINFO_POWER_RECORDS = 64 };
   PlatProcessorPower records[HOSTINFO_POWER_RECORDS];
   // The search below walks all 64 entries and not just those the query filled, so each is first
   // marked as empty. Without the mark, zeroed entries would pass for processor 0.
   for (PlatProcessorPower &r : records) {
      memset(&r, 0, sizeof r);
      r.number = (uint32_t)-1;
   }
   if (PlatHostFacts_GetProcessorPower(records, HOSTINFO_POWER_RECORDS) < 0) {
      Log_Message("%s: Failed to query processor speed: %d\n", "Hostinfo_GetMhzOfProcessor",
                  (int)PlatError_GetLast());
      return false;
   }
   return HostinfoPickMhz(records, HOSTINFO_POWER_RECORDS, processorNumber, currentMhz, maxMhz);
}

bool
Hostinfo_GetMaxMhzOfProcessor(int32_t processorNumber, uint32_t *maxMhz)
{
   uint32_t current;
   return Hostinfo_GetMhzOfProcessor(processorNumber, &current, maxMhz);
}

bool
Hostinfo_GetMemoryInfoInPages(uint32_t *minSize, uint32_t *maxSize, uint32_t *currentSize)
{
   uint64_t total = 0, avail = 0;
   PlatHostFacts_GetMemory(&total, &avail);
   // 8 GiB gives 2097152 pages. 16 TiB would give 2^32, one more than fits, so counts that large
   // are held at UINT32_MAX instead of wrapping to 0.
   auto pages = [](uint64_t bytes) {
      uint64_t p = bytes / 4096;
      return p > UINT32_MAX ? UINT32_MAX : (uint32_t)p;
   };
   *minSize = 0;
   *maxSize = pages(total);
   *currentSize = pages(avail);
   return true;
}

bool
Hostinfo_GetMemoryPages(uint32_t *totalPages, uint32_t *availPages)
{
   uint32_t minimum = 0;
   return Hostinfo_GetMemoryInfoInPages(&minimum, totalPages, availPages);
}

char *
Hostinfo_GetCpuidText(void)
{
   // Each row starts with the base leaf of its range, whose EAX reports the highest leaf there.
   // The rows must stay in ascending order, because the loop below leaves a row at the first leaf
   // above that limit.
   static const uint32_t lists[2][3] = {
      {0x0, 0x1, 0xA},
      {0x80000000u, 0x80000001u, 0x80000008u},
   };
   std::string text;
   for (const auto &list : lists) {
      uint32_t regs[4];
      if (!PlatHostFacts_Cpuid(list[0], 0, regs)) {
         break;
      }
      // Saved now, because the loop reuses regs for each leaf it reads.
      uint32_t max = regs[0];
      for (uint32_t leaf : list) {
         if (leaf > max) {
            Log_Message("HOSTINFO: CPUID leaf 0x%x is above the highest, 0x%x.\n", leaf, max);
            break;
         }
         PlatHostFacts_Cpuid(leaf, 0, regs);
         // One line takes 62 characters and a terminator, so 80 bytes hold it.
         char entry[80];
         Str_FormatToBuffer(entry, sizeof entry, "CPUID 0x%08x: 0x%08x 0x%08x 0x%08x 0x%08x\n",
                            leaf, regs[0], regs[1], regs[2], regs[3]);
         text += entry;
      }
   }
   // When CPUID is not available the text is empty, and the caller still gets a string to free.
   return MEM_STRDUP_OR_DIE(text.c_str());
}

char *
Hostinfo_GetUILocale(void)
{
   uint16_t user = PlatHostFacts_GetUserUILanguage();
   uint16_t system = PlatHostFacts_GetSystemUILanguage();
   // The low 10 bits of a language identifier are the primary language and the rest the regional
   // variant: 0x0411 & 0x3FF is 17, Japanese. The system language is only logged and has no say in
   // the result.
   const char *locale = (user & 0x3FF) == 17 ? "ja" : nullptr;
   Log_Message("%s: encoding %s, locale %s, user UI language 0x%04x, system UI language 0x%04x\n",
               "Hostinfo_GetUILocale", Unicode_EncodingEnumToName(Unicode_GetDefaultEncoding()),
               locale != nullptr ? locale : "NULL", user, system);
   return locale != nullptr ? MEM_STRDUP_OR_DIE(locale) : nullptr;
}

/* ------------------------------------------------------------------ */
/* Processor width and edition names. */

int
Hostinfo_GetSystemBitness(void)
{
   PlatWinVersion v;
   PlatWinVersion_Get(&v);
   // A 32-bit process on 64-bit Windows sees a 32-bit processor as its own architecture, so the
   // native one has to be checked first. Without this step such a process would report 32.
   if (v.hasWow64Calls && v.isWow64 &&
       v.nativeArchitecture == PLAT_PROCESSOR_ARCHITECTURE_AMD64) {
      return 64;
   }
   switch (v.processArchitecture) {
   case PLAT_PROCESSOR_ARCHITECTURE_AMD64: return 64;
   case PLAT_PROCESSOR_ARCHITECTURE_INTEL: return 32;
   default: return -1;
   }
}

/* GetProductInfo asked for version 6.0.0.0: the product code, 0 when missing. */
static uint32_t
HostinfoProductInfo(void)
{
   PlatWinVersion v;
   PlatWinVersion_Get(&v);
   // A result of 0 matches no row in either edition table, so callers fall back to their default
   // names.
   return v.hasProductInfo ? v.productInfo : 0;
}

/* The bounded buffers a detection writes. */
struct HostinfoOSNames {
   // The buffers belong to the caller of HostinfoDetectOS; each size travels with its pointer so
   // that every write is bounded.
   char *full;
   size_t fullSize;
   char *shortName;
   size_t shortSize;

   // Replaces the full name, and the short one only when s is given. A null s keeps the short name
   // set earlier, which the Windows 7 client rows rely on.
   void set(const char *f, const char *s)
   {
      Str_CopyBounded(full, f, fullSize);
      if (s != nullptr) {
         Str_CopyBounded(shortName, s, shortSize);
      }
   }
   void appendFull(const char *f) { Str_AppendBounded(full, f, fullSize); }
   void appendShort(const char *s) { Str_AppendBounded(shortName, s, shortSize); }
};

static void
HostinfoVistaEditionNames(HostinfoOSNames *names, uint8_t productType, bool is64)
{
   static const struct {
      uint32_t codes[2];
      const char *stem;
      const char *full;
   } servers[] = {
      {{7, 0}, "winServer2008Standard", "Windows Server 2008 Standard Edition"},
      {{8, 37}, "winServer2008Datacenter", "Windows Server 2008 Datacenter Edition"},
      {{9, 0}, "winServer2008SmallBusiness", "Windows Server 2008 Small Business Server"},
      {{10, 38}, "winServer2008Enterprise", "Windows Server 2008 Enterprise Edition"},
      {{12, 39}, "winServer2008DatacenterCore",
       "Windows Server 2008 Datacenter Edition (core installation)"},
      {{13, 0}, "winServer2008StandardCore",
       "Windows Server 2008 Standard Edition (core installation)"},
      {{14, 41}, "winServer2008EnterpriseCore",
       "Windows Server 2008 Enterprise Edition (core installation)"},
      {{15, 0}, "winServer2008EnterpriseItanium",
       "Windows Server 2008 Enterprise Edition for Itanium-based Systems"},
      {{17, 0}, "winServer2008Web", "Windows Server 2008 Web Server Edition"},
      {{18, 0}, "winServer2008Cluster", "Windows Server 2008 Cluster Server Edition"},
      {{20, 0}, "winServer2008StorageExpress", "Windows Server 2008 Storage Server Express"},
      {{21, 0}, "winServer2008StorageStandard", "Windows Server 2008 Storage Server Standard"},
      {{22, 0}, "winServer2008StorageWorkgroup", "Windows Server 2008 Storage Server Workgroup"},
      {{23, 0}, "winServer2008StorageEnterprise",
       "Windows Server 2008 Storage Server Enterprise"},
      {{24, 35}, "winServer2008ForSmallBusiness",
       "Windows Server 2008 for Windows Essential Server Solutions"},
      {{25, 0}, "winServer2008SmallBusinessPremium",
       "Windows Server 2008 Small Business Server Premium Edition"},
      {{30, 0}, "winServer2008MediumManagement",
       "Windows Essential Business Server Management Server"},
      {{31, 0}, "winServer2008MediumSecurity", "Windows Essential Business Server Security Server"},
      {{32, 0}, "winServer2008MediumMessaging",
       "Windows Essential Business Server Messaging Server"},
   };
   static const uint32_t clients[] = {1, 2, 3, 4, 5, 6, 11, 26, 27, 28};

   uint32_t code = HostinfoProductInfo();
   // The second pass runs when the product code found no name. It uses 2 or 7, which are both in
   // the tables, so the function ends with names set: a workstation with code 48 gets the Windows
   // Vista names.
   for (int pass = 0; pass < 2; pass++) {
      if (code <= 40) {
         for (uint32_t c : clients) {
            if (c == code) {
               names->set(is64 ? "Windows Vista x64 Edition" : "Windows Vista",
                          is64 ? "winVista-64" : "winVista");
               return;
            }
         }
         for (const auto &row : servers) {
            // A second code of 0 means the row has just one. Without the test for 0, an unknown
            // product code of 0 would match the first such row.
            if (row.codes[0] == code || (row.codes[1] != 0 && row.codes[1] == code)) {
               names->set(row.full, row.stem);
               // The suffixes come after set, which overwrites both names. Code 10 on a 64-bit
               // system gives "Windows Server 2008 Enterprise Edition, 64-bit" and
               // "winServer2008Enterprise-64".
               names->appendFull(is64 ? ", 64-bit" : ", 32-bit");
               names->appendShort(is64 ? "-64" : "-32");
               return;
            }
         }
      }
      /* Above 40 or unlisted: a workstation as Business, a server as Standard. */
      code = productType == PLAT_VER_NT_WORKSTATION ? 2 : 7;
   }
}

static void
HostinfoWin7EditionNames(HostinfoOSNames *names, bool is64)
{
   static const struct {
      uint32_t codes[4];
      const char *full;
      bool server;
   } rows[] = {
      {{1}, "Windows 7 Ultimate", false},
      {{2}, "Windows 7 Home Basic", false},
      {{3}, "Windows 7 Home Premium", false},
      {{4}, "Windows 7 Enterprise", false},
      {{6, 16}, "Windows 7 Professional", false},
      {{11}, "Windows 7 Starter", false},
      {{7, 13, 36, 40}, "Windows Server 2008 R2 Standard Edition", true},
      {{8, 12, 37, 39}, "Windows Server 2008 R2 Datacenter Edition", true},
      {{10, 14, 38, 41}, "Windows Server 2008 R2 Enterprise Edition", true},
      {{17, 29}, "Windows Web Server 2008 R2 Edition", true},
      {{33}, "Windows Server 2008 R2 Foundation Edition", true},
   };
   // These names are set before the search and remain if no row matches.
   names->set("Windows 7", is64 ? "windows7-64" : "windows7");
   uint32_t code = HostinfoProductInfo();
   for (const auto &row : rows) {
      bool match = false;
      for (uint32_t c : row.codes) {
         // Rows with fewer than four codes are padded with zeros by the initialiser, so zeros are
         // skipped and a product code of 0 matches nothing.
         match = match || (c != 0 && c == code);
      }
      if (match) {
         // Client rows pass null and keep the short name chosen above, so code 6 on a 32-bit
         // system ends as "Windows 7 Professional, 32-bit" with "windows7".
         names->set(row.full, row.server ? "windows7srv-64" : nullptr);
         break;
      }
   }
   names->appendFull(is64 ? ", 64-bit" : ", 32-bit");
}

/* Whether a key exists under HKEY_LOCAL_MACHINE. */
static bool
HostinfoKeyExists(const char *path)
{
   HKEY key;
   // Any failure to open the key counts as absent, a refused access included.
   if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
   }
   PlatReg_CloseKey(key);
   return true;
}

/*
 * Without the extended record: the product type from the registry
 * appended to the full name. false when it cannot be read.
 */
static bool
HostinfoAppendProductOptions(HostinfoOSNames *names)
{
   HKEY key;
   if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                           0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      return false;
   }
   char type[100];
   uint32_t size = sizeof type;
   int32_t err = Win32U_RegQueryValueEx(key, "ProductType", nullptr, nullptr, (uint8_t *)type,
                                        &size);
   PlatReg_CloseKey(key);
   if (err != ERROR_SUCCESS) {
      return false;
   }
   // The value may come without a terminator, so one is placed inside the buffer before the
   // comparisons read it.
   type[size < sizeof type ? size : sizeof type - 1] = '\0';
   if (strcasecmp(type, "WINNT") == 0) {
      names->appendFull(" Workstation");
   } else if (strcasecmp(type, "LANMANNT") == 0) {
      names->appendFull(" Server");
   } else if (strcasecmp(type, "SERVERNT") == 0) {
      names->appendFull(" Advanced Server");
   }
   // An unrecognised product type adds nothing to the name and still counts as success.
   return true;
}

/* The Windows NT part of the detection (platform 2). */
static bool
HostinfoDetectNT(HostinfoOSNames *names, const Win32UOSVersionInfo &v, bool extended, bool is64)
{
   uint32_t major = v.majorVersion, minor = v.minorVersion;
   // Tells whether the name still needs refining by product type. Version 6 turns it off because
   // its edition functions have already built the complete names.
   bool typeStep = true;

   if (major == 6) {
      if (minor == 0) {
         HostinfoVistaEditionNames(names, v.productType, is64);
      } else {
         HostinfoWin7EditionNames(names, is64);
      }
      typeStep = false;
   } else if (major == 5 && minor <= 2) {
      static const char *const full[] = {"Windows 2000", "Windows XP", "Windows 2003"};
      static const char *const ids[] = {"win2000", "winXP", "win2003"};
      // minor indexes both arrays; it is unsigned and at most 2 here. The names are general ones,
      // which the steps below replace when the product type is known.
      names->set(full[minor], ids[minor]);
   } else {
      names->set("Windows NT", "winNT");
      typeStep = major != 5;   /* unnamed minors of 5 get only the suffix */
   }

   // Product type and suite mask exist only in the extended record, so they are read only when
   // that query succeeded. Otherwise the registry supplies the type.
   if (typeStep && extended) {
      uint16_t suite = v.suiteMask;
      if (v.productType == PLAT_VER_NT_WORKSTATION) {
         if (major == 4) {
            names->appendFull(" Workstation 4.0");
         } else if (major == 5 && minor == 0) {
            names->set("Windows 2000 Professional", "win2000Pro");
         } else if (major == 5 && minor == 1) {
            if ((suite & 0x200) != 0) {
               names->set("Windows XP Home Edition", "winXPHome");
            } else {
               names->set("Windows XP Professional", "winXPPro");
            }
         } else if (major == 5 && minor == 2) {
            names->set("Windows XP Professional x64 Edition", "winXPPro-64");
         }
      } else if ((v.productType == PLAT_VER_NT_DOMAIN_CONTROLLER ||
                  v.productType == PLAT_VER_NT_SERVER) && major == 5) {
         if (minor == 0) {
            if ((suite & 0x80) != 0) {
               names->set("Windows 2000 Data Center Server", "win2000DataCentServ");
            } else if ((suite & 0x2) != 0) {
               names->set("Windows 2000 Advanced Server", "win2000AdvServ");
            } else {
               names->set("Windows 2000 Server", "win2000Serv");
            }
         } else if (minor == 2) {
            // The first matching bit decides, so the order of these tests matters: a mask of 0x82
            // has both 0x80 and 0x2 set and is named Datacenter.
            if ((suite & 0x80) != 0) {
               names->set("Windows Server 2003 Datacenter Edition", "winNetDatacenter");
            } else if ((suite & 0x2) != 0) {
               names->set("Windows Server 2003 Enterprise Edition", "winNetEnterprise");
            } else if ((suite & 0x400) != 0) {
               names->set("Windows Server 2003 Web Edition", "winNetWeb");
            } else if ((suite & 0x4000) != 0) {
               names->set("Windows Server 2003 Compute Cluster Edition", "winNetComputeCluster");
            } else if ((suite & 0x2000) != 0) {
               names->set("Windows Storage Server 2003", "winNetStorageSvr");
            } else if ((suite & 0x1) != 0 && (suite & 0x20) != 0) {
               names->set("Windows Server 2003 Small Business", "winNetBusiness");
            } else {
               names->set("Windows Server 2003 Standard Edition", "winNetStandard");
            }
            // Appended after the chain, because each set above replaces the whole name.
            if (is64) {
               names->appendShort("-64");
               names->appendFull(" (64 bit)");
            }
         }
      }
   } else if (typeStep && !HostinfoAppendProductOptions(names)) {
      // Makes the detection fail as a whole, so Hostinfo_GetOSName stores nothing and a later call
      // starts again.
      return false;
   }

   /* " <service pack> (Build <build>)"; NT 4.0 SP6 with the Q246009 fix is SP6a. */
   const char *csd = v.csdVersion;
   if (major == 4 && strcmp(csd, "Service Pack 6") == 0 &&
       HostinfoKeyExists("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009")) {
      csd = "Service Pack 6a";
   }
   char suffix[100];
   // "Service Pack 3" with build 2600 becomes " Service Pack 3 (Build 2600)"; with no service pack
   // the text is " (Build 2600)", without a doubled space.
   Str_FormatTrunc(suffix, sizeof suffix, "%s%s (Build %d)", *csd != '\0' ? " " : "", csd,
                   (int)v.buildNumber);
   names->appendFull(suffix);
   return true;
}

bool
HostinfoDetectOS(char *osNameFull, size_t fullSize, char *osName, size_t size)
{
   HostinfoOSNames names = {osNameFull, fullSize, osName, size};
   // Both buffers start as empty strings, so the append calls have a terminated string to work on.
   // Systems that get no name below return true with what is here.
   names.set("", "");

   Win32UOSVersionInfo v;
   memset(&v, 0, sizeof v);
   v.osVersionInfoSize = WIN32U_OSVERSIONINFOEX_SIZE;
   bool extended = Win32U_GetVersionEx(&v);
   if (!extended) {
      // NT 4.0 before Service Pack 6 refuses the larger layout, so the query is repeated with the
      // basic one. The record is cleared again to drop anything the first attempt left in it.
      memset(&v, 0, sizeof v);
      v.osVersionInfoSize = WIN32U_OSVERSIONINFO_SIZE;
      if (!Win32U_GetVersionEx(&v)) {
         return false;
      }
   }
   bool is64 = Hostinfo_GetSystemBitness() == 64;

   switch (v.platformId) {
   case PLAT_VER_PLATFORM_WIN32S:
      names.set("Windows 32s", nullptr);
      return true;
   case PLAT_VER_PLATFORM_WIN32_WINDOWS:
      if (v.majorVersion == 4) {
         // Windows 95 and 98 report their release as a space and a letter, so " B" gives 'B'. The
         // second character is looked at only if the first is not the terminator.
         char sp = v.csdVersion[0] != '\0' ? v.csdVersion[1] : '\0';
         if (v.minorVersion == 0) {
            names.set("Windows 95", "win95");
            if (sp == 'B' || sp == 'C') {
               names.appendFull(" OSR2");
            }
         } else if (v.minorVersion == 10) {
            names.set("Windows 98", "win98");
            if (sp == 'A') {
               names.appendFull(" SE");
            }
         } else if (v.minorVersion == 90) {
            names.set("Windows Me", "winMe");
         }
      }
      return true;
   case PLAT_VER_PLATFORM_WIN32_NT:
      return HostinfoDetectNT(&names, v, extended, is64);
   default:
      return true;
   }
}

bool
Hostinfo_GetOSName(uint32_t outBufFullLen, uint32_t outBufLen, char *osNameFull, char *osName)
{
   static char cachedFull[HOSTINFO_OS_NAME_FULL_SIZE];
   static char cachedShort[HOSTINFO_OS_NAME_SIZE];
   static std::atomic<bool> detected{false};
   static std::atomic<bool> storing{false};

   if (!detected.load(std::memory_order_acquire)) {
      // Detection works on local buffers, so threads may run it at the same time without touching
      // the shared names.
      char full[HOSTINFO_OS_NAME_FULL_SIZE];
      char shortName[HOSTINFO_OS_NAME_SIZE];
      if (!HostinfoDetectOS(full, sizeof full, shortName, sizeof shortName)) {
         // Returns before storing is claimed, so a failure is not remembered and does not leave
         // others waiting.
         return false;
      }
      // exchange returns the previous value, so exactly one thread sees false and copies its
      // names. storing is never cleared again, which keeps the cached names unchanged from then
      // on.
      if (!storing.exchange(true, std::memory_order_acq_rel)) {
         memcpy(cachedFull, full, sizeof full);
         memcpy(cachedShort, shortName, sizeof shortName);
         // Set after both copies, with release order, so a thread that sees the flag also sees the
         // complete names.
         detected.store(true, std::memory_order_release);
      }
      /* The loser drops its result and waits for the winner's store. */
      while (!detected.load(std::memory_order_acquire)) {
         sched_yield();
      }
   }
   Str_CopyBounded(osNameFull, cachedFull, outBufFullLen);
   Str_CopyBounded(osName, cachedShort, outBufLen);
   return true;
}
