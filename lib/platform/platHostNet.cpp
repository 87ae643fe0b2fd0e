/*
 * platHostNet.cpp --
 *
 *    The host's virtual network on this host: a TAP interface, or a
 *    SOCK_SEQPACKET socket under the machine root (platHostNet.h). A port
 *    reads one frame ahead into its own buffer, so a frame too long for the
 *    caller's buffer stays queued, and the socket form can take link events
 *    out of the packet stream in between.
 */
#include "platform/platHostNet.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/platEvent.h"
#include "platform/platRoot.h"

namespace {

// Carries Ethernet frames and link events between a caller and a virtual network, reached through
// a Unix packet socket or a kernel TAP interface. HostNet_OpenNetwork picks the form by whether
// the socket's path exists, and the form then steers sending, receiving and events. In the socket
// form one stream carries frames, events and the network type, each behind a one-byte tag, so
// whichever call reads first sorts packets into the port's queues for the others. In the TAP form
// frames come from the TAP descriptor and link changes from a netlink socket. The port's state is
// shared without a lock.
constexpr const char *kTunDevice = "/dev/net/tun";
constexpr const char *kNetworkDir = "networks";
// Used up in steps of 100 ms, so HostNet_QueryType polls at most fifty times.
constexpr int kTypeWaitMs = 5000;   /* bound on waiting for a socket network's type */
// Applies to the socket form. At the limit a frame is still taken off the socket and then
// discarded, so events and type packets behind it can be reached.
constexpr size_t kMaxQueued = 512;  /* frames read ahead; more are dropped */

// TapFailed counts as open but carries no frames; it exists so that HostNet_QueryType can still
// report why there is no network.
enum class Form { Closed, Socket, Tap, TapFailed };

}  // namespace

// Owns its descriptors and event handles until HostNet_CloseNetwork. A descriptor of -1 and a
// handle of 0 mean that there is none.
struct HostNetPort {
   Form form = Form::Closed;
   int fd = -1;            /* socket or TAP queue */
   int netlink = -1;       /* TAP: carrier changes */
   PlatHandle frameEvent = 0;   /* set while frames wait (socket), or tied to the TAP queue */
   PlatHandle linkEvent = 0;    /* tied to the rtnetlink socket or the network's socket */
   int ifindex = 0;
   bool tapUp = false;
   // Goes up with each loss of link, and the next link-up carries the same number: down 1, up 1,
   // down 2, up 2.
   int32_t eventId = 0;
   uint32_t type = HOSTNET_TYPE_NONE;
   // Needed beside type because HOSTNET_TYPE_NONE is also a real answer, as after a failed TAP
   // open.
   bool typeKnown = false;
   uint32_t options = 0;
   uint32_t control = 0;
   bool registered = false;
   HostNetMacRecord mac{};
   std::deque<std::vector<uint8_t>> queuedFrames;   /* read ahead; bounded */
   std::deque<std::vector<uint8_t>> queuedEvents;
};

