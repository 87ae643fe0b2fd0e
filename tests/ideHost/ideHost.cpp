/*
 * ideHost.cpp --
 *
 *    The stand-in development environment's objects (see ideHost.h).
 */
#include "ideHost/ideHost.h"

#include "halden/utils.h"

void
IdeHostRecord::Add(const std::string &name)
{
   std::lock_guard<std::mutex> guard(lock_);
   calls_.push_back({name, std::this_thread::get_id()});
}

std::vector<IdeHostRecord::Call>
IdeHostRecord::Calls() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return calls_;
}

size_t
IdeHostRecord::Count(const std::string &name) const
{
   std::lock_guard<std::mutex> guard(lock_);
   size_t n = 0;
   for (const Call &call : calls_) {
      n += call.name == name;
   }
   return n;
}

void
IdeHostRecord::Clear()
{
   std::lock_guard<std::mutex> guard(lock_);
   calls_.clear();
}

IdeHostRecord &
IdeHost_Record()
{
   static IdeHostRecord *record = new IdeHostRecord();
   return *record;
}

BSTR
IdeHost_Bstr(const std::u16string &text)
{
   return SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}

namespace {

std::u16string
BstrText(BSTR text)
{
   return text != nullptr ? std::u16string(text, SysStringLen(text)) : u"";
}

/* Hands out a reference of object (NULL allowed). */
template <class T, class U>
HRESULT
GiveOut(const PlatComPtr<T> &object, U **out)
{
   if (out == nullptr) {
      return E_POINTER;
   }
   *out = object.Get();
   if (*out != nullptr) {
      (*out)->AddRef();
   }
   return S_OK;
}

}  // namespace

HRESULT
IdeHostWindow::Activate()
{
   Note("Window.Activate");
   activations++;
   return S_OK;
}

HRESULT
IdeHostWindow::get_HWnd(intptr_t *out)
{
   Note("Window.get_HWnd");
   *out = hwnd;
   return S_OK;
}

HRESULT
IdeHostPane::get_Name(BSTR *name)
{
   Note("OutputWindowPane.get_Name");
   *name = IdeHost_Bstr(name_);
   return S_OK;
}

HRESULT
IdeHostPane::OutputString(BSTR text)
{
   Note("OutputWindowPane.OutputString");
   std::lock_guard<std::mutex> guard(lock_);
   text_ += BstrText(text);
   writes_++;
   return S_OK;
}

HRESULT
IdeHostPane::Clear()
{
   Note("OutputWindowPane.Clear");
   std::lock_guard<std::mutex> guard(lock_);
   text_.clear();
   return S_OK;
}

HRESULT
IdeHostPane::Activate()
{
   Note("OutputWindowPane.Activate");
   return S_OK;
}

std::u16string
IdeHostPane::Text() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return text_;
}

int
IdeHostPane::Writes() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return writes_;
}

HRESULT
IdeHostDte::get_FullName(BSTR *path)
{
   Note("DTE.get_FullName");
   *path = IdeHost_Bstr(fullName);
   return S_OK;
}

HRESULT
IdeHostDte::get_Mode(int32_t *value)
{
   Note("DTE.get_Mode");
   if (modeResult != S_OK) {
      return modeResult;
   }
   *value = mode;
   return S_OK;
}

HRESULT
IdeHostDte::get_MainWindow(Window **window)
{
   Note("DTE.get_MainWindow");
   return GiveOut(mainWindow, window);
}

HRESULT
IdeHostDte::get_Solution(Solution **out)
{
   Note("DTE.get_Solution");
   return GiveOut(solution, out);
}

HRESULT
IdeHostProjects::_NewEnum(IUnknown **enumerator)
{
   Note("Projects._NewEnum");
   PlatComPtr<IdeHostEnum> walk = IdeHost_Make<IdeHostEnum>(items);
   return GiveOut(walk, enumerator);
}

HRESULT
IdeHostSolutionBuild::get_StartupProjects(VARIANT *out)
{
   Note("SolutionBuild.get_StartupProjects");
   VariantInit(out);
   SAFEARRAY *array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(startupProjects.size()));
   for (int32_t i = 0; i < static_cast<int32_t>(startupProjects.size()); i++) {
      VARIANT name;
      VariantInit(&name);
      name.vt = VT_BSTR;
      name.bstrVal = IdeHost_Bstr(startupProjects[i]);
      SafeArrayPutElement(array, &i, &name);
      VariantClear(&name);
   }
   out->vt = VT_ARRAY | VT_VARIANT;
   out->parray = array;
   return S_OK;
}

IdeHostSolution::IdeHostSolution()
{
   properties->Add(u"StartupProject");
}

