/*
 * rfbViewerRegistry.cpp --
 *
 *    The console's list of remote viewers and their input service (see
 *    rfbViewerRegistry.h).
 */
#include "remote-console/rfb/rfbViewerRegistry.h"

#include <algorithm>
#include <vector>

#include "lib/mks/displayModel.h"
#include "lib/mks/screenBuffer.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "remote-console/input/inputRoute.h"
#include "remote-console/input/polledInput.h"
#include "remote-console/rfb/rfbServerConnection.h"

namespace {

std::vector<RfbServerConnection *> viewers;
uint32_t passThroughUsers;
uint64_t lastActivity;

/* A copy: a slot may end its viewer's registration. */
void
Each(uint32_t slot, const uint32_t *args)
{
   std::vector<RfbServerConnection *> now = viewers;
   for (RfbServerConnection *conn : now) {
      if (std::find(viewers.begin(), viewers.end(), conn) != viewers.end() &&
          conn->notify[slot] != nullptr) {
         conn->notify[slot](conn, args);
      }
   }
}

}  // namespace

void
RfbViewerRegistry_Register(RfbServerConnection *conn)
{
   viewers.push_back(conn);
}

void
RfbViewerRegistry_RegisterSecond(RfbServerConnection *)
{
   /* The second table shares the first's list entry. */
}

void
RfbViewerRegistry_SetPassThrough(RfbServerConnection *, bool on)
{
   if (on) {
      passThroughUsers++;
   } else if (passThroughUsers > 0) {
      passThroughUsers--;
   }
}

void
RfbViewerRegistry_Undo(RfbServerConnection *conn)
{
   if (conn->secondRegistration) {
      conn->notify[8] = conn->notify[9] = nullptr;
      conn->secondRegistration = 0;
   }
   if (conn->passThrough) {
      RfbViewerRegistry_SetPassThrough(conn, false);
      conn->passThrough = 0;
   }
   if (conn->tableRegistered) {
      viewers.erase(std::remove(viewers.begin(), viewers.end(), conn), viewers.end());
      conn->tableRegistered = 0;
   }
}

size_t
RfbViewerRegistry_Count(void)
{
   return viewers.size();
}

bool
RfbViewerRegistry_PassThroughActive(void)
{
   return passThroughUsers > 0;
}

void
RfbViewerRegistry_Notify(uint32_t slot, const uint32_t *args)
{
   if (slot < RFBSRV_NOTIFY_SLOTS) {
      Each(slot, args);
   }
}

void
RfbViewerRegistry_Pump(void)
{
   Each(7, nullptr);
}

void
RfbViewerRegistry_StopAll(void)
{
   Each(10, nullptr);
}

void
RfbViewerRegistry_NoteActivity(void)
{
   lastActivity = Hostinfo_SystemTimerUs();
}

uint64_t
RfbViewerRegistry_LastActivity(void)
{
   return lastActivity;
}

bool
RfbViewerRegistry_AbsolutePointer(void)
{
   return Display_AbsolutePointer();
}

/* The console's cursor moves there, and the session's server hears of the new position. */
void
RfbViewerRegistry_PlacePointer(int32_t x, int32_t y)
{
   if (DisplayModel_IsUp()) {
      Cursor_Place(true, x, y);
   }
   InputRoute_PositionSet(x, y);
}

void
RfbViewerRegistry_SpecialRequest(RfbServerConnection *conn)
{
   Log_Message("%s: the viewer's special request.\n", conn->prefix);
}
