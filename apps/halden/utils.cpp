/*
 * utils.cpp --
 *
 *    The failure reporter, the log and output-pane services, string
 *    resources and their formatter, the process-wide references, and the
 *    walks through the environment's project models (see utils.h).
 */
#include "halden/utils.h"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "halden/configuration.h"
#include "halden/debuggerLog.h"
#include "halden/haldenModule.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "misc/base64.h"
#include "misc/panic.h"
#include "platform/platMessageBox.h"
#include "platform/platResource.h"
#include "platform/platTreeView.h"
#include "platform/platWindow.h"

// The code reports failed COM calls, writes text to the log and to the environment's output pane,
// loads and formats string resources, and finds projects and their executables through the
// environment's automation objects. The setters store shared references in file-scope variables
// that the other functions read, so they must run first: until then GetDTE gives null and pane
// output does nothing. Failures pass from the check functions through ReportFailure to the log
// and, when serious, to the pane. The project walks start at the solution's project list, pick one
// project, and reach its debug settings and output path through its active configuration.
const IID IID_Project = {0x866311E6, 0xC887, 0x4143, {0x98, 0x33, 0x64, 0x5F, 0x5B, 0x93, 0xF6, 0xF1}};
const IID IID_ProjectItem = {0x0B48100A, 0x473E, 0x433C, {0xAB, 0x8F, 0x66, 0xB9, 0x73, 0x9A, 0xB6, 0x20}};
const IID IID_Debugger2 = {0x8B5E2BFD, 0x4642, 0x4EFD, {0x99, 0xE6, 0x7A, 0x07, 0x92, 0x2B, 0xE2, 0x5A}};
const IID IID_Transport = {0x2B3A6B30, 0x5C1D, 0x4F33, {0x8E, 0x10, 0x61, 0xA4, 0x77, 0x03, 0x5E, 0x21}};
const IID IID_Process2 = {0x95AC1923, 0x6903, 0x44C4, {0xA2, 0xC8, 0x0F, 0x3B, 0x7E, 0x1D, 0x50, 0x66}};

// Each outer row is one interface generation and each inner entry one member of VCInterfaceIds.
// Initialisation is by position, so the entries must keep the member order of that struct. The row
// order matters as well: QueryVCInterface tries rows from first to last and returns the row index,
// and GetDebugCommand compares that index with 1.
const VCInterfaceIds VC_INTERFACE_IDS[HALDEN_VC_GENERATIONS] = {
   {
      {0x238B5174, 0x2429, 0x11D7, {0x8B, 0xF6, 0x00, 0xB0, 0xD0, 0x3D, 0xAA, 0x06}},
      {0x238B5170, 0x2429, 0x11D7, {0x8B, 0xF6, 0x00, 0xB0, 0xD0, 0x3D, 0xAA, 0x06}},
      {0x238B5182, 0x2429, 0x11D7, {0x8B, 0xF6, 0x00, 0xB0, 0xD0, 0x3D, 0xAA, 0x06}},
      {0x238B5172, 0x2429, 0x11D7, {0x8B, 0xF6, 0x00, 0xB0, 0xD0, 0x3D, 0xAA, 0x06}},
      {0x238B5175, 0x2429, 0x11D7, {0x8B, 0xF6, 0x00, 0xB0, 0xD0, 0x3D, 0xAA, 0x06}},
      {0x238B5184, 0x2429, 0x11D7, {0x8B, 0xF6, 0x00, 0xB0, 0xD0, 0x3D, 0xAA, 0x06}},
   },
   {
      {0x3990034A, 0x3AF2, 0x44C9, {0xBD, 0x22, 0x7B, 0x10, 0x65, 0x4B, 0x57, 0x21}},
      {0x31457DCC, 0xEAD0, 0x4D14, {0xB0, 0x8C, 0x44, 0xA2, 0xFA, 0xF0, 0x89, 0x80}},
      {0x635629E4, 0x6ECE, 0x4B9D, {0xA3, 0x02, 0x4D, 0xF7, 0xCC, 0xD2, 0x5F, 0x41}},
      {0xBB9F0E1A, 0xAC6F, 0x4AA5, {0x80, 0x19, 0x2E, 0x61, 0x4A, 0x5D, 0xBD, 0xED}},
      {0x2C92668B, 0x18A6, 0x4712, {0x95, 0xA9, 0xA1, 0x0F, 0x2F, 0xB7, 0x2E, 0x70}},
      {0x21CD347B, 0x3101, 0x4F04, {0x95, 0xC0, 0x7E, 0xB0, 0xBB, 0x0D, 0x82, 0x00}},
   },
   {
      {0x885C172E, 0x5B7A, 0x43B9, {0x8A, 0xD0, 0x69, 0x7F, 0x48, 0x23, 0x37, 0x72}},
      {0xCE4191C3, 0x0F46, 0x4F66, {0xAC, 0xF2, 0xBB, 0xFE, 0xCE, 0x3B, 0x8B, 0x7B}},
      {0x0168EA0D, 0x6DB0, 0x457E, {0xBD, 0xDD, 0x27, 0xFD, 0x7A, 0x3E, 0xDF, 0xBB}},
      {0xB534E0D7, 0xDC24, 0x4E8F, {0x83, 0x54, 0xE4, 0x51, 0xFE, 0x19, 0x22, 0x50}},
      {0x20324235, 0x49B5, 0x4426, {0x85, 0x07, 0x36, 0x26, 0xE4, 0xA3, 0x11, 0x82}},
      {0xE079977A, 0xE4BD, 0x4B92, {0x8D, 0xD6, 0x2D, 0xC1, 0xD1, 0x70, 0x17, 0x2C}},
   },
};

const char16_t HALDEN_IDE_PROGRAM[] = u"devenv.exe";
const char16_t HALDEN_MONITOR_RELATIVE_PATH[] = u"Remote Debugger\\x86\\msvsmon.exe";

namespace {

/* The process-wide values; see utils.h for who sets them. */
PlatComPtr<_DTE> sDTE;
// Null until SetOutputPane is called. The pane functions test for null first, so text sent earlier
// reaches at most the log.
PlatComPtr<OutputWindowPane> sOutputPane;
PlatComPtr<Window> sMainWindow;   /* fetched once by ActivateMainWindow */
CPrefMgr *sPrefMgr = nullptr;
RuxHandle sHostHandle = 0;
std::u16string sIDEPath;
CDebuggerLog sLog;

/* A VARIANT that clears itself. */
class ScopedVariant {
public:
   ScopedVariant() { VariantInit(&v_); }
   // The explicit length keeps embedded NULs and gives an empty BSTR, not a null one, for empty
   // text. The variant owns the string, and the destructor's VariantClear frees it.
   explicit ScopedVariant(const std::u16string &text)
   {
      VariantInit(&v_);
      v_.vt = VT_BSTR;
      v_.bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
   }
   explicit ScopedVariant(int32_t n)
   {
      VariantInit(&v_);
      v_.vt = VT_I4;
      v_.lVal = n;
   }
   ~ScopedVariant() { VariantClear(&v_); }
   ScopedVariant(const ScopedVariant &) = delete;
   ScopedVariant &operator=(const ScopedVariant &) = delete;
   // Hands out the address without clearing what the variant holds, unlike ScopedBstr below. A
   // variant used as an output argument must therefore still be empty, which is why the
   // enumeration loops declare a new one in each pass.
   VARIANT *operator&() { return &v_; }
   VARIANT &Get() { return v_; }

private:
   VARIANT v_;
};

/* A BSTR that frees itself. */
class ScopedBstr {
public:
   ScopedBstr() = default;
   explicit ScopedBstr(const std::u16string &text)
      : b_(SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size())))
   {
   }
   ~ScopedBstr() { SysFreeString(b_); }
   ScopedBstr(const ScopedBstr &) = delete;
   ScopedBstr &operator=(const ScopedBstr &) = delete;
   // Frees the current string before giving out the address, so the same object can receive an
   // output argument repeatedly without losing a string. Taking the address always empties the
   // object, even if the callee then writes nothing.
   BSTR *operator&()
   {
      SysFreeString(b_);
      b_ = nullptr;
      return &b_;
   }
   operator BSTR() const { return b_; }
   // The length comes from the BSTR's own prefix, so embedded NULs survive. A null BSTR reads as
   // empty text, which lets callers skip a separate null test.
   std::u16string Text() const { return b_ != nullptr ? std::u16string(b_, SysStringLen(b_)) : u""; }
   // Passes ownership to the caller, who must free the string with SysFreeString. The destructor
   // then sees null, which SysFreeString ignores.
   BSTR Detach()
   {
      BSTR b = b_;
      b_ = nullptr;
      return b;
   }

