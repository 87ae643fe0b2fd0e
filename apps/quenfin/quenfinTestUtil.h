/*
 * quenfinTestUtil.h --
 *
 *    For the tool's tests: a scripted image-customization host over the
 *    host simulator (answers per request type, in order), the decoding of
 *    the requests it got, the run of the real program against it through
 *    a port bridge, and the platform recorders' logs.
 */
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "guestImgCustLib/imgCustRequest.h"
#include "guestImgCustLib/testHelpers/hostSim.h"
#include "guestImgCustLib/testHelpers/simBridge.h"
#include "misc/byteOrder.h"
#include "misc/win32uRegistry.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

extern char **environ;

/* One request as the host got it. */
struct SeenRequest {
   uint32_t type;
   std::string record;   // after "imgCustRequest "
   std::string step;     // type 5
   int32_t code = 0;
   std::string message;
};

class ScriptedHost {
public:
   HostSim sim;
   /* Replies per request type, used in order; the last one repeats. Default "1 ". */
   std::map<uint32_t, std::deque<std::string>> replies;
   std::vector<SeenRequest> seen;

   ScriptedHost()
   {
      sim.handler = [this](const std::string &text) -> std::optional<std::string> {
         SeenRequest r{};
         if (text.compare(0, 15, "imgCustRequest ") != 0 || text.size() < 27) {
            return std::string("0 bad request");
         }
         r.record = text.substr(15);
         const uint8_t *p = reinterpret_cast<const uint8_t *>(r.record.data());
         r.type = ByteOrder_GetLE32(p);
         if (r.type == IMGCUST_REQ_STATUS && r.record.size() == IMGCUST_STATUS_RECORD_BYTES) {
            r.step = std::string(r.record.c_str() + 12);
            r.code = (int32_t)ByteOrder_GetLE32(p + 44);
            r.message = std::string(r.record.c_str() + 48);
         }
         seen.push_back(r);
         auto it = replies.find(r.type);
         if (it == replies.end() || it->second.empty()) {
            return std::string("1 ");
         }
         std::string reply = it->second.front();
         if (it->second.size() > 1) {
            it->second.pop_front();
         }
         return reply;
      };
   }

   std::vector<uint32_t> Types() const
   {
      std::vector<uint32_t> t;
      for (const SeenRequest &r : seen) {
         t.push_back(r.type);
      }
      return t;
   }
};

/* "1 " and a little-endian action word. */
inline std::string
ActionReply(uint32_t action)
{
   std::string s = "1 ";
   for (int i = 0; i < 4; i++) {
      s += (char)(action >> (8 * i));
   }
   return s;
}

/*
 * The program run with args, TEMP and the bridge socket set; its exit
 * status (-1 when not run). With out, what it prints (standard output and
 * error) goes into that file.
 */
inline int
RunQuenfin(const TempRoot &root, const std::string &bridgePath, const std::vector<std::string> &args,
           const std::string &out = "")
{
   ScopedEnv temp("TEMP", root.path().c_str());
   ScopedEnv bridge("PELQAR_GUEST_PORT_BRIDGE", bridgePath.empty() ? nullptr : bridgePath.c_str());
   std::vector<std::string> command = {QUENFIN_PROGRAM};
   command.insert(command.end(), args.begin(), args.end());
   if (!out.empty()) {
      return TestSupport_RunToFile(command, out);
   }
   std::vector<char *> argv;
   for (std::string &a : command) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   pid_t pid;
   if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      return -1;
   }
   int status = 0;
   if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      return -1;
   }
   return WEXITSTATUS(status);
}

/* A recorder's log under the root ("" when nothing was recorded). */
inline std::string
Recorded(const TempRoot &root, const char *name)
{
   return TestSupport_ReadFile(root.path(std::string("recorders/") + name + ".log"));
}

inline bool
Script(const TempRoot &root, const char *name, const std::string &contents)
{
   TestSupport_RunCommand("mkdir -p '" + root.path("recorders") + "'");
   return TestSupport_WriteFile(root.path(std::string("recorders/") + name + ".script"), contents);
}

/* Writes a REG_SZ value under HKEY_LOCAL_MACHINE, making the key when missing. */
inline void
QuenfinTest_SetString(const char *keyPath, const char *name, const char *value)
{
   HKEY key;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr),
             0);
   ASSERT_EQ(Win32U_RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const uint8_t *>(value),
                                  (uint32_t)strlen(value) + 1),
             0);
   PlatReg_CloseKey(key);
}
