/*
 * rdebugComm.h --
 *
 *    The reader side of rdebugComm, the binary message format in which the
 *    VM process's debug stub reports a debug event of the guest: a
 *    sequence of fields, each a 16-bit little-endian size and that many
 *    bytes (size 0xFFFF: the field is absent and reads as 0). A message
 *    is unmarshalled into an RDebugCommEvent, the Win32 debug event with
 *    every handle, pointer and address widened to 64 bits, which can then
 *    be narrowed into the native DEBUG_EVENT of a 32-bit process.
 *
 *    Every reader is bounded by the message's length: a message that ends
 *    before its last field, or declares more exception parameters,
 *    watchpoint hits or time-stamp bytes than the event holds, is
 *    rejected without reading or writing outside the message or event.
 *    Failures are written to the log; callers get false.
 */

#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platDebugTypes.h"

constexpr uint8_t RDEBUGCOMM_MSG_DEBUG_EVENT = 1;
constexpr uint16_t RDEBUGCOMM_ABSENT = 0xFFFF;
constexpr uint32_t RDEBUGCOMM_MAX_PARAMS = 15;
constexpr uint32_t RDEBUGCOMM_MAX_WPT_HITS = 8;
constexpr uint32_t RDEBUGCOMM_MAX_TIMESTAMP = 32;

/* An exception record; nested is its own heap block (or NULL). */
struct RDebugCommExceptionRecord {
   uint32_t exceptionCode;
   uint32_t exceptionFlags;
   RDebugCommExceptionRecord *nested;
   uint64_t exceptionAddress;
   uint32_t numberParameters;
   uint64_t exceptionInformation[RDEBUGCOMM_MAX_PARAMS];
};
static_assert(sizeof(RDebugCommExceptionRecord) == 152);

struct RDebugCommExceptionInfo {
   RDebugCommExceptionRecord record;
   uint32_t firstChance;
};

struct RDebugCommCreateThreadInfo {
   uint64_t thread;
   uint64_t threadLocalBase;
   uint64_t startAddress;
};

struct RDebugCommCreateProcessInfo {
   uint64_t file;
   uint64_t process;
   uint64_t thread;
   uint64_t baseOfImage;
   uint32_t debugInfoFileOffset;
   uint32_t debugInfoSize;
   uint64_t threadLocalBase;
   uint64_t startAddress;
   uint64_t imageName;
   uint16_t unicode;
};

struct RDebugCommExitInfo {
   uint32_t exitCode;
};

struct RDebugCommLoadDllInfo {
   uint64_t file;
   uint64_t baseOfDll;
   uint32_t debugInfoFileOffset;
   uint32_t debugInfoSize;
   uint64_t imageName;
   uint16_t unicode;
};

struct RDebugCommUnloadDllInfo {
   uint64_t baseOfDll;
};

struct RDebugCommDebugStringInfo {
   uint64_t debugStringData;
   uint16_t unicode;
   uint16_t debugStringLength;
};

struct RDebugCommRipInfo {
   uint32_t error;
   uint32_t type;
};

/* One unmarshalled event, one heap block; free with RDebugComm_FreeEvent. */
struct RDebugCommEvent {
   uint32_t debugEventCode;
   uint32_t processId;
   uint32_t threadId;
   union {
      RDebugCommExceptionInfo exception;
      RDebugCommCreateThreadInfo createThread;
      RDebugCommCreateProcessInfo createProcess;
      RDebugCommExitInfo exitThread;
      RDebugCommExitInfo exitProcess;
      RDebugCommLoadDllInfo loadDll;
      RDebugCommUnloadDllInfo unloadDll;
      RDebugCommDebugStringInfo debugString;
      RDebugCommRipInfo rip;
   } u;
   uint64_t xip;
   uint64_t branchCount;
   uint8_t fake;
   union {
      uint64_t wptHits[RDEBUGCOMM_MAX_WPT_HITS];
      struct {
         uint8_t timeStamp[RDEBUGCOMM_MAX_TIMESTAMP];
         uint64_t timeStampSize;
      } dll;
   } extra;
   uint32_t numWptHits;
};

/*
 * Reads one field at *pos of msg[0, len) into dest and advances *pos.
 * A fixed field (blobSize NULL) must carry exactly destSize bytes; a blob
 * field (blobSize non-NULL) may carry up to destSize bytes and reports the
 * size it found. An absent field zeroes dest (destSize bytes); a blob
 * then reports 0.
 */
bool RDebugComm_UnmarshalFundamental(const uint8_t *msg, size_t len, size_t *pos,
                                     void *dest, size_t destSize, size_t *blobSize);

/* The message type of msg without consuming it (absent reads as 0). */
bool RDebugComm_PeekMessageType(const uint8_t *msg, size_t len, uint8_t *type);

/* A new event from a whole debug-event message, or false. */
bool RDebugComm_UnmarshalDebugEvent(const uint8_t *msg, size_t len, RDebugCommEvent **event);

/* Frees an event and its chain of nested exception records; NULL is fine. */
void RDebugComm_FreeEvent(RDebugCommEvent *event);

/*
 * Narrows an event into the native 32-bit DEBUG_EVENT: 64-bit handles,
 * pointers and addresses keep their low 32 bits. The native record's
 * nested-exception pointer is always 0: the nested records live in this
 * library's heap, not in the debuggee, and stay in the RDebugCommEvent.
 */
void RDebugComm_VM64ToNativeEvent(const RDebugCommEvent *event, DEBUG_EVENT *native);

/* The per-part readers; each reads at *pos of msg[0, len) into event. */
bool RDebugCommUnmarshalMessageHeader(const uint8_t *msg, size_t len, size_t *pos, uint8_t *type);
bool RDebugCommUnmarshalDebugEventCommon(const uint8_t *msg, size_t len, size_t *pos,
                                         RDebugCommEvent *event);
bool RDebugCommUnmarshalExceptionRecord(const uint8_t *msg, size_t len, size_t *pos,
                                        RDebugCommExceptionRecord *record);
bool RDebugCommUnmarshalExceptionDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                            RDebugCommEvent *event);
bool RDebugCommUnmarshalCreateThreadDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                               RDebugCommEvent *event);
bool RDebugCommUnmarshalCreateProcessDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                                RDebugCommEvent *event);
bool RDebugCommUnmarshalExitThreadDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                             RDebugCommEvent *event);
bool RDebugCommUnmarshalExitProcessDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                              RDebugCommEvent *event);
bool RDebugCommUnmarshalLoadDllDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                          RDebugCommEvent *event);
bool RDebugCommUnmarshalUnloadDllDebugEvent(const uint8_t *msg, size_t len, size_t *pos,
                                            RDebugCommEvent *event);
bool RDebugCommUnmarshalOutputDebugStringEvent(const uint8_t *msg, size_t len, size_t *pos,
                                               RDebugCommEvent *event);
bool RDebugCommUnmarshalRipEvent(const uint8_t *msg, size_t len, size_t *pos,
                                 RDebugCommEvent *event);
