/*
 * ideModel.h --
 *
 *    The add-in's view of the development environment's automation model:
 *    the environment object, its main window and output panes, the
 *    solution's projects with their configurations, properties, items and
 *    code model (the general model), and the native-code project engine's
 *    project, collections, configurations, debug settings, files and file
 *    configurations. The environment implements these interfaces; the
 *    add-in only calls them. Members carry the model's names and return
 *    HRESULTs; an out reference carries one reference for the caller.
 *
 *    The project engine comes in several generations whose interfaces
 *    differ only in their identifiers; one class here stands for each
 *    interface of every generation, and an engine object answers
 *    QueryInterface for the identifiers of its own generation (the table
 *    in utils.cpp).
 */
#pragma once

#include <cstdint>

#include "platform/platComObj.h"

/* The environment's modes (_DTE::get_Mode). */
enum : int32_t {
   vsIDEModeDesign = 1,
   vsIDEModeDebug = 2,
};

/* The general model's published identifiers. */
extern const IID IID_Project;
extern const IID IID_ProjectItem;
extern const IID IID__DTE;
extern const IID IID_AddIn;
/* The add-in's connection interface, as the environment asks its add-ins for it. */
extern const IID IID__IDTExtensibility2;

class Window : public IDispatch {
public:
   virtual HRESULT Activate() = 0;
   /* The window's handle. */
   virtual HRESULT get_HWnd(intptr_t *hwnd) = 0;

protected:
   ~Window() = default;
};

class OutputWindowPane : public IDispatch {
public:
   virtual HRESULT get_Name(BSTR *name) = 0;
   /* Appends text to the pane as given (the caller ends its lines). */
   virtual HRESULT OutputString(BSTR text) = 0;
   virtual HRESULT Clear() = 0;
   virtual HRESULT Activate() = 0;

protected:
   ~OutputWindowPane() = default;
};

/* The output window's panes. */
class OutputWindowPanes : public IDispatch {
public:
   /* The pane of a name (a VT_BSTR index); a failure or NULL when there is none. */
   virtual HRESULT Item(VARIANT index, OutputWindowPane **pane) = 0;
   /* A new pane of the name. */
   virtual HRESULT Add(BSTR name, OutputWindowPane **pane) = 0;

protected:
   ~OutputWindowPanes() = default;
};

class OutputWindow : public IDispatch {
public:
   virtual HRESULT get_OutputWindowPanes(OutputWindowPanes **panes) = 0;

protected:
   ~OutputWindow() = default;
};

class ToolWindows : public IDispatch {
public:
   virtual HRESULT get_OutputWindow(OutputWindow **window) = 0;

protected:
   ~ToolWindows() = default;
};

/* The environment's record of one loaded add-in. */
class AddIn : public IDispatch {
public:
   /* The add-in's ProgID: the prefix of its full command names. */
   virtual HRESULT get_ProgID(BSTR *progId) = 0;

protected:
   ~AddIn() = default;
};

/*
 * What the environment calls on an add-in: connect mode 0 after start-up,
 * 1 at start-up (2-5 external, command line, solution, UI set-up); remove
 * mode 0 host shutdown, 1 closed by the user.
 */
class _IDTExtensibility2 : public IDispatch {
public:
   virtual HRESULT OnConnection(IDispatch *application, int32_t connectMode, IDispatch *addInInst,
                                SAFEARRAY **custom) = 0;
   virtual HRESULT OnDisconnection(int32_t removeMode, SAFEARRAY **custom) = 0;
   virtual HRESULT OnAddInsUpdate(SAFEARRAY **custom) = 0;
   virtual HRESULT OnStartupComplete(SAFEARRAY **custom) = 0;
   virtual HRESULT OnBeginShutdown(SAFEARRAY **custom) = 0;

protected:
   ~_IDTExtensibility2() = default;
};

class Solution;
class Projects;
class _CommandBars;
class Commands;
class Events;
class Debugger;

