/*
 * netBackend.cpp --
 *
 *    The network back-end interface of the adapters over the Ethernet host
 *    layer: open, connect and disconnect, the filter, address and hash
 *    forwarding, frames gathered from guest memory or host buffers into
 *    one contiguous frame for the layer, receive into a guest buffer, the
 *    back end's control operation and the callbacks back ends raise.
 */
#include "qor/ethernet/netBackend.h"

#include <cstring>
#include <vector>

#include "log/log.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/ethernet/ethernetConsts.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"
#include "sync/userlock.h"

namespace {

/* Runs one of the adapter's callbacks under its lock. */
void
RunCallback(NetBackend *nb, void (*fn)(void *))
{
   // The signal functions pass a null fn when no record or no callback is set; both cases end
   // here, before the lock is taken.
   if (nb == nullptr || fn == nullptr) {
      return;
   }
   // The lock pointer is kept in a local, so the lock taken is the one released even if the
   // callback replaces the callback set.
   UserRecMutex *lock = nb->callbacks.lock;
   if (lock != nullptr) {
      UserRecMutex_Lock(lock);
   }
   fn(nb->callbacks.context);
   if (lock != nullptr) {
      UserRecMutex_Unlock(lock);
   }
}

/* The back end's control operation; ETH_NO_BACKEND when it has none. */
int
NetBackend_Control(NetBackend *nb, uint32_t code, int32_t value)
{
   // The argument lives on this stack frame, so it is valid only while the operation runs.
   NetBackendControl ctl{code, value};
   return Ethernet_Op3(&nb->adapter, &ctl);
}

/* Appends the bytes of one entry; false when it cannot be read or the frame grows too large. */
bool
GatherEntry(uint16_t kind, const NetFrameEntry &e, std::vector<uint8_t> &out)
{
   // An empty entry adds nothing, and its address or host pointer is not looked at.
   if (e.length == 0) {
      return true;
   }
   // Checked before the append, so a frame of exactly 65536 bytes passes: with 65000 gathered, 536
   // more fit and 537 are refused.
   if (out.size() + e.length > NETFRAME_MAX_BYTES) {
      return false;
   }
   if (kind == NETFRAME_HOST) {
      if (e.host == nullptr) {
         return false;
      }
      const uint8_t *p = static_cast<const uint8_t *>(e.host);
      out.insert(out.end(), p, p + e.length);
      return true;
   }
   GuestMemMapping *handle = nullptr;
   // The address goes over as its low and high halves: 0x123456789 becomes 0x23456789 and 0x1.
   void *p = GuestMem_Map((uint32_t)e.guestAddress, (uint32_t)(e.guestAddress >> 32), e.length,
                          0, GUESTMEM_ACCESS_READ, &handle);
   if (GuestMem_MapFailed(p)) {
      return false;
   }
   const uint8_t *bytes = static_cast<const uint8_t *>(p);
   out.insert(out.end(), bytes, bytes + e.length);
   GuestMem_Unmap(&handle);
   return true;
}

/* Receives into host bytes of the given capacity; the layer's result, padded. */
int
ReceiveInto(NetBackend *nb, uint8_t *buffer, uint32_t capacity)
{
   EthernetFrame frame{buffer, capacity};
   int r = Ethernet_Receive(&nb->adapter, &frame);
   if (r > (int)capacity) {
      /* A back end must not report more than the buffer holds. */
      Log_Message("NETBACKEND: %s: the back end reported %d bytes for a %u-byte buffer.\n",
                  nb->adapter.name, r, capacity);
      // The count is replaced, not trimmed, so no caller gets a length past the end of its buffer.
      r = NETBACKEND_DROP;
   }
   // A 42-byte frame gets 22 zero bytes at offsets 42 to 63 and is reported as 64. In a 50-byte
   // buffer the padding has no room, so the result is 0, the "did not fit" answer. Zero and
   // negative results pass through unchanged.
   if (r > 0 && r < NETFRAME_MIN_RECEIVE) {
      if (capacity < NETFRAME_MIN_RECEIVE) {
         return 0;
      }
      memset(buffer + r, 0, NETFRAME_MIN_RECEIVE - r);
      r = NETFRAME_MIN_RECEIVE;
   }
   return r;
}

}  // namespace

