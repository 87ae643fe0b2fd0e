/*
 * platDriverStandIn.cpp --
 *
 *    The stand-in for the product's two host kernel drivers, which do not
 *    exist on this host: when no process serves "\\.\pelqardrv" or
 *    "\\.\pelqardrv2", their controls are answered here, in the process
 *    that opened them, from the host's real figures. It runs no guest
 *    code and reads no host physical memory: a page read answers zeros,
 *    so nothing that looks for firmware tables finds them.
 *
 *    What it answers: both interface versions (238.0 and 9.0); the
 *    counter rate and counter (CLOCK_MONOTONIC in nanoseconds); the
 *    counter check (this processor's time-stamp counter for every host
 *    processor up to 64, so the readings agree); the memory statistics and
 *    the admission record from /proc/meminfo, admitting a machine when
 *    the host's available memory holds it; every other control of the
 *    tables succeeds with a zero-filled answer of the size asked for.
 *    Codes outside the tables fail with 1 (invalid function).
 *
 *    The memory record the VM processes of a host share
 *    ("devices/pelqardrv.mem" under the machine root) is kept here too:
 *    each process's stand-in claims a slot for it when its machine is
 *    admitted (the slot of a process that no longer exists is free), fills
 *    it from the admission and the targets it is handed, and frees the
 *    slots of ended processes whenever the statistics are read. Slots are
 *    claimed by compare-and-swap of the owner's process id, so processes
 *    starting at once never share one.
 */
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "platform/platDeviceInt.h"
#include "platform/platDriverRecords.h"
#include "platform/platError.h"
#include "platform/platHostCpu.h"
#include "platform/platHostFacts.h"
#include "platform/platRoot.h"

