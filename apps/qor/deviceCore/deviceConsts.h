/*
 * deviceConsts.h --
 *
 *    Setting names, record names, file names and message texts of the
 *    VM process's device infrastructure: the NVRAM store, the device
 *    classes and PCI slots, hot-plug requests and the device settings'
 *    defaults.
 */
#pragma once

/* ---- NVRAM store ---- */
#define NVRAM_DEVICE_NAME "nvram"
#define NVRAM_MODE_SETTING "nvram.mode"
#define NVRAM_MODE_DEFAULT "default"
#define NVRAM_MODE_READONLY "readonly"
#define NVRAM_DONT_CREATE_SETTING "nvram.doNotCreate"
#define NVRAM_FILE_SETTING "nvram"     /* its default is its own name */
#define NVRAM_TEMPLATE_SETTING "nvram.template"
#define NVRAM_LIBDIR_SETTING "libdir"
#define NVRAM_DEFAULT_TEMPLATE "nvramDefault.bin"
/* The clock's two records, which a template or the built-in image never seeds. */
#define NVRAM_CLOCK32_RECORD "rtcOfs32"
#define NVRAM_CLOCK64_RECORD "rtcOfs64"
#define NVRAM_MSG_BAD_MODE \
   "@&!*@*@(msg.nvram.badMode)\"%s\" is not a valid mode of the non-volatile memory file."
#define NVRAM_MSG_NO_FILE \
   "@&!*@*@(msg.nvram.noFile)The non-volatile memory file \"%s\" cannot be opened, and it may not be created."
#define NVRAM_MSG_CREATE_FAILED \
   "@&!*@*@(msg.nvram.createFailed)The non-volatile memory file \"%s\" cannot be created: %s."
#define NVRAM_MSG_TEMPLATE_FAILED \
   "@&!*@*@(msg.nvram.templateFailed)The template \"%s\" cannot seed the non-volatile memory file \"%s\": %s."
#define NVRAM_MSG_NOT_REGULAR \
   "@&!*@*@(msg.nvram.notRegular)The non-volatile memory file \"%s\" is not a regular file (it is %s); it is left as it is.\n"
#define NVRAM_MSG_MOVED_ASIDE \
   "@&!*@*@(msg.nvram.movedAside)The non-volatile memory file \"%s\" is damaged: it is kept as \"%s\", and a new one is made.\n"
#define NVRAM_MSG_NOT_MOVED \
   "@&!*@*@(msg.nvram.notMoved)The non-volatile memory file \"%s\" is damaged and cannot be moved aside: %s.\n"
#define NVRAM_MSG_CORRUPT \
   "@&!*@*@(msg.nvram.corrupt)The non-volatile memory file is damaged: a record cannot be reached."
#define NVRAM_MSG_CORRUPT_END \
   "@&!*@*@(msg.nvram.corruptEnd)The non-volatile memory file is damaged: its last record is cut short."
#define NVRAM_MSG_READ_FAILED \
   "@&!*@*@(msg.nvram.readFailed)The record \"%s\" of the non-volatile memory file cannot be read."
#define NVRAM_MSG_WRITE_FAILED \
   "@&!*@*@(msg.nvram.writeFailed)The record \"%s\" of the non-volatile memory file cannot be written."

/* ---- device classes and PCI slots ---- */
#define DEVCLASS_PRESENT_FMT "%s.present"
#define DEVCLASS_VARIANT_FMT "%s.virtualDev"
#define DEVCLASS_UNIT_PRESENT_FMT "%s:%d.present"
#define DEVCLASS_FUNCTIONS_FMT "%s.functions"
#define DEVCLASS_BRIDGE "pciBridge"            /* the bridge class word and its standard variant */
#define DEVCLASS_BRIDGE_MULTI "pciBridgeMulti" /* the multi-function variant */
#define DEVCLASS_BRIDGE_FIRST "pciBridge0"     /* the first bridge's instance name */
/*
 * The special class: present by its own setting, or, while that is not
 * set, when the first bridge is present and the legacy channel is not; it
 * needs a hot-plug-capable slot once the bridge is present.
 */
