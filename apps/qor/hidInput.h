/*
 * hidInput.h --
 *
 *    The virtual keyboard and pointer of the input back end: key and
 *    pointer events are posted under the input lock, each device created
 *    on its first event. The back end behind them is a table of
 *    operations; without one installed (a headless process) the events
 *    are only counted.
 */
#pragma once

#include <cstdint>

/* A key event: the scan code, pressed (1) or released (0), the rest zero. */
struct HidKeyEvent {
   uint16_t scanCode;
   uint8_t pressed;
   uint8_t reserved[5];
};
static_assert(sizeof(HidKeyEvent) == 8, "the key event is 8 bytes");

/* A pointer event; fields not named here stay 0. */
struct HidPointerEvent {
   int32_t x;           /* absolute position (absolute set) */
   int32_t y;
   int32_t dx;          /* relative motion (absolute clear) */
   int32_t dy;
   int32_t wheel;       /* -1, 0 or +1 */
   uint8_t buttons[3];  /* first, second, third button: 0 or 1 */
   uint8_t scaled;      /* the coordinates are scaled to the screen */
   uint8_t absolute;    /* 1: x and y hold; 0: dx and dy */
   uint8_t reserved[23];
};
static_assert(sizeof(HidPointerEvent) == 48, "the pointer event is 48 bytes");

/* The report kind pointer events are posted with. */
enum : uint32_t { HID_POINTER_REPORT = 264 };

struct HidInputOps {
   void (*createKeyboard)(void);
   void (*postKey)(const HidKeyEvent *event);
   void (*createPointer)(void);
   void (*postPointer)(const HidPointerEvent *event, uint32_t report);
};

/* Installs ops (NULL: none) and returns the table it replaced; the devices are created again. */
const HidInputOps *HidInput_SetBackend(const HidInputOps *ops);

void HidInput_SendKey(const HidKeyEvent *event);
void HidInput_SendPointer(const HidPointerEvent *event, uint32_t report);

/* The events posted while no back end was installed. */
uint64_t HidInput_DroppedCount(void);
