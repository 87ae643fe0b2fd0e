/*
 * vmSnapshotConsts.h --
 *
 *    The fixed words of the running machine's snapshot operations: the
 *    settings they read, the name and description of a clone's snapshot,
 *    the entries set in a clone's configuration, and the catalogue
 *    messages they append.
 */
#pragma once

#include <cstdint>

/* Settings. */
#define VMSNAP_SETTING_TIMING "snapshot.takeTiming"
#define VMSNAP_SETTING_ONLINE_CONSOLIDATE "snapshot.onlineConsolidate"
/* The online consolidation: the pass target and the most interim passes. */
#define VMSNAP_SETTING_CONSOLIDATE_TARGET "snapshot.consolidateTarget"
#define VMSNAP_SETTING_CONSOLIDATE_MAX_PASSES "snapshot.consolidateMaxPasses"
enum { VMSNAP_CONSOLIDATE_TARGET = 6, VMSNAP_CONSOLIDATE_MAX_PASSES = 10 };
/* The disk library's code of a cancelled operation: what every cancelled operation here ends with. */
enum { VMSNAP_DISKLIB_CANCELLED = 33 };
/* The interim snapshot of an online consolidation: name (word, pass), description, flags. */
#define VMSNAP_INTERIM_NAME_FORMAT "%s %d"
#define VMSNAP_INTERIM_WORD "Consolidation interim snapshot"
#define VMSNAP_INTERIM_DESCRIPTION "Taken by the running machine while it consolidates its disks."
enum : uint32_t { VMSNAP_INTERIM_CLIENT_FLAGS = 1 };
/* What the log names as the file of a chain no device holds open. */
#define VMSNAP_CHAIN_NOT_IN_USE "(not in use)"
#define VMSNAP_SETTING_SESSION_INTERVAL "snapshot.sessionInterval"
#define VMSNAP_SETTING_TIER_MIN_GAP "snapshot.rollingTierMinGap"

/* The recording session: its size limit in MB (0: none), the snapshot before a recording take. */
#define VMSNAP_SETTING_SESSION_MAX_MB "statelog.session.maxMB"
#define VMSNAP_SETTING_SESSION_PRESNAPSHOT "statelog.session.preSnapshot"
#define VMSNAP_SESSION_SNAPSHOT_NAME "Recording session snapshot"

#define VMSNAP_SETTING_POWEROFF_ACTION "snapshot.action"
#define VMSNAP_SETTING_TEST_LOOP "snapshot.testLoop"
#define VMSNAP_SETTING_TEST_INTERVAL "snapshot.testLoop.interval"
#define VMSNAP_SETTING_TEST_STEPS "snapshot.testLoop.steps"

/* The roaming session: the end-action setting, its word that keeps, the uuid settings. */
#define VMSNAP_SETTING_ROAMING_END "roamingVM.sessionEndAction"
#define VMSNAP_ROAMING_END_KEEP "keep"
#define VMSNAP_SETTING_UUID_QUESTION "uuid.question"
#define VMSNAP_SETTING_UUID_ROAMING "uuid.roamingCache"

/* The snapshot support of a power-on. */
#define VMSNAP_DEVICE_NAME VMSNAP_CONFIG_GROUP
#define VMSNAP_SETTING_SKIP_CHECK "snapshot.skipConfigCheck"
#define VMSNAP_SETTING_KEEP_STATE "snapshot.keepSuspendState"
#define VMSNAP_SETTING_SYNC_DELAY "roamingVM.syncDelay"
enum { VMSNAP_SYNC_DELAY_S = 60 };

/* Power-off action words beside "keep" and "autoRevert". */
#define VMSNAP_ACTION_KEEP "keep"
#define VMSNAP_ACTION_REVERT "autoRevert"
#define VMSNAP_ACTION_ASK "prompt"
#define VMSNAP_ACTION_TAKE "autoCommit"

/* The bounds of a scheduled step's delay, in seconds. */
enum { VMSNAP_DELAY_MIN_S = 1, VMSNAP_DELAY_MAX_S = 2100 };
/* The test loop's defaults. */
enum { VMSNAP_TEST_INTERVAL_S = 30, VMSNAP_TEST_STEPS = 1000000 };

/* The group of a take's state file that holds the configuration text, and its room. */
#define VMSNAP_CONFIG_GROUP "Snapshot"
#define VMSNAP_CONFIG_BLOCK "cfgFile"
#define VMSNAP_STORE_BLOCK "nvramFile"
#define VMSNAP_EXTENDED_BLOCK "extendedConfigFile"
enum { VMSNAP_CONFIG_TEXT_ROOM = 8192 };

/* The snapshot a clone is made from. */
#define VMSNAP_CLONE_NAME "Clone source"
#define VMSNAP_CLONE_DESCRIPTION "Taken by the running machine to clone it."

