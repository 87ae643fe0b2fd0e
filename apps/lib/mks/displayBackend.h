/*
 * displayBackend.h --
 *
 *    The choice of the active display back end. Back ends register as
 *    candidates with a probe that scores how well each fits the current
 *    capability mask; the chooser activates the best candidate that
 *    accepts activation and falls back to the built-in default (which
 *    fills what is read with opaque black) when none does. The active back
 *    end's read-rectangle callback and value are what the rest of the
 *    program uses to copy a rectangle of a screen into a host buffer.
 *
 *    States: down --DisplayBackend_Init--> up (default active)
 *            up --DisplayBackend_Choose / Unregister--> up (best candidate or default)
 *            up --DisplayBackend_Exit--> down
 *    A candidate that refuses activation is failed (score 0) until it
 *    registers again. Programming errors stop the process with the line.
 *    The chooser is used from the main thread only.
 */
#pragma once

#include <cstdint>

struct Screen;
struct Rect;

/* Copies rect of the screen into dst (32-bit pixels, pitch bytes a row). */
typedef bool (*DisplayReadRectFn)(void *context, const Screen *screen, const Rect *rect,
                                  uint8_t *dst, uint32_t pitch);

/*
 * Filled by each back end and handed to DisplayBackend_Register (the remote
 * console's framebuffer screen, ScreenFb_Init).
 */
struct DisplayBackendOps {
   const char *name;                                   /* for messages */
   int32_t (*probe)(void *context, uint32_t caps);     /* <= 0: not usable */
   bool (*activate)(void *context);                    /* optional */
   void (*deactivate)(void *context);                  /* optional */
   DisplayReadRectFn readRect;                         /* required once active */
   const uint32_t *value;                              /* optional */
};

struct DisplayBackend {
   const DisplayBackendOps *ops;
   void *context;
   uint8_t failed;
   int32_t score;
};

void DisplayBackend_Init(void);
void DisplayBackend_Exit(void);

DisplayBackend *DisplayBackend_Register(const DisplayBackendOps *ops, void *context);
/* False when that table and context are not registered. */
bool DisplayBackend_Unregister(const DisplayBackendOps *ops, void *context);

/*
 * Sets or clears one capability bit (a power of two) and schedules one
 * choice on the main loop of the poll loop (run directly when no poll
 * loop is up). Answers the bit when set, its complement when cleared.
 */
uint32_t DisplayBackend_SetCapability(uint32_t bit, bool on);
uint32_t DisplayBackend_Capabilities(void);

/* Every candidate's score: 0 when failed, else its probe's answer for the mask. */
void DisplayBackend_Rescore(void);
/* Activates the best candidate that accepts, else the default. Answers true. */
bool DisplayBackend_Choose(void);

/* The active back end: entry (NULL for the default), context, callback, value. */
const DisplayBackend *DisplayBackend_Active(void);
void *DisplayBackend_ActiveContext(void);
DisplayReadRectFn DisplayBackend_ActiveReadRect(void);
const uint32_t *DisplayBackend_ActiveValue(void);

/* The built-in default: fills rect of dst with 0xFF000000 and answers false. */
bool DisplayBackend_DefaultReadRect(void *context, const Screen *screen, const Rect *rect,
                                    uint8_t *dst, uint32_t pitch);
extern const uint32_t DisplayBackend_DefaultValue;

/*
 * The program's back-end change hook: runs at set-up and tear-down, and
 * around a switch that makes the value appear (after) or disappear
 * (before). None by default.
 */
typedef void (*DisplayBackendChangeFn)(void);
void DisplayBackend_SetChangeHook(DisplayBackendChangeFn hook);
