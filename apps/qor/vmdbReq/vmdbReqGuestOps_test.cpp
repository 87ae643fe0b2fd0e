/*
 * vmdbReqGuestOps_test.cpp --
 *
 *    Guest operation and display command elements against the guest
 *    double's agents: what each operation sends, the answers written back
 *    and their limits, the failures answered before anything is sent, a
 *    launch menu fetched in three parts, the password that leaves the
 *    element before the guest has it, and payloads and answers checked
 *    against Python's XDR packer.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/xdr/qorXdrMsg.h"
#include "qor/vmdbReq/vmdbReqGuestOps.h"

#include "misc/base64.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

class VmdbReqGuestOpsTest : public ToolsFixture {
protected:
   /* A command element of node ("qor/plenar/cmd/" ...) with op and its inputs; its path. */
   std::string Command(const char *node, const char *op,
                       const std::vector<std::pair<std::string, std::string>> &inputs = {})
   {
      static int next;
      std::string e = std::string(VmVmdb_GetVmRoot()) + node + "##t" + std::to_string(++next) + "/";
      EXPECT_EQ(0, Vmdb_BeginTransaction(client_));
      EXPECT_EQ(0, Vmdb_Set(client_, (e + "op").c_str(), op));
      for (const auto &i : inputs) {
         EXPECT_EQ(0, Vmdb_Set(client_, (e + "op/" + op + "/in/" + i.first).c_str(),
                               i.second.c_str()))
            << i.first;
      }
      EXPECT_EQ(0, Vmdb_EndTransaction(client_, true));
      return e;
   }
   /* The handler of node given the op's change (as its registration would deliver it). */
   static void Run(void (*fn)(void *, VmdbChange *), const std::string &element, const char *op)
   {
      std::string path = element + "op";
      VmdbChange change = {};
      change.op = VMDB_OP_SET;
      change.path = path.c_str();
      change.value = op;
      fn(nullptr, &change);
   }
   std::string Display(const char *op, const std::vector<std::pair<std::string, std::string>> &in)
   {
      std::string e = Command("qor/plenar/cmd/", op, in);
      Run(VmdbReq_OnDisplayCommand, e, op);
      return e;
   }
   std::string Guest(const char *op, const std::vector<std::pair<std::string, std::string>> &in)
   {
      std::string e = Command("qor/ghIntegration/cmd/", op, in);
      Run(VmdbReq_OnGuestCommand, e, op);
      return e;
   }
   std::string Status(const std::string &e)
   {
      std::string s = Get(e + "status");
      return s == "error" ? s + " " + Get(e + "status/error/errCode") : s;
   }
   static std::string Hex(const std::string &bytes)
   {
      std::string out;
      char b[3];
      for (unsigned char c : bytes) {
         snprintf(b, sizeof b, "%02x", c);
         out += b;
      }
      return out;
   }
   static std::string Unhex(const std::string &hex)
   {
      std::string out;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
         out += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
      }
      return out;
   }
   /* Runs the Python packer with its arguments; its output lines. */
   static std::vector<std::string> Python(const std::string &args)
   {
      std::string command = std::string("python3 ") + GUESTOPS_XDR_SCRIPT + " " + args;
      FILE *p = popen(command.c_str(), "r");
      std::vector<std::string> lines;
      char line[65536];
      while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
         std::string l = line;
         if (!l.empty() && l.back() == '\n') {
            l.pop_back();
         }
         lines.push_back(l);
      }
      if (p != nullptr) {
         EXPECT_EQ(pclose(p), 0) << command;
      }
      return lines;
   }
};

TEST_F(VmdbReqGuestOpsTest, DisplayAnswersAreStoredWithinTheirLimits)
{
   GuestDouble &agent = Agent(TOOLS_LISTENER_SESSION);
   Drain(agent);
   /* Two texts: at most 0x6000 bytes of answer. */
   for (size_t size : {(size_t)0x6000, (size_t)0x6001}) {
      SCOPED_TRACE(size);
      std::string e = Display("getGuestWindowExecutable", {{"window", "5"}});
      EXPECT_NE(Next(agent).find("5"), std::string::npos);
      std::string answer = "C:\\app.exe"s + '\0';
      answer += std::string(size - answer.size(), 'x');
      agent.Send("OK " + answer);
      if (size == 0x6000) {
         EXPECT_EQ(Status(e), "done");
         EXPECT_EQ(Get(e + "op/getGuestWindowExecutable/out/windowPath"), "C:\\app.exe");
         EXPECT_EQ(Get(e + "op/getGuestWindowExecutable/out/execPath").size(), size - 11);
      } else {
         EXPECT_EQ(Status(e), "error -1");
      }
   }
   /* Four integers parsed from the answer; a missing one fails. */
   std::string e = Display("moveResizeWindow", {{"window", "2"}, {"x", "1"}, {"y", "2"},
                                                {"width", "30"}, {"height", "40"}});
   Next(agent);
   agent.Send("OK 10 20 300 400");
   EXPECT_EQ(Status(e), "done");
   EXPECT_EQ(Get(e + "op/moveResizeWindow/out/newHeight"), "400");
   e = Display("moveResizeWindow", {{"window", "2"}});
   Next(agent);
   agent.Send("OK 10 20 300");
   EXPECT_EQ(Status(e), "error -1");
   /* A guest failure carries its text. */
   e = Display("closeWindow", {{"window", "9"}});
   EXPECT_EQ(Next(agent), "window.close 9\0"s);
   agent.Send("ERROR no such window");
   EXPECT_EQ(Status(e), "error -1");
   EXPECT_EQ(Get(e + "status/error/errMsg"), "no such window");
}

