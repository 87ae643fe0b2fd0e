/*
 * ideHost.h --
 *
 *    The stand-in development environment: an in-process model of the
 *    environment's objects as the add-in sees them (halden/ideModel.h) on
 *    the platform's COM layer: the environment object with its mode, main
 *    window, program path and output panes, and projects of the general
 *    model with their configurations, properties, items and code model,
 *    each optionally backed by a project-engine project of one of the
 *    engine's generations (its collections, configurations, debug
 *    settings, files and file configurations answer only that
 *    generation's identifiers); its command bars, commands, event
 *    objects and debugger are in ideHostCommands.h.
 *
 *    Every call on the objects is recorded with its thread; a test reads
 *    the record, scripts answers (a failing result, a missing object) and
 *    inspects the objects' state. Objects are reference counted: Make
 *    gives a PlatComPtr holding the first reference.
 */
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halden/ideModel.h"
#include "platform/platComObj.h"

/* The calls made on the stand-in's objects, in order, with their threads. */
class IdeHostRecord {
public:
   struct Call {
      std::string name;
      std::thread::id thread;
   };
   void Add(const std::string &name);
   std::vector<Call> Calls() const;
   /* How many calls had this name. */
   size_t Count(const std::string &name) const;
   void Clear();

private:
   mutable std::mutex lock_;
   std::vector<Call> calls_;
};

/* The record every stand-in object writes to. */
IdeHostRecord &IdeHost_Record();

/* Reference counting and identity of every stand-in object. */
template <class Interface>
class IdeHostUnknown : public Interface {
public:
   HRESULT QueryInterface(REFIID iid, void **object) override
   {
      if (object == nullptr) {
         return E_POINTER;
      }
      if (iid == IID_IUnknown || Answers(iid)) {
         *object = static_cast<Interface *>(this);
         AddRef();
         return S_OK;
      }
      *object = nullptr;
      return E_NOINTERFACE;
   }
   uint32_t AddRef() override { return ++refs_; }
   uint32_t Release() override
   {
      uint32_t left = --refs_;
      if (left == 0) {
         delete this;
      }
      return left;
   }
   uint32_t RefCount() const { return refs_; }
   /* Further interface identifiers the object answers for. */
   void AddIid(const IID &iid) { iids_.push_back(iid); }

   virtual ~IdeHostUnknown() = default;

protected:
   static void Note(const std::string &call) { IdeHost_Record().Add(call); }

private:
   bool Answers(REFIID iid) const
   {
      for (const IID &known : iids_) {
         if (known == iid) {
            return true;
         }
      }
      return false;
   }
   std::atomic<uint32_t> refs_{0};
   std::vector<IID> iids_;
};

/* A stand-in automation object: IDispatch without members to invoke by id. */
template <class Interface>
class IdeHostObject : public IdeHostUnknown<Interface> {
public:
   IdeHostObject() { this->AddIid(IID_IDispatch); }
   HRESULT GetTypeInfoCount(uint32_t *count) override
   {
      *count = 0;
      return S_OK;
   }
   HRESULT Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS *, VARIANT *, uint32_t *) override
   {
      return DISP_E_MEMBERNOTFOUND;
   }
};

/* A new object with its first reference. */
template <class T, class... Args>
PlatComPtr<T>
IdeHost_Make(Args &&...args)
{
   return PlatComPtr<T>(new T(std::forward<Args>(args)...));
}

/* The BSTR of a text (for the out parameters). */
BSTR IdeHost_Bstr(const std::u16string &text);

/* A text of the stand-in's as UTF-8. */
inline std::string
IdeHost_Utf8(const std::u16string &text)
{
   return PlatCom_BstrToUtf8(text.c_str());
}

/* Hands object out with a reference for the caller (NULL: none); E_POINTER without out. */
template <class T, class U>
HRESULT
IdeHost_HandOut(T *object, U **out)
{
   if (out == nullptr) {
      return E_POINTER;
   }
   *out = object;
   if (object != nullptr) {
      object->AddRef();
   }
   return S_OK;
}

class IdeHostWindow : public IdeHostObject<Window> {
public:
   HRESULT Activate() override;
   HRESULT get_HWnd(intptr_t *hwnd) override;
   int activations = 0;
   intptr_t hwnd = 0;
};