private:
   BSTR b_ = nullptr;
};

}  // namespace

/* ---- Failure reporting ---- */

std::u16string
HaldenSourceName(const char *path)
{
   // Both slash styles count as separators, since the path comes from the compiler's file name.
   // For "src/halden/utils.cpp" base ends at "utils.cpp" and the result is "utils".
   const char *base = path;
   for (const char *p = path; *p != '\0'; p++) {
      if (*p == '/' || *p == '\\') {
         base = p + 1;
      }
   }
   // The dot is searched from base, not from path, so a dot in a folder name can't cut the result.
   // A name without a dot is kept whole.
   const char *dot = strrchr(base, '.');
   std::string name(base, dot != nullptr ? static_cast<size_t>(dot - base) : strlen(base));
   return TextFromUtf8(name.c_str());
}

// Writes two log lines, the failed expression and then the formatted source, line and result code.
// Only an alert adds the general notice to the output pane, so a user sees that something failed
// while the details stay in the log.
void
ReportFailure(const std::u16string &expression, const std::u16string &source, int line,
              HRESULT hr, bool alert)
{
   LogMessage(u"ERROR: " + expression + u"\n");
   LogMessage(FormatResourceString(IDS_FAILURE_FORMAT,
                                   {source, static_cast<int32_t>(line), static_cast<uint32_t>(hr)}) +
              u"\n");
   if (alert) {
      LogAndOutput(LoadResourceString(IDS_FAILURE_NOTICE) + u"\n");
   }
}

// Anything but S_OK is logged, including success codes such as S_FALSE. FAILED(hr) becomes the
// alert flag, so S_FALSE leaves log lines only, while E_FAIL also puts the notice in the pane. The
// code is returned unchanged for the caller to judge.
HRESULT
HaldenCheckResult(HRESULT hr, const char *text, const char *file, int line)
{
   if (hr != S_OK) {
      ReportFailure(TextFromUtf8(text), HaldenSourceName(file), line, hr, FAILED(hr));
   }
   return hr;
}

// Covers calls that must deliver an object. A call that succeeds but leaves the pointer empty
// counts as a failure too and is reported as E_FAIL, because its own success code would mislead in
// the log. After true the caller can use the object without another null test.
bool
HaldenCheckObject(HRESULT hr, bool haveObject, const char *text, const char *file, int line)
{
   if (FAILED(hr) || !haveObject) {
      ReportFailure(TextFromUtf8(text), HaldenSourceName(file), line, FAILED(hr) ? hr : E_FAIL,
                    true);
      return false;
   }
   return true;
}

/* ---- Log and output pane ---- */

void
LogMessage(const std::u16string &text)
{
   sLog.Write(text);
}

namespace {

/* The relay window of the UI thread and that thread, when set. */
std::atomic<uintptr_t> sRelayWindow{0};
std::thread::id sUiThread;

/* A pane line relayed to the UI thread (the relay's generic call; owns its text). */
void
RelayedPaneLine(void *text)
{
   // Takes ownership of the string that LogAndOutput allocated, so it is deleted on every path,
   // also when there is no pane.
   std::u16string *line = static_cast<std::u16string *>(text);
   // The pane is tested again here because it may have been released between the posting of the
   // line and this call.
   if (sOutputPane != nullptr) {
      ScopedBstr bstr(*line);
      sOutputPane->OutputString(bstr);
   }
   delete line;
}

}  // namespace

// Must be called on the UI thread, since the calling thread is the one recorded. The thread id is
// stored before the atomic window value, so a thread that reads a nonzero window also sees the
// matching id. Passing 0 switches relaying off.
void
SetRelayWindow(uintptr_t hwnd)
{
   sUiThread = std::this_thread::get_id();
   sRelayWindow = hwnd;
}

// The log gets the text at once on the calling thread; the pane gets it either directly or through
// the relay window. Without a relay window, or on the UI thread itself, the write is direct.
void
LogAndOutput(const std::u16string &text)
{
   LogMessage(text);
   if (sOutputPane == nullptr) {
      return;
   }
   uintptr_t relay = sRelayWindow;
   if (relay != 0 && std::this_thread::get_id() != sUiThread) {
      /* The pane is the environment's: written on its UI thread, after the writes before. */
      auto *line = new std::u16string(text);
      // Once the post succeeds the string belongs to RelayedPaneLine. If it fails, nobody else
      // will free the string, so it is deleted here and the text remains in the log alone.
      if (!PlatWnd_Post(relay, RELAY_GENERIC_CALL, reinterpret_cast<uintptr_t>(&RelayedPaneLine),
                        reinterpret_cast<intptr_t>(line))) {
         delete line;
      }
      return;
   }
   ScopedBstr line(text);
   // The result is deliberately left unchecked in effect: reporting a failed pane write through
   // ReportFailure with an alert would lead back into this function.
   sOutputPane->OutputString(line);
}

// Writes to the pane only: nothing goes to the log, and there is no relay, so the call runs on
// whichever thread the caller is on. Text that should also be logged, or that comes from a worker
// thread, goes through LogAndOutput.
void
OutputToPane(const std::u16string &text)
{
   if (sOutputPane != nullptr) {
      ScopedBstr line(text);
      sOutputPane->OutputString(line);
   }
}

void
ClearOutputPane(void)
{
   if (sOutputPane != nullptr) {
      sOutputPane->Clear();
   }
}

void
ActivateOutputPane(void)
{
   if (sOutputPane != nullptr) {
      sOutputPane->Activate();
   }
}

void
OpenLog(void)
{
   sLog.Open();
}

void
CloseLog(void)
{
   sLog.Close();
}

std::u16string
GetLogFileName(void)
{
   return sLog.GetFileName();
}

/* ---- String resources ---- */

std::u16string
LoadResourceString(uint32_t id)
{
   CAddInModule *module = HaldenModule_Get();
   // Without a module the instance handle is null, and the lookup is still made with it.
   PlatModule resources = module != nullptr ? module->GetResourceInstance() : nullptr;
   char16_t text[512];
   int n = PlatResource_LoadString(resources, id, text, 512);
   // LoadString returns the characters copied without the terminator and cuts longer texts to fit.
   // With 512 slots at most 511 characters fit, so 510 or fewer proves the text is whole, while
   // 511 may mean it was cut and forces the second read.
   if (n < 511) {
      return std::u16string(text, n > 0 ? n : 0);
   }
   /* Cut to fit: a larger buffer until the text ends before its end. */
   std::vector<char16_t> buffer(1024);
   // Doubles from 1024 to 2048 and so on until the text is shorter than the buffer can hold. A
   // text of exactly 511 characters comes back whole in the first pass, as 511 is below 1023.
   for (;; buffer.resize(buffer.size() * 2)) {
      n = PlatResource_LoadString(resources, id, buffer.data(), static_cast<int>(buffer.size()));
      if (static_cast<size_t>(n) < buffer.size() - 1) {
         return std::u16string(buffer.data(), n);
      }
   }
}

// Builds a filter in the form the file dialog expects: strings separated by NULs and closed by two
// NULs. The resource uses ':' as the separator instead, so no filter text may contain a literal
// colon.
void
LoadFileFilter(uint32_t id, char16_t *buffer, size_t capacity)
{
   if (buffer == nullptr || capacity == 0) {
      return;
   }
   std::u16string text = LoadResourceString(id);
   // Filling the whole buffer first supplies the terminators, since the copy below never writes
   // into the last two places. With capacity 6 and text "ab:cd", room is 4 and the buffer becomes
   // a, b, NUL, c, NUL, NUL.
   std::fill(buffer, buffer + capacity, u'\0');
   /* Two NULs stay at the end whatever the text's length. */
   size_t room = capacity >= 2 ? capacity - 2 : 0;
   size_t n = text.size() < room ? text.size() : room;
   for (size_t i = 0; i < n; i++) {
      buffer[i] = text[i] == u':' ? u'\0' : text[i];
   }
}