class _DTE : public IDispatch {
public:
   /* The locale of the environment's user interface (its captions). */
   virtual HRESULT get_LocaleID(int32_t *localeId) = 0;
   virtual HRESULT get_ToolWindows(ToolWindows **toolWindows) = 0;
   virtual HRESULT get_FullName(BSTR *path) = 0;
   /* vsIDEModeDesign or vsIDEModeDebug. */
   virtual HRESULT get_Mode(int32_t *mode) = 0;
   virtual HRESULT get_MainWindow(Window **window) = 0;
   virtual HRESULT get_Solution(Solution **solution) = 0;
   /* The command bars (an IDispatch answering _CommandBars); fails without a user interface. */
   virtual HRESULT get_CommandBars(IDispatch **commandBars) = 0;
   virtual HRESULT get_Commands(Commands **commands) = 0;
   virtual HRESULT get_Events(Events **events) = 0;
   virtual HRESULT get_Debugger(Debugger **debugger) = 0;

protected:
   ~_DTE() = default;
};

/* General model. */

class Property : public IDispatch {
public:
   virtual HRESULT get_Value(VARIANT *value) = 0;
   virtual HRESULT put_Value(VARIANT value) = 0;

protected:
   ~Property() = default;
};

class Properties : public IDispatch {
public:
   /* The property of a name (a VT_BSTR index). */
   virtual HRESULT Item(VARIANT index, Property **property) = 0;

protected:
   ~Properties() = default;
};

class Configuration : public IDispatch {
public:
   virtual HRESULT get_ConfigurationName(BSTR *name) = 0;
   virtual HRESULT get_PlatformName(BSTR *name) = 0;
   virtual HRESULT get_Properties(Properties **properties) = 0;
   /* Whether the configuration builds a program that can be started. */
   virtual HRESULT get_IsRunable(VARIANT_BOOL *runnable) = 0;

protected:
   ~Configuration() = default;
};

class ConfigurationManager : public IDispatch {
public:
   virtual HRESULT get_ActiveConfiguration(Configuration **configuration) = 0;

protected:
   ~ConfigurationManager() = default;
};

class CodeModel : public IDispatch {
public:
   /* The language identifier, a GUID in braces. */
   virtual HRESULT get_Language(BSTR *language) = 0;

protected:
   ~CodeModel() = default;
};

class ProjectItems : public IDispatch {
public:
   /* An enumerator of the items (asked for IEnumVARIANT by the caller). */
   virtual HRESULT _NewEnum(IUnknown **enumerator) = 0;

protected:
   ~ProjectItems() = default;
};

class Project : public IDispatch {
public:
   virtual HRESULT get_Name(BSTR *name) = 0;
   virtual HRESULT get_FullName(BSTR *path) = 0;
   /* The project's own model object (the project engine's project, for its projects). */
   virtual HRESULT get_Object(IDispatch **object) = 0;
   virtual HRESULT get_ConfigurationManager(ConfigurationManager **manager) = 0;
   virtual HRESULT get_CodeModel(CodeModel **model) = 0;
   virtual HRESULT get_ProjectItems(ProjectItems **items) = 0;
   /* The project's properties; NULL for a project that is not loaded. */
   virtual HRESULT get_Properties(Properties **properties) = 0;
   /* The collection that holds the project (the solution's projects). */
   virtual HRESULT get_Collection(Projects **projects) = 0;

protected:
   ~Project() = default;
};

class ProjectItem : public IDispatch {
public:
   /* The project a solution folder's item stands for; NULL when none. */
   virtual HRESULT get_SubProject(Project **project) = 0;

protected:
   ~ProjectItem() = default;
};

class Projects : public IDispatch {
public:
   /* An enumerator of the solution's top-level projects (asked for IEnumVARIANT). */
   virtual HRESULT _NewEnum(IUnknown **enumerator) = 0;
   virtual HRESULT get_Count(int32_t *count) = 0;
   /* The project at a position from 1 (VT_I4). */
   virtual HRESULT Item(VARIANT index, Project **project) = 0;

protected:
   ~Projects() = default;
};

class SolutionBuild : public IDispatch {
public:
   /* The start-up projects' names: a VT_ARRAY | VT_VARIANT of VT_BSTR texts. */
   virtual HRESULT get_StartupProjects(VARIANT *projects) = 0;

protected:
   ~SolutionBuild() = default;
};

