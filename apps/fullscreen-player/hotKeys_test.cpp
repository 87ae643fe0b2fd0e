/*
 * hotKeys_test.cpp --
 *
 *    Key specifications against C's own reading of "%i,%i", the key
 *    preferences, the hot keys the VM list registers (host, cycle and
 *    per-machine keys, duplicates refused), keys reported by a machine's
 *    MKS, and the release of a key's modifiers.
 */
#include "fullscreen-player/testHelpers/playerFixture.h"

#include <cstdio>

#include "platform/platMsgQueue.h"
#include "testsupport/logCapture.h"

namespace {

TEST(KeySpecTest, ParsingReadsWhatSscanfReads)
{
   const char *texts[] = {"0x7b,0x6", "123,4",   "010,2",  "0x7B,6", " 0x7b, 6", "0x7b ,6",
                          "7b,6",     "12",      "",       "abc",    "-1,-2",    "0x,1",
                          "1,2,3",    "1,2junk", "+5,+0x1", "0,0"};
   for (const char *text : texts) {
      SCOPED_TRACE(text);
      int vk = -7, modifiers = -7;
      bool expected = sscanf(text, "%i,%i", &vk, &modifiers) == 2;
      KeySpec key = {-7, -7};
      LogCapture log;
      EXPECT_EQ(KeySpec_Parse(text, &key), expected);
      if (expected) {
         EXPECT_EQ(key.vk, vk);
         EXPECT_EQ(key.modifiers, modifiers);
      } else {
         EXPECT_TRUE(log.Has(std::string("Failed to parse keyspec '") + text + "'"));
      }
   }
}

TEST(KeySpecTest, FormattingIsLowerCaseHexadecimal)
{
   KeySpec key = {0x7B, 6};
   char *text = KeySpec_Format(&key);
   EXPECT_STREQ(text, "0x7b,0x6");
   free(text);
   KeySpec same = {123, 6}, other = {123, 2};
   EXPECT_TRUE(KeySpec_Equal(&key, &same));
   EXPECT_FALSE(KeySpec_Equal(&key, &other));
}

TEST(KeySpecTest, ReleasingModifiersSendsKeyUpsInOrder)
{
   PlatKbd_TakeEvents();
   KeySpec key = {0x74, MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN};
   Kiosk_ReleaseModifiers(&key);
   std::vector<PlatKeyEvent> events = PlatKbd_TakeEvents();
   std::vector<int> keys;
   for (const PlatKeyEvent &e : events) {
      keys.push_back(e.vk);
      EXPECT_EQ(e.flags, KEYEVENTF_KEYUP);
      EXPECT_EQ(e.scan, 0);
      EXPECT_EQ(e.extraInfo, 0u);
   }
   EXPECT_EQ(keys, (std::vector<int>{VK_MENU, VK_LWIN, VK_RWIN, VK_SHIFT, VK_CONTROL}));
   key.modifiers = MOD_SHIFT;
   Kiosk_ReleaseModifiers(&key);
   EXPECT_EQ(PlatKbd_TakeEvents().size(), 1u);
   key.modifiers = 0;
   Kiosk_ReleaseModifiers(&key);
   EXPECT_TRUE(PlatKbd_TakeEvents().empty());
}

class HotKeysTest : public PlayerFixture {
protected:
   void SetUp() override { ViriHostFixture::SetUp(); }

   const PlatHotKey *Registered(int32_t id)
   {
      keys = PlatHotKey_List();
      for (const PlatHotKey &k : keys) {
         if (k.hwnd == window && k.id == id) {
            return &k;
         }
      }
      return nullptr;
   }

