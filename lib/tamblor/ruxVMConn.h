/*
 * ruxVMConn.h --
 *
 *    The message connection between a virtual-machine handle and its
 *    running VM process: which connection methods a user may try, the
 *    check of the product's user group, the requests of the connection
 *    chain that follows a connect (identity words, state, credential key,
 *    USB lists, readiness, tools state), and the search for installation
 *    directories. The client settings and the preference that steer a
 *    connect have their keys here.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxMsg.h"

/* Connection methods (the host record's mask). */
enum : uint32_t {
   RUX_VMCONN_METHOD_DIRECT = 0x1,
   RUX_VMCONN_METHOD_SERVICE = 0x2,
};

/* Client settings of a connect and their defaults. */
#define RUX_VMCONN_TIMEOUT_KEY "automation.vmConnect.timeoutSecs"
#define RUX_VMCONN_RETRY_KEY "automation.vmConnect.retryIntervalUs"
#define RUX_VMCONN_DIRECT_WAIT_KEY "automation.vmConnect.directWaitSecs"
#define RUX_VMCONN_PREFER_DIRECT_KEY "automation.vmConnect.preferDirect"
enum : int32_t {
   RUX_VMCONN_TIMEOUT_DEFAULT_SECS = 90,
   RUX_VMCONN_RETRY_DEFAULT_US = 500000,
   RUX_VMCONN_DIRECT_WAIT_DEFAULT_SECS = 60,
};

/* The local group whose members (and administrators) may connect directly. */
#define RUX_VMCONN_USER_GROUP "__pelqar__"

/* Header flag of the chain's readiness and tools-state requests. */
enum : uint8_t { RUX_VMCONN_CHAIN_FLAG = 0x40 };

/* Opcodes of the connection chain, in their order. */
enum : uint32_t {
   RUX_VMCONN_OP_CONNECTION_WORDS = 174,
   RUX_VMCONN_OP_GET_STATE = 50,
   RUX_VMCONN_OP_CREDENTIAL_KEY = 83,
   RUX_VMCONN_OP_USB_LISTS = 109,
   RUX_VMCONN_OP_READY_STATE = 151,
   RUX_VMCONN_OP_TOOLS_STATE = 62,
};

/* True when the calling user is a member of the product's user group. */
bool RuxVMConn_UserInGroup(void);

/* True when the calling user has administrator rights. */
bool RuxVMConn_UserIsAdministrator(void);

/*
 * The methods a connect tries: the host's mask, plus the direct method
 * for service providers 3 and 4 when the preference asks for it, minus
 * the direct method for a user who is neither an administrator nor in
 * the user group.
 */
uint32_t RuxVMConn_SelectMethods(uint32_t hostMask, int32_t serviceProvider, bool preferDirect,
                                 bool isAdministrator, bool inUserGroup);

/*
 * The request of one link of the connection chain (one of the opcodes
 * above) with the cookie and credential: header only, but 20 bytes of
 * body for the credential-key request (16 zero bytes, then 1), and the
 * chain flag on the readiness and tools-state requests. NULL for another
 * opcode or when it does not fit; free with free(). *size gets the
 * message's length.
 */
RuxRequestHeader *RuxVMConn_BuildChainRequest(uint32_t opcode, uint64_t cookie,
                                              uint32_t credentialType, const char *credential,
                                              uint32_t *size);

/* Kinds of installation directory (1 stands for any). */
enum : int32_t {
   RUX_INSTALLDIR_ANY = 1,
   RUX_INSTALLDIR_PROGRAMS = 2,
   RUX_INSTALLDIR_LIBRARIES = 3,
   RUX_INSTALLDIR_DATA = 4,
};

/* The environment variables that name an installation base, in the order tried. */
#define RUX_INSTALLDIR_ENV_FIRST "PELQAR_INSTALL_BASE"
#define RUX_INSTALLDIR_ENV_SECOND "PELQAR_HOME"

struct RuxInstallDirEntry {
   int32_t kind;
   const char *name;   /* relative to the base; NULL ends a table */
};

/*
 * The candidate directory of one entry: the first base that is set (the
 * first variable, the local executable path, the second variable, the
 * product directory) with the entry's name, when that is a directory. A
 * quoted base must end with its quote. A new path, or NULL.
 */
char *RuxUtil_FindDirCandidate(const RuxInstallDirEntry *entry);

/*
 * The first existing directory among the table's entries of the kind
 * (every entry for RUX_INSTALLDIR_ANY); *foundKind (optional, 1 until one
 * is found) gets its entry's kind. A new path, or NULL.
 */
char *RuxUtil_FindInstallDir(int32_t kind, int32_t *foundKind);

/*
 * The local executable path the host's call would set (this client has
 * no such call, so it stays empty unless set here); NULL clears it.
 */
void RuxUtil_SetLocalExecutablePath(const char *path);

struct RuxVMInfo;
/*
 * Starts the connection attempts to the machine's VM process; with
 * report, an open that waits for them completes when they end. No
 * attempt is made yet: with report the open completes at once with
 * success. The handle is locked by the caller.
 */
RuxError RuxVMConn_StartConnect(RuxVMInfo *info, bool report);