class Solution : public IDispatch {
public:
   /* Its properties ("StartupProject" among them). */
   virtual HRESULT get_Properties(Properties **properties) = 0;
   virtual HRESULT get_SolutionBuild(SolutionBuild **build) = 0;
   virtual HRESULT get_Projects(Projects **projects) = 0;

protected:
   ~Solution() = default;
};

/* Project engine. */

class VCCollection : public IDispatch {
public:
   virtual HRESULT get_Count(int32_t *count) = 0;
   /* By a "configuration|platform" key (VT_BSTR) or a position from 1 (VT_I4). */
   virtual HRESULT Item(VARIANT index, IDispatch **item) = 0;

protected:
   ~VCCollection() = default;
};

class VCDebugSettings : public IDispatch {
public:
   virtual HRESULT get_Command(BSTR *command) = 0;
   virtual HRESULT put_Command(BSTR command) = 0;
   /* The debugger the environment starts (0 the local one). */
   virtual HRESULT get_DebuggerFlavor(int32_t *flavor) = 0;
   virtual HRESULT put_DebuggerFlavor(int32_t flavor) = 0;
   /* The remote transport (1 the default one, 2 plain TCP/IP) and the debugger kind (0 native, 3 auto). */
   virtual HRESULT get_Remote(int32_t *remote) = 0;
   virtual HRESULT put_Remote(int32_t remote) = 0;
   virtual HRESULT get_DebuggerType(int32_t *type) = 0;
   virtual HRESULT put_DebuggerType(int32_t type) = 0;
   virtual HRESULT get_RemoteMachine(BSTR *machine) = 0;
   virtual HRESULT put_RemoteMachine(BSTR machine) = 0;
   virtual HRESULT get_RemoteCommand(BSTR *command) = 0;
   virtual HRESULT put_RemoteCommand(BSTR command) = 0;

protected:
   ~VCDebugSettings() = default;
};

class VCConfiguration : public IDispatch {
public:
   virtual HRESULT get_DebugSettings(IDispatch **settings) = 0;
   virtual HRESULT get_PrimaryOutput(BSTR *path) = 0;
   /* The text with the configuration's macros resolved. */
   virtual HRESULT Evaluate(BSTR text, BSTR *result) = 0;

protected:
   ~VCConfiguration() = default;
};

class VCFileConfiguration : public IDispatch {
public:
   virtual HRESULT Evaluate(BSTR text, BSTR *result) = 0;

protected:
   ~VCFileConfiguration() = default;
};

class VCFile : public IDispatch {
public:
   virtual HRESULT get_FileConfigurations(IDispatch **configurations) = 0;

protected:
   ~VCFile() = default;
};

class VCProject : public IDispatch {
public:
   virtual HRESULT get_Configurations(IDispatch **configurations) = 0;
   virtual HRESULT get_Files(IDispatch **files) = 0;

protected:
   ~VCProject() = default;
};

/* ---- Command bars, commands, events and the debugger ---- */

enum : int32_t {
   msoControlButton = 1,
   msoControlPopup = 10,
   msoButtonIcon = 1,
   msoButtonIconAndCaption = 3,
   msoBarTop = 1,
   msoBarNoProtection = 0,
   msoBarNoCustomize = 1,
};

/* Debugger::get_CurrentMode. */
enum : int32_t {
   dbgDesignMode = 1,
   dbgBreakMode = 2,
   dbgRunMode = 3,
};

/* Command status bits and the default execute option. */
enum : int32_t {
   vsCommandStatusSupported = 1,
   vsCommandStatusEnabled = 2,
   vsCommandExecOptionDoDefault = 0,
};

extern const IID IID__CommandBars;
extern const IID IID__CommandBarButton;
extern const IID IID_CommandBarPopup;
extern const IID IID_IDTCommandTarget;
/* The event interfaces the add-in's sinks serve. */
extern const IID DIID__dispCommandBarControlEvents;
extern const IID DIID__dispDebuggerEvents;
extern const IID DIID__dispSolutionEvents;
extern const IID DIID__dispCommandEvents;

class CommandBarControls;
class CommandBar;