bool
NetBackend_Open(NetBackend *nb, int32_t n, const NetBackendCallbacks *callbacks, uint8_t mac[6])
{
   nb->callbacks = callbacks != nullptr ? *callbacks : NetBackendCallbacks{};
   // The state is cleared before the layer starts, so a failed open leaves a closed record that
   // later calls turn away.
   nb->open = false;
   nb->connected = false;
   nb->polling = false;
   nb->rxPending = false;
   EthernetHostDesc host{};
   host.lock = nb->callbacks.lock;
   // NetBackend_FromAdapter reads this pointer back to get from the layer's adapter to the record.
   host.data = nb;
   if (!Ethernet_Init(&nb->adapter, n, &host, mac)) {
      Log_Message("NETBACKEND: ethernet%d: the adapter could not be opened.\n", n);
      return false;
   }
   nb->open = true;
   return true;
}

void
NetBackend_SetCallbacks(NetBackend *nb, const NetBackendCallbacks *callbacks)
{
   nb->callbacks = callbacks != nullptr ? *callbacks : NetBackendCallbacks{};
   // The layer's host descriptor holds its own copy of the lock pointer, which must change
   // together with the callback set.
   nb->adapter.host.lock = nb->callbacks.lock;
}

bool
NetBackend_Connect(NetBackend *nb, void *parameters)
{
   if (!nb->open) {
      return false;
   }
   // Connecting again succeeds without a second claim, and the new parameters are not used.
   if (nb->connected) {
      return true;
   }
   nb->connected = Ethernet_ClaimBackend(&nb->adapter, parameters);
   return nb->connected;
}

void
NetBackend_Disconnect(NetBackend *nb, int zero)
{
   (void)zero;
   if (!nb->connected) {
      return;
   }
   // Polling must stop while the record still counts as connected, because NetBackend_SetPolling
   // sends its request only then.
   if (nb->polling) {
      (void)NetBackend_SetPolling(nb, false);
   }
   Ethernet_ReleaseBackend(&nb->adapter, false);
   nb->connected = false;
   nb->rxPending = false;
}

bool
NetBackend_IsConnected(const NetBackend *nb)
{
   return nb->connected;
}

void
NetBackend_Destroy(NetBackend *nb)
{
   if (!nb->open) {
      return;
   }
   // The back end is released before the adapter it is attached to is destroyed.
   NetBackend_Disconnect(nb, 0);
   Ethernet_Destroy(&nb->adapter);
   nb->open = false;
}

bool
NetBackend_GetConfiguredMac(int32_t n, uint8_t mac[6])
{
   return Ethernet_GetConfiguredMac(n, mac);
}

void
NetBackend_SetFilter(NetBackend *nb, uint32_t flags)
{
   STATS_NESTED_SCOPE(STATS_SET_NET_FILTER);
   /* The filter flags are the layer's receive-mode bits. */
   if (nb->open) {
      Ethernet_SetRxMode(&nb->adapter, flags);
   }
}

int
NetBackend_SetMac(NetBackend *nb, const uint8_t mac[6])
{
   return nb->open ? Ethernet_SetMac(&nb->adapter, mac) : 0;
}

void
NetBackend_SetMulticast(NetBackend *nb, const uint8_t filter[8])
{
   if (!nb->open) {
      return;
   }
   uint32_t words[2];
   for (int w = 0; w < 2; w++) {
      // Byte 0 lands in the lowest bits whatever the host's byte order: 01 02 03 04 gives
      // 0x04030201. Bytes 4 to 7 form the second word.
      words[w] = (uint32_t)filter[4 * w] | (uint32_t)filter[4 * w + 1] << 8 |
                 (uint32_t)filter[4 * w + 2] << 16 | (uint32_t)filter[4 * w + 3] << 24;
   }
   Ethernet_SetMulticast(&nb->adapter, words);
}

