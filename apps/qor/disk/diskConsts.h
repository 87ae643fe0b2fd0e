/*
 * diskConsts.h --
 *
 *    The names the disks of the running machine read and write: settings,
 *    metadata keys, the texts of their messages and questions, and the
 *    numbers the device code hands around (completion codes, adapter
 *    kinds, disk modes, slot kinds). One place, so that a test and the
 *    code it checks name the same thing.
 */
#pragma once

#include <cstdint>

/* ---- Numbers ---- */

/* Completion codes handed to a device's callback. */
enum : int {
   DISK_IO_DONE = 1975,
   DISK_IO_OUT_OF_RANGE = 1978,
   DISK_IO_WRITE_FAILED = 1979,
   DISK_IO_READ_FAILED = 1980,
};

/* Adapter kinds of a slot. */
enum : uint32_t {
   DISK_ADAPTER_IDE = 1,
   DISK_ADAPTER_BUSLOGIC = 2,
   DISK_ADAPTER_LSILOGIC = 3,
   DISK_ADAPTER_OTHER_SCSI = 4,
   DISK_ADAPTER_UNKNOWN = 9999,
};

/* Disk modes ("%s.mode"). */
enum : int {
   DISK_MODE_PERSISTENT = 1,
   DISK_MODE_NONPERSISTENT = 2,
   DISK_MODE_UNDOABLE = 3,
   DISK_MODE_INDEP_PERSISTENT = 4,
   DISK_MODE_INDEP_NONPERSISTENT = 5,
   DISK_MODE_APPEND = 6,
};

/* Open flags this module reads or adds (the disk library's open-flags word). */
enum : uint32_t {
   DISK_OPEN_QUIET = 0x1,
   DISK_OPEN_WHOLE_CHAIN = 0x2,
   DISK_OPEN_CHECK_WRITABLE = 0x4,
   DISK_OPEN_ALWAYS = 0x8,
   DISK_OPEN_BUFFERED = 0x10,
   DISK_OPEN_WRITE_THROUGH = 0x20,
   DISK_OPEN_SHARED = 0x40,
   DISK_OPEN_OPTION_256 = 0x100,
};

/* The request records' inline room for scatter entries. */
enum : uint32_t { DISK_IO_INLINE_ENTRIES = 256 };

/* Trace events of a request. */
enum : int { DISK_TRACE_QUEUED = 41, DISK_TRACE_COMPLETED = 42 };

/* The class bits (12 to 15) of a wrapped file-I/O code. */
enum : uint32_t {
   DISK_ERROR_CLASS_MASK = 0xF000,
   DISK_ERROR_CLASS_TOO_LARGE = 0x9000,
   DISK_ERROR_CLASS_LOCKED = 0x4000,
};

/* Retries of a locked open while this process is a migration source. */
enum : int32_t { DISK_LOCKED_RETRIES_DEFAULT = 15 };

/* Slot walks: bus bits and kind bits of a wanted mask. */
enum : uint32_t {
   DISK_SLOT_EMPTY = 0x1,
   DISK_SLOT_HARD_DISK = 0x2,
   DISK_SLOT_CDROM = 0x4,
   DISK_SLOT_OTHER = 0x8,
   DISK_SLOT_UNKNOWN = 0x80,
   DISK_SLOT_BUS_IDE = 0x100,
   DISK_SLOT_BUS_SCSI = 0x200,
   DISK_SLOT_MASK_ALL_DISKS = 0xFF02,
   DISK_SLOT_MASK_SCSI_DISKS = 0x202,
};

/* Device status kinds. */
enum : int { DISK_STATUS_DISK = 2, DISK_STATUS_CDROM = 3 };

/* ---- Settings ---- */

#define DISK_SETTING_LOCKED_RETRIES "disk.lockedRetries"
#define DISK_SETTING_REMOVE_ON_IO_ERROR "disk.removeOnIOError"
#define DISK_SETTING_TRACE_IO "disk.traceIO"

