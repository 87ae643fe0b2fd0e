/*
 * sslSock.h --
 *
 *    SSL sockets: a record that reads and writes a socket either plainly
 *    or through an SSL session, the client handshake, and the certificate
 *    check that accepts a server by the thumbprint its caller pinned or
 *    by the certificate chain engine (ssl/sslCertChain.h) and the host
 *    name. Built on the OpenSSL binding (ssl/ssl.h), which must be
 *    initialised before a handshake.
 *
 *    States of an SSLSock:
 *
 *       plain --SSLSock_Connect*, handshake done--> SSL active
 *       plain --SSLSock_Connect*, handshake failed--> failed (no more I/O)
 *       any --SSLSock_Free--> gone (the socket closed when owned)
 *
 *    A record is used by one thread at a time; its lock is for its users.
 *
 *    Certificate checks: a certificate with any problem is refused unless
 *    its thumbprint is the one the caller pinned in the check record; a
 *    handshake without a check record checks the chain and the peer's
 *    name ("localhost" for a loopback peer, else its numeric address).
 */
#pragma once

#include <cstdint>

#include "platform/platFile.h"
#include "platform/platSocket.h"
#include "ssl/sslWrapper.h"
#include "sync/syncRecMutex.h"

/* The thumbprint text: 20 bytes as "AB:CD:..." (59 characters) and a NUL, in 61. */
enum { SSL_THUMBPRINT_SIZE = 61, SSL_CHECK_TEXT_SIZE = 512 };

/* The separator between the bytes of a thumbprint. */
#define SSL_THUMBPRINT_SEPARATOR ':'

/* Socket errors of SSL sockets (Winsock numbers). */
enum : uint32_t {
   SSLSOCK_ERROR_FAILED = 10013,       /* WSAEACCES: the record's handshake failed */
   SSLSOCK_ERROR_WOULD_BLOCK = 10035,  /* WSAEWOULDBLOCK */
};

/* SSL_get_error's codes the record keeps. */
enum {
   SSLSOCK_SSL_ERROR_NONE = 0,
   SSLSOCK_SSL_ERROR_SSL = 1,
   SSLSOCK_SSL_ERROR_WANT_READ = 2,
   SSLSOCK_SSL_ERROR_WANT_WRITE = 3,
   SSLSOCK_SSL_ERROR_SYSCALL = 5,
   SSLSOCK_SSL_ERROR_ZERO_RETURN = 6,
};

struct SSLSock {
   SSL *ssl;                 /* NULL until a handshake is attempted */
   PlatSocket socket;
   uint8_t sslActive;        /* reads and writes go through the session */
   uint8_t ownsSocket;       /* the socket is closed with the record */
   uint8_t failed;           /* a handshake failed: all I/O fails with 10013 */
   int32_t lastSSLError;     /* SSL_get_error of the last SSL read, write or handshake step */
   SyncRecMutex lock;
};

/*
 * A certificate check record, owned by the caller and zeroed before use.
 * thumbprintIsResult is 1 when the thumbprint field was written by a check
 * (the certificate last checked) rather than pinned by the caller; such a
 * thumbprint accepts nothing until the caller pins it (writes it and
 * clears the byte).
 */
struct SSLCheckRecord {
   char hostName[512];                   /* empty: no name check */
   char thumbprint[SSL_THUMBPRINT_SIZE];
   uint8_t failed;                       /* the check rejected the server */
   uint8_t selfSigned;                   /* issuer name equals subject name */
   char errorText[SSL_CHECK_TEXT_SIZE];
   uint8_t thumbprintIsResult;
};

struct SSLCertInfo {
   int32_t length;          /* of the DER encoding */
   uint8_t *der;            /* owned */
   char *thumbprint;        /* owned, SSL_THUMBPRINT_SIZE bytes */
};

/* A new record in plain mode; out of memory or a lock that cannot be made stops the process. */
SSLSock *SSLSock_Alloc(PlatSocket socket, bool ownsSocket);
void SSLSock_SetOwnsSocket(SSLSock *sock);

/*
 * Ends the SSL session, closes the socket when owned (returning the
 * close's result, else 0), destroys the lock and frees the record.
 */
int SSLSock_Free(SSLSock *sock);

/*
 * recv / send, plainly or through the session: the byte count, or -1 with
 * the socket error as the last error (10013 on a failed record, 10035 when
 * the session wants to read or write first). 0 from a plain read is the
 * peer's close.
 */
int SSLSock_Read(SSLSock *sock, void *buffer, int length);
int SSLSock_Write(SSLSock *sock, const void *buffer, int length);