TEST_F(VmdbReqGuestOpsTest, FailuresBeforeSendingAreAnsweredAtOnceAndUnknownOpsNotAtAll)
{
   GuestDouble &agent = Agent(TOOLS_LISTENER_SESSION);
   Drain(agent);
   std::vector<std::pair<std::string, std::string>> windows;
   for (int i = 1; i <= 101; i++) {
      windows.emplace_back("windows/#" + std::to_string(i) + "/window", std::to_string(i));
   }
   std::string e = Display("setTopWindowGroup", windows);
   EXPECT_EQ(Status(e), "error -1");
   windows.pop_back();
   /* 100 are sent, and the element waits for the guest's answer. */
   e = Display("setTopWindowGroup", windows);
   EXPECT_NE(Next(agent), "");
   EXPECT_EQ(Get(e + "status"), "");
   agent.Send("OK ");
   EXPECT_EQ(Status(e), "done");

   e = Guest("setGuestHandler", {{"handlerType", ""}, {"mimeType", ""}});
   EXPECT_EQ(Status(e), "error -6");
   e = Display("plenarConfirmOperation", {{"sequence", "1"}, {"windowId", "2"}});
   EXPECT_EQ(Status(e), "error -6");
   e = Guest("openGuestFile", {});
   EXPECT_EQ(Status(e), "error -6");

   /* An op value that names no operation: no answer. */
   e = Command("qor/ghIntegration/cmd/", "openGuestFile", {{"fileName", "x"}});
   Run(VmdbReq_OnGuestCommand, e, "noSuchOperation");
   EXPECT_EQ(Get(e + "status"), "");
}

TEST_F(VmdbReqGuestOpsTest, DecodedAnswersAndAMenuOfThreeParts)
{
   GuestDouble &agent = Agent(TOOLS_LISTENER_SESSION);
   Drain(agent);
   /* An icon answer that does not decode is still "done", with nothing written. */
   std::string e = Guest("trashFolderGetIcon", {});
   EXPECT_EQ(Next(agent), "guest.trashIcon");
   agent.Send("OK garbage");
   EXPECT_EQ(Status(e), "done");
   EXPECT_EQ(Get(e + "op/trashFolderGetIcon/out/icon/size"), "0");

   /* A menu of three parts: one element each, then the release. */
   e = Guest("getGuestLaunchMenu", {{"key", "root"}, {"flags", "2"}});
   EXPECT_EQ(Next(agent), "fetch.begin root\0"s "2");
   agent.Send("OK 7 3");
   const std::string parts[] = {"Games\0" "1\0" "/g\0" "Spiele\0"s, "Mail\0" "0\0" "/m\0"s,
                                "Web\0" "0\0" "/w\0" "Netz\0"s};
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(Next(agent), "fetch.part 7 " + std::to_string(i) + '\0');
      agent.Send("OK " + parts[i]);
   }
   EXPECT_EQ(Next(agent), "fetch.release 7\0"s);
   EXPECT_EQ(Status(e), "done");
   std::string out = e + "op/getGuestLaunchMenu/out/children/";
   std::vector<std::string> got;
   char element[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_GetNextSibling(client_, (out + "#").c_str(), element);
   while (rc == 0) {
      std::string el = element;
      got.push_back(Get(el + "item") + " " + Get(el + "folder") + " " + Get(el + "path") + " " +
                    Get(el + "itemLocalName"));
      rc = Vmdb_GetNextSibling(client_, element, element);
   }
   EXPECT_EQ(got, std::vector<std::string>({"Games 1 /g Spiele", "Mail 0 /m ", "Web 0 /w Netz"}));
}

