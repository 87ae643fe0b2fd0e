/*
 * ethernet.cpp --
 *
 *    The adapter's life and its traffic: start (name, status entry, the
 *    execution recorder's registration, MAC, per-adapter flags, the
 *    statistics timer, the traffic settings), teardown, the registered
 *    backends that take adapters, the forwarding of receive mode, MAC,
 *    multicast filter and frames through the filter chains and the
 *    recorder's hooks, the per-adapter counters and the machine's network
 *    counters of the host I/O statistics.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "qor/disk/disk.h"
#include "qor/ethernet/ethernet.h"
#include "qor/ethernet/ethernetConsts.h"
#include "qor/counters/hostIoStats.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "user/msg.h"

namespace {

/* Device status entry kind of a network adapter. */
const int kStatusKind = 7;

std::mutex tableLock;
std::map<int32_t, EthernetAdapter *> adapters;   /* by number, under tableLock */
EthernetBackend *backends;                       /* newest first, under tableLock */
EthernetTrafficOps trafficOps;
bool haveTrafficOps;
EthernetStatsFn statsReporter;
EthernetRecorderOps recorderOps;

bool
Stopping()
{
   VMMain *vm = Main_GetVMMain();
   return vm != nullptr && vm->runState == MAIN_RUN_POWER_OFF;
}

/* Replaying, and not inside the restore of a checkpoint (which replays nothing). */
bool
ReplayDecides()
{
   return Monitor_IsReplaying() &&
          Checkpoint_GetPhase(Main_GetVMMain()) != CHECKPOINT_PHASE_RESTORING;
}

void
RegisterWithRecorder(EthernetAdapter *a)
{
   const MonitorRecorderOps *rec = Monitor_GetRecorderOps();
   if (rec->registerModule != nullptr &&
       !rec->registerModule(a->name, nullptr, nullptr, &a->recorder, &a->recorderNumber)) {
      Log_Message("ETHERNET: %s: the execution recorder does not take the adapter.\n", a->name);
      a->recorder = nullptr;
   }
}

void
UnregisterFromRecorder(EthernetAdapter *a)
{
   const MonitorRecorderOps *rec = Monitor_GetRecorderOps();
   if (a->recorder != nullptr && rec->unregisterModule != nullptr) {
      rec->unregisterModule(a->recorder);
   }
   a->recorder = nullptr;
}

/* The receive mode the backend gets: the stored mode less what the flags forbid. */
uint32_t
EffectiveMode(const EthernetAdapter *a, uint32_t mode)
{
   if (a->noPromisc) {
      mode &= ~(uint32_t)ETH_RX_PROMISC;
   }
   if (a->macCheck && memcmp(a->currentMac, a->configuredMac, 6) != 0) {
      mode &= ~(uint32_t)ETH_RX_OWN_MAC;
   }
   return mode;
}

void
ApplyMode(EthernetAdapter *a)
{
   if (a->backend != nullptr && a->backend->setRxMode != nullptr) {
      a->backend->setRxMode(a, EffectiveMode(a, a->rxMode));
   }
}

void
StatsTimer(void *data)
{
   Ethernet_ReportStats(static_cast<EthernetAdapter *>(data));
}

void
InsertFilter(EthernetFilter **list, EthernetFilter *entry)
{
   EthernetFilter **at = list;
   while (*at != nullptr && (*at)->priority < entry->priority) {
      at = &(*at)->next;
   }
   entry->next = *at;
   *at = entry;
}

void
UnlinkFilter(EthernetFilter **list, const EthernetFilter *entry)
{
   for (EthernetFilter **at = list; *at != nullptr; at = &(*at)->next) {
      if ((*at)->priority == entry->priority) {
         *at = (*at)->next;
         return;
      }
   }
}

/* One traffic setter; a missing one fails with a log line. */
template <typename Fn, typename... Args>
void
ApplyTraffic(int32_t n, const char *what, Fn fn, Args... args)
{
   if (!haveTrafficOps || fn == nullptr || !fn(n, args...)) {
      Log_Message("ETHERNET: ethernet%d: the %s could not be applied.\n", n, what);
   }
}