/* ---- Messages and questions ---- */

#define DISK_MSG_FILE_TOO_LARGE                                                          \
   "@&!*@*@(disk.fileTooLarge)A file of this disk is larger than the host's file system " \
   "allows. %s cannot open it.\n"
#define DISK_MSG_UNSUPPORTED_VERSION                                                     \
   "@&!*@*@(disk.unsupportedVersion)The disk \"%s\" was made by a newer version of %s; "  \
   "this version of %s cannot open it.\n"
#define DISK_MSG_NOT_FOUND                                                               \
   "@&!*@*@(disk.notFound)%s cannot find the disk \"%s\" or one of its files.\n"
#define DISK_MSG_KIND_49 "@&!*@*@(disk.cannotOpen49)%s cannot open the disk \"%s\".\n"
#define DISK_MSG_NEED_KEY                                                                \
   "@&!*@*@(disk.needKey)The disk \"%s\" is encrypted and no key for it is available.\n"
#define DISK_MSG_NOT_WRITABLE                                                            \
   "@&!*@*@(disk.notWritable)The disk \"%s\" needs repair, but %s may not write it.\n"
#define DISK_MSG_CANNOT_REPAIR                                                           \
   "@&!*@*@(disk.cannotRepair)The disk \"%s\" is damaged and cannot be repaired.\n"
#define DISK_MSG_REPAIR_LOSS                                                             \
   "@&!*@*@(disk.repairLoss)The disk \"%s\" is damaged; data has been lost. Should %s "  \
   "repair it? (%llu table entries, %llu unused grains)\n"
#define DISK_MSG_REPAIR_LOSS_PLAIN                                                       \
   "@&!*@*@(disk.repairLossPlain)The disk \"%s\" is damaged; data has been lost. Should " \
   "%s repair it?\n"
#define DISK_MSG_REPAIR                                                                  \
   "@&!*@*@(disk.repair)The disk \"%s\" needs repair. Should %s repair it?\n"

#define DISK_BUTTON_YES "@&!*@*@(button.yes)_Yes"
#define DISK_BUTTON_NO "@&!*@*@(button.no)_No"

/* The locked-disk question: four answers, a read and a write form. */
#define DISK_LOCKED_ANSWER_ONCE "@&!*@*@(disk.locked.once)Retry this request"
#define DISK_LOCKED_ANSWER_ALWAYS "@&!*@*@(disk.locked.always)Retry all requests"
#define DISK_LOCKED_ANSWER_FAIL "@&!*@*@(disk.locked.fail)Fail this request"
#define DISK_LOCKED_ANSWER_FAIL_ALL "@&!*@*@(disk.locked.failAll)Fail all requests"
#define DISK_MSG_LOCKED_READ                                                             \
   "@&!*@*@(disk.locked.read)The disk \"%s\" does not allow reading. Choose \"%s\" or "  \
   "\"%s\" to go on regardless, \"%s\" or \"%s\" to let the guest see an error.\n"
#define DISK_MSG_LOCKED_WRITE                                                            \
   "@&!*@*@(disk.locked.write)The disk \"%s\" does not allow writing. Choose \"%s\" or " \
   "\"%s\" to go on regardless, \"%s\" or \"%s\" to let the guest see an error.\n"
#define DISK_MSG_LOCKED_CONFIRM                                                          \
   "@&!*@*@(disk.locked.confirm)The guest will see an I/O error (\"%s\" / \"%s\"). Go "   \
   "on?\n"

/* ---- Configured slots ---- */