namespace {

void
PutWord(void *out, uint32_t outSize, uint32_t offset, uint32_t value)
{
   if (offset + 4 <= outSize) {
      memcpy(static_cast<char *>(out) + offset, &value, 4);
   }
}

bool
Answer(void *out, uint32_t outSize, const void *value, uint32_t size, uint32_t *returned)
{
   if (outSize < size) {
      PlatError_SetLast(122); /* ERROR_INSUFFICIENT_BUFFER */
      return false;
   }
   memcpy(out, value, size);
   *returned = size;
   return true;
}

uint64_t
MonotonicNs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void
HostPages(uint32_t *total, uint32_t *avail)
{
   uint64_t t = 0;
   uint64_t a = 0;
   PlatHostFacts_GetMemory(&t, &a);
   *total = (uint32_t)((t >> 12) > UINT32_MAX ? UINT32_MAX : (t >> 12));
   *avail = (uint32_t)((a >> 12) > UINT32_MAX ? UINT32_MAX : (a >> 12));
}

/* ---- The shared memory record ---- */

/*
 * The record of the current machine root, mapped once per root and kept
 * for the process's life (a caller may still hold a view of another root's).
 */
PlatDrvShared *
SharedRecord(void)
{
   static std::mutex lock;
   static std::map<std::string, PlatDrvShared *> *views = new std::map<std::string, PlatDrvShared *>;
   char *path = PlatRoot_Path(PLATDRV_SHARED_FILE);
   if (path == nullptr) {
      return nullptr;
   }
   std::string key = path;
   free(path);
   std::lock_guard<std::mutex> guard(lock);
   auto it = views->find(key);
   if (it != views->end()) {
      return it->second;
   }
   auto *record = static_cast<PlatDrvShared *>(
      PlatDevice_MapShared(PLATDRV_SHARED_FILE, sizeof(PlatDrvShared), true));
   if (record == nullptr) {
      return nullptr;
   }
   /* A fresh file is zeros: whoever comes first writes the magic. */
   uint32_t zero = 0;
   std::atomic_ref<uint32_t>(record->magic).compare_exchange_strong(zero, PLATDRV_SHARED_MAGIC);
   (*views)[key] = record;
   return record;
}

bool
ProcessGone(uint32_t pid)
{
   return pid == 0 || (kill((pid_t)pid, 0) != 0 && errno == ESRCH);
}

/* This process's slot, claimed when claim is set; NULL when there is none. */
PlatDrvSharedSlot *
OwnSlot(PlatDrvShared *record, bool claim)
{
   uint32_t self = (uint32_t)getpid();
   for (PlatDrvSharedSlot &slot : record->slots) {
      if (std::atomic_ref<uint32_t>(slot.pid).load() == self) {
         return &slot;
      }
   }
   if (!claim) {
      return nullptr;
   }
   for (PlatDrvSharedSlot &slot : record->slots) {
      std::atomic_ref<uint32_t> pid(slot.pid);
      uint32_t owner = pid.load();
      if (ProcessGone(owner) && pid.compare_exchange_strong(owner, self)) {
         std::atomic_ref<uint32_t>(slot.active).store(0);
         return &slot;
      }
   }
   return nullptr;
}

/* Frees the slots of processes that ended; the number of machines still running. */
uint32_t
SweepSlots(PlatDrvShared *record)
{
   uint32_t running = 0;
   for (PlatDrvSharedSlot &slot : record->slots) {
      std::atomic_ref<uint32_t> active(slot.active);
      if (active.load() == 0) {
         continue;
      }
      if (ProcessGone(std::atomic_ref<uint32_t>(slot.pid).load())) {
         active.store(0);
      } else {
         running++;
      }
   }
   return running;
}

/* The admitted machine's slot: its size, all of it held, one share. */
void
AdmitToSlot(uint32_t pages)
{
   PlatDrvShared *record = SharedRecord();
   PlatDrvSharedSlot *slot = record != nullptr ? OwnSlot(record, true) : nullptr;
   if (slot == nullptr) {
      return;
   }
   slot->weight = pages;
   slot->allocation = pages;
   slot->floor = 0;
   slot->ceiling = pages;
   slot->shares = 1;
   slot->sizePages = pages;
   slot->activePct = 100;
   std::atomic_ref<uint32_t>(slot->active).store(1);
}

/* The targets handed over: kept in this process's slot and the record's level. */
void
TargetsToSlot(const void *in, uint32_t inLength)
{
   PlatDrvShared *record = SharedRecord();
   PlatDrvSharedSlot *slot = record != nullptr ? OwnSlot(record, false) : nullptr;
   if (slot == nullptr || inLength < PLATDRV_TARGETS_SIZE) {
      return;
   }
   auto word = [&](uint32_t at) {
      uint32_t v;
      memcpy(&v, static_cast<const char *>(in) + at, 4);
      return v;
   };
   slot->target = word(PLATDRV_TARGETS_TARGET);
   slot->splitC = word(PLATDRV_TARGETS_C);
   slot->splitB = word(PLATDRV_TARGETS_B);
   slot->rate = word(PLATDRV_TARGETS_RATE);
   slot->limit = word(PLATDRV_TARGETS_LIMIT);
   record->level = word(PLATDRV_TARGETS_LEVEL);
}

bool
InTables(uint32_t code)
{
   return (code >= 0x81013F48 && code <= 0x81014058) || (code >= 0x81032004 && code <= 0x81032050);
}

bool
StandInControl(void *data, const char *name, uint32_t code, const void *in, uint32_t inLength,
               void *out, uint32_t outSize, uint32_t *returned)
{
   (void)data;
   (void)name;
   *returned = 0;
   switch (code) {
   case 0x81013F48: {
      uint32_t v = 0x00EE0000;
      return Answer(out, outSize, &v, 4, returned);
   }
   case 0x81032004:
   case 0x81032024: {
      uint32_t v = 0x90000;
      return Answer(out, outSize, &v, 4, returned);
   }
   case 0x81014004: {
      uint64_t v = 1000000000ull;
      return Answer(out, outSize, &v, 8, returned);
   }
   case 0x81014013: {
      uint64_t v = MonotonicNs();
      return Answer(out, outSize, &v, 8, returned);
   }
   case 0x81014014: {
      if (outSize < 520) {
         PlatError_SetLast(122);
         return false;
      }
      memset(out, 0, 520);
      uint64_t tsc = PlatCpu_ReadTsc();
      long n = sysconf(_SC_NPROCESSORS_ONLN);
      uint64_t mask = 0;
      for (long i = 0; i < n && i < 64; i++) {
         memcpy(static_cast<char *>(out) + i * 8, &tsc, 8);
         mask |= 1ull << i;
      }
      memcpy(static_cast<char *>(out) + 512, &mask, 8);
      *returned = 520;
      return true;
   }
   case 0x81014024: {
      /* Page allocation {first, 0, count, order, limit, 0}: an anonymous mapping of count
       * pages (below 4 GB for the limit 0xFFFFF); its 64-bit address answers. */
      uint32_t words[6] = {};
      memcpy(words, in, inLength < sizeof words ? inLength : sizeof words);
      if (words[2] == 0) {
         PlatError_SetLast(87);
         return false;
      }
      int flags = MAP_PRIVATE | MAP_ANONYMOUS | (words[4] == 0xFFFFF ? MAP_32BIT : 0);
      void *p = mmap(nullptr, (size_t)words[2] * 4096, PROT_READ | PROT_WRITE, flags, -1, 0);
      if (p == MAP_FAILED) {
         PlatError_SetLast(8);
         return false;
      }
      uint64_t v = (uint64_t)(uintptr_t)p;
      return Answer(out, outSize, &v, 8, returned);
   }
   case 0x81013F80: {
      memset(out, 0, outSize);
      uint32_t total = 0;
      uint32_t avail = 0;
      HostPages(&total, &avail);
      uint32_t machines = 1;
      PlatDrvShared *record = SharedRecord();
      if (record != nullptr) {
         uint32_t running = SweepSlots(record);
         machines = running > 0 ? running : 1;
         PlatDrvSharedSlot *slot = OwnSlot(record, false);
         if (slot != nullptr && slot->active != 0) {
            PutWord(out, outSize, PLATDRV_STATS_CURRENT, slot->allocation);
         }
      }
      PutWord(out, outSize, PLATDRV_STATS_MACHINES, machines);
      PutWord(out, outSize, PLATDRV_STATS_HOST_PAGES, total);
      PutWord(out, outSize, PLATDRV_STATS_USED_PAGES, total - avail);
      PutWord(out, outSize, PLATDRV_STATS_FREE_PAGES, avail);
      PutWord(out, outSize, PLATDRV_STATS_HOST_WAIT_A, avail);
      *returned = outSize;
      return true;
   }
   case 0x81013F84: {
      if (inLength < PLATDRV_ADMIT_SIZE || outSize < PLATDRV_ADMIT_SIZE) {
         PlatError_SetLast(ERROR_INVALID_PARAMETER);
         return false;
      }
      memcpy(out, in, PLATDRV_ADMIT_SIZE);
      uint32_t total = 0;
      uint32_t avail = 0;
      HostPages(&total, &avail);
      uint32_t requested = 0;
      memcpy(&requested, static_cast<const char *>(in) + PLATDRV_ADMIT_REQUESTED, 4);
      PutWord(out, outSize, PLATDRV_ADMIT_HOST_TOTAL, total);
      PutWord(out, outSize, PLATDRV_ADMIT_HOST_FREE, avail);
      PutWord(out, outSize, PLATDRV_ADMIT_VM_FREE, avail);
      bool admitted = requested <= avail;
      static_cast<uint8_t *>(out)[PLATDRV_ADMIT_ANSWER] = admitted ? 1 : 0;
      if (admitted) {
         AdmitToSlot(requested);
      }
      *returned = PLATDRV_ADMIT_SIZE;
      return true;
   }
   case 0x81013FC0:
      TargetsToSlot(in, inLength);
      if (in != nullptr && out != nullptr && inLength == outSize) {
         memmove(out, in, outSize);
      }
      *returned = outSize;
      return true;
   default:
      if (!InTables(code)) {
         PlatError_SetLast(ERROR_INVALID_FUNCTION);
         return false;
      }
      /* The record controls hand the caller's record back as it came. */
      if (in != nullptr && out != nullptr && inLength == outSize) {
         memmove(out, in, outSize);
      } else if (out != nullptr) {
         memset(out, 0, outSize);
      }
      *returned = outSize;
      return true;
   }
}

}  // namespace

bool
PlatDriverStandIn_Find(const char *fileName, PlatDeviceHandler *handler, void **data)
{
   if (strcmp(fileName, PLATDRV_MAIN_NAME) != 0 && strcmp(fileName, PLATDRV_SECOND_NAME) != 0) {
      return false;
   }
   *handler = StandInControl;
   *data = nullptr;
   return true;
}