namespace {

/* One insert formatted by a printf conversion spec (without its '%'). */
std::u16string
FormatInsert(const MessageInsert &insert, const std::string &spec)
{
   // Text inserts ignore the conversion, so a width or precision given for a string has no effect.
   if (insert.IsText()) {
      return insert.Text();
   }
   std::string conversion = spec.empty() ? "d" : spec;
   char kind = conversion.back();
   // An unknown conversion is replaced as a whole by plain "d", dropping its flags and width. This
   // also keeps conversions that expect a pointer, such as "s" or "n", away from snprintf, which
   // is passed a number here.
   if (strchr("diuxXoc", kind) == nullptr) {
      conversion = "d";
      kind = 'd';
   }
   /* Flags and width stay; the length is ours: every number goes as 64 bits. */
   std::string flags = conversion.substr(0, conversion.size() - 1);
   bool wide = flags.find("ll") != std::string::npos || flags.find("I64") != std::string::npos;
   std::string kept;
   // Strips the length modifiers but keeps the rest. "08lX" has flags "08l", keeps "08" and ends
   // up as "%08llX"; "I64d" skips three characters, keeps nothing and ends up as "%lld".
   for (size_t i = 0; i < flags.size(); i++) {
      if (flags.compare(i, 3, "I64") == 0) {
         i += 2;
      } else if (flags[i] != 'l' && flags[i] != 'h') {
         kept += flags[i];
      }
   }
   long long value = insert.Number();
   // A single "l" still means 32 bits, and only "ll" or "I64" is wide. The narrowing matters for
   // negative numbers: -1 with "x" becomes 4294967295 and prints "ffffffff", where the full value
   // would print sixteen digits.
   if (!wide) {
      /* A 32-bit conversion sees the low half, as the message form's inserts do. */
      value = kind == 'd' || kind == 'i' ? static_cast<long long>(static_cast<int32_t>(value))
                                         : static_cast<long long>(static_cast<uint32_t>(value));
   }
   if (kind == 'c') {
      return std::u16string(1, static_cast<char16_t>(value));
   }
   std::string format = "%" + kept + "ll" + kind;
   char out[64];
   snprintf(out, sizeof out, format.c_str(), value);
   return TextFromUtf8(out);
}

}  // namespace

// Replaces "%1" to "%9", each optionally followed by a conversion between exclamation marks, and
// turns "%%" into "%". A single digit is read, so "%12" is insert 1 followed by the character 2.
// Other percent sequences, including numbers beyond the given inserts, are copied as they stand,
// so a resource with too many placeholders shows them and reads no argument out of bounds.
std::u16string
FormatMessageText(const std::u16string &format, std::initializer_list<MessageInsert> inserts)
{
   std::u16string out;
   const MessageInsert *args = inserts.begin();
   size_t count = inserts.size();
   for (size_t i = 0; i < format.size(); i++) {
      char16_t c = format[i];
      // A percent sign at the very end has no partner and is copied, which also makes the read of
      // format[i + 1] below valid.
      if (c != u'%' || i + 1 >= format.size()) {
         out += c;
         continue;
      }
      char16_t next = format[i + 1];
      if (next == u'%') {
         out += u'%';
         i++;
         continue;
      }
      if (next < u'1' || next > u'9' || static_cast<size_t>(next - u'0') > count) {
         out += c;
         continue;
      }
      size_t index = next - u'1';
      size_t end = i + 2;
      std::string spec;
      // An opening mark without a closing one isn't a conversion: the insert is formatted plainly
      // and the mark stays in the output as ordinary text.
      if (end < format.size() && format[end] == u'!') {
         size_t close = format.find(u'!', end + 1);
         if (close != std::u16string::npos) {
            for (size_t k = end + 1; k < close; k++) {
               spec += static_cast<char>(format[k] < 0x80 ? format[k] : '?');
            }
            end = close + 1;
         }
      }
      // String conversions are passed on as an empty spec, so a number given to a "%1!s!"
      // placeholder prints in decimal.
      out += FormatInsert(args[index], spec == "s" || spec == "ls" || spec == "S" ? "" : spec);
      // Stops one short because the loop adds one. For "%1!08x! ok" the closing mark is at 6, end
      // is 7 and i is set to 6, so the next character read is the blank at 7.
      i = end - 1;
   }
   return out;
}

std::u16string
FormatResourceString(uint32_t id, std::initializer_list<MessageInsert> inserts)
{
   return FormatMessageText(LoadResourceString(id), inserts);
}

/* ---- Process-wide references ---- */

_DTE *
GetDTE(void)
{
   // The caller receives its own reference and must release it. Callers here adopt it by writing
   // through the address of an empty PlatComPtr, which avoids counting it a second time.
   _DTE *dte = sDTE.Get();
   if (dte != nullptr) {
      dte->AddRef();
   }
   return dte;
}

void
SetDTE(_DTE *dte)
{
   sDTE = dte;
}

void
SetOutputPane(OutputWindowPane *pane)
{
   sOutputPane = pane;
}

void
SetPrefMgr(CPrefMgr *prefMgr)
{
   sPrefMgr = prefMgr;
}

CPrefMgr *
GetPrefMgr(void)
{
   return sPrefMgr;
}

RuxHandle
GetHostHandle(void)
{
   return sHostHandle;
}

void
SetHostHandle(RuxHandle handle)
{
   sHostHandle = handle;
}

void
SetIDEPath(const std::u16string &path)
{
   sIDEPath = path;
}

// Returns a reference to the shared string itself, so a later SetIDEPath changes what the caller
// sees. Copy it if it must outlast such a call.
const std::u16string &
GetIDEPath(void)
{
   return sIDEPath;
}

// Everything except design mode counts as debugging, whether the program is running or stopped.
// Without an environment, or when the mode can't be read, the answer is false.
bool
IsDebugMode(void)
{
   if (sDTE == nullptr) {
      return false;
   }
   int32_t mode = 0;
   if (HALDEN_CALL(sDTE->get_Mode(&mode)) != S_OK) {
      return false;
   }
   return mode != vsIDEModeDesign;
}

// The window is fetched on the first call that has an environment and then reused. Failures here
// aren't reported: ShowMessageAndLog calls this before each message box, and the box should appear
// either way.
void
ActivateMainWindow(void)
{
   PlatComPtr<_DTE> dte;
   *&dte = GetDTE();
   if (sMainWindow == nullptr && dte != nullptr) {
      dte->get_MainWindow(&sMainWindow);
   }
   if (sMainWindow != nullptr) {
      sMainWindow->Activate();
   }
}

// Returns the shared values to their start state, giving up the window and pane before the
// environment they belong to. The recorded UI thread id can stay, because LogAndOutput consults it
// only while the relay window is nonzero.
void
HaldenUtils_ResetForTest(void)
{
   sLog.Close();
   sMainWindow.Release();
   sOutputPane.Release();
   sDTE.Release();
   sPrefMgr = nullptr;
   sHostHandle = 0;
   sIDEPath.clear();
   sRelayWindow = 0;
}

/* ---- Project helpers ---- */

