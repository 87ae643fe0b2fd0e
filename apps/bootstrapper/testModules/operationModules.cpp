/*
 * operationModules.cpp --
 *
 *    Operation modules for the installer's tests, one source built into
 *    several modules (PQ_MODULE_KIND, PQ_MODULE_NAMES):
 *
 *      recorder      Execute(name, word, values...) pushes the values (as
 *                    many as the word's low half) and answers the word;
 *                    word "throw" throws something other than a fatal
 *                    error. Every Execute and Rollback is appended to the
 *                    file the setting "recorder_file" names.
 *      fatal         Execute throws CFatalException 26 with two payloads.
 *      deleteOnExit  Execute sets the context's delete-on-exit flag.
 *      poster        Execute(name, message, path) posts message to the
 *                    main thread, then waits (up to a minute) for the
 *                    file path to exist.
 *      nullCreate    CreateOperation answers null.
 */
#include <lua.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/operationModule.h"
#include "platform/platMsgQueue.h"

#define KIND_RECORDER 1
#define KIND_FATAL 2
#define KIND_DELETE_ON_EXIT 3
#define KIND_POSTER 4
#define KIND_NULL_CREATE 5

namespace {

CLog *gLog;
CAppContext *gContext;

/* A setting's text (a wide-string userdata or a Lua string). */
std::string
Setting(lua_State *state, const char *name)
{
   int top = lua_gettop(state);
   std::string out;
   lua_getglobal(state, "gSettingsDB");
   if (lua_istable(state, -1)) {
      lua_getfield(state, -1, name);
      if (lua_type(state, -1) == LUA_TUSERDATA) {
         const char16_t *text = static_cast<const char16_t *>(lua_touserdata(state, -1));
         size_t units = lua_objlen(state, -1) / 2;
         for (size_t i = 0; i < units && text[i] != 0; i++) {
            out.push_back(static_cast<char>(text[i]));
         }
      } else if (lua_isstring(state, -1)) {
         out = lua_tostring(state, -1);
      }
   }
   lua_settop(state, top);
   return out;
}

void
Record(lua_State *state, const std::string &line)
{
   std::string path = Setting(state, "recorder_file");
   if (path.empty()) {
      return;
   }
   FILE *file = fopen(path.c_str(), "a");
   if (file != nullptr) {
      fprintf(file, "%s\n", line.c_str());
      fclose(file);
   }
}

std::string
Narrow(const CString &text)
{
   std::string out;
   for (char16_t c : text) {
      out.push_back(static_cast<char>(c));
   }
   return out;
}

class TestOperation : public IOperation {
public:
   explicit TestOperation(const CString &name) : name_(Narrow(name)) {}

   uint32_t Execute(OperationState operationState) override
   {
      lua_State *state = operationState.state;
      const char *seen = lua_tostring(state, 1);
      std::string first = seen != nullptr ? seen : "";
      gLog->LogInfo(u"test module: Execute %S", name_.c_str());
#if PQ_MODULE_KIND == KIND_FATAL
      throw CFatalException(26, CString(u"first payload"), CString(u"second payload"), 0);
#elif PQ_MODULE_KIND == KIND_DELETE_ON_EXIT
      gContext->deleteOnExit = 1;
      return 0;
#elif PQ_MODULE_KIND == KIND_POSTER
      uint32_t message = static_cast<uint32_t>(lua_tointeger(state, 2));
      PlatMsg_PostThreadMessage(gContext->mainThread, message, 0, 0);
      const char *path = lua_tostring(state, 3);
      std::string wait = path != nullptr ? path : "";
      for (int i = 0; !wait.empty() && access(wait.c_str(), F_OK) != 0 && i < 6000; i++) {
         usleep(10000);
      }
      return 0;
#else
      if (lua_type(state, 2) == LUA_TSTRING && std::strcmp(lua_tostring(state, 2), "throw") == 0) {
         throw std::runtime_error("not a fatal error");
      }
      word_ = static_cast<uint32_t>(lua_tonumber(state, 2));
      Record(state, "Execute " + name_ + " " + std::to_string(word_) + " " + first);
      int top = lua_gettop(state);
      uint32_t pushed = word_ & 0xFFFF;
      lua_checkstack(state, static_cast<int>(pushed) + 1);
      for (uint32_t i = 0; i < pushed; i++) {
         int from = 3 + static_cast<int>(i);
         if (from <= top) {
            lua_pushvalue(state, from);
         } else {
            lua_pushnil(state);
         }
      }
      return word_;
#endif
   }

   void Rollback(lua_State *state) override
   {
      Record(state, "Rollback " + name_ + " " + std::to_string(word_));
   }

private:
   std::string name_;
   uint32_t word_ = 0;
};

}  // namespace

PQ_OPERATION_EXPORT void
InitModule(CLog *log, CAppContext *context)
{
   gLog = log;
   gContext = context;
}

PQ_OPERATION_EXPORT CString
GetOperationNames()
{
   return CString(PQ_MODULE_NAMES);
}

PQ_OPERATION_EXPORT IOperation *
CreateOperation(const char16_t *name)
{
#if PQ_MODULE_KIND == KIND_NULL_CREATE
   (void)name;
   return nullptr;
#else
   return new TestOperation(CString(name));
#endif
}

PQ_OPERATION_EXPORT void
DeleteOperation(IOperation *operation)
{
   delete operation;
}
