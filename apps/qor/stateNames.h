/*
 * stateNames.h --
 *
 *    The names the checkpoint layer and the start-up checks choose for
 *    themselves: the core group and its items, the settings they read, the
 *    file of a CPU-and-memory dump, and the message texts (catalogue
 *    messages: identifier and English default).
 */
#pragma once

/* The core group: what wrote the file, for which operation, with how much memory. */
#define CHECKPOINT_CORE_GROUP "Checkpoint"   /* ten characters */
/* Item names are part of the file's format: a restore finds an item by the name the save gave it,
   so changing a string here breaks the match with files already written. */
#define CHECKPOINT_ITEM_VERSION "version"
#define CHECKPOINT_ITEM_PRODUCT "product"
#define CHECKPOINT_ITEM_PRODUCT_VERSION "productVersion"
#define CHECKPOINT_ITEM_BUILD "build"
#define CHECKPOINT_ITEM_PRODUCT_KIND "productKind"
#define CHECKPOINT_ITEM_KIND "checkpointKind"
#define CHECKPOINT_ITEM_MEMSIZE "memSize"
#define CHECKPOINT_ITEM_SVGA_MEMSIZE "svgaMemSize"
/* Items a newer program writes into the core group, which this one cannot restore. */
#define CHECKPOINT_ITEM_UNSUPPORTED1 "hostFeatureState"
#define CHECKPOINT_ITEM_UNSUPPORTED2 "encryptedMemory"
/* The memory group and its size item (read with both indices 0). */
#define CHECKPOINT_GROUP_CPU "cpu"
#define CHECKPOINT_GROUP_MEMORY "memory"
/* Same text as CHECKPOINT_ITEM_MEMSIZE; only the group, "memory" or "Checkpoint", tells the two
   items apart. */
#define CHECKPOINT_ITEM_MEMORY_SIZE "memSize"
/* A fixed text: it does not follow the settings the program is compiled with. */
#define CHECKPOINT_BUILD_TEXT "Release"

/* Group name aliases of old files. */
#define CHECKPOINT_ALIAS_V7_NAME "svga"          /* read from ... */
#define CHECKPOINT_ALIAS_V7_OLD "svgaState"      /* ... in files of versions 6 and 7 */
/* The adapter formats take the adapter's number as an int. All three must be filled with the same
   number to name the same adapter: for 0 they give "ethernet0" and its old names "vlance0" and
   "qornet0". */
#define CHECKPOINT_ADAPTER_FMT "ethernet%d"
#define CHECKPOINT_ADAPTER_OLD1_FMT "vlance%d"
#define CHECKPOINT_ADAPTER_OLD2_FMT "qornet%d"
/* As in the pairs above, the _NAME macro is the present name and the _OLD macro the one found in
   old files. */
#define CHECKPOINT_ALIAS_V4_NAME "sound"
#define CHECKPOINT_ALIAS_V4_OLD "sb16"
/* The value of a setting, not a group name: it takes no number, though CHECKPOINT_ADAPTER_OLD2_FMT
   begins with the same word. */
#define CHECKPOINT_ADAPTER_VALUE "qornet"         /* ethernet%d.virtualDev forcing version 8 */

/* The CPU-and-memory dump. */
#define CHECKPOINT_CORE_DUMP_FILE "qor-cpu-memory.pqsd"
/* Plain text without a message identifier, unlike the messages further down, so it has no entry of
   its own in the catalogue. */
#define CHECKPOINT_CORE_DUMP_TEXT "CPU and memory dump"

/* Settings. */
#define CHECKPOINT_SETTING_PROGRESS "checkpoint.progress"
#define CHECKPOINT_SETTING_TIMING "checkpoint.timing"
/* Extends the key above by a name: "cpu" gives "checkpoint.timing.cpu". The plain key and the
   extended ones are separate settings. */
#define CHECKPOINT_SETTING_TIMING_FMT "checkpoint.timing.%s"
#define CHECKPOINT_SETTING_LOG_FINISH "checkpoint.logFinishTime"
#define CHECKPOINT_SETTING_GUEST_RESUME "checkpoint.sendGuestResume"
#define CHECKPOINT_SETTING_GUEST_RESUME_ARG "checkpoint.guestResumeArg"
#define CHECKPOINT_SETTING_LAZY_PREF "pref.checkpoint.lazyRestore"
/* A separate key from the "pref." one above: reading one does not see the other, and which of them
   wins is up to the code that reads both. */
