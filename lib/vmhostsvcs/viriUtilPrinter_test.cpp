/*
 * viriUtilPrinter_test.cpp --
 *
 *    The printer commands of the host utility table over a scripted
 *    spooler: the listing for each pair of flags with the nodes of every
 *    printer, the default printer, and sharing (the queue's own share
 *    name, an unknown printer, a refused change), with the log lines the
 *    failures leave.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/platError.h"
#include "platform/platSpooler.h"
#include "testsupport/logCapture.h"
#include "vmhostsvcs/testHelpers/viriUtilFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* The scripted spooler: its queues, its default, the changes asked of it and its failures. */
std::vector<PlatSpoolerQueue> gQueues;
const char *gDefault;
std::vector<std::string> gShared;
uint32_t gListError;    /* 0: the listing works */
uint32_t gShareError;   /* 0: sharing works */

char *
ScriptGetDefault(uint32_t *error)
{
   if (gDefault == nullptr) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
   }
   return strdup(gDefault);
}

bool
ScriptName(const char *, uint32_t *)
{
   return true;
}

bool
ScriptEnumerate(PlatSpoolerVisitFn visit, void *data, uint32_t *error)
{
   if (gListError != 0) {
      *error = gListError;
      return false;
   }
   for (const PlatSpoolerQueue &q : gQueues) {
      visit(&q, data);
   }
   return true;
}

bool
ScriptSetShared(const char *name, bool shared, uint32_t *error)
{
   if (gShareError != 0) {
      *error = gShareError;
      return false;
   }
   gShared.push_back(std::string(name) + (shared ? "=1" : "=0"));
   for (PlatSpoolerQueue &q : gQueues) {
      if (strcmp(q.name, name) == 0) {
         q.shared = shared;
      }
   }
   return true;
}

/* Two local queues (the default, and a shared one) and a connection. */
std::vector<PlatSpoolerQueue>
ThreeQueues()
{
   return {
      {"Office", "Second floor", nullptr, nullptr, nullptr, false, false, true},
      {"Lab", nullptr, nullptr, nullptr, nullptr, false, true, false},
      {"Far Away", nullptr, nullptr, nullptr, "ipp://far/", true, false, false},
   };
}

const PlatSpoolerBackend kScript = {ScriptGetDefault, ScriptName, ScriptName, ScriptEnumerate,
                                    ScriptSetShared};

class ViriUtilPrinterTest : public ViriUtilFixture {
protected:
   ViriUtilPrinterTest() : ViriUtilFixture("util/printer/") {}

   void SetUp() override
   {
      gQueues = ThreeQueues();
      gDefault = "Office";
      gShared.clear();
      gListError = 0;
      gShareError = 0;
      PlatSpooler_SetBackend(&kScript);
      ViriUtilFixture::SetUp();
   }
   void TearDown() override
   {
      ViriUtilFixture::TearDown();
      PlatSpooler_SetBackend(nullptr);
   }

   /* enumPrinters' elements as "name local shared share" (share "-" when unset). */
   std::vector<std::string> Listed(const std::string &op)
   {
      std::vector<std::string> out;
      for (const std::string &e : Elements(op + "out/#")) {
         std::string share = Get(e + "shareName");
         out.push_back(Get(e + "printerName") + " " + Get(e + "isLocal") + " " +
                       Get(e + "isShared") + " " + (share == "<none>" ? "-" : share));
      }
      return out;
   }
};

