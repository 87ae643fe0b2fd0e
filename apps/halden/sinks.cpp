/*
 * sinks.cpp --
 *
 *    The add-in object's event sinks: the dispatch of each event
 *    interface's events to their handlers, the debugger-mode and solution
 *    handlers that adapt the session and the environment's menus, the
 *    command events that keep the switched-off commands from running
 *    during a session, and the power-state handler of the session's
 *    virtual machine.
 *
 *    Every handler but OnPowerStateChanged runs on the environment's UI
 *    thread, one at a time. OnPowerStateChanged runs on a thread of the
 *    automation library: it reads the generation under its lock and
 *    hands the rest to the UI thread through the relay window.
 */
#include "halden/sinks.h"

#include "halden/connectInt.h"
#include "halden/haldenResource.h"
#include "halden/utils.h"
#include "platform/platWindow.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"

// Order matters, since m_sinks follows it. InvokeEvent tests for these same four identifiers, so
// an interface added here also needs a branch there, or its events end at the final S_OK with no
// handler run.
const IID *const HALDEN_SINK_IIDS[4] = {&DIID__dispCommandBarControlEvents,
                                        &DIID__dispDebuggerEvents, &DIID__dispSolutionEvents,
                                        &DIID__dispCommandEvents};

// Guards sGeneration, which OnPowerStateChanged reads on a library thread. The lock is held there
// just for the copy and is free again before the message is posted.
std::mutex CConnect::sGenerationLock;
uint32_t CConnect::sGeneration = 0;

namespace {

// The ids are unique within one interface, not across them: 1 is Click, entering run mode,
// solution opened or before-execute, depending on the sink. InvokeEvent therefore settles the
// interface before it looks at the id.
enum : DISPID {
   DISPID_CLICK = 1,
   DISPID_ON_ENTER_RUN_MODE = 1,
   DISPID_ON_ENTER_DESIGN_MODE = 2,
   DISPID_ON_ENTER_BREAK_MODE = 3,
   DISPID_OPENED = 1,
   DISPID_AFTER_CLOSING = 3,
   DISPID_PROJECT_ADDED = 6,
   DISPID_PROJECT_REMOVED = 7,
   DISPID_PROJECT_RENAMED = 8,
   DISPID_BEFORE_EXECUTE = 1,
};

/* Argument n (from 0, first argument first) of an event, or NULL when missing. */
VARIANT *
Arg(DISPPARAMS *params, uint32_t n)
{
   if (params == nullptr || n >= params->cArgs) {
      return nullptr;
   }
   // An event's arguments are stored last first. With cArgs of 3, argument 0 is rgvarg[2] and
   // argument 2 is rgvarg[0]. The test above keeps the unsigned subtraction from wrapping.
   return &params->rgvarg[params->cArgs - 1 - n];
}

int32_t
IntArg(DISPPARAMS *params, uint32_t n)
{
   VARIANT *v = Arg(params, n);
   if (v == nullptr) {
      return 0;
   }
   // Event sources may pass an integer as long, short or reference to long. Other types, a missing
   // argument and a null reference give 0, so a handler cannot tell those from a real 0.
   switch (v->vt) {
   case VT_I4:
      return v->lVal;
   case VT_I2:
      return v->iVal;
   case VT_BYREF | VT_I4:
      return v->plVal != nullptr ? *v->plVal : 0;
   default:
      return 0;
   }
}

IDispatch *
DispatchArg(DISPPARAMS *params, uint32_t n)
{
   VARIANT *v = Arg(params, n);
   // The pointer is borrowed from the event's arguments: no reference is added, so it must not be
   // released or kept past the call.
   return v != nullptr && v->vt == VT_DISPATCH ? v->pdispVal : nullptr;
}

VARIANT_BOOL *
BoolOutArg(DISPPARAMS *params, uint32_t n)
{
   VARIANT *v = Arg(params, n);
   // The argument counts only when it is passed by reference, since the handler writes its answer
   // through the pointer. A plain boolean yields null, and the handler has to test for that.
   return v != nullptr && v->vt == (VT_BYREF | VT_BOOL) ? v->pboolVal : nullptr;
}

/* The project of an event argument (a reference for the caller); NULL when none. */
PlatComPtr<Project>
ProjectArg(DISPPARAMS *params, uint32_t n)
{
   PlatComPtr<Project> project;
   IDispatch *d = DispatchArg(params, n);
   if (d != nullptr) {
      // The result needs no check: an object that is no Project leaves the pointer null, and the
      // handlers take null as no project.
      d->QueryInterface(IID_Project, reinterpret_cast<void **>(&project));
   }
   return project;
}

/* Reports a non-zero result of a handler's step as its text and gives the result. */
HRESULT
Reported(HRESULT hr, const char *text)
{
   // The file and line are those of this statement, whichever handler calls, so the text is what
   // tells the failed steps apart.
   return HaldenCheckResult(hr, text, __FILE__, __LINE__);
}

}  // namespace