namespace {

// Accepts both kinds of separator, so "a\b/net0" gives "net0". A name that ends in a separator
// gives an empty string, which HostNet_OpenNetwork rejects.
std::string
LastComponent(const char *name)
{
   const char *p = name;
   for (const char *q = name; *q != '\0'; q++) {
      if (*q == '/' || *q == '\\') {
         p = q + 1;
      }
   }
   return p;
}

// Builds an event of fixed size with the flags at byte 12, the id at 20 and the link state at 24,
// in the host's byte order. All other bytes are zero.
void
MakeEvent(std::vector<uint8_t> &out, int32_t id, bool up)
{
   out.assign(HOSTNET_EVENT_SIZE, 0);
   uint32_t flags = HOSTNET_EVENT_LINK;
   uint32_t upWord = up ? 1 : 0;
   memcpy(out.data() + 12, &flags, 4);
   memcpy(out.data() + 20, &id, 4);
   memcpy(out.data() + 24, &upWord, 4);
}

// Makes the socket form's frame event match its queue, so it must run after each change to that
// queue. The TAP form is left alone because its event follows the descriptor.
void
SetFrameSignal(HostNetPort *port)
{
   if (port->form != Form::Socket || port->frameEvent == 0) {
      return;
   }
   if (port->queuedFrames.empty()) {
      PlatEvent_Reset(port->frameEvent);
   } else {
      PlatEvent_Set(port->frameEvent);
   }
}

/* A manual-reset event whose waits also end while fd is readable (fd -1: a plain event). */
PlatHandle
EventFor(int fd)
{
   PlatHandle h = PlatEvent_Create(true, false, nullptr);
   // A handle that could not be tied would never signal, so it is closed and the caller has only 0
   // to check for.
   if (h != 0 && fd >= 0 && !PlatEvent_TieFd(h, fd, POLLIN)) {
      PlatHandle_Close(h);
      return 0;
   }
   return h;
}

/* Socket form: takes every waiting packet out of the stream into the port's queues. */
void
PumpSocket(HostNetPort *port)
{
   for (;;) {
      // With MSG_TRUNC a peek into an empty buffer returns the packet's full length and leaves it
      // queued, so the vector below can be sized exactly.
      ssize_t len = recv(port->fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (len <= 0) {
         if (len == 0) {
            /* An empty packet, or the network went away: then its handle stops signalling. */
            uint8_t b;
            if (recv(port->fd, &b, 1, MSG_DONTWAIT) == 0 && port->linkEvent != 0) {
               // An empty packet and a closed peer both make recv return 0; the hangup flag tells
               // them apart.
               pollfd p{port->fd, POLLIN, 0};
               if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) {
                  // A closed socket stays readable, so a tie left in place would end every later
                  // wait at once.
                  PlatEvent_TieFd(port->linkEvent, -1, 0);
               }
            }
         }
         break;
      }
      std::vector<uint8_t> packet((size_t)len);
      ssize_t n = recv(port->fd, packet.data(), packet.size(), MSG_DONTWAIT);
      if (n <= 0) {
         break;
      }
      packet.resize((size_t)n);
      uint8_t tag = packet[0];
      packet.erase(packet.begin());
      // The packet is already off the socket here, so one with an unknown tag, a type packet under
      // 4 bytes or a frame over the limit is dropped.
      if (tag == HOSTNET_PKT_EVENT) {
         port->queuedEvents.push_back(std::move(packet));
      } else if (tag == HOSTNET_PKT_TYPE && packet.size() >= 4) {
         memcpy(&port->type, packet.data(), 4);
         port->typeKnown = true;
      } else if (tag == HOSTNET_PKT_FRAME && port->queuedFrames.size() < kMaxQueued) {
         port->queuedFrames.push_back(std::move(packet));
      }
   }
   // Done once after the loop, when the final state of the queue is known.
   SetFrameSignal(port);
}

/*
 * Socket form with nothing queued: a frame packet at the head of the
 * stream that fits goes straight into the caller's buffer (its length;
 * 0 when the head is anything else, which the pump then sorts out).
 */
int
ReceiveDirect(HostNetPort *port, void *buffer, size_t maximum)
{
   uint8_t tag = 0;
   // One peeked byte gives the tag, and MSG_TRUNC still returns the whole length. A result of 1515
   // means a frame of 1514 bytes, which fits a maximum of 1514.
   ssize_t len = recv(port->fd, &tag, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
   if (len < 2 || tag != HOSTNET_PKT_FRAME || (size_t)(len - 1) > maximum) {
      return 0;
   }
   // Splits the packet on arrival: the tag lands in its own byte and the frame in the caller's
   // buffer, without a copy in between.
   iovec iov[2] = {{&tag, 1}, {buffer, maximum}};
   msghdr msg{};
   msg.msg_iov = iov;
   msg.msg_iovlen = 2;
   ssize_t n = recvmsg(port->fd, &msg, MSG_DONTWAIT);
   return n < 2 ? 0 : (int)(n - 1);
}

// Address filter for the TAP form. It lets everything through while bit 0 of the record's flags is
// clear or promiscuous mode is set, and also passes frames too short to hold a destination
// address.
bool
Delivered(const HostNetPort *port, const uint8_t *frame, size_t length)
{
   if ((port->mac.flags & 1) == 0 || port->mac.promiscuous != 0 || length < 6) {
      return true;
   }
   // The lowest bit of the first destination byte marks a group address: it is set in 0xFF and
   // 0x33 but clear in 0x52.
   if ((frame[0] & 1) != 0) {   /* broadcast and multicast */
      return true;
   }
   return memcmp(frame, port->mac.mac, 6) == 0;
}

void
PumpTap(HostNetPort *port)
{
   /* One frame ahead: the rest stays in the kernel's queue, which keeps the handle readable. */
   uint8_t buffer[65536];
   // Frames that the filter refuses are read and dropped here, so the loop ends at the first
   // accepted frame or when the read yields nothing.
   while (port->queuedFrames.empty()) {
      ssize_t n = read(port->fd, buffer, sizeof buffer);
      if (n <= 0) {
         break;
      }
      if (Delivered(port, buffer, (size_t)n)) {
         port->queuedFrames.emplace_back(buffer, buffer + n);
      }
   }
}

/* TAP: the interface's carrier, read from rtnetlink messages; a change becomes an event. */
void
PumpNetlink(HostNetPort *port)
{
   // Aligned because the bytes are read in place as nlmsghdr structures.
   alignas(nlmsghdr) uint8_t buffer[16384];
   for (;;) {
      ssize_t n = recv(port->netlink, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
         return;
      }
      // One read can return several messages; NLMSG_NEXT lowers n by each message's size until
      // NLMSG_OK fails.
      for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, (size_t)n);
           h = NLMSG_NEXT(h, n)) {
         // The length check comes before the cast, so that a short message is never read as a full
         // ifinfomsg.
         if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            continue;
         }
         const ifinfomsg *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
         // The multicast group reports every interface on the host, not just this one.
         if (info->ifi_index != port->ifindex) {
            continue;
         }
         // The link counts as up only when the interface is enabled and its lower layer has a
         // carrier.
         bool up = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_LOWER_UP) != 0;
         // Link messages are also sent for other changes to the interface; without this test each
         // would become a repeated event.
         if (up == port->tapUp) {
            continue;
         }
         port->tapUp = up;
         if (!up) {
            port->eventId++;
         }
         std::vector<uint8_t> event;
         MakeEvent(event, port->eventId, up);
         port->queuedEvents.push_back(std::move(event));
      }
   }
}