#define DISK_SLOT_PRESENT_FMT "%s.present"
#define DISK_SLOT_TYPE_FMT "%s.deviceType"
#define DISK_SLOT_FILE_FMT "%s.fileName"
#define DISK_SLOT_OLD_FILE_FMT "%s.name"        /* the older file-name key */
#define DISK_SLOT_MODE_FMT "%s.mode"
#define DISK_SLOT_REDO_FMT "%s.redo"
#define DISK_SCSI_PRESENT_FMT "scsi%d.present"
/* The I/O manager of the disks' unbuffered opens (the disk library's option of that name). */
#define DISK_SETTING_UNBUF_AIOMGR "diskLib.viriDefaultUnbufAioMgr"
#define DISK_SCSI_ADAPTER_FMT "scsi%d.virtualDev"
#define DISK_SETTING_SEARCH_PATH "fileSearchPath"
#define DISK_SETTING_WORKING_DIR "workingDir"
#define DISK_SETTING_REDO_DIR "redoLogDir"
#define DISK_SETTING_NO_REDO_SEARCH "disk.noRedoSearch.present"
#define DISK_SETTING_NO_PROBE "disk.noVersionProbe"
#define DISK_SETTING_PROBE_UNCACHED "disk.skipVersionProbe"

/* The device-table names of the version range check. */
#define DISK_HW_RANGE_FIRST "virtualHW.wasVersioned"
enum : int32_t { DISK_HW_VERSION_MAX = 7 };

#define DISK_META_TOOLS_VERSION "toolsVersion"
#define DISK_META_HW_VERSION "virtualHWVersion"
#define DISK_META_ADAPTER "adapterType"
#define DISK_META_UUID "uuid"

#define DISK_MSG_NO_FILE_NAME "@&!*@*@(disk.noFileName)No disk file is configured for \"%s\".\n"
#define DISK_MSG_BAD_MODE "@&!*@*@(disk.badMode)\"%s\" has an unknown disk mode \"%s\".\n"
#define DISK_MSG_NOT_A_DIRECTORY \
   "@&!*@*@(disk.notADirectory)\"%s\" is not a directory; redo logs go beside the configuration.\n"
#define DISK_MSG_VERSION_OPEN "@&!*@*@(disk.versionOpen)Cannot open the disk \"%s\".\n"
#define DISK_MSG_UPGRADE                                                                 \
   "@&!*@*@(disk.upgrade)The disks of this virtual machine were made by different versions. " \
   "Upgrade them all to one version?\n"
#define DISK_MSG_UPGRADE_FAILED_7 \
   "@&!*@*@(disk.upgradeFailed7)%s could not upgrade \"%s\" to version 7.\n"
#define DISK_MSG_UPGRADE_FAILED \
   "@&!*@*@(disk.upgradeFailed)%s could not upgrade the version of \"%s\".\n"
#define DISK_BUTTON_OK "@&!*@*@(button.ok)OK"
#define DISK_BUTTON_CANCEL "@&!*@*@(button.cancel)Cancel"
#define DISK_DESCRIBE_LINE "version %d: %s\n"
#define DISK_DESCRIBE_NONE "(no disks)\n"

/* ---- Open at power-on and redo logs ---- */

#define DISK_DEV_WRITE_THROUGH_FMT "%s.writeThrough"
#define DISK_DEV_BUFFERED_FMT "%s.bufferedIO"
#define DISK_SETTING_BUFFERED_TEXT "disk.bufferedIOMode"
#define DISK_SETTING_DIRECT_IO "disk.directIO"
#define DISK_DEV_READ_ONLY_FMT "%s.readOnly"
#define DISK_DEV_NO_CACHE_FMT "%s.noHostCache"
#define DISK_SCSI_NO_CACHE_FMT "scsi%d.noHostCache"
#define DISK_DEV_DELAYED_WRITES_FMT "%s.delayedWrites"
#define DISK_DEV_GEOMETRY_FMT "%s.geometry"
#define DISK_DEV_SHARING_FMT "%s.sharing"
#define DISK_SCSI_SHARED_BUS_FMT "scsi%d.sharedBus"
#define DISK_DEV_SPARSE_REDO_FMT "%s.sparseRedo"
#define DISK_DEV_SPARSE_REDO2_FMT "%s.splitRedo"
#define DISK_DEV_SHRINK_FMT "%s.shrinkMode"
#define DISK_DEV_TRACKING_FMT "%s.changeTracking"
#define DISK_SETTING_NO_TRACKING "disk.noChangeTracking"
#define DISK_SETTING_NO_SHARING "disk.noSharing"
#define DISK_SETTING_ASK_ON_FAILURE "disk.askOnOpenFailure"
#define DISK_SETTING_FLUSH "disk.flush"
#define DISK_SETTING_COMPLETION_DELAY "disk.completionDelay"
#define DISK_SETTING_MAX_LINKS "disk.maxChainLength"
#define DISK_SETTING_REDO_GRAIN "disk.redoGrainSize"