/* ---- The sink objects ---- */

HRESULT
CConnectSink::QueryInterface(REFIID iid, void **object)
{
   if (object == nullptr) {
      return E_POINTER;
   }
   // A sink answers for its own event interface but not for those of the other sinks, so a source
   // cannot reach the wrong set of ids through it.
   if (iid == IID_IUnknown || iid == IID_IDispatch || iid == iid_) {
      *object = static_cast<IDispatch *>(this);
      // The count goes to the owning CConnect. An event source that holds a sink thus keeps the
      // whole add-in object alive until it is unadvised.
      AddRef();
      return S_OK;
   }
   *object = nullptr;
   return E_NOINTERFACE;
}

HRESULT
CConnectSink::GetTypeInfoCount(uint32_t *count)
{
   if (count == nullptr) {
      return E_POINTER;
   }
   *count = 0;
   // Zero says that there is no type information to ask for; callers go straight to Invoke with a
   // dispatch id.
   return S_OK;
}

HRESULT
CConnectSink::Invoke(DISPID dispId, REFIID, LCID, uint16_t, DISPPARAMS *params, VARIANT *,
                     uint32_t *)
{
   // The interface comes from the sink's own iid_, because the identifier passed to
   // IDispatch::Invoke is reserved and does not tell which event interface is meant.
   return owner_->InvokeEvent(iid_, dispId, params);
}

// Picks the handler by interface first and id second, and unpacks the arguments into the types it
// takes. Missing or oddly typed arguments arrive as 0 or null instead of failing the call, and an
// event without a handler gives S_OK.
HRESULT
CConnect::InvokeEvent(REFIID iid, DISPID dispId, DISPPARAMS *params)
{
   if (iid == DIID__dispCommandBarControlEvents) {
      return dispId == DISPID_CLICK
                ? Click(DispatchArg(params, 0), BoolOutArg(params, 1), BoolOutArg(params, 2))
                : S_OK;
   }
   if (iid == DIID__dispDebuggerEvents) {
      switch (dispId) {
      case DISPID_ON_ENTER_RUN_MODE:
         return OnEnterRunMode(IntArg(params, 0));
      case DISPID_ON_ENTER_DESIGN_MODE:
         return OnEnterDesignMode(IntArg(params, 0));
      case DISPID_ON_ENTER_BREAK_MODE: {
         VARIANT *action = Arg(params, 1);
         return OnEnterBreakMode(IntArg(params, 0),
                                 action != nullptr && action->vt == (VT_BYREF | VT_I4)
                                    ? action->plVal
                                    : nullptr);
      }
      default:
         return S_OK;
      }
   }
   if (iid == DIID__dispSolutionEvents) {
      switch (dispId) {
      case DISPID_OPENED:
         return OnSolutionOpened();
      case DISPID_AFTER_CLOSING:
         return AfterClosing();
      case DISPID_PROJECT_ADDED:
         return OnProjectAdded();
      case DISPID_PROJECT_REMOVED:
         // The temporary returned by ProjectArg holds its reference until the whole call has
         // finished, so the handler can use the raw pointer without taking one of its own.
         return ProjectRemoved(ProjectArg(params, 0));
      case DISPID_PROJECT_RENAMED: {
         VARIANT *old = Arg(params, 1);
         return OnProjectRenamed(ProjectArg(params, 0),
                                 old != nullptr && old->vt == VT_BSTR ? old->bstrVal : nullptr);
      }
      default:
         return S_OK;
      }
   }
   if (iid == DIID__dispCommandEvents && dispId == DISPID_BEFORE_EXECUTE) {
      // Five arguments are unpacked: the command's group as text, its number, two variants handed
      // on as they are, and at index 4 the flag through which the command is cancelled.
      VARIANT *guid = Arg(params, 0);
      return BeforeExecute(guid != nullptr && guid->vt == VT_BSTR ? guid->bstrVal : nullptr,
                           IntArg(params, 1), Arg(params, 2), Arg(params, 3),
                           BoolOutArg(params, 4));
   }
   return S_OK;
}

