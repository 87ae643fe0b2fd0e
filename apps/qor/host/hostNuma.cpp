/*
 * hostNuma.cpp --
 *
 *    The host NUMA hand-off (hostNuma.h) over the driver binding's ACPI
 *    reader (Driver_ReadNumaTopology) and its two NUMA controls.
 */
#include "qor/host/hostNuma.h"

#include <cstring>

#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/driver/driver.h"

namespace {

constexpr int64_t kPollUs = 1000000;
constexpr uint32_t kPollControl = 0x81014000;
constexpr uint32_t kPollRecord = 40;

bool numaActive = false;
bool polling = false;

void
PollCallback(void *)
{
   if (!HostNuma_Poll()) {
      Log_Message("NUMA: the driver's poll failed.\n");
   }
}

}  // namespace

bool
HostNuma_Init(void)
{
   DriverNumaNode nodes[DRIVER_NUMA_MAX_NODES];
   memset(nodes, 0, sizeof nodes);
   for (DriverNumaNode &n : nodes) {
      n.ranges[0].firstPage = 0xFFFFFFFFu;
   }
   numaActive = false;
   int count = 0;
   if (!Driver_ReadNumaTopology(nodes, &count, nullptr) || count <= 0) {
      return true;   /* no table: nothing to hand over */
   }
   if (Driver_SendNumaTable(nodes, count) != 0) {
      Log_Message("NUMA: the driver refused the table of %d nodes.\n", count);
      return false;
   }
   numaActive = true;
   return true;
}

bool
HostNuma_StartPoll(void)
{
   if (numaActive && !polling) {
      polling = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN),
                                 POLL_FLAG_PERIODIC | POLL_FLAG_REMOVE_AT_POWEROFF, PollCallback,
                                 nullptr, POLL_REALTIME, kPollUs, nullptr) == 0;
   }
   return true;
}

void
HostNuma_StopPoll(void)
{
   if (polling) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN),
                          POLL_FLAG_PERIODIC | POLL_FLAG_REMOVE_AT_POWEROFF, PollCallback,
                          nullptr, POLL_REALTIME);
      polling = false;
   }
   numaActive = false;
}

bool
HostNuma_Poll(void)
{
   uint8_t record[kPollRecord] = {};
   return Driver_Call(kPollControl, 0, record, sizeof record) == 0;
}

bool
HostNuma_Active(void)
{
   return numaActive;
}

bool
HostNuma_PowerOn(void)
{
   return HostNuma_Init() && HostNuma_StartPoll();
}