TEST_F(ViriUtilPrinterTest, EnumPrintersListsTheKindsItsFlagsAskFor)
{
   using V = std::vector<std::string>;
   const struct {
      const char *local, *network;
      V want;
      const char *none;   /* the log line when nothing is found */
   } cases[] = {
      {"1", "0", {"Office 1 0 -", "Lab 1 1 Lab"}, "No printers of type Local found.\n"},
      {"0", "1", {"Far Away 0 0 -"}, "No printers of type Network found.\n"},
      {"1", "1", {"Office 1 0 -", "Lab 1 1 Lab", "Far Away 0 0 -"},
       "No printers of type Local or Network found.\n"},
      {"0", "0", {}, "No printers of type  found.\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.local) + c.network);
      LogCapture log;
      std::string op = Run("enumPrinters", {{"enumLocal", c.local}, {"enumNetwork", c.network}});
      EXPECT_EQ(Answer(), "done");
      EXPECT_EQ(Listed(op), c.want);
      if (!c.want.empty()) {
         EXPECT_TRUE(log.Has("Got " + std::to_string(c.want.size()) + " printers, "));
      }

      /* A spooler without printers: done, no elements, and the line that says so. */
      gQueues.clear();
      LogCapture empty;
      op = Run("enumPrinters", {{"enumLocal", c.local}, {"enumNetwork", c.network}});
      EXPECT_EQ(Answer(), "done");
      EXPECT_EQ(Listed(op), V{});
      EXPECT_TRUE(empty.Has(std::string("VIRICbUtilPrinterEnumPrinters: ") + c.none))
         << empty.Text();
      gQueues = ThreeQueues();
   }

   /* A spooler that cannot list: -1 and its error. */
   gListError = ERROR_ACCESS_DENIED;
   LogCapture log;
   Run("enumPrinters", {{"enumLocal", "1"}});
   EXPECT_EQ(Answer(), "error -1");
   EXPECT_TRUE(log.Has("VIRICbUtilPrinterEnumPrinters: Unexpected error 5: Access is denied\n"))
      << log.Text();
}

TEST_F(ViriUtilPrinterTest, GetDefaultPrinterNamesTheSpoolersDefault)
{
   std::string op = Run("getDefaultPrinter", {});
   EXPECT_EQ(Answer(), "done");
   EXPECT_EQ(Get(op + "out/printerName"), "Office");

   gDefault = nullptr;
   LogCapture log;
   Run("getDefaultPrinter", {});
   EXPECT_EQ(Answer(), "error -1");
   EXPECT_TRUE(log.Has("VIRICbUtilPrinterGetDefaultPrinter: Failed to get default printer\n"));
}

TEST_F(ViriUtilPrinterTest, SharePrinterSharesTheQueueUnderItsOwnName)
{
   LogCapture log;
   Run("sharePrinter", {{"printerName", "office"}, {"shareName", "Office"}});
   EXPECT_EQ(Answer(), "done");
   EXPECT_EQ(gShared, std::vector<std::string>{"Office=1"});
   EXPECT_FALSE(log.Has(" is shared as "));

   /* The listing shows it shared, under the queue's name. */
   std::string op = Run("enumPrinters", {{"enumLocal", "1"}});
   EXPECT_EQ(Listed(op), (std::vector<std::string>{"Office 1 1 Office", "Lab 1 1 Lab"}));

   /* Another share name is logged and the queue keeps its own; a shared queue asks nothing. */
   Run("sharePrinter", {{"printerName", "Lab"}, {"shareName", "Public"}});
   EXPECT_EQ(Answer(), "done");
   EXPECT_TRUE(log.Has("VIRICbSharePrinter: Lab is shared as Lab, not Public\n"));
   EXPECT_EQ(gShared.size(), 1u);

   const struct {
      const char *printer;
      uint32_t shareError;
      const char *line;
   } failures[] = {
      {"Nowhere", 0, "Failed to open printer 1801: The printer name is invalid\n"},
      {"", 0, "Failed to open printer 1801: "},
      /* a connection is not this host's to share */
      {"Far Away", 0, "Failed to SetPrinterW 50: The request is not supported\n"},
      {"Office", ERROR_ACCESS_DENIED, "Failed to SetPrinterW 5: Access is denied\n"},
   };
   gQueues[0].shared = false;
   for (const auto &f : failures) {
      SCOPED_TRACE(f.printer);
      gShareError = f.shareError;
      LogCapture failed;
      Run("sharePrinter", {{"printerName", f.printer}, {"shareName", f.printer}});
      EXPECT_EQ(Answer(), "error -1");
      EXPECT_TRUE(failed.Has(std::string("VIRICbSharePrinter: ") + f.line)) << failed.Text();
   }
   EXPECT_EQ(gShared.size(), 1u);
   EXPECT_FALSE(gQueues[0].shared);
}

}  // namespace
