/*
 * usb.h --
 *
 *    The USB connection layer of the VM process: between the virtual USB
 *    host controllers and the sources of USB devices (qor/usb/usbDev.h).
 *    It keeps the six backends running, the list of controllers with their
 *    connected devices, one adaptive poll timer, the completion of the
 *    standard requests that change a device's address, configuration or
 *    interface, the devices' checkpoints, the readiness value in VMDB; and
 *    it connects, attaches and disconnects devices and keeps the
 *    autoconnect list (64 locator filters in numbered settings).
 *
 *    Layer states:
 *
 *       off (USB disabled) | starting (pending mask != 0)
 *           --Usb_ClearPending of the last backend--> ready (readiness published)
 *           --Usb_Shutdown--> stopped
 *
 *    A checkpoint holds the layer between its prepare (Usb_CheckpointPhase
 *    phase 1: checkpoint-busy set, controller suspended) and its finish
 *    (any other phase); readiness work waits for the finish.
 *
 *    Autoconnect entry: free --add/load--> used --Usb_AutoconnectStart-->
 *    connected at start; used --remove, or prune (a maintenance entry that
 *    connected nothing)--> free.
 *
 *    Lock: every entry point takes the module lock (the VM's poll lock,
 *    Main_GetPollLock); the poll timer runs under it.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "qor/usb/usbDev.h"
#include "ruxLocator/ruxLocator.h"

struct CheckpointCtx;
struct DeviceDesc;

/* Result codes of the connect functions. */
enum {
   USB_OK = 0,
   USB_NO_FREE_PORT = 1,
   USB_POLICY_REFUSED = 2,
   USB_NOT_FOUND = 5,
   USB_NO_SUCH_PORT = 11,
   USB_NO_MATCH = 13,
   USB_ALREADY_ATTACHED = 14,
   USB_NOT_CONNECTED = 15,
   USB_CHECKPOINT_BUSY = 16,
   USB_RECORD_REPLAY = 19,
};

/* Locator bits used here (the flags word and the port path). */
enum : uint32_t {
   USB_LOC_MAINTENANCE = 1u << 0,   /* autoconnect entry added by maintenance */
   USB_LOC_FREE = 1u << 1,          /* autoconnect entry free */
   USB_LOC_STARTED = 1u << 2,       /* autoconnect entry connected at start */
   USB_PATH_SPECIAL = 15,
   USB_SPEED_ANY = 0x80000000u,
   USB_FAMILY_QUIET_ATTACH = 2048,  /* attached twice without a warning */
};

/* The two keys of a locator's identifier. */
inline uint32_t UsbLocator_Key1(const RuxDeviceLocator *l) { return (uint32_t)l->id; }
inline uint32_t UsbLocator_Key2(const RuxDeviceLocator *l) { return (uint32_t)(l->id >> 32); }

/* ---- the layer (start, backends, controllers, poll timer) ---- */

bool Usb_Init(void);
bool Usb_IsEnabled(void);
void Usb_Shutdown(void);
bool Usb_IsRunning(void);

/* The running backend instances, and the one whose descriptor has name. */
UsbBackend *Usb_FirstBackend(void);
UsbBackend *Usb_FindBackend(const char *name);
UsbController *Usb_FirstController(void);

/* A backend finished its start-up enumeration (instance may be NULL). */
void Usb_ClearPending(UsbBackend *instance);
/* A backend connected a device (see the contract in the layer's head comment). */
void Usb_Kick(const RuxDeviceLocator *locator, bool addToList);

void Usb_HandleStdRequest(UsbTransfer *transfer);
void Usb_HandleStdRequestLocal(UsbTransfer *transfer);

void Usb_AddController(UsbController *controller);
/* Takes a controller out of the list (its devices must be gone). */
void Usb_RemoveController(UsbController *controller);
void Usb_SetPolling(UsbController *controller, bool polling);

/* The checkpoint phase function of a controller (data: the controller). */
int Usb_CheckpointPhase(CheckpointCtx *ctx, void *controller);
/* Saves or restores one connected device with its pipes and queued transfers. */
bool Usb_CheckpointDevice(CheckpointCtx *ctx, UsbDevice *device, bool reset);

/* The connected device with these keys, or NULL. */
UsbDevice *Usb_FindDevice(uint32_t key1, uint32_t key2);
void Usb_RemoveDevice(UsbDevice *device);
void Usb_ResetDevice(UsbDevice *device);
/*
 * A controller hands a guest transfer to a virtual device's class (a
 * device without a class fails it with status 4); the class completes it
 * through Usb_HandleStdRequest, now or later.
 */
