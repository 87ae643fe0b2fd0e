/*
 * CLuaEnvironment_test.cpp --
 *
 *    The installer's Lua state through real Lua: script runs and their
 *    fatal errors with the log lines they leave, fatal errors that a
 *    script cannot catch, the call trace, the binding's value classes and
 *    the settings table.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CLuaEnvironment.h"
#include "bootstrapper/CLuaValue.h"
#include "bootstrapper/settingsStore.h"
#include "bootstrapper/testHelpers/fatalOf.h"
#include "bootstrapper/testHelpers/logLines.h"
#include "testsupport/tempRoot.h"

namespace {

// Drives CLuaEnvironment, the value classes and the settings store through a real Lua state and
// checks both the fatal errors and the log lines. The LuaTest fixture gives each test a temporary
// directory, an open log file in it and a fresh owning environment. Run writes a script file,
// executes it and reduces the outcome to an id and a payload, while Logged and LoggedPrefix read
// the log back. Successful runs leave values on the Lua stack, so tests reset it with lua_settop
// before they count slots.
std::string
U8(const CString &s)
{
   return CStr::ToUtf8(s);
}

/* A machine root, the process log in it and one owning environment. */
class LuaTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      logPath_ = root_.path("lua.log");
      // Opened before the environment exists, because messages sent to a closed log are dropped.
      GetLog()->OpenFile(W(logPath_));
      env_ = new CLuaEnvironment;
   }
   void TearDown() override
   {
      // Deleting the environment also clears the luaState pointer in the application context,
      // which the test without a Lua state relies on.
      delete env_;
      GetLog()->CloseFile();
   }

   /* The texts of the log lines written so far (the log stays open). */
   std::vector<std::string> Messages() { return LogMessages(logPath_); }
   bool Logged(const std::string &text)
   {
      std::vector<std::string> all = Messages();
      return std::find(all.begin(), all.end(), text) != all.end();
   }
   bool LoggedPrefix(const std::string &prefix)
   {
      for (const std::string &line : Messages()) {
         // rfind with start 0 can match at position 0 alone, which makes it a prefix test.
         if (line.rfind(prefix, 0) == 0) {
            return true;
         }
      }
      return false;
   }
   std::string Script(const std::string &name, const std::string &text)
   {
      std::string path = root_.path(name);
      // The temporary stream is destroyed at the end of this statement, so the file is flushed and
      // closed before a script run opens it.
      std::ofstream(path, std::ios::binary) << text;
      return path;
   }
   /* The fatal error ExecuteFile of text ends with: {id, payload one}. */
   std::pair<int32_t, std::string> Run(const std::string &text)
   {
      try {
         env_->ExecuteFile(W(Script("s.lua", text)));
      } catch (const CFatalException &e) {
         return {e.GetErrorId(), U8(e.GetPayloadOne())};
      }
      // Id 0 stands for a run that threw nothing; the message handler and any results are then
      // still on the Lua stack.
      return {0, ""};
   }
   lua_State *L() { return env_->GetState(); }

   TempRoot root_;
   std::string logPath_;
   CLuaEnvironment *env_ = nullptr;
};

/* A strict function of one argument, as the registered functions are. */
int
StrictOne(lua_State *state)
{
   // Throws a C++ exception, so it must be registered through LuaGuarded and never directly.
   if (lua_gettop(state) != 1) {
      throw CFatalException(2, CString(u"incorrect number of parameters"),
                            CString(u"CBootstrapCmd::StrictOne"), 0);
   }
   return 0;
}

std::vector<std::vector<CString>> gProbes;

int
Probe(lua_State *)
{
   // Runs inside the call being traced, so the last entry of each snapshot is the probe's own.
   gProbes.push_back(GetCallTrace());
   return 0;
}

