/*
 * netFilter.cpp --
 *
 *    The adapters' packet filter (netFilter.h): compilation from a
 *    "filterRuleSet" subtree, the pending and active slots, the verdict
 *    over one frame read in place, and the drop logs by frame type.
 */
#include "qor/hostio/netFilter.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

// Decides for each adapter whether an Ethernet frame passes (1) or is dropped (0). A rule set is
// compiled into rules and address sets, and installing it flattens these into a plan of steps per
// direction and leaves the filter in the adapter's pending slot. The packet path takes it from
// there at its next check, frees the filter it replaces and walks the steps until one matches. The
// pending slot is the atomic handover between installer and packet path; the active slot has no
// lock, so one adapter's checks must not overlap.
std::atomic<NetFilter *> pending[NETFILTER_ADAPTERS];
NetFilter *active[NETFILTER_ADAPTERS];   /* owned by each adapter's packet path */
// Only stored and reported here; the checks below do not consult it.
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
   // Digits only, because strtoul itself would accept leading blanks and a sign and turn "-1" into
   // a huge value. Overflow shows in errno, and out is written only on success.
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
   // Null or blank text gives no items and true, which the callers read as "no restriction". "1,
   // 2" gives two items, while "1,,2" and "1," are refused; out may then already hold the earlier
   // items.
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
   // A failed read and an unset value both come back as empty text, so Flag answers its fallback
   // for either.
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
   NetFilter *next = pending[adapter].load(std::memory_order_acquire) != nullptr
                        ? pending[adapter].exchange(nullptr)
                        : nullptr;
   // Freeing here, on the packet path, is what makes the replacement work without a lock: no check
   // of this adapter is still using the old filter. The result stays valid only until the next
   // call for the adapter.
   if (next != nullptr) {
      NetFilter_Free(active[adapter]);
      active[adapter] = next;
   }
   return active[adapter];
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
   // Steps refer to ranges by start index and count, not by pointer, since the array may move
   // while it grows. With 3 ranges held, a rule with 2 local and 1 remote gets local 3 and remote
   // 5.
   uint32_t start = (uint32_t)plan->ranges.size();
   plan->ranges.insert(plan->ranges.end(), ranges.begin(), ranges.end());
   return start;
}

void
BuildPlan(NetFilter *filter)
{
   NetFilterPlan plan;
   for (const NetFilterRule &rule : filter->rules) {
      size_t count = 0;
      const NetFilterAddress *set = NetFilter_GetAddressSet(filter, rule.addressSet, &count);
      uint32_t local = AddRanges(&plan, rule.localPorts);
      uint32_t remote = AddRanges(&plan, rule.remotePorts);
      // One step per address, all sharing the rule's port ranges. A rule for both directions with
      // 3 addresses adds 3 steps to each list. Rule order is kept, which matters because the first
      // match decides.
      for (size_t i = 0; i < count; i++) {
         NetFilterStep step{set[i],
                            rule.protocol,
                            rule.action,
                            local,
                            (uint32_t)rule.localPorts.size(),
                            remote,
                            (uint32_t)rule.remotePorts.size()};
         for (uint32_t direction : {(uint32_t)NETFILTER_IN, (uint32_t)NETFILTER_OUT}) {
            if (rule.direction == NETFILTER_BOTH || rule.direction == direction) {
               plan.steps[direction].push_back(step);
            }
         }
      }
   }
   filter->plan = std::move(plan);
}