HRESULT
IdeHostSolution::get_Properties(Properties **out)
{
   Note("Solution.get_Properties");
   return GiveOut(properties, out);
}

HRESULT
IdeHostSolution::get_SolutionBuild(SolutionBuild **out)
{
   Note("Solution.get_SolutionBuild");
   return GiveOut(build, out);
}

HRESULT
IdeHostSolution::get_Projects(Projects **out)
{
   Note("Solution.get_Projects");
   return GiveOut(projects, out);
}

void
IdeHostSolution::SetStartupProject(const std::u16string &name)
{
   properties->Add(u"StartupProject")->value = name;
}

HRESULT
IdeHostProperty::get_Value(VARIANT *out)
{
   Note("Property.get_Value");
   if (getResult != S_OK) {
      return getResult;
   }
   VariantInit(out);
   out->vt = VT_BSTR;
   out->bstrVal = IdeHost_Bstr(value);
   return S_OK;
}

HRESULT
IdeHostProperty::put_Value(VARIANT in)
{
   Note("Property.put_Value");
   if (putResult != S_OK) {
      return putResult;
   }
   if (in.vt != VT_BSTR) {
      return DISP_E_TYPEMISMATCH;
   }
   value = BstrText(in.bstrVal);
   return S_OK;
}

HRESULT
IdeHostProperties::Item(VARIANT index, Property **property)
{
   Note("Properties.Item");
   *property = nullptr;
   if (index.vt != VT_BSTR) {
      return E_INVALIDARG;
   }
   auto it = items_.find(BstrText(index.bstrVal));
   if (it == items_.end()) {
      return E_INVALIDARG;
   }
   return GiveOut(it->second, property);
}

IdeHostProperty *
IdeHostProperties::Add(const std::u16string &name)
{
   PlatComPtr<IdeHostProperty> &slot = items_[name];
   if (slot == nullptr) {
      slot = IdeHost_Make<IdeHostProperty>(name);
   }
   return slot.Get();
}

HRESULT
IdeHostConfiguration::get_ConfigurationName(BSTR *name)
{
   Note("Configuration.get_ConfigurationName");
   *name = IdeHost_Bstr(name_);
   return S_OK;
}

HRESULT
IdeHostConfiguration::get_PlatformName(BSTR *name)
{
   Note("Configuration.get_PlatformName");
   *name = IdeHost_Bstr(platform_);
   return S_OK;
}

HRESULT
IdeHostConfiguration::get_Properties(Properties **out)
{
   Note("Configuration.get_Properties");
   if (propertiesResult != S_OK) {
      *out = nullptr;
      return propertiesResult;
   }
   return GiveOut(properties, out);
}

HRESULT
IdeHostConfigurationManager::get_ActiveConfiguration(Configuration **configuration)
{
   Note("ConfigurationManager.get_ActiveConfiguration");
   if (activeResult != S_OK) {
      *configuration = nullptr;
      return activeResult;
   }
   return GiveOut(active, configuration);
}

HRESULT
IdeHostCodeModel::get_Language(BSTR *language)
{
   Note("CodeModel.get_Language");
   *language = IdeHost_Bstr(language_);
   return S_OK;
}

HRESULT
IdeHostEnum::Next(uint32_t count, VARIANT *items, uint32_t *fetched)
{
   uint32_t n = 0;
   for (; n < count && next_ < items_.size(); n++, next_++) {
      VariantInit(&items[n]);
      items[n].vt = VT_DISPATCH;
      items[n].pdispVal = items_[next_].Get();
      if (items[n].pdispVal != nullptr) {
         items[n].pdispVal->AddRef();
      }
   }
   if (fetched != nullptr) {
      *fetched = n;
   }
   return n == count ? S_OK : S_FALSE;
}

HRESULT
IdeHostEnum::Skip(uint32_t count)
{
   next_ += count;
   return next_ <= items_.size() ? S_OK : S_FALSE;
}

HRESULT
IdeHostEnum::Reset()
{
   next_ = 0;
   return S_OK;
}

HRESULT
IdeHostEnum::Clone(IEnumVARIANT **copy)
{
   PlatComPtr<IdeHostEnum> clone = IdeHost_Make<IdeHostEnum>(items_);
   return GiveOut(clone, copy);
}

HRESULT
IdeHostProjectItems::_NewEnum(IUnknown **enumerator)
{
   Note("ProjectItems._NewEnum");
   PlatComPtr<IdeHostEnum> walk = IdeHost_Make<IdeHostEnum>(items);
   return GiveOut(walk, enumerator);
}

HRESULT
IdeHostProjectItem::get_SubProject(Project **project)
{
   Note("ProjectItem.get_SubProject");
   return GiveOut(subProject, project);
}

