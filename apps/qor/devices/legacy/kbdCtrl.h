/*
 * kbdCtrl.h --
 *
 *    The VM's keyboard controller (ports 0x60 and 0x64) with its PS/2
 *    keyboard and PS/2 mouse: what the rest of the VM process calls. The
 *    controller is created by the platform devices' power-on; host input
 *    reaches it through PS2Ctrl_HostKey and PS2Ctrl_HostPointer, which the
 *    input paths call with the process-wide device lock held (while the
 *    machine records, they only fill the host-input ring, which has its
 *    own lock). Everything else runs on the device thread under the
 *    process-wide device lock.
 */
#pragma once

#include <cstdint>

struct DeviceDesc;
struct CheckpointCtx;

enum {
   PS2_DATA_PORT = 0x60,
   PS2_COMMAND_PORT = 0x64,
   PS2_KBD_LINE = 1,
   PS2_AUX_LINE = 12,
};

/* A host pointer event of the input back end (48 bytes). */
struct HostPointerEvent {
   int32_t x;               // host position
   int32_t y;
   int32_t dx;              // motion; positive dy is down
   int32_t dy;
   int32_t dz;
   uint32_t left;           // non-zero: pressed
   uint32_t middle;
   uint32_t right;
   uint8_t reserved[13];
   uint8_t nudge;           // byte 45: a nudge of one unit right and up
   uint8_t pad[2];
};
static_assert(sizeof(HostPointerEvent) == 48, "the host pointer event is 48 bytes");

/* What the guest asked of the host's keyboard and mouse (PS2Ctrl_TakeGuestSettings). */
struct PS2GuestSettings {
   uint8_t leds;                 // bit 0 Scroll Lock, 1 Num Lock, 2 Caps Lock
   uint32_t mouseRate;           // samples per second
   uint32_t mouseResolution;     // 50 << resolution code
   bool hostTypematic;           // the host's auto-repeat follows the guest's values
   uint32_t typematicDelay;      // microseconds
   uint32_t typematicRate;       // repeat interval in microseconds
};

/* Bits of the change mask. */
enum {
   PS2_CHANGE_LEDS = 1,
   PS2_CHANGE_MOUSE = 2,
   PS2_CHANGE_TYPEMATIC = 4,
};

/* The controller's settings. */
#define PS2_SETTING_KBD_PACING "keyboard.pacingDelay"
#define PS2_SETTING_MIN_TYPEMATIC "keyboard.minTypematicDelay"
#define PS2_SETTING_HOST_TYPEMATIC "keyboard.hostTypematic"
#define PS2_SETTING_KEY_ACTIVITY "keyboard.keyActivity"
#define PS2_SETTING_SEND_IMMEDIATELY "mouse.sendImmediately"
#define PS2_SETTING_MOTION_SCALE "mouse.motionScale"
#define PS2_SETTING_MOUSE_PACING "mouse.pacingDelay"
#define PS2_SETTING_NO_WHEEL "mouse.noWheelDetection"
#define PS2_DEVICE_NAME "keyboardController"

/*
 * Creates the controller, registers its ports, replay streams and events
 * and its descriptor, and installs its key handler with the user-interface
 * glue. False (with a message for the state itself) when an allocation
 * fails.
 */
bool PS2Ctrl_Init(void);
/* The descriptor's remove operation: frees everything and uninstalls the key handler. */
void PS2Ctrl_Teardown(DeviceDesc *desc);
/* Whether the controller exists. */
bool PS2Ctrl_Exists(void);

/* The port handlers of 0x60 and 0x64; 1. */
int PS2Ctrl_DataPortAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                           uint32_t direction, void *value);
int PS2Ctrl_CommandPortAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                              uint32_t direction, void *value);

/* Host input: a key code (set 1 make code, 0x100 for the 0xE0 prefix) and its state. */
void PS2Ctrl_HostKey(uint16_t code, bool down);
void PS2Ctrl_HostPointer(const HostPointerEvent *event);

/* The guest's settings for the host, and the change mask since the last call (cleared). */
uint32_t PS2Ctrl_TakeGuestSettings(PS2GuestSettings *out);

/* Whether the guest has switched an absolute pointing device on. */
bool PS2Ctrl_IsAbsPointerActive(void);

/* The descriptor's checkpoint and phase operations. */
int PS2Ctrl_Checkpoint(CheckpointCtx *ctx, void *data);
int PS2Ctrl_CheckpointPhase(CheckpointCtx *ctx, void *data);

/* The A20 gate as the controller drives it: a flag of the device layer. */
void A20_Set(uint32_t on);
uint32_t A20_Get(void);

/* The platform reset output: asks the run state for a reset. */
void System_Reset(uint32_t zero);