void
ApplyTrafficSettings(int32_t n)
{
   int32_t tx = Config_GetLong(-1, ETH_SETTING_TX_LIMIT, n);
   int32_t rx = Config_GetLong(-1, ETH_SETTING_RX_LIMIT, n);
   int32_t rate = Config_GetLong(0, ETH_SETTING_LOSS_RATE, n);
   int32_t burst = Config_GetLong(0, ETH_SETTING_LOSS_BURST, n);
   int32_t minLatency = Config_GetLong(0, ETH_SETTING_LATENCY_MIN, n);
   int32_t maxLatency = Config_GetLong(0, ETH_SETTING_LATENCY_MAX, n);
   if (tx >= 0) {
      ApplyTraffic(n, "transmit limit", trafficOps.setTxLimit, tx);
   }
   if (rx >= 0) {
      ApplyTraffic(n, "receive limit", trafficOps.setRxLimit, rx);
   }
   if (rate > 0 && burst > 0) {
      ApplyTraffic(n, "packet loss", trafficOps.setLoss, rate, burst);
   }
   if (minLatency > 0 && maxLatency > 0) {
      ApplyTraffic(n, "latency", trafficOps.setLatency, minLatency, maxLatency);
   }
}

}  // namespace

void
Ethernet_SetTrafficOps(const EthernetTrafficOps *ops)
{
   haveTrafficOps = ops != nullptr;
   trafficOps = ops != nullptr ? *ops : EthernetTrafficOps{};
}

const EthernetTrafficOps *
Ethernet_GetTrafficOps(void)
{
   return &trafficOps;
}

void
Ethernet_SetRecorderOps(const EthernetRecorderOps *ops)
{
   recorderOps = ops != nullptr ? *ops : EthernetRecorderOps{};
}

void
Ethernet_SetStatsReporter(EthernetStatsFn fn)
{
   statsReporter = fn;
}

void
Ethernet_ReportStats(EthernetAdapter *adapter)
{
   if (statsReporter != nullptr) {
      statsReporter(adapter);
   } else if (adapter->counters[ETH_COUNTER_TX_FRAMES] != 0 ||
              adapter->counters[ETH_COUNTER_RX_FRAMES] != 0) {
      Log_Message("ETHERNET: %s: %u frames sent, %u received.\n", adapter->name,
                  adapter->counters[ETH_COUNTER_TX_FRAMES],
                  adapter->counters[ETH_COUNTER_RX_FRAMES]);
   }
   memset(adapter->counters, 0, sizeof adapter->counters);
}

bool
Ethernet_Init(EthernetAdapter *adapter, int32_t n, const EthernetHostDesc *host, uint8_t mac[6])
{
   *adapter = EthernetAdapter{};
   adapter->number = n;
   adapter->host = *host;
   char name[32];
   snprintf(name, sizeof name, "ethernet%d", n);
   adapter->name = strdup(name);
   if (adapter->name == nullptr) {
      Msg_PostFmt(MSG_ERROR, ETH_MSG_START, n);
      return false;
   }
   adapter->status = DevStatus_Add(adapter->name, adapter->name, kStatusKind, 0);
   RegisterWithRecorder(adapter);
   if (!Ethernet_ReadMac(adapter)) {
      Msg_PostFmt(MSG_ERROR, ETH_MSG_START, n);
      UnregisterFromRecorder(adapter);
      DevStatus_Remove(adapter->status);
      free(adapter->name);
      adapter->name = nullptr;
      adapter->status = nullptr;
      return false;
   }
   memcpy(adapter->currentMac, adapter->configuredMac, 6);
   adapter->rxMode = 0;
   adapter->noPromisc = Config_GetBool(false, ETH_SETTING_NO_PROMISC, n);
   adapter->macCheck = Config_GetBool(false, ETH_SETTING_MAC_CHECK, n);
   adapter->thirdFlag = Config_GetBool(false, ETH_SETTING_THIRD_FLAG, n);
   adapter->spareFlag = false;
   int32_t period = Config_GetLong(ETH_DEFAULT_STATS_PERIOD, "%s", ETH_SETTING_STATS_PERIOD);
   if (period != 0) {
      int64_t ms = period < ETH_MIN_STATS_PERIOD ? ETH_MIN_STATS_PERIOD : period;
      adapter->statsTimer =
         Poll_AddEventCallback(StatsTimer, adapter, true, ms * 1000, host->lock) >= 0;
   }
   memcpy(mac, adapter->configuredMac, 6);
   {
      std::lock_guard<std::mutex> guard(tableLock);
      adapters[n] = adapter;
   }
   ApplyTrafficSettings(n);
   return true;
}