IdeHostProject::IdeHostProject(const std::u16string &name, const std::u16string &fullName)
   : name_(name), fullName_(fullName)
{
   AddIid(IID_Project);
}

HRESULT
IdeHostProject::get_Name(BSTR *name)
{
   Note("Project.get_Name");
   *name = IdeHost_Bstr(name_);
   return S_OK;
}

HRESULT
IdeHostProject::get_FullName(BSTR *path)
{
   Note("Project.get_FullName");
   *path = IdeHost_Bstr(fullName_);
   return S_OK;
}

HRESULT
IdeHostProject::get_Object(IDispatch **out)
{
   Note("Project.get_Object");
   return GiveOut(object, out);
}

HRESULT
IdeHostProject::get_ConfigurationManager(ConfigurationManager **manager)
{
   Note("Project.get_ConfigurationManager");
   if (configurationManagerResult != S_OK) {
      *manager = nullptr;
      return configurationManagerResult;
   }
   return GiveOut(configurationManager, manager);
}

HRESULT
IdeHostProject::get_CodeModel(CodeModel **model)
{
   Note("Project.get_CodeModel");
   return GiveOut(codeModel, model);
}

HRESULT
IdeHostProject::get_ProjectItems(ProjectItems **items)
{
   Note("Project.get_ProjectItems");
   return GiveOut(projectItems, items);
}

IdeHostVCCollection::IdeHostVCCollection(int generation)
{
   AddIid(VC_INTERFACE_IDS[generation].collection);
}

HRESULT
IdeHostVCCollection::get_Count(int32_t *count)
{
   Note("VCCollection.get_Count");
   *count = static_cast<int32_t>(items.size());
   return S_OK;
}

HRESULT
IdeHostVCCollection::Item(VARIANT index, IDispatch **item)
{
   Note("VCCollection.Item");
   *item = nullptr;
   if (index.vt == VT_I4) {
      if (index.lVal < 1 || static_cast<size_t>(index.lVal) > items.size()) {
         return E_INVALIDARG;
      }
      return GiveOut(items[index.lVal - 1].second, item);
   }
   if (index.vt == VT_BSTR) {
      for (auto &entry : items) {
         if (entry.first == BstrText(index.bstrVal)) {
            return GiveOut(entry.second, item);
         }
      }
   }
   return E_INVALIDARG;
}

IdeHostVCDebugSettings::IdeHostVCDebugSettings(int generation)
{
   AddIid(VC_INTERFACE_IDS[generation].debugSettings);
}

HRESULT
IdeHostVCDebugSettings::get_Command(BSTR *out)
{
   Note("VCDebugSettings.get_Command");
   *out = IdeHost_Bstr(command);
   return S_OK;
}

HRESULT
IdeHostVCDebugSettings::put_Command(BSTR in)
{
   Note("VCDebugSettings.put_Command");
   command = BstrText(in);
   return S_OK;
}

HRESULT
IdeHostVCDebugSettings::get_Remote(int32_t *value)
{
   *value = remote;
   return S_OK;
}

HRESULT
IdeHostVCDebugSettings::put_Remote(int32_t value)
{
   Note("VCDebugSettings.put_Remote");
   remote = value;
   return remotePutResult;
}

HRESULT
IdeHostVCDebugSettings::get_DebuggerType(int32_t *value)
{
   *value = debuggerType;
   return S_OK;
}

HRESULT
IdeHostVCDebugSettings::put_DebuggerType(int32_t value)
{
   Note("VCDebugSettings.put_DebuggerType");
   debuggerType = value;
   return remotePutResult;
}

HRESULT
IdeHostVCDebugSettings::get_RemoteMachine(BSTR *value)
{
   *value = IdeHost_Bstr(remoteMachine);
   return S_OK;
}

HRESULT
IdeHostVCDebugSettings::put_RemoteMachine(BSTR value)
{
   Note("VCDebugSettings.put_RemoteMachine");
   remoteMachine = BstrText(value);
   return remotePutResult;
}

HRESULT
IdeHostVCDebugSettings::get_RemoteCommand(BSTR *value)
{
   *value = IdeHost_Bstr(remoteCommand);
   return S_OK;
}

HRESULT
IdeHostVCDebugSettings::put_RemoteCommand(BSTR value)
{
   Note("VCDebugSettings.put_RemoteCommand");
   remoteCommand = BstrText(value);
   return remotePutResult;
}

namespace {

std::u16string
EvaluateMacro(const std::u16string &text, const std::u16string &targetPath)
{
   std::u16string out = text;
   const std::u16string macro = u"$(TargetPath)";
   for (size_t at = out.find(macro); at != std::u16string::npos; at = out.find(macro, at)) {
      out.replace(at, macro.size(), targetPath);
      at += targetPath.size();
   }
   return out;
}

}  // namespace

