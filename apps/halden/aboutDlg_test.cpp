/*
 * aboutDlg_test.cpp --
 *
 *    The About command in the stand-in environment: the box's fields
 *    before any session, after the debugger control library reported its
 *    log, and without an open add-in log.
 */
#include <gtest/gtest.h>

#include "halden/aboutDlg.h"
#include "halden/commandsTestSupport.h"
#include "halden/propertyItems.h"
#include "platform/platDialog.h"

namespace {

struct AboutSeen {
   std::string title, addinLog, libraryLog;
   int runs = 0;
};

void
ReadAndClose(void *context, PlatHwnd dialog)
{
   auto *seen = static_cast<AboutSeen *>(context);
   seen->runs++;
   seen->title = HaldenUtf8(WindowText16(dialog));
   seen->addinLog = HaldenUtf8(WindowText16(PlatWnd_GetDlgItem(dialog, IDC_ABOUT_ADDIN_LOG)));
   seen->libraryLog = HaldenUtf8(WindowText16(PlatWnd_GetDlgItem(dialog, IDC_ABOUT_LIBRARY_LOG)));
   PlatWnd_Send(PlatWnd_GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
}

class AboutDlgTest : public CommandsTest {
protected:
   AboutSeen About()
   {
      AboutSeen seen;
      PlatDlg_SetModalScript(&ReadAndClose, &seen);
      EXPECT_EQ(connect_->DoAbout(), S_OK);
      PlatDlg_SetModalScript(nullptr, nullptr);
      return seen;
   }
};

TEST_F(AboutDlgTest, ShowsBothLogPaths)
{
   std::string addinLog = HaldenUtf8(GetLogFileName());
   ASSERT_FALSE(addinLog.empty());

   /* Before any session: the library has no log yet. */
   AboutSeen seen = About();
   EXPECT_EQ(seen.runs, 1);
   EXPECT_EQ(seen.title, "About Dervasker");
   EXPECT_EQ(seen.addinLog, addinLog);
   EXPECT_EQ(seen.libraryLog, "");

   /* After the library reported its log file. */
   connect_->SetLibraryLogPath(u"/tmp/tovi-7.log");
   seen = About();
   EXPECT_EQ(seen.libraryLog, "/tmp/tovi-7.log");

   /* Without an open log the add-in's field is empty. */
   CloseLog();
   seen = About();
   EXPECT_EQ(seen.addinLog, "");
   EXPECT_EQ(seen.libraryLog, "/tmp/tovi-7.log");
}

TEST_F(AboutDlgTest, TemplateHasThePartsFields)
{
   const PlatDlgTemplate *t = PlatDlg_FindTemplate(IDD_ABOUT);
   ASSERT_NE(t, nullptr);
   EXPECT_EQ(t->cx, 200);
   EXPECT_EQ(t->cy, 131);
   std::string texts;
   for (const PlatDlgItemTemplate &item : t->items) {
      texts += std::to_string(item.id) + " " + item.className + " " + item.text + "\n";
   }
   EXPECT_NE(texts.find("STATIC Product: Pelqar Integrated Corvane\n"), std::string::npos) << texts;
   EXPECT_NE(texts.find("STATIC Version: 2.0\n"), std::string::npos) << texts;
   EXPECT_NE(texts.find("1045 EDIT \n"), std::string::npos) << texts;
   EXPECT_NE(texts.find("1056 EDIT \n"), std::string::npos) << texts;
   EXPECT_NE(texts.find("1 BUTTON OK\n"), std::string::npos) << texts;
}

}  // namespace