   std::vector<PlatHotKey> keys;
};

TEST_F(HotKeysTest, KeyPreferences)
{
   SetUpPrefs("fullScreenSwitch.cycleKey = \"0xa2,0\"\n"
              "fullScreenSwitch.hostDirectKey = \"0x7b,6\"\n"
              "fullScreenSwitch.bad = \"F12\"\n");
   LogCapture log;
   KeySpec key = {};
   ASSERT_TRUE(KioskGetKeyPref("fullScreenSwitch.cycleKey", &key, true));
   EXPECT_EQ(key.vk, 162);
   EXPECT_EQ(key.modifiers, static_cast<int32_t>(MOD_CONTROL));
   ASSERT_TRUE(KioskGetKeyPref("fullScreenSwitch.hostDirectKey", &key, true));
   EXPECT_EQ(key.vk, 0x7b);
   EXPECT_EQ(key.modifiers, 6);
   EXPECT_FALSE(KioskGetKeyPref("fullScreenSwitch.bad", &key, true));
   EXPECT_TRUE(log.Has("Invalid key setting in fullScreenSwitch.bad"));
   EXPECT_FALSE(KioskGetKeyPref("fullScreenSwitch.missing", &key, true));
   EXPECT_TRUE(log.Has("Must specify fullScreenSwitch.missing"));
   key = {5, 1};
   EXPECT_TRUE(KioskGetKeyPref("fullScreenSwitch.missing", &key, false));
   EXPECT_EQ(key.vk, 0);

   /* The modifier keys add their own modifier. */
   const struct {
      int vk;
      uint32_t modifier;
   } modifierKeys[] = {{3, MOD_CONTROL},  {162, MOD_CONTROL}, {163, MOD_CONTROL},
                       {91, MOD_WIN},     {92, MOD_WIN},      {160, MOD_SHIFT},
                       {161, MOD_SHIFT},  {164, MOD_ALT},     {165, MOD_ALT},
                       {0x41, 0}};
   std::string prefs;
   for (const auto &m : modifierKeys) {
      prefs += "fullScreenSwitch.k" + std::to_string(m.vk) + " = \"" + std::to_string(m.vk) +
               ",8\"\n";
   }
   WriteUserFile("preferences.ini", prefs);
   Preference_Exit();
   Preference_Init();
   for (const auto &m : modifierKeys) {
      SCOPED_TRACE(m.vk);
      KeySpec k = {};
      ASSERT_TRUE(KioskGetKeyPref(("fullScreenSwitch.k" + std::to_string(m.vk)).c_str(), &k, true));
      EXPECT_EQ(k.modifiers, static_cast<int32_t>(MOD_WIN | m.modifier));
   }
}

TEST_F(HotKeysTest, TheListRegistersItsKeysOnTheHotkeyWindow)
{
   SetUpPrefs("");
   const PlatHotKey *host = Registered(1);
   ASSERT_NE(host, nullptr);
   EXPECT_EQ(host->vk, 0x70u);
   EXPECT_EQ(host->modifiers, 0u);
   const PlatHotKey *cycle = Registered(2);
   ASSERT_NE(cycle, nullptr);
   EXPECT_EQ(cycle->vk, 0x7bu);
   EXPECT_EQ(cycle->modifiers, MOD_CONTROL | MOD_SHIFT);

   /* VK_PRINT is registered as VK_SNAPSHOT under the first per-machine id. */
   KeySpec print = {VK_PRINT, 0};
   OKVmlistEntry *a = Add("a", &print);
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(a->hotkeyId, 3);
   const PlatHotKey *k = Registered(3);
   ASSERT_NE(k, nullptr);
   EXPECT_EQ(k->vk, static_cast<uint32_t>(VK_SNAPSHOT));

   /* A registered hot key reaches the window's thread as WM_HOTKEY with its id. */
   ASSERT_TRUE(PlatHotKey_Press(0, 0x70));
   PlatMsg msg;
   ASSERT_TRUE(PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE));
   EXPECT_EQ(msg.hwnd, window);
   EXPECT_EQ(msg.message, static_cast<uint32_t>(WM_HOTKEY));
   EXPECT_EQ(OKVmList_FindByHotkeyId(static_cast<int32_t>(msg.wParam)), OKVMLIST_HOST);
   EXPECT_EQ(OKVmList_FindByHotkeyId(2), OKVMLIST_NEXT);
   EXPECT_EQ(OKVmList_FindByHotkeyId(3), a);
   EXPECT_EQ(OKVmList_FindByHotkeyId(9), nullptr);

   /* Unregistering on the window's destruction. */
   EXPECT_TRUE(OKVmlist_SetHotkeyWindow(0));
   EXPECT_EQ(Registered(1), nullptr);
   EXPECT_EQ(Registered(2), nullptr);
}

TEST_F(HotKeysTest, ADirectKeyThatIsTakenIsRefused)
{
   SetUpPrefs("");
   const struct {
      const char *name;
      KeySpec key;
      const char *user;
   } cases[] = {
      {"cycle", {0x7b, 6}, "cycle key"},
      {"host", {0x70, 0}, "host key"},
      {"other machine", {0x74, 1}, "VM "},
   };
   KeySpec f5 = {0x74, 1};
   ASSERT_NE(Add("first", &f5), nullptr);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      std::string cfg = Machine(c.name);
      EXPECT_EQ(OKVmlist_Add(cfg.c_str(), nullptr, &c.key, false, nullptr), nullptr);
      char *text = KeySpec_Format(&c.key);
      EXPECT_TRUE(InOrder(log.Text(), {std::string("directKey ") + text + " is already used by " +
                                          c.user,
                                       "Unable to register due to duplicate hotkey",
                                       "Add: Failed to start VM " + cfg + "."}));
      free(text);
      EXPECT_EQ(OKVmlist_FindByConfig(cfg.c_str()), nullptr);
   }
   EXPECT_EQ(OKVmlist_Count(), 1);
}

TEST_F(HotKeysTest, KeysReportedByAMachinesMksSwitch)
{
   SetUpPrefs("");
   KeySpec f5 = {0x74, 1};
   OKVmlistEntry *a = Add("a", &f5);
   OKVmlistEntry *b = Add("b");
   ASSERT_NE(a, nullptr);
   ASSERT_NE(b, nullptr);
   Power(a, true);
   Power(b, true);
   EXPECT_EQ(Get(std::string(b->managedPath) + "mks/uiHookedKeys/keylist"),
             "0x70,0x0;0x7b,0x6;0x74,0x1;0x0,0x0");

   LogCapture log;
   Write(b, {{"mks/uiHookedKeys/pressed", "garbage"}});
   Write(b, {{"mks/uiHookedKeys/pressed", "0x99,0x0"}});
   EXPECT_EQ(OKVmlist_GetPendingAcquire(), nullptr);
   Write(b, {{"mks/uiHookedKeys/pressed", "0x74,0x1"}});
   EXPECT_EQ(OKVmlist_GetPendingAcquire(), a);
   EXPECT_TRUE(InOrder(log.Text(), {
      "Failed to parse keyspec 'garbage'",
      "Unparseable key request: VM " + std::string(b->cfgPath) + " pressed garbage",
      "Hotkey switch (via mks): 0x99,0x0",
      "Unknown key request: VM " + std::string(b->cfgPath) + " pressed 0x99,0x0",
      "Hotkey switch (via mks): 0x74,0x1",
      "Requesting " + std::string(a->cfgPath) + " to become fullScreen",
   }));
   EXPECT_FALSE(log.Has("Hotkey switch (via mks): garbage"));
}

}  // namespace
