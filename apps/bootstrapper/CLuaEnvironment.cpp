/*
 * CLuaEnvironment.cpp --
 *
 *    The installer's Lua state: script runs, the status-to-fatal-error
 *    table, the stack and call-trace dumps, and the bridge that carries a
 *    CFatalException across the interpreter's C frames (CLuaEnvironment.h).
 */
#include "bootstrapper/CLuaEnvironment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lua.hpp>

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "platform/platCodePage.h"
#include "platform/platError.h"

namespace {

// Runs Lua script files and text and turns what goes wrong into a CFatalException. RunChunk loads
// a chunk, calls it under LuaPanicHandler, and then throws the pending fatal error if there is
// one, else the error CheckLuaRuntimeReturnValue picks for the status. LuaGuardCall and the
// message handler put pending errors into a map keyed by Lua universe, and RunChunk or LuaAtPanic
// takes them out. The map and the call trace belong to the process and have a mutex each, since
// neither is tied to one CLuaEnvironment object.
const CString kTildeLine(80, u'~');
const CString kDashLine(80, u'-');

// Forty pairs of two characters make a line of 80, the same width as kTildeLine and kDashLine.
CString
AlarmLine()
{
   CString line;
   for (int i = 0; i < 40; i++) {
      line += u"~!";
   }
   return line;
}

/* The error value that stands for a pending fatal error. */
char kFatalSentinel;

bool
IsSentinel(lua_State *state, int index)
{
   // The address alone identifies the sentinel; the char's value is never read. A script has no
   // way to build a light userdata, so no error value of its own can match.
   return lua_type(state, index) == LUA_TLIGHTUSERDATA &&
          lua_touserdata(state, index) == &kFatalSentinel;
}

/*
 * Pending fatal errors, one per Lua universe: the registry table is shared
 * by a state and all its coroutines, so its address is the key.
 */
std::mutex gPendingLock;
std::map<const void *, CFatalException> *gPending;

const void *
UniverseOf(lua_State *state)
{
   return lua_topointer(state, LUA_REGISTRYINDEX);
}

void
DropPending(lua_State *state)
{
   // Needs a state that is still open, because the key is read from its registry. Erasing a key
   // that is not there does nothing.
   std::lock_guard<std::mutex> hold(gPendingLock);
   if (gPending != nullptr) {
      gPending->erase(UniverseOf(state));
   }
}

/* The call trace, for the process. */
std::mutex gTraceLock;
std::vector<CString> *gTrace;

// The caller must hold gTraceLock: the first call creates the vector, and the reference handed out
// is used after the return.
std::vector<CString> &
Trace()
{
   if (gTrace == nullptr) {
      gTrace = new std::vector<CString>;
   }
   return *gTrace;
}

CString
DisplayName(const CString &code)
{
   return code.substr(0, 24) + u"...";
}

/*
 * The replacements of pcall, xpcall and coroutine.resume: the original is
 * upvalue 1; after it returns, a pending fatal error is raised again.
 * Plain C in effect: no C++ object lives when lua_error may jump.
 */
int
ReRaisingCall(lua_State *state)
{
   int arguments = lua_gettop(state);
   // Puts the original function below its arguments, as lua_call expects. For pcall(f, 2) the
   // stack goes from f, 2 to pcall, f, 2 with arguments = 2; the call consumes all three, so what
   // lua_gettop counts afterwards is exactly the results.
   lua_pushvalue(state, lua_upvalueindex(1));
   lua_insert(state, 1);
   lua_call(state, arguments, LUA_MULTRET);
   // The original has already turned the error into an ordinary false result here. The entry in
   // the pending map survives that, even when an xpcall handler swapped the sentinel for another
   // value, so the map is asked and not the results.
   if (LuaHasPendingFatal(state)) {
      return LuaRaisePending(state);
   }
   return lua_gettop(state);
}

void
Replace(lua_State *state, const char *table, const char *name)
{
   if (table != nullptr) {
      lua_getglobal(state, table);
   } else {
      // Pushes a copy of the globals table so that both branches leave one value at -1 and the
      // single pop at the end balances either.
      lua_pushvalue(state, LUA_GLOBALSINDEX);
   }
   if (lua_istable(state, -1)) {
      lua_getfield(state, -1, name);
      // The closure takes the original function off the stack as its upvalue 1, which is where
      // ReRaisingCall looks for it.
      lua_pushcclosure(state, ReRaisingCall, 1);
      lua_setfield(state, -2, name);
   }
   lua_pop(state, 1);
}

/* Writes the handler's report and makes fatal error 49 pending. */
void
ReportError(lua_State *state)
{
   CLog *log = GetLog();
   log->LogText(0, AlarmLine());
   log->Log(1, u"CLuaEnvironment::LuaPanicHandler: Encountered a lua runtime error, entering "
               u"error handler");
   DumpStack(state);
   CallStackHook(nullptr, nullptr);
   // Reads the error value from the top of the stack, so the calls before it must leave the stack
   // as they found it. A value that is neither string nor number, as from error({}), gives the
   // default text. The wrapper does not own the state, so its destructor leaves it open.
   CString message = CLuaEnvironment(state).GetErrorMessage(u"Really Unknown Error");
   log->Log(1, u"CLuaEnvironment::LuaPanicHandler: Lua Error Message: '%s'", message.c_str());
   log->Log(1, u"CLuaEnvironment::LuaPanicHandler: Leaving error handler, throwing exception.");
   log->LogText(0, AlarmLine());
   LuaSetPendingFatal(state, CFatalException(49, message, PlatError_GetLast()));
}

void TraceEvent(lua_State *state, lua_Debug *record);

}  // namespace

