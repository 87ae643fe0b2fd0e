/*
 * netFilter.h --
 *
 *    The packet filter of a managed machine's network adapters: one filter
 *    slot per adapter (0-9), each a default action and an ordered list of
 *    rules over IPv4 protocol, direction, remote address sets and local and
 *    remote port ranges. A filter is compiled from a policy's
 *    "filterRuleSet" subtree and installed into the adapter's pending slot;
 *    the adapter's packet path takes it over at its next frame.
 *
 *    Ownership and threads: the installer and the packet path share only
 *    the pending slot (atomic exchange). The active slot belongs to the
 *    adapter's packet path, which runs under the adapter's device lock
 *    (send path and receive path alike) and frees the filter it replaces.
 *    The check allocates nothing and takes no lock. NetFilter_FreeAll runs
 *    when no frames flow.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct VmdbCtx;

enum {
   NETFILTER_ADAPTERS = 10,
   NETFILTER_IN = 0,
   NETFILTER_OUT = 1,
   NETFILTER_BOTH = 2,
   NETFILTER_ANY_PROTOCOL = 0xFFFF,
};

struct NetFilterPortRange {
   uint16_t low;
   uint16_t high;
};

/* An address and its mask, both as stored in the frame (network order). */
struct NetFilterAddress {
   uint32_t value;
   uint32_t mask;
};

struct NetFilterRule {
   uint8_t action;                /* 0 drops */
   uint32_t direction;            /* NETFILTER_IN, _OUT, _BOTH */
   uint16_t protocol;             /* IPv4 protocol, or NETFILTER_ANY_PROTOCOL */
   uint32_t addressSet;           /* index into the filter's address sets */
   std::vector<NetFilterPortRange> localPorts;    /* empty: any */
   std::vector<NetFilterPortRange> remotePorts;   /* empty: any */
};

/*
 * One address of one rule as the check reads it: the address and the
 * rule's protocol as one key (the frame's remote address above its
 * protocol's 16 bits) with its mask, the rule's action, and its port
 * ranges, so that a rule with several addresses is several steps in a
 * row. The check reads the frame's ports as one word, the local port
 * (the source port of an outgoing frame, the destination port of an
 * incoming one) above the remote port. A side of one range whose low
 * end is not above its high end is held here as low and span (any port:
 * 0 and 0xFFFF), the local side's shifted to the high half, so that
 * (word - low) <= span checks it; a side of more ranges, or of one that
 * admits no port, admits any port here and sets wide, and the step's
 * slices of the plan's range array decide.
 */
struct NetFilterStep {
   uint64_t mask;                 /* address mask << 16; 0xFFFF unless any protocol */
   uint64_t value;                /* address << 16; the protocol */
   uint32_t localLow;             /* low << 16 */
   uint32_t localSpan;            /* span << 16 | 0xFFFF */
   uint32_t remoteLow, remoteSpan;
   uint8_t action;
   uint8_t wide;                  /* the slices decide too */
};

/* How the check reads a direction's steps' ports (NetFilterPlan::ports). */
enum : uint8_t {
   NETFILTER_PORTS_LOCAL = 0,     /* every step admits any remote port: the local range alone */
   NETFILTER_PORTS_BOTH = 1,      /* the held ranges of both sides */
   NETFILTER_PORTS_WIDE = 2,      /* a step is wide: its slices too */
};

/* A step's slices of the plan's range array (counts 0: any port). */
struct NetFilterSlices {
   uint32_t local, localCount;
   uint32_t remote, remoteCount;
};

/*
 * The flat form of a filter's rules that the check walks: per direction
 * (NETFILTER_IN, NETFILTER_OUT) the steps of the rules that can match it,
 * in the order of the rules and of each rule's addresses, and beside each
 * step its slices (read only where a step of the direction is wide),
 * then a last step that admits every frame with the default action; the
 * first step that matches gives the verdict. NetFilter_Install builds it
 * from the default action, the rules and the address sets, which do not
 * change once the filter is installed.
 */
struct NetFilterPlan {
   std::vector<NetFilterStep> steps[2];
   std::vector<NetFilterSlices> slices[2];
   uint8_t ports[2];              /* NETFILTER_PORTS_*: what the direction's steps check */
   std::vector<NetFilterPortRange> ranges;
};

struct NetFilter {
   uint8_t defaultAction;
   std::vector<NetFilterRule> rules;
   std::vector<std::vector<NetFilterAddress>> addressSets;
   NetFilterPlan plan;
};

/*
 * Compiles the "filterRuleSet" subtree at path (ending in '/') under ctx:
 * "defaultAllow", and per element of "filterRule/#": "allow", "direction"
 * ("in", "out", "both"), "IPproto", "IPaddrs" (comma-separated addresses
 * with optional prefix lengths; empty admits every address), "localPorts"
 * and "remotePorts" (comma-separated numbers and ranges "low-high").
 * Malformed text compiles to no filter (logged). Free with NetFilter_Free.
 */
NetFilter *NetFilter_Compile(VmdbCtx *ctx, const char *path);
void NetFilter_Free(NetFilter *filter);

/* Parsers of the description's texts (false on malformed text). */
bool NetFilter_ParseAddresses(const char *text, std::vector<NetFilterAddress> *out);
bool NetFilter_ParsePorts(const char *text, std::vector<NetFilterPortRange> *out);

/* The pairs of a filter's address set (NULL and 0 for an unknown id). */
const NetFilterAddress *NetFilter_GetAddressSet(const NetFilter *filter, uint32_t id,
                                                size_t *count);
/* The frame's EtherType word as stored (bytes 12-13, not swapped). */
uint16_t NetFilter_FrameType(const uint8_t *frame);

/*
 * Takes the filter into the adapter's pending slot (freeing one pending
 * before), building its plan first; NULL clears.
 */
void NetFilter_Install(int adapter, NetFilter *filter);
void NetFilter_SetEnabled(bool enabled);
bool NetFilter_IsEnabled(void);
void NetFilter_FreeAll(void);

/* Answers: 0 drop, else pass. Each takes over a pending filter first. */
int NetFilter_CheckOutgoing(int adapter, const uint8_t *frame, size_t length);
int NetFilter_CheckIncoming(int adapter, const uint8_t *frame, size_t length);
int NetFilter_Evaluate(int adapter, size_t length, const uint8_t *frame, bool outgoing);

/* The drop logs, by EtherType (each gets the frame after its Ethernet header). */
void NetFilter_LogDropped(const uint8_t *frame, size_t length);
struct NetFilterDropLogs {
   void (*ipv4)(const uint8_t *payload, size_t length);
   void (*arp)(const uint8_t *payload, size_t length);
   void (*ipv6)(const uint8_t *payload, size_t length);
   void (*other)(uint16_t type, const uint8_t *payload, size_t length);
};
/* Replaces the drop logs (NULL: the process log). */
void NetFilter_SetDropLogs(const NetFilterDropLogs *logs);