/* A control of a command bar; Control gives its type's own object (a popup's, a button's). */
class CommandBarControl : public IDispatch {
public:
   virtual HRESULT get_Caption(BSTR *caption) = 0;
   virtual HRESULT put_Caption(BSTR caption) = 0;
   virtual HRESULT get_Enabled(VARIANT_BOOL *enabled) = 0;
   virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
   virtual HRESULT put_Visible(VARIANT_BOOL visible) = 0;
   virtual HRESULT put_BeginGroup(VARIANT_BOOL beginGroup) = 0;
   virtual HRESULT get_Control(IDispatch **control) = 0;
   virtual HRESULT Delete() = 0;

protected:
   ~CommandBarControl() = default;
};

class _CommandBarButton : public CommandBarControl {
public:
   /* Pictures are IPictureDisp objects; the button takes its own reference. */
   virtual HRESULT put_Picture(IDispatch *picture) = 0;
   virtual HRESULT put_Mask(IDispatch *mask) = 0;
   virtual HRESULT put_Style(int32_t style) = 0;
   virtual HRESULT put_TooltipText(BSTR text) = 0;
   virtual HRESULT get_OnAction(BSTR *action) = 0;
   virtual HRESULT put_OnAction(BSTR action) = 0;
   virtual HRESULT put_ShortcutText(BSTR text) = 0;

protected:
   ~_CommandBarButton() = default;
};

class CommandBarPopup : public CommandBarControl {
public:
   virtual HRESULT get_Controls(CommandBarControls **controls) = 0;

protected:
   ~CommandBarPopup() = default;
};

class CommandBarControls : public IDispatch {
public:
   virtual HRESULT get_Count(int32_t *count) = 0;
   /* By a position from 1 (VT_I4) or a caption (VT_BSTR, compared as the bar compares). */
   virtual HRESULT get_Item(VARIANT index, CommandBarControl **control) = 0;
   /* A control of type (msoControlButton, msoControlPopup) before a position (missing: last). */
   virtual HRESULT Add(VARIANT type, VARIANT id, VARIANT parameter, VARIANT before,
                       VARIANT temporary, CommandBarControl **control) = 0;

protected:
   ~CommandBarControls() = default;
};

class CommandBar : public IDispatch {
public:
   virtual HRESULT get_Name(BSTR *name) = 0;
   virtual HRESULT get_Controls(CommandBarControls **controls) = 0;
   virtual HRESULT get_Protection(int32_t *protection) = 0;
   virtual HRESULT put_Protection(int32_t protection) = 0;
   virtual HRESULT get_Visible(VARIANT_BOOL *visible) = 0;
   virtual HRESULT put_Visible(VARIANT_BOOL visible) = 0;
   virtual HRESULT get_Position(int32_t *position) = 0;
   virtual HRESULT put_Position(int32_t position) = 0;
   virtual HRESULT get_RowIndex(int32_t *row) = 0;
   virtual HRESULT put_RowIndex(int32_t row) = 0;
   virtual HRESULT get_Left(int32_t *left) = 0;
   virtual HRESULT put_Left(int32_t left) = 0;
   virtual HRESULT get_Top(int32_t *top) = 0;
   virtual HRESULT put_Top(int32_t top) = 0;
   virtual HRESULT get_Width(int32_t *width) = 0;
   virtual HRESULT put_Width(int32_t width) = 0;
   virtual HRESULT get_Height(int32_t *height) = 0;
   virtual HRESULT put_Height(int32_t height) = 0;
   virtual HRESULT Delete() = 0;

protected:
   ~CommandBar() = default;
};

class _CommandBars : public IDispatch {
public:
   virtual HRESULT get_ActiveMenuBar(CommandBar **menuBar) = 0;
   /* By a name (VT_BSTR) or a position from 1 (VT_I4). */
   virtual HRESULT get_Item(VARIANT index, CommandBar **bar) = 0;
   virtual HRESULT Add(VARIANT name, VARIANT position, VARIANT menuBar, VARIANT temporary,
                       CommandBar **bar) = 0;

protected:
   ~_CommandBars() = default;
};

