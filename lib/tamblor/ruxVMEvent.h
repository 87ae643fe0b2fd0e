/*
 * ruxVMEvent.h --
 *
 *    Messages the VM process sends on its own over the message
 *    connection (events of an operation in progress and events about the
 *    machine), the machine's side of every reply to an operation, and the
 *    readiness request that follows the machine's report of being ready.
 *
 *    Event layout (little-endian; the first 23 bytes are the common
 *    header): 27 u64 cookie (0: about the machine), 51 u32 event type,
 *    55 u32 data length (events 23, 27) or the paused byte (event 24),
 *    59 u32 property-list length (events 1, 25) or the data (23, 27),
 *    63 the property list (events 1, 25). Every length is checked against
 *    the length received before anything behind it is read.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxEvent.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxPropList.h"

struct RuxVMInfo;
struct VmdbChange;

/* Event types of VM handles. */
enum : int {
   RUX_EVENTTYPE_POWER_STATE_CHANGED = 5,
   RUX_EVENTTYPE_TOOLS_STATE_CHANGED = 9,
   RUX_EVENTTYPE_USBDEV_CHANGED = 11,
   RUX_EVENTTYPE_VM_START_RECORDING = 12,
   RUX_EVENTTYPE_VM_STOP_RECORDING = 13,
   RUX_EVENTTYPE_VM_START_PLAYBACK = 14,
   RUX_EVENTTYPE_VM_STOP_PLAYBACK = 15,
   RUX_EVENTTYPE_OPEN_MSG_POST = 17,
   RUX_EVENTTYPE_CLOSE_MSG_POST = 18,
   RUX_EVENTTYPE_OPEN_LOCALIZED_MSG_POST = 20,
   RUX_EVENTTYPE_DEBUGSTUB_EVENT = 23,
   RUX_EVENTTYPE_VM_PAUSE_STATE_CHANGED = 24,
   RUX_EVENTTYPE_SNAPSHOT_CHANGED = 25,
   RUX_EVENTTYPE_QOR_FINISHED_INIT = 26,
   RUX_EVENTTYPE_TIMEMARKER_ENCOUNTERED = 27,
   RUX_EVENTTYPE_VM_DEVICE_CHANGED = 28,
   RUX_EVENTTYPE_DEBUGGER_ATTACHED = 29,
   RUX_EVENTTYPE_DEBUGGER_DETACHED = 30,
};

/* Offsets in replies and events. */
enum : uint32_t {
   RUX_REPLY_COOKIE_OFFSET = 23,
   RUX_REPLY_FLAGS_OFFSET = 31,
   RUX_REPLY_ERROR_OFFSET = 39,
   RUX_EVENT_COOKIE_OFFSET = 27,
   RUX_EVENT_TYPE_OFFSET = 51,
   RUX_EVENT_MIN_LENGTH = 55,
   RUX_REPLY_DATA_OFFSET = 51,
};

/* Properties carried by events and state reports. */
enum : int32_t {
   RUX_PROPERTY_VM_PAUSE_STATE = 258,
   RUX_PROPERTY_SNAPSHOT_QOR_CONFIG_DICT_TEXT = 4228,
   RUX_PROPERTY_SNAPSHOT_PQSD_DICT_TEXT = 4229,
   RUX_PROPERTY_DEBUGSTUB_EVENT_BLOB = 6800,
};

/* A little-endian 32-bit word of a message (the caller checked the length). */
uint32_t RuxMsg_ReadU32(const uint8_t *message, uint32_t offset);
uint64_t RuxMsg_ReadU64(const uint8_t *message, uint32_t offset);

/*
 * A length word at offset and the bytes it announces right behind it,
 * both inside a message of length bytes: true with *data and *size.
 */
bool RuxMsg_GetCountedData(const uint8_t *message, uint32_t length, uint32_t offset,
                           const uint8_t **data, uint32_t *size);

/* Dispatches the event in the machine's message buffer. */
void RuxVMHandleEvent(RuxVMInfo *info);

/* Merges an event-1 message's list into the handle's own list (all of it or nothing). */
RuxError RuxVMOnPropertyChangedEvent(const uint8_t *message, uint32_t length, RuxVMInfo *info);
RuxError RuxVMOnPauseEvent(RuxVMInfo *info, const uint8_t *message, uint32_t length);
RuxError RuxVMOnTimeMarkerEvent(RuxVMInfo *info, const uint8_t *message, uint32_t length,
                                RuxHandle list);
/*
 * Replaces the machine's configuration and snapshot-database texts by
 * the blobs 4228 and 4229 of the list: when both are there, *found is
 * set and the snapshot tree is read again (its error is the result);
 * otherwise the machine keeps no texts and the read's error is returned.
 */
RuxError RuxVM_TakeStateTexts(RuxVMInfo *info, RuxPropList *list, bool *found);
RuxError RuxVMOnSnapshotChangedEvent(RuxVMInfo *info, const uint8_t *list, uint32_t length);

/*
 * The machine's side of a reply to op (before op finishes): the power
 * word after resets and power-offs; *closeConnection asks the reader to
 * close the connection because the VM process goes away.
 */
void RuxVMOnPowerReply(RuxVMInfo *info, RuxOp *op, const uint8_t *reply, uint32_t length,
                       bool *closeConnection);

/* Sends the readiness request (opcode 151) when connected; its completion. */
void RuxVMOnReadyChanged(RuxVMInfo *info, VmdbChange *changes);
void RuxVMOnReadyReply(RuxError error, RuxOp *op, RuxHandle job);