void Usb_SubmitTransfer(UsbTransfer *transfer);
/* A controller cancels what a virtual device holds for an endpoint. */
void Usb_CancelEndpoint(UsbDevice *device, uint8_t endpoint);

/* Writes the device's flags word as the state of its "qor/usbDev" entry while it is present. */
bool Usb_PublishDeviceState(const RuxDeviceLocator *locator);

void Usb_SetPipeFlag(UsbPipe *pipe);
void Usb_ClearPipeFlag(UsbPipe *pipe);
bool Usb_IsPipeOpen(UsbPipe *pipe);
/*
 * Logs the description of device for every interface of its active
 * configuration that has an open pipe; the number of such interfaces.
 */
int Usb_LogClaimedStrings(UsbDevice *device);
/* A process-unique number of object (counter plus one) on first request. */
uint32_t Usb_GetUniqueId(const void *object);
/* The device string through its backend, NUL-terminated at the buffer's last byte. */
bool Usb_GetDeviceString(UsbDevice *device, char *buffer, size_t size);

/* The poll timer's state (tests). */
int64_t Usb_GetPollInterval(void);
int64_t Usb_GetMaxPollInterval(void);
bool Usb_IsTimerArmed(void);
int Usb_GetAttachedCount(void);

/* ---- standard requests, endpoints, the interval adapter ---- */

/* Opens the endpoints of the active configuration (alternates from the table, or 0). */
void Usb_OpenConfiguration(UsbDevice *device, bool fromTable);
/* Rebuilds the interface table of the active configuration (every alternate 0). */
void Usb_RebuildInterfaces(UsbDevice *device);
/* Opens the control pipe (endpoint 0) anew. */
void Usb_OpenControlPipe(UsbDevice *device);
/* Frees every pipe of device, the control pipe too when asked. */
void Usb_ClosePipes(UsbDevice *device, bool control);

/*
 * Walks a configuration descriptor set: fn(interface, endpoint bytes) for
 * every endpoint of the interface settings wanted(interface, alternate)
 * selects.
 */
template <typename Wanted, typename Fn>
inline void
Usb_WalkEndpoints(const std::vector<uint8_t> &config, Wanted wanted, Fn fn)
{
   size_t at = 0;
   int iface = -1, alt = -1;
   while (at + 2 <= config.size()) {
      uint8_t len = config[at];
      if (len < 2 || at + len > config.size()) {
         break;
      }
      uint8_t type = config[at + 1];
      if (type == USBDEV_DESC_INTERFACE && len >= 4) {
         iface = config[at + 2];
         alt = config[at + 3];
      } else if (type == USBDEV_DESC_ENDPOINT && len >= 7 && iface >= 0 &&
                 wanted((uint8_t)iface, (uint8_t)alt)) {
         fn((uint8_t)iface, &config[at]);
      }
      at += len;
   }
}

struct UsbIntervalAdapter {
   double interval;      /* the delay handed to the endpoint's poll timer */
   int32_t pending;      /* -1: none */
   int32_t shortCount;
   int32_t longCount;
   int32_t samples;
   int32_t trend;
};
void Usb_AdapterInit(UsbIntervalAdapter *adapter);
/* Notes a sample; it is taken at the next Usb_AdapterTake. */
void Usb_AdapterSample(UsbIntervalAdapter *adapter, int32_t value);
void Usb_AdapterTake(UsbIntervalAdapter *adapter);

/*
 * A burst: a one-shot timer at the adapter's interval (never below the
 * lower bound) that polls poll(data) and re-arms itself 15 times, so the
 * burst polls 16 times.
 */
void Usb_StartBurst(UsbIntervalAdapter *adapter, void (*poll)(void *data), void *data);

/* ---- connection (devices, ports, the autoconnect list) ---- */

/* An attach by locator, or by controller and root-hub port index. */
struct UsbAttachRequest {
   const RuxDeviceLocator *locator;   /* NULL: by port */
   int controllerIndex;
   int portIndex;
};

