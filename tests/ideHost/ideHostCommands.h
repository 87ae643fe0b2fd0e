/*
 * ideHostCommands.h --
 *
 *    The stand-in environment's command bars, named commands, event
 *    objects and debugger (included by ideHost.h, after the base objects).
 *
 *    Command bars hold controls (buttons and popups with their own
 *    controls) with captions, states, pictures and actions; bars have a
 *    name, a protection and a place. Controls are found by position or by
 *    caption (letter case ignored, as the environment finds them). A test
 *    builds the environment's own bars for a locale with
 *    IdeHost_BuildCommandBars, scripts failures of single calls with
 *    IdeHost_FailCall, and dumps what the add-in made with
 *    IdeHost_DumpCommandBars.
 *
 *    Event objects are connection-point containers: Advise keeps the
 *    sink (asked for IDispatch) under a cookie; a test fires an event
 *    with IdeHostEventSource::Fire, which calls each sink's Invoke.
 */
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

/*
 * Makes the call named key (such as "put_Mask", or "put_Enabled:Brea&k
 * All" for one caption) answer hr from now on; S_OK takes the script
 * back. IdeHost_ClearFailures forgets every script.
 */
void IdeHost_FailCall(const std::string &key, HRESULT hr);
void IdeHost_ClearFailures(void);
/* The scripted answer of the call, or of the call for that caption; S_OK when none. */
HRESULT IdeHost_Failure(const std::string &call, const std::u16string &caption = u"");

class IdeHostControls;

/* What a control holds; the same record for buttons and popups. */
struct IdeHostControlData {
   int32_t type = msoControlButton;
   std::u16string caption, tooltip, onAction, shortcutText;
   bool enabled = true, visible = true, beginGroup = false, temporary = false;
   int32_t style = 0;
   PlatComPtr<IDispatch> picture, mask;
   IdeHostControls *owner = nullptr;     /* not counted: the owner holds the control */
   PlatComPtr<IdeHostControls> children; /* a popup's controls */
};

/* The members every control shares, over its interface. */
template <class Interface>
class IdeHostControlBase : public IdeHostObject<Interface> {
public:
   HRESULT get_Caption(BSTR *caption) override;
   HRESULT put_Caption(BSTR caption) override;
   HRESULT get_Enabled(VARIANT_BOOL *enabled) override;
   HRESULT put_Enabled(VARIANT_BOOL enabled) override;
   HRESULT put_Visible(VARIANT_BOOL visible) override;
   HRESULT put_BeginGroup(VARIANT_BOOL beginGroup) override;
   HRESULT get_Control(IDispatch **control) override;
   HRESULT Delete() override;
   IdeHostControlData data;
};

class IdeHostButton : public IdeHostControlBase<_CommandBarButton> {
public:
   IdeHostButton();
   HRESULT put_Picture(IDispatch *picture) override;
   HRESULT put_Mask(IDispatch *mask) override;
   HRESULT put_Style(int32_t style) override;
   HRESULT put_TooltipText(BSTR text) override;
   HRESULT get_OnAction(BSTR *action) override;
   HRESULT put_OnAction(BSTR action) override;
   HRESULT put_ShortcutText(BSTR text) override;
};

class IdeHostPopup : public IdeHostControlBase<CommandBarPopup> {
public:
   IdeHostPopup();
   HRESULT get_Controls(CommandBarControls **controls) override;
};

class IdeHostControls : public IdeHostObject<CommandBarControls> {
public:
   HRESULT get_Count(int32_t *count) override;
   HRESULT get_Item(VARIANT index, CommandBarControl **control) override;
   HRESULT Add(VARIANT type, VARIANT id, VARIANT parameter, VARIANT before, VARIANT temporary,
               CommandBarControl **control) override;

   /* A control added by the test (last); its data for setting up. */
   IdeHostControlData *AddButton(const std::u16string &caption);
   IdeHostControlData *AddPopup(const std::u16string &caption);
   /* The data of the control at a position from 0, or of a caption (case ignored); NULL when none. */
   IdeHostControlData *At(size_t index) const;
   IdeHostControlData *Find(const std::u16string &caption) const;
   size_t Size() const { return controls_.size(); }
   void Remove(const IdeHostControlData *data);
   std::u16string owner;   /* the bar's or popup's caption, for the record */

private:
   struct Entry {
      PlatComPtr<CommandBarControl> control;
      IdeHostControlData *data;
   };
   IdeHostControlData *Insert(int32_t type, size_t at, CommandBarControl **out);
   std::vector<Entry> controls_;
};

class IdeHostCommandBars;

