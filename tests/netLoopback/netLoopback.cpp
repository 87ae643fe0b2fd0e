/*
 * netLoopback.cpp --
 *
 *    The loopback network back end of the adapter tests (netLoopback.h)
 *    and its pcap recording.
 */
#include "netLoopback.h"

#include <algorithm>
#include <cstring>

#include "qor/ethernet/netBackend.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

// The operations are static and receive only the adapter, so they find their instance here. It is
// null while no loopback lives, and each operation checks for that.
NetLoopback *NetLoopback::current_;

namespace {

// Writes the low byte first whatever the host's byte order: 0xa1b2c3d4 becomes d4 c3 b2 a1.
void
Put32(std::vector<uint8_t> &out, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      out.push_back((uint8_t)(v >> (8 * i)));
   }
}

// Low byte first as well, so 2 becomes 02 00.
void
Put16(std::vector<uint8_t> &out, uint16_t v)
{
   out.push_back((uint8_t)v);
   out.push_back((uint8_t)(v >> 8));
}

/* The classic pcap file header: version 2.4, snap length 65535, Ethernet. */
std::vector<uint8_t>
PcapHeader()
{
   // The fields add up to 24 bytes: five of four bytes and two of two.
   std::vector<uint8_t> h;
   Put32(h, 0xa1b2c3d4);
   Put16(h, 2);
   Put16(h, 4);
   Put32(h, 0);
   Put32(h, 0);
   Put32(h, 65535);
   Put32(h, 1);
   return h;
}

std::vector<uint8_t>
PcapRecord(const uint8_t *data, size_t length)
{
   // Sixteen bytes of header, then the frame, so a 60-byte frame takes 76. Both lengths are equal
   // because frames are never cut. The zero time stamps keep the output reproducible, which lets a
   // test compare it byte for byte.
   std::vector<uint8_t> r;
   Put32(r, 0);
   Put32(r, 0);
   Put32(r, (uint32_t)length);
   Put32(r, (uint32_t)length);
   r.insert(r.end(), data, data + length);
   return r;
}

}  // namespace

NetLoopbackVmdb::NetLoopbackVmdb(const std::string &qorPath)
{
   VmdbReq_InstallLinkOps();
   ok_ = VmVmdb_Init("", qorPath.c_str());
}

NetLoopbackVmdb::~NetLoopbackVmdb()
{
   // Shut down only what was started; after a failed VmVmdb_Init there is nothing to undo.
   if (ok_) {
      VmVmdb_Shutdown();
   }
}

NetLoopback::NetLoopback(const std::string &pcapPath) : pcapPath_(pcapPath)
{
   backend_.probe = Probe;
   backend_.release = Release;
   backend_.setRxMode = SetRxMode;
   backend_.setMac = SetMac;
   backend_.setMulticast = SetMulticast;
   backend_.transmit = Transmit;
   backend_.receive = Receive;
   backend_.op3 = Control;
   if (!pcapPath_.empty()) {
      // If the file cannot be opened, pcap_ stays null and the loopback works without recording.
      pcap_ = fopen(pcapPath_.c_str(), "wb");
      if (pcap_ != nullptr) {
         std::vector<uint8_t> h = PcapHeader();
         fwrite(h.data(), 1, h.size(), pcap_);
      }
   }
   // Set before registering, because Probe refuses every adapter while current_ is null.
   current_ = this;
   Ethernet_RegisterBackend(&backend_);
}

NetLoopback::~NetLoopback()
{
   // Unregistered first, so that a callback made during this call still finds the instance and its
   // ports.
   Ethernet_UnregisterBackend(&backend_);
   if (current_ == this) {
      current_ = nullptr;
   }
   if (pcap_ != nullptr) {
      fclose(pcap_);
   }
}

void
NetLoopback::SetHasControl(bool yes)
{
   // Edits the table whose address the constructor registered; the other operations stay as they
   // are.
   backend_.op3 = yes ? Control : nullptr;
}

void
NetLoopback::SetLink(EthernetAdapter *adapter, bool up)
{
   Port *p = PortOf(adapter);
   if (p != nullptr) {
      // Stored before the signal, so a link query made in response already gets the new state.
      p->link = up;
      NetBackend_SignalLinkChange(adapter);
   }
}

bool
NetLoopback::Inject(EthernetAdapter *adapter, const Frame &frame)
{
   Port *p = PortOf(adapter);
   if (p == nullptr) {
      return false;
   }
   // Queued before the signal, so a receive made in response finds the frame.
   p->rxQueue.push_back(frame);
   NetBackend_SignalReceive(adapter);
   return true;
}

NetLoopback::Port *
NetLoopback::PortOf(const EthernetAdapter *adapter)
{
   auto it = ports_.find(adapter);
   // Elements of a std::map do not move, so the pointer stays good while other adapters come and
   // go, until this adapter is released.
   return it != ports_.end() ? &it->second : nullptr;
}

EthernetAdapter *
NetLoopback::FirstAdapter() const
{
   // The map is sorted by address; order_ keeps the sequence of attachment.
   return order_.empty() ? nullptr : order_.front();
}

