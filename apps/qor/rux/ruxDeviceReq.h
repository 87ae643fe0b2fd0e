/*
 * ruxDeviceReq.h --
 *
 *    What the device and hot-plug requests of the automation server
 *    (ruxDeviceReq.cpp) offer beside their opcode handlers: the hot-plug
 *    completion, the status translation and the batch owner.
 */
#pragma once

#include <cstdint>

#include "qor/rux/ruxServerConn.h"
#include "tamblor/ruxError.h"

/* 0 -> 0, -6 -> 3, -3 -> 6, -48 (cancelled) -> 10, any other status -> 1. */
RuxError RuxServer_FromHotPlugStatus(int status);
/* Answers the pending request of id with the status's translation. */
void RuxServer_OnHotPlugDone(uint32_t id, int status);

/* The connection whose hot-plug batch is open (NULL: none); under the server lock. */
RuxServerConnection *RuxServer_GetBatchOwner(void);
void RuxServer_SetBatchOwner(RuxServerConnection *conn);
