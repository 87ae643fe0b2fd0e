/*
 * netFilter.cpp --
 *
 *    The adapters' packet filter (netFilter.h): compilation from a
 *    "filterRuleSet" subtree, the pending and active slots, the verdict
 *    over one frame read in place, and the drop logs by frame type.
 */
#include "qor/ethernet/netFilter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

/* An adapter's filters, side by side so that the check finds both at one address. */
struct Slot {
   std::atomic<NetFilter *> pending;
   NetFilter *active;   /* owned by the adapter's packet path */
};
Slot slots[NETFILTER_ADAPTERS];
std::atomic<bool> enabled{false};

void LogIpv4(const uint8_t *, size_t length) { Log_Message("NETFILTER: dropped an IPv4 packet of %zu bytes.\n", length); }
void LogArp(const uint8_t *, size_t length) { Log_Message("NETFILTER: dropped an ARP packet of %zu bytes.\n", length); }
void LogIpv6(const uint8_t *, size_t length) { Log_Message("NETFILTER: dropped an IPv6 packet of %zu bytes.\n", length); }
void
LogOther(uint16_t type, const uint8_t *, size_t length)
{
   Log_Message("NETFILTER: dropped a frame of type 0x%04x with %zu bytes.\n", type, length);
}

const NetFilterDropLogs kProcessLog = {LogIpv4, LogArp, LogIpv6, LogOther};
std::atomic<const NetFilterDropLogs *> dropLogs{&kProcessLog};
NetFilterDropLogs installedLogs;

uint16_t
Be16(const uint8_t *p)
{
   return (uint16_t)(p[0] << 8 | p[1]);
}

bool
ParseNumber(const std::string &text, unsigned long max, unsigned long *out)
{
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
   }
   errno = 0;
   unsigned long v = strtoul(text.c_str(), nullptr, 10);
   if (errno != 0 || v > max) {
      return false;
   }
   *out = v;
   return true;
}

std::string
Trim(const std::string &s)
{
   size_t b = s.find_first_not_of(" \t");
   size_t e = s.find_last_not_of(" \t");
   return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

/* Splits at commas; false when an item is empty (a text of spaces only is no item). */
bool
Items(const char *text, std::vector<std::string> *out)
{
   std::string all = Trim(text != nullptr ? text : "");
   if (all.empty()) {
      return true;
   }
   size_t start = 0;
   for (;;) {
      size_t comma = all.find(',', start);
      std::string item = Trim(all.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start));
      if (item.empty()) {
         return false;
      }
      out->push_back(item);
      if (comma == std::string::npos) {
         return true;
      }
      start = comma + 1;
   }
}

std::string
Text(VmdbCtx *ctx, const std::string &path)
{
   char *value = nullptr;
   if (Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value) < 0) {
      return "";
   }
   std::string out = value != nullptr ? value : "";
   free(value);
   return out;
}

/* A boolean value of the subtree: "1"/"true" on, "0"/"false"/unset off (the schema's default). */
bool
Flag(VmdbCtx *ctx, const std::string &path, bool fallback)
{
   std::string v = Text(ctx, path);
   if (v.empty()) {
      return fallback;
   }
   return v == "1" || strcasecmp(v.c_str(), "true") == 0;
}

/* Takes over a pending filter; the active one it replaces is freed. */
const NetFilter *
Current(int adapter)
{
   /* A load first: the exchange (a locked write) only when a filter waits. */
   NetFilter *next = slots[adapter].pending.load(std::memory_order_acquire) != nullptr
                        ? slots[adapter].pending.exchange(nullptr)
                        : nullptr;
   if (next != nullptr) {
      NetFilter_Free(slots[adapter].active);
      slots[adapter].active = next;
   }
   return slots[adapter].active;
}

bool
InRanges(const NetFilterPortRange *ranges, uint32_t count, uint16_t port)
{
   for (uint32_t i = 0; i < count; i++) {
      if (ranges[i].low <= port && port <= ranges[i].high) {
         return true;
      }
   }
   return false;
}

/* Appends ranges to the plan's array; their start. */
uint32_t
AddRanges(NetFilterPlan *plan, const std::vector<NetFilterPortRange> &ranges)
{
   uint32_t start = (uint32_t)plan->ranges.size();
   plan->ranges.insert(plan->ranges.end(), ranges.begin(), ranges.end());
   return start;
}