class Command : public IDispatch {
public:
   virtual HRESULT get_Name(BSTR *name) = 0;
   virtual HRESULT get_Guid(BSTR *guid) = 0;
   virtual HRESULT get_ID(int32_t *id) = 0;
   virtual HRESULT Delete() = 0;
   /* The key bindings: VT_ARRAY | VT_VARIANT of VT_BSTR texts "<scope>::<keys>" (the caller clears it). */
   virtual HRESULT get_Bindings(VARIANT *bindings) = 0;
   virtual HRESULT put_Bindings(VARIANT bindings) = 0;

protected:
   ~Command() = default;
};

class Commands : public IDispatch {
public:
   /* A named command of an add-in: "<ProgID>.<name>"; contextGuids may be NULL. */
   virtual HRESULT AddNamedCommand(IDispatch *addIn, BSTR name, BSTR buttonText, BSTR tooltip,
                                   VARIANT_BOOL msoButton, int32_t bitmap,
                                   SAFEARRAY **contextGuids, int32_t status,
                                   Command **command) = 0;
   /* The command of a full name (VT_BSTR); E_INVALIDARG when there is none. */
   virtual HRESULT Item(VARIANT index, int32_t id, Command **command) = 0;

protected:
   ~Commands() = default;
};

/*
 * The event objects answer IConnectionPointContainer; their events reach
 * an advised sink through IDispatch::Invoke with the sink map's dispatch
 * ids and the arguments last first.
 */
class Events : public IDispatch {
public:
   virtual HRESULT get_CommandBarEvents(IDispatch *control, IDispatch **handler) = 0;
   virtual HRESULT get_CommandEvents(BSTR guid, int32_t id, IDispatch **handler) = 0;
   virtual HRESULT get_DebuggerEvents(IDispatch **handler) = 0;
   virtual HRESULT get_SolutionEvents(IDispatch **handler) = 0;

protected:
   ~Events() = default;
};

class Debugger : public IDispatch {
public:
   virtual HRESULT get_CurrentMode(int32_t *mode) = 0;
   /* Starts debugging without waiting. */
   virtual HRESULT Go(VARIANT_BOOL wait) = 0;
   virtual HRESULT RunToCursor(VARIANT_BOOL wait) = 0;
   virtual HRESULT Stop(VARIANT_BOOL wait) = 0;
   virtual HRESULT TerminateAll() = 0;

protected:
   ~Debugger() = default;
};

/*
 * The debugger's second interface: its transports (the ways it reaches a
 * machine) and the processes a transport sees behind a qualifier. The
 * collection of processes is 1-based (Item with a VT_I4 index).
 */
extern const IID IID_Debugger2;
extern const IID IID_Transport;
extern const IID IID_Process2;

class Transport : public IDispatch {
public:
   /* The transport's identifier (a GUID in braces). */
   virtual HRESULT get_ID(BSTR *id) = 0;

protected:
   ~Transport() = default;
};

class Transports : public IDispatch {
public:
   virtual HRESULT get_Count(int32_t *count) = 0;
   /* An IUnknown answering IEnumVARIANT over the transports (VT_DISPATCH items). */
   virtual HRESULT _NewEnum(IUnknown **enumerator) = 0;

protected:
   ~Transports() = default;
};

class Process : public IDispatch {
public:
   virtual HRESULT get_ProcessID(int32_t *id) = 0;
   virtual HRESULT get_Name(BSTR *name) = 0;

protected:
   ~Process() = default;
};

class Process2 : public Process {
public:
   /* Attaches the environment's debugger to the process. */
   virtual HRESULT Attach() = 0;

protected:
   ~Process2() = default;
};

class Processes : public IDispatch {
public:
   virtual HRESULT get_Count(int32_t *count) = 0;
   virtual HRESULT Item(VARIANT index, Process **process) = 0;

protected:
   ~Processes() = default;
};

class Debugger2 : public Debugger {
public:
   virtual HRESULT get_Transports(Transports **transports) = 0;
   virtual HRESULT GetProcesses(Transport *transport, BSTR qualifier, Processes **processes) = 0;

protected:
   ~Debugger2() = default;
};