/* Takes what waits on the port's queue; false when the port is closed. */
bool
Pump(HostNetPort *port)
{
   if (port->form == Form::Socket) {
      PumpSocket(port);
   } else if (port->form == Form::Tap) {
      PumpTap(port);
   } else {
      return false;
   }
   return true;
}

bool
OpenSocket(HostNetPort *port, const std::string &path)
{
   sockaddr_un addr{};
   addr.sun_family = AF_UNIX;
   // A path as long as sun_path is refused too, because the copy below includes the NUL.
   if (path.size() >= sizeof addr.sun_path) {
      errno = ENAMETOOLONG;
      return false;
   }
   memcpy(addr.sun_path, path.c_str(), path.size() + 1);
   int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0) {
      return false;
   }
   if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      // close may overwrite errno, and the caller should see why connect failed.
      int e = errno;
      close(fd);
      errno = e;
      return false;
   }
   port->frameEvent = EventFor(-1);
   // Link events arrive in the packet stream, so this handle follows the socket and wakes for any
   // packet. The frame event is a plain one that is set only once a call has pumped the socket and
   // queued a frame.
   port->linkEvent = EventFor(fd);
   if (port->frameEvent == 0 || port->linkEvent == 0) {
      close(fd);
      return false;
   }
   port->fd = fd;
   port->form = Form::Socket;
   return true;
}

void
OpenTap(HostNetPort *port, const std::string &name)
{
   // Set up as a failure first, with a known type, so each early return leaves a port that can
   // still be queried; the last lines replace this on success.
   port->form = Form::TapFailed;
   port->type = HOSTNET_TYPE_NONE;
   port->typeKnown = true;
   int fd = open(kTunDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      // These errors mean the device is missing. Others, such as a refused permission, keep
      // HOSTNET_TYPE_NONE.
      if (errno == ENOENT || errno == ENODEV || errno == ENXIO) {
         port->type = HOSTNET_TYPE_NO_DRIVER;
      }
      return;
   }
   ifreq ifr{};
   // IFF_NO_PI leaves out the kernel's packet header, so each read starts at the destination
   // address, where Delivered looks for it.
   ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
   // The structure is zeroed and the caller has checked that the name is shorter than IFNAMSIZ, so
   // it stays terminated.
   memcpy(ifr.ifr_name, name.c_str(), name.size());
   if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      close(fd);
      return;
   }
   int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
   if (nl >= 0) {
      sockaddr_nl sa{};
      sa.nl_family = AF_NETLINK;
      sa.nl_groups = RTMGRP_LINK;
      // Losing netlink is not fatal: frames still pass, but there are no link events and the link
      // handle is 0.
      if (bind(nl, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
         close(nl);
         nl = -1;
      }
   }
   int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   ifreq q{};
   // Taken from ifr and not from name, because TUNSETIFF writes back the name the interface really
   // got.
   memcpy(q.ifr_name, ifr.ifr_name, IFNAMSIZ);
   if (ctl >= 0 && ioctl(ctl, SIOCGIFINDEX, &q) == 0) {
      port->ifindex = q.ifr_ifindex;
   }
   ifreq f{};
   memcpy(f.ifr_name, ifr.ifr_name, IFNAMSIZ);
   if (ctl >= 0 && ioctl(ctl, SIOCGIFFLAGS, &f) == 0) {
      port->tapUp = (f.ifr_flags & IFF_UP) != 0 && (f.ifr_flags & IFF_LOWER_UP) != 0;
   }
   if (ctl >= 0) {
      close(ctl);
   }
   port->fd = fd;
   port->netlink = nl;
   port->frameEvent = EventFor(fd);
   port->linkEvent = nl >= 0 ? EventFor(nl) : 0;
   port->form = Form::Tap;
   port->type = HOSTNET_TYPE_TAP;
}

}  // namespace