#define DISK_MSG_FIND_REDO "@&!*@*@(disk.findRedo)Cannot look for the redo log of \"%s\".\n"
#define DISK_MSG_LEFTOVER                                                                \
   "@&!*@*@(disk.leftover)The disk \"%s\" (%s) has a redo log left from an earlier run. " \
   "Discard its changes, commit them into the disk, or cancel?\n"
#define DISK_MSG_LEFTOVER_KEPT                                                           \
   "@&!*@*@(disk.leftoverKept)The redo log of \"%s\" was kept; the machine does not "     \
   "power on.\n"
#define DISK_MSG_DELETE_FAILED "@&!*@*@(disk.deleteFailed)Cannot delete the redo log: %s\n"
#define DISK_MSG_POWEROFF_UNDOABLE                                                       \
   "@&!*@*@(disk.powerOffUndoable)The %s disk %s (\"%s\") has changes in its redo log. "  \
   "Discard them, commit them, or keep them for the next run?\n"
#define DISK_MSG_COMMIT_FAILED "@&!*@*@(disk.commitFailed)Cannot commit the redo log \"%s\".\n"
#define DISK_MSG_COMMIT_PROGRESS "@&!*@*@(disk.commitProgress)Committing the redo log...\n"
#define DISK_MSG_PREFETCH_PROGRESS                                                       \
   "@&!*@*@(disk.streamPrefetch)Copying the base disk of %s into its local cache...\n"
#define DISK_MSG_OPEN_FAILED_ASK                                                         \
   "@&!*@*@(disk.openFailedAsk)The disk %s cannot be opened. Power on without it?\n"
#define DISK_MSG_OPEN_FAILED_FILE "@&!*@*@(disk.openFailedFile)Cannot open the disk \"%s\".\n"
#define DISK_MSG_OPEN_FAILED_REDO \
   "@&!*@*@(disk.openFailedRedo)Cannot open the disk \"%s\" or its redo log \"%s\".\n"
#define DISK_MSG_OPEN_FAILED_ERROR "@&!*@*@(disk.openFailedError)%s\n"
#define DISK_MSG_LOCKED_BY_PROCESS                                                       \
   "@&!*@*@(disk.lockedByProcess)The disk is in use by process %s on this host; power its "  \
   "machine off or end that process first.\n"
#define DISK_MSG_LOCKED_BY_HOST                                                          \
   "@&!*@*@(disk.lockedByHost)The disk is in use by process %s on another host (%s).\n"
#define DISK_MSG_OPEN_FAILED_DEVICE "@&!*@*@(disk.openFailedDevice)Cannot open the disk %s.\n"
#define DISK_MSG_BAD_GEOMETRY \
   "@&!*@*@(disk.badGeometry)The geometry \"%s\" of %s is not valid; it is ignored.\n"
#define DISK_MSG_LONG_CHAIN \
   "@&!*@*@(disk.longChain)This disk has more than %d redo logs; it may be slow.\n"
#define DISK_MSG_SHARED_CHAIN \
   "@&!*@*@(disk.sharedChain)The shared disk \"%s\" may not have redo logs.\n"
#define DISK_MSG_SHARED_CHAIN2 \
   "@&!*@*@(disk.sharedChain2)The disk \"%s\" is shared and may not have redo logs.\n"
#define DISK_MSG_NETWORK_PERSISTENT                                                      \
   "@&!*@*@(disk.networkPersistent)This disk is on a network location; %s may run "       \
   "slowly.\n"