// Tries the ways that need no copy first: a single host buffer, then the entry list, then a single
// mapped guest segment. Gathering into a vector is the last resort.
int
NetBackend_Transmit(NetBackend *nb, const NetFrame *frame)
{
   STATS_NESTED_SCOPE(STATS_SET_NET_TRANSMIT);
   if (!nb->connected) {
      return NETBACKEND_NOTHING;
   }
   if ((frame->kind != NETFRAME_GUEST && frame->kind != NETFRAME_HOST) || frame->count == 0 ||
       frame->count > NETFRAME_MAX_ENTRIES) {
      return NETBACKEND_BAD_FRAME;
   }
   if (frame->kind == NETFRAME_HOST && frame->count == 1 && frame->entries[0].host != nullptr) {
      EthernetFrame one{static_cast<uint8_t *>(frame->entries[0].host),
                        frame->entries[0].length};
      return Ethernet_Transmit(&nb->adapter, &one);
   }
   /* A back end that takes segment lists reads them in place. */
   uint64_t total = 0;
   // The sum is 64 bits wide, so 64 entries of the largest 32-bit length cannot wrap it past the
   // limit check. Null host buffers are refused here, before a back end could be handed the list.
   for (uint16_t i = 0; i < frame->count; i++) {
      total += frame->entries[i].length;
      if (frame->kind == NETFRAME_HOST && frame->entries[i].host == nullptr &&
          frame->entries[i].length != 0) {
         return NETBACKEND_BAD_FRAME;
      }
   }
   if (total > NETFRAME_MAX_BYTES) {
      return NETBACKEND_BAD_FRAME;
   }
   int listed = Ethernet_TransmitList(&nb->adapter, const_cast<NetFrame *>(frame), total);
   // Any other result, a failure included, is final; the frame is not tried a second way.
   if (listed != ETH_NO_LIST) {
      return listed;
   }
   /* One guest segment goes out of its mapping, unless a filter could write to the frame. */
   if (frame->kind == NETFRAME_GUEST && frame->count == 1 && frame->entries[0].length != 0 &&
       nb->adapter.txFilters == nullptr) {
      const NetFrameEntry &e = frame->entries[0];
      GuestMemMapping *handle = nullptr;
      void *p = GuestMem_Map((uint32_t)e.guestAddress, (uint32_t)(e.guestAddress >> 32), e.length,
                             0, GUESTMEM_ACCESS_READ, &handle);
      if (GuestMem_MapFailed(p)) {
         return NETBACKEND_BAD_FRAME;
      }
      EthernetFrame one{static_cast<uint8_t *>(p), e.length};
      int r = Ethernet_Transmit(&nb->adapter, &one);
      // The mapping must last until the transmit call returns, since the frame points straight
      // into it.
      GuestMem_Unmap(&handle);
      return r;
   }
   std::vector<uint8_t> bytes;
   for (uint16_t i = 0; i < frame->count; i++) {
      // A bad entry ends the call before anything is sent, so no partial frame goes out.
      if (!GatherEntry(frame->kind, frame->entries[i], bytes)) {
         return NETBACKEND_BAD_FRAME;
      }
   }
   EthernetFrame whole{bytes.data(), bytes.size()};
   return Ethernet_Transmit(&nb->adapter, &whole);
}

int
NetBackend_Receive(NetBackend *nb, const NetFrame *request)
{
   STATS_NESTED_SCOPE(STATS_SET_NET_RECEIVE);
   if (!nb->connected) {
      nb->rxPending = false;
      return NETBACKEND_NOTHING;
   }
   if (request->count != 1 || request->entries[0].length == 0) {
      return NETBACKEND_BAD_FRAME;
   }
   const NetFrameEntry &e = request->entries[0];
   int r;
   if (request->kind == NETFRAME_HOST) {
      if (e.host == nullptr) {
         return NETBACKEND_BAD_FRAME;
      }
      r = ReceiveInto(nb, static_cast<uint8_t *>(e.host), e.length);
   } else if (request->kind == NETFRAME_GUEST) {
      GuestMemMapping *handle = nullptr;
      void *p = GuestMem_Map((uint32_t)e.guestAddress, (uint32_t)(e.guestAddress >> 32),
                             e.length, 0, GUESTMEM_ACCESS_WRITE, &handle);
      if (GuestMem_MapFailed(p)) {
         return NETBACKEND_BAD_FRAME;
      }
      r = ReceiveInto(nb, static_cast<uint8_t *>(p), e.length);
      // Unmapped only after ReceiveInto, which writes the zero padding through the same mapping.
      GuestMem_Unmap(&handle);
   } else {
      return NETBACKEND_BAD_FRAME;
   }
   // Other results leave the flag set, so the adapter keeps asking until the back end says nothing
   // is left.
   if (r == NETBACKEND_NOTHING || r == NETBACKEND_NOT_NOW) {
      nb->rxPending = false;
   }
   return r;
}

