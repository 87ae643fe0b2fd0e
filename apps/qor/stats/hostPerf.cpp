/*
 * hostPerf.cpp --
 *
 *    The host-processor sampler (see hostPerf.h) and its default source:
 *    the WMI refresher's processor objects (uuid/wmi.h), which answer
 *    from the procfs "stat" file.
 */
#include "qor/stats/hostPerf.h"

#include "log/log.h"
#include "misc/hostinfo.h"
#include "uuid/wmi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* ---- The WMI source: one refreshable object per processor ---- */

const char16_t *const kPropertyNames[HOSTPERF_RECORD_VALUES] = {
   u"UserTime", u"NiceTime", u"SystemTime",            /* A */
   u"IdleTime", u"IOWaitTime", u"InterruptTime",       /* B */
   u"BusyTime", u"WaitTime", u"Timestamp_Sys100NS",    /* C, D, E */
};

// The index in objects is the processor number, and handles runs parallel to it in kPropertyNames
// order, which is also the order of a record's values. ProcClose releases what is held here.
struct WmiSource {
   WmiServices *services;
   WmiRefresher *refresher;
   WmiRefresherConfig *config;
   std::vector<WmiHiPerfObject *> objects;
   std::vector<int32_t> handles;   /* HOSTPERF_RECORD_VALUES per processor */
};
WmiSource gWmi;

// Serves both a regular close and an open that failed partway. The reset at the end empties the
// vectors, so a later ProcRead fails instead of using released objects.
void
ProcClose(void)
{
   for (WmiHiPerfObject *o : gWmi.objects) {
      WMI_ReleaseHiPerfObject(o);
   }
   WMI_ReleaseRefresherConfig(gWmi.config);
   WMI_ReleaseRefresher(gWmi.refresher);
   WMI_ReleaseServices(gWmi.services);
   gWmi = WmiSource();
}

bool
ProcOpen(uint32_t processors)
{
   if (!WMI_ConnectToWMI(WMI_HOSTPERF_NAMESPACE, &gWmi.services) ||
       !WMI_CreateRefresher(&gWmi.refresher, &gWmi.config)) {
      ProcClose();
      return false;
   }
   for (uint32_t i = 0; i < processors; i++) {
      // The object path selects an instance by its Name key, so processor 3 ends in .Name="3".
      // Decimal digits are ASCII, so each char widens directly to UTF-16.
      std::u16string text = std::u16string(WMI_HOSTPERF_CLASS) + u".Name=\"";
      for (char c : std::to_string(i)) {
         text += (char16_t)c;
      }
      text += u'"';
      WmiHiPerfObject *object = nullptr;
      if (!WMI_AddRefresherObject(gWmi.services, gWmi.config, text.c_str(), &object)) {
         ProcClose();
         return false;
      }
      // Stored before its handles are looked up, so that ProcClose also releases this object if a
      // lookup fails.
      gWmi.objects.push_back(object);
      for (const char16_t *name : kPropertyNames) {
         int32_t handle;
         if (!WMI_GetPropertyHandle(object, name, &handle)) {
            ProcClose();
            return false;
         }
         gWmi.handles.push_back(handle);
      }
   }
   return true;
}

bool
ProcRefresh(void)
{
   return WMI_Refresh(gWmi.refresher);
}

bool
ProcRead(uint32_t cpu, uint64_t record[HOSTPERF_RECORD_VALUES])
{
   if (cpu >= gWmi.objects.size()) {
      return false;
   }
   for (uint32_t k = 0; k < HOSTPERF_RECORD_VALUES; k++) {
      // Processor 2's value 6 (BusyTime) uses handle 2 * 9 + 6 = 24.
      if (!WMI_ReadQwordProperty(gWmi.objects[cpu], gWmi.handles[cpu * HOSTPERF_RECORD_VALUES + k],
                                 &record[k])) {
         return false;
      }
   }
   return true;
}

const HostPerfSource kProcSource = {ProcOpen, ProcRefresh, ProcRead, ProcClose};

/* ---- The sampler ---- */

const HostPerfSource *gSource = &kProcSource;
bool gConnected;
uint32_t gProcessorCount;