#define CHECKPOINT_SETTING_LAZY "checkpoint.lazyRestore"
#define CHECKPOINT_SETTING_COMPRESS_LEVEL "checkpoint.compressLevel"
/* The macro's name and its key differ here and in several lines below, so look for uses of a
   setting by both. */
#define CHECKPOINT_SETTING_COMPRESS_DEVICE "checkpoint.compressed"
#define CHECKPOINT_SETTING_VERSION8 "checkpoint.forceVersion8"
#define CHECKPOINT_SETTING_OLD_VERSIONS "checkpoint.restoreOldVersions"
#define CHECKPOINT_SETTING_KEEP_STATE "checkpoint.keepStateFile"
#define CHECKPOINT_SETTING_MEMSIZE_MAX "checkpoint.memSizeAtLeastSetting"
/* This key and the next begin with the whole text of CHECKPOINT_SETTING_GUEST_RESUME, so keys must
   be compared in full, not by prefix. */
#define CHECKPOINT_SETTING_RESUME_STATE "checkpoint.sendGuestResumeAfterStateFile"
#define CHECKPOINT_SETTING_RESUME_SNAPSHOT "checkpoint.sendGuestResumeAfterSnapshot"
#define CHECKPOINT_SETTING_REPEAT_TEST "checkpoint.repeatTest"
#define CHECKPOINT_SETTING_REPEAT_DELAY "checkpoint.repeatTestDelay"
/* From here to CHECKPOINT_SETTING_RESTORE_FROM the keys lie outside the "checkpoint." prefix; code
   that collects settings by that prefix misses them. */
#define CHECKPOINT_SETTING_SVGA_MEMSIZE "svga.savedMemSize"
#define CHECKPOINT_SETTING_UNDO_ACTION "undopoint.action"
#define CHECKPOINT_SETTING_RESTORE_FROM "undopoint.restoreFromCheckpoint"
#define CHECKPOINT_SETTING_CPT_CONFIG "checkpoint.cptConfigName"
#define CHECKPOINT_SETTING_VMSTATE "checkpoint.vmState"

/* Messages. */
#define CHECKPOINT_MSG_WRITE_FAILED \
   "@&!*@*@(checkpoint.writeFailed)The virtual machine's state could not be written to its file."
/* Takes no argument, like the message it replaces when the state goes to a destination, so one
   call can serve both. The space that ends the first piece matters: adjacent literals are joined
   as they stand. */
#define CHECKPOINT_MSG_WRITE_FAILED_MIGRATE \
   "@&!*@*@(checkpoint.migrate.writeFailed)The virtual machine's state could not be sent to the " \
   "destination."
#define CHECKPOINT_MSG_MIGRATING \
   "@&!*@*@(checkpoint.migrating)The virtual machine's state cannot be saved while it migrates."
#define CHECKPOINT_MSG_SAVING_MANAGED "@&!*@*@(checkpoint.saving.managed)Saving the state of %s..."
#define CHECKPOINT_MSG_SAVING_DESC "@&!*@*@(checkpoint.saving.desc)Saving %s..."
/* The only one of the three saving texts without a %s; the two above need a name or a description. */
#define CHECKPOINT_MSG_SAVING "@&!*@*@(checkpoint.saving)Saving the virtual machine's state..."
#define CHECKPOINT_MSG_RESTORING "@&!*@*@(checkpoint.restoring)Restoring the virtual machine's state..."
#define CHECKPOINT_MSG_RESTORING_MANAGED \
   "@&!*@*@(checkpoint.restoring.managed)Restoring the state of %s..."
#define CHECKPOINT_MSG_CANCELLED \
   "@&!*@*@(checkpoint.cancelled)The restore of \"%s\" was cancelled."
#define CHECKPOINT_MSG_RESUME_FAILED \
   "@&!*@*@(checkpoint.resumeFailed)The virtual machine could not resume from \"%s\"."
/* Two arguments whose order counts: first what was being saved, then the reason. */
#define CHECKPOINT_MSG_DEFERRED_FAILED \
   "@&!*@*@(checkpoint.deferredFailed)Saving %s failed: %s"
/* Made to stand inside a sentence, hence the small first letter and no identifier. Put into
   CHECKPOINT_MSG_SAVING_DESC it gives "Saving the virtual machine's state...", the same English as
   CHECKPOINT_MSG_SAVING. */