TEST_F(VmdbReqGuestOpsTest, PayloadsDecodeWithPythonsXdrAndItsAnswersDecodeHere)
{
   GuestDouble &session = Agent(TOOLS_LISTENER_SESSION);
   GuestDouble &system = Agent(TOOLS_LISTENER_SYSTEM);
   Drain(session);
   Drain(system);
   struct Case {
      const char *op;
      std::vector<std::pair<std::string, std::string>> in;
      const char *word;
      const char *kind;   /* the Python decoder's name for the payload */
      const char *decoded;
      bool system;
      const char *status = "done";   /* after an empty answer */
   } cases[] = {
      {"guestShellAction",
       {{"actionURI", "open"}, {"targetURI", "file:///a"}, {"locationURIs/#1/locationURI", "x"},
        {"locationURIs/#2/locationURI", "y"}},
       "guest.shellAction", "script", "open|file:///a|x,y", false},
      {"setGuestHandler",
       {{"handlerType", "ext"}, {"mimeType", "text/plain"}, {"UTI", ""},
        {"actionURIs/#1/actionURI", "run"}, {"actionURIs/#1/targetURI", "t"}},
       "guest.setHandler", "handler", "ext|text/plain||run=t", false},
      {"restoreDefaultGuestHandler", {{"handlerType", ""}, {"mimeType", "m"}, {"UTI", "u"}},
       "guest.restoreHandler", "texts3", "|m|u", false},
      {"setOutlookTempFolder", {{"path", "C:\\t"}}, "guest.setTempFolder", "text", "C:\\t", false},
      {"setFocusedWindow", {{"windowId", "77"}}, "guest.focusWindow", "int", "77", false},
      {"getExecInfoHash", {{"execPath", "/bin/x"}}, "guest.execHash", "text", "/bin/x", false,
       "error -1"},
      {"trashFolderAction", {{"action", "empty"}}, "guest.trashAction", "short", "empty", false},
      {"trayIconSendEvent", {{"iconID", "i1"}, {"event", "3"}, {"x", "4"}, {"y", "5"}},
       "guest.trayEvent", "setting", "i1|3|4|5", false},
      {"autologonSet", {{"username", "ann"}, {"password", "s3cret"}}, "logon.set", "logon",
       "ann|s3cret", true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.op);
      std::string e = Guest(c.op, c.in);
      GuestDouble &agent = c.system ? system : session;
      std::string command = Next(agent);
      if (strcmp(c.op, "autologonSet") == 0) {
         /* Gone before the guest has it. */
         EXPECT_EQ(Vmdb_IsUnset(client_, (e + "op/autologonSet/in/password").c_str()), 1);
      }
      std::string prefix = std::string(c.word) + " ";
      ASSERT_EQ(command.rfind(prefix, 0), 0u) << command;
      std::vector<std::string> lines =
         Python(std::string("decode ") + c.kind + " " + Hex(command.substr(prefix.size())));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.decoded);
      agent.Send("OK ");
      EXPECT_EQ(Status(e), c.status);
   }

   /*
    * Answers packed by Python: a flag, a flag with a user name, a text, an
    * image list, the handlers with their actions.
    */
   std::vector<std::string> answers = Python("answers");
   ASSERT_EQ(answers.size(), 5u);

   std::string e = Guest("autologonRequirements", {});
   EXPECT_EQ(Next(system), "logon.requirements");
   system.Send("OK " + Unhex(answers[0]));
   EXPECT_EQ(Status(e), "done");
   EXPECT_EQ(Get(e + "op/autologonRequirements/out/passwordRequired"), "0");
   LogCapture log = Capture();
   e = Guest("autologonQuery", {});
   EXPECT_EQ(Next(system), "logon.query");
   system.Send("OK " + Unhex(answers[1]));
   EXPECT_EQ(Status(e), "done") << log.Text();
   EXPECT_EQ(Get(e + "op/autologonQuery/out/enabled"), "1");
   EXPECT_EQ(Get(e + "op/autologonQuery/out/username"), "bob");
   e = Guest("getExecInfoHash", {{"execPath", "/x"}});
   Next(session);
   session.Send("OK " + Unhex(answers[2]));
   EXPECT_EQ(Get(e + "op/getExecInfoHash/out/execHash"), "abc123");
   e = Guest("getGuestFileInfo", {{"path", "/f"}});
   Next(session);
   session.Send("OK " + Unhex(answers[3]));
   EXPECT_EQ(Status(e), "done");
   EXPECT_EQ(Get(e + "op/getGuestFileInfo/out/name"), "file.txt");
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_GetNextSibling(client_, (e + "op/getGuestFileInfo/out/icon/#").c_str(),
                                    element));
   std::string icon = element;
   EXPECT_EQ(Get(icon + "width") + "x" + Get(icon + "height") + " " + Get(icon + "size"),
             "16x8 3");
   e = Guest("getGuestHandlers", {{"path", "/f"}});
   Next(session);
   session.Send("OK " + Unhex(answers[4]));
   EXPECT_EQ(Status(e), "done");
   std::vector<std::string> handlers;
   std::string out = e + "op/getGuestHandlers/out/handlers/#";
   for (VmdbError rc = Vmdb_GetNextSibling(client_, out.c_str(), element); rc == 0;
        rc = Vmdb_GetNextSibling(client_, element, element)) {
      std::string h = element;
      std::string text = Get(h + "handlerType") + "|" + Get(h + "mimetype") + "|" + Get(h + "UTI") +
                         "|" + Get(h + "friendlyName");
      char action[VMDB_PATH_SIZE];
      for (VmdbError r = Vmdb_GetNextSibling(client_, (h + "actionURIs/#").c_str(), action);
           r == 0; r = Vmdb_GetNextSibling(client_, action, action)) {
         std::string a = action;
         text += " " + Get(a + "verb") + "=" + Get(a + "actionURI");
      }
      handlers.push_back(text);
   }
   EXPECT_EQ(handlers, std::vector<std::string>({"ext|text/plain||Editor open=e:o print=e:p",
                                                 "mime|image/png|u|Viewer"}));
}

}  // namespace
