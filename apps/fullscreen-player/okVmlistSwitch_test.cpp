/*
 * okVmlistSwitch_test.cpp --
 *
 *    Full-screen switching as a table of scenarios, each compared with
 *    its golden trace of log lines: the machines' VM processes and MKS are
 *    played by writes into their trees (power reports, window-state
 *    reports that take up the list's requests), the cycle key arrives as
 *    a registered hot key on the hot-key window.
 */
#include "fullscreen-player/testHelpers/playerFixture.h"

#include <functional>
#include <map>

#include "platform/platMsgQueue.h"
#include "testsupport/logCapture.h"

namespace {

class OKVmlistSwitchTest : public PlayerFixture {
public:
   /* The scenarios' steps drive the fixture through a pointer to it. */
   using PlayerFixture::Add;
   using PlayerFixture::Power;
   using PlayerFixture::Requested;
   using PlayerFixture::Window;

protected:
   void SetUp() override { ViriHostFixture::SetUp(); }

public:

   /* Adds and powers on the machines. */
   void Run(const std::vector<std::string> &names)
   {
      for (const std::string &n : names) {
         OKVmlistEntry *e = Add(n);
         ASSERT_NE(e, nullptr) << n;
         vms[n] = e;
         paths[n] = e->cfgPath;
         Power(e, true);
      }
   }

   /* What the messaging window does with WM_HOTKEY: find the target and switch. */
   void PressCycleKey()
   {
      ASSERT_TRUE(PlatHotKey_Press(MOD_CONTROL | MOD_SHIFT, 0x7b));
      PlatMsg msg;
      while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
         if (msg.message == WM_HOTKEY) {
            OKVmlistEntry *target = OKVmList_FindByHotkeyId(static_cast<int32_t>(msg.wParam));
            ASSERT_NE(target, nullptr);
            KeySpec key = OKVmlist_GetKey(target);
            Kiosk_ReleaseModifiers(&key);
            OKVmlist_SwitchTo(target);
         }
      }
   }

   /* The expected lines with "{name}" replaced by that machine's path. */
   std::vector<std::string> Expand(const std::vector<std::string> &lines)
   {
      std::vector<std::string> out;
      for (std::string line : lines) {
         for (const auto &p : paths) {
            std::string mark = "{" + p.first + "}";
            for (size_t at; (at = line.find(mark)) != std::string::npos;) {
               line.replace(at, mark.size(), p.second);
            }
         }
         out.push_back(line);
      }
      return out;
   }

   std::map<std::string, OKVmlistEntry *> vms;
   std::map<std::string, std::string> paths;
};

struct Scenario {
   const char *name;
   bool cycleHost;
   std::function<void(OKVmlistSwitchTest *t)> steps;
   std::vector<std::string> trace;
   std::function<void(OKVmlistSwitchTest *t)> check;
};

