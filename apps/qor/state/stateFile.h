/*
 * stateFile.h --
 *
 *    Where the machine's state files live and which belong together: the
 *    base name and directory of the suspend state file, the search for a
 *    suspend or snapshot state at power-on, the space and location checks
 *    before a suspend, and the removal of one checkpoint's files.
 *
 *    The files of one checkpoint: the state file (".pqss" for a suspend,
 *    ".pqsn" for a snapshot's state), its memory-image file (the snapshot
 *    library's name, ".pqem") and its screenshot: the state file path
 *    without ".pqsn" or ".pqss", then ".png".
 */
#pragma once

#include <cstdint>

struct CheckpointCtx;

enum {
   STATE_SPACE_OK = 0,
   STATE_SPACE_SHORT = 1,
   STATE_SPACE_NO_DIR = 2,
   STATE_SPACE_TOO_LARGE = 3,
   STATE_SPACE_RESERVE_PAGES = 2048,
};

#define STATE_SUSPEND_EXT ".pqss"
#define STATE_SNAPSHOT_EXT ".pqsn"
#define STATE_SCREENSHOT_EXT ".png"
#define STATE_BASE_MARKER "PQSN"

/* Settings. */
#define STATE_SETTING_BASE_NAME "checkpoint.cptConfigName"
#define STATE_SETTING_WORKING_DIR "workingDir"
#define STATE_SETTING_REDO_DIR "redoLogDir"
#define STATE_SETTING_SUSPEND_DIR "suspend.directory"
#define STATE_SETTING_VMSTATE "checkpoint.vmState"
#define STATE_SETTING_VMSTATE_RO "checkpoint.vmState.readOnly"
#define STATE_SETTING_SEARCH_PATH "fileSearchPath"
#define STATE_SETTING_RESTORE_CHECKPOINT "undopoint.restoreFromCheckpoint"

/* Messages. */
#define STATE_MSG_NOT_DIR \
   "@&!*@*@(suspend.notDirectory)\"%s\" of the setting %s is not a directory; it is not used."
#define STATE_MSG_NO_ACCESS \
   "@&!*@*@(suspend.noAccess)The directory \"%s\" for the state file cannot be reached."
#define STATE_MSG_SHORT \
   "@&!*@*@(suspend.noSpace)There is not enough space for the state file: %s more are needed."
#define STATE_MSG_TOO_LARGE \
   "@&!*@*@(suspend.tooLarge)The state file needs %.1f GB, more than its file system holds."
#define STATE_MSG_TOO_LARGE2 \
   "@&!*@*@(suspend.tooLargeHint)Move the virtual machine to a volume with another file system."
#define STATE_MSG_REMOTE \
   "@&!*@*@(suspend.remote)The state file will be written to \"%s\", a network location. " \
   "Writing it may be slow. Go on?"
#define STATE_MSG_REMOTE_REFUSED \
   "@&!*@*@(suspend.remoteRefused)The state file was not written to a network location."
#define STATE_MSG_DELETE_FAILED \
   "@&!*@*@(suspend.deleteFailed)The state file \"%s\" could not be deleted."
#define STATE_MSG_DELETE_FAILED_RESTORED \
   "@&!*@*@(suspend.deleteRestoredFailed)The restored state file \"%s\" could not be deleted."

/* "checkpoint.cptConfigName" unless unset, empty or "PQSN"; else the configuration path. */
char *StateFile_GetBaseName(void);
/* The first usable of "workingDir", "redoLogDir" and "suspend.directory"; else ".". */
char *StateFile_GetDir(void);
/* The directory and the base name's last component with ".pqss". */
char *StateFile_GetSuspendPath(void);
bool StateFile_Find(char **path, bool *hasSuspend, bool *hasSnapshot);
/* Whether a suspended state exists; *flagged tells whether it is marked. */
bool Main_ProbeSuspendedState(bool *flagged);
/*
 * Names name (relative to the configuration's directory, or full) in the
 * configuration as the machine's suspend state; NULL forgets whichever
 * checkpoint the configuration names (a suspend or a snapshot's state).
 * The configuration is not written.
 */
void StateFile_SetConfigState(const char *name);
bool StateFile_FindSuspend(char **path);
bool StateFile_FindSnapshotState(char **path);
/* Cuts a final ".qor" or ".cfg" off path in place. */
void StateFile_StripConfigExtension(char *path);
/* path without a final ".pqsn" or ".pqss" (whole UTF-8 characters), a new string. */
char *StateFile_StripExtension(const char *path);
/* The screenshot file of a state file, a new string. */
char *StateFile_GetScreenshotPath(const char *statePath);
/*
 * Removes the state file at path, its memory-image file and its
 * screenshot; a state file that cannot be deleted posts a message (the
 * restored form when restored). True when all three are gone.
 */
bool StateFile_RemoveFiles(const char *path, bool restored);
/* StateFile_RemoveFiles of the handle's save path while saving, else its restore path. */
bool StateFile_RemoveAll(CheckpointCtx *ctx);
/* The bytes a suspend needs: display memory + (guest pages + 2048) x 4096. */
uint64_t StateFile_NeededBytes(uint64_t displayBytes, uint64_t guestPages);
/* Whether a suspend to path can succeed; *code 1 short, 2 no directory, 3 too large. */
bool StateFile_CheckSpace(const char *path, bool quiet, int *code);
/* False when the user declines a directory on a network location (not asked when quiet). */
bool StateFile_CheckLocation(const char *directory, bool quiet);
/* The state directory's free space as the space check sees it (UINT64_MAX: unknown). */
uint64_t StateFile_FreeSpace(const char *directory);
