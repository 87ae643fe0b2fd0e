/*
 * statsCmd.h --
 *
 *    The guest request commands of the statistics build: the VM process's
 *    own processor times, the host's per-processor counters (hostPerf.h)
 *    and the virtual CPUs' statistics report. The request table registers
 *    them with its built-in commands; they have its handlers' form, and
 *    run on the main thread, whose static reply buffers they use.
 *
 *    Replies:
 *       processTimes  "<kernel> <user> <extra>": 100 ns units; the extra
 *                     time is 0 on this host (no system library offers it)
 *       hostCpu       "<processors> 3", then per processor one line
 *                     "<load ratio> <D>" and three lines "<A k> <B k>",
 *                     one number pair per line, no trailing newline
 *       vcpuRun       empty; the virtual CPUs' statistics go to the
 *                     statistics log
 */
#pragma once

#include <cstddef>
#include <cstdint>

bool StatsCmd_ProcessTimes(void *data, int channel, const char *argument, size_t argumentLength,
                           const char **reply, size_t *replyLength);
bool StatsCmd_HostCpu(void *data, int channel, const char *argument, size_t argumentLength,
                      const char **reply, size_t *replyLength);
bool StatsCmd_CpuStats(void *data, int channel, const char *argument, size_t argumentLength,
                       const char **reply, size_t *replyLength);
/* Looks the extra-time function up once; whether it exists (never on this host). */
bool StatsCmd_BindExtraTime(void);

/* The host reply's size for n processors of v values: (v + 1) x n x 42 + 23. */
size_t StatsCmd_HostReplySize(uint32_t n, uint32_t v);

/*
 * Binds what the commands need before they are registered (the request
 * table registers them with its built-in commands, under the slots and
 * words of statsConsts.h).
 */
void StatsCmd_Prepare(void);
