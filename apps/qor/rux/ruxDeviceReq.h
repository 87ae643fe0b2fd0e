/*
 * ruxDeviceReq.h --
 *
 *    What the device and hot-plug requests of the automation server
 *    (ruxDeviceReq.cpp) offer beside their opcode handlers: the hot-plug
 *    and disk-operation completions, the status translation and the
 *    batch owner.
 */
#pragma once

#include <cstdint>

#include "qor/rux/ruxServerConn.h"
#include "tamblor/ruxError.h"

/* 0 -> 0, -6 -> 3, -3 -> 6, -48 (cancelled) -> 10, any other status -> 1. */
RuxError RuxServer_FromHotPlugStatus(int status);
/* Answers the pending request of id with the status's translation. */
void RuxServer_OnHotPlugDone(uint32_t id, int status);

/* Answers the pending request of id (opcode 102) with the disk error's translation. */
void RuxServer_OnDiskOpDone(uint32_t id, uint32_t diskError, bool finished);

/* The configuration entry a hot-added disk's file is checked as, and the refusal posted. */
#define RUX_HOTADD_FILE_KEY_FMT "scsi%d:%d.fileName"
#define RUX_MSG_HOTADD_REFUSED \
   "@&!*@*@(rux.hotAddRefused)The disk \"%s\" cannot be added to the running machine."

/* The connection whose hot-plug batch is open (NULL: none); under the server lock. */
RuxServerConnection *RuxServer_GetBatchOwner(void);
void RuxServer_SetBatchOwner(RuxServerConnection *conn);