void
NetBackend_DropPending(NetBackend *nb)
{
   if (nb->connected) {
      /* Bounded: a back end that keeps producing cannot hold the caller here. */
      std::vector<uint8_t> scratch(NETFRAME_MAX_BYTES);
      for (int i = 0; i < 4096; i++) {
         EthernetFrame frame{scratch.data(), scratch.size()};
         // Zero and positive results each count as a frame taken and the loop goes on; a negative
         // one ends it.
         if (Ethernet_Receive(&nb->adapter, &frame) < 0) {
            break;
         }
      }
   }
   nb->rxPending = false;
}

bool
NetBackend_RxPending(const NetBackend *nb)
{
   return nb->rxPending;
}

void
NetBackend_StateChange(NetBackend *nb, int32_t step)
{
   if (nb->connected) {
      (void)NetBackend_Control(nb, NETBACKEND_CTL_STATE, step);
   }
}

uint32_t
NetBackend_CanCoalesce(NetBackend *nb)
{
   if (!nb->connected) {
      return 0;
   }
   int r = NetBackend_Control(nb, NETBACKEND_CTL_COALESCE, 0);
   // A negative answer, such as ETH_NO_BACKEND from a back end without the operation, counts as
   // permission; other answers pass through whole.
   return r < 0 ? 1u : (uint32_t)r;
}

bool
NetBackend_SetPolling(NetBackend *nb, bool on)
{
   STATS_NESTED_SCOPE(STATS_SET_NET_POLLING);
   bool polling = false;
   if (nb->connected) {
      // The request stands left of the && so that it is also sent when turning polling off. The
      // result is then false whatever the answer, and a back end that answers -3 leaves polling
      // off.
      polling = NetBackend_Control(nb, NETBACKEND_CTL_POLLING, on ? 1 : 0) == 1 && on;
   }
   nb->polling = polling;
   return polling;
}

bool
NetBackend_LinkUp(NetBackend *nb)
{
   // Without the layer check, a lost back end would answer ETH_NO_BACKEND below, which is nonzero
   // and would read as link up.
   if (!nb->connected || !Ethernet_HasBackend(&nb->adapter)) {
      return false;
   }
   int r = NetBackend_Control(nb, NETBACKEND_CTL_LINK, 0);
   return r != 0;   /* no query (ETH_NO_BACKEND) or a positive answer: up */
}

NetBackend *
NetBackend_FromAdapter(EthernetAdapter *adapter)
{
   return adapter != nullptr ? static_cast<NetBackend *>(adapter->host.data) : nullptr;
}

void
NetBackend_SignalReceive(EthernetAdapter *adapter)
{
   STATS_NESTED_SCOPE(STATS_SET_NET_DELIVER);
   NetBackend *nb = NetBackend_FromAdapter(adapter);
   if (nb == nullptr) {
      return;
   }
   // Set before the callback so that receivePossible already sees it, and set even when no
   // callback is installed. It is written outside the lock, which is why it is atomic.
   nb->rxPending = true;
   RunCallback(nb, nb->callbacks.receivePossible);
}

void
NetBackend_SignalLinkChange(EthernetAdapter *adapter)
{
   NetBackend *nb = NetBackend_FromAdapter(adapter);
   // The record is tested here because its callback is read before RunCallback can make its own
   // null check.
   RunCallback(nb, nb != nullptr ? nb->callbacks.linkChanged : nullptr);
}

void
NetBackend_SignalNotify(EthernetAdapter *adapter)
{
   NetBackend *nb = NetBackend_FromAdapter(adapter);
   RunCallback(nb, nb != nullptr ? nb->callbacks.notify : nullptr);
}

void
NetBackend_SignalTransmit(EthernetAdapter *adapter)
{
   NetBackend *nb = NetBackend_FromAdapter(adapter);
   // An adapter without transmitPossible passes null here, and RunCallback returns without taking
   // the lock.
   RunCallback(nb, nb != nullptr ? nb->callbacks.transmitPossible : nullptr);
}