int
LuaAtPanic(lua_State *state)
{
   int id = 49;
   try {
      if (!IsSentinel(state, -1)) {
         ReportError(state);
      }
      // When the error on top is the sentinel, a guarded function has already stored its own
      // error, and the process ends with that id instead of 49.
      CFatalException error;
      if (LuaTakePendingFatal(state, error)) {
         id = error.GetErrorId();
      }
      // std::_Exit runs no destructors and promises no flush of stdio streams, so the log is
      // closed explicitly first.
      GetLog()->CloseFile();
   } catch (...) {
   }
   // Leaves the process from here because Lua 5.1 calls exit(EXIT_FAILURE) when a panic function
   // returns, which would lose the id.
   std::_Exit(id);
}

/* The bridge */

bool
LuaHasPendingFatal(lua_State *state)
{
   std::lock_guard<std::mutex> hold(gPendingLock);
   return gPending != nullptr && gPending->count(UniverseOf(state)) != 0;
}

bool
LuaTakePendingFatal(lua_State *state, CFatalException &error)
{
   std::lock_guard<std::mutex> hold(gPendingLock);
   if (gPending == nullptr) {
      return false;
   }
   auto found = gPending->find(UniverseOf(state));
   if (found == gPending->end()) {
      return false;
   }
   // Copied out before the erase, which destroys the stored object that found refers to.
   error = found->second;
   gPending->erase(found);
   return true;
}

void
LuaSetPendingFatal(lua_State *state, const CFatalException &error)
{
   std::lock_guard<std::mutex> hold(gPendingLock);
   if (gPending == nullptr) {
      gPending = new std::map<const void *, CFatalException>;
   }
   // emplace does not overwrite an existing entry, so a follow-up failure cannot hide the error
   // that came first.
   gPending->emplace(UniverseOf(state), error);
}

bool
LuaGuardCall(lua_State *state, int (*function)(lua_State *), int &results)
{
   // The try block ends before any Lua error is raised: lua_error leaves by longjmp, which would
   // skip the destructors of the exception and of the locals. On false, results is left untouched.
   try {
      if (state == nullptr) {
         throw CFatalException(49, CString(u"Invalid Environment"), PlatError_GetLast());
      }
      results = function(state);
      return true;
   } catch (const CFatalException &e) {
      LuaSetPendingFatal(state, e);
   } catch (const std::bad_alloc &) {
      LuaSetPendingFatal(state, CFatalException(8, PlatError_GetLast()));
   } catch (...) {
      LuaSetPendingFatal(state, CFatalException(1, PlatError_GetLast()));
   }
   return false;
}

int
LuaRaisePending(lua_State *state)
{
   // Pushing a light userdata allocates nothing, so this step works even when the pending error is
   // the out-of-memory one.
   lua_pushlightuserdata(state, &kFatalSentinel);
   return lua_error(state);
}

/* CLuaEnvironment */

CLuaEnvironment::CLuaEnvironment() : owns_(1), state_(luaL_newstate())
{
   if (state_ == nullptr) {
      throw CFatalException(49, CString(u"Invalid Environment"), PlatError_GetLast());
   }
   luaL_openlibs(state_);
   lua_atpanic(state_, LuaAtPanic);
   // Must follow luaL_openlibs, which installs the functions being wrapped. coroutine.wrap needs
   // no replacement, as it passes an error of its coroutine on to the caller by itself.
   Replace(state_, nullptr, "pcall");
   Replace(state_, nullptr, "xpcall");
   Replace(state_, "coroutine", "resume");
   GetAppContext()->luaState = state_;
}

