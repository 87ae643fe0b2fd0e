/*
 * ruxInputOps.h --
 *
 *    The virtual input devices the automation server's key records
 *    (opcode 7) and pointer events (opcode 96) reach. The input side
 *    installs them when it brings its devices up, which the process's
 *    start does before the server's; until then a request's input is
 *    dropped with a log line. Main thread, like the requests.
 */
#pragma once

#include <cstdint>

/* One pointer event of opcode 96 as the input devices take it. */
struct RuxPointerInput {
   int32_t x, y;          /* a position (absolute) */
   int32_t dx, dy;        /* a movement (not absolute) */
   int32_t wheel;         /* -1 back, 1 forward, 0 none */
   bool left, middle, right;
   bool absolute;
   bool normalized;       /* x and y span the guest desktop, 0 .. 0xFFFF */
};

/*
 * What the requests type and point through; each call takes the process-wide lock itself.
 *
 * Filled by the input devices (apps/qor/input/hidInput.cpp) and set by
 * HidInput_Init; unset, the requests' calls are dropped with a log line
 * (ruxInputOps.cpp). The requests (apps/qor/rux/ruxInputReq.cpp) read it.
 */
struct RuxInputOps {
   void (*sendKey)(uint16_t scanCode, bool pressed);
   void (*sendPointer)(const RuxPointerInput *pointer);
};
/* Installs ops (NULL: none). */
void RuxServer_SetInputOps(const RuxInputOps *ops);
/* What is installed: never NULL (the dropping default until the input devices come up). */
const RuxInputOps *RuxServer_GetInputOps(void);
