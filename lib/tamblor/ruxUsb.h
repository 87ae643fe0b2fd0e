/*
 * ruxUsb.h --
 *
 *    USB devices of a virtual machine: the persistent ones kept as
 *    locator texts in the configuration file, the runtime lists the VM
 *    process answers to request 109 with, and the connect and disconnect
 *    step of a commit, one VMDB request of the machine's USB command node
 *    at a time. A USB device is a device handle of type 60 on controller
 *    type 5 with a backing of type 107.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxHandle.h"

struct RuxVMInfo;
struct VmdbChange;

/* The configuration entries of persistent USB devices: slots 0 to 99. */
#define RUX_USB_PERSISTENT_FMT "usb.autoConnect.device%d"
enum { RUX_USB_PERSISTENT_SLOTS = 100 };
/* The locator's persistent flag (bit 0 autoclean and bits 4-6 remote are ruxLocator.h's). */
enum : uint32_t { RUX_USB_LOCFLAG_PERSISTENT = 0x4, RUX_USB_LOCFLAG_REMOTE_KEEP = 0x30 };

/*
 * The reply to request 109 (9, 11, 12 and 11 characters of framing): the 51-byte reply header, three 32-bit words
 * (attached count, length of the attached text with its NUL, length of
 * the host text with its NUL), the attached text (each locator between
 * the two device markers, all inside the list markers), then the host
 * text (one locator a line). The VM process writes it with these texts.
 */
#define RUX_USBLIST_OPEN "<usbList>"
#define RUX_USBLIST_CLOSE "</usbList>\n"
#define RUX_USBLIST_DEVICE_OPEN "<usbDevice>"
#define RUX_USBLIST_DEVICE_CLOSE "</usbDevice>"
enum : uint32_t {
   RUX_USBLIST_REPLY_HEADER = 51,
   RUX_USBLIST_FIRST_LENGTH_OFFSET = 55,
   RUX_USBLIST_TEXT_OFFSET = 63,
};

/* The machine's USB command node, as the VM process serves it (below the VM path). */
#define RUX_USB_REQUEST_ARRAY "qor/usbCmd/##"
#define RUX_USB_OP_NODE "op"
#define RUX_USB_OP_CONNECT "connectByPattern"
#define RUX_USB_OP_DISCONNECT "disconnectByPattern"
#define RUX_USB_ARG_PATTERN "in/pattern"
#define RUX_USB_ARG_STICKY "in/sticky"
#define RUX_USB_ARG_AUTOCLEAN "in/autoclean"
#define RUX_USB_ARG_PERSISTENT "in/persistent"
#define RUX_USB_STATUS_SUFFIX "/status"
#define RUX_USB_STATUS_NODE "status"
#define RUX_USB_ERROR_CODE "status/error/errCode"
#define RUX_USB_OUT "out/"
/* The preference that lets a commit connect and disconnect USB devices. */
#define RUX_USB_CONNECT_PREF "pref.automation.usbConnectOnCommit"

RuxError RuxUsb_LoadPersistent(RuxHandleRecord *record);
RuxError RuxUsb_SavePersistent(RuxVMInfo *info);
RuxError RuxUsb_ParseLists(RuxVMInfo *info, const char *attached, const char *host);

/*
 * The two texts of a reply to request 109 (new copies), read only inside
 * the length bytes received: 10001 when the message is too short, when
 * the second text's offset lies outside it, or when either text has no
 * NUL inside it.
 */
RuxError RuxUsb_ReadListReply(const uint8_t *message, size_t length, char **outAttached,
                              char **outHost);

/* Asks the VM process for its USB lists (after a refresh / on "qor/usbDev" changes). */
void RuxUsb_RequestList(RuxVMInfo *info);
/*
 * Submits a request 109 on the VM's message connection whose completion
 * is the given one (argWord goes into the operation); false when the
 * machine is not connected or nothing could be allocated.
 */
typedef void (*RuxUsbCompletionFn)(RuxError error, struct RuxOp *op, RuxHandle job);
bool RuxUsb_SubmitListRequest(RuxVMInfo *info, RuxUsbCompletionFn completion, uint32_t argWord);
void RuxUsb_OnUsbDevChanged(RuxVMInfo *info);
/* Parses a reply to request 109; then removes stale devices, or posts the change event. */
void RuxUsb_OnListReply(RuxVMInfo *info, const uint8_t *reply, uint32_t length, bool afterRefresh);

/*
 * The connect and disconnect step of a commit (the local provider's
 * asynchronous commit step). When the step finishes its status resumes
 * the commit (RuxHandle_CommitStep), or goes to the function set here
 * (NULL: the commit again).
 */
typedef void (*RuxUsbStepDoneFn)(RuxHandleRecord *record, RuxError status);
void RuxUsb_SetStepDone(RuxUsbStepDoneFn done);
void RuxUsb_RunConnectJob(RuxHandleRecord *record);
/* The request's status callback (through the VM handle's VMDB callback guard). */
void RuxUsb_OnRequestStatus(RuxVMInfo *info, VmdbChange *changes);