TEST_F(LuaTest, ScriptRunsEndWithTheFatalErrorOfTheirStatus)
{
   const std::string position = "[string \"";
   struct Row {
      const char *script;
      int32_t id;
      const char *payloadStart;
   } rows[] = {
      {"", 0, ""},
      {"x = 1 +", 49, "[string \"x = 1 +\"]:1:"},
      {"error({})", 49, "Really Unknown Error"},
      {"error(nil)", 49, "Really Unknown Error"},
      {"error('boom')", 49, "[string \"error('boom')\"]:1: boom"},
      {"local ok = pcall(error, 'caught') assert(not ok)", 0, ""},
   };
   for (const Row &row : rows) {
      std::pair<int32_t, std::string> got = Run(row.script);
      EXPECT_EQ(got.first, row.id) << row.script;
      EXPECT_EQ(got.second.rfind(row.payloadStart, 0), 0u) << row.script << ": " << got.second;
      // On success just the message handler is left, since these scripts return nothing; on
      // failure RunChunk has cut the stack back to empty.
      EXPECT_EQ(lua_gettop(L()), row.id == 0 ? 1 : 0) << "the handler stays after a success";
      lua_settop(L(), 0);
   }
   std::vector<std::string> all = Messages();
   std::string path = root_.path("s.lua");
   // Two of the six rows have id 0, the empty script and the one with pcall, and only those reach
   // the completion line.
   EXPECT_EQ(std::count(all.begin(), all.end(),
                        "CLuaEnvironment::ExecuteFile: Completed running script " + path),
             2);
   EXPECT_TRUE(Logged("CLuaEnvironment::CheckLuaRuntimeReturnValue: failed to parse '" + path +
                      "' due to syntax errors"));
   EXPECT_TRUE(Logged("  Dumping Current Stack"));
   EXPECT_TRUE(LoggedPrefix("CLuaEnvironment::CheckLuaRuntimeReturnValue: lua error message '" +
                            position));
   EXPECT_TRUE(Logged("CLuaEnvironment::LuaPanicHandler: Lua Error Message: 'Really Unknown "
                      "Error'"));
   EXPECT_TRUE(Logged(" Dumping Call Stack"));
   EXPECT_FALSE(Logged("caught")) << "an error the script catches writes nothing";
}

TEST_F(LuaTest, MissingAndUnreadableScriptsAreFatalError3)
{
   std::string missing = root_.path("none.lua");
   EXPECT_EQ(FatalOf([&] { env_->ExecuteFile(W(missing)); }).first, 3);
   EXPECT_FALSE(LoggedPrefix("CLuaEnvironment::ExecuteFile: Executing"));

   // A directory passes the existence check and can be opened, but reading it fails. It therefore
   // gets as far as the load step and its log line, unlike the missing file above.
   std::string dir = root_.path("dir.lua");
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   EXPECT_EQ(FatalOf([&] { env_->ExecuteFile(W(dir)); }).first, 3);
   EXPECT_TRUE(Logged("CLuaEnvironment::CheckLuaRuntimeReturnValue: failed to open the lua "
                      "script file @ '" + dir + "'"));
   EXPECT_EQ(lua_gettop(L()), 0);
}

TEST_F(LuaTest, StringsAreNamedByTheirFirst24Characters)
{
   env_->ExecuteString(W("x=1"));
   // The opening "y = 1 -- " has 9 characters, and 21 more make 30. The name in the log keeps the
   // first 24, so 15 of the z's, and adds three dots. The short "x=1" gets the dots too.
   std::string thirty = "y = 1 -- " + std::string(21, 'z');
   ASSERT_EQ(thirty.size(), 30u);
   env_->ExecuteString(W(thirty));
   EXPECT_TRUE(Logged("CLuaEnvironment::ExecuteString: Executing the lua script from x=1..."));
   EXPECT_TRUE(Logged("CLuaEnvironment::ExecuteString: Completed running script " +
                      thirty.substr(0, 24) + "..."));
}

TEST_F(LuaTest, AFatalErrorOfAFunctionPassesEveryCatchOfTheScript)
{
   env_->RegisterFunction(u"Strict", LuaGuarded<StrictOne>);
   // Each script tries another way to swallow the error: pcall, an xpcall handler that returns its
   // own value, a coroutine resumed, a wrapped coroutine under pcall, and no catch at all. Strict
   // fails in all of them because it is given zero or two arguments.
   const char *scripts[] = {
      "local ok = pcall(Strict) x = 'went on'",
      "local ok = xpcall(function() Strict(1, 2) end, function(e) return 'handled' end) "
      "x = 'went on'",
      "local co = coroutine.create(function() Strict() end) coroutine.resume(co) x = 'went on'",
      "local f = coroutine.wrap(function() Strict() end) pcall(f) x = 'went on'",
      "Strict()",
   };
   for (const char *script : scripts) {
      std::pair<int32_t, std::string> got = Run(script);
      EXPECT_EQ(got.first, 2) << script;
      EXPECT_EQ(got.second, "incorrect number of parameters");
      EXPECT_FALSE(LuaHasPendingFatal(L()));
      // The assignment to x comes after the catch, so x staying nil proves that the script stopped
      // there. The state is shared by all the rows, so one leak would show in the later ones too.
      lua_getglobal(L(), "x");
      EXPECT_TRUE(lua_isnil(L(), -1)) << script;
      lua_settop(L(), 0);
   }
   EXPECT_FALSE(LoggedPrefix("CLuaEnvironment::LuaPanicHandler"))
      << "a function's fatal error is no Lua error";
   /* The state serves on, as the rollback after such an error needs. */
   env_->ExecuteString(W("Strict(1) y = 2"));
   lua_getglobal(L(), "y");
   EXPECT_EQ(lua_tointeger(L(), -1), 2);
}