#define DISK_MSG_NETWORK_REDO                                                            \
   "@&!*@*@(disk.networkRedo)The redo log is on a network location; %s may run slowly "   \
   "(%s %s %s %s %s %s %s).\n"
#define DISK_MSG_REDO_NAME \
   "@&!*@*@(disk.redoName)Cannot make a redo-log file \"%s\": %s\n"
#define DISK_MSG_SHRINK_PROGRESS "@&!*@*@(disk.shrinkProgress)Shrinking %s...\n"
#define DISK_MSG_SHRINK_LEGACY \
   "@&!*@*@(disk.shrinkLegacy)%s cannot shrink %s; it is not a shrinkable disk of %s.\n"
#define DISK_MSG_SHRINK_FAILED "@&!*@*@(disk.shrinkFailed)Shrinking \"%s\" failed: %s (0x%x)\n"
#define DISK_BUTTON_DISCARD "@&!*@*@(button.discard)Discard"
#define DISK_BUTTON_COMMIT "@&!*@*@(button.commit)Commit"
#define DISK_BUTTON_KEEP "@&!*@*@(button.keep)Keep"
#define DISK_MODE_TEXT_1 "@&!*@*@(disk.mode.persistent)persistent"
#define DISK_MODE_TEXT_2 "@&!*@*@(disk.mode.nonpersistent)nonpersistent"
#define DISK_MODE_TEXT_3 "@&!*@*@(disk.mode.undoable)undoable"
#define DISK_MODE_TEXT_4 "@&!*@*@(disk.mode.indepPersistent)independent-persistent"
#define DISK_MODE_TEXT_5 "@&!*@*@(disk.mode.indepNonpersistent)independent-nonpersistent"
#define DISK_MODE_TEXT_6 "@&!*@*@(disk.mode.append)append"

/* ---- Devices ---- */

#define DISK_SETTING_TICK_MS "disk.tickInterval"
#define DISK_SETTING_NO_UUID_CHECK "disk.noDuplicateUuidCheck"
#define DISK_SETTING_FIX_ADAPTER "disk.fixAdapterType"
#define DISK_SETTING_FRAG_SIZE "disk.fragmentationMinSize"
#define DISK_SETTING_FRAG_PERCENT "disk.fragmentationPercent"
#define DISK_SETTING_IDE_DELAY "disk.ideDelay"
#define DISK_SETTING_CD_COMPLETION_DELAY "cdrom.completionDelay"
#define DISK_SETTING_CD_FLUSH "cdrom.flush"
#define DISK_DEV_IDENTITY1_FMT "%s.productId"
#define DISK_DEV_IDENTITY2_FMT "%s.vendorId"
#define DISK_META_IDENTITY1 "productId"
#define DISK_META_IDENTITY2 "vendorId"
#define DISK_IDENTITY1_DEFAULT "Virtual disk"
#define DISK_IDENTITY2_DEFAULT "Pelqar"
#define DISK_PLACEHOLDER_NAME "(freed disk)"

#define DISK_MSG_UNKNOWN_ADAPTER \
   "@&!*@*@(disk.unknownAdapter)SCSI controller %d has an unknown adapter type.\n"
#define DISK_MSG_UNKNOWN_TYPE \
   "@&!*@*@(disk.unknownType)%s has an unknown device type \"%s\"; %s cannot be defined.\n"
#define DISK_MSG_SAME_UUID                                                               \
   "@&!*@*@(disk.sameUuid)The disks %s and %s have the same identifier %s. Power on "     \
   "anyway?\n"
#define DISK_MSG_RAW_DISK \
   "@&!*@*@(disk.rawDisk)%s may not run this guest from a raw disk well (%s). %s %s\n"