class IdeHostPane : public IdeHostObject<OutputWindowPane> {
public:
   explicit IdeHostPane(const std::u16string &name) : name_(name) {}
   HRESULT get_Name(BSTR *name) override;
   HRESULT OutputString(BSTR text) override;
   HRESULT Clear() override;
   HRESULT Activate() override;
   /* Everything written since the last Clear. */
   std::u16string Text() const;
   /* The number of OutputString calls. */
   int Writes() const;

private:
   mutable std::mutex lock_;
   std::u16string name_;
   std::u16string text_;
   int writes_ = 0;
};

/* General model. */

class IdeHostProperty : public IdeHostObject<Property> {
public:
   explicit IdeHostProperty(const std::u16string &name) : name_(name) {}
   HRESULT get_Value(VARIANT *value) override;
   HRESULT put_Value(VARIANT value) override;
   std::u16string value;
   HRESULT getResult = S_OK;
   HRESULT putResult = S_OK;

private:
   std::u16string name_;
};

class IdeHostProperties : public IdeHostObject<Properties> {
public:
   HRESULT Item(VARIANT index, Property **property) override;
   /* The property of a name, made when missing. */
   IdeHostProperty *Add(const std::u16string &name);

private:
   std::map<std::u16string, PlatComPtr<IdeHostProperty>> items_;
};

class IdeHostConfiguration : public IdeHostObject<Configuration> {
public:
   IdeHostConfiguration(const std::u16string &name, const std::u16string &platform)
      : name_(name), platform_(platform)
   {
   }
   HRESULT get_ConfigurationName(BSTR *name) override;
   HRESULT get_PlatformName(BSTR *name) override;
   HRESULT get_Properties(Properties **properties) override;
   HRESULT get_IsRunable(VARIANT_BOOL *runnable) override;
   PlatComPtr<IdeHostProperties> properties = IdeHost_Make<IdeHostProperties>();
   HRESULT propertiesResult = S_OK;
   bool runnable = true;

private:
   std::u16string name_, platform_;
};

class IdeHostConfigurationManager : public IdeHostObject<ConfigurationManager> {
public:
   HRESULT get_ActiveConfiguration(Configuration **configuration) override;
   PlatComPtr<IdeHostConfiguration> active;
   HRESULT activeResult = S_OK;
};

class IdeHostCodeModel : public IdeHostObject<CodeModel> {
public:
   explicit IdeHostCodeModel(const std::u16string &language) : language_(language) {}
   HRESULT get_Language(BSTR *language) override;

private:
   std::u16string language_;
};

/* An enumerator over a copy of a list of objects. */
class IdeHostEnum : public IdeHostUnknown<IEnumVARIANT> {
public:
   explicit IdeHostEnum(const std::vector<PlatComPtr<IDispatch>> &items) : items_(items)
   {
      AddIid(IID_IEnumVARIANT);
   }
   HRESULT Next(uint32_t count, VARIANT *items, uint32_t *fetched) override;
   HRESULT Skip(uint32_t count) override;
   HRESULT Reset() override;
   HRESULT Clone(IEnumVARIANT **copy) override;

private:
   std::vector<PlatComPtr<IDispatch>> items_;
   size_t next_ = 0;
};

class IdeHostProjectItems : public IdeHostObject<ProjectItems> {
public:
   HRESULT _NewEnum(IUnknown **enumerator) override;
   std::vector<PlatComPtr<IDispatch>> items;
};

class IdeHostProjectItem : public IdeHostObject<ProjectItem> {
public:
   IdeHostProjectItem() { AddIid(IID_ProjectItem); }
   HRESULT get_SubProject(Project **project) override;
   PlatComPtr<Project> subProject;
};

class IdeHostProject : public IdeHostObject<Project> {
public:
   IdeHostProject(const std::u16string &name, const std::u16string &fullName);
   HRESULT get_Name(BSTR *name) override;
   HRESULT get_FullName(BSTR *path) override;
   HRESULT get_Object(IDispatch **object) override;
   HRESULT get_ConfigurationManager(ConfigurationManager **manager) override;
   HRESULT get_CodeModel(CodeModel **model) override;
   HRESULT get_ProjectItems(ProjectItems **items) override;
   HRESULT get_Properties(Properties **properties) override;
   HRESULT get_Collection(Projects **projects) override;