void
Ethernet_Destroy(EthernetAdapter *adapter)
{
   void (*stop)(void) = adapter->backend != nullptr ? adapter->backend->stop : nullptr;
   Ethernet_ReleaseBackend(adapter, false);
   while (adapter->txFilters != nullptr) {
      UnlinkFilter(&adapter->txFilters, adapter->txFilters);
   }
   while (adapter->rxFilters != nullptr) {
      UnlinkFilter(&adapter->rxFilters, adapter->rxFilters);
   }
   {
      std::lock_guard<std::mutex> guard(tableLock);
      auto it = adapters.find(adapter->number);
      if (it != adapters.end() && it->second == adapter) {
         adapters.erase(it);
      }
   }
   UnregisterFromRecorder(adapter);
   DevStatus_Remove(adapter->status);
   adapter->status = nullptr;
   if (adapter->statsTimer) {
      (void)Poll_RemoveEventCallback(StatsTimer, adapter, true);
      adapter->statsTimer = false;
   }
   free(adapter->name);
   adapter->name = nullptr;
   if (stop != nullptr) {
      stop();
   }
}

void
Ethernet_RegisterBackend(EthernetBackend *backend)
{
   std::lock_guard<std::mutex> guard(tableLock);
   backend->next = backends;
   backends = backend;
}

void
Ethernet_UnregisterBackend(EthernetBackend *backend)
{
   std::lock_guard<std::mutex> guard(tableLock);
   for (EthernetBackend **at = &backends; *at != nullptr; at = &(*at)->next) {
      if (*at == backend) {
         *at = backend->next;
         return;
      }
   }
}

bool
Ethernet_ClaimBackend(EthernetAdapter *adapter, void *deviceData)
{
   if (ReplayDecides() && recorderOps.replayClaim != nullptr &&
       !recorderOps.replayClaim(adapter->recorder, adapter)) {
      Log_Message("ETHERNET: %s: the replay gives the adapter no backend.\n",
                  adapter->name != nullptr ? adapter->name : "adapter");
      return false;
   }
   EthernetBackend *list;
   {
      std::lock_guard<std::mutex> guard(tableLock);
      list = backends;
   }
   for (EthernetBackend *b = list; b != nullptr; b = b->next) {
      if (b->probe != nullptr && b->probe(adapter, deviceData)) {
         adapter->backend = b;
         break;
      }
   }
   bool taken = adapter->backend != nullptr;
   if (Monitor_IsRecording() && !Stopping() && recorderOps.claimed != nullptr) {
      recorderOps.claimed(adapter->recorder, adapter, taken);
   }
   if (!taken) {
      Log_Message("ETHERNET: %s: no network backend takes the adapter.\n",
                  adapter->name != nullptr ? adapter->name : "adapter");
   }
   return taken;
}

void
Ethernet_ReleaseBackend(EthernetAdapter *adapter, bool keep)
{
   if (adapter->backend == nullptr) {
      return;
   }
   if (adapter->backend->release != nullptr) {
      adapter->backend->release(adapter);
   }
   adapter->backend = nullptr;
   if (!keep && !Monitor_IsReplaying() && !Stopping() && recorderOps.released != nullptr) {
      recorderOps.released(adapter->recorder, adapter);
   }
}

bool
Ethernet_HasBackend(const EthernetAdapter *adapter)
{
   return adapter->backend != nullptr;
}

void
Ethernet_SetRxMode(EthernetAdapter *adapter, uint32_t mode)
{
   adapter->rxMode = mode;
   ApplyMode(adapter);
}

int
Ethernet_SetMac(EthernetAdapter *adapter, const uint8_t mac[6])
{
   memcpy(adapter->currentMac, mac, 6);
   ApplyMode(adapter);
   if (adapter->backend != nullptr && adapter->backend->setMac != nullptr) {
      return adapter->backend->setMac(adapter, mac);
   }
   return 0;
}

void
Ethernet_SetMulticast(EthernetAdapter *adapter, const uint32_t filter[2])
{
   memcpy(adapter->multicast, filter, sizeof adapter->multicast);
   if (adapter->backend != nullptr && adapter->backend->setMulticast != nullptr) {
      adapter->backend->setMulticast(adapter, filter);
   }
}