#define DISK_MSG_BUSY "@&!*@*@(disk.busy)Flushing %s...\n"
#define DISK_MSG_NOT_OPEN "@&!*@*@(disk.notOpen)The disk %s is not open.\n"
#define DISK_MSG_CONTENT_ID "@&!*@*@(disk.contentId)Cannot read the content of the disk %s.\n"
#define DISK_MSG_CHANGED \
   "@&!*@*@(disk.changed)The disk %s was changed while the machine was stopped.\n"
#define DISK_MSG_FRAGMENTED \
   "@&!*@*@(disk.fragmented)These disks are fragmented: %s. Defragment them.\n"

/* ---- Disk file upgrades and conversions ---- */

#define DISK_EXT_CURRENT "pqdk"
#define DISK_EXT_OLD "dsk"                     /* disks of older configurations */
#define DISK_CONFIG_EXT_CURRENT "qor"
#define DISK_CONFIG_EXT_OLD "qcf"              /* configurations of older versions */
#define DISK_SETTING_UPGRADE_ANSWER "disk.upgradeAnswer"   /* "TRUE", "FALSE", else ask */
#define DISK_SLOT_UPGRADED_FMT "%s.fileUpgraded"           /* per-slot conversion marker */
#define DISK_REDO_RENAME_FMT "%s/%s%s"         /* directory, disk base name, redo suffix */
#define DISK_SETTING_LEGACY_HW7 "disk.legacyUndoHW7"       /* default true */
#define DISK_SCSI_ADAPTER_DEFAULT "buslogic"
#define DISK_SCSI_LEGACY_BUSLOGIC "vmBuslogic"
#define DISK_SCSI_LEGACY_LSILOGIC "vmLsilogic"
#define DISK_SCSI_OLD_FILE_FMT "%s.diskName"   /* the older per-slot file setting of SCSI disks */
#define DISK_SCSI_HARD_DISK_TYPE "scsi-hardDisk"
#define DISK_BUS_SHARING_PHYSICAL "physical"
#define DISK_PHYSICAL_BUS_TYPE_A "rawDisk"
#define DISK_PHYSICAL_BUS_TYPE_B "plainDisk"
#define DISK_SETTING_PHYSICAL_BUS_OK "disk.allowPhysicalBusSharing"
/* The hardware upgrade's device-type switch of a slot: the older word and the newer one. */
#define DISK_DEVTYPE_OLDER "ata-hardDisk"
#define DISK_DEVTYPE_NEWER "disk"
#define DISK_SETTING_CONVERT_RESERVE "disk.convertReserveBytes"

#define DISK_MSG_UPGRADE_FILES                                                           \
   "@&!*@*@(disk.upgradeFiles)The disks of this virtual machine have an older form. %s " \
   "will rename them to the \".%s\" extension; older versions cannot use them then.\n"
#define DISK_MSG_UPGRADE_FILES_XP \
   "@&!*@*@(disk.upgradeFilesXP)Make sure no other copy of %s uses these disks.\n"
#define DISK_BUTTON_NOT_NOW "@&!*@*@(button.notNow)Not now"
#define DISK_MSG_RENAME_CONFIG                                                           \
   "@&!*@*@(disk.renameConfig)%s will rename the configuration to the \".%s\" extension; " \
   "older versions of %s cannot open it then.\n"
#define DISK_MSG_RENAME_FAILED "@&!*@*@(disk.renameFailed)The rename failed: %s\n"
#define DISK_MSG_RENAME_CONFIG_FAILED \
   "@&!*@*@(disk.renameConfigFailed)Cannot rename \"%s\" to \"%s\".\n"
#define DISK_MSG_PHYSICAL_BUS \
   "@&!*@*@(disk.physicalBus)%s is on a SCSI bus shared with the host; it must be a raw disk.\n"
#define DISK_MSG_CONVERT_SPACE                                                           \
   "@&!*@*@(disk.convertSpace)%s needs more room to convert \"%s\" to the form of %s: "    \
   "%llu MB more.\n"