   PlatComPtr<IDispatch> object;   /* the engine's project, or NULL */
   PlatComPtr<IdeHostConfigurationManager> configurationManager =
      IdeHost_Make<IdeHostConfigurationManager>();
   PlatComPtr<IdeHostCodeModel> codeModel;   /* NULL: no code model */
   PlatComPtr<IdeHostProjectItems> projectItems = IdeHost_Make<IdeHostProjectItems>();
   HRESULT configurationManagerResult = S_OK;
   PlatComPtr<IdeHostProperties> properties;   /* NULL: the project is not loaded */
   Projects *collection = nullptr;   /* not counted (the collection holds the project); NULL: none */

private:
   std::u16string name_, fullName_;
};

class IdeHostProjects : public IdeHostObject<Projects> {
public:
   HRESULT _NewEnum(IUnknown **enumerator) override;
   HRESULT get_Count(int32_t *count) override;
   HRESULT Item(VARIANT index, Project **project) override;
   std::vector<PlatComPtr<IDispatch>> items;
};

class IdeHostSolutionBuild : public IdeHostObject<SolutionBuild> {
public:
   HRESULT get_StartupProjects(VARIANT *projects) override;
   std::vector<std::u16string> startupProjects;
};

/* A solution: its "StartupProject" property, its build and its top-level projects. */
class IdeHostSolution : public IdeHostObject<Solution> {
public:
   IdeHostSolution();
   HRESULT get_Properties(Properties **properties) override;
   HRESULT get_SolutionBuild(SolutionBuild **build) override;
   HRESULT get_Projects(Projects **projects) override;
   void SetStartupProject(const std::u16string &name);

   PlatComPtr<IdeHostProperties> properties = IdeHost_Make<IdeHostProperties>();
   PlatComPtr<IdeHostSolutionBuild> build = IdeHost_Make<IdeHostSolutionBuild>();
   PlatComPtr<IdeHostProjects> projects = IdeHost_Make<IdeHostProjects>();
};

#include "ideHost/ideHostCommands.h"

/* The output window: its panes by name (the environment's "Debug" pane is there from the start). */
class IdeHostOutputWindowPanes : public IdeHostObject<OutputWindowPanes> {
public:
   IdeHostOutputWindowPanes();
   HRESULT Item(VARIANT index, OutputWindowPane **pane) override;
   HRESULT Add(BSTR name, OutputWindowPane **pane) override;
   /* The pane of a name, NULL when there is none. */
   IdeHostPane *Find(const std::u16string &name);

   std::vector<std::pair<std::u16string, PlatComPtr<IdeHostPane>>> panes;
};

class IdeHostOutputWindow : public IdeHostObject<OutputWindow> {
public:
   HRESULT get_OutputWindowPanes(OutputWindowPanes **out) override;
   PlatComPtr<IdeHostOutputWindowPanes> panes = IdeHost_Make<IdeHostOutputWindowPanes>();
};

class IdeHostToolWindows : public IdeHostObject<ToolWindows> {
public:
   HRESULT get_OutputWindow(OutputWindow **out) override;
   PlatComPtr<IdeHostOutputWindow> outputWindow = IdeHost_Make<IdeHostOutputWindow>();
};

/* The environment's record of the loaded add-in. */
class IdeHostAddIn : public IdeHostObject<AddIn> {
public:
   IdeHostAddIn() { AddIid(IID_AddIn); }
   HRESULT get_ProgID(BSTR *progId) override;
   std::u16string progId = u"Dervasker.Connect";
};

class IdeHostDte : public IdeHostObject<_DTE> {
public:
   IdeHostDte() { AddIid(IID__DTE); }
   HRESULT get_LocaleID(int32_t *localeId) override;
   HRESULT get_ToolWindows(ToolWindows **toolWindows) override;
   HRESULT get_FullName(BSTR *path) override;
   HRESULT get_Mode(int32_t *mode) override;
   HRESULT get_MainWindow(Window **window) override;
   HRESULT get_Solution(Solution **solution) override;
   HRESULT get_CommandBars(IDispatch **commandBars) override;
   HRESULT get_Commands(Commands **commands) override;
   HRESULT get_Events(Events **events) override;
   HRESULT get_Debugger(Debugger **debugger) override;

   int32_t localeId = 1033;
   PlatComPtr<IdeHostToolWindows> toolWindows = IdeHost_Make<IdeHostToolWindows>();
   std::u16string fullName = u"/ide/bin/devenv.exe";
   int32_t mode = vsIDEModeDesign;
   HRESULT modeResult = S_OK;   /* a failing result makes get_Mode fail */
   PlatComPtr<IdeHostWindow> mainWindow = IdeHost_Make<IdeHostWindow>();
   PlatComPtr<IdeHostSolution> solution = IdeHost_Make<IdeHostSolution>();
   PlatComPtr<IdeHostCommandBars> commandBars;   /* NULL: no user interface */
   PlatComPtr<IdeHostCommands> commands = IdeHost_Make<IdeHostCommands>();
   PlatComPtr<IdeHostEvents> events = IdeHost_Make<IdeHostEvents>();
   PlatComPtr<IdeHostDebugger> debugger = IdeHost_Make<IdeHostDebugger>();
};