CLuaEnvironment::CLuaEnvironment(lua_State *state) : owns_(state == nullptr), state_(state) {}

CLuaEnvironment::~CLuaEnvironment()
{
   if (owns_ != 0 && state_ != nullptr) {
      // Before lua_close, since the key is the address of the registry table: it can't be read
      // from a closed state, and a later state could get the same address and inherit the stale
      // error.
      DropPending(state_);
      CAppContext *context = GetAppContext();
      // Another environment may have registered its state since; the context is cleared only when
      // it still points to this one.
      if (context->luaState == state_) {
         context->luaState = nullptr;
      }
      lua_close(state_);
   }
}

lua_State *
CLuaEnvironment::Check() const
{
   if (state_ == nullptr) {
      throw CFatalException(49, CString(u"Invalid Environment"), PlatError_GetLast());
   }
   return state_;
}

bool
CLuaEnvironment::ReadScriptFile(const CString &path, CString &text)
{
   int fd = open(CPath::ToHost(path).c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   std::string bytes;
   char buffer[65536];
   ssize_t got;
   // Opening a directory for reading succeeds and the failure shows up here, as read returning -1.
   // A negative result after some data also makes the whole file unreadable, so a script is never
   // run in part.
   while ((got = read(fd, buffer, sizeof buffer)) > 0) {
      bytes.append(buffer, static_cast<size_t>(got));
   }
   close(fd);
   if (got < 0) {
      return false;
   }
   text.clear();
   // An empty file is a valid script. It has to return before the conversion, where a length of 0
   // counts as failure.
   if (bytes.empty()) {
      return true;
   }
   // The first call has no output buffer and gives the length in UTF-16 units; the second fills
   // the text resized to it.
   int units = PlatCodePage_MultiByteToWideChar(PLAT_CP_ACP, 0, bytes.data(),
                                                static_cast<int>(bytes.size()), nullptr, 0);
   if (units <= 0) {
      return false;
   }
   text.resize(static_cast<size_t>(units));
   PlatCodePage_MultiByteToWideChar(PLAT_CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                                    text.data(), units);
   return true;
}

int
CLuaEnvironment::LoadFile(const CString &path)
{
   lua_State *state = Check();
   CString text;
   if (!ReadScriptFile(path, text)) {
      // Nothing is pushed in this case, whereas luaL_loadstring leaves either the chunk or an
      // error message on the stack.
      return LUA_ERRFILE;
   }
   return luaL_loadstring(state, CStr::ToUtf8(text).c_str());
}

int
CLuaEnvironment::LoadString(const CString &code)
{
   return luaL_loadstring(Check(), CStr::ToUtf8(code).c_str());
}

CString
CLuaEnvironment::GetErrorMessage(const CString &defaultText)
{
   lua_State *state = Check();
   // lua_isstring also accepts numbers, and lua_tolstring then turns the stack slot itself into a
   // string. The value is read but not popped.
   if (lua_gettop(state) > 0 && lua_isstring(state, -1)) {
      size_t length = 0;
      const char *text = lua_tolstring(state, -1, &length);
      return CStr::FromUtf8(std::string_view(text, length));
   }
   return defaultText;
}

void
CLuaEnvironment::CheckLuaRuntimeReturnValue(int status, const CString &name)
{
   Check();
   CLog *log = GetLog();
   switch (status) {
   case LUA_ERRRUN: {
      CString message = GetErrorMessage(u"Unknown Runtime Error");
      log->Log(1, u"CLuaEnvironment::CheckLuaRuntimeReturnValue: script failed due to a "
                  u"runtime error, '%s'", message.c_str());
      throw CFatalException(49, message, PlatError_GetLast());
   }
   case LUA_ERRSYNTAX: {
      log->Log(1, u"CLuaEnvironment::CheckLuaRuntimeReturnValue: failed to parse '%s' due to "
                  u"syntax errors", name.c_str());
      // The parser's message is still on top here, so the dump shows it and GetErrorMessage can
      // read it afterwards.
      DumpStack(state_);
      CString message = GetErrorMessage(u"Syntax Error");
      log->Log(1, u"CLuaEnvironment::CheckLuaRuntimeReturnValue: lua error message '%s'",
               message.c_str());
      throw CFatalException(49, message, PlatError_GetLast());
   }
   // Lua 5.1 does not call the message handler for a memory error, so nothing is pending and the
   // status is the one sign of it.
   case LUA_ERRMEM:
      log->Log(1, u"CLuaEnvironment::CheckLuaRuntimeReturnValue: failed to compile/execute "
                  u"'%s' due to a memory allocation error", name.c_str());
      throw CFatalException(8, PlatError_GetLast());
   case LUA_ERRERR:
      log->Log(1, u"CLuaEnvironment::CheckLuaRuntimeReturnValue: script & error handler "
                  u"failed due to an unknown reason");
      throw CFatalException(49, CString(u"Runtime error"), PlatError_GetLast());
   case LUA_ERRFILE:
      log->Log(1, u"CLuaEnvironment::CheckLuaRuntimeReturnValue: failed to open the lua "
                  u"script file @ '%s'", name.c_str());
      throw CFatalException(3, name, PlatError_GetLast());
   default:
      return;
   }
}

void
CLuaEnvironment::ExecuteFile(const CString &path)
{
   Check();
   // Checked before RunChunk so that a missing file leaves no "Executing" line in the log. A path
   // that exists but can't be read gets past this and ends as LUA_ERRFILE, also fatal error 3.
   if (!CPath::Exists(path)) {
      throw CFatalException(3, path, PlatError_GetLast());
   }
   RunChunk(u"ExecuteFile", path, [&] { return LoadFile(path); });
}

void
CLuaEnvironment::ExecuteString(const CString &code)
{
   Check();
   RunChunk(u"ExecuteString", DisplayName(code), [&] { return LoadString(code); });
}

/*
 * Loads a chunk and runs it under LuaPanicHandler; a fatal error pending
 * when the call returns wins over the status. On failure the stack is cut
 * back to where it was, so the state serves on (a rollback uses it).
 */
void
CLuaEnvironment::RunChunk(const char16_t *method, const CString &name,
                          const std::function<int()> &load)
{
   lua_State *state = Check();
   CLog *log = GetLog();
   log->LogText(3, kTildeLine);
   log->Log(3, u"CLuaEnvironment::%s: Executing the lua script from %s", method, name.c_str());
   // The handler has to lie below the chunk for lua_pcall. On an empty stack it gets index 1 and
   // the chunk index 2; cutting back to handler - 1 = 0 then removes the handler and any error
   // message. After a success the handler and the script's results stay on the stack.
   lua_pushcfunction(state, LuaPanicHandler);
   int handler = lua_gettop(state);
   try {
      CheckLuaRuntimeReturnValue(load(), name);
      int status = lua_pcall(state, 0, LUA_MULTRET, handler);
      CFatalException pending;
      // Taken before the status is looked at: with the sentinel as error value the status is
      // LUA_ERRRUN and there is no text, so the check below would report a plain 49 and lose the
      // id and payload.
      if (LuaTakePendingFatal(state, pending)) {
         throw pending;
      }
      CheckLuaRuntimeReturnValue(status, name);
   } catch (...) {
      lua_settop(state, handler - 1);
      throw;
   }
   log->Log(3, u"CLuaEnvironment::%s: Completed running script %s", method, name.c_str());
   log->LogText(3, kTildeLine);
}

CLuaValue
CLuaEnvironment::GetArgument(int i)
{
   return CLuaValue(Check(), i);
}

void
CLuaEnvironment::RegisterFunction(const CString &name, int (*function)(lua_State *))
{
   lua_State *state = Check();
   lua_pushcclosure(state, function, 0);
   LuaProtectedSet(state, LUA_GLOBALSINDEX, CStr::ToUtf8(name));
}

CLuaValue
CLuaEnvironment::GetGlobal(const CString &name)
{
   lua_State *state = Check();
   // The value stays on the stack after the return, and popping it is up to the caller.
   LuaProtectedGet(state, LUA_GLOBALSINDEX, CStr::ToUtf8(name));
   return CLuaValue(state, -1);
}

void
CLuaEnvironment::SetGlobal(const CString &name)
{
   LuaProtectedSet(Check(), LUA_GLOBALSINDEX, CStr::ToUtf8(name));
}

CLuaValue
CLuaEnvironment::GetRegistryField(const CString &name)
{
   lua_State *state = Check();
   LuaProtectedGet(state, LUA_REGISTRYINDEX, CStr::ToUtf8(name));
   return CLuaValue(state, -1);
}

void
CLuaEnvironment::SetRegistryField(const CString &name)
{
   LuaProtectedSet(Check(), LUA_REGISTRYINDEX, CStr::ToUtf8(name));
}

CLuaTable
CLuaEnvironment::NewTable()
{
   lua_State *state = Check();
   lua_createtable(state, 0, 0);
   return CLuaTable(state, -1);
}

void
CLuaEnvironment::PushWideString(const CString &text)
{
   LuaPushWideString(Check(), text);
}

void
CLuaEnvironment::PushString(const std::string &utf8)
{
   // The explicit length keeps zero bytes inside the text.
   lua_pushlstring(Check(), utf8.data(), utf8.size());
}

/* The dumps and the hook */

void
DumpStack(lua_State *state)
{
   if (state == nullptr) {
      throw CFatalException(49, CString(u"Invalid Environment"), PlatError_GetLast());
   }
   CLog *log = GetLog();
   int top = lua_gettop(state);
   log->LogText(0, kTildeLine);
   log->LogText(0, u"  Dumping Current Stack");
   log->LogText(0, CStr::Format(u"     Stack Size: %d", top));
   log->LogText(0, kDashLine);
   for (int i = top; i >= 1; i--) {
      int type = lua_type(state, i);
      CString line = CStr::Format(u"  [%d] type %S(%d)", i, lua_typename(state, type), type);
      if (type == LUA_TBOOLEAN) {
         line += lua_toboolean(state, i) ? u", value: true" : u", value: false";
      } else if (type == LUA_TNUMBER) {
         line += CStr::Format(u", value: %f", lua_tonumber(state, i));
      } else if (type == LUA_TSTRING) {
         size_t length = 0;
         const char *text = lua_tolstring(state, i, &length);
         line += u", value: " + CStr::FromUtf8(std::string_view(text, length));
      }
      log->LogText(0, line);
   }
   log->LogText(0, kTildeLine);
}

int
LuaPanicHandler(lua_State *state)
{
   // The sentinel goes through unlogged, since its fatal error is already pending. Any other value
   // is reported and replaced, so that outer handlers recognise the error as dealt with.
   if (!IsSentinel(state, -1)) {
      try {
         ReportError(state);
      } catch (const CFatalException &e) {
         LuaSetPendingFatal(state, e);
      } catch (...) {
         LuaSetPendingFatal(state, CFatalException(49, CString(u"Really Unknown Error"), 0));
      }
      lua_pushlightuserdata(state, &kFatalSentinel);
   }
   return 1;
}

void
CallStackHook(lua_State *state, lua_Debug *record)
{
   /* Called from the interpreter's C frames: nothing may leave it. */
   try {
      TraceEvent(state, record);
   } catch (...) {
   }
}

std::vector<CString>
GetCallTrace()
{
   std::lock_guard<std::mutex> hold(gTraceLock);
   // The copy is made while the lock is still held, so the caller gets a snapshot that later calls
   // and returns don't change.
   return Trace();
}

namespace {

void
TraceEvent(lua_State *state, lua_Debug *record)
{
   std::lock_guard<std::mutex> hold(gTraceLock);
   std::vector<CString> &trace = Trace();
   // The dump form, used by ReportError; record is null as well and must not be touched.
   if (state == nullptr) {
      CLog *log = GetLog();
      log->LogText(0, AlarmLine());
      log->LogText(0, u" Dumping Call Stack");
      log->LogText(0, kDashLine);
      for (const CString &entry : trace) {
         log->LogText(0, u"   " + entry);
      }
      log->LogText(0, AlarmLine());
      return;
   }
   if (record->event == LUA_HOOKCALL) {
      if (lua_getinfo(state, "Sln", record) == 0) {
         return;
      }
      // An entry reads like "c (global)", a tab, then "{source:1}", where the number is the line
      // on which the function is defined. Lua gives no name for a chunk called from the host,
      // hence the placeholder.
      trace.push_back(CStr::Format(u"%S (%S)\t{%S:%d}",
                                   record->name != nullptr ? record->name : "[UNKNOWN]",
                                   record->namewhat != nullptr ? record->namewhat : "",
                                   record->short_src, record->linedefined));
   } else if (record->event == LUA_HOOKRET) {
      if (lua_getinfo(state, "Sln", record) == 0) {
         return;
      }
      // A hook installed in the middle of a run sees returns whose calls it never recorded.
      if (!trace.empty()) {
         trace.pop_back();
      }
   }
}

}  // namespace
