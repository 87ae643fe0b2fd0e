/*
 * utils.h --
 *
 *    The add-in's process-wide services: the failure reporter that every
 *    checked call hands its failures to, the log and the output pane,
 *    string resources and the one formatter of their inserts, the
 *    process-wide references (environment, output pane, preference
 *    manager, automation host handle, the environment's program path),
 *    and the walks through the environment's project models.
 *
 *    Nothing here takes a lock: the references are set during the core's
 *    connection on the environment's UI thread and read afterwards; each
 *    log line is one write of the log file (debuggerLog.h).
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "halden/ideModel.h"
#include "halden/utf8Text.h"
#include "platform/platComObj.h"
#include "platform/platCommonDialogs.h"
#include "platform/platWindow.h"
#include "lib/ruxWrapper/ruxWrapper.h"   /* the API (tamblor/ruxApi.h), served by the wrapper */

class CPrefMgr;

/* ---- Failure reporting ---- */

/*
 * Writes "ERROR: " and the expression, then string 201 with the source
 * name, the line and the result, to the log; with alert set also string
 * 199 to the log and the output pane. Never fails towards its caller.
 */
void ReportFailure(const std::u16string &expression, const std::u16string &source, int line,
                   HRESULT hr, bool alert);

/* The reporting file's source name: the base name of path without its extension. */
std::u16string HaldenSourceName(const char *path);

/* Reports text (UTF-8) from the calling file and line. */
#define HALDEN_REPORT(text, hr, alert) \
   ReportFailure(TextFromUtf8(text), HaldenSourceName(__FILE__), __LINE__, (hr), (alert))

/*
 * A check of an argument or of a returned object: when cond is false it
 * is reported as its own text (or as text), E_FAIL, alert set. Gives cond.
 */
#define HALDEN_CHECK(cond) HALDEN_CHECK_AS(cond, #cond)
#define HALDEN_CHECK_AS(cond, text) ((cond) ? true : (HALDEN_REPORT(text, E_FAIL, true), false))

/*
 * A call that gives a result: anything but S_OK is reported as the call's
 * text (or as text), the alert set when the result is negative. Gives the
 * result.
 */
#define HALDEN_CALL(call) HALDEN_CALL_AS(call, #call)
#define HALDEN_CALL_AS(call, text) HaldenCheckResult((call), text, __FILE__, __LINE__)

/*
 * A call that hands back an object: a negative result or a NULL object
 * is reported as the call's text with the result (E_FAIL for a NULL
 * object after a success), alert set. Gives whether the call succeeded.
 */
#define HALDEN_CALL_OBJ(call, object) HALDEN_CALL_OBJ_AS(call, object, #call)
#define HALDEN_CALL_OBJ_AS(call, object, text)                                          \
   ([&]() {                                                                             \
      HRESULT callResult = (call); /* before the object is looked at */                \
      return HaldenCheckObject(callResult, (object) != nullptr, text, __FILE__, __LINE__); \
   }())

HRESULT HaldenCheckResult(HRESULT hr, const char *text, const char *file, int line);
bool HaldenCheckObject(HRESULT hr, bool haveObject, const char *text, const char *file, int line);

/* ---- Log and output pane ---- */

/* Appends text (which carries its own line break) to the log, after the date and time. */
void LogMessage(const std::u16string &text);
/*
 * LogMessage, then the same text to the add-in's output pane when one is
 * set; called off the UI thread while a relay window is set, the pane
 * write is posted to the relay window and done there, in order.
 */
void LogAndOutput(const std::u16string &text);
/*
 * The relay window (its generic call, WM_APP+2) and, as the calling
 * thread, the UI thread that owns it; 0 forgets it.
 */
void SetRelayWindow(uintptr_t hwnd);
enum : uint32_t { RELAY_GENERIC_CALL = 0x8002 };
/* The text to the add-in's output pane only, when one is set. */
void OutputToPane(const std::u16string &text);
/* Brings the add-in's output pane to the front when one is set. */
void ActivateOutputPane(void);
/* Clears the output pane when one is set. */
void ClearOutputPane(void);
void OpenLog(void);
void CloseLog(void);
/* The log file's full path; empty while the log is closed. */
std::u16string GetLogFileName(void);

/* ---- String resources ---- */

/* String id of the current resource module (the add-in's, or its satellite's); empty when none. */
std::u16string LoadResourceString(uint32_t id);

/*
 * Loads string id into buffer (capacity wide characters, zero-filled
 * first) and turns every ':' into a NUL: the double-NUL-ended filter list
 * of a file dialog. A text too long is cut so that the buffer still ends
 * with two NULs.
 */
