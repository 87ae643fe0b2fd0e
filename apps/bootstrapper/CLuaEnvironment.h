/*
 * CLuaEnvironment.h --
 *
 *    The host side of the installer's one Lua 5.1 state: running a script
 *    file or a piece of Lua text in a protected call, turning every Lua
 *    status into a CFatalException, and the two diagnostic dumps (the value
 *    stack and the call trace) written into the log when a script fails.
 *
 *    Fatal errors and the interpreter: Lua is C and unwinds with longjmp,
 *    so no C++ exception may cross its frames. Every registered function
 *    runs inside LuaGuarded, which catches the exception, keeps it as the
 *    state's pending fatal error and raises a Lua error whose value is a
 *    sentinel. LuaPanicHandler, the message handler of ExecuteFile and
 *    ExecuteString, passes the sentinel on and turns any other error into
 *    the pending fatal error 49. The state's pcall, xpcall and
 *    coroutine.resume raise again while an error is pending, so a script
 *    cannot catch it; ExecuteFile and ExecuteString throw it when their
 *    protected call returns, and the state stays usable afterwards.
 *
 *    Text is UTF-8 on the Lua side and UTF-16 here; script files are read
 *    in the ANSI code page. The state has no lock: one thread at a time.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLuaValue.h"
#include "bootstrapper/CString.h"

struct lua_State;
struct lua_Debug;

class CLuaEnvironment {
public:
   /* The owning environment: a new state with every standard library,
    * fatal error 49 "Invalid Environment" when none can be made. */
   CLuaEnvironment();
   /* A wrapper around a state something else owns (owning only a null
    * state, so it never closes a state that exists). */
   explicit CLuaEnvironment(lua_State *state);
   ~CLuaEnvironment();
   CLuaEnvironment(const CLuaEnvironment &) = delete;
   CLuaEnvironment &operator=(const CLuaEnvironment &) = delete;

   lua_State *GetState() const { return state_; }

   void ExecuteFile(const CString &path);
   void ExecuteString(const CString &code);
   int LoadFile(const CString &path);
   int LoadString(const CString &code);
   void CheckLuaRuntimeReturnValue(int status, const CString &name);
   CString GetErrorMessage(const CString &defaultText);

   CLuaValue GetArgument(int i);
   /* Stores function (normally LuaGuarded<F>) as the global name. */
   void RegisterFunction(const CString &name, int (*function)(lua_State *));
   CLuaValue GetGlobal(const CString &name);
   /* Pops the top value into the global name. */
   void SetGlobal(const CString &name);
   CLuaValue GetRegistryField(const CString &name);
   void SetRegistryField(const CString &name);
   CLuaTable NewTable();
   void PushWideString(const CString &text);
   void PushString(const std::string &utf8);

   /* The file's bytes in the ANSI code page as wide text; false when it
    * cannot be opened or read. */
   static bool ReadScriptFile(const CString &path, CString &text);

private:
   lua_State *Check() const;
   void RunChunk(const char16_t *method, const CString &name, const std::function<int()> &load);

   uint8_t owns_;
   lua_State *state_;
};

/* The stack dump at level 0; fatal error 49 for a null state. */
void DumpStack(lua_State *state);
/* The message handler of ExecuteFile and ExecuteString (and, through
 * lua_atpanic, the last guard of an unprotected error). */
int LuaPanicHandler(lua_State *state);
/* The state's panic function: the last guard of an error outside every
 * protected call, which ends the process with the pending error's id. */
int LuaAtPanic(lua_State *state);
/* The call and return hook; a null state writes the call-trace dump. */
void CallStackHook(lua_State *state, lua_Debug *record);
/* The call trace's entries, oldest first. */
std::vector<CString> GetCallTrace();

/*
 * The fatal-error bridge. LuaGuardCall runs function; a CFatalException
 * (std::bad_alloc as 8, anything else as 1) becomes the pending error and
 * the sentinel is pushed: the caller must then raise it with lua_error
 * while no C++ object lives in its frame, which LuaGuarded does.
 */
bool LuaGuardCall(lua_State *state, int (*function)(lua_State *), int &results);
int LuaRaisePending(lua_State *state);

template <int (*F)(lua_State *)>
int
LuaGuarded(lua_State *state)
{
   int results = 0;
   if (LuaGuardCall(state, F, results)) {
      return results;
   }
   return LuaRaisePending(state);
}

/* Whether a fatal error waits for the state's protected call to return. */
bool LuaHasPendingFatal(lua_State *state);
/* Removes and returns the pending error; false when there is none. */
bool LuaTakePendingFatal(lua_State *state, CFatalException &error);
/* Makes error the pending one (the first one stays when one is there). */
void LuaSetPendingFatal(lua_State *state, const CFatalException &error);