/* The step's form of one side's ranges: false when the slices must decide. */
bool
HeldRange(const std::vector<NetFilterPortRange> &ranges, uint32_t *low, uint32_t *span)
{
   bool held = ranges.empty() || (ranges.size() == 1 && ranges[0].low <= ranges[0].high);
   *low = held && !ranges.empty() ? ranges[0].low : 0;
   *span = held && !ranges.empty() ? (uint32_t)(ranges[0].high - ranges[0].low) : 0xFFFF;
   return held;
}

/* Sets a step's ranges of the local and remote ports (see NetFilterStep). */
void
HoldPorts(NetFilterStep *step, uint32_t localLow, uint32_t localSpan, uint32_t remoteLow,
          uint32_t remoteSpan)
{
   step->localLow = localLow << 16;
   step->localSpan = localSpan << 16 | 0xFFFF;
   step->remoteLow = remoteLow;
   step->remoteSpan = remoteSpan;
}

void
BuildPlan(NetFilter *filter)
{
   NetFilterPlan plan{};
   for (const NetFilterRule &rule : filter->rules) {
      size_t count = 0;
      const NetFilterAddress *set = NetFilter_GetAddressSet(filter, rule.addressSet, &count);
      NetFilterSlices slices{AddRanges(&plan, rule.localPorts), (uint32_t)rule.localPorts.size(),
                             AddRanges(&plan, rule.remotePorts),
                             (uint32_t)rule.remotePorts.size()};
      bool anyProtocol = rule.protocol == NETFILTER_ANY_PROTOCOL;
      uint32_t localLow, localSpan, remoteLow, remoteSpan;
      bool localHeld = HeldRange(rule.localPorts, &localLow, &localSpan);
      bool remoteHeld = HeldRange(rule.remotePorts, &remoteLow, &remoteSpan);
      uint8_t ports = !localHeld || !remoteHeld ? NETFILTER_PORTS_WIDE
                      : remoteLow != 0 || remoteSpan != 0xFFFF ? NETFILTER_PORTS_BOTH
                                                                : NETFILTER_PORTS_LOCAL;
      for (size_t i = 0; i < count; i++) {
         NetFilterStep step{};
         step.action = rule.action;
         step.wide = ports == NETFILTER_PORTS_WIDE;
         step.mask = (uint64_t)set[i].mask << 16 | (anyProtocol ? 0 : 0xFFFF);
         step.value = (uint64_t)set[i].value << 16 | (anyProtocol ? 0 : rule.protocol);
         HoldPorts(&step, localLow, localSpan, remoteLow, remoteSpan);
         for (uint32_t direction : {(uint32_t)NETFILTER_IN, (uint32_t)NETFILTER_OUT}) {
            if (rule.direction == NETFILTER_BOTH || rule.direction == direction) {
               plan.steps[direction].push_back(step);
               plan.slices[direction].push_back(slices);
               plan.ports[direction] = std::max(plan.ports[direction], ports);
            }
         }
      }
   }
   /* Each direction ends in a step that admits every frame: the default. */
   NetFilterStep last{};
   HoldPorts(&last, 0, 0xFFFF, 0, 0xFFFF);
   last.action = filter->defaultAction;
   for (int direction : {NETFILTER_IN, NETFILTER_OUT}) {
      plan.steps[direction].push_back(last);
      plan.slices[direction].push_back({});
   }
   filter->plan = std::move(plan);
}

/* Whether a wide step's slices admit the ports. */
bool
InSlices(const NetFilterPlan &plan, const NetFilterSlices &s, uint32_t ports)
{
   uint16_t local = (uint16_t)(ports >> 16), remote = (uint16_t)ports;
   const NetFilterPortRange *ranges = plan.ranges.data();
   return (s.localCount == 0 || InRanges(ranges + s.local, s.localCount, local)) &&
          (s.remoteCount == 0 || InRanges(ranges + s.remote, s.remoteCount, remote));
}

/*
 * The action of the first step of the direction whose key and, for a
 * frame with ports, whose ports admit the frame (the last step admits
 * every frame). ports: the local port above the remote port. kPorts:
 * what of the ports is read (a NETFILTER_PORTS_ value, or -1 for none).
 */
