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

class Window : public IDispatch {
public:
   virtual HRESULT Activate() = 0;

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

class Solution;

class _DTE : public IDispatch {
public:
   virtual HRESULT get_FullName(BSTR *path) = 0;
   /* vsIDEModeDesign or vsIDEModeDebug. */
   virtual HRESULT get_Mode(int32_t *mode) = 0;
   virtual HRESULT get_MainWindow(Window **window) = 0;
   virtual HRESULT get_Solution(Solution **solution) = 0;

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
