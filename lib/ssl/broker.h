/*
 * broker.h --
 *
 *    The client of the authorization service's broker: it gives a process
 *    a connected socket to a service the broker brokers (as a rule the
 *    VMDB service "qor-vmdb" of a VM process), over the service's pipe
 *    "\\.\pipe\pelqar-authdpipe" on this host or its TCP line protocol
 *    (port 902 unless another is given), with the protocol words of
 *    ssl/brokerProtocol.h. Also the helpers that hand a socket to another
 *    process.
 *
 *    A connection runs through these states (BrokerCnx_Connect):
 *
 *       allocated (sockets -1)
 *         --BrokerCnxOpenPipe / Sock_ConnectByName--> transport open
 *         --BrokerCnxCheckGreeting (+ SSL handshake)--> greeting read
 *         --BrokerCnxLogin--> logged in
 *         --BrokerCnxRequest--> requested: success (only the result
 *                               socket is left), or a redirect, which
 *                               disconnects and opens again over TCP
 *       any failure --BrokerCnxDisconnect--> disconnected, error set
 *
 *    Request kind 7 ends at "transport open". A record serves one attempt;
 *    callers that retry allocate fresh records. Every call blocks its
 *    thread, each wait bounded by a time-out.
 *
 *    Credentials: a password or redirect ticket is sent only over TLS, or
 *    over the loopback connection that the checked pipe handed out (the
 *    pipe's server must run as the system account, platform/platPipe.h).
 *    Commands never carry CR or LF: names that the service unescapes are
 *    escaped, any other text with a line break is refused (code 3).
 */
#pragma once

#include <cstdint>

#include "platform/platEvent.h"
#include "platform/platPipe.h"
#include "platform/platSocket.h"
#include "ssl/sslSock.h"

enum {
   BROKER_CRED_NONE = 0,
   BROKER_CRED_PASSWORD = 1,
   BROKER_CRED_TOKEN = 2,
};

enum {
   BROKER_TRANSPORT_TCP = 1,
   BROKER_TRANSPORT_PIPE = 2,
};

enum {
   BROKER_REQUEST_SERVICE = 1,
   BROKER_REQUEST_START_VM = 2,
   BROKER_REQUEST_HANDOFF = 7,
};

/* Error codes of a connection. */
enum {
   BROKER_OK = 0,
   BROKER_ERR_SSL_RECORD = 1,
   BROKER_ERR_TRANSPORT = 2,
   BROKER_ERR_BAD_REQUEST = 3,
   BROKER_ERR_REFUSED = 4,
   BROKER_ERR_NO_SOCKET = 5,
   BROKER_ERR_GREETING = 6,
   BROKER_ERR_TIMEOUT = 7,
   BROKER_ERR_REFUSED_551_553 = 9,
   BROKER_ERR_IO = 10,
   BROKER_ERR_UNEXPECTED = 11,
   BROKER_ERR_BAD_LINE = 12,
   BROKER_ERR_REFUSED_552 = 13,
   BROKER_ERR_REFUSED_513 = 15,
};

/* Zeroed at allocation, wiped before it is freed. */
struct BrokerParams {
   int32_t credentialKind;
   char *user;
   char *password;                /* "" when none; wiped before it is freed */
   uint8_t scramblePassword;
   int32_t transportKind;
   char *host;
   int32_t port;
   SSLCheckRecord *sslCheck;      /* not owned; may be NULL */
   int32_t requestKind;
   char *configPath;
   char *serviceName;
   uint8_t variant;
   uint8_t debug;
   int32_t handoffOption;
   char **extraArgs;              /* owned, each already escaped */
   int32_t extraArgCount;
   int32_t extraNumber;
};

struct BrokerRedirect {
   char *ticket;
   char *host;
   int32_t port;
};

struct BrokerCnx {
   PlatSocket resultSocket;       /* -1 until a request succeeds */
   PlatSocket workingSocket;      /* -1 when not connected */
   int32_t errorCode;
   char *errorText;
   int32_t protocolMask;
   uint8_t greetingFlag;
   SSLSock *sslSock;
   uint8_t needsSSL;
   char *hostCopy;
   uint8_t redirectPending;
   BrokerRedirect *redirect;
   uint8_t argListOffered;
   PlatHandle event;
   char token[32];
   /* The working socket came from the checked pipe (a local connection). */
   uint8_t pipeLoopback;
   /* The check record of a TCP request whose caller gave none. */
   SSLCheckRecord localCheck;
};

/* Request records. */
BrokerParams *BrokerParams_Create(const char *host, int32_t port, SSLCheckRecord *sslCheck,
                                  const char *user, const char *password, const char *configPath,
                                  const char *serviceName);
BrokerParams *BrokerParams_CreateSimple(const char *host, int32_t port, const char *user,
                                        const char *password, const char *configPath,
                                        const char *serviceName);
void BrokerParams_SetTcp(BrokerParams *params, const char *host, int32_t port,
                         SSLCheckRecord *sslCheck, const char *user, const char *password);
void BrokerParams_SetPipe(BrokerParams *params, const char *user, const char *password);
void BrokerParams_SetPipeEx(BrokerParams *params, const char *user, const char *password);
void BrokerParams_SetStartVM(BrokerParams *params, const char *configPath,
                             const char *serviceName, bool variant, bool debug, int32_t extra);
void BrokerParams_SetService(BrokerParams *params, const char *serviceName);
/* Replaces the extra arguments by the NULL-terminated list, each escaped. */
void BrokerParams_SetArgs(BrokerParams *params, const char *const *args);
void BrokerParams_Free(BrokerParams *params);

/* Connections. */
BrokerCnx *BrokerCnx_Alloc(void);
bool BrokerCnx_Connect(BrokerParams *params, BrokerCnx *cnx);
PlatSocket BrokerCnx_TakeSocket(BrokerCnx *cnx, bool take);
bool BrokerCnx_NeedsSSL(BrokerCnx *cnx);
/* The error code; *text (optional) gets NULL or, for a nonzero code, a new copy of its text. */
int BrokerCnx_GetError(BrokerCnx *cnx, char **text);
const char *BrokerCnx_GetErrorText(BrokerCnx *cnx);
void BrokerCnx_Free(BrokerCnx *cnx);

/* Helpers of the protocol. */
char *BrokerScramble(const char *password, const char *key);
char *BrokerEscapeArg(const char *arg);
/* A copy of a reply without the first four characters of each line. */
char *BrokerStripReplyCodes(const char *reply);

/* Socket hand-off. */
bool Sock_CreateLoopbackPair(PlatSocket *accepted, PlatSocket *connecting);
enum { PIPE_PEER_OK = 0, PIPE_PEER_CANNOT_OPEN = 16, PIPE_PEER_WRONG_ANSWER = 17 };
int Pipe_OpenPeer(const char *pipeName, const char *namePrefix, PlatPipe **handle,
                  uint32_t *pid, uint32_t timeoutMs);
int Sock_SendToProcess(PlatPipe *pipe, PlatSocket socket, const char *name, const char *host,
                       bool flagA, bool flagB, const char *text, uint32_t pid);

/* Resolving and connecting. */
int Sock_GetAddrInfo(PlatAddrInfo **list, const char *service, const char *host,
                     const PlatAddrInfo *hints);
bool Sock_ConnectByName(BrokerCnx *cnx, const char *host, int32_t port);