/* What Usb_ConnectRequest takes. */
struct UsbConnectRequest {
   uint8_t disconnect;
   uint8_t updateList;
   uint8_t second;      /* carried by the command, not used here */
   uint8_t persistent;
   RuxDeviceLocator locator;
};
/* What its completion gets. */
struct UsbConnectResult {
   RuxDeviceLocator locator;
   int32_t code;
};
typedef void (*UsbConnectDoneFn)(const UsbConnectResult *result, void *data);

/* The layer's locator defaults of a fresh request (a zero locator). */
void Usb_InitLocator(RuxDeviceLocator *locator);
/* Whether filter selects device (an unused filter selects nothing). */
bool Usb_LocatorMatches(const RuxDeviceLocator *filter, const RuxDeviceLocator *device);
/* Whether the locator names no position. */
bool Usb_LocatorHasNoPosition(const RuxDeviceLocator *locator);

void Usb_RegisterDevice(DeviceDesc *desc, bool markPresent);
void Usb_UnregisterDevice(DeviceDesc *desc, bool clearPresent);
/* Registers a device of the layer itself; its remove operation is Usb_RemoveDevice. */
void Usb_RegisterLocalDevice(DeviceDesc *desc);

/*
 * Whether the machine's policy lets the device (its two keys and device
 * families) connect; without one every device may.
 */
typedef bool (*UsbPolicyFn)(uint32_t key1, uint32_t key2, uint32_t families);
/* Puts fn in place (the policy enforcement does at its start); returns the one it replaced. */
UsbPolicyFn Usb_SetPolicyCheck(UsbPolicyFn fn);

/* Refused with USB_POLICY_REFUSED where the policy check says no. */
int Usb_ConnectByAddress(const RuxDeviceLocator *locator, bool updateList);
int Usb_AttachDevice(UsbBackend *backend, const UsbAttachRequest *request, bool publish,
                     void *data, UsbDevice **out);
int Usb_Disconnect(uint32_t key1, uint32_t key2);
int Usb_ConnectByKeys(bool connect, uint32_t key1, uint32_t key2);
void Usb_ConnectRequest(const UsbConnectRequest *request, UsbConnectDoneFn done, void *data);
bool Usb_ConnectFromSetting(const char *requestValue, int deviceNumber, const char *value,
                            UsbDevice **out);

/*
 * The masks a port search tries for speed classes, in order, into masks
 * (at most max); their count (0: no search at all).
 */
int Usb_PortSearchMasks(uint32_t speeds, uint32_t *masks, int max);
/* The port search: the first free port for the locator's speed classes, or NULL. */
UsbPort *Usb_FindPort(const RuxDeviceLocator *locator, bool quiet, UsbController **controller);

bool Usb_AutoconnectAdd(const RuxDeviceLocator *locator);
bool Usb_AutoconnectRemove(const RuxDeviceLocator *locator);
void Usb_AutoconnectUpdate(const RuxDeviceLocator *device, bool add);
bool Usb_IsInAutoconnectList(const RuxDeviceLocator *device);
char *Usb_AutoconnectText(void);
/* Reads entries 0-63 of the numbered settings into list (64 entries); the used count. */
int Usb_LoadAutoconnectList(RuxDeviceLocator *list);
bool Usb_AutoconnectStart(const RuxDeviceLocator *device);
void Usb_PruneAutoconnect(void);
/* The list (64 entries) and its used count (tests). */
const RuxDeviceLocator *Usb_GetAutoconnectList(int *used);

/* ---- the running backends' devices (usbDevOps.cpp) ---- */
/* The running backend instance whose index is the top 3 bits of key2, or NULL. */
UsbBackend *UsbDev_FromHandle(uint32_t key1, uint32_t key2);
/* The instance's connection entry with both keys, or NULL. */
UsbDeviceEntry *UsbDev_FindEndpoint(UsbBackend *instance, uint32_t key1, uint32_t key2);
/* The locators every running backend offers, in a new array (free()); the count. */
int UsbDev_ListAll(RuxDeviceLocator **out);
/*
 * Connects a file as a virtual USB disk or CD-ROM (kind "disk" or
 * "cdrom"): 0, USBDEV_NOT_AVAILABLE without the backend,
 * USBDEV_CANNOT_CREATE, or the layer's connect code.
 */
int UsbDev_ConnectFile(const char *fileName, const char *kind, bool option);
/* Connects or disconnects the process's virtual device with these keys: 0, or USBDEV_NO_SUCH_DEVICE. */
int UsbDev_SetConnectedByKeys(uint32_t key1, uint32_t key2, bool connect);
