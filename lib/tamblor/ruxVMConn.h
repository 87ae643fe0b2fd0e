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
#include "tamblor/ruxOp.h"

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
struct SockConn;
struct CryptoKey;
struct VmdbPoll;

/*
 * The client's own poll object when the caller gives none: a VMDB poll
 * object (count 1) whose registrations go into poll classes 0 and 1 as
 * periodic device callbacks (reading for either side bit of kind).
 * Release frees the zeroed record at the last reference.
 */
VmdbPoll *RuxPollAdapter_Alloc(void);
void RuxPollAdapter_AddRef(VmdbPoll *poll);
void RuxPollAdapter_Release(VmdbPoll *poll);
int32_t RuxPollAdapter_AddCallback(VmdbPoll *poll, int32_t kind, void (*fn)(void *), void *data,
                                   uintptr_t eventHandle);
void RuxPollAdapter_RemoveCallback(VmdbPoll *poll, int32_t kind, void (*fn)(void *),
                                   void *data);

/* The broker's service word for a VM process's automation connection. */
#define RUX_VMCONN_BROKER_SERVICE "rux"

/* Where the broker reaches a machine's VM process (the provider's slot 46). */
struct RuxVMConnParams {
   char *host;
   int32_t port;
   char *userName;
   char *password;     /* wiped when freed */
   char *path;
   bool secure;
};

/*
 * Creates the completed-attempts list and registers its drain on the
 * poll loop (once per client start); 0, or 2 when its event cannot be
 * made. RuxVMConn_ExitCompletion waits for the running attempts and
 * undoes it.
 */
RuxError RuxVMConn_InitCompletion(void);
void RuxVMConn_ExitCompletion(void);

/*
 * Starts a connection attempt to the machine's VM process unless one
 * runs or the machine is connected: 0, 2 (no thread) or 6 (the list is
 * not set up). With report the attempt (or, when none starts here, this
 * call) completes the machine's pending open. A provided socket (not -1)
 * is a connection already made: it is attached at the next drain and
 * then owned by the machine. The handle is locked by the caller.
 */
RuxError RuxVMConn_StartConnect(RuxVMInfo *info, bool report, int provided = -1);

struct RuxThread;
/* The connect thread's body: the methods with retries, then the record is posted. */
void RuxVMConn_ConnectThread(RuxThread *thread);

/* The two methods (0 or 3008; the service method also 1, 2, 3014 or a broker error). */
RuxError RuxVMConn_ConnectDirect(RuxVMInfo *info, bool noWait, int *socket);
RuxError RuxVMConn_ConnectViaService(RuxVMInfo *info, bool noWait, int *socket,
                                     void **secureSocket, bool *secure);

/* Drains the completed attempts (the poll callback of the list's event). */
void RuxVMConn_CompleteConnects(void *unused = nullptr);

/* Ends the machine's attempt (the handle is locked by the caller). */
void RuxVMConn_FinishConnect(RuxVMInfo *info);

/* Re-keys the credential text with the key of the credential-key reply. */
RuxError RuxVMConn_RewrapCredential(RuxVMInfo *info, const uint8_t *keyData, uint32_t length);
/*
 * The credential text of plain: plain encrypted under key with an
 * HMAC-SHA-1 seal, in Base64; NULL with *error set. The sealed bytes are
 * wiped; plain stays the caller's to wipe. The caller wipes and frees the
 * text (Util_ZeroFreeString).
 */
char *RuxVMConn_SealCredential(const CryptoKey *key, const uint8_t *plain, size_t plainLength,
                               RuxError *error);
/*
 * The credential text under from, wrapped again under to; NULL with *error
 * set when either key is missing or text does not decrypt. The caller
 * wipes and frees it (Util_ZeroFreeString).
 */
char *RuxVMConn_WrapAgain(CryptoKey *from, CryptoKey *to, const char *text, RuxError *error);
/*
 * Makes *credential, wrapped under wrapKey, the machine's credential of
 * type, wrapped under the connection's key of now (which a re-key since
 * may have changed). *credential is wiped and freed either way; on an
 * error the machine's credential is left as it was. The machine's handle
 * is locked by the caller.
 */
RuxError RuxVMConn_KeepCredential(RuxVMInfo *info, CryptoKey *wrapKey, char **credential,
                                  int32_t type);

/* Asks the VM process for the tools state (opcode 62). */
void RuxVMConn_QueryToolsState(RuxVMInfo *info);

/*
 * The reply message of op in the machine's message buffer (the reader
 * hands it over while it finishes op), or NULL; *length its length.
 */
const uint8_t *RuxVMConn_ReplyOf(RuxVMInfo *info, RuxOp *op, uint32_t *length);

/* Closes and forgets the machine's message connection (nothing when it has none). */
void RuxVMConn_CloseSocket(RuxVMInfo *info);

/* The read callback of a machine's message connection (data: the VM handle value). */
void RuxOp_OnReplyData(void *buffer, int length, SockConn *conn, void *data);

/*
 * A new operation of opcode carrying the chain request of that opcode
 * (RuxVMConn_BuildChainRequest) for the machine, sent by
 * RuxOp_SendRequest; NULL when out of memory.
 */
RuxOp *RuxVMConn_NewChainOp(RuxVMInfo *info, uint32_t opcode, RuxOpCompletionFn completion);
