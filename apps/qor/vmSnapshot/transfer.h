/*
 * transfer.h --
 *
 *    The VM state transfer channel: when a running machine moves between
 *    two VM processes, the sending one streams its checkpoint and its
 *    guest memory to the receiving one over one TCP connection to port
 *    TRANSFER_PORT, as numbered messages of a 72-byte header (all
 *    integers little-endian) and an optional payload:
 *
 *       0  type          4  version (TRANSFER_VERSION sent; 0x20000-0x2FFFF taken)
 *       16 offset (u64)  24 payload length  28 reply payload length
 *       32-44 session words 1-4             the rest zero
 *
 *    Which side a process plays comes from the roaming mode
 *    (qor/roaming/roamingMode.h), and the session words and the peer
 *    host from its session record.
 *
 *    The channel's states:
 *
 *       closed --Transfer_Open, receiving--> listening --peer--> receiving
 *       receiving --end message--> ended --Transfer_WaitForEnd--> closed
 *       closed --Transfer_Open, sending--> connected (hello sent) --requests-->
 *       any --an error, a bad version or type--> closed
 *
 *    Everything runs on the VM's main thread; the receiving side from
 *    poll callbacks until the session code waits in Transfer_WaitForEnd.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum {
   TRANSFER_PORT = 8000,
   TRANSFER_VERSION = 0x20000,
   TRANSFER_HEADER_SIZE = 72,
   TRANSFER_TYPES = 12,
   TRANSFER_BLOCK_PAGES = 16,             /* one memory block: 64 KB */
   TRANSFER_PAGE_SIZE = 4096,
   TRANSFER_INITIAL_CHECKPOINT = 2097152,
};

/* Message types. */
enum {
   TRANSFER_MSG_HELLO = 0,
   TRANSFER_MSG_END = 1,
   TRANSFER_MSG_PAGE_COUNT = 2,
   TRANSFER_MSG_PAGES_NEXT = 3,
   TRANSFER_MSG_CHECKPOINT = 4,
   TRANSFER_MSG_MEMORY = 5,
};

struct TransferHeader {
   uint32_t type;
   uint32_t version;
   uint64_t offset;
   uint32_t length;
   uint32_t replyLength;
   uint32_t words[4];
};

/* The 72 bytes of a header, and a header read from them. */
void Transfer_EncodeHeader(const TransferHeader *h, uint8_t out[TRANSFER_HEADER_SIZE]);
void Transfer_DecodeHeader(const uint8_t in[TRANSFER_HEADER_SIZE], TransferHeader *h);
/* Whether a received header's version is one this side takes. */
bool Transfer_VersionAccepted(uint32_t version);

int Transfer_Open(void);
bool Transfer_Call(uint32_t type, const void *payload, uint32_t length, uint64_t offset,
                   void *reply, uint32_t replyLength, int timeoutMs);
int Transfer_WriteCheckpoint(int32_t offset, const void *data, int32_t length);
int Transfer_ReadCheckpoint(int32_t offset, void *buffer, int32_t length);
int Transfer_SendMemory(void);
int Transfer_ApplyMemory(void);
int Transfer_WaitForEnd(bool *done);
const char *Transfer_ErrorText(int error);
/* Closes the connection and frees the buffers (the end of a session). */
void Transfer_Close(void);

/*
 * The receiving side's handling of one message (its table's handler and
 * reply flag), as the connection runs it: true to go on, false to end
 * the connection. *wantsReply tells whether the type answers.
 */
bool Transfer_Dispatch(const TransferHeader *h, const uint8_t *payload, bool *wantsReply);

/* The receiving side's buffers and flags, for the session code and tests. */
uint64_t Transfer_CheckpointCapacity(void);
uint32_t Transfer_PageCount(void);
const uint8_t *Transfer_PageBuffer(void);
bool Transfer_Receiving(void);
bool Transfer_Sending(void);
/* Allocates the receiving side's checkpoint buffer, as the accepted peer does. */
void Transfer_PrepareReceive(void);

/*
 * The sending side's preparation with the host driver before the state
 * goes out (Transfer_PrepareSource). Only a machine whose monitor runs in
 * TRANSFER_MONITOR_MODE_DRIVER takes it: the current monitor value goes
 * to the driver (Driver_GetByteParam), then the driver is asked for
 * value 1 (Driver_GetIntParam); a non-zero answer is followed by the
 * checkpoint's named preparation step TRANSFER_PREPARE_STEP, whose
 * success is the answer, a zero answer is a warning and false. In any
 * other mode the answer is true at once.
 *
 * The monitor's mode and value and the checkpoint's step belong to their
 * owners, which install them here (NULL fields: the defaults, a machine
 * without a monitor layer, mode 0, and no step, false).
 */
enum { TRANSFER_MONITOR_MODE_DRIVER = 2 };
#define TRANSFER_PREPARE_STEP "transferSource"

/*
 * Filled by this module's default table (transfer.cpp); Transfer_SetSourceOps
 * puts another in only for tests.
 */
struct TransferSourceOps {
   int32_t (*monitorMode)(void);
   uint32_t (*monitorValue)(void);
   /* The checkpoint's named preparation step: true when it was done. */
   bool (*prepareStep)(const char *name);
};
void Transfer_SetSourceOps(const TransferSourceOps *ops);
bool Transfer_PrepareSource(void);