/* Bytes the session holds already decrypted (0 for a plain record). */
int SSLSock_Pending(SSLSock *sock);

/*
 * The client handshake with the binding's default context: TRUE when the
 * session is up. A socket that wants more data is tried again every
 * 100 ms for at most 120 s. A check record receives the check's result;
 * SSLSock_Connect (no record) checks as the head of this file says and
 * logs a line before it starts.
 */
bool SSLSock_ConnectChecked(SSLSock *sock, SSLCheckRecord *check);
bool SSLSock_Connect(SSLSock *sock);
bool SSLSock_ConnectEx(SSLSock *sock, SSLCheckRecord *check, SSL_CTX *ctx);

/*
 * The server side: starts SSL on the record's socket with the default
 * context (SSLSock_Accept) or the given one. The first accept loads the
 * process certificate and key into the default context (see
 * SSL_LoadCertificate below). FALSE, with the record failed, when the load
 * failed while the certificate is required or the session cannot be made
 * or attached. Otherwise TRUE once the first handshake step ran, whatever
 * its outcome: the record keeps SSL_get_error of it (want-read on a
 * non-blocking socket whose client has not spoken yet) and is in SSL
 * mode.
 */
bool SSLSock_Accept(SSLSock *sock);
bool SSLSock_AcceptWithContext(SSLSock *sock, SSL_CTX *ctx);

/*
 * The process certificate and key ("\ssl\voz.crt" and "\ssl\voz.key"
 * under the installation directory) into the default context, PEM, and
 * checked to match. From files OpenSSL reads the two paths itself;
 * secured, each file is opened for reading without sharing through the
 * authorization service's open (lib/win32auth) and parsed from memory.
 * FALSE after logging on any failure.
 */
bool SSL_LoadCertificateFromFiles(void);
bool SSL_LoadCertificateSecured(void);

/*
 * Whether a failed certificate load refuses the connection being
 * accepted (the default) or lets it go on with the default context
 * unchanged, in which case no further load is tried.
 */
void SSL_SetCertificateRequired(bool required);

/* The whole content of an open file in a new memory BIO; NULL (logged) on failure. */
BIO *SSL_FileToMemoryBio(PlatFile *file);

/*
 * The whole content of an open file, read from its file pointer in one
 * read, in a new buffer (*buffer, freed by the caller) of *size bytes.
 * FALSE when the size cannot be had, the read fails or it returns fewer
 * bytes than the file's size.
 */
bool SSL_ReadWholeFile(PlatFile *file, uint8_t **buffer, uint32_t *size);

/* The certificate's DER bytes and thumbprint; NULL (logged) on failure. */
SSLCertInfo *SSLCertInfo_Create(X509 *cert);
void SSLCertInfo_Free(SSLCertInfo *info);

/*
 * The thumbprint text of a certificate into out (size bytes); a byte's
 * text is written only when it fits with the NUL. TRUE when the digest
 * was made.
 */
bool SSLCertThumbprint(X509 *cert, char *out, size_t size);

/*
 * Checks a server certificate into the record: TRUE accepts. A pinned
 * thumbprint accepts at once; otherwise the chain engine's problems are
 * described in the record's error text and any problem refuses.
 */
bool SSLVerifyCertificate(SSLCheckRecord *check, X509 *cert);

/* The verify callback of handshakes with a check record. */
int SSLVerifyCallback(int preverifyOk, X509_STORE_CTX *storeCtx);

/*
 * The problem mask of a certificate (the chain engine's view, tables of
 * the trust bits onto problem bits) and its description in the record:
 * TRUE when there is no problem.
 */
uint64_t SSLCheckWithWindows(const uint8_t *der, int32_t length, SSLCheckRecord *check);
bool SSLCheckDescribe(const uint8_t *der, int32_t length, SSLCheckRecord *check);

/* Appends a problem text to the record's error text (see sslCheck.cpp). */
void SSLCheckAppendText(SSLCheckRecord *check, const char *text);

/* Problem bits (64 bits: high word << 32 | low word). */
#define SSL_PROBLEM_LOW(bits) ((uint64_t)(uint32_t)(bits))
#define SSL_PROBLEM_HIGH(bits) ((uint64_t)(uint32_t)(bits) << 32)
enum : uint64_t {
   SSL_PROBLEM_NAME_MISMATCH = SSL_PROBLEM_LOW(0x2),
   SSL_PROBLEM_NO_CHAIN = SSL_PROBLEM_HIGH(0x8),
};