class IdeHostCommandBar : public IdeHostObject<CommandBar> {
public:
   explicit IdeHostCommandBar(const std::u16string &name);
   HRESULT get_Name(BSTR *name) override;
   HRESULT get_Controls(CommandBarControls **controls) override;
   HRESULT get_Protection(int32_t *protection) override;
   HRESULT put_Protection(int32_t protection) override;
   HRESULT get_Visible(VARIANT_BOOL *visible) override;
   HRESULT put_Visible(VARIANT_BOOL visible) override;
   HRESULT get_Position(int32_t *v) override;
   HRESULT put_Position(int32_t v) override;
   HRESULT get_RowIndex(int32_t *v) override;
   HRESULT put_RowIndex(int32_t v) override;
   HRESULT get_Left(int32_t *v) override;
   HRESULT put_Left(int32_t v) override;
   HRESULT get_Top(int32_t *v) override;
   HRESULT put_Top(int32_t v) override;
   HRESULT get_Width(int32_t *v) override;
   HRESULT put_Width(int32_t v) override;
   HRESULT get_Height(int32_t *v) override;
   HRESULT put_Height(int32_t v) override;
   HRESULT Delete() override;

   std::u16string name;
   PlatComPtr<IdeHostControls> controls = IdeHost_Make<IdeHostControls>();
   int32_t protection = 0;
   bool visible = true, temporary = false;
   int32_t position = msoBarTop, rowIndex = 1, left = 0, top = 0, width = 200, height = 26;
   IdeHostCommandBars *owner = nullptr;   /* not counted */
};

class IdeHostCommandBars : public IdeHostObject<_CommandBars> {
public:
   IdeHostCommandBars();
   HRESULT get_ActiveMenuBar(CommandBar **menuBar) override;
   HRESULT get_Item(VARIANT index, CommandBar **bar) override;
   HRESULT Add(VARIANT name, VARIANT position, VARIANT menuBar, VARIANT temporary,
               CommandBar **bar) override;

   /* A bar added by the test (last). */
   IdeHostCommandBar *AddBar(const std::u16string &name);
   /* The bar of a name (case ignored); NULL when none. */
   IdeHostCommandBar *Find(const std::u16string &name) const;
   void Remove(const IdeHostCommandBar *bar);
   size_t Size() const { return bars_.size(); }
   IdeHostCommandBar *At(size_t index) const { return bars_[index].Get(); }

   PlatComPtr<IdeHostCommandBar> menuBar;

private:
   std::vector<PlatComPtr<IdeHostCommandBar>> bars_;
};

/*
 * The environment's own menus and bars for a locale: the menu bar
 * "&File", "&Edit", "&View", Project, Debug, Tools (unless withoutTools),
 * "&Window" and "&Help" with the items the add-in switches; the context
 * menus "code window", "Processes Window", "Threads Window", "Debu&g" and
 * "Project"; and the Debug toolbar at position 20 among 19 others.
 */
void IdeHost_BuildCommandBars(IdeHostCommandBars *bars, uint32_t localeId,
                              bool withoutTools = false);

/*
 * The add-in's part of the bars as text: every bar and popup that is not
 * the environment's own, each control with its type, caption, style,
 * tooltip, action, state and pictures, one line each.
 */
std::string IdeHost_DumpControls(const IdeHostControls *controls);

class IdeHostCommand : public IdeHostObject<Command> {
public:
   IdeHostCommand(const std::u16string &name, const std::u16string &guid, int32_t id);
   HRESULT get_Name(BSTR *name) override;
   HRESULT get_Guid(BSTR *guid) override;
   HRESULT get_ID(int32_t *id) override;
   HRESULT Delete() override;
   /* Bindings are texts "<scope>::<keys>"; a list with a text without "::" is refused. */
   HRESULT get_Bindings(VARIANT *bindings) override;
   HRESULT put_Bindings(VARIANT bindings) override;
   std::vector<std::u16string> bindings;
   std::u16string name, guid, buttonText, tooltip;
   int32_t id, status = 0;
   bool deleted = false;
};

class IdeHostCommands : public IdeHostObject<Commands> {
public:
   HRESULT AddNamedCommand(IDispatch *addIn, BSTR name, BSTR buttonText, BSTR tooltip,
                           VARIANT_BOOL msoButton, int32_t bitmap, SAFEARRAY **contextGuids,
                           int32_t status, Command **command) override;
   HRESULT Item(VARIANT index, int32_t id, Command **command) override;

   /* One of the environment's own commands. */
   IdeHostCommand *AddCommand(const std::u16string &name);
   IdeHostCommand *Find(const std::u16string &name) const;

   std::u16string addInProgId = u"Dervasker.Connect";
   std::vector<PlatComPtr<IdeHostCommand>> commands;
};