/* ---- Advising the environment's events ---- */

HRESULT
CConnect::AdviseEnvironmentSinks()
{
   PlatComPtr<_DTE> pDTE = HeldDTE();
   if (!HALDEN_CHECK(pDTE != nullptr)) {
      return E_FAIL;
   }
   PlatComPtr<Events> pEvents;
   HRESULT hr = HALDEN_CALL(pDTE->get_Events(&pEvents));
   if (hr != S_OK) {
      return hr;
   }
   struct {
      HRESULT (Events::*get)(IDispatch **);
      const IID *iid;
      EventData *data;
   } rows[] = {{&Events::get_DebuggerEvents, &DIID__dispDebuggerEvents, &m_debuggerEvents},
               {&Events::get_SolutionEvents, &DIID__dispSolutionEvents, &m_solutionEvents}};
   for (auto &row : rows) {
      PlatComPtr<IDispatch> source;
      if ((hr = HALDEN_CALL(((*pEvents).*row.get)(&source))) != S_OK) {
         // A failure on the second row leaves the first source advised, with its m_disp set.
         // UnadviseEnvironmentSinks can then still take it off.
         return hr;
      }
      // The add-in object itself is passed. AtlAdvise asks it for the event interface, and its
      // QueryInterface answers with the matching sink. A getter that succeeds without giving a
      // source counts as a failure.
      hr = source != nullptr ? AtlAdvise(source, static_cast<IDispatch *>(this), *row.iid, row.data)
                             : E_FAIL;
      if (hr != S_OK) {
         HALDEN_REPORT("AtlAdvise(pEventSource, this, iid, &cookie)", FAILED(hr) ? hr : E_FAIL,
                       true);
         // A success code other than S_OK, such as S_FALSE, becomes E_FAIL, so callers that test
         // with FAILED see it too.
         return FAILED(hr) ? hr : E_FAIL;
      }
      // Stored after the advise has succeeded: a non-null m_disp means that the cookie beside it
      // is valid, which is what the unadvise loop relies on.
      row.data->m_disp = source;
   }
   return S_OK;
}

void
CConnect::UnadviseEnvironmentSinks()
{
   struct {
      const IID *iid;
      EventData *data;
   } rows[] = {{&DIID__dispDebuggerEvents, &m_debuggerEvents},
               {&DIID__dispSolutionEvents, &m_solutionEvents}};
   for (auto &row : rows) {
      if (row.data->m_disp == nullptr) {
         continue;
      }
      AtlUnadvise(row.data->m_disp, *row.iid, row.data->m_dwEventCookie);
      // Dropping the source also marks the row as not advised, so a second call skips it instead
      // of using the old cookie again.
      row.data->m_disp.Release();
   }
}

/* ---- Debugger modes ---- */

HRESULT
CConnect::OnEnterRunMode(int32_t)
{
   // Runs before the session test, so the add-in's commands are re-evaluated for live sessions and
   // for runs without a session as well.
   HRESULT hr = UpdateCommands(1, false);
   if (hr != S_OK) {
      return Reported(hr, "UpdateCommands()");
   }
   if (m_targetProcess == nullptr || m_targetProcess->m_sessionKind != 2) {
      return S_OK;
   }
   // The flag makes the switch happen once per request. Later run-mode events of the same replay
   // leave the items as they are, even if something has enabled one since.
   if (m_replayMenusPending) {
      m_replayMenusPending = false;
      EnableReplayDebugItems(false);
   }
   // Evaluated on every run-mode event of a replay, unlike the items above: off during a reverse
   // run, on during a forward one.
   EnableMenuOption(!m_reverseRunning, m_captions[CAPTION_DEBUG], m_captions[CAPTION_BREAK_ALL]);
   LogMessage(u"Entered Run Mode while replaying.\n");
   return S_OK;
}