namespace {

/*
 * Asks object for interface member of each generation in turn; the
 * generation's index that answered, -1 when none did (*out NULL).
 */
template <class T>
int
QueryVCInterface(IUnknown *object, IID VCInterfaceIds::*member, T **out)
{
   *out = nullptr;
   if (object == nullptr) {
      return -1;
   }
   for (int g = 0; g < HALDEN_VC_GENERATIONS; g++) {
      void *answer = nullptr;
      // The reference obtained here passes to the caller through *out. Each generation's answer is
      // used through the same type T, so T has to fit the interfaces of all rows.
      if (SUCCEEDED(object->QueryInterface(VC_INTERFACE_IDS[g].*member, &answer)) &&
          answer != nullptr) {
         *out = static_cast<T *>(answer);
         return g;
      }
   }
   return -1;
}

/* "configuration|platform" of the project's active configuration. */
HRESULT
GetActiveConfigKey(Project *pProject, std::u16string *key)
{
   // The key joins the two names in the form the project collections are indexed by: names "Debug"
   // and "Win32" give "Debug|Win32". *key is written only when both names were read.
   PlatComPtr<ConfigurationManager> pCfgMgr;
   if (!HALDEN_CALL_OBJ(pProject->get_ConfigurationManager(&pCfgMgr), pCfgMgr)) {
      return E_FAIL;
   }
   PlatComPtr<Configuration> pActiveCfg;
   if (!HALDEN_CALL_OBJ(pCfgMgr->get_ActiveConfiguration(&pActiveCfg), pActiveCfg)) {
      return E_FAIL;
   }
   ScopedBstr cfgName;
   ScopedBstr platformName;
   if (HALDEN_CALL(pActiveCfg->get_ConfigurationName(&cfgName)) != S_OK ||
       HALDEN_CALL(pActiveCfg->get_PlatformName(&platformName)) != S_OK) {
      return E_FAIL;
   }
   *key = cfgName.Text() + u"|" + platformName.Text();
   return S_OK;
}

/* Property name of the active configuration of pProject. */
bool
GetActiveCfgPropertyObject(Project *pProject, const std::u16string &name, Property **ppProp)
{
   // Goes from the project to its configuration manager, the active configuration, its property
   // list and the named entry, stopping at the first step that yields no object. On success the
   // caller owns the property's reference; on failure *ppProp is left alone.
   PlatComPtr<ConfigurationManager> pCfgMgr;
   if (!HALDEN_CALL_OBJ(pProject->get_ConfigurationManager(&pCfgMgr), pCfgMgr)) {
      return false;
   }
   PlatComPtr<Configuration> pActiveCfg;
   if (!HALDEN_CALL_OBJ(pCfgMgr->get_ActiveConfiguration(&pActiveCfg), pActiveCfg)) {
      return false;
   }
   PlatComPtr<Properties> pProps;
   if (!HALDEN_CALL_OBJ(pActiveCfg->get_Properties(&pProps), pProps)) {
      return false;
   }
   ScopedVariant varName(name);
   PlatComPtr<Property> pProp;
   if (!HALDEN_CALL_OBJ_AS(pProps->Item(varName.Get(), &pProp), pProp, "pProps->Item(name, &pProp)")) {
      return false;
   }
   *ppProp = pProp.Detach();
   return true;
}

}  // namespace

// Follows one chain: the project's object, its configurations collection, the entry for the active
// configuration, and that entry's debug settings. All three outputs are cleared first and filled
// together at the end, so a caller gets either three references to release or three nulls. The
// locals release whatever was collected when a step fails.
HRESULT
GetVCInterfaces(Project *project, VCDebugSettings **ppVCDbgSettings, VCConfiguration **ppVCCfg,
                VCProject **ppVCProj)
{
   if (!HALDEN_CHECK(project) || !HALDEN_CHECK(ppVCDbgSettings) || !HALDEN_CHECK(ppVCCfg) ||
       !HALDEN_CHECK(ppVCProj)) {
      return E_FAIL;
   }
   *ppVCDbgSettings = nullptr;
   *ppVCCfg = nullptr;
   *ppVCProj = nullptr;
   PlatComPtr<VCProject> vcProject;
   PlatComPtr<VCConfiguration> vcConfig;
   PlatComPtr<VCDebugSettings> vcSettings;

   PlatComPtr<IDispatch> pObject;
   if (!HALDEN_CALL_OBJ(project->get_Object(&pObject), pObject)) {
      return E_FAIL;
   }
   // The index returned is ignored here and at the later steps. Each object is matched against the
   // generations on its own, and the null test that follows decides whether it is usable.
   QueryVCInterface(pObject, &VCInterfaceIds::project, &vcProject);
   if (!HALDEN_CHECK_AS(vcProject != nullptr, "*ppVCProj")) {
      return E_FAIL;
   }

   PlatComPtr<IDispatch> pConfigurations;
   if (!HALDEN_CALL_OBJ(vcProject->get_Configurations(&pConfigurations), pConfigurations)) {
      return E_FAIL;
   }
   PlatComPtr<VCCollection> pIVCollection;
   QueryVCInterface(pConfigurations, &VCInterfaceIds::collection, &pIVCollection);
   if (!HALDEN_CHECK_AS(pIVCollection != nullptr, "pIVCollection")) {
      return E_FAIL;
   }

   std::u16string key;
   if (GetActiveConfigKey(project, &key) != S_OK) {
      return E_FAIL;
   }
   ScopedVariant varKey(key);
   PlatComPtr<IDispatch> pConfig;
   if (!HALDEN_CALL_OBJ(pIVCollection->Item(varKey.Get(), &pConfig), pConfig)) {
      return E_FAIL;
   }
   QueryVCInterface(pConfig, &VCInterfaceIds::configuration, &vcConfig);
   if (!HALDEN_CHECK_AS(vcConfig != nullptr, "*ppVCCfg")) {
      return E_FAIL;
   }

   PlatComPtr<IDispatch> pSettings;
   if (!HALDEN_CALL_OBJ(vcConfig->get_DebugSettings(&pSettings), pSettings)) {
      return E_FAIL;
   }
   QueryVCInterface(pSettings, &VCInterfaceIds::debugSettings, &vcSettings);
   if (!HALDEN_CHECK_AS(vcSettings != nullptr, "*ppVCDbgSettings")) {
      return E_FAIL;
   }
   *ppVCDbgSettings = vcSettings.Detach();
   *ppVCCfg = vcConfig.Detach();
   *ppVCProj = vcProject.Detach();
   return S_OK;
}

// Reads the debug command of the active configuration and resolves the macros in it, first through
// a file's configuration and then through the project's. The caller owns the returned string. It
// is null on failure, and E_FAIL also covers a command that evaluates to nothing.
HRESULT
GetDebugCommand(Project *project, BSTR *command)
{
   if (!HALDEN_CHECK(command)) {
      return E_FAIL;
   }
   *command = nullptr;
   PlatComPtr<VCDebugSettings> pDbgSettings;
   PlatComPtr<VCConfiguration> pCfg;
   PlatComPtr<VCProject> pVCProj;
   HRESULT hr = HALDEN_CALL(GetVCInterfaces(project, &pDbgSettings, &pCfg, &pVCProj));
   if (hr != S_OK) {
      return hr;
   }
   ScopedBstr current;
   if (HALDEN_CALL(pDbgSettings->get_Command(&current)) != S_OK) {
      return E_FAIL;
   }
   std::u16string commandText = current.Text();
   // An empty command is replaced by the target path macro, and the replacement is written into
   // the project's settings. Calling this function can therefore change the project, not just read
   // it.
   if (commandText.empty()) {
      ScopedBstr macro(STR_TARGET_PATH_MACRO);
      if (HALDEN_CALL(pDbgSettings->put_Command(macro)) != S_OK) {
         return E_FAIL;
      }
      commandText = STR_TARGET_PATH_MACRO;
   }
   ScopedBstr cmd(commandText);

   /* First way: the macros resolved through the project's first file. */
   PlatComPtr<IDispatch> pFiles;
   if (!HALDEN_CALL_OBJ(pVCProj->get_Files(&pFiles), pFiles)) {
      return E_FAIL;
   }
   PlatComPtr<VCCollection> pFileCollection;
   int filesGeneration = QueryVCInterface(pFiles, &VCInterfaceIds::collection, &pFileCollection);
   if (!HALDEN_CHECK(pFileCollection != nullptr)) {
      return E_FAIL;
   }
   int32_t count = 0;
   // A project without files, or one whose count can't be read, skips the first way and is not
   // treated as an error. Inside this branch, however, a missing object ends the whole call, and
   // the second way isn't tried.
   if (pFileCollection->get_Count(&count) == S_OK && count > 0) {
      // These collections count from 1, so this selects the first file.
      ScopedVariant first(static_cast<int32_t>(1));
      PlatComPtr<IDispatch> pItem;
      if (!HALDEN_CALL_OBJ(pFileCollection->Item(first.Get(), &pItem), pItem)) {
         return E_FAIL;
      }
      PlatComPtr<VCFile> pFile;
      QueryVCInterface(pItem, &VCInterfaceIds::file, &pFile);
      if (!HALDEN_CHECK(pFile != nullptr)) {
         return E_FAIL;
      }
      PlatComPtr<IDispatch> pFileCfgs;
      if (!HALDEN_CALL_OBJ(pFile->get_FileConfigurations(&pFileCfgs), pFileCfgs)) {
         return E_FAIL;
      }
      PlatComPtr<VCCollection> pFileCfgCollection;
      QueryVCInterface(pFileCfgs, &VCInterfaceIds::collection, &pFileCfgCollection);
      if (!HALDEN_CHECK(pFileCfgCollection != nullptr)) {
         return E_FAIL;
      }
      std::u16string key;
      if (GetActiveConfigKey(project, &key) != S_OK) {
         return E_FAIL;
      }
      ScopedVariant varKey(key);
      PlatComPtr<IDispatch> pFileCfgItem;
      if (!HALDEN_CALL_OBJ(pFileCfgCollection->Item(varKey.Get(), &pFileCfgItem), pFileCfgItem)) {
         return E_FAIL;
      }
      PlatComPtr<VCFileConfiguration> pFileCfg;
      QueryVCInterface(pFileCfgItem, &VCInterfaceIds::fileConfiguration, &pFileCfg);
      if (pFileCfg != nullptr) {
         ScopedBstr evaluated;
         // A failed or empty evaluation isn't reported, since the second way may still succeed.
         if (pFileCfg->Evaluate(cmd, &evaluated) == S_OK && !evaluated.Text().empty()) {
            *command = evaluated.Detach();
            return S_OK;
         }
      }
   }

   /* Second way: the configuration evaluates (not for files of the second generation). */
   if (filesGeneration != 1) {
      ScopedBstr evaluated;
      if (pCfg->Evaluate(cmd, &evaluated) == S_OK && !evaluated.Text().empty()) {
         *command = evaluated.Detach();
         return S_OK;
      }
   }
   return E_FAIL;
}

