/*
 * sessionHandlers.cpp --
 *
 *    The session commands as the command dispatch and the event sinks
 *    reach them. The sessions themselves (start, attach, record, the end
 *    of a session) are built in their own modules; until then each
 *    command succeeds without a session, and a stop of the session's
 *    machine cancels what is left.
 */
#include "halden/connect.h"
#include "halden/sinks.h"
#include "halden/utils.h"

HRESULT CConnect::DoRestart() { return S_OK; }
HRESULT CConnect::StopAllProcesses() { return S_OK; }

/*
 * A power-off of the session's machine reported by the automation
 * library, on the UI thread: the session it was raised for ends; a step
 * of a session that has ended meanwhile is dropped.
 */
void
CConnect::StopDebuggerCallback(void *context)
{
   VMEventContext *event = static_cast<VMEventContext *>(context);
   bool current;
   {
      std::lock_guard<std::mutex> guard(sGenerationLock);
      current = event->generation == sGeneration;
   }
   CConnect *connect = event->connect;
   delete event;
   if (!current || connect->m_targetProcess == nullptr) {
      return;
   }
   LogMessage(u"The session's virtual machine was powered off.\n");
   connect->DoCancel();
   connect->UpdateCommands(1);
}
