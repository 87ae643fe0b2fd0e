/*
 * utils_test.cpp --
 *
 *    The failure reporter's log lines and pane notice in the stand-in
 *    environment, the process-wide references, the environment's mode and
 *    main window, string resources (the add-in's own, a satellite's, the
 *    filter lists and the inserts of the formatter) and the default path
 *    of the remote debugging monitor.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "halden/haldenResource.h"
#include "halden/haldenTestSupport.h"
#include "halden/utils.h"
#include "ideHost/ideHost.h"
#include "platform/platDynLib.h"
#include "platform/platResource.h"

namespace {

class UtilsTest : public HaldenTest {};

TEST_F(UtilsTest, ReportFailureLinesAndNotice)
{
   OpenLog();
   ASSERT_FALSE(GetLogFileName().empty());
   PlatComPtr<IdeHostPane> pane = IdeHost_Make<IdeHostPane>(u"Pelqar");

   /* Before the pane is set the notice goes to the log only. */
   size_t mark = LogText().size();
   ReportFailure(u"pParent", u"xmlHandler", 42, E_FAIL, true);
   EXPECT_EQ(LogTexts(LogText().substr(mark)),
             (std::vector<std::string>{"ERROR: pParent", "xmlHandler(42): error 0x80004005",
                                       HaldenUtf8(LoadResourceString(IDS_FAILURE_NOTICE))}));

   SetOutputPane(pane);
   const struct {
      HRESULT hr;
      bool alert;
      size_t lines;
      int paneWrites;
   } cases[] = {
      {S_FALSE, false, 2, 0},
      {E_OUTOFMEMORY, true, 3, 1},
   };
   for (const auto &c : cases) {
      int writes = pane->Writes();
      mark = LogText().size();
      ReportFailure(u"m_pDoc->save(varPath)", u"configFileHandler", 7, c.hr, c.alert);
      std::vector<std::string> lines = LogTexts(LogText().substr(mark));
      ASSERT_EQ(lines.size(), c.lines) << c.hr;
      EXPECT_EQ(lines[0], "ERROR: m_pDoc->save(varPath)");
      char expected[64];
      snprintf(expected, sizeof expected, "configFileHandler(7): error 0x%08X", (uint32_t)c.hr);
      EXPECT_EQ(lines[1], expected);
      EXPECT_EQ(pane->Writes(), writes + c.paneWrites);
   }
   EXPECT_EQ(HaldenUtf8(pane->Text()), HaldenUtf8(LoadResourceString(IDS_FAILURE_NOTICE)) + "\n");

   /* The reporting macros: the source name is the file's, the text the expression's. */
   mark = LogText().size();
   const char *pNode = nullptr;
   EXPECT_FALSE(HALDEN_CHECK(pNode));
   std::vector<std::string> lines = LogTexts(LogText().substr(mark));
   ASSERT_GE(lines.size(), 2u);
   EXPECT_EQ(lines[0], "ERROR: pNode");
   EXPECT_EQ(lines[1].rfind("utils_test(", 0), 0u) << lines[1];
}

TEST_F(UtilsTest, SetOutputPaneKeepsOneReference)
{
   PlatComPtr<IdeHostPane> pane = IdeHost_Make<IdeHostPane>(u"Pelqar");
   EXPECT_EQ(pane->RefCount(), 1u);
   SetOutputPane(pane);
   EXPECT_EQ(pane->RefCount(), 2u);
   SetOutputPane(pane);
   EXPECT_EQ(pane->RefCount(), 2u);
   LogAndOutput(u"one line\n");
   ClearOutputPane();
   EXPECT_EQ(pane->Text(), u"");
   SetOutputPane(nullptr);
   EXPECT_EQ(pane->RefCount(), 1u);

   PlatComPtr<IdeHostDte> dte = IdeHost_Make<IdeHostDte>();
   SetDTE(dte);
   SetDTE(dte);
   EXPECT_EQ(dte->RefCount(), 2u);
   PlatComPtr<_DTE> got;
   *&got = GetDTE();
   EXPECT_EQ(got.Get(), static_cast<_DTE *>(dte.Get()));
   EXPECT_EQ(dte->RefCount(), 3u);
}

TEST_F(UtilsTest, IsDebugMode)
{
   OpenLog();
   PlatComPtr<IdeHostDte> dte = IdeHost_Make<IdeHostDte>();
   SetDTE(dte);
   const struct {
      int32_t mode;
      HRESULT result;
      bool debugging;
      bool reported;
   } cases[] = {
      {vsIDEModeDesign, S_OK, false, false},
      {vsIDEModeDebug, S_OK, true, false},
      {vsIDEModeDebug, E_FAIL, false, true},
   };
   for (const auto &c : cases) {
      dte->mode = c.mode;
      dte->modeResult = c.result;
      size_t mark = LogText().size();
      EXPECT_EQ(IsDebugMode(), c.debugging) << c.mode << " " << c.result;
      bool reported = LogText().substr(mark).find("ERROR: sDTE->get_Mode(&mode)") != std::string::npos;
      EXPECT_EQ(reported, c.reported);
   }
}