// A failing get_CodeModel is returned without a report, whereas a call that succeeds but gives no
// model is reported. *language is written only on S_OK.
HRESULT
GetProjectLanguage(Project *pProject, std::u16string *language)
{
   if (!HALDEN_CHECK(pProject)) {
      return E_FAIL;
   }
   PlatComPtr<CodeModel> pCodeModel;
   if (FAILED(pProject->get_CodeModel(&pCodeModel))) {
      return E_FAIL;
   }
   if (!HALDEN_CHECK(pCodeModel)) {
      return E_FAIL;
   }
   ScopedBstr bsLanguage;
   HRESULT hr = HALDEN_CALL(pCodeModel->get_Language(&bsLanguage));
   if (hr != S_OK) {
      // A success code other than S_OK becomes E_FAIL, so a caller testing with FAILED can't
      // mistake it for a language that was read.
      return FAILED(hr) ? hr : E_FAIL;
   }
   *language = bsLanguage.Text();
   return S_OK;
}

// Consumes the caller's reference to pProject on every path, including failure. A caller that
// needs the project afterwards must hold another reference.
bool
SetActiveCfgProperty(Project *pProject, const std::u16string &name, const std::u16string &value)
{
   PlatComPtr<Project> project;
   *&project = pProject;   /* the caller's reference, given back on return */
   PlatComPtr<Property> pProp;
   if (!HALDEN_CHECK(pProject) || !GetActiveCfgPropertyObject(pProject, name, &pProp)) {
      return false;
   }
   ScopedVariant val(value);
   return HALDEN_CALL_AS(pProp->put_Value(val.Get()), "pProp->put_Value(val)") == S_OK;
}

// Consumes the reference to pProject just as SetActiveCfgProperty does. A property whose value
// isn't text gives true with an empty string, so true means the property was read, not that it had
// text.
bool
GetActiveCfgProperty(Project *pProject, const std::u16string &name, std::u16string *value)
{
   PlatComPtr<Project> project;
   *&project = pProject;
   PlatComPtr<Property> pProp;
   if (!HALDEN_CHECK(pProject) || !HALDEN_CHECK(value) ||
       !GetActiveCfgPropertyObject(pProject, name, &pProp)) {
      return false;
   }
   ScopedVariant val;
   if (HALDEN_CALL(pProp->get_Value(&val)) != S_OK) {
      return false;
   }
   VARIANT &v = val.Get();
   *value = v.vt == VT_BSTR && v.bstrVal != nullptr ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal))
                                                    : u"";
   return true;
}

// Searches depth first for a project with this exact name that also has a code model. S_OK means
// only that the walk ended without an error: when nothing matches, *ppProject keeps its old value,
// so callers must look at the pointer. It must hold null or an owned reference on entry, because a
// match releases the old one.
HRESULT
FindProject(IEnumVARIANT *pEV, const std::u16string &name, Project **ppProject)
{
   if (!HALDEN_CHECK(pEV) || !HALDEN_CHECK(ppProject)) {
      return E_FAIL;
   }
   // Rewinding makes the search independent of earlier use, which GetStartupProject relies on when
   // FindNestedProject has already advanced the same enumerator.
   HRESULT hr = HALDEN_CALL(pEV->Reset());
   if (FAILED(hr)) {
      return hr;
   }
   for (;;) {
      ScopedVariant var;
      uint32_t fetched = 0;
      if (pEV->Next(1, &var, &fetched) != S_OK || fetched != 1) {
         return S_OK;
      }
      // element is borrowed from var and stays valid until var is cleared at the end of this pass.
      IDispatch *element = var.Get().vt == VT_DISPATCH ? var.Get().pdispVal : nullptr;
      if (!HALDEN_CHECK_AS(element != nullptr, "var.pdispVal")) {
         return E_FAIL;
      }
      PlatComPtr<Project> project;
      PlatComPtr<ProjectItem> item;
      if (SUCCEEDED(element->QueryInterface(IID_ProjectItem, reinterpret_cast<void **>(&item))) &&
          item != nullptr) {
         if (FAILED(HALDEN_CALL_AS(item->get_SubProject(&project),
                                   "pItem->get_SubProject(&pProject)"))) {
            return E_FAIL;
         }
      }
      // An item may stand for a nested project or be a project itself. An item without a
      // sub-project is also asked for the project interface, and if that yields nothing it is
      // skipped.
      if (project == nullptr) {
         element->QueryInterface(IID_Project, reinterpret_cast<void **>(&project));
      }
      if (project == nullptr) {
         continue;
      }
      ScopedBstr bsName;
      hr = HALDEN_CALL(project->get_Name(&bsName));
      if (FAILED(hr)) {
         return hr;
      }
      if (bsName.Text() == name) {
         PlatComPtr<CodeModel> pCodeModel;
         // A name match alone isn't enough: a folder in the solution can share a project's name
         // but has no code model. Such a match falls through, and its children are searched
         // instead.
         if (SUCCEEDED(project->get_CodeModel(&pCodeModel)) && pCodeModel != nullptr) {
            if (*ppProject != nullptr) {
               (*ppProject)->Release();
            }
            *ppProject = project.Detach();
            return S_OK;
         }
      }
      PlatComPtr<ProjectItems> pItems;
      if (!HALDEN_CALL_OBJ(project->get_ProjectItems(&pItems), pItems)) {
         return E_FAIL;
      }
      PlatComPtr<IUnknown> pUnk;
      hr = HALDEN_CALL(pItems->_NewEnum(&pUnk));
      if (FAILED(hr)) {
         return hr;
      }
      PlatComPtr<IEnumVARIANT> pSubEV;
      if (pUnk != nullptr) {
         pUnk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void **>(&pSubEV));
      }
      if (!HALDEN_CHECK_AS(pSubEV != nullptr, "pEV")) {
         return E_FAIL;
      }
      // The recursive call returns S_OK whether or not it found something, so a changed pointer is
      // the sign of a match that ends the outer loops too.
      Project *before = *ppProject;
      hr = HALDEN_CALL(FindProject(pSubEV, name, ppProject));
      if (FAILED(hr)) {
         return hr;
      }
      if (*ppProject != before) {
         return S_OK;
      }
   }
}

// Cuts the path where the program name starts and appends the monitor's relative path, so
// "C:\IDE\devenv.exe" gives "C:\IDE\" followed by that path. The search is case-sensitive. Without
// a match the relative path is returned alone, and an empty stored path gives an empty result.
std::u16string
GetDefaultMonitorPath(void)
{
   if (sIDEPath.empty()) {
      return {};
   }
   size_t pos = sIDEPath.find(HALDEN_IDE_PROGRAM);
   std::u16string folder = pos != std::u16string::npos ? sIDEPath.substr(0, pos) : u"";
   return folder + HALDEN_MONITOR_RELATIVE_PATH;
}