// Switches one fixed set of items in either direction, so a call with true reaches the same items
// as the call with false. An item added for one direction is thereby covered for the other.
void
CConnect::EnableReplayDebugItems(bool enable)
{
   const std::u16string &debug = m_captions[CAPTION_DEBUG];
   for (const std::u16string &caption : m_replayDisabledItems) {
      EnableMenuOption(enable, debug, caption);
      EnableToolbarOption(enable, caption);
   }
   EnableMenuOption(enable, m_captions[CAPTION_TOOLS], m_captions[CAPTION_ATTACH_TO_PROCESS]);
   EnableCtxMenuOption(enable, STR_BAR_CODE_WINDOW, m_captions[CAPTION_SET_NEXT_STATEMENT]);
   for (HaldenCaption item :
        {CAPTION_DETACH_PROCESS, CAPTION_ATTACH_TO_PROCESS, CAPTION_DETACH_WHEN_STOPPED}) {
      EnableCtxMenuOption(enable, STR_BAR_PROCESSES_WINDOW, m_captions[item]);
   }
   EnableCtxMenuOption(enable, STR_BAR_THREADS_WINDOW, m_captions[CAPTION_FREEZE]);
   EnableCtxMenuOption(enable, STR_BAR_THREADS_WINDOW, m_captions[CAPTION_SWITCH_TO_THREAD]);
   EnableCtxMenuOption(enable, STR_BAR_DEBUG, m_captions[CAPTION_START_NEW_INSTANCE]);
   EnableCtxMenuOption(enable, STR_BAR_DEBUG, m_captions[CAPTION_STEP_INTO_NEW_INSTANCE]);
}

HRESULT
CConnect::OnEnterBreakMode(int32_t reason, int32_t *)
{
   if (m_targetProcess == nullptr || m_targetProcess->m_sessionKind != 2) {
      return S_OK;
   }
   // Both ends are included: 8 and 12 enable Run To Cursor, while 7 and 13 leave it as it was.
   if (reason >= 8 && reason <= 12) {
      UpdateCommands(1);
      EnableCtxMenuOption(true, STR_BAR_CODE_WINDOW, m_captions[CAPTION_RUN_TO_CURSOR]);
      EnableCtxMenuOption(false, STR_BAR_DEBUG, m_captions[CAPTION_START_NEW_INSTANCE]);
   }
   if (m_reverseRunning) {
      m_reverseRunning = false;
      LogMessage(u"Entered Break Mode after a reverse execution.\n");
      // The dialog may already be gone, so its handle is tested before it is destroyed. The handle
      // is zeroed either way, so that no later break acts on a stale one.
      if (m_reverseDlg != 0 && PlatWnd_IsWindow(m_reverseDlg)) {
         PlatWnd_Destroy(m_reverseDlg);
      }
      m_reverseDlg = 0;
      // The function is looked up by name at run time. An unloaded library and a missing export
      // both end as a null pointer, which is reported while the handler still returns S_OK.
      auto setDirection = reinterpret_cast<int (*)(int)>(
         m_hDebugControlLibrary != nullptr
            ? PlatDynLib_GetProc(m_hDebugControlLibrary, "ILib_SetContinueDirection")
            : nullptr);
      if (setDirection != nullptr) {
         setDirection(1);
      } else {
         HALDEN_REPORT("Did not find function ILib_SetContinueDirection", E_FAIL, true);
      }
   }
   return S_OK;
}

HRESULT
CConnect::OnEnterDesignMode(int32_t)
{
   HRESULT hr;
   if (m_restartPending) {
      // Cleared before DoStart, so that the next design-mode event does not start once more. This
      // path returns without ending a session or writing the log line.
      m_restartPending = false;
      hr = DoStart();
      return hr != S_OK ? Reported(hr, "DoStart()") : S_OK;
   }
   m_reverseRunning = false;
   if (m_targetProcess != nullptr && m_targetProcess->m_sessionKind == 2) {
      m_exitLabel.clear();
      EndReplaySession();
      DoCancel();
      // The flag was false on the way in, or the branch at the top would have returned. It is true
      // here just when it was set while the replay was being ended, and then the replay is started
      // again.
      if (m_restartPending) {
         m_restartPending = false;
         hr = DoReplay();
         if (hr != S_OK) {
            return Reported(hr, "DoReplay()");
         }
      }
   } else {
      hr = StopAllProcesses();
      if (hr != S_OK) {
         return Reported(hr, "StopAllProcesses()");
      }
   }
   LogMessage(u"Entered Design Mode.\n");
   return S_OK;
}

