/*
 * playerFixture.h --
 *
 *    Test support of the kiosk player's model: the player's database,
 *    poll object and host services (the host services' fixture), the VM
 *    process link and MKS modules set up on them, the VM list with a host
 *    key (F1), a cycle key (Ctrl+Shift+F12) and a hot-key window, fixture
 *    machines, and a context that writes into a machine's tree as its VM
 *    process and MKS would. A test that starts the host services itself
 *    does so before SetUpPrefs. Header only.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fullscreen-player/okVmlist.h"
#include "fullscreen-player/qorInterface.h"
#include "mksinterface/mksInterface.h"
#include "platform/platWindow.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"

class PlayerFixture : public ViriHostFixture {
protected:
   static intptr_t WindowProc(PlatHwnd, uint32_t, uintptr_t, intptr_t) { return 0; }
   /* The tests play the VM process themselves: a launch starts nothing and leaves the request. */
   static void LaunchNothing(VIRIContext *, const char *, const char *, bool, const char *, bool, bool) {}

   void SetUp() override
   {
      ViriHostFixture::SetUp();
      SetUpPrefs("");
   }

   /* Starts the host services with the preference text and the player's modules on them. */
   void SetUpPrefs(const std::string &prefs)
   {
      if (playerUp) {
         return;
      }
      if (viri == nullptr) {
         launchFn = LaunchNothing;
         if (!prefs.empty()) {
            WriteUserFile("preferences.ini", prefs);
         }
         ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;   /* as the player runs them */
      }
      playerUp = true;
      ASSERT_TRUE(QORInterface_Init(db, viri, poll));
      ASSERT_TRUE(MKSInterface_Init(db, poll));
      ASSERT_TRUE(OKVmlist_Init(0x70, 0, 0x7b, MOD_CONTROL | MOD_SHIFT, cycleHost));
      PlatWnd_RegisterClass("PlayerFixture", WindowProc);
      window = PlatWnd_Create("PlayerFixture", "", 0);
      ASSERT_NE(window, 0u);
      ASSERT_TRUE(OKVmlist_SetHotkeyWindow(window));
      ASSERT_EQ(Vmdb_AllocCtx(db, &vmw), 0);
   }

   void TearDown() override
   {
      playerUp = false;
      OKVmlist_Exit();
      OKVmlist_SetHotkeyWindow(0);
      if (window != 0 && PlatWnd_IsWindow(window)) {
         PlatWnd_Destroy(window);
      }
      PlatWnd_UnregisterClass("PlayerFixture");
      Vmdb_FreeCtx(vmw);
      vmw = nullptr;
      MKSInterface_Exit();
      QORInterface_Exit();
      ViriHostFixture::TearDown();
   }

   /* A fixture machine "<name>.qor" in the root; its path. */
   std::string Machine(const std::string &name)
   {
      std::string path = root_->path(name + ".qor");
      EXPECT_TRUE(TestSupport_WriteFile(path, "config.version = \"8\"\ndisplayName = \"" + name +
                                                 "\"\n"));
      return path;
   }

   OKVmlistEntry *Add(const std::string &name, const KeySpec *key = nullptr,
                      bool switchWhenOn = false)
   {
      return OKVmlist_Add(Machine(name).c_str(), nullptr, key, switchWhenOn, nullptr);
   }

   /* Writes as the machine's VM process or MKS: values below the managed path, one transaction. */
   void Write(OKVmlistEntry *e, const std::vector<std::pair<std::string, std::string>> &values,
              const std::vector<std::string> &unsets = {})
   {
      ASSERT_EQ(Vmdb_BeginTransaction(vmw), 0);
      for (const auto &v : values) {
         ASSERT_GE(Vmdb_Set(vmw, (std::string(e->managedPath) + v.first).c_str(), v.second.c_str()),
                   0)
            << v.first;
      }
      for (const auto &u : unsets) {
         ASSERT_GE(Vmdb_Unset(vmw, (std::string(e->managedPath) + u).c_str()), 0) << u;
      }
      ASSERT_GE(Vmdb_EndTransaction(vmw, true), 0);
      Pump();
   }

   /* The VM process takes up the pending power request and reports the state. */
   void Power(OKVmlistEntry *e, bool on, int pid = 4242)
   {
      std::string path = e->managedPath;
      std::vector<std::pair<std::string, std::string>> values = {
         {"qor/execState/val", on ? "poweredOn" : "poweredOff"}};
      if (on) {
         values.push_back({"qor/pid", std::to_string(pid)});
      }
      std::vector<std::string> unsets;
      if (Get(path + "qor/execState/new") != "") {
         unsets.push_back("qor/execState/new");
      }
      Write(e, values, unsets);
   }

   /* The MKS reports a window state, taking up a pending window request. */
   void Window(OKVmlistEntry *e, const char *state)
   {
      std::vector<std::string> unsets;
      if (Get(std::string(e->managedPath) + "mks/windowState/new") != "") {
         unsets.push_back("mks/windowState/new");
      }
      Write(e, {{"mks/windowState/val", state}}, unsets);
   }

   /* The pending request of a state node ("qor/execState"), "" when none. */
   std::string Requested(OKVmlistEntry *e, const std::string &node)
   {
      std::string newPath = std::string(e->managedPath) + node + "/new";
      std::string ref = Get(newPath);
      if (ref == "" || ref == "<none>") {
         return "";
      }
      char element[VMDB_PATH_SIZE];
      if (Vmdb_MakeAbsPath((newPath + "/").c_str(), ref.c_str(), element) < 0) {
         return "<bad>";
      }
      return Get(std::string(element) + "val");
   }

   void Pump()
   {
      for (int i = 0; i < 10; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
      }
   }

   bool cycleHost = true;
   bool playerUp = false;   /* the player's modules are set up */
   PlatHwnd window = 0;
   VmdbCtx *vmw = nullptr;
};

/* Whether the lines appear in the text in this order (each a substring of a later line). */
inline ::testing::AssertionResult
InOrder(const std::string &text, const std::vector<std::string> &lines)
{
   size_t at = 0;
   for (const std::string &line : lines) {
      size_t found = text.find(line, at);
      if (found == std::string::npos) {
         return ::testing::AssertionFailure() << "missing (in order): \"" << line << "\"\nlog:\n"
                                              << text;
      }
      at = found + line.size();
   }
   return ::testing::AssertionSuccess();
}
