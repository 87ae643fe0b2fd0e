/*
 * hostUi.h --
 *
 *    The host-window side of the console in its least form on this host:
 *    the window state created once the window layer runs (HostUI_Init),
 *    the owner window recorded (HostUI_SetWindow), and the user-interface
 *    glue's back-end operations that the input side fills: key and pointer
 *    capture through the polled back ends, the release of every key held,
 *    the host clipboard, the input gate and the grab's permission.
 *
 *    Runs on the main thread under the process-wide lock.
 */
#pragma once

#include <cstdint>
#include <vector>

struct UiBackendOps;

/* A guest cursor image as the display layer's cursor message carries it. */
enum : uint32_t {
   HOSTUI_CURSOR_ALPHA = 0x60000131,    // 32-bit pixels with alpha
   HOSTUI_CURSOR_MASKED = 0x60000132,   // 32-bit pixels and a mask plane
   HOSTUI_CURSOR_MSG_FLAG = 0x40000000,
   HOSTUI_CURSOR_MAX = 256,             // wider or taller is refused
};
struct HostCursorMsg {
   uint32_t type;
   uint32_t flags;
   int32_t hotX;
   int32_t hotY;
   uint32_t width;
   uint32_t height;
   uint32_t stride;          // bytes per row; must be width * 4
   const uint32_t *pixels;   // 0xAARRGGBB, top-down
   const uint32_t *mask;     // the mask plane of HOSTUI_CURSOR_MASKED
};
/*
 * A host cursor: the colour and mask bitmaps kept as pixel arrays. Depth
 * 32: colour 0xAARRGGBB, mask one byte per pixel (1: transparent); depth
 * 16: both RGB 565 with rows padded to 4 pixels (pitch).
 */
struct HostCursor {
   uint32_t width;
   uint32_t height;
   int32_t hotX;
   int32_t hotY;
   int depth;
   uint32_t pitch;                 // pixels per row
   std::vector<uint32_t> colour;   // depth 32
   std::vector<uint8_t> mask;      // depth 32
   std::vector<uint16_t> colour16; // depth 16
   std::vector<uint16_t> mask16;   // depth 16
};

/* Creates the window state; false when it exists already. */
bool HostUI_Init(void);
void HostUI_Exit(void);
bool HostUI_IsUp(void);
/* Records the owner window (NULL: none). */
void HostUI_SetWindow(void *window);
void *HostUI_GetOwnerWindow(void);
/* The last input-gate event (100 enable, 101 disable; 0 none). */
int HostUI_LastGateEvent(void);

/*
 * Makes the cursor shown while input is taken from a guest cursor message
 * (NULL: a 32 x 32 invisible cursor). False, the cursor unchanged, for an
 * unknown type, a stride other than width * 4, or a size of 0 or above
 * HOSTUI_CURSOR_MAX. Colour channels of an alpha cursor are divided by
 * their alpha (c * 255 / alpha, at most 255) where alpha is not 0.
 */
bool HostUI_SetCursorImage(const HostCursorMsg *msg);
/* The cursor shown while input is taken (NULL before HostUI_Init). */
const HostCursor *HostUI_GetCustomCursor(void);

/* The glue's back-end operations of the host input side. */
const UiBackendOps *HostUI_BackendOps(void);