TEST_F(UtilsTest, MainWindowFetchedOnceActivatedBeforeEachBox)
{
   PlatComPtr<IdeHostDte> dte = IdeHost_Make<IdeHostDte>();
   SetDTE(dte);
   IdeHost_Record().Clear();
   /* A first slot that is a directory: every open of the log fails with its box. */
   ASSERT_EQ(mkdir(root_.path("temp").c_str(), 0755), 0);
   ASSERT_EQ(mkdir(root_.path("temp/pelqar-halden-1.log").c_str(), 0755), 0);
   OpenLog();
   OpenLog();
   EXPECT_EQ(Boxes().size(), 2u);
   EXPECT_EQ(IdeHost_Record().Count("DTE.get_MainWindow"), 1u);
   EXPECT_EQ(dte->mainWindow->activations, 2);
   /* The record: window activated, then the box. */
   EXPECT_EQ(IdeHost_Record().Calls().back().name, "Window.Activate");
}

TEST_F(UtilsTest, ResourceStrings)
{
   EXPECT_EQ(LoadResourceString(110), u"Guest Command");
   EXPECT_EQ(LoadResourceString(112), u"Shared Folders");
   EXPECT_EQ(LoadResourceString(99999), u"");

   PlatModule satellite = PlatDynLib_Load(HALDEN_SATELLITE);
   ASSERT_NE(satellite, nullptr);
   HaldenModule_Get()->SetResourceInstance(satellite);
   EXPECT_EQ(HaldenUtf8(LoadResourceString(IDS_CAPTION)), "デバッガー");
   EXPECT_EQ(LoadResourceString(110), u"");   /* not in the satellite */
   HaldenModule_Get()->SetResourceInstance(HaldenModule_Get()->GetModuleInstance());
   PlatDynLib_Free(satellite);
   EXPECT_EQ(LoadResourceString(IDS_CAPTION), u"Pelqar Debugger");
}

TEST_F(UtilsTest, FileFilter)
{
   PlatResource_AddString(60001, "Programs:*.exe:");
   char16_t buffer[512];
   memset(buffer, 0x55, sizeof buffer);
   LoadFileFilter(60001, buffer, 512);
   EXPECT_EQ(std::u16string(buffer), u"Programs");
   EXPECT_EQ(std::u16string(buffer + 9), u"*.exe");
   EXPECT_EQ(buffer[15], u'\0');   /* the empty string that ends the list */

   std::string longText(600, 'a');
   PlatResource_AddString(60002, longText.c_str());
   memset(buffer, 0x55, sizeof buffer);
   LoadFileFilter(60002, buffer, 512);
   EXPECT_EQ(std::u16string(buffer).size(), 510u);
   EXPECT_EQ(buffer[510], u'\0');
   EXPECT_EQ(buffer[511], u'\0');
}

TEST_F(UtilsTest, FormatterInserts)
{
   const struct {
      const char16_t *format;
      std::u16string expected;
   } cases[] = {
      {u"%1 and %2", u"name and 12"},
      {u"%2!d! of %1", u"12 of name"},
      {u"0x%3!08x! %%1 %4", u"0x0000002a %1 %4"},
      {u"%1!s!", u"name"},
      {u"%2!5d!|%3!I64u!|%3!-4lx!|", u"   12|42|2a  |"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(FormatMessageText(c.format, {u"name", 12, 42u}), c.expected)
         << HaldenUtf8(c.format);
   }
   EXPECT_EQ(FormatResourceString(201, {u"utils", 3, static_cast<uint32_t>(E_FAIL)}),
             u"utils(3): error 0x80004005");
}

TEST_F(UtilsTest, DefaultMonitorPath)
{
   EXPECT_EQ(GetDefaultMonitorPath(), u"");
   const struct {
      const char16_t *idePath;
      const char16_t *monitor;
   } cases[] = {
      {u"C:\\IDE\\Common7\\IDE\\devenv.exe",
       u"C:\\IDE\\Common7\\IDE\\Remote Debugger\\x86\\msvsmon.exe"},
      {u"/opt/ide/devenv.exe", u"/opt/ide/Remote Debugger\\x86\\msvsmon.exe"},
      {u"C:\\IDE\\DevEnv.exe", u"Remote Debugger\\x86\\msvsmon.exe"},
   };
   for (const auto &c : cases) {
      SetIDEPath(c.idePath);
      EXPECT_EQ(GetDefaultMonitorPath(), c.monitor) << HaldenUtf8(c.idePath);
   }
}

}  // namespace