namespace {

/* What every transmitted frame counts, whichever way it went. */
void
CountTransmit(EthernetAdapter *adapter, int result, size_t length)
{
   if (result >= 0) {
      adapter->counters[ETH_COUNTER_TX_FRAMES]++;
      DevStatus_Note(adapter->status);
   }
   HostIo_CountNetFrame(true, result < 0, length);
}

}  // namespace

int
Ethernet_Transmit(EthernetAdapter *adapter, EthernetFrame *frame)
{
   if (adapter->backend == nullptr || adapter->backend->transmit == nullptr) {
      return ETH_NO_BACKEND;
   }
   EthernetFilter *first = adapter->txFilters;
   int result = first != nullptr ? first->callback(adapter, frame, 0, first->data)
                                 : adapter->backend->transmit(adapter, frame);
   if ((Monitor_IsRecording() || Monitor_IsReplaying()) && recorderOps.transmit != nullptr) {
      result = recorderOps.transmit(adapter->recorder, adapter, frame, result);
   }
   CountTransmit(adapter, result, frame->length);
   return result;
}

int
Ethernet_TransmitList(EthernetAdapter *adapter, void *segments, size_t length)
{
   if (adapter->backend == nullptr || adapter->backend->op1 == nullptr ||
       adapter->txFilters != nullptr ||
       ((Monitor_IsRecording() || Monitor_IsReplaying()) && recorderOps.transmit != nullptr)) {
      return ETH_NO_LIST;
   }
   int result = adapter->backend->op1(adapter, segments);
   CountTransmit(adapter, result, length);
   return result;
}

int
Ethernet_Receive(EthernetAdapter *adapter, EthernetFrame *frame)
{
   if (adapter->backend == nullptr || adapter->backend->receive == nullptr) {
      return ETH_NO_BACKEND;
   }
   int result = adapter->backend->receive(adapter, frame);
   bool logged = Monitor_IsRecording() || Monitor_IsReplaying();
   EthernetFilter *first = adapter->rxFilters;
   if (first != nullptr) {
      int filtered = first->callback(adapter, frame, result, first->data);
      /* The recording holds the frame the backend gave: a filter may not swallow it. */
      if (logged && result > 0 && filtered <= 0) {
         NOT_IMPLEMENTED();
      }
      result = filtered;
   }
   if (logged && recorderOps.receive != nullptr) {
      result = recorderOps.receive(adapter->recorder, adapter, frame, result);
   }
   if (result > 0) {
      DevStatus_Note(adapter->status);
   }
   if (result >= 0) {
      adapter->counters[ETH_COUNTER_RX_FRAMES]++;
   }
   HostIo_CountNetFrame(false, result < 0, result >= 0 ? frame->length : 0);
   return result;
}

namespace {

int
ForwardOp(EthernetAdapter *adapter, int (*EthernetBackend::*op)(EthernetAdapter *, void *),
          void *arg)
{
   if (adapter->backend == nullptr || adapter->backend->*op == nullptr) {
      return ETH_NO_BACKEND;
   }
   return (adapter->backend->*op)(adapter, arg);
}

}  // namespace

int
Ethernet_Op1(EthernetAdapter *adapter, void *arg)
{
   return ForwardOp(adapter, &EthernetBackend::op1, arg);
}

int
Ethernet_Op2(EthernetAdapter *adapter, void *arg)
{
   return ForwardOp(adapter, &EthernetBackend::op2, arg);
}

int
Ethernet_Op3(EthernetAdapter *adapter, void *arg)
{
   return ForwardOp(adapter, &EthernetBackend::op3, arg);
}

EthernetAdapter *
Ethernet_AddFilter(int32_t n, bool transmit, EthernetFilter *entry)
{
   std::lock_guard<std::mutex> guard(tableLock);
   auto it = adapters.find(n);
   if (it == adapters.end()) {
      return nullptr;
   }
   InsertFilter(transmit ? &it->second->txFilters : &it->second->rxFilters, entry);
   return it->second;
}

void
Ethernet_RemoveFilter(EthernetAdapter *adapter, bool transmit, EthernetFilter *entry)
{
   std::lock_guard<std::mutex> guard(tableLock);
   UnlinkFilter(transmit ? &adapter->txFilters : &adapter->rxFilters, entry);
}
