/*
 * usbConsts.h --
 *
 *    The USB connection layer's settings, names and fixed numbers: the
 *    poll timer's bounds, the interval adapter's factors, the recorder
 *    name, the readiness node, the autoconnect setting and the hint texts.
 */
#pragma once

#include <cstdint>

/* Settings read at start (defaults beside them). */
#define USB_SETTING_ENABLED "usb.enable"                       /* at default: by the devices */
#define USB_SETTING_POLL_INTERVAL "usb.pollInterval"           /* 1000 us */
#define USB_SETTING_SECOND_INTERVAL "usb.secondInterval"       /* 50000 us */
#define USB_SETTING_MAX_POLL_INTERVAL "usb.maxPollInterval"    /* 0: by the host kind */
#define USB_SETTING_IDLE_THRESHOLD "usb.idleThreshold"         /* 2,000,000 us */
#define USB_SETTING_MAINTENANCE "usb.autoConnectMaintenance"   /* TRUE */
#define USB_SETTING_ATTACH_OPTION "usb.attachSetup"            /* TRUE */
#define USB_SETTING_THIRD_OPTION "usb.thirdOption"             /* FALSE */
#define USB_SETTING_BACKEND_PARAMETER "usb.backendParameter"   /* 18 */
/* The numbered autoconnect entries, each a locator text ("": free). */
#define USB_SETTING_AUTOCONNECT_FMT "usb.autoConnect.device%d"
/* Suppresses the second (slower-port) hint. */
#define USB_SETTING_NO_SPEED_HINT "usb.quietSpeedHint"

/* The device settings that say whether the machine has USB at all. */
#define USB_DEVICE_CONTROLLER "usb.present"
#define USB_DEVICE_OTHER_CONTROLLER "usb.generic.present"
/* The faster controller whose absence the second hint names. */
#define USB_DEVICE_FAST_CONTROLLER "ehci.present"

/* The execution recorder's name of the layer. */
#define USB_RECORDER_NAME "usb"
/* The readiness value, relative to the machine root. */
#define USB_VMDB_READY "qor/usbReady"
/* Per-device state entries: "qor/usbDev/#<id>/". */
#define USB_VMDB_DEVICE_FMT "qor/usbDev/#%llx/"

/* The hints of a port search that fell back to a slower port. */
#define USB_HINT_SLOWER_PORT \
   "@&!*@*@(usb.slowerPort)The device \"%s\" was connected to a slower USB port than it supports."
#define USB_HINT_NO_FAST_CONTROLLER                                                           \
   "@&!*@*@(usb.noFastController)The device \"%s\" was connected to a slower USB port: the " \
   "virtual machine has no high-speed USB controller."
/* The hint after start-up removed maintenance entries that connected nothing. */
#define USB_HINT_PRUNED                                                                  \
   "@&!*@*@(usb.autoconnectPruned)Some USB ports the virtual machine remembered were " \
   "not used and have been forgotten."
/* The warning of a checkpoint that disconnects every device. */
#define USB_WARN_CHECKPOINT_DISCONNECT \
   "@&!*@*@(usb.checkpointDisconnect)USB devices are disconnected from the virtual machine."
#define USB_WARN_AUTOCONNECT_FAILED \
   "@&!*@*@(usb.autoconnectFailed)The USB device \"%s\" could not be connected (%d)."

enum : int64_t {
   USB_DEFAULT_POLL_INTERVAL = 1000,
   USB_DEFAULT_SECOND_INTERVAL = 50000,
   USB_DEFAULT_IDLE_THRESHOLD = 2000000,
   USB_DEFAULT_BACKEND_PARAMETER = 18,
   /* The maximum poll interval by the host kind. */
   USB_MAX_INTERVAL_KIND1 = 100000,
   USB_MAX_INTERVAL_KIND2 = 500000,
   USB_MAX_INTERVAL_OTHER = 1000000,
};

/* Interval adapter of a periodic endpoint. */
constexpr double USB_ADAPT_SHRINK = 0.5;     /* the first factor (trend -20) */
constexpr double USB_ADAPT_GROW = 2.0;       /* the second factor (trend 20) */
constexpr double USB_ADAPT_MIN_US = 125.0;
constexpr double USB_ADAPT_MAX_US = 32000.0;
constexpr double USB_ADAPT_INITIAL_US = 1000.0;
enum {
   USB_ADAPT_SHORT_BELOW = 14,
   USB_ADAPT_BATCH = 20,
   USB_ADAPT_BURST_REARMS = 15,
};

enum { USB_AUTOCONNECT_ENTRIES = 64, USB_INTERFACES_MAX = 255 };