#define CHECKPOINT_DEFAULT_DESCRIPTION "the virtual machine's state"
#define CHECKPOINT_MSG_FINISH_FAILED \
   "@&!*@*@(checkpoint.finishFailed)The virtual machine could not continue after saving its " \
   "state and will stop."
#define CHECKPOINT_MSG_SAVE_CLOSE_FAILED \
   "@&!*@*@(checkpoint.closeFailed)The checkpoint file could not be completed: %s"
#define CHECKPOINT_MSG_OPEN_FAILED \
   "@&!*@*@(checkpoint.openFailed)The checkpoint file \"%s\" could not be opened."
#define CHECKPOINT_MSG_RESTORE_FAILED \
   "@&!*@*@(checkpoint.restoreFailed)The virtual machine's state could not be restored from \"%s\"."
/* Takes no argument, while CHECKPOINT_MSG_RESTORE_FAILED needs the file's name: code that chooses
   between them has to choose the arguments too. */
#define CHECKPOINT_MSG_RESTORE_FAILED_MIGRATE \
   "@&!*@*@(checkpoint.migrate.restoreFailed)The state received from the source could not be " \
   "restored."
#define CHECKPOINT_MSG_RESTORE_CLOSE_FAILED \
   "@&!*@*@(checkpoint.restoreCloseFailed)The checkpoint file could not be closed: %s"
#define CHECKPOINT_MSG_UNSUPPORTED \
   "@&!*@*@(checkpoint.unsupported)The saved state holds data this program cannot restore."
#define CHECKPOINT_MSG_READONLY_UNDO \
   "@&!*@*@(checkpoint.readOnlyUndo)The configuration file is not writable; the undo action " \
   "\"%s\" needs it."
#define CHECKPOINT_MSG_OLD_VERSION_STATE \
   "@&!*@*@(checkpoint.oldVersion.state)The saved state \"%s\" was written by an older version. " \
   "Restore it anyway?"
/* Differs from the text above in speaking of a snapshot's state; both take the name and both ask a
   question, so both need buttons to answer with. */
#define CHECKPOINT_MSG_OLD_VERSION \
   "@&!*@*@(checkpoint.oldVersion)The snapshot state \"%s\" was written by an older version. " \
   "Restore it anyway?"
#define CHECKPOINT_MSG_NEW_VERSION \
   "@&!*@*@(checkpoint.newVersion)The saved state \"%s\" was written by a version this program " \
   "cannot restore."
/* Asks whether to discard the state, where CHECKPOINT_MSG_NEW_VERSION only reports; the two cannot
   share one call without regard to the answer. */
#define CHECKPOINT_MSG_NEW_VERSION_STATE \
   "@&!*@*@(checkpoint.newVersion.state)The saved state \"%s\" was written by a version this " \
   "program cannot restore. Discard it?"
#define CHECKPOINT_MSG_DISCARD_ASK \
   "@&!*@*@(checkpoint.discardAsk)The saved state could not be restored. Discard it and " \
   "start the virtual machine afresh?"
/* Kept apart from the question above by its cause: here the file could not be read, there its
   state could not be restored. The choice offered is the same. */
#define CHECKPOINT_MSG_DISCARD_ASK_IO \
   "@&!*@*@(checkpoint.discardAskIO)The saved state file could not be read. Discard it and " \
   "start the virtual machine afresh?"
#define CHECKPOINT_MSG_DISCARDED \
   "@&!*@*@(checkpoint.discarded)The saved state was discarded; the virtual machine starts " \
   "afresh."
#define CHECKPOINT_MSG_STATE_MISSING \
   "@&!*@*@(checkpoint.stateMissing)The saved state file \"%s\" is missing."
#define CHECKPOINT_BUTTON_NO "@&!*@*@(button.no)_No"
#define CHECKPOINT_BUTTON_YES "@&!*@*@(button.yes)_Yes"
#define CHECKPOINT_BUTTON_DISCARD "@&!*@*@(button.discard)_Discard"
#define CHECKPOINT_BUTTON_KEEP "@&!*@*@(button.keep)_Keep"
/* The one button text without an underscore. In the others it is part of the string, so code that
   compares or logs a button's text meets it. */
#define CHECKPOINT_BUTTON_CANCEL "@&!*@*@(button.cancel)Cancel"
#define CHECKPOINT_BUTTON_RESTORE "@&!*@*@(button.restore)_Restore"