#define DEVCLASS_SPECIAL_CLASS "hostChannel"
#define DEVCLASS_SPECIAL_SETTING "hostChannel.present"
#define DEVCLASS_SPECIAL_NEEDS "pciBridge0.present"
#define DEVCLASS_SPECIAL_EXCLUDES "hostChannelLegacy.present"
#define DEVSLOT_ROOT_FALLBACK_SETTING "pci.rootFallback"
#define DEVSLOT_LEVEL_FMT "%s.pciSlotLevel"
#define DEVSLOT_LEVEL_INSTANCE "sound"         /* the one instance whose slot level is set */
#define DEVSLOT_FIXED_INSTANCE "ethernet0"     /* the one instance that prefers slot 16 */
#define DEVCLASS_MSG_NO_VARIANT_WARN \
   "@&!*@*@(msg.devClass.noVariantHotAdd)\"%s\" is not a known model of the device \"%s\"."
#define DEVCLASS_MSG_NO_VARIANT \
   "@&!*@*@(msg.devClass.noVariant)\"%s\" is not a known model of the device \"%s\"; the virtual machine cannot power on."
#define DEVSLOT_MSG_NO_SLOT_HOTADD \
   "@&!*@*@(msg.devSlot.noSlotHotAdd)There is no free PCI slot for \"%s\"."
#define DEVSLOT_MSG_NO_SLOT \
   "@&!*@*@(msg.devSlot.noSlot)There is no PCI slot for \"%s\"; the virtual machine cannot power on."
#define DEVSLOT_MSG_BRIDGE_BEHIND_ITSELF \
   "@&!*@*@(msg.devSlot.bridgeBehindItself)The PCI bridge %d would lie behind itself."

/* ---- hot-plug requests ---- */
#define HOTPLUG_DEVICE_NAME "hotPlugQueue"
#define HOTPLUG_GUEST_REQUEST_SETTING "hotplug.guestRequest"   /* default false */
#define HOTPLUG_STOP_REQUEST_SETTING "hotplug.stopRequest"     /* default true */
#define HOTPLUG_CHECKPOINT_ITEM "hotPlugPending"
#define HOTPLUG_LIST_SEPARATOR ", "
/* The keys of the guest's messages that the failure message carries (8 and 6 characters). */
#define HOTPLUG_GUEST_KEY_PREFIX1 "hotplug."
#define HOTPLUG_GUEST_KEY_PREFIX2 "eject."
#define HOTPLUG_REASON_PENDING "a step of the virtual machine is pending"
#define HOTPLUG_REASON_CANCELED "the batch was discarded"
#define HOTPLUG_REASON_TEARDOWN "the virtual machine is powering off"
#define HOTPLUG_REASON_REFUSED "the guest refused the change"
#define HOTPLUG_STOP_MESSAGE "devices are added or removed"
#define HOTPLUG_MSG_FAILED \
   "@&!*@*@(msg.hotPlug.failed)The devices of the virtual machine could not be changed."
#define HOTPLUG_MSG_ADDS "@&!*@*@(msg.hotPlug.adds)Devices to add: %s."
#define HOTPLUG_MSG_REMOVES "@&!*@*@(msg.hotPlug.removes)Devices to remove: %s."
#define HOTPLUG_MSG_GUEST "@&!*@*@(msg.hotPlug.guest)%s"
#define HOTPLUG_MSG_REASON "@&!*@*@(msg.hotPlug.reason)The reason: %s."
#define HOTPLUG_MSG_RESTORE \
   "@&!*@*@(msg.hotPlug.restore)The virtual machine was sent while devices were being changed; it cannot be restored here."
#define DEVCLASS_MSG_REMOVE_FAILED \
   "@&!*@*@(msg.devClass.removeFailed)The device \"%s\" cannot be removed from the running virtual machine."

/* ---- device setting defaults ---- */
#define DEVDEF_DISK_TYPE "disk"
#define DEVDEF_NIC_CONNECTION "bridged"
#define DEVDEF_PORT_KIND "device"
#define DEVDEF_SOUND_KIND "es1371"
#define DEVDEF_USB_PLUGIN "host"
