/*
 * vmVmdb.h --
 *
 *    The VM process's link to the VMDB database of its host: set-up with the
 *    connection string, the start that publishes the configuration, the
 *    published run state and idle flag, and the request callbacks of the
 *    main context. Until the link is built these keep their interfaces and
 *    do the least: set-up and start succeed, no user interface is ever
 *    attached, and what would be published is logged.
 */
#pragma once

/* Remembers the configuration path for what the link publishes. */
void VmVmdb_SetConfigPath(const char *path);

/* Sets up the link over the connection string for the configuration at fullPath. */
bool VmVmdb_Init(const char *connectionString, const char *fullPath);

/* Publishes the configuration, the start time and the remote connections. */
bool VmVmdb_Start(void);

/* The number of entries below path (the attached user interfaces, say). */
int VmVmdb_CountEntries(const char *path);

/* Writes the run state that state slot 0 holds into the execution state. */
void VmVmdb_PublishRunState(void);

/* Publishes whether the process sits without a powered-on machine. */
void VmVmdb_SetIdle(bool idle);
/* What VmVmdb_SetIdle last published (true at start). */
bool VmVmdb_IsIdle(void);

/* Publishes the configuration and the device state (at power-on). */
void VmVmdb_PublishConfig(void);

/* The power-on checks of the request handlers: whether check 0-2 refuses, whether a hint is due. */
enum { MAIN_POWERON_CHECKS = 3 };
bool Main_PowerOnRefused(int check);
bool Main_PowerOnNeedsHint(void);

/* Clears the guest request state's byte that a revert resets. */
void Main_ClearGuestRequestState(void);

/* The module-table entry of the request callbacks on the main context. */
bool VmVmdb_RegisterRequestCallbacks(void);
void VmVmdb_UnregisterRequestCallbacks(void);
