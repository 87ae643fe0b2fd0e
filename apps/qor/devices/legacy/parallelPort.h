/*
 * parallelPort.h --
 *
 *    The machine's parallel ports in their least form: each is placed at a
 *    base with a line and a mode (0 compatible, 1 extended, 2 ECP, 3 EPP)
 *    by the super I/O device or from settings, and answers its three ports
 *    with 0xFF; no printer stands behind it, and writes are dropped.
 *    Device thread, under the poll lock.
 */
#pragma once

#include <cstdint>

struct ParallelPort {
   uint32_t number;
   uint16_t base;               /* 0: not placed */
   uint32_t line;               /* 255: none */
   uint32_t mode;
};

enum { PARALLEL_PORTS = 3, PARALLEL_PORT_COUNT = 3, PARALLEL_NO_LINE = 255 };

#define PARALLEL_SETTING_PRESENT "parallel%u.present"
#define PARALLEL_SETTING_BIDIRECTIONAL "parallel%u.bidirectional"

ParallelPort *Parallel_Create(uint32_t number);
void Parallel_Destroy(ParallelPort *port);
void Parallel_Map(ParallelPort *port, uint16_t base, uint32_t line, uint32_t mode);
void Parallel_Unmap(ParallelPort *port);
