/*
 * scsiAdapterConsts.h --
 *
 *    Setting names, texts and messages of the machine's SCSI adapter
 *    table (scsiAdapter.cpp).
 */
#pragma once

/* ---- SCSI adapter registry ---- */
#define SCSI_PRESENT_FMT "scsi%d.present"
#define SCSI_TARGET_PRESENT_FMT "scsi%d:%d.present"
#define SCSI_TARGET_FILE_FMT "scsi%d:%d.fileName"
#define SCSI_TARGET_NAME_FMT "scsi%d:%d"
#define SCSI_WWN_FMT "scsi%d.wwn"
#define SCSI_WWN_KEEP_FMT "scsi%d.wwn.keep"
#define SCSI_TYPE_LEVEL_FMT "scsi%d.lsiLevel"          /* integer, default 1 */
/* The fixed start of generated names: bytes 0-2 and the high digit of byte 3. */
#define SCSI_WWN_PREFIX "50:0b:f4:c"
#define SCSI_WWN_FALLBACK_UUID "pelqar-scsi-wwn!"     /* 16 bytes when the machine has no UUID */
#define SCSI_ADAPTER_PREFIX "scsi"                    /* of the boot-order tokens */
#define SCSI_BOOT_ORDER_SETTING "bios.hddOrder"
#define SCSI_BOOT_LIST_DELIMITERS ", "
#define SCSI_BOOT_ENTRY_DELIMITERS ":"
#define SCSI_TYPE_TEXT_PARALLEL "parallel SCSI"
#define SCSI_TYPE_TEXT_OTHER "SCSI"
#define SCSI_GUEST_LSI_HINT_SETTING "scsi.lsiLogicNeedsDriver"     /* per guest OS */
#define SCSI_GUEST_BUSLOGIC_HINT_SETTING "scsi.busLogicNeedsDriver" /* per guest OS */
#define SCSI_PRODUCT_NAME "Pelqar"
#define SCSI_DRIVER_PATH_TEXT "the product's drivers folder"
#define SCSI_MSG_ABSENT_ADAPTER \
   "@&!*@*@(msg.scsi.absentAdapter)The disk on target %d of SCSI adapter %d is configured, but the adapter is not present."
#define SCSI_MSG_LSI_DRIVER \
   "@&!*@*@(msg.scsi.lsiDriver)The guest operating system %s may need a driver for the %s LSI-type SCSI adapter."
#define SCSI_MSG_BUSLOGIC_DRIVER \
   "@&!*@*@(msg.scsi.busLogicDriver)The guest operating system %s may need the %s bus-master SCSI driver from %s."
#define SCSI_MSG_BUSLOGIC_5003 \
   "@&!*@*@(msg.scsi.busLogic5003)This guest operating system cannot boot from a bus-master SCSI disk without its driver."
#define SCSI_MSG_BUSLOGIC_5004 \
   "@&!*@*@(msg.scsi.busLogic5004)This guest operating system needs a floppy with the bus-master SCSI driver to install."
/* The fatal disk-file messages: a question (kind 0) and two notices; each names the file. */
#define SCSI_MSG_DISK_QUESTION \
   "@&!*@*@(msg.scsi.diskQuestion)The disk file \"%s\" failed and the virtual machine cannot go on with it. Keep the virtual machine running without the disk?"
#define SCSI_MSG_DISK_LOST \
   "@&!*@*@(msg.scsi.diskLost)The disk file \"%s\" is no longer reachable. The virtual machine must stop."
#define SCSI_MSG_DISK_DAMAGED \
   "@&!*@*@(msg.scsi.diskDamaged)The disk file \"%s\" is damaged. The virtual machine must stop."
#define SCSI_MSG_NO_DISK_FILE "@&!*@*@(msg.scsi.noDiskFile)(no disk)"
#define SCSI_BUTTON_CONTINUE "@&!*@*@(button.scsi.continue)Continue"
#define SCSI_BUTTON_STOP "@&!*@*@(button.scsi.stop)Stop"
#define SCSI_BUTTON_OK "@&!*@*@(button.ok)OK"
#define SCSI_MSG_OWN_TARGET \
   "@&!*@*@(msg.scsi.ownTarget)Target %d of SCSI adapter %d is the adapter's own; it cannot hold a disk."