/* ---- Stored values, locale texts, shared-folder lists, Base64 ---- */

std::u16string
GetBindingScopeName(uint32_t localeId)
{
   // Only this exact locale id selects the Italian text; a regional variant with another id gets
   // the general one.
   return LoadResourceString(localeId == 1040 ? IDS_BINDING_SCOPE_ITALIAN : IDS_BINDING_SCOPE);
}

namespace {

/* One stored keyword of a property and the string resource that shows it. */
struct DisplayRow {
   const char16_t *stored;
   uint32_t displayId;
};

/*
 * The keyword properties' rows, in the order they are tried. A property
 * whose other values show as themselves has no fallback (0); else any
 * other stored value shows as fallbackId and any other text stores as
 * fallbackStored.
 */
struct DisplayTable {
   // A lookup compares both slots, so a table for a single property repeats its id rather than
   // leaving a slot with a value that could match something else.
   uint32_t ids[2];
   // Unused rows have a null stored text, and both conversion functions test for it before
   // comparing.
   DisplayRow rows[3];
   uint32_t fallbackId;
   const char16_t *fallbackStored;
};

const DisplayTable displayTables[] = {
   {{PROP_GUESTCOMMAND_REMOTE, PROP_GUESTCOMMAND_REPLAY},
    {{STR_GUESTCMD_GUESTPATH, 232}, {STR_GUESTCMD_SHARED, 233}, {nullptr, 0}}, 0, nullptr},
   {{PROP_START_MODE, PROP_START_MODE}, {{STR_YES, 144}, {nullptr, 0}, {nullptr, 0}}, 143, STR_NO},
   {{PROP_TERM_MODE_REMOTE, PROP_TERM_MODE_RECORD},
    {{STR_TERM_SHUTDOWN, 145}, {STR_TERM_REVERT, 147}, {STR_TERM_SUSPEND, 148}}, 146, STR_TERM_NOOP},
   {{PROP_INSTANCE_TO_DEBUG, PROP_INSTANCE_TO_DEBUG},
    {{STR_INSTANCE_COUNT, 534}, {STR_INSTANCE_PID, 535}, {STR_INSTANCE_ASK, 533}}, 0, nullptr},
   {{PROP_REMOTEREPLAY_FLAG, PROP_REMOTEREPLAY_FLAG},
    {{STR_REPLAY_REMOTE, 574}, {STR_REPLAY_LOCAL, 573}, {nullptr, 0}}, 0, nullptr},
};

// Accepts only the property ids listed above; any other id reaches NOT_IMPLEMENTED. A new keyword
// property therefore needs its table before either conversion function is called for it.
const DisplayTable &
DisplayTableOf(uint32_t id)
{
   for (const DisplayTable &table : displayTables) {
      if (table.ids[0] == id || table.ids[1] == id) {
         return table;
      }
   }
   NOT_IMPLEMENTED();
}

}  // namespace

// For PROP_START_MODE a stored STR_YES shows resource 144 and everything else shows 143. For a
// property without a fallback, such as PROP_INSTANCE_TO_DEBUG, unknown text is shown unchanged.
std::u16string
GetDisplayValue(uint32_t id, const std::u16string &stored)
{
   const DisplayTable &table = DisplayTableOf(id);
   for (const DisplayRow &row : table.rows) {
      if (row.stored != nullptr && stored == row.stored) {
         return LoadResourceString(row.displayId);
      }
   }
   return table.fallbackId != 0 ? LoadResourceString(table.fallbackId) : stored;
}

// Reverses GetDisplayValue by comparing with the loaded display strings, so the text must come
// from the same resource language. With a fallback the round trip isn't exact: an unknown start
// mode is shown as 143 and stored back as STR_NO.
std::u16string
GetStoredValue(uint32_t id, const std::u16string &display)
{
   const DisplayTable &table = DisplayTableOf(id);
   for (const DisplayRow &row : table.rows) {
      if (row.stored != nullptr && display == LoadResourceString(row.displayId)) {
         return row.stored;
      }
   }
   return table.fallbackStored != nullptr ? std::u16string(table.fallbackStored) : display;
}

// Checks a list of "name=folder" entries separated by semicolons and stops at the first bad one.
// *item receives the offending name or folder, possibly empty, and is left alone for a valid or
// malformed list.
int
ValidateSharedFolderList(const std::u16string &list, std::u16string *item)
{
   static const char16_t badCharacters[] = u"*?<>|\"=";
   std::u16string text = list;
   // Adding the final separator lets each entry be handled alike. An empty list becomes ";" and is
   // malformed, as it has no '='.
   if (text.empty() || text.back() != u';') {
      text += u';';
   }
   for (size_t pos = 0; pos < text.size();) {
      size_t equals = text.find(u'=', pos);
      size_t semicolon = text.find(u';', pos);
      // Each entry needs its '=' before its ';'. In "src=C:\src;" they stand at 3 and 10, giving
      // "src" and "C:\src". A doubled semicolon fails here, because the empty entry has no '=' of
      // its own.
      if (equals == std::u16string::npos || semicolon == std::u16string::npos || semicolon < equals) {
         return SHARED_FOLDERS_MALFORMED;
      }
      std::u16string name = text.substr(pos, equals - pos);
      std::u16string folder = text.substr(equals + 1, semicolon - equals - 1);
      if (name.empty() || name.find_first_of(badCharacters) != std::u16string::npos) {
         *item = name;
         return SHARED_FOLDERS_BAD_NAME;
      }
      // The first '=' ends the name, so a second one lands in the folder: "a=b=c" gives folder
      // "b=c", which is rejected since '=' is among the bad characters.
      if (folder.empty() || folder.find_first_of(badCharacters) != std::u16string::npos) {
         *item = folder;
         return SHARED_FOLDERS_BAD_FOLDER;
      }
      pos = semicolon + 1;
   }
   return SHARED_FOLDERS_VALID;
}

// Encodes in one run and then breaks the result into lines of 76 characters. The separator goes
// before every line but the first, so there is no trailing break: 100 characters become 76, a CR
// LF and 24, or 102 in all. A failed encoding gives an empty string, the same as empty input.
std::string
HaldenBase64_Encode(const uint8_t *data, size_t size)
{
   std::string plain(Base64_EncodedLength(size), '\0');
   size_t length = 0;
   if (!Base64_Encode(data, size, plain.data(), plain.size(), &length)) {
      return {};
   }
   plain.resize(length);
   std::string out;
   out.reserve(plain.size() + plain.size() / 38 + 2);
   for (size_t at = 0; at < plain.size(); at += 76) {
      if (at > 0) {
         out += "\r\n";
      }
      out.append(plain, at, 76);
   }
   return out;
}

std::vector<uint8_t>
HaldenBase64_Decode(const std::string &text)
{
   std::vector<uint8_t> out;
   uint32_t group = 0;
   int count = 0;
   for (unsigned char c : text) {
      int value = c >= 'A' && c <= 'Z'   ? c - 'A'
                  : c >= 'a' && c <= 'z' ? c - 'a' + 26
                  : c >= '0' && c <= '9' ? c - '0' + 52
                  : c == '+'             ? 62
                  : c == '/'             ? 63
                                         : -1;
      if (value < 0) {
         continue;   /* outside the alphabet: line breaks, blanks, padding */
      }
      // Each character adds 6 bits, so four of them make 24 bits, or three bytes.
      group = group << 6 | static_cast<uint32_t>(value);
      if (++count == 4) {
         out.push_back(static_cast<uint8_t>(group >> 16));
         out.push_back(static_cast<uint8_t>(group >> 8));
         out.push_back(static_cast<uint8_t>(group));
         group = 0;
         count = 0;
      }
   }
   // Two characters left over hold 12 bits, of which the top 8 are a byte; three hold 18 bits, or
   // two bytes. For "QUI=" the group is 66824, whose shifts by 10 and 2 give 65 and 66, the bytes
   // of "AB". A single leftover character has too few bits for a byte and is dropped.
   if (count == 2) {
      out.push_back(static_cast<uint8_t>(group >> 4));
   } else if (count == 3) {
      out.push_back(static_cast<uint8_t>(group >> 10));
      out.push_back(static_cast<uint8_t>(group >> 2));
   }
   return out;
}

