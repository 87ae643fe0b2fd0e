/*
 * platSpooler_test.cpp --
 *
 *    The spooler's calls as a program finds them in "winspool.drv": the
 *    buffer protocol over a scripted backend, CUPS without a server, and
 *    the built-in module's names made missing.
 */
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platSpooler.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

typedef int (*GetDefaultPrinterFn)(char *, uint32_t *);
typedef int (*NameFn)(const char *);

/* The scripted spooler: one default printer (or none) and the names it was given. */
const char *scriptDefault;
std::string scriptSetTo, scriptConnected;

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
ScriptSetDefault(const char *name, uint32_t *)
{
   scriptSetTo = name;
   return true;
}

bool
ScriptConnect(const char *name, uint32_t *error)
{
   scriptConnected = name;
   *error = PLATSPOOLER_ERROR_INVALID_PRINTER_NAME;
   return false;
}

const PlatSpoolerBackend scriptBackend = {ScriptGetDefault, ScriptSetDefault, ScriptConnect};

class PlatSpoolerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      module_ = PlatDynLib_Load("Winspool.drv");
      ASSERT_NE(module_, nullptr);
      getDefault_ = (GetDefaultPrinterFn)PlatDynLib_GetProc(module_, "GetDefaultPrinterA");
      setDefault_ = (NameFn)PlatDynLib_GetProc(module_, "SetDefaultPrinterA");
      connect_ = (NameFn)PlatDynLib_GetProc(module_, "AddPrinterConnectionA");
      ASSERT_TRUE(getDefault_ != nullptr && setDefault_ != nullptr && connect_ != nullptr);
   }
   void TearDown() override
   {
      PlatSpooler_SetBackend(nullptr);
      PlatDynLib_Free(module_);
   }

   PlatModule module_ = nullptr;
   GetDefaultPrinterFn getDefault_ = nullptr;
   NameFn setDefault_ = nullptr;
   NameFn connect_ = nullptr;
};

TEST_F(PlatSpoolerTest, TheDefaultPrinterComesInTwoCalls)
{
   PlatSpooler_SetBackend(&scriptBackend);
   scriptDefault = "Office Laser";
   uint32_t size = 0;
   EXPECT_EQ(getDefault_(nullptr, &size), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INSUFFICIENT_BUFFER);
   EXPECT_EQ(size, strlen("Office Laser") + 1);

   char small[4] = "xyz";
   size = sizeof small;
   EXPECT_EQ(getDefault_(small, &size), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INSUFFICIENT_BUFFER);
   EXPECT_EQ(size, 13u);
   EXPECT_STREQ(small, "xyz");

   char buffer[13];
   size = sizeof buffer;
   ASSERT_EQ(getDefault_(buffer, &size), 1);
   EXPECT_STREQ(buffer, "Office Laser");
   EXPECT_EQ(size, 13u);

   scriptDefault = nullptr;
   size = sizeof buffer;
   EXPECT_EQ(getDefault_(buffer, &size), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(getDefault_(buffer, nullptr), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);

   EXPECT_EQ(setDefault_("Office Laser/duplex"), 1);
   EXPECT_EQ(scriptSetTo, "Office Laser/duplex");
   EXPECT_EQ(connect_("remote"), 0);
   EXPECT_EQ(scriptConnected, "remote");
   EXPECT_EQ(PlatError_GetLast(), PLATSPOOLER_ERROR_INVALID_PRINTER_NAME);
   EXPECT_EQ(setDefault_(""), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
}

TEST_F(PlatSpoolerTest, WithoutAPrintServerThereIsNoPrinter)
{
   TempRoot root;
   /* CUPS keeps its client settings per thread: a new thread reads these. */
   ScopedEnv server("CUPS_SERVER", root.path("no-cupsd.sock").c_str());
   ScopedEnv home("HOME", root.path().c_str());
   ScopedEnv lpdest("LPDEST", "ghost");
   ScopedEnv printer("PRINTER", nullptr);
   uint32_t getError = 0, setError = 0, connectError = 0;
   int got = -1, set = -1, connected = -1;
   std::thread([&] {
      char buffer[64];
      uint32_t size = sizeof buffer;
      got = getDefault_(buffer, &size);
      getError = PlatError_GetLast();
      set = setDefault_("ghost");
      setError = PlatError_GetLast();
      connected = connect_("ghost");
      connectError = PlatError_GetLast();
   }).join();
   /* LPDEST names a printer, but only a server that knows it makes it the default. */
   EXPECT_EQ(got, 0);
   EXPECT_EQ(getError, ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(set, 0);
   EXPECT_EQ(setError, PLATSPOOLER_ERROR_INVALID_PRINTER_NAME);
   EXPECT_EQ(connected, 0);
   EXPECT_EQ(connectError, PLATSPOOLER_ERROR_INVALID_PRINTER_NAME);
}

TEST(PlatSpoolerModule, EitherNameOfTheSpoolerCanBeMadeMissing)
{
   PlatDynLib_HideBuiltin("Winspool.drv", nullptr, true);
   EXPECT_EQ(PlatDynLib_Load("winspool.drv"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_MOD_NOT_FOUND);
   /* The default extension makes "Winspool" the other name. */
   PlatModule other = PlatDynLib_Load("Winspool");
   ASSERT_NE(other, nullptr);
   EXPECT_EQ(other, PlatDynLib_Load("WINSPOOL.DLL"));

   PlatDynLib_HideBuiltin("winspool.dll", "SetDefaultPrinterA", true);
   EXPECT_NE(PlatDynLib_GetProc(other, "GetDefaultPrinterA"), nullptr);
   EXPECT_EQ(PlatDynLib_GetProc(other, "SetDefaultPrinterA"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_PROC_NOT_FOUND);
   PlatDynLib_HideBuiltin("winspool.dll", "SetDefaultPrinterA", false);
   EXPECT_NE(PlatDynLib_GetProc(other, "SetDefaultPrinterA"), nullptr);

   PlatDynLib_HideBuiltin("Winspool.drv", nullptr, false);
   EXPECT_NE(PlatDynLib_Load("Winspool.drv"), nullptr);
   EXPECT_TRUE(PlatDynLib_Free(other));
}

} // namespace