template <int kPorts>
inline int
ScanSteps(const NetFilterPlan &plan, int direction, uint64_t key, uint32_t ports)
{
   const NetFilterStep *steps = plan.steps[direction].data();
   for (const NetFilterStep *step = steps;; step++) {
      if ((key & step->mask) != step->value) {
         continue;
      }
      if (kPorts < 0) {
         return step->action;
      }
      if (ports - step->localLow > step->localSpan ||
          (kPorts >= NETFILTER_PORTS_BOTH &&
           (ports & 0xFFFF) - step->remoteLow > step->remoteSpan)) {
         continue;
      }
      if (kPorts < NETFILTER_PORTS_WIDE || !step->wide ||
          InSlices(plan, plan.slices[direction][(size_t)(step - steps)], ports)) {
         return step->action;
      }
   }
}

[[gnu::noinline, gnu::cold]] int
Dropped(const uint8_t *frame, size_t length)
{
   NetFilter_LogDropped(frame, length);
   return 0;
}

/*
 * A verdict's answer; a drop is logged by frame type when frame is given
 * (the checks of the packet path give it) and has more than 14 bytes.
 */
inline int
Answer(int answer, const uint8_t *logFrame, size_t length)
{
   return answer == 0 && logFrame != nullptr && length > 14 ? Dropped(logFrame, length) : answer;
}

/* ScanSteps over steps that check both sides' ports, or wide ones. */
[[gnu::noinline]] int
ScanRemote(const NetFilter *filter, int direction, uint64_t key, uint32_t ports,
           const uint8_t *logFrame, size_t length)
{
   const NetFilterPlan &plan = filter->plan;
   int answer = plan.ports[direction] == NETFILTER_PORTS_WIDE
                   ? ScanSteps<NETFILTER_PORTS_WIDE>(plan, direction, key, ports)
                   : ScanSteps<NETFILTER_PORTS_BOTH>(plan, direction, key, ports);
   return Answer(answer, logFrame, length);
}

/*
 * ScanSteps and Answer, where the remote ports and the slices go out of
 * line so that the common loop calls nothing. kPorts: whether the frame
 * has ports.
 */
template <bool kPorts>
inline int
Scan(const NetFilter *filter, bool outgoing, uint64_t key, uint32_t ports,
     const uint8_t *logFrame, size_t length)
{
   int direction = outgoing ? NETFILTER_OUT : NETFILTER_IN;
   if (kPorts && filter->plan.ports[direction] != NETFILTER_PORTS_LOCAL) {
      return ScanRemote(filter, direction, key, ports, logFrame, length);
   }
   return Answer(ScanSteps<kPorts ? NETFILTER_PORTS_LOCAL : -1>(filter->plan, direction, key,
                                                                ports),
                 logFrame, length);
}

/*
 * The rare ends of the verdict, out of line, each after all else that
 * the verdict does, so that its common path keeps nothing across a call:
 * each logs and gives its answer.
 */
[[gnu::noinline, gnu::cold]] int
ShortFrame(int adapter, size_t length, const uint8_t *frame)
{
   if (length < 14) {
      Log_Message("NETFILTER: ethernet%d: a frame of %zu bytes is dropped.\n", adapter, length);
      return 0;
   }
   if (Be16(frame + 12) == 0x0800) {
      Log_Message("NETFILTER: ethernet%d: an IPv4 frame of %zu bytes passes unchecked.\n",
                  adapter, length);
   }
   return 1;
}

[[gnu::noinline, gnu::cold]] int
ShortHeaders(int adapter, const uint8_t *frame, size_t length, size_t need,
             const uint8_t *logFrame)
{
   Log_Message("NETFILTER: ethernet%d: a %s frame of %zu bytes is shorter than its "
               "headers (%zu).\n", adapter, frame[23] == 6 ? "TCP" : "UDP", length, need);
   return Answer(0, logFrame, length);
}

/* By IPv4 protocol, the size of the header that holds its ports (TCP, UDP); 0: none. */
constexpr std::array<uint8_t, 256> kPortHeader = [] {
   std::array<uint8_t, 256> sizes{};
   sizes[6] = 20;
   sizes[17] = 8;
   return sizes;
}();

/*
 * The verdict of filter over the frame (Answer's logFrame: the frame, or
 * NULL). The frame's words are compared as stored, against constants in
 * network order; only the ports, which are compared by range, are
 * turned, both in one word.
 */