HostNetPort *
HostNet_CreatePort(void)
{
   return new HostNetPort();
}

void
HostNet_FreePort(HostNetPort *port)
{
   if (port != nullptr) {
      HostNet_CloseNetwork(port);
      delete port;
   }
}

// Returns false for an empty or too long name, or when the socket's path exists but cannot be
// opened. A TAP that cannot be set up still returns true; HostNet_QueryType and HostNet_Attach
// reveal that case.
bool
HostNet_OpenNetwork(HostNetPort *port, const char *name)
{
   // Closing first allows a port to be reopened, and means that a failed open leaves the earlier
   // network closed.
   HostNet_CloseNetwork(port);
   std::string last = LastComponent(name != nullptr ? name : "");
   if (last.empty()) {
      errno = EINVAL;
      return false;
   }
   std::string relative = std::string(kNetworkDir) + "/" + last;
   char *path = PlatRoot_Path(relative.c_str());
   bool isSocket = false;
   if (path != nullptr) {
      // Existence alone decides: when the path is there but connecting fails, the TAP form is not
      // tried.
      isSocket = access(path, F_OK) == 0;
      if (isSocket && !OpenSocket(port, path)) {
         free(path);
         return false;
      }
      free(path);
   }
   if (!isSocket) {
      // IFNAMSIZ is 16 with the NUL, so 15 characters is the longest interface name.
      if (last.size() >= IFNAMSIZ) {
         errno = ENAMETOOLONG;
         return false;
      }
      OpenTap(port, last);
   }
   return true;
}

bool
HostNet_IsOpen(const HostNetPort *port)
{
   return port->form != Form::Closed;
}

