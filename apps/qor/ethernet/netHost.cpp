/*
 * netHost.cpp --
 *
 *    The host network back end and the replay back end of the virtual
 *    network adapters (netHost.h): opening a host port for an adapter,
 *    frames to and from it, the link debounce machine with its timer, and
 *    checkpoint phases.
 */
#include "qor/ethernet/netHost.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sched.h>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platHostNet.h"
#include "pollDefault/poll.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/ethernet/ethernetConsts.h"
#include "qor/ethernet/netBackend.h"
#include "qor/ethernet/netFilter.h"
#include "qor/ethernet/netHostConsts.h"
#include "qor/monitor/monitor.h"
#include "sync/userlock.h"
#include "user/msg.h"

namespace {

// Opens host ports for virtual adapters, moves frames between port and adapter, and debounces the
// link; a second table serves replay. This structure is the state one open adapter shares between
// those paths, hung on adapter->backendState by NetHost_Open or NetReplay_Open and released by
// FreeState. Frames pass the own-source check and the filter on the way out, the filter and
// padding on the way in. Port events and one timer drive linkState, whose up bit turns the receive
// notifications on and off. The callbacks are registered with the adapter's lock and must be
// removed before the port closes.
struct NetHostState {
   // Set once Connect has succeeded. The replay back end leaves it false, so the frame,
   // timer-phase and MAC paths that test it do nothing on a replay adapter.
   bool connected = false;
   bool registered = false;
   HostNetPort *port = nullptr;
   uint32_t kind = 0;
   char *networkName = nullptr;
   uint32_t portOptions = 0;
   bool startDown = false;
   // Indexed by ArmTimer's argument less one: after going down, before coming up, after coming up,
   // before going down. NetHost_Open overrides these defaults from the configuration.
   int64_t delays[4] = {NETHOST_DEFAULT_DELAY1, NETHOST_DEFAULT_DELAY2, NETHOST_DEFAULT_DELAY3,
                        NETHOST_DEFAULT_DELAY4};
   bool checkpointBusy = false;
   // A link step that came due while checkpointBusy was set; phase 6 runs it late instead of
   // losing it.
   bool timerPending = false;
   bool timerArmed = false;
   // True while the periodic receive timer is registered. The frame handle's watch comes and goes
   // beneath it, which is why frameWatched is kept apart.
   bool notifying = false;
   bool frameWatched = false;
   bool eventRegistered = false;
   bool polling = false;
   // Bit 0 is the link the adapter sees (1, 3, 5, 7 are up). Bit 1 says the port's last report
   // disagrees with that. Bit 2 is clear during the hold time that follows a change, so 4 and 5
   // are the settled states with no timer running.
   int linkState = 5;
   // The id carried by the latest down event. An up event with the same id counts as the same link
   // returning; another id makes the adapter see a down and up.
   int32_t lastEventId = -1;
   uint8_t reportedMac[6] = {};
   bool reportedValid = false;
   NetHostCounters counters{};
   // One buffer for gathering segments to send and for scattering a received frame, so a send and
   // a receive of several segments must not overlap on one adapter.
   uint8_t scratch[NETHOST_SCRATCH];
};

// Answers null before an open and after a close, so a callback or call that may arrive then has to
// test the result.
NetHostState *
StateOf(const EthernetAdapter *adapter)
{
   return adapter != nullptr ? static_cast<NetHostState *>(adapter->backendState) : nullptr;
}

const char *
NameOf(const NetHostState *st)
{
   return st->networkName != nullptr ? st->networkName : "";
}

PollClassSet
MainClass()
{
   return PollClassSet_Singleton(POLL_CS_MAIN);
}

/* ---- poll registrations ---- */

/* The device half of the receive notifications: the port's frame handle. */
bool
SetFrameWatch(EthernetAdapter *adapter, bool on)
{
   NetHostState *st = StateOf(adapter);
   PlatHandle handle = HostNet_FrameHandle(st->port);
   // Without a frame handle this still reports success, and the periodic timer alone finds the
   // frames.
   if (handle == 0 || on == st->frameWatched) {
      return true;
   }
   if (on) {
      st->frameWatched = Poll_AddCallback(MainClass(), POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                                          NetBackend_OnReceiveReady, adapter, POLL_DEVICE,
                                          handle, adapter->host.lock) == 0;
      return st->frameWatched;
   }
   // A removal names the same class, flags, function, data and kind as the registration did; the
   // timer uses the same function and data, so the flags and kind tell the two apart.
   Poll_RemoveCallback(MainClass(), POLL_FLAG_PERIODIC | POLL_FLAG_READ, NetBackend_OnReceiveReady,
                       adapter, POLL_DEVICE);
   st->frameWatched = false;
   return true;
}

/*
 * Receive notifications: a periodic receive timer and a watch on the
 * port's frame handle. While the adapter leaves announced frames waiting
 * the watch is dropped (the handle would stay signalled and starve the
 * loop); the timer brings it back once the adapter took them.
 */
void
NetBackend_SetReceiveNotify(EthernetAdapter *adapter, bool on)
{
   NetHostState *st = StateOf(adapter);
   if (st == nullptr || st->port == nullptr || on == st->notifying) {
      return;
   }
   if (on) {
      if (Poll_AddCallback(MainClass(), POLL_FLAG_PERIODIC, NetBackend_OnReceiveReady, adapter,
                           POLL_REALTIME, NETHOST_RECEIVE_POLL_US, adapter->host.lock) != 0) {
         return;
      }
      // The timer and the watch come as a pair: if the watch cannot be added the timer is taken
      // back, so notifying never stands for half a registration.
      if (!SetFrameWatch(adapter, true)) {
         Poll_RemoveCallback(MainClass(), POLL_FLAG_PERIODIC, NetBackend_OnReceiveReady, adapter,
                             POLL_REALTIME);
         return;
      }
      st->notifying = true;
   } else {
      Poll_RemoveCallback(MainClass(), POLL_FLAG_PERIODIC, NetBackend_OnReceiveReady, adapter,
                          POLL_REALTIME);
      SetFrameWatch(adapter, false);
      st->notifying = false;
   }
}

// Registers or removes the watch that feeds NetBackend_OnPortEvent. Nothing to change, or a port
// with no event handle, counts as success; the checkpoint uses a false answer from a removal as
// its error.
bool
SetPortEvents(EthernetAdapter *adapter, bool on)
{
   NetHostState *st = StateOf(adapter);
   if (st == nullptr || st->port == nullptr || on == st->eventRegistered) {
      return true;
   }
   PlatHandle handle = HostNet_EventHandle(st->port);
   if (handle == 0) {
      return true;
   }
   bool ok;
   if (on) {
      ok = Poll_AddCallback(MainClass(), POLL_FLAG_PERIODIC | POLL_FLAG_READ, NetBackend_OnPortEvent,
                            adapter, POLL_DEVICE, handle, adapter->host.lock) == 0;
      st->eventRegistered = ok;
   } else {
      ok = Poll_RemoveCallback(MainClass(), POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                               NetBackend_OnPortEvent, adapter, POLL_DEVICE);
      st->eventRegistered = false;
   }
   return ok;
}

void
StopTimer(EthernetAdapter *adapter)
{
   NetHostState *st = StateOf(adapter);
   // The flag keeps this from removing a callback that already fired: NetBackend_LinkTimer clears
   // it on entry because the timer is one-shot.
   if (st->timerArmed) {
      Poll_RemoveCallback(MainClass(), 0, NetBackend_LinkTimer, adapter, POLL_REALTIME);
      st->timerArmed = false;
   }
}

// which is 1 to 4 and picks delays[which - 1]. An armed timer is stopped first, so one adapter has
// at most one link step outstanding and the newest delay wins.
void
ArmTimer(EthernetAdapter *adapter, int which)
{
   NetHostState *st = StateOf(adapter);
   StopTimer(adapter);
   st->timerArmed = Poll_AddCallback(MainClass(), 0, NetBackend_LinkTimer, adapter, POLL_REALTIME,
                                     st->delays[which - 1], adapter->host.lock) == 0;
}

/* After a transition: notifications follow the up bit and the adapter hears of a change. */
void
AfterTransition(EthernetAdapter *adapter, int before)
{
   NetHostState *st = StateOf(adapter);
   bool up = (st->linkState & 1) != 0;
   // Internal steps such as 5 to 7 or 0 to 4 keep bit 0 and stay unseen by the adapter; 7 to 0 or
   // 6 to 1 changes it and is announced.
   if (((before & 1) != 0) == up) {
      return;
   }
   // During a checkpoint the notifications stay off; phase 6 sets them from the up bit afterwards.
   if (!st->checkpointBusy) {
      NetBackend_SetReceiveNotify(adapter, up);
   }
   NetBackend_SignalLinkChange(adapter);
}

// Feeds one link report of the port into the debounce machine. From settled up (5), a down report
// gives 7 and starts delay 4. An up report with the same id before it ends goes back to 5 and the
// adapter hears nothing. If the delay ends first, the timer goes to 0 (down is announced), then
// after delay 1 to 4. A later up report leads 4 to 6, after delay 2 to 1 (up is announced), and
// after delay 3 to 5.
void
NetBackend_OnLinkEvent(EthernetAdapter *adapter, int32_t id, bool up)
{
   NetHostState *st = StateOf(adapter);
   int before = st->linkState;
   if (!up) {
      switch (st->linkState) {
      // The hold timer keeps running here: the loss is remembered in state 3 and acted on when
      // delay 3 ends.
      case 1: st->linkState = 3; break;
      case 2: st->linkState = 0; break;
      case 5: st->linkState = 7; ArmTimer(adapter, 4); break;
      // The link went away again before delay 2 ended, so the adapter, which still sees it down,
      // is told nothing.
      case 6: st->linkState = 4; StopTimer(adapter); break;
      default: break;
      }
      st->lastEventId = id;
   } else {
      switch (st->linkState) {
      case 0: st->linkState = 2; break;
      case 3:
         if (id == st->lastEventId) {
            st->linkState = 1;
         } else {
            // A different id means another link took the place of the old one. The adapter is
            // shown down at once and the machine walks 2, 6, 1, 5, so the guest notices the change
            // although the port is already up again.
            st->linkState = 2;
            ArmTimer(adapter, 1);
         }
         break;
      case 4: st->linkState = 6; ArmTimer(adapter, 2); break;
      case 7:
         StopTimer(adapter);
         if (id == st->lastEventId) {
            st->linkState = 5;
         } else {
            st->linkState = 2;
            ArmTimer(adapter, 1);
         }
         break;
      default: break;
      }
   }
   AfterTransition(adapter, before);
}

/* ---- connecting ---- */

void
Disconnect(EthernetAdapter *adapter)
{
   NetHostState *st = StateOf(adapter);
   NetBackend_SetReceiveNotify(adapter, false);
   SetPortEvents(adapter, false);
   StopTimer(adapter);
   // The polling timer is separate from the receive notifications, so turning those off does not
   // remove it.
   if (st->polling) {
      NetHost_SetPolling(adapter, false);
   }
   if (st->registered) {
      HostNet_Unregister(st->port);
      st->registered = false;
   }
   if (HostNet_IsOpen(st->port)) {
      if (HostNet_GetOptions(st->port) != 0) {
         HostNet_SetOptions(st->port, 0);
      }
      HostNet_SetControl(st->port, 0);
      HostNetMacRecord none{1, {}, 0, 0};
      bool report;
      (void)HostNet_SetMac(st->port, &none, &report);
      HostNet_CloseNetwork(st->port);
   }
}

/* The type check of a network whose kind asks for one; true when it may be used. */
bool
TypeAccepted(const NetHostState *st, uint32_t type)
{
   switch (type) {
   case HOSTNET_TYPE_NONE:
      Msg_Append(NETHOST_MSG_TYPE_NONE, NameOf(st));
      return false;
   // These types are usable but draw a warning; the open goes on.
   case 1:
   case 3:
      Msg_PostFmt(MSG_WARNING, NETHOST_MSG_TYPE_WARN, NameOf(st));
      return true;
   case HOSTNET_TYPE_TAP:
      return true;
   case HOSTNET_TYPE_NO_DRIVER:
      Msg_Append(NETHOST_MSG_NO_DRIVER, NameOf(st), NETHOST_TEXT_NO_DRIVER);
      return false;
   default:
      // Panic does not return, so this case needs no answer.
      Panic("NETHOST: the host network \"%s\" has the unknown type %u.\n", NameOf(st), type);
   }
}

/* What the adapter registers with its port: its lock, number and bit, the port's frame event. */
HostNetParams
NetBackend_FillParams(const EthernetAdapter *adapter, const NetHostState *st)
{
   // Adapter 3, for example, registers as number 83 with bit 0x8. The bit repeats every 32
   // adapters. The port must already be open when its frame handle is read here.
   return HostNetParams{3, reinterpret_cast<uintptr_t>(adapter->host.lock),
                        (uint32_t)adapter->number + 80, 1u << (adapter->number % 32),
                        HostNet_FrameHandle(st->port)};
}

// Opens the network, applies options, checks the type and registers, then starts the callbacks the
// link state calls for. On false nothing stays open, and the caller has just the state left to
// free. Refused options or a failed registration are logged and do not stop the connection.
bool
Connect(EthernetAdapter *adapter)
{
   NetHostState *st = StateOf(adapter);
   const char *name = NameOf(st);
   if (!HostNet_OpenNetwork(st->port, name)) {
      if (name[0] != '\0') {
         Msg_Append(NETHOST_MSG_OPEN, adapter->number, name);
      } else {
         Log_Message("NETHOST: ethernet%d: no host network to open.\n", adapter->number);
         Msg_Append(NETHOST_MSG_OPEN_NONAME, adapter->number);
      }
      return false;
   }
   // Options that were refused are forgotten, so the state does not claim what the port did not
   // take.
   if (st->portOptions != 0 && !HostNet_SetOptions(st->port, st->portOptions)) {
      Log_Message("NETHOST: ethernet%d: the options of \"%s\" could not be set.\n",
                  adapter->number, name);
      st->portOptions = 0;
   }
   uint32_t type = HOSTNET_TYPE_NO_DRIVER;
   if (!HostNet_QueryType(st->port, &type)) {
      Msg_Append(NETHOST_MSG_QUERY, name, strerror(errno));
      Disconnect(adapter);
      return false;
   }
   // A network configured to start down skips the type check, since its driver type may not be
   // known to be usable until the link appears.
   if ((st->kind & ETH_KIND_BRIDGED) != 0 && !st->startDown && !TypeAccepted(st, type)) {
      Disconnect(adapter);
      return false;
   }
   // Only networks that are neither host-only nor NAT can begin down. State 4 means settled down,
   // so no receive notification is installed below and the first up report starts delay 2; a tap
   // type begins settled up (5).
   if (st->startDown && (st->kind & (ETH_KIND_HOSTONLY | ETH_KIND_NAT)) == 0) {
      st->linkState = type == HOSTNET_TYPE_TAP ? 5 : 4;
   }
   HostNetParams params = NetBackend_FillParams(adapter, st);
   st->registered = HostNet_Register(st->port, &params);
   Log_Message("NETHOST: ethernet%d: %s.\n", adapter->number,
               st->registered ? "registered" : "unregistered");
   /* Port events first: they keep the earlier place among the class's handles. */
   SetPortEvents(adapter, true);
   // connected is still false here. A receive callback that fires before NetHost_Open sets it
   // returns at once, and the periodic timer tries again.
   if ((st->linkState & 1) != 0) {
      NetBackend_SetReceiveNotify(adapter, true);
   }
   return true;
}

void
FreeState(EthernetAdapter *adapter)
{
   NetHostState *st = StateOf(adapter);
   if (st == nullptr) {
      return;
   }
   // The port must already be disconnected, with its callbacks gone, because they reach this state
   // through the adapter. Clearing backendState makes a late StateOf answer null.
   HostNet_FreePort(st->port);
   free(st->networkName);
   delete st;
   adapter->backendState = nullptr;
}

// name must hold NETHOST_NAME_MAX bytes. The answer is false both when the adapter has no
// connection and when its kind is none of those in the mask kinds; kind may have been written in
// the latter case.
bool
ReadConnection(EthernetAdapter *adapter, uint32_t kinds, uint32_t *kind, char *name)
{
   char display[NETHOST_NAME_MAX];
   if (!Ethernet_GetConnection(adapter->number, display, sizeof display, name, NETHOST_NAME_MAX,
                               kind)) {
      return false;
   }
   return (*kind & kinds) != 0;
}

// The text after the last backslash: a\b\c gives c, and a name without one is copied whole. The
// copy comes from strdup, so FreeState releases it with free, not delete.
char *
LastComponent(const char *name)
{
   const char *p = strrchr(name, '\\');
   return strdup(p != nullptr ? p + 1 : name);
}

// Compares the first five bytes; the sixth is free, so the range covers 256 addresses.
bool
Reserved(const uint8_t mac[6])
{
   static const uint8_t kPrefix[3] = ETH_PREFIX_A;
   return memcmp(mac, kPrefix, 3) == 0 && mac[3] == NETHOST_RESERVED_BYTE3 &&
          mac[4] == NETHOST_RESERVED_BYTE4;
}

// Warns when a refused address differs from the one last noted. Refusals of A, A, B, A give three
// warnings, for A, B and A again. NetHost_SetMac also records accepted addresses here, so a later
// refusal of the same one is silent.
void
NetBackend_NoteMac(EthernetAdapter *adapter, const uint8_t mac[6])
{
   NetHostState *st = StateOf(adapter);
   if (!st->reportedValid || memcmp(st->reportedMac, mac, 6) != 0) {
      Msg_PostFmt(MSG_WARNING, NETHOST_MSG_MAC, adapter->number, mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
   }
   memcpy(st->reportedMac, mac, 6);
   st->reportedValid = true;
}

void
MarkActivity(EthernetAdapter *adapter)
{
   adapter->portStatus.activity = true;
   adapter->portStatus.frames++;
}

bool
NetBackend_IsEnabled(const EthernetAdapter *adapter)
{
   (void)adapter;   /* this VM process has no per-adapter enable mask */
   return true;
}

/*
 * Runs op on one segment in place: a host buffer as it is, guest memory
 * mapped for the access (a mapping error counts in *errors and answers -2).
 */
template <typename Op>
int
InPlace(const NetFrameEntry &e, bool guest, uint32_t access, uint64_t *errors, Op op)
{
   if (!guest) {
      return op(static_cast<uint8_t *>(e.host));
   }
   GuestMemMapping *handle = nullptr;
   // The 64-bit guest address goes in as low and high halves: 0x100000010 becomes 0x10 and 1. The
   // mapping lasts for the call of op alone, so op must not keep the pointer.
   void *p = GuestMem_Map((uint32_t)e.guestAddress, (uint32_t)(e.guestAddress >> 32), e.length,
                          0, access, &handle);
   if (GuestMem_MapFailed(p)) {
      (*errors)++;
      return NETHOST_GUEST_FAULT;
   }
   int r = op(static_cast<uint8_t *>(p));
   GuestMem_Unmap(&handle);
   return r;
}

/* The receive poll of NetHost_SetPolling (a function of its own, so removals do not mix). */
void
ReceivePoll(void *adapter)
{
   NetBackend_OnReceiveReady(adapter);
}

/* ---- the layer's table ---- */

bool
ProbeOp(EthernetAdapter *adapter, void *deviceData)
{
   return NetHost_Open(adapter, deviceData);
}

int
SetMacOp(EthernetAdapter *adapter, const uint8_t mac[6])
{
   return NetHost_SetMac(adapter, mac);
}

int
TransmitOp(EthernetAdapter *adapter, EthernetFrame *frame)
{
   return NetBackend_SendFrame(adapter, frame->data, (uint32_t)frame->length);
}

int
ReceiveOp(EthernetAdapter *adapter, EthernetFrame *frame)
{
   NetHostState *st = StateOf(adapter);
   if (st == nullptr || !st->connected) {
      return ETH_NO_BACKEND;
   }
   // The clamp comes before the narrowing cast; a length of 0x100000000 would otherwise become 0
   // and look like no room.
   int r = NetBackend_ReceiveFrame((uint32_t)std::min<size_t>(frame->length, UINT32_MAX), adapter,
                                frame->data);
   if (r > 0) {
      frame->length = (size_t)r;
      return r;
   }
   // A negative result is an error and maps to a drop. Zero covers both an empty port and a frame
   // the filter discarded, so the adapter is told to come back later.
   return r < 0 ? NETBACKEND_DROP : NETBACKEND_NOT_NOW;
}

int
SendListOp(EthernetAdapter *adapter, void *arg)
{
   return NetBackend_SendFromGuest(adapter, static_cast<const NetFrame *>(arg));
}

int
ReceiveListOp(EthernetAdapter *adapter, void *arg)
{
   return NetBackend_ReceiveToGuest(adapter, static_cast<const NetFrame *>(arg));
}

// Dispatches the layer's control codes. A state request hands its value on as the checkpoint phase
// and returns that function's answer, while a polling request answers 0 whether or not the timer
// could be registered.
int
ControlOp(EthernetAdapter *adapter, void *arg)
{
   const NetBackendControl *ctl = static_cast<const NetBackendControl *>(arg);
   switch (ctl->code) {
   case NETBACKEND_CTL_LINK:
      return NetHost_LinkUp(adapter) ? 1 : 0;
   case NETBACKEND_CTL_STATE:
      return NetBackend_CheckpointPhase(adapter, ctl->value);
   case NETBACKEND_CTL_COALESCE:
      return 1;
   case NETBACKEND_CTL_POLLING:
      /* A receive poll; the adapter's transmit path is never polled. */
      (void)NetHost_SetPolling(adapter, ctl->value != 0);
      return 0;
   default:
      return ETH_NO_BACKEND;
   }
}

// Filled by position, so the order of entries must follow EthernetBackend; a null marks an
// operation this back end does not offer.
EthernetBackend hostBackend = {ProbeOp,  NetBackend_Close, nullptr,     SetMacOp,
                               nullptr,  TransmitOp,    ReceiveOp,   SendListOp,
                               ReceiveListOp, ControlOp, nullptr,    nullptr};

/* ---- replay ---- */

bool
ReplayProbeOp(EthernetAdapter *adapter, void *deviceData)
{
   return NetReplay_Open(adapter, deviceData);
}

int
ReplaySetMacOp(EthernetAdapter *adapter, const uint8_t mac[6])
{
   return NetReplay_SetMac(adapter, mac);
}

int
ReplayTransmitOp(EthernetAdapter *, EthernetFrame *frame)
{
   return (int)frame->length;   /* the replay layer stands for the wire */
}

/* A segment list is sent as its one-frame form is: the replay layer stands for the wire. */
int
ReplaySendListOp(EthernetAdapter *, void *arg)
{
   const NetFrame *segments = static_cast<const NetFrame *>(arg);
   uint64_t total = 0;
   // The count is bounded by the entry array as well as by the list's own field, and the 64-bit
   // sum cannot wrap before it is cut to NETFRAME_MAX_BYTES.
   for (uint16_t i = 0; i < segments->count && i < NETFRAME_MAX_ENTRIES; i++) {
      total += segments->entries[i].length;
   }
   return (int)std::min<uint64_t>(total, NETFRAME_MAX_BYTES);
}

/* Whether the adapter has data pending: its receive-pending flag (the replay layer fills frames). */
int
ReplayReceiveOp(EthernetAdapter *adapter, EthernetFrame *)
{
   NetBackend *nb = NetBackend_FromAdapter(adapter);
   return nb != nullptr && NetBackend_RxPending(nb) ? 0 : NETBACKEND_NOT_NOW;
}

int
ReplayUnreachableOp(EthernetAdapter *, void *)
{
   NOT_REACHED();
}

int
ReplayControlOp(EthernetAdapter *, void *)
{
   return 1;
}

EthernetBackend replayBackend = {ReplayProbeOp, NetReplay_Close, nullptr,  ReplaySetMacOp,
                                 nullptr,  ReplayTransmitOp, ReplayReceiveOp,
                                 ReplaySendListOp, ReplayUnreachableOp, ReplayControlOp,
                                 nullptr,  nullptr};

/* ---- traffic limits ---- */

/*
 * The limits an automation client or the configuration set per adapter
 * number: -1 (limits) and 0, 0 (pairs) are none. An adapter may be set
 * before it opens, so the table is by number, not by the adapter's state.
 */
struct NetHostTraffic {
   int32_t txLimit = -1;
   int32_t rxLimit = -1;
   int32_t loss[2] = {0, 0};
   int32_t latency[2] = {0, 0};
};
// Guards the map below, which the setters fill by adapter number and NetHost_PowerOff empties.
std::mutex trafficLock;
std::map<int32_t, NetHostTraffic> traffic;

// Common body of the four setters: rejects a negative adapter number, then runs set on that
// adapter's entry under the lock, creating the entry with its no-limit defaults if it is new. The
// values a and b serve the log line; set carries its own copies.
template <typename Set>
bool
SetTraffic(int32_t adapter, const char *what, int32_t a, int32_t b, Set set)
{
   if (adapter < 0) {
      Log_Message("NETHOST: no adapter %d for the %s.\n", adapter, what);
      return false;
   }
   std::lock_guard<std::mutex> guard(trafficLock);
   set(traffic[adapter]);
   Log_Message("NETHOST: ethernet%d: %s %d %d.\n", adapter, what, a, b);
   return true;
}

bool
SetTxLimit(int32_t adapter, int32_t limit)
{
   return SetTraffic(adapter, "transmit limit", limit, 0,
                     [limit](NetHostTraffic &t) { t.txLimit = limit; });
}

bool
SetRxLimit(int32_t adapter, int32_t limit)
{
   return SetTraffic(adapter, "receive limit", limit, 0,
                     [limit](NetHostTraffic &t) { t.rxLimit = limit; });
}

bool
SetLoss(int32_t adapter, int32_t rate, int32_t burst)
{
   return SetTraffic(adapter, "packet loss", rate, burst, [rate, burst](NetHostTraffic &t) {
      t.loss[0] = rate;
      t.loss[1] = burst;
   });
}

bool
SetLatency(int32_t adapter, int32_t min, int32_t max)
{
   return SetTraffic(adapter, "latency", min, max, [min, max](NetHostTraffic &t) {
      t.latency[0] = min;
      t.latency[1] = max;
   });
}

const EthernetTrafficOps hostTrafficOps = {SetTxLimit, SetRxLimit, SetLoss, SetLatency};

}  // namespace

void
NetBackend_Register(void)
{
   Ethernet_RegisterBackend(&hostBackend);
}

void
NetReplay_Register(void)
{
   Ethernet_RegisterBackend(&replayBackend);
}

void
NetHost_Unregister(void)
{
   Ethernet_UnregisterBackend(&hostBackend);
}

void
NetReplay_Unregister(void)
{
   Ethernet_UnregisterBackend(&replayBackend);
}

// Both tables are withdrawn before they are registered, so repeating the call starts from the same
// point. Their probes exclude each other: NetHost_Open refuses while the monitor replays and
// NetReplay_Open refuses otherwise, so one adapter opens through at most one of them.
bool
NetHost_PowerOn(void)
{
   NetHost_Unregister();
   NetReplay_Unregister();
   NetBackend_Register();
   NetReplay_Register();
   Ethernet_SetTrafficOps(&hostTrafficOps);
   return true;
}

// The filters are disabled before they are freed, because the frame paths consult them just when
// NetFilter_IsEnabled answers true.
void
NetHost_PowerOff(void)
{
   NetReplay_Unregister();
   NetHost_Unregister();
   Ethernet_SetTrafficOps(nullptr);
   {
      std::lock_guard<std::mutex> guard(trafficLock);
      traffic.clear();
   }
   /* The adapters are gone: no frame flows through the filters any more. */
   NetFilter_SetEnabled(false);
   NetFilter_FreeAll();
}

// Builds the state from the configuration and connects it. The state is attached to the adapter
// before Connect runs, since Connect and its callbacks find it there. On failure backendState is
// null again.
bool
NetHost_Open(EthernetAdapter *adapter, void *deviceData)
{
   (void)deviceData;
   int32_t n = adapter->number;
   uint32_t kind = 0;
   char name[NETHOST_NAME_MAX] = "";
   if (Monitor_IsReplaying() ||
       !ReadConnection(adapter, ETH_KIND_BRIDGED | ETH_KIND_HOSTONLY | ETH_KIND_NAT |
                                    ETH_KIND_OTHER | ETH_KIND_UUID, &kind, name)) {
      return false;
   }
   NetHostState *existing = StateOf(adapter);
   // A second open of a connected adapter is refused and leaves the running connection as it is.
   if (existing != nullptr && existing->connected) {
      Msg_Append(NETHOST_MSG_BUSY, n);
      return false;
   }
   NetHostState *st = new NetHostState();
   st->kind = kind;
   st->port = HostNet_CreatePort();
   adapter->backendState = st;
   st->networkName = LastComponent(name);
   adapter->hostOptions[0] = !Config_GetBool(false, NETHOST_SETTING_NO_ACCEPT_ALL, n);
   adapter->hostOptions[1] = Config_GetBool(false, NETHOST_SETTING_YIELD, n);
   adapter->hostOptions[2] = Config_GetBool(false, NETHOST_SETTING_KEEP_FCS, n);
   // The setting allows reserved addresses while the stored option forbids them, hence the
   // negation: by default NetHost_SetMac refuses such an address.
   adapter->hostOptions[3] = !Config_GetBool(false, NETHOST_SETTING_ALLOW_RESERVED, n);
   st->startDown = Config_GetBool(false, NETHOST_SETTING_START_DOWN, n);
   const char *delayNames[4] = {NETHOST_SETTING_DELAY1, NETHOST_SETTING_DELAY2,
                                NETHOST_SETTING_DELAY3, NETHOST_SETTING_DELAY4};
   for (int i = 0; i < 4; i++) {
      // Negative settings become 0, so -5 means no delay; an absent setting keeps the default
      // already in the array.
      st->delays[i] = std::max<int32_t>(0, Config_GetLong((int32_t)st->delays[i],
                                                          delayNames[i], n));
   }
   st->linkState = 5;
   st->lastEventId = -1;
   if (st->startDown) {
      st->portOptions |= 1;
   }
   bool ok = Connect(adapter);
   if (ok) {
      st->connected = true;
      if ((kind & ETH_KIND_HOSTONLY) != 0 && !HostNet_Attach(st->port)) {
         Msg_Append(NETHOST_MSG_ATTACH, n, NameOf(st));
         ok = false;
      }
   }
   // If Connect failed it has cleaned up after itself and connected is still false. A failed
   // attach comes after a good Connect, so the connection has to be taken down here.
   if (!ok) {
      if (st->connected) {
         Disconnect(adapter);
      }
      FreeState(adapter);
      return false;
   }
   adapter->portStatus.connected = true;
   return true;
}

void
NetBackend_Close(EthernetAdapter *adapter)
{
   NetHostState *st = StateOf(adapter);
   if (st == nullptr) {
      return;
   }
   if (st->connected) {
      Disconnect(adapter);
      st->connected = false;
   }
   adapter->portStatus.connected = false;
   FreeState(adapter);
}

// Answers 0 when the port took the address or there is no connection, and -1 when it was refused.
// The record also carries the accept-all option and the promiscuous bit of rxMode, so a change of
// either reaches the port through this call.
int
NetHost_SetMac(EthernetAdapter *adapter, const uint8_t mac[6])
{
   NetHostState *st = StateOf(adapter);
   if (st == nullptr || !st->connected) {
      return 0;
   }
   HostNetMacRecord record{1, {}, adapter->hostOptions[0],
                           (uint8_t)((adapter->rxMode & ETH_RX_PROMISC) != 0)};
   memcpy(record.mac, mac, 6);
   if (Reserved(mac) && adapter->hostOptions[3] != 0) {
      NetBackend_NoteMac(adapter, mac);
      return -1;
   }
   bool report = false;
   if (HostNet_SetMac(st->port, &record, &report)) {
      memcpy(st->reportedMac, mac, 6);
      st->reportedValid = true;
      return 0;
   }
   if (report) {
      NetBackend_NoteMac(adapter, mac);
   }
   return -1;
}

// Sends one complete frame held in host memory. A frame stopped by the source check or the filter
// returns 0 and counts neither as activity nor as an error; a negative answer comes from the port.
int
NetBackend_SendFrame(EthernetAdapter *adapter, const uint8_t *data, uint32_t length)
{
   NetHostState *st = StateOf(adapter);
   if (st == nullptr || !st->connected) {
      return 0;
   }
   // Bytes 6 to 11 of an Ethernet frame are the source address, so a frame shorter than 12 bytes
   // cannot be compared and is dropped.
   if (adapter->ownSourceCheck &&
       (length < 12 || memcmp(data + 6, adapter->currentMac, 6) != 0)) {
      return 0;
   }
   if (NetFilter_IsEnabled() && NetFilter_CheckOutgoing(adapter->number, data, length) == 0) {
      return 0;
   }
   // Marked before the send, so an attempt the port refuses still shows as activity.
   MarkActivity(adapter);
   int r = HostNet_Send(st->port, data, length);
   if (r < 0) {
      st->counters.sendErrors++;
      return r;
   }
   st->counters.framesSent++;
   st->counters.bytesSent += length;
   if (adapter->hostOptions[1] != 0) {
      sched_yield();
   }
   return r;
}

// Takes one frame from the port into buffer and returns its length with padding and the
// check-sequence slot included. Zero means no frame, too little room or a filtered frame; negative
// is a port error.
int
NetBackend_ReceiveFrame(uint32_t maximum, EthernetAdapter *adapter, uint8_t *buffer)
{
   NetHostState *st = StateOf(adapter);
   if (st == nullptr || !st->connected) {
      return 0;
   }
   /* Room for a padded frame and its check-sequence slot, or nothing is taken. */
   if (maximum < NETHOST_MIN_FRAME + NETHOST_FCS) {
      return 0;
   }
   // The slot is held back from the port's limit, so even a frame of the greatest length leaves
   // room for the zeroed bytes appended below.
   int r = HostNet_Receive(st->port, buffer, maximum - NETHOST_FCS);
   if (r < 1) {
      if (r < 0) {
         st->counters.receiveErrors++;
      }
      return r;
   }
   uint32_t length = (uint32_t)r;
   // The filter sees the length as it arrived, before padding, so the added zeros cannot influence
   // a port or address match.
   if (NetFilter_IsEnabled() && NetFilter_CheckIncoming(adapter->number, buffer, length) == 0) {
      return 0;   /* taken and dropped */
   }
   if (length < NETHOST_MIN_FRAME) {
      memset(buffer + length, 0, NETHOST_MIN_FRAME - length);
      length = NETHOST_MIN_FRAME;
   }
   memset(buffer + length, 0, NETHOST_FCS);
   MarkActivity(adapter);
   st->counters.framesReceived++;
   st->counters.bytesReceived += length + NETHOST_FCS;
   return (int)(length + NETHOST_FCS);
}

int
NetBackend_SendFromGuest(EthernetAdapter *adapter, const NetFrame *segments)
{
   NetHostState *st = StateOf(adapter);
   if (st == nullptr || !st->connected || segments->count == 0 ||
       segments->count > NETFRAME_MAX_ENTRIES) {
      return 0;
   }
   bool guest = segments->kind == NETFRAME_GUEST;
   // A single segment is sent where it lies, without the copy and therefore without the scratch
   // buffer's length limit.
   if (segments->count == 1) {
      const NetFrameEntry &e = segments->entries[0];
      return InPlace(e, guest, GUESTMEM_ACCESS_READ, &st->counters.sendErrors,
                     [&](uint8_t *p) { return NetBackend_SendFrame(adapter, p, e.length); });
   }
   uint32_t total = 0;
   for (uint16_t i = 0; i < segments->count; i++) {
      const NetFrameEntry &e = segments->entries[i];
      // Written as a subtraction because total never exceeds NETHOST_SCRATCH; total + e.length
      // could wrap in 32 bits for a huge segment and pass the test.
      if (e.length > NETHOST_SCRATCH - total) {
         return NETHOST_TOO_LONG;
      }
      if (guest) {
         if (!GuestMem_ReadPhys(e.length, (uint32_t)e.guestAddress,
                            (uint32_t)(e.guestAddress >> 32), st->scratch + total)) {
            // A fault part way leaves nothing sent, since the frame goes out only after the last
            // segment has been gathered.
            st->counters.sendErrors++;
            return NETHOST_GUEST_FAULT;
         }
      } else if (e.length != 0) {
         memcpy(st->scratch + total, e.host, e.length);
      }
      total += e.length;
   }
   return NetBackend_SendFrame(adapter, st->scratch, total);
}

int
NetBackend_ReceiveToGuest(EthernetAdapter *adapter, const NetFrame *segments)
{
   NetHostState *st = StateOf(adapter);
   if (st == nullptr || !st->connected || segments->count == 0 ||
       segments->count > NETFRAME_MAX_ENTRIES) {
      return 0;
   }
   bool guest = segments->kind == NETFRAME_GUEST;
   // With one segment the port writes straight into the mapped buffer, so e.length must itself
   // have room for the padded frame and its slot.
   if (segments->count == 1) {
      const NetFrameEntry &e = segments->entries[0];
      return InPlace(e, guest, GUESTMEM_ACCESS_WRITE, &st->counters.receiveErrors,
                     [&](uint8_t *p) { return NetBackend_ReceiveFrame(e.length, adapter, p); });
   }
   /* The scratch buffer bounds what the segments may ask for. */
   uint64_t sum = 0;
   for (uint16_t i = 0; i < segments->count; i++) {
      // Summed in 64 bits so that large 32-bit lengths cannot wrap to a small maximum.
      sum += segments->entries[i].length;
   }
   uint32_t maximum = (uint32_t)std::min<uint64_t>(sum, NETHOST_SCRATCH);
   int r = NetBackend_ReceiveFrame(maximum, adapter, st->scratch);
   if (r <= 0) {
      return r;
   }
   uint32_t done = 0;
   // Scatters the frame over the segments in order. A frame of 100 bytes over segments of 60 and
   // 200 puts 60 in the first and 40 in the second; later segments stay untouched and empty ones
   // are skipped.
   for (uint16_t i = 0; i < segments->count && done < (uint32_t)r; i++) {
      const NetFrameEntry &e = segments->entries[i];
      uint32_t n = std::min<uint32_t>(e.length, (uint32_t)r - done);
      if (n == 0) {
         continue;
      }
      NetFrameEntry part = e;
      part.length = n;
      if (InPlace(part, guest, GUESTMEM_ACCESS_WRITE, &st->counters.receiveErrors,
                  [&](uint8_t *p) {
                     memcpy(p, st->scratch + done, n);
                     return 0;
                  }) == NETHOST_GUEST_FAULT) {
         // The frame has already left the port, so a fault here loses it, with the earlier
         // segments written.
         return NETHOST_GUEST_FAULT;
      }
      done += n;
   }
   return r;
}

// Throws away what the port has queued, past the filter and without counting it. It ends at the
// first empty or failed read, so frames arriving during the loop are discarded too.
void
NetBackend_Drain(EthernetAdapter *adapter)
{
   NetHostState *st = StateOf(adapter);
   if (st == nullptr || !st->connected) {
      return;
   }
   uint8_t buffer[65536];
   while (HostNet_Receive(st->port, buffer, sizeof buffer) > 0) {
   }
}

bool
NetHost_SetPolling(EthernetAdapter *adapter, bool on)
{
   NetHostState *st = StateOf(adapter);
   // Already in the wanted state counts as success, so the answer is false just for an adapter
   // without state or a timer that could not be registered.
   if (st == nullptr || on == st->polling) {
      return st != nullptr;
   }
   if (on) {
      st->polling = Poll_AddCallback(MainClass(), POLL_FLAG_PERIODIC, ReceivePoll, adapter,
                                     POLL_REALTIME, NETHOST_RECEIVE_POLL_US,
                                     adapter->host.lock) == 0;
      return st->polling;
   }
   Poll_RemoveCallback(MainClass(), POLL_FLAG_PERIODIC, ReceivePoll, adapter, POLL_REALTIME);
   st->polling = false;
   return true;
}

bool
NetHost_LinkUp(EthernetAdapter *adapter)
{
   NetHostState *st = StateOf(adapter);
   return st != nullptr && st->connected && (st->linkState & 1) != 0;
}

// Runs from the receive timer, the frame watch and the polling timer. It announces a frame and
// leaves it in the port; the adapter fetches it later through the receive operations.
void
NetBackend_OnReceiveReady(void *data)
{
   EthernetAdapter *adapter = static_cast<EthernetAdapter *>(data);
   NetHostState *st = StateOf(adapter);
   if (st == nullptr || !st->connected || !NetBackend_IsEnabled(adapter)) {
      return;
   }
   UserRecMutex *lock = adapter->host.lock;
   // Never waits for the lock: a busy adapter is left alone and the next periodic call looks
   // again.
   if (lock != nullptr && !UserRecMutex_TryLock(lock)) {
      return;
   }
   NetBackend *nb = NetBackend_FromAdapter(adapter);
   bool waiting = nb != nullptr && NetBackend_RxPending(nb);
   if (waiting) {
      /* Announced and not yet taken: the timer looks again. */
      SetFrameWatch(adapter, false);
   } else {
      // The polling timer can bring us here with the notifications off. Adding the watch then
      // would leave it registered, because NetBackend_SetReceiveNotify returns early when
      // notifying is false.
      if (st->notifying) {
         SetFrameWatch(adapter, true);
      }
      if (HostNet_HasFrame(st->port)) {
         NetBackend_SignalReceive(adapter);
      }
   }
   if (lock != nullptr) {
      UserRecMutex_Unlock(lock);
   }
}

void
NetBackend_OnPortEvent(void *data)
{
   EthernetAdapter *adapter = static_cast<EthernetAdapter *>(data);
   NetHostState *st = StateOf(adapter);
   if (st == nullptr || st->port == nullptr) {
      return;
   }
   uint8_t event[HOSTNET_EVENT_SIZE];
   int n;
   // Reads until the queue is empty; a record that is too short or not a link event is skipped
   // without ending the loop.
   while ((n = HostNet_ReadEvent(st->port, event, sizeof event)) > 0) {
      uint32_t flags, zero, upWord;
      int32_t id;
      if (n < 20) {
         continue;
      }
      // memcpy, since the byte buffer gives no alignment for words. Flags and the zero word end at
      // byte 20, the id at 24 and the up word at 28, which is where the two length tests come
      // from.
      memcpy(&flags, event + 12, 4);
      memcpy(&zero, event + 16, 4);
      if ((flags & HOSTNET_EVENT_LINK) == 0 || zero != 0 || n < 28) {
         continue;
      }
      memcpy(&id, event + 20, 4);
      memcpy(&upWord, event + 24, 4);
      NetBackend_OnLinkEvent(adapter, id, upWord != 0);
   }
}

// The timed half of the debounce machine: the hold states 0 to 3 move on to 4 to 7, and the
// waiting states 6 and 7 become the announced changes 1 and 0. States 4 and 5 have nothing to wait
// for.
void
NetBackend_LinkTimer(void *data)
{
   EthernetAdapter *adapter = static_cast<EthernetAdapter *>(data);
   NetHostState *st = StateOf(adapter);
   if (st == nullptr) {
      return;
   }
   st->timerArmed = false;
   if (st->checkpointBusy) {
      /* The quiet period holds the link still: the step runs at phase 6. */
      st->timerPending = true;
      return;
   }
   int before = st->linkState;
   switch (st->linkState) {
   case 0: st->linkState = 4; break;
   case 1: st->linkState = 5; break;
   // The up report came during the hold time after going down. That hold is over, but the link
   // must still last through delay 2 before it is announced.
   case 2: st->linkState = 6; ArmTimer(adapter, 2); break;
   case 3: st->linkState = 7; ArmTimer(adapter, 4); break;
   case 6: st->linkState = 1; ArmTimer(adapter, 3); break;
   case 7: st->linkState = 0; ArmTimer(adapter, 1); break;
   default: break;
   }
   AfterTransition(adapter, before);
}

// Phase 1 quiets the adapter and phase 6 wakes it; another phase answers phase - 6 before the
// state is looked at, so 3 gives -3. Phase 1 answers 1 if the event watch could not be removed,
// though the quiet period begins all the same.
int
NetBackend_CheckpointPhase(EthernetAdapter *adapter, int32_t phase)
{
   NetHostState *st = StateOf(adapter);
   if (phase != 1 && phase != 6) {
      return phase - 6;
   }
   if (st == nullptr || !st->connected) {
      return 0;
   }
   if (phase == 1) {
      NetBackend_SetReceiveNotify(adapter, false);
      bool removed = SetPortEvents(adapter, false);
      st->checkpointBusy = true;
      return removed ? 0 : 1;
   }
   SetPortEvents(adapter, true);
   NetBackend_SetReceiveNotify(adapter, (st->linkState & 1) != 0);
   // Must be cleared before the late step runs, or NetBackend_LinkTimer would just set
   // timerPending again. The notifications are restored first, so that step can still turn them
   // off if it takes the link down.
   st->checkpointBusy = false;
   if (st->timerPending) {
      st->timerPending = false;
      NetBackend_LinkTimer(adapter);
   }
   return 0;
}

int
NetHost_LinkState(const EthernetAdapter *adapter)
{
   NetHostState *st = StateOf(adapter);
   return st != nullptr ? st->linkState : -1;
}

NetHostCounters
NetHost_GetCounters(const EthernetAdapter *adapter)
{
   NetHostState *st = StateOf(adapter);
   return st != nullptr ? st->counters : NetHostCounters{};
}

// The state keeps ownership of the port; the pointer is good until the adapter is closed.
HostNetPort *
NetHost_Port(const EthernetAdapter *adapter)
{
   NetHostState *st = StateOf(adapter);
   return st != nullptr ? st->port : nullptr;
}

// Opens an adapter for replay with no live connection: connected stays false and no callbacks are
// registered. Unlike NetHost_Open it reads just one host option.
bool
NetReplay_Open(EthernetAdapter *adapter, void *deviceData)
{
   (void)deviceData;
   if (!Monitor_IsReplaying()) {
      return false;
   }
   uint32_t kind = 0;
   char name[NETHOST_NAME_MAX] = "";
   if (!ReadConnection(adapter, 0x02 | 0x04 | 0x08 | 0x10 | 0x20 | 0x40, &kind, name)) {
      return false;
   }
   NetHostState *st = new NetHostState();
   st->kind = kind;
   st->networkName = LastComponent(name);
   adapter->backendState = st;
   adapter->hostOptions[0] = !Config_GetBool(false, NETHOST_SETTING_NO_ACCEPT_ALL,
                                             adapter->number);
   // Other kinds leave port null, as no network is opened for them.
   if ((kind & ETH_KIND_HOSTONLY) != 0) {
      /* The attach step holds the host network's port for the replay's life; no frame uses it. */
      st->port = HostNet_CreatePort();
      if (!HostNet_OpenNetwork(st->port, NameOf(st)) || !HostNet_Attach(st->port)) {
         Msg_Append(NETHOST_MSG_ATTACH, adapter->number, NameOf(st));
         FreeState(adapter);
         return false;
      }
   }
   adapter->portStatus.connected = true;
   return true;
}

int
NetReplay_SetMac(EthernetAdapter *, const uint8_t *)
{
   return NETHOST_REPLAY_NO_MAC;
}

// No Disconnect is needed, since a replay adapter has no registration, timer or notification to
// remove.
void
NetReplay_Close(EthernetAdapter *adapter)
{
   adapter->portStatus.connected = false;
   FreeState(adapter);
}