/* ---- Solution ---- */

HRESULT
CConnect::AfterClosing()
{
   m_startupProject.Release();
   m_cancelled = true;
   m_recordingStopped = false;
   HRESULT hr = DoCancel();
   return hr != S_OK ? Reported(hr, "DoCancel()") : S_OK;
}

HRESULT
CConnect::ProjectRemoved(Project *project)
{
   m_startupProject.Release();
   // Removing the session's own project ends the session and skips the re-evaluation below.
   if (project != nullptr && project == m_targetProject.Get()) {
      HRESULT hr = DoCancel();
      return hr != S_OK ? Reported(hr, "DoCancel()") : S_OK;
   }
   PlatComPtr<Projects> collection;
   if (project != nullptr && SUCCEEDED(project->get_Collection(&collection)) &&
       collection != nullptr) {
      // Asks for two projects where the other solution events ask for one. While two are still
      // listed during the event the start command stays enabled; with one listed it goes off.
      HRESULT hr = UpdateCommands(2);
      if (hr != S_OK) {
         return Reported(hr, "UpdateCommands(2)");
      }
   }
   return S_OK;
}

/* ---- Environment commands switched off ---- */

HRESULT
CConnect::BeforeExecute(BSTR, int32_t, VARIANT *, VARIANT *, VARIANT_BOOL *cancelDefault)
{
   // Cancels the command while a session exists. Without one the flag is written as false, so the
   // command runs as usual.
   if (cancelDefault != nullptr) {
      *cancelDefault = m_targetProcess != nullptr ? VARIANT_TRUE : VARIANT_FALSE;
   }
   return S_OK;
}

/* ---- The session machine's power state ---- */

void
CConnect::OnPowerStateChanged(RuxHandle handle, int type, RuxHandle, void *clientData)
{
   /* The handler is subscribed to the power-state change; the handle stays its opener's. */
   if (type != RUX_EVENTTYPE_POWER_STATE_CHANGED) {
      return;
   }
   CConnect *connect = static_cast<CConnect *>(clientData);
   if (connect == nullptr) {
      HALDEN_REPORT("pConnect", E_FAIL, true);
      return;
   }
   int32_t state = 0;
   RuxError error = Rux_GetProperties(handle, RUX_PROPERTY_VM_POWER_STATE, &state,
                                      RUX_PROPERTY_NONE);
   // The box comes up on the library's thread. Nothing is posted afterwards, so a state that
   // cannot be read does not stop the session.
   if (error != 0) {
      ErrorBox(FormatResourceString(IDS_AUTOMATION_FAILED,
                                    {LoadResourceString(278),
                                     TextFromUtf8(Rux_GetErrorText(error, nullptr))}),
               LoadResourceString(IDS_CAPTION), connect->m_hVSWindow);
      return;
   }
   // The state is a set of bits, so it is tested with a mask: powered on combined with tools
   // running still counts as on. What remains, such as powered off, goes on to stop the debugger.
   if ((state & (RUX_POWERSTATE_POWERING_ON | RUX_POWERSTATE_POWERED_ON)) != 0) {
      return;
   }
   if (sGhostWin == 0 || !PlatWnd_IsWindow(sGhostWin)) {
      HALDEN_REPORT("CConnect::sGhostWin is invalid.", E_FAIL, true);
      return;
   }
   // Owned by this function until the post succeeds, and by the relayed callback from then on.
   VMEventContext *context = new VMEventContext{connect, handle, 0};
   {
      // Copied at the time of the event, not when the relay runs, so the context keeps the
      // generation that was current here even if the UI thread changes it in between.
      std::lock_guard<std::mutex> guard(sGenerationLock);
      context->generation = sGeneration;
   }
   if (!PlatWnd_Post(sGhostWin, HALDEN_WM_RELAY_CALL,
                     reinterpret_cast<uintptr_t>(&CConnect::StopDebuggerCallback),
                     reinterpret_cast<intptr_t>(context))) {
      // A failed post means that no callback will receive the context. After a successful one it
      // must not be touched here, as the UI thread may already be working on it.
      delete context;
      HALDEN_REPORT("CConnect::sGhostWin is invalid.", E_FAIL, true);
   }
}
