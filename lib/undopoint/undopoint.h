/*
 * undopoint.h --
 *
 *    Undo points: the older arrangement in which a virtual machine kept
 *    state that could be undone: each disk has a mode (persistent,
 *    nonpersistent, undoable, independent), undoable disks write into redo
 *    logs, a suspended machine leaves a state file, and earlier states are
 *    numbered copies of the configuration file ("07_m.qor"). A record is
 *    read from a configuration file and the files beside it once, at
 *    Undopoint_Init, and answers questions about that arrangement; the
 *    VM process's operations also convert and reset it.
 *
 *    Configuration source: with Undopoint_SetUseConfigDictionary(true) (the
 *    host services) each record loads its own dictionary of the file;
 *    otherwise keys are read and written through the process's layered
 *    configuration (config/config.h).
 *
 *    Strings returned are new and freed by the caller with free().
 */
#pragma once

#include <cstdint>

struct KeyLocatorState;
struct KeySafeUserRing;
struct CryptoKey;
struct UndopointInfo;

enum {
   UNDOPOINT_MODE_PERSISTENT = 1,
   UNDOPOINT_MODE_NONPERSISTENT = 2,
   UNDOPOINT_MODE_UNDOABLE = 3,
   UNDOPOINT_MODE_INDEPENDENT_PERSISTENT = 4,
   UNDOPOINT_MODE_INDEPENDENT_NONPERSISTENT = 5,
};

/* Checkpoint states. */
enum {
   UNDOPOINT_CHECKPOINT_NONE = 0,
   UNDOPOINT_CHECKPOINT_SUSPENDED = 1,   /* a suspend state file exists */
   UNDOPOINT_CHECKPOINT_SNAPSHOT = 2,    /* restores from the ".pqsn" state file */
};

/* Mask bits of UndopointStatus. */
enum : uint32_t {
   UNDOPOINT_INFO_CHECKPOINT_STATE = 0x1,
   UNDOPOINT_INFO_HAS_SAVED_STATE = 0x2,
   UNDOPOINT_INFO_UNDOABLE_COMPLETE = 0x4,
   UNDOPOINT_INFO_HAS_INDEPENDENT = 0x8,
   UNDOPOINT_INFO_AUTO_REVERT = 0x10,
   UNDOPOINT_INFO_SUSPEND_TIME = 0x20,
};

struct UndopointStatus {
   uint32_t mask;
   uint32_t checkpointState;
   uint8_t hasSavedState;
   uint8_t undoableComplete;
   uint8_t hasIndependentDisk;
   uint8_t autoRevert;
   char suspendTime[256];
};

/* The disk walk's function: false stops the walk. */
typedef bool (*UndopointDiskFunc)(const char *deviceName, const char *fileName, void *data);

void Undopoint_SetUseConfigDictionary(bool useDictionary);

UndopointInfo *Undopoint_Init(const char *configPath, KeyLocatorState *keyRing);
void Undopoint_Free(UndopointInfo *info);

/* The numbers of the undo points (*points NULL when none); false on failure. */
bool Undopoint_List(UndopointInfo *info, int **points, int *count);
void Undopoint_GetInfo(UndopointInfo *info, UndopointStatus *status);
/* Every output optional; *keyCache is the caller's. */
bool Undopoint_GetDiskInfo(UndopointInfo *info, const char *deviceName, char **filePath,
                           char **redoPath, int *mode, KeySafeUserRing **keyCache);
bool Undopoint_ForEachDisk(UndopointInfo *info, UndopointDiskFunc fn, void *data);

char *Undopoint_GetRedoLogDir(UndopointInfo *info);
char *Undopoint_GetStateFilePath(UndopointInfo *info, const char *suffix);
char *Undopoint_GetCheckpointConfigName(UndopointInfo *info);
/* Undo point n's copy of the configuration ("%s%s%2.2d_%s"); n 0 is the file itself. */
char *Undopoint_GetConfigFileName(const char *configPath, int n);
void Undopoint_GetCheckpointFiles(UndopointInfo *info, char **snapshotState, char **savedState,
                                  char **nvramSavedState, char **screenshotSavedState);

bool Undopoint_HasUndoState(UndopointInfo *info);
bool Undopoint_HasSavedState(UndopointInfo *info);
bool Undopoint_UndoableRedoLogsPresent(UndopointInfo *info);
bool Undopoint_HasIndependentDisk(UndopointInfo *info);
int Undopoint_GetCheckpointState(UndopointInfo *info);
/* The ".sav" file's modification time as local date and time, or NULL. */
char *Undopoint_GetSuspendTime(UndopointInfo *info);
bool Undopoint_RenameOutdatedCheckpoint(UndopointInfo *info);

/*
 * Finds the redo log of the disk at diskPath in redoLogDir: the
 * "<disk>.REDO*" file whose parent content identifier is the disk's.
 * True with *redoPath NULL when there is none. A descriptor embedded in a
 * disk's data file is read through the disk library (which the caller has
 * started), with keys (may be NULL) for an encrypted one.
 */
bool Undopoint_CheckRedoLogDir(const char *diskPath, const char *redoLogDir,
                               KeySafeUserRing *keyCache, char **redoPath);
bool UndopointGetDataFileKey(UndopointInfo *info, CryptoKey **key, KeySafeUserRing **keyCache);

char *Undopoint_MakeFullPath(const char *path, UndopointInfo *info);
char *Undopoint_GetConfigString(UndopointInfo *info, const char *def, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
bool Undopoint_GetConfigBool(UndopointInfo *info, bool def, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
int32_t Undopoint_GetConfigInt(UndopointInfo *info, int32_t def, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));

/* ---- Operations that change the configuration ---- */

void Undopoint_SetConfigString(UndopointInfo *info, const char *value, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
void Undopoint_SetConfigBool(UndopointInfo *info, bool value, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
void Undopoint_SetConfigInt(UndopointInfo *info, int32_t value, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));

/*
 * 0 no disks, 1 all nonpersistent, 2 all undoable, 3 all persistent,
 * 4 mixed, 5 nothing to convert (version 7 or later), 6 cannot convert.
 */
int UndopointClassifyDisks(UndopointInfo *info);
/* Converts the disk modes of an old configuration and writes it back. */
bool Undopoint_ConvertToCurrent(const char *configPath, bool *hadDisks, bool *keepState);
/* Reads the undo-point information of configPath again after a conversion; false when it cannot. */
bool Undopoint_Reopen(const char *configPath);
bool Undopoint_SaveStateCopies(UndopointInfo *info);
bool Undopoint_Reset(UndopointInfo *info, bool keepCheckpoint, bool dropSuspendState);
bool Undopoint_ResetFile(const char *configPath);