/* Project engine: each object answers the identifiers of its generation (0, 1 or 2). */

class IdeHostVCCollection : public IdeHostObject<VCCollection> {
public:
   explicit IdeHostVCCollection(int generation);
   HRESULT get_Count(int32_t *count) override;
   HRESULT Item(VARIANT index, IDispatch **item) override;
   std::vector<std::pair<std::u16string, PlatComPtr<IDispatch>>> items;   /* key, object */
};

class IdeHostVCDebugSettings : public IdeHostObject<VCDebugSettings> {
public:
   explicit IdeHostVCDebugSettings(int generation);
   HRESULT get_Command(BSTR *command) override;
   HRESULT put_Command(BSTR command) override;
   HRESULT get_DebuggerFlavor(int32_t *flavor) override;
   HRESULT put_DebuggerFlavor(int32_t flavor) override;
   HRESULT get_Remote(int32_t *value) override;
   HRESULT put_Remote(int32_t value) override;
   HRESULT get_DebuggerType(int32_t *value) override;
   HRESULT put_DebuggerType(int32_t value) override;
   HRESULT get_RemoteMachine(BSTR *value) override;
   HRESULT put_RemoteMachine(BSTR value) override;
   HRESULT get_RemoteCommand(BSTR *value) override;
   HRESULT put_RemoteCommand(BSTR value) override;
   std::u16string command;
   int32_t flavor = 0;
   int32_t remote = 0, debuggerType = 3;
   std::u16string remoteMachine, remoteCommand;
   /* A put of the remote settings answers this (restores can be made to fail). */
   HRESULT remotePutResult = S_OK;
   HRESULT flavorGetResult = S_OK, flavorPutResult = S_OK;
};

/* Evaluate replaces "$(TargetPath)" with targetPath; evaluateResult fails it. */
class IdeHostVCConfiguration : public IdeHostObject<VCConfiguration> {
public:
   explicit IdeHostVCConfiguration(int generation);
   HRESULT get_DebugSettings(IDispatch **settings) override;
   HRESULT get_PrimaryOutput(BSTR *path) override;
   HRESULT Evaluate(BSTR text, BSTR *result) override;
   PlatComPtr<IdeHostVCDebugSettings> debugSettings;
   std::u16string targetPath;
   HRESULT evaluateResult = S_OK;
};

class IdeHostVCFileConfiguration : public IdeHostObject<VCFileConfiguration> {
public:
   explicit IdeHostVCFileConfiguration(int generation);
   HRESULT Evaluate(BSTR text, BSTR *result) override;
   std::u16string targetPath;
};

class IdeHostVCFile : public IdeHostObject<VCFile> {
public:
   explicit IdeHostVCFile(int generation);
   HRESULT get_FileConfigurations(IDispatch **configurations) override;
   PlatComPtr<IdeHostVCCollection> fileConfigurations;
};

class IdeHostVCProject : public IdeHostObject<VCProject> {
public:
   explicit IdeHostVCProject(int generation);
   HRESULT get_Configurations(IDispatch **configurations) override;
   HRESULT get_Files(IDispatch **files) override;
   PlatComPtr<IdeHostVCCollection> configurations;
   PlatComPtr<IdeHostVCCollection> files;
};

/*
 * A project of the engine's generation with one active configuration
 * "Debug|Win32" whose target is targetPath, and (withFile) one file
 * whose file configuration evaluates to fileTargetPath.
 */
struct IdeHostEngineProject {
   PlatComPtr<IdeHostProject> project;
   PlatComPtr<IdeHostVCProject> vcProject;
   PlatComPtr<IdeHostVCConfiguration> vcConfiguration;
   PlatComPtr<IdeHostVCDebugSettings> debugSettings;
   PlatComPtr<IdeHostVCFileConfiguration> fileConfiguration;   /* NULL without a file */
};
IdeHostEngineProject IdeHost_MakeEngineProject(const std::u16string &name, int generation,
                                               bool withFile);