// The result is at least 1, so HostPerf_Sample can treat a count of 0 as "no arrays yet".
uint32_t
Processors(void)
{
   if (gProcessorCount != 0) {
      return gProcessorCount;
   }
   int32_t n = Hostinfo_NumCpus();
   return n > 0 ? (uint32_t)n : 1;
}

}  // namespace

void
HostPerf_SetSource(const HostPerfSource *source)
{
   // Must come before the switch, because HostPerf_Exit closes whatever gSource points to at that
   // moment.
   HostPerf_Exit(Processors());
   gSource = source != nullptr ? source : &kProcSource;
}

void
HostPerf_SetProcessorCount(uint32_t count)
{
   gProcessorCount = count;
}

bool
HostPerf_Init(uint32_t n)
{
   // A source whose open fails has to undo its own partial work: gConnected is not set yet, so on
   // a first connection the HostPerf_Exit below does not call close.
   if (!gSource->open(n)) {
      Log_Message("HostPerf: the processor source cannot serve %u processors\n", n);
      HostPerf_Exit(n);
      return false;
   }
   gConnected = true;
   return true;
}

void
HostPerf_Exit(uint32_t)
{
   if (gConnected) {
      gSource->close();
      gConnected = false;
   }
}

bool
HostPerf_Sample(uint32_t *count, uint32_t *valuesPerCpu, uint64_t **a, uint64_t **b,
                uint64_t **ratio, uint64_t **d)
{
   uint32_t n = Processors();
   if (!gConnected && !HostPerf_Init(n)) {
      return false;
   }
   // The old arrays are freed here, so the caller must pass NULL or pointers from the malloc
   // family. New arrays start zeroed, and earlier samples are not carried over.
   if (*valuesPerCpu != HOSTPERF_VALUES_PER_CPU || *count != n) {
      free(*a);
      free(*b);
      free(*ratio);
      free(*d);
      *a = static_cast<uint64_t *>(calloc(n, HOSTPERF_VALUES_PER_CPU * sizeof(uint64_t)));
      *b = static_cast<uint64_t *>(calloc(n, HOSTPERF_VALUES_PER_CPU * sizeof(uint64_t)));
      *ratio = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
      *d = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
      *valuesPerCpu = HOSTPERF_VALUES_PER_CPU;
      *count = n;
      if (*a == nullptr || *b == nullptr || *ratio == nullptr || *d == nullptr) {
         // All four go together, and the count of 0 set below never equals n, so the next call
         // allocates again instead of writing through NULL.
         free(*a);
         free(*b);
         free(*ratio);
         free(*d);
         *a = *b = *ratio = *d = nullptr;
         *count = 0;
         Log_Message("HostPerf: no memory for the samples of %u processors\n", n);
         return false;
      }
   }
   // One refresh precedes all the reads, so that every processor's record belongs to the same
   // sample.
   if (!gSource->refresh()) {
      Log_Message("HostPerf: the processor source cannot be refreshed\n");
      return false;
   }
   for (uint32_t i = 0; i < n; i++) {
      uint64_t r[HOSTPERF_RECORD_VALUES];
      // A failure here leaves the processors before i with new values and the others with their
      // old ones.
      if (!gSource->read(i, r)) {
         Log_Message("HostPerf: processor %u cannot be read\n", i);
         return false;
      }
      for (uint32_t k = 0; k < HOSTPERF_VALUES_PER_CPU; k++) {
         (*a)[i * HOSTPERF_VALUES_PER_CPU + k] = r[k];
         (*b)[i * HOSTPERF_VALUES_PER_CPU + k] = r[HOSTPERF_VALUES_PER_CPU + k];
      }
      (*d)[i] = r[7];
      // Guards the division below. Processor i's A, B and D are already stored by now, only its
      // ratio is not. The ratio uses the record's raw counters, with no difference from the
      // previous sample: C = 50 and E = 200 give 0.25 * 10000 = 2500, which is 25 percent.
      if (r[8] == 0) {
         break;   /* no time counted yet: the rest of the sample is left as it was */
      }
      (*ratio)[i] = (uint64_t)((double)r[6] / (double)r[8] * (double)HOSTPERF_RATIO_SCALE);
   }
   return true;
}