/* NetFilter_Evaluate, inlined into the two checks of the packet path. */
inline int
Verdict(int adapter, size_t length, const uint8_t *frame, bool outgoing)
{
   const NetFilter *filter = Current(adapter);
   if (filter == nullptr) {
      return 1;
   }
   if (length < 14) {
      Log_Message("NETFILTER: ethernet%d: a frame of %zu bytes is dropped.\n", adapter, length);
      return 0;
   }
   // Bytes 12 and 13 hold the frame type, most significant byte first. Anything but IPv4 passes
   // whatever the rules say.
   if (Be16(frame + 12) != 0x0800) {
      return 1;
   }
   if (length < 34) {
      Log_Message("NETFILTER: ethernet%d: an IPv4 frame of %zu bytes passes unchecked.\n",
                  adapter, length);
      return 1;
   }
   // The low 13 bits are the fragment offset. A later fragment carries no TCP or UDP header to
   // match ports against, so it is dropped before any rule is tried.
   if ((Be16(frame + 20) & 0x1FFF) != 0) {
      return 0;
   }
   uint32_t remote;
   // The IP header starts at 14, with the source address at 26 and the destination at 30; the
   // remote side is the destination of an outgoing frame and the source of an incoming one. The
   // bytes stay in network order, as do the masks and values of the steps.
   memcpy(&remote, frame + (outgoing ? 30 : 26), 4);
   uint8_t protocol = frame[23];
   // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes. A TCP frame then needs 14 +
   // 20 + 20 = 54 bytes and a UDP frame 42.
   size_t header = (size_t)(frame[14] & 0x0F) * 4;
   bool hasPorts = false;
   uint16_t localPort = 0, remotePort = 0;
   if (protocol == 6 || protocol == 17) {
      size_t need = 14 + header + (protocol == 6 ? 20 : 8);
      if (length < need) {
         Log_Message("NETFILTER: ethernet%d: a %s frame of %zu bytes is shorter than its "
                     "headers (%zu).\n", adapter, protocol == 6 ? "TCP" : "UDP", length, need);
         return 0;
      }
      const uint8_t *ports = frame + 14 + header;
      uint16_t source = Be16(ports), destination = Be16(ports + 2);
      localPort = outgoing ? source : destination;
      remotePort = outgoing ? destination : source;
      hasPorts = true;
   }
   /* The plan holds only the rules of this direction, one step per address. */
   const NetFilterPlan &plan = filter->plan;
   const NetFilterPortRange *ranges = plan.ranges.data();
   for (const NetFilterStep &step : plan.steps[outgoing ? NETFILTER_OUT : NETFILTER_IN]) {
      // The step's value was masked when it was parsed, so masking the frame's address is enough
      // to compare a whole network.
      if ((remote & step.address.mask) != step.address.value ||
          (step.protocol != NETFILTER_ANY_PROTOCOL && step.protocol != protocol)) {
         continue;
      }
      // Protocols other than TCP and UDP have no ports, so address and protocol alone decide and
      // the step's ranges are not looked at.
      if (!hasPorts) {
         return step.action;
      }
      // A count of 0 means any port. Local and remote ports must both fit; otherwise the search
      // goes on with the next step.
      if (step.localCount != 0 && !InRanges(ranges + step.local, step.localCount, localPort)) {
         continue;
      }
      if (step.remoteCount == 0 ||
          InRanges(ranges + step.remote, step.remoteCount, remotePort)) {
         return step.action;
      }
   }
   return filter->defaultAction;
}

int
Check(int adapter, const uint8_t *frame, size_t length, bool outgoing)
{
   if (adapter < 0 || adapter >= NETFILTER_ADAPTERS) {
      return 1;
   }
   int answer = Verdict(adapter, length, frame, outgoing);
   // A frame without payload is left out here; Verdict has already reported those shorter than the
   // Ethernet header.
   if (answer == 0 && length > 14) {
      NetFilter_LogDropped(frame, length);
   }
   return answer;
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
      // With mask 0 every address masks to 0 and equals the value 0, so this one entry matches
      // all.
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
      // A single port becomes a range of one: "80, 8000-8010" gives 80..80 and 8000..8010.
      // Reversed bounds such as "90-80" are refused below.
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

// Walks the rule elements under path, which must end in a slash because value names are appended
// to it directly. A single malformed rule or a read error discards the whole set and returns null,
// so a filter is never built from part of its rules. The caller owns the result, which has no plan
// until NetFilter_Install builds it.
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
      // The element just found is the cursor for the next sibling. It is kept without trailing
      // slashes, while e keeps exactly the one needed to append value names.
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
      // The first failing part stops the chain. A protocol above 255 is accepted only when it is
      // NETFILTER_ANY_PROTOCOL, which is also the value when none is given.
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
      // Taken before the push, so it is the index the set is about to get; each rule has its own
      // set.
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
   // Points into the filter's own storage, so it must not be used after the filter is freed.
   return filter->addressSets[id].data();
}

// Returns the two type bytes in network order as they lie in the frame, unlike Be16: on a
// little-endian host IPv4 reads as 0x0008. The frame must have at least 14 bytes.
uint16_t
NetFilter_FrameType(const uint8_t *frame)
{
   uint16_t type;
   memcpy(&type, frame + 12, 2);
   return type;
}

// Takes ownership of filter in every case, freeing it at once for an adapter out of range. The
// plan must be complete before the exchange, since the packet path may pick the filter up right
// after it. A filter still waiting in the slot was never used by a check and is freed here.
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
   NetFilter_Free(pending[adapter].exchange(filter));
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

// Frees the active filters too, which otherwise belong to the packet path, so no check may be
// running.
void
NetFilter_FreeAll(void)
{
   for (int i = 0; i < NETFILTER_ADAPTERS; i++) {
      NetFilter_Free(pending[i].exchange(nullptr));
      NetFilter_Free(active[i]);
      active[i] = nullptr;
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
   // Unlike the two checks above, this neither tests the adapter's range nor calls the drop logs;
   // adapter must be a valid index.
   return Verdict(adapter, length, frame, outgoing);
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
   // Reverse ARP shares the ARP log. Each log gets the payload after the 14-byte Ethernet header
   // and its length.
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
   // The table is copied, so the caller's need not outlive the call, but all four entries must be
   // set, as LogDropped calls them unchecked.
   installedLogs = *logs;
   dropLogs = &installedLogs;
}