inline int
VerdictOf(const NetFilter *filter, int adapter, size_t length, const uint8_t *frame,
          bool outgoing, const uint8_t *logFrame)
{
   if (filter == nullptr) {
      return 1;
   }
   if (length < 34) {
      return ShortFrame(adapter, length, frame);
   }
   uint16_t type, fragment;
   memcpy(&type, frame + 12, 2);
   if (type != htons(0x0800)) {
      return 1;
   }
   memcpy(&fragment, frame + 20, 2);
   if ((fragment & htons(0x1FFF)) != 0) {
      return Answer(0, logFrame, length);
   }
   uint32_t remote;
   memcpy(&remote, frame + (outgoing ? 30 : 26), 4);
   uint8_t protocol = frame[23];
   uint64_t key = (uint64_t)remote << 16 | protocol;
   size_t portHeader = kPortHeader[protocol];
   if (portHeader == 0) {
      return Scan<false>(filter, outgoing, key, 0, logFrame, length);
   }
   size_t header = (size_t)(frame[14] & 0x0F) * 4;
   size_t need = 14 + header + portHeader;
   if (length < need) {
      return ShortHeaders(adapter, frame, length, need, logFrame);
   }
   uint32_t ports;   /* the source port, then the destination port */
   memcpy(&ports, frame + 14 + header, 4);
   ports = ntohl(ports);
   /* The local port above the remote one: an incoming frame's halves swap. */
   ports = outgoing ? ports : ports << 16 | ports >> 16;
   return Scan<true>(filter, outgoing, key, ports, logFrame, length);
}

/* The check after taking over a pending filter, out of line (it frees the one it replaces). */
[[gnu::noinline]] int
TakeOverAndCheck(int adapter, const uint8_t *frame, size_t length, bool outgoing)
{
   return VerdictOf(Current(adapter), adapter, length, frame, outgoing, frame);
}

/* The checks of the packet path: the verdict, a drop logged. */
inline int
Check(int adapter, const uint8_t *frame, size_t length, bool outgoing)
{
   if ((unsigned)adapter >= NETFILTER_ADAPTERS) {
      return 1;
   }
   /* The active filter is the packet path's own: it may be read before the pending one. */
   const Slot *slot = slots + (unsigned)adapter;
   const NetFilter *active = slot->active;
   if (slot->pending.load(std::memory_order_acquire) != nullptr) {
      return TakeOverAndCheck(adapter, frame, length, outgoing);
   }
   return VerdictOf(active, adapter, length, frame, outgoing, frame);
}

}  // namespace

bool
NetFilter_ParseAddresses(const char *text, std::vector<NetFilterAddress> *out)
{
   std::vector<std::string> items;
   if (!Items(text, &items)) {
      return false;
   }
   if (items.empty()) {
      out->push_back({0, 0});   /* every address */
      return true;
   }
   for (const std::string &item : items) {
      size_t slash = item.find('/');
      std::string address = item.substr(0, slash);
      unsigned long prefix = 32;
      if (slash != std::string::npos && !ParseNumber(item.substr(slash + 1), 32, &prefix)) {
         return false;
      }
      in_addr a;
      if (inet_pton(AF_INET, address.c_str(), &a) != 1) {
         return false;
      }
      uint32_t hostMask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
      uint32_t mask = htonl(hostMask);
      out->push_back({a.s_addr & mask, mask});
   }
   return true;
}

bool
NetFilter_ParsePorts(const char *text, std::vector<NetFilterPortRange> *out)
{
   std::vector<std::string> items;
   if (!Items(text, &items)) {
      return false;
   }
   for (const std::string &item : items) {
      size_t dash = item.find('-');
      unsigned long low, high;
      if (!ParseNumber(Trim(item.substr(0, dash)), 65535, &low)) {
         return false;
      }
      high = low;
      if (dash != std::string::npos && !ParseNumber(Trim(item.substr(dash + 1)), 65535, &high)) {
         return false;
      }
      if (high < low) {
         return false;
      }
      out->push_back({(uint16_t)low, (uint16_t)high});
   }
   return true;
}