/* ---- Project utilities ---- */

bool
HaldenEqualNoCase(const std::u16string &a, const std::u16string &b)
{
   if (a.size() != b.size()) {
      return false;
   }
   for (size_t i = 0; i < a.size(); i++) {
      // Folds only the ASCII letters, independent of the locale. Accented letters that differ in
      // case therefore compare as different.
      char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? a[i] + 32 : a[i];
      char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? b[i] + 32 : b[i];
      if (x != y) {
         return false;
      }
   }
   return true;
}

// The box is shown first and the line logged afterwards, so the log entry appears once the user
// has answered. The result is the button chosen.
int
ShowMessageAndLog(const std::u16string &text, const std::u16string &caption, void *owner,
                  uint32_t type)
{
   ActivateMainWindow();
   std::string utf8Text = PlatCom_BstrToUtf8(text.c_str());
   std::string utf8Caption = PlatCom_BstrToUtf8(caption.c_str());
   int answer = PlatMessageBox_Show(owner, utf8Text.c_str(), utf8Caption.c_str(), type);
   LogAndOutput(caption + u": " + text + u"\n");
   return answer;
}

int
ErrorBox(const std::u16string &text, const std::u16string &caption, void *owner)
{
   return ShowMessageAndLog(text, caption, owner, PLAT_MB_ICONERROR | PLAT_MB_TASKMODAL);
}

// Returns false when the dialog yields no file, and then leaves *path untouched. The dialog edits
// the local buffer in place, so that buffer supplies both the starting name and the answer.
bool
BrowseForFile(const char16_t *defaultExtension, const std::u16string &initialPath, const char16_t *filter,
              PlatHwnd owner, std::u16string *path, PlatOfnHookProc hook, intptr_t hookData)
{
   char16_t file[PLAT_MAX_PATH] = {};
   size_t cut = initialPath.find_last_of(u"\\/");
   // The initial path is used only if a separator stands neither first nor last, so "C:\" starts
   // with an empty name. The strict length test leaves at least one zero from the initialisation
   // as the terminator.
   if (cut != std::u16string::npos && cut > 0 && cut + 1 < initialPath.size() &&
       initialPath.size() < PLAT_MAX_PATH) {
      std::copy(initialPath.begin(), initialPath.end(), file);   /* a folder and a file name */
   }
   PlatOpenFileName ofn = {};
   ofn.hwndOwner = owner;
   ofn.lpstrFilter = filter;
   ofn.lpstrFile = file;
   ofn.nMaxFile = PLAT_MAX_PATH;
   ofn.Flags = OFN_HIDEREADONLY | (hook != nullptr ? OFN_ENABLEHOOK : 0);
   ofn.lpstrDefExt = defaultExtension;
   ofn.lpfnHook = reinterpret_cast<void *>(hook);
   ofn.lCustData = hookData;
   if (!PlatShell_GetOpenFileName(&ofn)) {
      return false;
   }
   *path = file;
   return true;
}

std::u16string
GetWindowTextString(PlatHwnd hwnd)
{
   intptr_t length = PlatWnd_Send(hwnd, WM_GETTEXTLENGTH, 0, 0);
   if (length <= 0) {
      return u"";
   }
   // One place more than the length, because WM_GETTEXT counts the terminator in the size it is
   // given.
   std::u16string text(static_cast<size_t>(length) + 1, u'\0');
   intptr_t copied = PlatWnd_Send(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<intptr_t>(text.data()));
   // The text may change between the two messages, so the count actually copied decides the
   // length, clamped to what was asked for.
   text.resize(static_cast<size_t>(std::clamp<intptr_t>(copied, 0, length)));
   return text;
}

std::u16string
GetComboItemText(PlatHwnd combo, intptr_t index)
{
   intptr_t length = PlatWnd_Send(combo, CB_GETLBTEXTLEN, static_cast<uintptr_t>(index), 0);
   // An invalid index makes the length message return CB_ERR, which is negative. A length of 0 is
   // a valid empty item and continues.
   if (length < 0) {
      return u"";
   }
   std::u16string text(static_cast<size_t>(length) + 1, u'\0');
   PlatWnd_Send(combo, CB_GETLBTEXT, static_cast<uintptr_t>(index), reinterpret_cast<intptr_t>(text.data()));
   text.resize(static_cast<size_t>(length));
   return text;
}

// S_OK means the language was read, and *supported then tells whether it is on the list. An
// unlisted language is thus no error. On failure *supported isn't written.
HRESULT
IsSupportedProjectLanguage(Project *pProject, bool *supported)
{
   static const char16_t *const languages[] = {
      u"{B5E9BD32-6D3E-4B5D-925E-8A43B79820B4}",   /* C++ */
      u"{B5E9BD36-6D3E-4B5D-925E-8A43B79820B4}",   /* managed C++ */
      u"{B5E9BD34-6D3E-4B5D-925E-8A43B79820B4}",   /* C# */
      u"{B5E9BD33-6D3E-4B5D-925E-8A43B79820B4}",   /* Visual Basic */
   };
   if (!HALDEN_CHECK(pProject)) {
      return E_FAIL;
   }
   std::u16string language;
   if (GetProjectLanguage(pProject, &language) != S_OK) {
      return E_FAIL;
   }
   if (!HALDEN_CHECK_AS(!language.empty(), "!language.IsEmpty()")) {
      return E_FAIL;
   }
   *supported = false;
   for (const char16_t *known : languages) {
      *supported = *supported || language == known;
   }
   return S_OK;
}

namespace {

/* The text after the last backslash (all of it without one), cut before its last dot. */
std::u16string
ProjectNameOfPath(const std::u16string &path)
{
   // Only the last dot is cut, so "Tools\my.app.vcproj" gives "my.app".
   size_t slash = path.rfind(u'\\');
   std::u16string name = slash != std::u16string::npos ? path.substr(slash + 1) : path;
   size_t dot = name.rfind(u'.');
   return dot != std::u16string::npos ? name.substr(0, dot) : name;
}

/* The project an enumerated item stands for: itself, or a project item's sub-project. */
HRESULT
ItemProject(IDispatch *element, Project **pProj)
{
   *pProj = nullptr;
   PlatComPtr<ProjectItem> pProjItem;
   // An item that answers as a project item is judged by its sub-project alone. Without one the
   // result is E_FAIL, where FindProject would ask for the project interface and otherwise skip
   // the item.
   if (element != nullptr &&
       SUCCEEDED(element->QueryInterface(IID_ProjectItem, reinterpret_cast<void **>(&pProjItem))) &&
       pProjItem != nullptr) {
      HRESULT hr = HALDEN_CALL(pProjItem->get_SubProject(pProj));
      if (FAILED(hr)) {
         return hr;
      }
   } else if (element != nullptr) {
      element->QueryInterface(IID_Project, reinterpret_cast<void **>(pProj));
   }
   return HALDEN_CHECK_AS(*pProj != nullptr, "pProj") ? S_OK : E_FAIL;
}

}  // namespace