/* An event object: a connection-point container for its event interfaces. */
class IdeHostEventSource : public IdeHostObject<IDispatch> {
public:
   explicit IdeHostEventSource(const std::vector<IID> &iids);
   HRESULT QueryInterface(REFIID iid, void **object) override;
   /* The sinks advised now. */
   size_t Sinks() const;
   /*
    * Calls Invoke of every sink advised for iid with the dispatch id and
    * the arguments (first argument first; reversed as COM passes them);
    * the first failing result, else S_OK.
    */
   HRESULT Fire(REFIID iid, DISPID dispId, std::vector<VARIANT> args);

   struct Sink {
      IID iid;
      uint32_t cookie;
      PlatComPtr<IDispatch> sink;
   };
   std::vector<Sink> sinks;
   uint32_t nextCookie = 1;

private:
   PlatComPtr<IUnknown> container_;
};

class IdeHostEvents : public IdeHostObject<Events> {
public:
   HRESULT get_CommandBarEvents(IDispatch *control, IDispatch **handler) override;
   HRESULT get_CommandEvents(BSTR guid, int32_t id, IDispatch **handler) override;
   HRESULT get_DebuggerEvents(IDispatch **handler) override;
   HRESULT get_SolutionEvents(IDispatch **handler) override;

   /* The object of a control (one per control) or of a command (by GUID and id). */
   IdeHostEventSource *ControlEvents(IDispatch *control);
   IdeHostEventSource *CommandEvents(const std::u16string &guid, int32_t id);

   PlatComPtr<IdeHostEventSource> debuggerEvents;
   PlatComPtr<IdeHostEventSource> solutionEvents;
   std::map<IDispatch *, PlatComPtr<IdeHostEventSource>> controlEvents;
   std::map<std::u16string, PlatComPtr<IdeHostEventSource>> commandEvents;
};

/* The debugger's transports and the processes behind them (ideHostAttach.cpp). */
class IdeHostTransport : public IdeHostObject<Transport> {
public:
   explicit IdeHostTransport(const std::u16string &id) : id_(id) { AddIid(IID_Transport); }
   HRESULT get_ID(BSTR *id) override;
   const std::u16string &Id() const { return id_; }

private:
   std::u16string id_;
};

class IdeHostTransports : public IdeHostObject<Transports> {
public:
   HRESULT get_Count(int32_t *count) override;
   HRESULT _NewEnum(IUnknown **enumerator) override;
   std::vector<PlatComPtr<IDispatch>> items;
};

/* A process a transport sees; Attach is recorded ("Process2.Attach <pid>") and answers attachResult. */
class IdeHostProcess : public IdeHostObject<Process2> {
public:
   IdeHostProcess(int32_t pid, const std::u16string &name) : pid_(pid), name_(name) { AddIid(IID_Process2); }
   HRESULT get_ProcessID(int32_t *id) override;
   HRESULT get_Name(BSTR *name) override;
   HRESULT Attach() override;
   HRESULT attachResult = S_OK;

private:
   int32_t pid_;
   std::u16string name_;
};

class IdeHostProcesses : public IdeHostObject<Processes> {
public:
   HRESULT get_Count(int32_t *count) override;
   HRESULT Item(VARIANT index, Process **process) override;
   std::vector<PlatComPtr<IdeHostProcess>> items;
};

/* The identifiers of the debugger's default transport and of its transport without authentication. */
extern const char16_t IDEHOST_DEFAULT_TRANSPORT[];
extern const char16_t IDEHOST_NOAUTH_TRANSPORT[];

class IdeHostDebugger : public IdeHostObject<Debugger2> {
public:
   IdeHostDebugger();
   HRESULT get_Transports(Transports **transports) override;
   /* Recorded as "Debugger.GetProcesses <transport id> <qualifier>". */
   HRESULT GetProcesses(Transport *transport, BSTR qualifier, Processes **processes) override;
   /* The two transports of the identifiers above. */
   PlatComPtr<IdeHostTransports> transports;
   /* What GetProcesses answers once its scripted failures are used up. */
   PlatComPtr<IdeHostProcesses> processes = IdeHost_Make<IdeHostProcesses>();
   int getProcessesFailures = 0;
   HRESULT get_CurrentMode(int32_t *mode) override;
   HRESULT Go(VARIANT_BOOL wait) override;
   HRESULT RunToCursor(VARIANT_BOOL wait) override;
   HRESULT Stop(VARIANT_BOOL wait) override;
   HRESULT TerminateAll() override;
   int32_t mode = dbgDesignMode;
   HRESULT modeResult = S_OK;
   /* Go answers these in turn (S_OK once they are used up); onGo sees each call first. */
   std::vector<HRESULT> goResults;
   std::function<void()> onGo;
   /* The wait argument of each Stop, in order. */
   std::vector<bool> stopWaits;
   HRESULT runToCursorResult = S_OK;
};