TEST_F(LuaTest, TheCallTraceFollowsCallsAndReturns)
{
   gProbes.clear();
   env_->RegisterFunction(u"Probe", LuaGuarded<Probe>);
   lua_sethook(L(), CallStackHook, LUA_MASKCALL | LUA_MASKRET, 0);
   // None of the calls is a tail call, so each function keeps a frame of its own. The first probe
   // fires inside c; by the second, c has returned and its entry is gone.
   Run("function c() Probe() end\n"
       "function b() c() Probe() end\n"
       "function a() b() end\n"
       "a()\n");
   lua_sethook(L(), nullptr, 0, 0);
   ASSERT_EQ(gProbes.size(), 2u);
   // Takes the last n entries and cuts each at its first blank, leaving the function's name. The
   // trace belongs to the process and also holds the chunk's own entry, so only its end is
   // compared.
   auto tail = [](const std::vector<CString> &trace, size_t n) {
      std::vector<std::string> out;
      for (size_t i = trace.size() - std::min(n, trace.size()); i < trace.size(); i++) {
         out.push_back(U8(trace[i]).substr(0, U8(trace[i]).find(' ')));
      }
      return out;
   };
   EXPECT_EQ(tail(gProbes[0], 4), (std::vector<std::string>{"a", "b", "c", "Probe"}));
   EXPECT_EQ(tail(gProbes[1], 3), (std::vector<std::string>{"a", "b", "Probe"}));
   std::string entry = U8(gProbes[0][gProbes[0].size() - 2]);
   EXPECT_EQ(entry.rfind("c (global)\t{[string \"function c() Probe() end...\"]:1}", 0), 0u)
      << entry;
}

TEST_F(LuaTest, ValuesReadTheirSlotsAsTheBindingSays)
{
   for (int i = 1; i <= 5; i++) {
      lua_pushinteger(L(), i);
   }
   // A negative index is turned into an absolute one: -1 with five values on the stack is slot 5,
   // and it keeps meaning that slot after further pushes.
   EXPECT_EQ(CLuaValue(L(), -1).GetIndex(), 5);
   // Slot 7 lies above the five values. Its type is -1, Lua's "none"; a strict read is fatal error
   // 49, while a read with a default returns the default.
   CLuaValue above(L(), 7);
   EXPECT_EQ(above.Type(), -1);
   EXPECT_EQ(ErrorOf([&] { above.ToBoolean(); }), 49);
   EXPECT_EQ(CLuaValue(L(), 7).GetString(u"dflt"), u"dflt");
   EXPECT_EQ(ErrorOf([] { CLuaValue(nullptr, 1); }), 49);
   lua_settop(L(), 0);

   lua_pushnumber(L(), 12);
   lua_newtable(L());
   lua_pushlightuserdata(L(), L());
   lua_pushnil(L());
   // A number counts as a string, as it does for lua_isstring; a table and a light userdata do
   // not.
   EXPECT_TRUE(CLuaValue(L(), 1).IsString());
   EXPECT_EQ(CLuaValue(L(), 1).GetString(), u"12");
   EXPECT_FALSE(CLuaValue(L(), 2).IsString());
   EXPECT_FALSE(CLuaValue(L(), 3).IsString());
   EXPECT_EQ(CLuaValue(L(), 3).GetString(), u"");
   EXPECT_EQ(CLuaValue(L(), 2).GetString(u"d"), u"d");
   EXPECT_EQ(CLuaValue(L(), 4).GetString(u"d"), u"d");
   lua_settop(L(), 0);

   env_->PushWideString(u"abc");
   // The three characters and two terminating zero units make 5 units of 2 bytes, 10 in all.
   EXPECT_EQ(lua_objlen(L(), -1), 10u);
   const char16_t *block = static_cast<const char16_t *>(lua_touserdata(L(), -1));
   EXPECT_EQ(block[3], 0);
   EXPECT_EQ(block[4], 0);
   EXPECT_EQ(CLuaValue(L(), -1).GetString(), u"abc");
   lua_settop(L(), 0);

   /* A userdata that is no wide string is read within its block only. */
   lua_getglobal(L(), "io");
   lua_getfield(L(), -1, "stdout");
   CLuaValue handle(L(), -1);
   EXPECT_TRUE(handle.IsString());
   EXPECT_LE(handle.GetString().size(), lua_objlen(L(), -1) / 2);
   lua_settop(L(), 0);
   EXPECT_EQ(ErrorOf([&] { CLuaTable(L(), 1); }), 49);
}

