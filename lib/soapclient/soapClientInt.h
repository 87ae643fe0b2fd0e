/*
 * soapClientInt.h --
 *
 *    Declarations shared inside the web-service client library: the
 *    transport's records, the transfer's fields, the body source, the rate
 *    meter and the internal setters the library's tests use for the
 *    transfer settings no public operation sets.
 */
#pragma once

#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include "misc/byteBuf.h"
#include "soapclient/soapclient.h"

/* The transport's debug switch: set when this variable exists and is not "0". */
#define SOAP_DEBUG_ENV "SOAPCLIENT_DEBUG"
#define SOAP_DEFAULT_USER_AGENT "pelqar-soapclient/1.0"

/* ---- body source ---- */

struct SoapBodySourceOps {
   /* Copies at most size bytes; 0 when nothing remains (the source rewinds itself then). */
   size_t (*read)(SoapBodySource *source, char *buffer, size_t size);
   bool (*rewind)(SoapBodySource *source);
   size_t (*size)(SoapBodySource *source);
   void (*free)(SoapBodySource *source);
};

struct SoapBodySource {
   const SoapBodySourceOps *ops;
};

/* A source over memory; with own clear the bytes are copied. NULL out of memory. */
SoapBodySource *SoapBody_NewMemory(const char *data, size_t length, bool own);

/* ---- rate meter and bandwidth groups ---- */

#define SOAP_RATE_WINDOW_BYTES 65536

struct SoapRateMeter {
   int64_t lastTotal;
   int64_t accumulated;
   int64_t rate;          /* bytes per second */
   int64_t windowStartUs;
   int64_t nowUs;
};

void SoapRateMeter_Clear(SoapRateMeter *meter);
void SoapRateMeter_Update(SoapRateMeter *meter, int64_t total);

/* A set of transfers that share a rate limit per direction (bytes per second, 0 none). */
struct SoapBandwidthGroup {
   int64_t limit[2];   /* 0 send, 1 receive */
   SoapTransfer *first;
};

/* ---- transfers ---- */

enum SoapTransferState {
   SOAP_STATE_NEW = 0,
   SOAP_STATE_SENDING = 1,
   SOAP_STATE_SENT = 2,
   SOAP_STATE_RECEIVING = 3,
   SOAP_STATE_FINISHED = 4,
};

enum {
   SOAP_PAUSE_RECV = CURLPAUSE_RECV,
   SOAP_PAUSE_SEND = CURLPAUSE_SEND,
};

struct SoapTransfer {
   char *url;
   int method;
   unsigned flags;
   SoapCookieContext *cookies;
   CURL *easy;
   curl_slist *requestHeaders;
   curl_slist *receivedHeaders;
   unsigned receivedHeaderCount;
   int state;
   SoapBodySource *body;
   bool ownsBody;
   ByteBuf received;
   unsigned options;          /* bit 0: discard the received body */
   SoapTransferDoneFn done;
   uintptr_t extra[2];
   int64_t startUs;
   void *userData;
   SoapBandwidthGroup *group;
   SoapTransfer *nextInGroup;
   SoapRateMeter upload;
   SoapRateMeter download;
   int pauseBits;
   int64_t rangeTotal;
   int64_t contentLength;
   int64_t rangeFirst;
   int64_t rangeLast;
   int authKind;
   char *credentials;
   char *userAgent;
   char *proxy;
   int proxyKind;
   SoapCertificateHook certHook;
   char *caFile;
   unsigned livenessSec;
   unsigned stallSec[3];      /* sending, sent, receiving */
   int64_t lastActivityUs;
   curl_socket_t socket;
   CURLcode curlResult;
   int errorOverride;
   /* Which poll callbacks are registered for it. */
   bool deliveryArmed;
   bool livenessArmed;
   bool stallArmed;
   bool resumeArmed;
   bool watchFailArmed;
   bool inMulti;
};

#define SOAP_TRANSFER_DISCARD_BODY 0x1

/* Internal setters (no public operation sets these). */
void SoapTransfer_SetTimeouts(SoapTransfer *t, unsigned livenessSec, unsigned sendingSec,
                              unsigned sentSec, unsigned receivingSec);
void SoapTransfer_SetAuth(SoapTransfer *t, int kind, const char *credentials);
void SoapTransfer_SetProxy(SoapTransfer *t, int kind, const char *proxy);
void SoapTransfer_SetBandwidthGroup(SoapTransfer *t, SoapBandwidthGroup *group);
/* The received header lines (without CRLF) and the parsed lengths. */
const curl_slist *SoapTransfer_ReceivedHeaders(const SoapTransfer *t);

/* Sets a transfer up on its easy handle and adds it to the multi handle (transport). */
bool SoapTransferSetup(SoapTransfer *t);
/* Enters state finished, removing the delivery, liveness, stall and resume callbacks. */
void SoapTransferFinish(SoapTransfer *t);
/* Leaves the bandwidth group, if any. */
void SoapTransferLeaveGroup(SoapTransfer *t);
/* Wall-clock microseconds. */
int64_t SoapNowUs(void);

/* libcurl callbacks of a transfer (soapTransfer.cpp). */
size_t SoapTransferHeader(char *data, size_t size, size_t count, void *transfer);
size_t SoapTransferWrite(char *data, size_t size, size_t count, void *transfer);
size_t SoapTransferRead(char *buffer, size_t size, size_t count, void *transfer);
curlioerr SoapTransferIoctl(CURL *easy, int cmd, void *transfer);

/* Bandwidth limiting: 0 to go on, or the pause code after arming a resume. */
size_t SoapBandwidthLimit(SoapTransfer *t, int direction);
/* The resume poll callback a pause arms (data: the transfer). */
void SoapBandwidthResume(void *transfer);

/* ---- the transport (soapTransport.cpp) ---- */

bool SoapDebugEnabled(void);
/* Registers one-shot and periodic poll callbacks in the main class through the host's functions. */
int SoapPollAdd(int flags, PollerFunction f, void *data, int type, intptr_t info);
bool SoapPollRemove(int flags, PollerFunction f, void *data, int type);
/* Active transfers and maximum. */
bool SoapTransportRegister(SoapTransfer *t);
void SoapTransportUnregister(SoapTransfer *t);
bool SoapTransportAddHandle(SoapTransfer *t);
void SoapTransportRemoveHandle(SoapTransfer *t);
bool SoapTransportShuttingDown(void);
/* Drives the multi handle once from outside a socket or timer callback. */
void SoapTransportKick(void);
/* Removes a transfer from the waiting queue; true when it was there. */
bool SoapTransportUnqueue(SoapTransfer *t);
/* Whether the transfer's socket has a watch. */
bool SoapTransportSocketWatched(curl_socket_t s);
/* Schedules delivery of a finished transfer. */
void SoapTransportScheduleDelivery(SoapTransfer *t);
/* The periodic stall check of a transfer (data: the transfer). */
void SoapStallCheck(void *transfer);
/* The liveness and stall checks, armed at set-up. */
void SoapTransportArmChecks(SoapTransfer *t);

/* The process-wide cookie context (created on first use, freed at shutdown). */
SoapCookieContext *SoapCookiesShared(void);
void SoapCookiesFreeShared(void);
/* Applies the context's options to an easy handle at set-up; detaches the share at the end. */
void SoapCookiesApply(SoapCookieContext *context, CURL *easy);
void SoapCookiesDetach(SoapCookieContext *context, CURL *easy);

/* For the tests: installs the registration table (NULL: the library's own) and drops the registries. */
void SoapRegistry_SetRegistration(const SoapSchemaRegistration *registration);