void LoadFileFilter(uint32_t id, char16_t *buffer, size_t capacity);

/* One insert of a message-form text: a text or a number. */
class MessageInsert {
public:
   MessageInsert(const std::u16string &text) : text_(text), isText_(true) {}
   MessageInsert(const char16_t *text) : text_(text != nullptr ? text : u""), isText_(true) {}
   MessageInsert(int32_t n) : number_(n) {}
   MessageInsert(uint32_t n) : number_(n) {}
   MessageInsert(int64_t n) : number_(n) {}
   MessageInsert(uint64_t n) : number_(static_cast<int64_t>(n)) {}

   bool IsText() const { return isText_; }
   const std::u16string &Text() const { return text_; }
   int64_t Number() const { return number_; }

private:
   std::u16string text_;
   int64_t number_ = 0;
   bool isText_ = false;
};

/*
 * Fills the inserts %1 to %9 of a message-form text: %N takes insert N
 * as text or decimal number, %N!spec! formats it with the printf
 * conversion spec ("d", "u", "08x", "s", ...); "%%" is a '%'. An insert
 * the list does not have is left as written.
 */
std::u16string FormatMessageText(const std::u16string &format,
                                 std::initializer_list<MessageInsert> inserts);
/* FormatMessageText of string resource id. */
std::u16string FormatResourceString(uint32_t id, std::initializer_list<MessageInsert> inserts);

/* ---- Process-wide references ---- */

/* The environment object with a reference for the caller; NULL when unset. */
_DTE *GetDTE(void);
/* Keep one reference of their own (none added for the object already held). */
void SetDTE(_DTE *dte);
void SetOutputPane(OutputWindowPane *pane);
void SetPrefMgr(CPrefMgr *prefMgr);
CPrefMgr *GetPrefMgr(void);
RuxHandle GetHostHandle(void);
void SetHostHandle(RuxHandle handle);
void SetIDEPath(const std::u16string &path);
const std::u16string &GetIDEPath(void);

/* True while the environment is not in design mode; false (reported) when its mode cannot be read. */
bool IsDebugMode(void);
/*
 * Brings the environment's main window to the front (before a message
 * box); the window is fetched once per process and held to its end.
 */
void ActivateMainWindow(void);

/* Gives back every process-wide reference and empties the values (tests). */
void HaldenUtils_ResetForTest(void);

/* ---- Project helpers ---- */

/*
 * The project engine's project, configuration and debug settings of the
 * project's active configuration (references for the caller); E_FAIL,
 * reported, when any cannot be had.
 */
HRESULT GetVCInterfaces(Project *project, VCDebugSettings **ppVCDbgSettings,
                        VCConfiguration **ppVCCfg, VCProject **ppVCProj);
/*
 * The debug command of the project's active configuration with its
 * macros resolved (a new BSTR); an empty command is first replaced by
 * "$(TargetPath)" in the project's own settings.
 */
HRESULT GetDebugCommand(Project *project, BSTR *command);
/* The language identifier of the project's code model (a GUID in braces). */
HRESULT GetProjectLanguage(Project *pProject, std::u16string *language);
/*
 * Writes or reads property name of the project's active configuration.
 * Both release the caller's reference of pProject; true on success.
 */
bool SetActiveCfgProperty(Project *pProject, const std::u16string &name,
                          const std::u16string &value);
bool GetActiveCfgProperty(Project *pProject, const std::u16string &name, std::u16string *value);
/*
 * Walks an enumerator of projects or project items depth-first (solution
 * folders through their sub-projects) for a project of exactly that name
 * with a code model; S_OK when the walk ended, *ppProject then holding
 * the project found (any project held before released), else the failing
 * result.
 */
HRESULT FindProject(IEnumVARIANT *pEV, const std::u16string &name, Project **ppProject);
/*
 * The remote debugging monitor's host path beside the environment's
 * program: the text of the program path before the program's file name,
 * then the monitor's relative path; empty before SetIDEPath.
 */
std::u16string GetDefaultMonitorPath(void);

/* The environment's program file name and the monitor's path relative to its folder. */
extern const char16_t HALDEN_IDE_PROGRAM[];
extern const char16_t HALDEN_MONITOR_RELATIVE_PATH[];

/*
 * The project engine's interface identifiers, one row per generation, in
 * the order they are tried.
 */
