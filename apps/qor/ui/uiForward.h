/*
 * uiForward.h --
 *
 *    The user-interface glue's thin adapters: one call each, with no logic
 *    of their own, from the rest of the VM process to the display back end
 *    and to the neighbouring modules.
 *
 *    - The display back end's rectangle, cursor, colour and surface
 *      operations and its side of pointer events, through a table the back
 *      end registers (UiGlue_SetDisplayOps; tests register a double).
 *      Without a table, or with a NULL entry, a call does nothing and
 *      answers false: nothing was drawn.
 *    - The product-state query (the guest-OS check and the tools
 *      channel's handler: qor/guestrpc/uiGuestGlue.h).
 *    - The check of the host I/O services' handle, registered on the
 *      virtual CPUs' poll classes and on class 0.
 *
 *    Callers hold the global lock where the back end needs it (the display
 *    operations are reached from the user-interface thread or from device
 *    code that took it with Main_SetGlobalLock).
 */
#pragma once

#include "qor/screenshot.h"
#include "qor/ui/uiGlue.h"

#include <cstdint>

/* A guest cursor image: width x height pixels 0xAARRGGBB, row by row. */
struct UiCursorImage {
   uint32_t hotX;
   uint32_t hotY;
   uint32_t width;
   uint32_t height;
   const uint32_t *pixels;
};

/*
 * The display back end's operations the glue forwards to.
 *
 * Filled by the display glue (apps/qor/display/displayGlue.cpp) and set with
 * UiGlue_SetDisplayOps by DisplayGlue_PowerOn (DisplayGlue_PowerOff clears
 * it).
 */
struct UiDisplayOps {
   // Rectangles of the guest screen.
   bool (*updateRect)(const ScreenRect *rect);
   bool (*fillRect)(const ScreenRect *rect, uint32_t colour);
   bool (*copyRect)(const ScreenRect *from, int32_t toX, int32_t toY);
   // The guest cursor.
   bool (*defineCursor)(const UiCursorImage *cursor);
   bool (*setCursorPosition)(int32_t x, int32_t y, bool visible);
   // Colour: palette entries (0x00RRGGBB) of a paletted mode.
   bool (*setPalette)(uint32_t first, uint32_t count, const uint32_t *colours);
   // Surfaces of the guest's display, by the guest's surface number.
   bool (*defineSurface)(uint32_t id, const UiModeRecord *format);
   bool (*destroySurface)(uint32_t id);
   // The display back end's side of a pointer event (UiGlue_PointerInput).
   void (*pointerEvent)(const UiPointerState *state);
};

/* Registers ops (NULL: none) and returns the table it replaced. */
const UiDisplayOps *UiGlue_SetDisplayOps(const UiDisplayOps *ops);

bool UiGlue_UpdateRect(const ScreenRect *rect);
bool UiGlue_FillRect(const ScreenRect *rect, uint32_t colour);
bool UiGlue_CopyRect(const ScreenRect *from, int32_t toX, int32_t toY);
bool UiGlue_DefineCursor(const UiCursorImage *cursor);
bool UiGlue_SetCursorPosition(int32_t x, int32_t y, bool visible);
bool UiGlue_SetPalette(uint32_t first, uint32_t count, const uint32_t *colours);
bool UiGlue_DefineSurface(uint32_t id, const UiModeRecord *format);
bool UiGlue_DestroySurface(uint32_t id);
/* The display back end's side of a pointer event; nothing without a table. */
void UiGlue_DisplayPointer(const UiPointerState *state);

/* The product this process runs as (ProductState_GetProduct). */
uint32_t UiGlue_GetProduct(void);

/*
 * Registers a one-shot callback on every virtual CPU's two poll classes
 * and on class 0 that checks the host I/O services' handle once, from the
 * first of those threads to poll (UiGlue_CheckHandle). False when the
 * poll loop refuses it.
 */
bool UiGlue_RegisterHandleCheck(void);
/*
 * Checks that the host I/O services' handle is open (without waiting on
 * it, which would take a signal) and logs the answer, a failure with the
 * system error, which is also left as the thread's last error. False when
 * there is no handle or it is not open.
 */
bool UiGlue_CheckHandle(void);

/*
 * One pass of the input side of the screen, run by the mks thread under
 * the shared-state lock. The pass does nothing: no input back end runs on
 * the mks thread in this process.
 */
void Mks_InputPass(void);