std::vector<uint8_t>
NetLoopback::PcapBytes()
{
   std::vector<uint8_t> bytes;
   if (pcap_ == nullptr) {
      return bytes;
   }
   // The file is read through a second handle, which would miss whatever is still in the buffer of
   // pcap_.
   fflush(pcap_);
   FILE *f = fopen(pcapPath_.c_str(), "rb");
   if (f == nullptr) {
      return bytes;
   }
   uint8_t chunk[4096];
   size_t n;
   while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
      bytes.insert(bytes.end(), chunk, chunk + n);
   }
   fclose(f);
   return bytes;
}

std::vector<uint8_t>
NetLoopback::PcapOf(const std::vector<Frame> &frames)
{
   std::vector<uint8_t> bytes = PcapHeader();
   for (const Frame &f : frames) {
      std::vector<uint8_t> r = PcapRecord(f.data(), f.size());
      bytes.insert(bytes.end(), r.begin(), r.end());
   }
   return bytes;
}

void
NetLoopback::Record(const uint8_t *data, size_t length)
{
   if (pcap_ != nullptr) {
      std::vector<uint8_t> r = PcapRecord(data, length);
      fwrite(r.data(), 1, r.size(), pcap_);
   }
}

bool
NetLoopback::Probe(EthernetAdapter *adapter, void *data)
{
   NetLoopback *self = current_;
   if (self == nullptr || !self->accept_) {
      return false;
   }
   self->claims_++;
   // A new Port replaces any earlier one, so an adapter that connects again starts with the link
   // up and empty queues.
   self->ports_[adapter] = Port{};
   self->ports_[adapter].parameters = data;
   self->order_.push_back(adapter);
   return true;
}

void
NetLoopback::Release(EthernetAdapter *adapter)
{
   NetLoopback *self = current_;
   if (self == nullptr) {
      return;
   }
   // Counted even for an adapter without a port, whereas claims_ counts only accepted connects.
   self->releases_++;
   self->ports_.erase(adapter);
   self->order_.erase(std::remove(self->order_.begin(), self->order_.end(), adapter),
                      self->order_.end());
}

void
NetLoopback::SetRxMode(EthernetAdapter *adapter, uint32_t mode)
{
   if (current_ != nullptr && current_->PortOf(adapter) != nullptr) {
      current_->PortOf(adapter)->rxMode = mode;
   }
}

int
NetLoopback::SetMac(EthernetAdapter *adapter, const uint8_t mac[6])
{
   if (current_ != nullptr && current_->PortOf(adapter) != nullptr) {
      memcpy(current_->PortOf(adapter)->mac, mac, 6);
   }
   // Reports success even for an adapter that is not attached; the address is then just not kept.
   return 0;
}

void
NetLoopback::SetMulticast(EthernetAdapter *adapter, const uint32_t filter[2])
{
   if (current_ != nullptr && current_->PortOf(adapter) != nullptr) {
      memcpy(current_->PortOf(adapter)->multicast, filter, 8);
   }
}

int
NetLoopback::Transmit(EthernetAdapter *adapter, EthernetFrame *frame)
{
   NetLoopback *self = current_;
   Port *p = self != nullptr ? self->PortOf(adapter) : nullptr;
   if (p == nullptr) {
      return -3;
   }
   Frame f(frame->data, frame->data + frame->length);
   self->Record(frame->data, frame->length);
   p->sent.push_back(f);
   if (self->echo_) {
      // An echoed frame enters the recording twice, here when sent and again when Receive hands it
      // out.
      p->rxQueue.push_back(f);
      NetBackend_SignalReceive(adapter);
   }
   return (int)frame->length;
}

int
NetLoopback::Receive(EthernetAdapter *adapter, EthernetFrame *frame)
{
   NetLoopback *self = current_;
   Port *p = self != nullptr ? self->PortOf(adapter) : nullptr;
   if (p == nullptr || p->rxQueue.empty()) {
      return -3;
   }
   Frame f = std::move(p->rxQueue.front());
   p->rxQueue.pop_front();
   // On entry frame->length is the room in the buffer. An oversized frame has already left the
   // queue, so it is lost, and it is not recorded.
   if (f.size() > frame->length) {
      return 0;   // does not fit: dropped
   }
   // An empty vector may have a null data pointer, which memcpy must not be given.
   if (!f.empty()) {
      memcpy(frame->data, f.data(), f.size());
   }
   self->Record(f.data(), f.size());
   return (int)f.size();
}

int
NetLoopback::Control(EthernetAdapter *adapter, void *arg)
{
   NetLoopback *self = current_;
   Port *p = self != nullptr ? self->PortOf(adapter) : nullptr;
   const NetBackendControl *ctl = static_cast<const NetBackendControl *>(arg);
   if (p == nullptr || ctl == nullptr) {
      return -1;
   }
   switch (ctl->code) {
   case NETBACKEND_CTL_LINK:
      return p->link ? 1 : 0;
   case NETBACKEND_CTL_STATE:
      p->steps.push_back(ctl->value);
      return 0;
   case NETBACKEND_CTL_COALESCE:
      return self->coalesce_ ? 1 : 0;
   case NETBACKEND_CTL_POLLING:
      // Polling goes on only when it is both requested and accepted, and the answer is the
      // resulting state. A value of 0 always turns it off.
      p->polling = ctl->value != 0 && self->acceptPolling_;
      return p->polling ? 1 : 0;
   default:
      return -1;
   }
}