NetFilter *
NetFilter_Compile(VmdbCtx *ctx, const char *path)
{
   std::string base = path != nullptr ? path : "";
   NetFilter *filter = new NetFilter();
   filter->defaultAction = Flag(ctx, base + "defaultAllow", true) ? 1 : 0;
   char element[255];
   std::string at = base + "filterRule/#";
   VmdbError rc;
   while ((rc = Vmdb_GetNextSibling(ctx, at.c_str(), element)) == 0) {
      at = element;
      std::string e = at;
      if (e.empty() || e.back() != '/') {
         e += '/';
      }
      while (at.size() > 1 && at.back() == '/') {
         at.pop_back();
      }
      NetFilterRule rule{};
      rule.action = Flag(ctx, e + "allow", false) ? 1 : 0;
      std::string direction = Text(ctx, e + "direction");
      unsigned long protocol = NETFILTER_ANY_PROTOCOL;
      std::string proto = Trim(Text(ctx, e + "IPproto"));
      std::vector<NetFilterAddress> set;
      bool ok = true;
      if (direction == "in") {
         rule.direction = NETFILTER_IN;
      } else if (direction == "out") {
         rule.direction = NETFILTER_OUT;
      } else if (direction == "both" || direction.empty()) {
         rule.direction = NETFILTER_BOTH;
      } else {
         ok = false;
      }
      ok = ok && (proto.empty() || ParseNumber(proto, 0xFFFF, &protocol)) &&
           (protocol <= 255 || protocol == NETFILTER_ANY_PROTOCOL) &&
           NetFilter_ParseAddresses(Text(ctx, e + "IPaddrs").c_str(), &set) &&
           NetFilter_ParsePorts(Text(ctx, e + "localPorts").c_str(), &rule.localPorts) &&
           NetFilter_ParsePorts(Text(ctx, e + "remotePorts").c_str(), &rule.remotePorts);
      if (!ok) {
         Log_Message("NETFILTER: the rule %s of the rule set %s is malformed; no filter.\n",
                     element, base.c_str());
         delete filter;
         return nullptr;
      }
      rule.protocol = (uint16_t)protocol;
      rule.addressSet = (uint32_t)filter->addressSets.size();
      filter->addressSets.push_back(std::move(set));
      filter->rules.push_back(std::move(rule));
   }
   if (rc < 0) {
      Log_Message("NETFILTER: the rule set %s cannot be read (%d); no filter.\n", base.c_str(),
                  (int)rc);
      delete filter;
      return nullptr;
   }
   return filter;
}

void
NetFilter_Free(NetFilter *filter)
{
   delete filter;
}

const NetFilterAddress *
NetFilter_GetAddressSet(const NetFilter *filter, uint32_t id, size_t *count)
{
   if (filter == nullptr || id >= filter->addressSets.size()) {
      *count = 0;
      return nullptr;
   }
   *count = filter->addressSets[id].size();
   return filter->addressSets[id].data();
}

uint16_t
NetFilter_FrameType(const uint8_t *frame)
{
   uint16_t type;
   memcpy(&type, frame + 12, 2);
   return type;
}

void
NetFilter_Install(int adapter, NetFilter *filter)
{
   if (adapter < 0 || adapter >= NETFILTER_ADAPTERS) {
      NetFilter_Free(filter);
      return;
   }
   if (filter != nullptr) {
      BuildPlan(filter);
   }
   NetFilter_Free(slots[adapter].pending.exchange(filter));
}

void
NetFilter_SetEnabled(bool on)
{
   enabled = on;
}

bool
NetFilter_IsEnabled(void)
{
   return enabled;
}

void
NetFilter_FreeAll(void)
{
   for (int i = 0; i < NETFILTER_ADAPTERS; i++) {
      NetFilter_Free(slots[i].pending.exchange(nullptr));
      NetFilter_Free(slots[i].active);
      slots[i].active = nullptr;
   }
}

int
NetFilter_CheckOutgoing(int adapter, const uint8_t *frame, size_t length)
{
   return Check(adapter, frame, length, true);
}

int
NetFilter_CheckIncoming(int adapter, const uint8_t *frame, size_t length)
{
   return Check(adapter, frame, length, false);
}

int
NetFilter_Evaluate(int adapter, size_t length, const uint8_t *frame, bool outgoing)
{
   return VerdictOf(Current(adapter), adapter, length, frame, outgoing, nullptr);
}

void
NetFilter_LogDropped(const uint8_t *frame, size_t length)
{
   if (length < 14) {
      return;
   }
   const NetFilterDropLogs *logs = dropLogs.load();
   uint16_t type = Be16(frame + 12);
   const uint8_t *payload = frame + 14;
   size_t rest = length - 14;
   switch (type) {
   case 0x0800: logs->ipv4(payload, rest); break;
   case 0x0806:
   case 0x8035: logs->arp(payload, rest); break;
   case 0x86DD: logs->ipv6(payload, rest); break;
   default: logs->other(type, payload, rest); break;
   }
}

void
NetFilter_SetDropLogs(const NetFilterDropLogs *logs)
{
   if (logs == nullptr) {
      dropLogs = &kProcessLog;
      return;
   }
   installedLogs = *logs;
   dropLogs = &installedLogs;
}