IdeHostVCConfiguration::IdeHostVCConfiguration(int generation)
{
   AddIid(VC_INTERFACE_IDS[generation].configuration);
}

HRESULT
IdeHostVCConfiguration::get_DebugSettings(IDispatch **settings)
{
   Note("VCConfiguration.get_DebugSettings");
   return GiveOut(debugSettings, settings);
}

HRESULT
IdeHostVCConfiguration::get_PrimaryOutput(BSTR *path)
{
   Note("VCConfiguration.get_PrimaryOutput");
   *path = IdeHost_Bstr(targetPath);
   return S_OK;
}

HRESULT
IdeHostVCConfiguration::Evaluate(BSTR text, BSTR *result)
{
   Note("VCConfiguration.Evaluate");
   if (evaluateResult != S_OK) {
      *result = nullptr;
      return evaluateResult;
   }
   *result = IdeHost_Bstr(EvaluateMacro(BstrText(text), targetPath));
   return S_OK;
}

IdeHostVCFileConfiguration::IdeHostVCFileConfiguration(int generation)
{
   AddIid(VC_INTERFACE_IDS[generation].fileConfiguration);
}

HRESULT
IdeHostVCFileConfiguration::Evaluate(BSTR text, BSTR *result)
{
   Note("VCFileConfiguration.Evaluate");
   *result = IdeHost_Bstr(EvaluateMacro(BstrText(text), targetPath));
   return S_OK;
}

IdeHostVCFile::IdeHostVCFile(int generation)
{
   AddIid(VC_INTERFACE_IDS[generation].file);
   fileConfigurations = IdeHost_Make<IdeHostVCCollection>(generation);
}

HRESULT
IdeHostVCFile::get_FileConfigurations(IDispatch **out)
{
   Note("VCFile.get_FileConfigurations");
   return GiveOut(fileConfigurations, out);
}

IdeHostVCProject::IdeHostVCProject(int generation)
{
   AddIid(VC_INTERFACE_IDS[generation].project);
   configurations = IdeHost_Make<IdeHostVCCollection>(generation);
   files = IdeHost_Make<IdeHostVCCollection>(generation);
}

HRESULT
IdeHostVCProject::get_Configurations(IDispatch **out)
{
   Note("VCProject.get_Configurations");
   return GiveOut(configurations, out);
}

HRESULT
IdeHostVCProject::get_Files(IDispatch **out)
{
   Note("VCProject.get_Files");
   return GiveOut(files, out);
}

IdeHostEngineProject
IdeHost_MakeEngineProject(const std::u16string &name, int generation, bool withFile)
{
   IdeHostEngineProject made;
   made.project = IdeHost_Make<IdeHostProject>(name, u"C:\\src\\" + name + u"\\" + name + u".vcproj");
   made.project->codeModel = IdeHost_Make<IdeHostCodeModel>(u"{B5E9BD32-6D3E-4B5D-925E-8A43B79820B4}");
   PlatComPtr<IdeHostConfiguration> active =
      IdeHost_Make<IdeHostConfiguration>(u"Debug", u"Win32");
   active->properties->Add(u"Command");
   active->properties->Add(u"CommandArguments");
   active->properties->Add(u"StartArguments");
   made.project->configurationManager->active = active;

   made.vcProject = IdeHost_Make<IdeHostVCProject>(generation);
   made.vcConfiguration = IdeHost_Make<IdeHostVCConfiguration>(generation);
   made.vcConfiguration->targetPath = u"C:\\src\\" + name + u"\\Debug\\" + name + u".exe";
   made.debugSettings = IdeHost_Make<IdeHostVCDebugSettings>(generation);
   made.vcConfiguration->debugSettings = made.debugSettings;
   made.vcProject->configurations->items.push_back(
      {u"Debug|Win32", PlatComPtr<IDispatch>(made.vcConfiguration.Get())});
   if (withFile) {
      PlatComPtr<IdeHostVCFile> file = IdeHost_Make<IdeHostVCFile>(generation);
      made.fileConfiguration = IdeHost_Make<IdeHostVCFileConfiguration>(generation);
      made.fileConfiguration->targetPath = u"C:\\src\\" + name + u"\\Debug\\file\\" + name + u".exe";
      file->fileConfigurations->items.push_back(
         {u"Debug|Win32", PlatComPtr<IDispatch>(made.fileConfiguration.Get())});
      made.vcProject->files->items.push_back({u"main.cpp", PlatComPtr<IDispatch>(file.Get())});
   }
   made.project->object = PlatComPtr<IDispatch>(made.vcProject.Get());
   return made;
}