TEST_F(LuaTest, TablesIterateAndLeaveTheStackAsTheyFoundIt)
{
   // A value below the table, so that the table is not in slot 1 and a wrong index or an extra pop
   // would show.
   lua_pushinteger(L(), 9);
   CLuaTable table = env_->NewTable();
   table.SetField(u"a", u"x");
   table.SetField(u"b", true);
   int before = lua_gettop(L());
   std::vector<std::string> seen;
   table.BeginIteration();
   while (table.Next()) {
      // During the iteration the key is on top and the value below it. The text "x" appears as
      // userdata because wide strings are stored that way.
      seen.push_back(U8(CLuaValue(L(), -1).GetString()) + "=" +
                     U8(CLuaValue(L(), -2).TypeName()));
   }
   EXPECT_EQ(lua_gettop(L()), before);
   // Lua promises no order for table traversal.
   std::sort(seen.begin(), seen.end());
   EXPECT_EQ(seen, (std::vector<std::string>{"a=userdata", "b=boolean"}));
   EXPECT_EQ(table.GetField(u"a").GetString(), u"x");
   lua_settop(L(), 0);

   /* A metamethod's error while the host reads is fatal error 49. */
   ASSERT_EQ(luaL_dostring(L(), "t = setmetatable({}, {__index = function() error('no') end})"),
             0);
   lua_getglobal(L(), "t");
   CLuaTable guarded(L(), -1);
   EXPECT_EQ(ErrorOf([&] { guarded.GetField(u"k"); }), 49);
   // Only t is left: the failed read has removed what it pushed.
   EXPECT_EQ(lua_gettop(L()), 1);
}

TEST_F(LuaTest, TheSettingsTableKeepsTexts)
{
   EXPECT_FALSE(HasSetting(u"x"));
   EXPECT_TRUE(Logged("HasSetting: global setting db does not exist"));
   DeleteSetting(u"x");
   lua_getglobal(L(), "gSettingsDB");
   EXPECT_TRUE(lua_isnil(L(), -1)) << "neither creates the table";
   lua_settop(L(), 0);

   // Reading a missing setting stores the default, which is why HasSetting finds the name on the
   // next line.
   EXPECT_EQ(GetSetting(u"edition", u"pro"), u"pro");
   EXPECT_TRUE(HasSetting(u"edition"));
   SaveSetting(u"edition", u"home");
   EXPECT_EQ(GetSetting(u"edition", u"pro"), u"home");
   EXPECT_TRUE(Logged("SaveSetting: Wrote setting 'edition', value 'home'"));
   EXPECT_TRUE(Logged("GetSetting: Read setting 'edition', value 'home'"));

   // Puts values into the table that are not wide strings. The boolean is treated as no text and
   // yields the default; the number 5 reads as "5".
   env_->ExecuteString(W("gSettingsDB.flag = true gSettingsDB.count = 5"));
   // ExecuteString leaves its message handler on the stack, which would spoil the check for an
   // empty stack further down.
   lua_settop(L(), 0);
   EXPECT_FALSE(HasSetting(u"flag"));
   EXPECT_TRUE(Logged("HasSetting: setting [flag] does not exist or is not a string"));
   EXPECT_EQ(GetSetting(u"flag", u"d"), u"d");
   EXPECT_TRUE(HasSetting(u"count"));
   EXPECT_EQ(GetSetting(u"count", u"d"), u"5");
   DeleteSetting(u"count");
   EXPECT_FALSE(HasSetting(u"count"));
   EXPECT_EQ(lua_gettop(L()), 0);

   LogSettingsDB();
   EXPECT_TRUE(Logged("  SettingsDB:"));
   // The dump writes the value first and then the name. The second line shows that the failed read
   // of flag replaced the boolean with its default "d".
   EXPECT_TRUE(Logged("home = edition"));
   EXPECT_TRUE(Logged("d = flag"));
   EXPECT_EQ(lua_gettop(L()), 0);
}

TEST(SettingsStoreTest, WithoutALuaStateNothingIsStored)
{
   ASSERT_EQ(GetAppContext()->luaState, nullptr);
   SaveSetting(u"a", u"b");
   EXPECT_EQ(GetSetting(u"a", u"default"), u"default");
   EXPECT_FALSE(HasSetting(u"a"));
   EXPECT_EQ(ErrorOf([] { LogSettingsDB(); }), 49);
   // A wrapper around a null state can be built and destroyed; the error comes with the first use,
   // from Check.
   EXPECT_EQ(ErrorOf([] { CLuaEnvironment(nullptr).ExecuteString(u"x=1"); }), 49);
}

}  // namespace