// The TAP forms answer at once. The socket form reads until the type packet has come, and frames
// and events met on the way stay queued for later calls.
bool
HostNet_QueryType(HostNetPort *port, uint32_t *type)
{
   if (port->form == Form::Closed) {
      errno = EBADF;
      return false;
   }
   if (port->form == Form::Socket) {
      int waited = 0;
      while (!port->typeKnown) {
         PumpSocket(port);
         if (port->typeKnown) {
            break;
         }
         if (waited >= kTypeWaitMs) {
            errno = ETIMEDOUT;
            return false;
         }
         pollfd p{port->fd, POLLIN, 0};
         int r = poll(&p, 1, 100);
         if (r > 0 && (p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0) {
            errno = ECONNRESET;
            return false;
         }
         // Counts a full step even when poll returned early for a packet, so the limit is an upper
         // bound on the wait.
         waited += 100;
      }
   }
   *type = port->type;
   return true;
}

// May be called again on a closed port, since each handle and descriptor is reset once released.
// Options and control keep their values for the next open.
void
HostNet_CloseNetwork(HostNetPort *port)
{
   for (PlatHandle *h : {&port->frameEvent, &port->linkEvent}) {
      if (*h != 0) {
         // Untied before the descriptors are closed below, so an event never watches a number that
         // the system may hand out again.
         PlatEvent_TieFd(*h, -1, 0);
         PlatHandle_Close(*h);
         *h = 0;
      }
   }
   for (int *fd : {&port->fd, &port->netlink}) {
      if (*fd >= 0) {
         close(*fd);
         *fd = -1;
      }
   }
   port->form = Form::Closed;
   port->typeKnown = false;
   port->type = HOSTNET_TYPE_NONE;
   port->queuedFrames.clear();
   port->queuedEvents.clear();
   port->registered = false;
   port->mac = HostNetMacRecord{};
}

bool
HostNet_Attach(HostNetPort *port)
{
   return port->form == Form::Socket || port->form == Form::Tap;
}

bool
HostNet_SetOptions(HostNetPort *port, uint32_t options)
{
   if (port->form == Form::Closed) {
      return false;
   }
   port->options = options;
   return true;
}

uint32_t
HostNet_GetOptions(const HostNetPort *port)
{
   return port->options;
}

bool
HostNet_SetControl(HostNetPort *port, uint32_t value)
{
   port->control = value;
   return true;
}

// The port keeps ownership. The handle is 0 while no network is open and is no longer valid after
// HostNet_CloseNetwork.
PlatHandle
HostNet_FrameHandle(const HostNetPort *port)
{
   return port->frameEvent;
}

PlatHandle
HostNet_EventHandle(const HostNetPort *port)
{
   return port->linkEvent;
}

bool
HostNet_Register(HostNetPort *port, const HostNetParams *params)
{
   (void)params;
   if (port->form != Form::Socket && port->form != Form::Tap) {
      return false;
   }
   port->registered = true;
   return true;
}

void
HostNet_Unregister(HostNetPort *port)
{
   port->registered = false;
}

// Returns one event per call and 0 when none waits. An event longer than the buffer is cut to
// size, and its rest goes with it.
int
HostNet_ReadEvent(HostNetPort *port, uint8_t *buffer, size_t size)
{
   if (port->form == Form::Socket) {
      // Can queue frames as well, and then sets the frame event.
      PumpSocket(port);
   } else if (port->form == Form::Tap && port->netlink >= 0) {
      PumpNetlink(port);
   }
   if (port->queuedEvents.empty()) {
      return 0;
   }
   std::vector<uint8_t> event = std::move(port->queuedEvents.front());
   port->queuedEvents.pop_front();
   size_t n = event.size() < size ? event.size() : size;
   memcpy(buffer, event.data(), n);
   return (int)n;
}

// Never waits: a full queue gives -1 like any other failure. The result counts frame bytes only,
// without the tag.
int
HostNet_Send(HostNetPort *port, const void *data, size_t length)
{
   if (port->form == Form::Tap) {
      ssize_t n = write(port->fd, data, length);
      return n < 0 ? -1 : (int)n;
   }
   if (port->form != Form::Socket) {
      return -1;
   }
   uint8_t tag = HOSTNET_PKT_FRAME;
   // iovec has no const form; sendmsg only reads the data.
   iovec iov[2] = {{&tag, 1}, {const_cast<void *>(data), length}};
   msghdr msg{};
   msg.msg_iov = iov;
   msg.msg_iovlen = 2;
   // One call keeps tag and frame in a single packet, and MSG_NOSIGNAL turns a closed peer into an
   // error instead of SIGPIPE.
   ssize_t n = sendmsg(port->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
   return n < 1 ? -1 : (int)(n - 1);
}

// Gives the frame's length, -1 when no network carries frames, and 0 when none waits or the next
// one exceeds maximum. Such a frame stays at the front, so a call with a larger buffer can still
// get it.
int
HostNet_Receive(HostNetPort *port, void *buffer, size_t maximum)
{
   // Only with an empty queue, because a frame read directly would otherwise overtake older ones.
   if (port->form == Form::Socket && port->queuedFrames.empty()) {
      int direct = ReceiveDirect(port, buffer, maximum);
      if (direct > 0) {
         return direct;
      }
   }
   if (!Pump(port)) {
      return -1;
   }
   if (port->queuedFrames.empty() || port->queuedFrames.front().size() > maximum) {
      return 0;
   }
   std::vector<uint8_t> &front = port->queuedFrames.front();
   size_t n = front.size();
   memcpy(buffer, front.data(), n);
   // Ends the life of front, which is why the length was saved and the bytes copied first.
   port->queuedFrames.pop_front();
   SetFrameSignal(port);
   return (int)n;
}

// Reads ahead to find out, so it changes the queues; a frame found this way waits for
// HostNet_Receive.
bool
HostNet_HasFrame(HostNetPort *port)
{
   return Pump(port) && !port->queuedFrames.empty();
}

// In the socket form the record is sent to the network; in the TAP form it is only stored, for
// Delivered to use. report becomes true only when that send fails, so false with report unset
// means that there is no usable network.
bool
HostNet_SetMac(HostNetPort *port, const HostNetMacRecord *record, bool *report)
{
   *report = false;
   if (port->form == Form::Socket) {
      uint8_t packet[1 + sizeof(HostNetMacRecord)];
      packet[0] = HOSTNET_PKT_MAC;
      memcpy(packet + 1, record, sizeof *record);
      if (send(port->fd, packet, sizeof packet, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
         *report = true;
         return false;
      }
   } else if (port->form != Form::Tap) {
      return false;
   }
   // Reached only after a successful send, so a failed change leaves the earlier record in force.
   port->mac = *record;
   return true;
}