// Follows a name such as "app (Tools\app)" level by level: the part in parentheses gives "Tools"
// and "app", and each match supplies the enumerator for the next. *ppProject is overwritten
// without a release, so it must be empty on entry, which GetStartupProject checks. S_FALSE means
// that no level matched.
HRESULT
FindNestedProject(IEnumVARIANT *pEnumerator, const std::u16string &name, Project **ppProject)
{
   if (!HALDEN_CHECK(pEnumerator) || !HALDEN_CHECK(ppProject)) {
      return E_FAIL;
   }
   HRESULT hr = HALDEN_CALL(pEnumerator->Reset());
   if (FAILED(hr)) {
      return hr;
   }
   std::vector<std::u16string> path;
   size_t open = name.rfind(u'(');
   std::u16string current;
   // Without a parenthesis open is npos, and adding 1 wraps to 0, so the whole name is split.
   // Empty parts are dropped.
   for (size_t i = open + 1; i < name.size(); i++) {
      if (name[i] == u'\\' || name[i] == u')') {
         if (!current.empty()) {
            path.push_back(current);
         }
         current.clear();
      } else {
         current += name[i];
      }
   }
   if (!current.empty()) {
      path.push_back(current);
   }

   PlatComPtr<IEnumVARIANT> walk(pEnumerator);
   PlatComPtr<Project> found;
   for (size_t level = 0; level < path.size(); level++) {
      for (;;) {
         ScopedVariant var;
         uint32_t fetched = 0;
         if (walk->Next(1, &var, &fetched) != S_OK || fetched != 1) {
            break;   /* no match: the next name is tried on the exhausted walk */
         }
         PlatComPtr<Project> pProj;
         if (ItemProject(var.Get().vt == VT_DISPATCH ? var.Get().pdispVal : nullptr, &pProj) != S_OK) {
            return E_FAIL;
         }
         ScopedBstr projName;
         hr = HALDEN_CALL(pProj->get_Name(&projName));
         if (FAILED(hr)) {
            return hr;
         }
         if (projName.Text() != path[level]) {
            continue;
         }
         found = pProj.Get();
         if (level + 1 < path.size()) {
            PlatComPtr<ProjectItems> pProjItems;
            PlatComPtr<IUnknown> pUnknown;
            PlatComPtr<IEnumVARIANT> next;
            if (!HALDEN_CALL_OBJ(pProj->get_ProjectItems(&pProjItems), pProjItems) ||
                !HALDEN_CALL_OBJ(pProjItems->_NewEnum(&pUnknown), pUnknown) ||
                !HALDEN_CALL_OBJ_AS(pUnknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void **>(&next)),
                                    next, "pUnknown->QueryInterface(__uuidof(IEnumVARIANT), (void**)&pEnumerator)")) {
               return E_FAIL;
            }
            walk = next.Get();
         }
         break;
      }
   }
   if (found == nullptr) {
      return S_FALSE;
   }
   *ppProject = found.Detach();
   return S_OK;
}

// Reads the startup project's name from the solution's properties and looks it up in the project
// list. *ppProject must be null on entry. S_OK can still leave it null, because FindProject
// reports a finished search the same way, so callers test the pointer as well.
HRESULT
GetStartupProject(Project **ppProject)
{
   PlatComPtr<_DTE> pDTE;
   *&pDTE = GetDTE();
   if (!HALDEN_CHECK(pDTE) || !HALDEN_CHECK(ppProject) ||
       !HALDEN_CHECK_AS(*ppProject == nullptr, "!pProject")) {
      return E_FAIL;
   }
   PlatComPtr<Solution> pSol;
   PlatComPtr<Properties> pSolProps;
   PlatComPtr<Property> pProp;
   ScopedVariant varName(std::u16string(u"StartupProject"));
   ScopedVariant varProjName;
   if (!HALDEN_CALL_OBJ(pDTE->get_Solution(&pSol), pSol) ||
       !HALDEN_CALL_OBJ(pSol->get_Properties(&pSolProps), pSolProps) ||
       !HALDEN_CALL_OBJ_AS(pSolProps->Item(varName.Get(), &pProp), pProp,
                           "pSolProps->Item(varName, &pProp)") ||
       HALDEN_CALL(pProp->get_Value(&varProjName)) != S_OK) {
      return E_FAIL;
   }
   VARIANT &value = varProjName.Get();
   std::u16string name = value.vt == VT_BSTR && value.bstrVal != nullptr
                            ? std::u16string(value.bstrVal, SysStringLen(value.bstrVal))
                            : u"";
   // This text stands in the property when several projects start together. The first entry of the
   // startup list is then used, and its path is reduced to a bare name, since the searches compare
   // names.
   if (HaldenEqualNoCase(name, u"<Multiple Projects>")) {
      PlatComPtr<SolutionBuild> pSolutionBuild;
      ScopedVariant pProjects;
      if (!HALDEN_CALL_OBJ(pDTE->get_Solution(&pSol), pSol) ||
          !HALDEN_CALL_OBJ(pSol->get_SolutionBuild(&pSolutionBuild), pSolutionBuild) ||
          HALDEN_CALL(pSolutionBuild->get_StartupProjects(&pProjects)) != S_OK) {
         return E_FAIL;
      }
      VARIANT &list = pProjects.Get();
      ScopedVariant first;
      int32_t index = 0;
      if (!HALDEN_CHECK_AS(list.vt == (VT_ARRAY | VT_VARIANT) &&
                              SafeArrayGetElement(list.parray, &index, &first) == S_OK &&
                              first.Get().vt == VT_BSTR,
                           "pProjects")) {
         return E_FAIL;
      }
      name = ProjectNameOfPath(std::u16string(first.Get().bstrVal, SysStringLen(first.Get().bstrVal)));
   }
   PlatComPtr<Projects> pProjs;
   PlatComPtr<IUnknown> pUnknown;
   if (!HALDEN_CALL_OBJ(pSol->get_Projects(&pProjs), pProjs) ||
       !HALDEN_CALL_OBJ(pProjs->_NewEnum(&pUnknown), pUnknown)) {
      return E_FAIL;
   }
   PlatComPtr<IEnumVARIANT> pEnumerator;
   pUnknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void **>(&pEnumerator));
   if (!HALDEN_CHECK(pEnumerator)) {
      return E_FAIL;
   }
   // A name with parentheses may describe a nested path, so that search goes first. If it doesn't
   // succeed, the plain search below runs with the full name, as parentheses can also be part of a
   // project's own name.
   if (name.find(u'(') != std::u16string::npos && name.find(u')') != std::u16string::npos &&
       FindNestedProject(pEnumerator, name, ppProject) == S_OK) {
      return S_OK;
   }
   return FindProject(pEnumerator, name, ppProject) == S_OK ? S_OK : E_FAIL;
}

namespace {

/* The text after the last backslash when it stands at index 1 or later. */
bool
FileNameAfterBackslash(const std::u16string &path, std::u16string *fileName)
{
   size_t slash = path.rfind(u'\\');
   if (slash == std::u16string::npos || slash < 1) {
      return false;
   }
   *fileName = path.substr(slash + 1);
   return true;
}

}  // namespace

// With a null pProject the startup project is used. *fullPath is set on success, but *fileName
// changes only if the path has a backslash at index 1 or later, so callers should initialise it.
HRESULT
GetPrimaryOutput(Project *pProject, std::u16string *fullPath, std::u16string *fileName)
{
   PlatComPtr<Project> project(pProject);
   if (project == nullptr) {
      if (!HALDEN_CHECK_AS(GetStartupProject(&project) == S_OK && project != nullptr,
                           "GetStartupProject(pProject)")) {
         return E_FAIL;
      }
   }
   PlatComPtr<VCDebugSettings> pDbgSettings;
   PlatComPtr<VCConfiguration> pVCCfg;
   PlatComPtr<VCProject> pVCProj;
   if (GetVCInterfaces(project, &pDbgSettings, &pVCCfg, &pVCProj) != S_OK) {
      return E_FAIL;
   }
   ScopedBstr bstrPrimaryOutput;
   if (HALDEN_CALL(pVCCfg->get_PrimaryOutput(&bstrPrimaryOutput)) != S_OK) {
      return E_FAIL;
   }
   *fullPath = bstrPrimaryOutput.Text();
   FileNameAfterBackslash(*fullPath, fileName);
   return S_OK;
}

// Derives the path from the startup project's debug command, with its macros resolved, rather than
// from the build output that GetPrimaryOutput reads. Both outputs are written only on success.
HRESULT
GetStartupExecutable(std::u16string *fullPath, std::u16string *fileName)
{
   PlatComPtr<Project> project;
   if (GetStartupProject(&project) != S_OK || project == nullptr) {
      return E_FAIL;
   }
   ScopedBstr command;
   if (GetDebugCommand(project, &command) != S_OK || command.Text().empty()) {
      return E_FAIL;
   }
   std::u16string path = command.Text();
   // The size test keeps the subtraction from wrapping for short paths. A path whose last four
   // characters don't match the extension, ignoring ASCII case, gets it appended.
   if (path.size() < 4 || !HaldenEqualNoCase(path.substr(path.size() - 4), STR_EXE_EXTENSION)) {
      path += STR_EXE_EXTENSION;
   }
   // A command without a usable backslash is already a bare file name, so it serves as both
   // results.
   if (!FileNameAfterBackslash(path, fileName)) {
      *fileName = path;
   }
   *fullPath = path;
   return S_OK;
}