/* Entries set to true in a new clone's configuration. */
#define VMSNAP_CLONE_ENTRY_CLONED "clone.ofRunningMachine"
#define VMSNAP_CLONE_ENTRY_MARKED "clone.marked"

/* Messages. */
#define VMSNAP_MSG_NO_CONFIG \
   "@&!*@*@(snapshot.take.noConfig)%s cannot take a snapshot: the configuration file of the " \
   "virtual machine is missing."
#define VMSNAP_MSG_BUSY \
   "@&!*@*@(snapshot.take.busy)Another snapshot operation runs; try again when it is done."
#define VMSNAP_MSG_RECORD_REPLAY \
   "@&!*@*@(snapshot.take.recordReplay)A snapshot cannot be taken while the recording engine " \
   "is busy."
#define VMSNAP_MSG_FAILED \
   "@&!*@*@(snapshot.take.failed)The snapshot could not be taken: %s"
#define VMSNAP_MSG_FAILED_STATE \
   "@&!*@*@(snapshot.take.failedState)The snapshot state could not be written to \"%s\"."
#define VMSNAP_MSG_FAILED_STATE_TEXT \
   "@&!*@*@(snapshot.take.failedStateText)The snapshot state could not be written to \"%s\": %s"
#define VMSNAP_MSG_CONSOLIDATE_FAILED \
   "@&!*@*@(snapshot.consolidate.failed)The disks of the virtual machine could not be " \
   "consolidated: %s"
#define VMSNAP_MSG_CONSOLIDATE_RUNNING \
   "@&!*@*@(snapshot.consolidate.running)The disks of the virtual machine are already being " \
   "consolidated."
#define VMSNAP_MSG_TIER_FAILED \
   "@&!*@*@(snapshot.tier.failed)An automatic snapshot could not be taken: %s"
#define VMSNAP_MSG_TIER_FAILED_RECORDING \
   "@&!*@*@(snapshot.tier.failedRecording)An automatic snapshot of the recording could not be " \
   "taken: %s"
#define VMSNAP_MSG_TIER_AGAIN \
   "@&!*@*@(snapshot.tier.again)Automatic snapshots are taken again."
#define VMSNAP_MSG_TIER_AGAIN_RECORDING \
   "@&!*@*@(snapshot.tier.againRecording)Automatic snapshots of the recording are taken again."

/* The power-off action. */
#define VMSNAP_MSG_POWEROFF_QUESTION \
   "@&!*@*@(snapshot.powerOff.question)The virtual machine is powering off. What should " \
   "happen to its current state?"
#define VMSNAP_MSG_POWEROFF_ANSWER_KEEP "@&!*@*@(snapshot.powerOff.keep)_Keep it"
#define VMSNAP_MSG_POWEROFF_ANSWER_TAKE "@&!*@*@(snapshot.powerOff.take)_Take a snapshot"
#define VMSNAP_MSG_POWEROFF_ANSWER_REVERT \
   "@&!*@*@(snapshot.powerOff.revert)_Revert to the current snapshot"
#define VMSNAP_MSG_POWEROFF_NAME "@&!*@*@(snapshot.powerOff.name)Snapshot at power-off"
#define VMSNAP_MSG_POWEROFF_DESCRIPTION \
   "@&!*@*@(snapshot.powerOff.description)Taken when the virtual machine powered off."

/* The test loop's snapshot. */
#define VMSNAP_TEST_NAME "Test loop snapshot"
#define VMSNAP_TEST_DESCRIPTION "Taken by the snapshot test loop."

/* The roaming session. */
#define VMSNAP_MSG_ROAMING_FAILED "@&!*@*@(snapshot.roaming.failed)The roaming session failed: %s"
#define VMSNAP_MSG_ROAMING_QUESTION \
   "@&!*@*@(snapshot.roaming.question)The virtual machine ran from its local copy. What should " \
   "happen to the changes of this session?"
#define VMSNAP_MSG_ROAMING_ANSWER_KEEP "@&!*@*@(snapshot.roaming.keep)_Keep them for later"
#define VMSNAP_MSG_ROAMING_ANSWER_COMMIT "@&!*@*@(snapshot.roaming.commit)_Copy them to the master"
#define VMSNAP_MSG_ROAMING_ANSWER_DISCARD "@&!*@*@(snapshot.roaming.discard)_Discard them..."
#define VMSNAP_MSG_ROAMING_DISCARD_QUESTION \
   "@&!*@*@(snapshot.roaming.discardQuestion)Discarding loses every change of this session. " \
   "Discard them?"
#define VMSNAP_MSG_ROAMING_ANSWER_DISCARD_SURE "@&!*@*@(snapshot.roaming.discardSure)_Discard"
#define VMSNAP_MSG_ROAMING_ANSWER_BACK "@&!*@*@(snapshot.roaming.back)_Go back"
#define VMSNAP_MSG_ROAMING_COMMITTING \
   "@&!*@*@(snapshot.roaming.committing)Copying the changes to the master copy..."