#define DISK_MSG_CONVERT_PROGRESS "@&!*@*@(disk.convertProgress)Converting \"%s\"...\n"
#define DISK_MSG_CONVERT_FAILED_1 \
   "@&!*@*@(disk.convertFailed1)%s cannot convert \"%s\" to the form of %s.\n"
#define DISK_MSG_CONVERT_FAILED_13 \
   "@&!*@*@(disk.convertFailed13)%s ran out of room converting \"%s\" to the form of %s.\n"
#define DISK_MSG_CONVERT_FAILED "@&!*@*@(disk.convertFailed)Converting \"%s\" failed: %s\n"

/* ---- Hot plug ---- */

#define DISK_HOTPLUG_DEFAULT_TYPE "disk"
#define DISK_HOTPLUG_DEFAULT_MODE "persistent"
#define DISK_HOTPLUG_RESERVED_UNIT 7           /* the SCSI controller's own unit */
#define DISK_MSG_HOTADD_FAILED \
   "@&!*@*@(disk.hotAddFailed)Cannot add the disk %s to the running machine.\n"
#define DISK_MSG_HOTADD_EXISTS "@&!*@*@(disk.hotAddExists)The device %s is already present.\n"
#define DISK_MSG_HOTADD_NO_GUEST \
   "@&!*@*@(disk.hotAddNoGuest)The guest cannot take new disks on the controller %s.\n"
#define DISK_MSG_HOTADD_DEFINE "@&!*@*@(disk.hotAddDefine)Cannot set up the disk %s.\n"
#define DISK_MSG_HOTREMOVE_RESERVED \
   "@&!*@*@(disk.hotRemoveReserved)Unit %d of %s is reserved for the controller.\n"
#define DISK_MSG_HOTREMOVE_NO_CONTROLLER \
   "@&!*@*@(disk.hotRemoveNoController)The controller %s is not present.\n"
#define DISK_MSG_HOTREMOVE_NO_DEVICE \
   "@&!*@*@(disk.hotRemoveNoDevice)The device %s is not present.\n"
#define DISK_MSG_HOTREMOVE_FAILED \
   "@&!*@*@(disk.hotRemoveFailed)Cannot remove the disk %s from the running machine.\n"

/* ---- Completion pacing and CD/DVD drives ---- */

enum : int32_t { DISK_PACE_NONE = 0, DISK_PACE_WAITING = 1, DISK_PACE_REPLAY = 2 };
/* Record-replay entries of the disk completions and of CD/DVD connects. */
enum : uint32_t {
   DISK_PACE_ENTRY_SIZE = 56,
   DISK_PACE_MAGIC_DECISION = 0x12345678,
   DISK_PACE_MAGIC_DELIVERED = 0x3456789a,
   DISK_PACE_MAGIC_END = 0x23456789,
   DISK_CDROM_RECORD_SIZE = 68,          /* header, result, device type; the file name follows */
   DISK_CDROM_RECORD_MAX = 0x200000,
   DISK_CDROM_TYPE_SIZE = 32,
};
enum : int32_t { DISK_RECORD_KIND_PACE = 21, DISK_RECORD_KIND_CDROM = 22 };
#define DISK_PACE_RECORDER_NAME "diskPace"
#define DISK_SETTING_MIN_SERVICE_US "disk.minServiceTimeUs"
#define DISK_SETTING_ASYNC_COMPLETION "disk.asyncCompletion"
#define DISK_CDROM_FILE_DEFAULT "auto detect"
/* The four CD/DVD drive types; the image and raw types choose the backing. */
#define DISK_CDROM_TYPE_IMAGE "cdrom-image"
#define DISK_CDROM_TYPE_RAW "cdrom-raw"
#define DISK_CDROM_TYPE_ATAPI "atapi-cdrom"
#define DISK_CDROM_TYPE_SCSI "scsi-cdrom"
#define DISK_MSG_CDROM_TYPE \
   "@&!*@*@(disk.cdromType)The drive %s has the type \"%s\"; it must be one of \"%s\", " \
   "\"%s\", \"%s\" or \"%s\".\n"
