/*
 * ruxRequest.h --
 *
 *    Requests to a running VM process: the start function that sends an
 *    operation's message over the machine's message connection (signed
 *    first when the machine has a request key), the call that queues a
 *    request with a body, the hardware upgrade asked through VMDB, and
 *    the hot-plug device waits.
 *
 *    Signing of request messages to a VM process. A signed request is the
 *    message of length L followed by a 44-byte trailer: the connection's
 *    two words, the request counter, and a keyed digest (HMAC-SHA-256,
 *    32 bytes) over the first L + 12 bytes of the signed message, taken
 *    after its total length (L + 44) and the signed flag were written.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxPropList.h"

struct CryptoKey;
struct RuxOp;
struct RuxVMInfo;

enum : uint32_t {
   RUX_REQFLAG_SIGNED = 0x10,            /* in the request-flags word at 27 */
   RUX_MSG_SIGNATURE_WORDS_SIZE = 12,
   RUX_MSG_SIGNATURE_DIGEST_SIZE = 32,
   RUX_MSG_SIGNATURE_SIZE = 44,
};

/* The keyed digest of signed requests. */
#define RUX_MSG_SIGNATURE_ALGORITHM "HMAC-SHA-256"

/*
 * A signed copy of the message (its total length taken from its header),
 * owned by the caller (free()). 0; 3 without key, message or output; a
 * translated crypto error; 17008 for a key without bytes. Nothing is
 * written to *signedMessage on failure but NULL.
 */
RuxError RuxMsg_SignRequest(const CryptoKey *key, uint32_t word1, uint32_t word2,
                            uint32_t counter, const RuxRequestHeader *message,
                            RuxRequestHeader **signedMessage);

/*
 * The start function of every operation whose request goes to the VM
 * process: signs the message when the machine has a request key (the
 * counter rises by one), then queues it on the connection; the operation
 * completes with the reply. 3 without machine data, 3008 without a
 * connection or when the send fails, a signing error.
 */
void RuxOp_SendRequest(RuxOp *op);

/*
 * Queues an operation of opcode 31 carrying body (bodyLength bytes, may
 * be NULL) with the extra request flags; the job completes with its
 * reply. A machine that is not connected, or is powering off, suspending
 * or resetting, completes the job at once with success and sends
 * nothing. 0, 2 or 3.
 */
RuxError RuxVM_SendRequestWithBody(RuxHandle vm, const uint8_t *body, uint32_t bodyLength,
                                   uint32_t extraFlags, RuxHandle job);

enum : int32_t { RUX_OPCODE_SEND_BODY = 31 };

/*
 * The API's form of a request to the machine's VM process: a new job (with
 * the callback), on which an operation of opcode carrying body (bodyLength
 * bytes) is queued; done (RuxOp_CompleteJob when NULL) finishes the job
 * with the reply. The job finishes at once with RUX_E_INVALID_HANDLE for a
 * handle that is no open machine, and with RUX_E_CANNOT_CONNECT_TO_VM
 * when the machine has no connection to its process. RUX_INVALID_HANDLE
 * only when no job can be made.
 */
RuxHandle RuxVM_SendJobRequest(RuxHandle vm, int32_t opcode, const uint8_t *body,
                               uint32_t bodyLength, RuxOpCompletionFn done,
                               RuxEventProc callback, void *clientData);

/*
 * What a request may carry beyond its body: common and request flags, a credential
 * of its own instead of the machine's (credentialType >= 0), and the
 * operation's arguments (freed by freeArgs with the operation, also when
 * nothing is sent).
 */
struct RuxRequestExtras {
   uint8_t commonFlags;
   uint32_t requestFlags;
   int32_t credentialType;      /* -1: the machine's credential */
   const char *credentialText;
   void *args;
   RuxOpFreeArgsFn freeArgs;
};

/* RuxVM_SendJobRequest with extras (may be NULL). */
RuxHandle RuxVM_SendJobRequestEx(RuxHandle vm, int32_t opcode, const uint8_t *body,
                                 uint32_t bodyLength, const RuxRequestExtras *extras,
                                 RuxOpCompletionFn done, RuxEventProc callback,
                                 void *clientData);

/* ---- the hardware upgrade asked through VMDB ---- */

/* The nodes the upgrade reads first, and its request list below the machine's root. */
#define RUX_UPGRADE_CFG_VERSION_NODE "qor/cfgVersion"
#define RUX_UPGRADE_HW_VERSION_NODE "qor/hwVersion"
#define RUX_UPGRADE_JOB_LIST "qor/upgradeJob/#"

/*
 * Starts the upgrade of op's machine: a new element of the request list
 * with "run" set, whose "status" finishes op. 0, 3 without machine data,
 * 16 for a VMDB failure.
 */
RuxError RuxOp_StartUpgrade(RuxOp *op);

/* ---- hot-plug device waits ---- */

enum : int32_t {
   RUX_DEVWAIT_PRESENT_A = 35,
   RUX_DEVWAIT_ABSENT_A = 36,
   RUX_DEVWAIT_PRESENT_B = 138,
   RUX_DEVWAIT_ABSENT_B = 139,
};
enum : uint32_t { RUX_HOSTOPTION_HOT_DEVICE_OPS_DONT_UPDATE_STATE = 0x1000 };

/* One pending hot-plug request of a machine. */
struct RuxDeviceWait {
   int32_t opcode;        /* 35 / 138: until present; 36 / 139: until absent */
   RuxHandle job;         /* a reference is held; 0 posts event 28 instead */
   bool active;
   int32_t deviceType;
   bool scsi;
   int32_t bus;
   int32_t unit;          /* -1: any */
   RuxDeviceWait *next;
};

/* Adds a wait (the handle is locked by the caller); NULL when out of memory. */
RuxDeviceWait *RuxVM_AddDeviceWait(RuxVMInfo *info, int32_t opcode, RuxHandle job,
                                   int32_t deviceType, bool scsi, int32_t bus, int32_t unit);

/*
 * Completes the waits that are satisfied (error 0: by the configuration
 * state), or with an error every active wait (or only named); each
 * completed wait finishes its job or posts event 28.
 */
void RuxVM_CompleteDeviceWaits(RuxVMInfo *info, RuxDeviceWait *named, RuxError error);

/* The configuration state changed: completes the satisfied waits. */
void RuxVM_OnDeviceWaitChange(RuxVMInfo *info);

/* Ends the waits of a machine that goes away (their jobs with 10). */
void RuxVM_FreeDeviceWaits(RuxVMInfo *info);
