/*
 * rfbViewerRegistry.h --
 *
 *    The console's list of remote viewers: each viewer's table of
 *    notifications (RfbServerConnection's notify slots), the second
 *    registration and the pass-through feature (on from a viewer's start
 *    until its first update request), and the input service the viewers
 *    use: activity notes, the absolute-pointer state, placing the pointer
 *    and the special request. The display pump runs slot 7 of every
 *    viewer, the display stop slot 10. Main thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct RfbServerConnection;

void RfbViewerRegistry_Register(RfbServerConnection *conn);
void RfbViewerRegistry_RegisterSecond(RfbServerConnection *conn);
void RfbViewerRegistry_SetPassThrough(RfbServerConnection *conn, bool on);
/* Undoes the second registration, the pass-through feature and the registration, where active. */
void RfbViewerRegistry_Undo(RfbServerConnection *conn);
size_t RfbViewerRegistry_Count(void);
bool RfbViewerRegistry_PassThroughActive(void);

/* Calls slot of every registered viewer with args. */
void RfbViewerRegistry_Notify(uint32_t slot, const uint32_t *args);
/* The end of a display pump (slot 7) and the display's stop (slot 10). */
void RfbViewerRegistry_Pump(void);
void RfbViewerRegistry_StopAll(void);

void RfbViewerRegistry_NoteActivity(void);
/* The monotonic time of the last note, in microseconds (0: none yet). */
uint64_t RfbViewerRegistry_LastActivity(void);
bool RfbViewerRegistry_AbsolutePointer(void);
void RfbViewerRegistry_PlacePointer(int32_t x, int32_t y);
void RfbViewerRegistry_SpecialRequest(RfbServerConnection *conn);
