/*
 * ruxServerEvents.h --
 *
 *    Events of the automation server about the machine's execution: the
 *    pause state, two-word value events (recording and replay started or
 *    stopped), the snapshot configuration, time markers reached, the
 *    bytes of the replay debugger's stub, and the property list of a
 *    change. Each goes to one connection or (conn NULL)
 *    to every connection; the snapshot, marker and property events only
 *    while the machine is ready for requests.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "tamblor/ruxPropList.h"

struct RuxServerConnection;
struct VmdbChange;

/* Event 24 with one byte, the new paused state. */
void RuxServer_SendPauseEvent(RuxServerConnection *conn, bool paused);
/* An event of type with two words, to every connection. */
void RuxServer_SendValueEvent(uint32_t type, uint32_t first, uint32_t second);
/* Event 25 with the configuration and snapshot database texts (logged and dropped on failure). */
void RuxServer_SendSnapshotEvent(RuxServerConnection *conn);
/*
 * The configuration text (blob 4228) and the snapshot database text (blob
 * 4229) added to list; RUX_E_FAIL when they cannot be exported.
 */
RuxError RuxServer_ReadSnapshotTexts(RuxPropList *list);
/* Event 27 with {length, the serialized list}. */
void RuxServer_SendMarkerEvent(RuxServerConnection *conn, const RuxPropList *list);
/* Event 23 with {length, the bytes} (none when bytes is NULL or length 0). */
void RuxServer_SendDebugStubEvent(RuxServerConnection *conn, const uint8_t *bytes,
                                  uint32_t length);
/* An event of type with no body to every connection (RuxServer_SendEvent without a request). */
void RuxServer_BroadcastEvent(uint32_t type);
/* Event 1 with {0, length, the serialized list}, to every connection. */
void RuxServer_SendPropertyEvent(const RuxPropList *list);

/*
 * VMDB callbacks of the server's context (clientData unused): event 1 with
 * the headless flag (no user interface attached) or with the plenar flag;
 * a flag that cannot be read is logged and nothing is sent.
 */
void RuxServer_SendHeadlessState(void *clientData, VmdbChange *changes);
void RuxServer_SendPlenarState(void *clientData, VmdbChange *changes);

/* A reply or event body {u32 M, the M bytes of the serialized list}; the list's error otherwise. */
RuxError RuxServer_ListBody(const RuxPropList *list, std::vector<uint8_t> *body);