TEST_F(OKVmlistSwitchTest, Scenarios)
{
   const Scenario scenarios[] = {
      {"cycling with cycleHost", true,
       [](OKVmlistSwitchTest *t) {
          t->Run({"a", "b", "c"});
          for (const char *n : {"a", "b", "c"}) {
             t->PressCycleKey();
             if (OKVmlist_GetPendingRelease() != nullptr) {
                t->Window(OKVmlist_GetPendingRelease(), "windowed");
             }
             t->Window(t->vms[n], "fullScreen");
          }
          t->PressCycleKey();
          t->Window(t->vms["c"], "windowed");
       },
       {"  (info) request SwitchTo next", "Requesting {a} to become fullScreen",
        "  (info) Wait for pendingFullScreenAcquire satisfied",
        "  (info) request SwitchTo next", "Requesting {a} to become windowed",
        "  (info) {b} waiting for {a} to release fullscreen",
        "  (info) Wait for pendingFullScreenRelease satisfied",
        "Requesting {b} to become fullScreen",
        "  (info) Wait for pendingFullScreenAcquire satisfied",
        "Requesting {b} to become windowed", "Requesting {c} to become fullScreen",
        "  (info) Wait for pendingFullScreenAcquire satisfied",
        "  (info) request SwitchTo next", "Requesting {c} to become windowed",
        "  (info) host waiting for {c} to release fullscreen",
        "  (info) Wait for pendingFullScreenRelease satisfied"},
       [](OKVmlistSwitchTest *) { EXPECT_EQ(OKVmlist_GetActive(), nullptr); }},
      {"cycling without cycleHost", false,
       [](OKVmlistSwitchTest *t) {
          t->Run({"a", "b", "c"});
          for (const char *n : {"a", "b", "c", "a"}) {
             t->PressCycleKey();
             if (OKVmlist_GetPendingRelease() != nullptr) {
                t->Window(OKVmlist_GetPendingRelease(), "windowed");
             }
             t->Window(t->vms[n], "fullScreen");
          }
       },
       {"Requesting {a} to become fullScreen", "Requesting {b} to become fullScreen",
        "Requesting {c} to become fullScreen", "Requesting {c} to become windowed",
        "  (info) {a} waiting for {c} to release fullscreen",
        "Requesting {a} to become fullScreen"},
       [](OKVmlistSwitchTest *t) { EXPECT_EQ(OKVmlist_GetActive(), t->vms["a"]); }},
      {"a switch while one is entering", true,
       [](OKVmlistSwitchTest *t) {
          t->Run({"a", "b"});
          EXPECT_TRUE(OKVmlist_SwitchTo(t->vms["a"]));
          EXPECT_FALSE(OKVmlist_SwitchTo(t->vms["b"]));
       },
       {"Requesting {a} to become fullScreen", "  (info) request SwitchTo {b}",
        "SwitchTo failed: switch to {a} already in progress"},
       [](OKVmlistSwitchTest *t) { EXPECT_EQ(OKVmlist_GetPendingAcquire(), t->vms["a"]); }},
      {"the active machine powers off", true,
       [](OKVmlistSwitchTest *t) {
          t->Run({"a", "b"});
          OKVmlist_SwitchTo(t->vms["a"]);
          t->Window(t->vms["a"], "fullScreen");
          t->Power(t->vms["a"], false);
          t->Window(t->vms["b"], "fullScreen");
          t->Power(t->vms["b"], false);
       },
       {"VM {a} has just powered off", "Active VM died; attempting sudden switch",
        "Forcing sudden switch to 0x", " ({b})", "Requesting {b} to become fullScreen",
        "  (info) Wait for pendingFullScreenAcquire satisfied", "VM {b} has just powered off",
        "Active VM died; attempting sudden switch", "Forcing sudden switch to 0x0 (host)",
        "  (info) AdjustRunningVMCount: 0 VMs remain"},
       [](OKVmlistSwitchTest *t) {
          EXPECT_EQ(OKVmlist_GetActive(), nullptr);
          EXPECT_EQ(OKVmlist_Count(), 0);
          /* A later machine is switched to without any reference to the removed ones. */
          t->Run({"c"});
          EXPECT_TRUE(OKVmlist_SwitchTo(t->vms["c"]));
          t->Window(t->vms["c"], "fullScreen");
          EXPECT_EQ(OKVmlist_GetActive(), t->vms["c"]);
       }},
      {"the entering machine powers off", true,
       [](OKVmlistSwitchTest *t) {
          t->Run({"a"});
          OKVmlist_SwitchTo(t->vms["a"]);
          t->Power(t->vms["a"], false);
       },
       {"Requesting {a} to become fullScreen", "VM {a} has just powered off",
        "Entering VM died; attempting sudden switch", "Forcing sudden switch to 0x0 (host)"},
       [](OKVmlistSwitchTest *) { EXPECT_EQ(OKVmlist_GetPendingAcquire(), nullptr); }},
      {"an unexpected full-screen report", true,
       [](OKVmlistSwitchTest *t) {
          t->Run({"a"});
          t->Window(t->vms["a"], "fullScreen");
       },
       {"  (info) {a} changed windowState to 2", "Unexpected VM {a} just became fullscreen",
        "  (info) show {a}: Set mks window, desktop to 65552, 0"},
       [](OKVmlistSwitchTest *t) { EXPECT_EQ(OKVmlist_GetActive(), t->vms["a"]); }},
      {"a pending machine goes back to windowed", true,
       [](OKVmlistSwitchTest *t) {
          t->Run({"a"});
          OKVmlist_SwitchTo(t->vms["a"]);
          t->Window(t->vms["a"], "windowed");
       },
       {"Requesting {a} to become fullScreen", "  (info) {a} changed windowState to 1",
        "  (info) show {a}: Set mks window, desktop to 0, 0",
        "Pending VM switched back to windowed."},
       [](OKVmlistSwitchTest *) { EXPECT_EQ(OKVmlist_GetPendingAcquire(), nullptr); }},
      {"the active machine leaves full screen on its own", true,
       [](OKVmlistSwitchTest *t) {
          t->Run({"a"});
          OKVmlist_SwitchTo(t->vms["a"]);
          t->Window(t->vms["a"], "fullScreen");
          t->Window(t->vms["a"], "windowed");
          t->Window(t->vms["a"], "windowed");
       },
       {"Active VM spontaneously exited fullscreen", "Unexpected VM {a} just became windowed"},
       [](OKVmlistSwitchTest *) { EXPECT_EQ(OKVmlist_GetActive(), nullptr); }},
      {"-fullscreen switches once powered on", true,
       [](OKVmlistSwitchTest *t) {
          OKVmlistEntry *e = t->Add("a", nullptr, true);
          ASSERT_NE(e, nullptr);
          t->vms["a"] = e;
          t->paths["a"] = e->cfgPath;
          EXPECT_EQ(t->Requested(e, "mks/windowState"), "");
          t->Power(e, true);
       },
       {"Requesting {a} to become poweredOn", "VM {a} has just powered on",
        "  (info) request SwitchTo {a}", "Requesting {a} to become fullScreen"},
       [](OKVmlistSwitchTest *t) {
          EXPECT_EQ(t->Requested(t->vms["a"], "mks/windowState"), "fullScreen");
          EXPECT_FALSE(t->vms["a"]->switchWhenOn);
       }},
      {"a repeated -poweron only updates", true,
       [](OKVmlistSwitchTest *t) {
          t->Run({"a"});
          KeySpec key = {0x74, MOD_ALT};
          OKVmlistEntry *e = OKVmlist_Add(t->paths["a"].c_str(), "first", &key, true, nullptr);
          EXPECT_EQ(e, t->vms["a"]);
       },
       {"  (info) request SwitchTo first", "Requesting {a} to become fullScreen"},
       [](OKVmlistSwitchTest *t) {
          OKVmlistEntry *e = t->vms["a"];
          EXPECT_EQ(OKVmlist_Count(), 1);
          EXPECT_STREQ(e->alias, "first");
          EXPECT_EQ(e->directKey.vk, 0x74);
          EXPECT_EQ(e->hotkeyId, 3);
          EXPECT_EQ(t->Requested(e, "qor/execState"), "") << "no second power-on";
       }},
   };
   for (const Scenario &s : scenarios) {
      SCOPED_TRACE(s.name);
      cycleHost = s.cycleHost;
      SetUpPrefs("");
      LogCapture log;
      s.steps(this);
      EXPECT_TRUE(InOrder(log.Text(), Expand(s.trace)));
      if (s.check) {
         s.check(this);
      }
      TearDown();
      vms.clear();
      paths.clear();
      SetUp();
   }
}

