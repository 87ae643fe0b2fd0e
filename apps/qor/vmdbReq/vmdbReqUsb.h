/*
 * vmdbReqUsb.h --
 *
 *    The host's USB devices and the USB command node in the machine's
 *    VMDB subtree. The VM process publishes the host devices the
 *    managed-VM policy allows as "qor/usbDev/#<id>/" entries (republished
 *    whenever the refresh flag changes) and serves the elements of
 *    "qor/usbCmd/##": connect or disconnect a host device by locator,
 *    read the autoconnect list, connect a file as a USB disk or CD-ROM,
 *    connect or disconnect a virtual device of the process.
 *
 *    A command element's life:
 *
 *       "op" set --VmdbReq_OnUsbCommand--> answered at once (list, file,
 *           virtual device, unknown name, a failed input read)
 *         | handed to Usb_ConnectRequest (connect, disconnect)
 *           --VmdbReq_OnUsbConnectDone--> "out/..." written, answered
 *
 *    A USB failure is no command error: the element is answered "done",
 *    the code stands in "op/<operation>/out/status" and is posted to the
 *    user. Everything runs on the poll-loop thread; the USB layer takes
 *    its own lock.
 */
#pragma once

#include "qor/usb/usb.h"
#include "vmdb/vmdb.h"

/*
 * Paths relative to the machine root. The refresh flag and the command
 * node are registered by the request handler table (vmdbReqRegister.h).
 */
#define VMDBREQ_PATH_USB_DEVICES "qor/usbDev/#"
#define VMDBREQ_PATH_USB_LIST_READY "qor/usbDevInit"

/* The operations, in the order the handler tries them. */
#define VMDBREQ_USB_OP_CONNECT "connectByPattern"
#define VMDBREQ_USB_OP_DISCONNECT "disconnectByPattern"
#define VMDBREQ_USB_OP_LIST "getPersistentPatterns"
#define VMDBREQ_USB_OP_FILE "usbStorageHotplug"
#define VMDBREQ_USB_OP_VIRTUAL "smartCardEmulation"

/* Entry nodes beside the table's quoted ones. */
#define VMDBREQ_USB_NODE_SPEED "speed"
#define VMDBREQ_USB_NODE_ID_HIGH "vid"
#define VMDBREQ_USB_NODE_ID_LOW "pid"
#define VMDBREQ_USB_NODE_STATE "flags"
#define VMDBREQ_USB_NODE_KEY_TEXT "physPath"
#define VMDBREQ_USB_NODE_OBJECT "objectKind"
#define VMDBREQ_USB_NODE_UNIQUE "uniqueId"
#define VMDBREQ_USB_NODE_STRING "deviceString"
/* An entry that has this node stays (present false) once its device has gone. */
#define VMDBREQ_USB_NODE_MARKER "connectState/val"
#define VMDBREQ_USB_OBJECT_YES "object"
#define VMDBREQ_USB_OBJECT_NO "none"

/* The user messages of USB result codes (the device's or file's name first). */
#define VMDBREQ_USB_MSG_NO_PORT \
   "@&!*@*@(usb.noFreePort)\"%s\" cannot be connected: the virtual machine has no free USB port."
#define VMDBREQ_USB_MSG_POLICY \
   "@&!*@*@(usb.policyRefused)\"%s\" cannot be connected: the policy does not allow it."
#define VMDBREQ_USB_MSG_NOT_FOUND \
   "@&!*@*@(usb.notFound)\"%s\" cannot be connected: the host no longer has it."
#define VMDBREQ_USB_MSG_BACKEND9 "@&!*@*@(usb.inUse)\"%s\" cannot be connected: it is in use."
#define VMDBREQ_USB_MSG_BACKEND18 \
   "@&!*@*@(usb.hostRefused)\"%s\" cannot be connected: the host refused it."
#define VMDBREQ_USB_MSG_RECORD \
   "@&!*@*@(usb.recordReplay)\"%s\" cannot be connected while the virtual machine records or replays."
#define VMDBREQ_USB_MSG_GENERIC \
   "@&!*@*@(usb.failed)\"%s\" cannot be connected (error %d): the USB operation failed."

VmdbError VmdbReq_PublishUsbDevices(void);
/* Any change of the refresh flag republishes (its value is not read). */
void VmdbReq_OnUsbListRefresh(void *data, VmdbChange *changes);
VmdbError VmdbReq_WriteUsbDevice(VmdbCtx *ctx, const RuxDeviceLocator *locator);
VmdbError VmdbReq_ReadLocator(VmdbCtx *ctx, const char *path, RuxDeviceLocator *out);
void VmdbReq_ReportUsbResult(const char *name, int code);
/* The USB command "op" node's handler. */
void VmdbReq_OnUsbCommand(void *data, VmdbChange *changes);
/* The completions handed to Usb_ConnectRequest; data is a copy of the op path (freed). */
void VmdbReq_OnUsbConnected(const UsbConnectResult *result, void *data);
void VmdbReq_OnUsbDisconnected(const UsbConnectResult *result, void *data);
void VmdbReq_OnUsbConnectDone(const UsbConnectResult *result, const char *opPath,
                              const char *operation);