struct VCInterfaceIds {
   IID project;
   IID collection;
   IID configuration;
   IID debugSettings;
   IID file;
   IID fileConfiguration;
};
enum { HALDEN_VC_GENERATIONS = 3 };
extern const VCInterfaceIds VC_INTERFACE_IDS[HALDEN_VC_GENERATIONS];

/* ---- Stored values, locale texts, shared-folder lists, Base64 ---- */

/* The environment's global key-binding scope: string 326 for 1040, else string 325. */
std::u16string GetBindingScopeName(uint32_t localeId);

/*
 * The display text of a stored value of property id, and back, for the
 * properties with keyword values (0, 7, 9, 12, 18, 19, 21); compared
 * exactly. Another id is a programming error and stops the process.
 */
std::u16string GetDisplayValue(uint32_t id, const std::u16string &stored);
std::u16string GetStoredValue(uint32_t id, const std::u16string &display);

/* Results of ValidateSharedFolderList. */
enum {
   SHARED_FOLDERS_VALID = 0,
   SHARED_FOLDERS_BAD_NAME = 1,
   SHARED_FOLDERS_BAD_FOLDER = 2,
   SHARED_FOLDERS_MALFORMED = 3,
};
/*
 * Checks "name=folder;name=folder;..." (the last ';' optional): a bad
 * share name or host folder (empty, or holding one of * ? < > | " =)
 * gives 1 or 2 with it in *item, a list that is not of that form 3.
 */
int ValidateSharedFolderList(const std::u16string &list, std::u16string *item);

/*
 * The Base64 text form of protected credentials: the standard alphabet
 * with '=' padding, CR LF after every 76 characters and none at the end.
 * Decoding skips every character outside the alphabet ('=', CR, LF and
 * blanks included).
 */
std::string HaldenBase64_Encode(const uint8_t *data, size_t size);
std::vector<uint8_t> HaldenBase64_Decode(const std::string &text);

/* ---- Project utilities ---- */

/* Equal with ASCII letters folded (the C locale's wide compare). */
bool HaldenEqualNoCase(const std::u16string &a, const std::u16string &b);

/*
 * Shows a message box over the environment (its main window brought to
 * the front first), then writes "caption: text" to the log and the pane;
 * the box's answer.
 */
int ShowMessageAndLog(const std::u16string &text, const std::u16string &caption, void *owner,
                      uint32_t type);
/* ShowMessageAndLog with MB_ICONERROR | MB_TASKMODAL. */
int ErrorBox(const std::u16string &text, const std::u16string &caption, void *owner);

/*
 * The open-file dialog for one file (OFN_HIDEREADONLY; default extension,
 * ":"-separated filter as LoadFileFilter makes it): false when cancelled,
 * else the chosen path. The initial path is offered as the initial file
 * name only when it has both a folder part and a file name ('\' or '/'
 * before a last part that is not empty). A hook, when given, receives
 * hookData in the record of its notices and may refuse a chosen file
 * (CDN_FILEOK): the dialog then stays open.
 */
bool BrowseForFile(const char16_t *defaultExtension, const std::u16string &initialPath,
                   const char16_t *filter, PlatHwnd owner, std::u16string *path,
                   PlatOfnHookProc hook = nullptr, intptr_t hookData = 0);
/* A window's text (WM_GETTEXTLENGTH, then WM_GETTEXT into a buffer of that length and its NUL). */
std::u16string GetWindowTextString(PlatHwnd hwnd);
/* The text of entry index of a combo box (CB_GETLBTEXTLEN, CB_GETLBTEXT); empty for CB_ERR. */
std::u16string GetComboItemText(PlatHwnd combo, intptr_t index);

/* Whether the project's code-model language is one the add-in debugs. */
HRESULT IsSupportedProjectLanguage(Project *pProject, bool *supported);
/*
 * The solution's start-up project (the first of several), searched
 * through solution folders; S_OK with *ppProject set only when found.
 */
HRESULT GetStartupProject(Project **ppProject);
/*
 * A project inside solution folders, its folder path in parentheses after
 * the name ("App (Folder\Sub)"): S_OK with the last level that matched,
 * S_FALSE when none did.
 */
HRESULT FindNestedProject(IEnumVARIANT *pEnumerator, const std::u16string &name,
                          Project **ppProject);
/* The active configuration's primary output of the project (the start-up project when NULL). */
HRESULT GetPrimaryOutput(Project *pProject, std::u16string *fullPath, std::u16string *fileName);
/* The executable the start-up project debugs: its resolved debug command, ".exe" made sure. */
HRESULT GetStartupExecutable(std::u16string *fullPath, std::u16string *fileName);