TEST_F(OKVmlistSwitchTest, AnExitRequestPowersEveryMachineOffThenEndsTheUI)
{
   SetUpPrefs("");
   LogCapture log;
   OKVmlist_Shutdown();
   EXPECT_TRUE(InOrder(log.Text(), {"VMlist Shutdown: 0 VMs to go",
                                    "VMlist shutdown complete; requesting UI shutdown"}));
   EXPECT_FALSE(PlatWnd_IsWindow(window));
}

TEST_F(OKVmlistSwitchTest, TheLastPowerOffAfterAnExitRequestEndsTheUI)
{
   SetUpPrefs("");
   Run({"a", "b"});
   LogCapture log;
   OKVmlist_Shutdown();
   EXPECT_EQ(Requested(vms["a"], "qor/execState"), "poweredOff");
   EXPECT_EQ(Requested(vms["b"], "qor/execState"), "poweredOff");
   Power(vms["a"], false);
   EXPECT_TRUE(PlatWnd_IsWindow(window));
   Power(vms["b"], false);
   EXPECT_FALSE(PlatWnd_IsWindow(window));
   EXPECT_TRUE(InOrder(log.Text(), {"VMlist Shutdown: 2 VMs to go",
                                    "Requesting " + paths["a"] + " to become poweredOff",
                                    "Requesting " + paths["b"] + " to become poweredOff",
                                    "  (info) AdjustRunningVMCount: 0 VMs remain",
                                    "VMlist shutdown complete; requesting UI shutdown"}));
}

/*
 * A machine whose power-on is still pending when the exit is requested
 * refuses the exit's power-off; once it runs it is asked again, after its
 * power-on request has completed, so the exit ends.
 */
TEST_F(OKVmlistSwitchTest, AMachineStillStartingAtAnExitRequestIsPoweredOffOnceItRuns)
{
   SetUpPrefs("");
   Run({"a"});
   OKVmlistEntry *b = Add("b");
   ASSERT_NE(b, nullptr);
   std::string bPath = b->cfgPath;
   std::string bManaged = b->managedPath;
   LogCapture log;
   OKVmlist_Shutdown();
   EXPECT_EQ(Requested(vms["a"], "qor/execState"), "poweredOff");
   EXPECT_EQ(Requested(b, "qor/execState"), "poweredOn");
   Power(b, true);
   Pump();
   std::string refused = "SetVMExecState(" + bManaged + "): fail";
   std::string text = log.Text();
   size_t first = text.find(refused);
   ASSERT_NE(first, std::string::npos) << text;
   EXPECT_EQ(text.find(refused, first + 1), std::string::npos) << text;
   EXPECT_TRUE(InOrder(text, {"VMlist Shutdown: 1 VMs to go", refused,
                              "VM " + bPath + " has just powered on",
                              "Requesting " + bPath + " to become poweredOff"}));
   Power(vms["a"], false);
   EXPECT_TRUE(PlatWnd_IsWindow(window));
   Power(b, false);
   EXPECT_FALSE(PlatWnd_IsWindow(window));
   EXPECT_TRUE(InOrder(log.Text(), {"  (info) AdjustRunningVMCount: 0 VMs remain",
                                    "VMlist shutdown complete; requesting UI shutdown"}));
}

}  // namespace
