/*
 * imgCustRequest.h --
 *
 *    The guest's image-customization requests: the text "imgCustRequest",
 *    a space and a binary record that begins with the 12-byte header,
 *    sent as one RPCI request (rpcOut.h); the records the guest sends and
 *    the layout of the host's domain-join reply.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
   IMGCUST_REQ_SET_RESOLVED_INFO = 3,
   IMGCUST_REQ_GET_ACTION = 4,
   IMGCUST_REQ_STATUS = 5,
   IMGCUST_REQ_GET_DOMAIN_JOIN = 6,

   IMGCUST_HEADER_VERSION = 4,
   IMGCUST_HEADER_FLAGS = 1,
   IMGCUST_HEADER_BYTES = 12,

   IMGCUST_STEP_BYTES = 32,
   IMGCUST_MESSAGE_BYTES = 224,
   IMGCUST_STATUS_BYTES = 260,                             // ImgCustStatus on the wire
   IMGCUST_STATUS_RECORD_BYTES = IMGCUST_HEADER_BYTES + IMGCUST_STATUS_BYTES,  // 272

   /* Status codes. */
   IMGCUST_CODE_NONE = 0,
   IMGCUST_CODE_PARTIAL = 1,
   IMGCUST_CODE_UNKNOWN_TYPE = 2,
   IMGCUST_CODE_FAILED = 5,

   /* Actions of request 4. */
   IMGCUST_ACTION_NONE = 0,
   IMGCUST_ACTION_SHUTDOWN = 1,
   IMGCUST_ACTION_VERIFY = 4,

   /* ResolvedInfo: header, computer name, MAC text, owner (UTF-16 each). */
   RESOLVED_COMPUTER_NAME_OFFSET = 12,
   RESOLVED_COMPUTER_NAME_BYTES = 64,
   RESOLVED_MAC_OFFSET = 76,
   RESOLVED_MAC_BYTES = 36,
   RESOLVED_OWNER_OFFSET = 112,
   RESOLVED_FIXED_BYTES = 114,   // the record is owner bytes + this

   /* DomainJoinDetails: the host's reply to request 6. */
   DJ_TYPE_OFFSET = 12,
   DJ_DOMAIN_OFFSET = 16,
   DJ_DOMAIN_BYTES = 221,
   DJ_ACCOUNT_OFFSET = 237,
   DJ_ACCOUNT_BYTES = 33,
   DJ_PASSWORD_OFFSET = 270,
   DJ_PASSWORD_BYTES = 65,
   DJ_COMMAND_OFFSET = 335,
   DJ_COMMAND_BYTES = 1025,
   DJ_OU_OFFSET = 1360,
   DJ_MIN_BYTES = 1361,
};

/* The 12-byte header: type, 4, 1 (little-endian words). */
struct ImgCustRequestHeader {
   uint32_t type;
   uint32_t version;
   uint32_t flags;
};

/* The run's status record; on the wire step, code (LE), message. */
struct ImgCustStatus {
   char step[IMGCUST_STEP_BYTES];
   int32_t code;
   char message[IMGCUST_MESSAGE_BYTES];
};

/* Step "finalization" (or step), code 0, empty message. */
void ImgCustStatus_Init(ImgCustStatus *status, const char *step);

/* Sets the step name (cut to 31 bytes). */
void ImgCustStatus_SetStep(ImgCustStatus *status, const char *step);

/* Sets the message, formatted and cut to 223 bytes at a character boundary. */
void ImgCustStatus_SetMessage(ImgCustStatus *status, const char *fmt, ...)
   __attribute__((format(printf, 2, 3)));

/* Sets the code and the formatted message. */
void ImgCustStatus_Fail(ImgCustStatus *status, int32_t code, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));

/* The 272-byte request-5 record of status (header included). */
void ImgCustStatus_Encode(const ImgCustStatus *status, uint8_t out[IMGCUST_STATUS_RECORD_BYTES]);

/*
 * Writes the header (type, 4, 1) into the first 12 bytes of record,
 * frames "imgCustRequest " + record and sends it. *reply receives a new
 * text freed with free (the host's answer or an error text, possibly
 * NULL), *replyLength its length.
 */
bool ImgCustRequest_Send(uint8_t *record, size_t length, uint32_t type, char **reply,
                         size_t *replyLength);

/* The fields of a domain-join reply, each read within its width. */
struct DomainJoinDetails {
   int32_t type;
   char domain[DJ_DOMAIN_BYTES];
   char account[DJ_ACCOUNT_BYTES];
   char password[DJ_PASSWORD_BYTES];   // a credential: wiped by DomainJoinDetails_Wipe
   char command[DJ_COMMAND_BYTES];
   char *ou;                           // new text freed with free
};

/*
 * Decodes a reply of at least DJ_MIN_BYTES. False when it is shorter or
 * a fixed field fills its width without its NUL (nothing kept then).
 */
bool DomainJoinDetails_Decode(const uint8_t *reply, size_t length, DomainJoinDetails *out);

/* Wipes the record (the password above all) and frees its OU. */
void DomainJoinDetails_Wipe(DomainJoinDetails *details);
