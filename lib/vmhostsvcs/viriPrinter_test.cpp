/*
 * viriPrinter_test.cpp --
 *
 *    The printer library over the platform's spooler module with a
 *    scripted spooler: the default printer in the two-call protocol, the
 *    fallback name, a module without one of its calls, the counted loads
 *    of several contexts, and start-up without a spooler.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platSpooler.h"
#include "testsupport/logCapture.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char *scriptDefault;

char *
ScriptGetDefault(uint32_t *error)
{
   if (scriptDefault == nullptr) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
   }
   return strdup(scriptDefault);
}

bool
ScriptName(const char *, uint32_t *)
{
   return true;
}

const PlatSpoolerBackend scriptBackend = {ScriptGetDefault, ScriptName, ScriptName, nullptr,
                                          nullptr};

/* The spooler's module names and exports made missing for one test. */
class ViriPrinterTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      PlatSpooler_SetBackend(&scriptBackend);
      scriptDefault = "Office Laser";
   }
   void TearDown() override
   {
      for (const auto &h : hidden_) {
         PlatDynLib_HideBuiltin(h.first.c_str(), h.second.empty() ? nullptr : h.second.c_str(),
                                false);
      }
      PlatSpooler_SetBackend(nullptr);
   }
   void Hide(const char *module, const char *exportName = nullptr)
   {
      PlatDynLib_HideBuiltin(module, exportName, true);
      hidden_.push_back({module, exportName != nullptr ? exportName : ""});
   }
   static std::string Default()
   {
      char *name = Printer_GetDefault();
      std::string s = name != nullptr ? name : "(none)";
      free(name);
      return s;
   }

   std::vector<std::pair<std::string, std::string>> hidden_;
};

TEST_F(ViriPrinterTest, TheDefaultPrinterIsTheSpoolersUntilCleanup)
{
   LogCapture log;
   ASSERT_TRUE(Printer_Init());
   EXPECT_EQ(Default(), "Office Laser");
   scriptDefault = nullptr;
   EXPECT_EQ(Default(), "(none)");
   EXPECT_TRUE(log.Has("Printer_GetDefault: Unexpected failure 2: "));
   EXPECT_TRUE(Printer_Cleanup());

   scriptDefault = "Office Laser";
   EXPECT_EQ(Default(), "(none)");
   EXPECT_TRUE(log.Has("Printer_GetDefault: DLL not loaded\n"));
   EXPECT_FALSE(Printer_Cleanup());
   EXPECT_TRUE(log.Has("Printer_Cleanup: Printer library not loaded.\n"));
   EXPECT_EQ(log.Text().find("Printer_Init:"), std::string::npos);
}

TEST_F(ViriPrinterTest, MissingNamesAndCallsAsTheStartUpSeesThem)
{
   const struct {
      const char *label;
      std::vector<std::pair<const char *, const char *>> hide;
      bool loaded;
      bool cleanedUp;   /* what Printer_Cleanup answers afterwards */
      std::vector<const char *> lines;
   } cases[] = {
      {"no Winspool.drv", {{"winspool.drv", nullptr}}, true, true,
       {"Printer_Init: Failed to load Winspool.drv  126: ",
        "Printer_Init: Trying to load Winspool as Winspool.dll...\n"}},
      {"neither name", {{"winspool.drv", nullptr}, {"winspool.dll", nullptr}}, false, false,
       {"Printer_Init: Failed to load Winspool.dll  126: ", "Unable to load Winspool, giving up.\n"}},
      {"no SetDefaultPrinterA", {{"winspool.drv", "SetDefaultPrinterA"}}, false, true,
       {"Printer_Init: Failed to load SetDefaultPrinter 127: "}},
      {"no AddPrinterConnectionA", {{"winspool.drv", "AddPrinterConnectionA"}}, false, true,
       {"Printer_Init: Failed to load AddPrinterConnection 127: "}},
   };
   for (const auto &c : cases) {
      for (const auto &h : c.hide) {
         Hide(h.first, h.second);
      }
      LogCapture log;
      EXPECT_EQ(Printer_Init(), c.loaded) << c.label;
      for (const char *line : c.lines) {
         EXPECT_TRUE(log.Has(line)) << c.label << ": " << line << "\n" << log.Text();
      }
      /* A failure on an entry point clears them all, and the module waits for the cleanup. */
      EXPECT_EQ(Default(), c.loaded ? "Office Laser" : "(none)") << c.label;
      EXPECT_EQ(Printer_Cleanup(), c.cleanedUp) << c.label;
      TearDown();
      hidden_.clear();
      SetUp();
   }
}

TEST_F(ViriPrinterTest, TheLastOfSeveralContextsFreesTheModule)
{
   ASSERT_TRUE(Printer_Init());
   ASSERT_TRUE(Printer_Init());
   EXPECT_TRUE(Printer_Cleanup());
   EXPECT_EQ(Default(), "Office Laser");
   EXPECT_TRUE(Printer_Cleanup());
   EXPECT_EQ(Default(), "(none)");
}

class ViriPrinterStartupTest : public ViriHostFixture {};

TEST_F(ViriPrinterStartupTest, AHostWithoutASpoolerCannotStartTheHostServices)
{
   PlatDynLib_HideBuiltin("winspool.drv", nullptr, true);
   PlatDynLib_HideBuiltin("winspool", nullptr, true);
   LogCapture log;
   EXPECT_EQ(Start(0), VMDB_E_FAIL);
   EXPECT_EQ(viri, nullptr);
   EXPECT_TRUE(log.Has("VIRI_Alloc: Unable to load printer library\n"));
   PlatDynLib_HideBuiltin("winspool.drv", nullptr, false);
   PlatDynLib_HideBuiltin("winspool", nullptr, false);
   EXPECT_GE(Start(0), 0);
}

} // namespace
