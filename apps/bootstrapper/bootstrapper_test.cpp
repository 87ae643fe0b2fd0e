/*
 * bootstrapper_test.cpp --
 *
 *    The installer's value classes: the command line, delimited lists,
 *    fatal errors and their localized texts, and the log file's bytes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CDelimString.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CMutexHandle.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/COperationModule.h"
#include "bootstrapper/CRegistryHive.h"
#include "bootstrapper/CAppContext.h"
#include "bootstrapper/IBootstrapperCommand.h"
#include "bootstrapper/errorReporting.h"
#include "bootstrapper/wWinMain.h"
#include "platform/platDynLib.h"
#include "platform/platHostFacts.h"
#include "platform/platPath.h"
#include "platform/platShellFolder.h"
#include "platform/platWinVersion.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "bootstrapper/testHelpers/logLines.h"

namespace {

std::string
U8(const CString &s)
{
   return CStr::ToUtf8(s);
}

CString
U16(const std::string &s)
{
   return CStr::FromUtf8(s);
}

/* A new C string as a std::string, freed. */
std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "";
   free(s);
   return out;
}

TEST(CCommandLineTest, SplitsSwitchesValuesAndLooseValues)
{
   using Map = std::map<std::string, std::string>;
   struct Row {
      const char *line;
      const char *program;
      const char *loose;
      Map options;
   } rows[] = {
      {"setup.exe /S a b c /s", "setup.exe", "", {{"S", "\"a\", \"b\", \"c\""}, {"s", ""}}},
      {"setup.exe /T \"C:\\My Temp\"", "setup.exe", "", {{"T", "\"C:\\My Temp\""}}},
      {"setup.exe a /z k=v b", "setup.exe", "\"a\"", {{"z", "\"k=v\", \"b\""}}},
      {"setup.exe /c x - y", "setup.exe", "\"y\"", {{"c", "\"x\""}}},
      {"setup.exe /L -1", "setup.exe", "", {{"L", ""}, {"1", ""}}},
      {"setup.exe --log //log", "setup.exe", "", {{"log", ""}}},
      {"setup.exe /Tc:\\tmp", "setup.exe", "", {{"Tc:\\tmp", ""}}},
      {"setup.exe /c a /c b", "setup.exe", "", {{"c", "\"b\""}}},
      {"\"C:\\a b\\setup.exe\"\t/e", "C:\\a b\\setup.exe", "", {{"e", ""}}},
      {"", "", "", {}},
      {"   ", "", "", {}},
   };
   for (const Row &row : rows) {
      CCommandLine cl(U16(row.line));
      EXPECT_EQ(U8(cl.GetProgram()), row.program) << row.line;
      EXPECT_EQ(U8(cl.GetLooseValues()), row.loose) << row.line;
      Map got;
      for (const auto &[k, v] : cl.GetOptions()) {
         got[U8(k)] = U8(v);
      }
      EXPECT_EQ(got, row.options) << row.line;
   }
   CCommandLine args(u"setup.exe  /e x");
   EXPECT_EQ(U8(args.GetArguments()), "  /e x");
}

TEST(CCommandLineTest, TheLongNameWinsAndNamesAreCaseSensitive)
{
   CCommandLine cl(u"setup.exe /cfgfile a.dat /c b.dat /E");
   EXPECT_TRUE(cl.HasOption(Options::cfgfile));
   EXPECT_EQ(U8(cl.GetValue(Options::cfgfile)), "\"a.dat\"");
   EXPECT_FALSE(cl.HasOption(Options::extract));
   EXPECT_EQ(U8(cl.GetValue(Options::Temp)), "");

   int32_t position = 0;
   CString text = u"  \"a b\"c  d";
   EXPECT_EQ(CCommandLine::NextTokenEnd(position, text), 8);
   EXPECT_EQ(position, 2);
   position = 8;
   EXPECT_EQ(CCommandLine::NextTokenEnd(position, text), 11);
   position = 11;
   EXPECT_EQ(CCommandLine::NextTokenEnd(position, text), -1);
   position = -1;
   EXPECT_EQ(CCommandLine::NextTokenEnd(position, text), -1);
}

TEST(CCommandLineTest, TheDefaultLineIsTheProcesssOwnWithItsFullPath)
{
   CCommandLine cl;
   char exe[4096];
   ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   ASSERT_GT(n, 0);
   exe[n] = '\0';
   EXPECT_EQ(U8(cl.GetProgram()), exe);
   EXPECT_FALSE(cl.GetText().empty());
}

TEST(CDelimStringTest, ScansTrimmedItemsAndKeepsQuotedDelimiters)
{
   struct Row {
      const char16_t *text;
      bool skipEmpty;
      std::vector<std::string> items;
   } rows[] = {
      {u"a, b", true, {"a", "b"}},
      {u" a ,, b ,", true, {"a", "b"}},
      {u"a,,b", false, {"a", "", "b"}},
      {u"x, \"c,d\" ,y", true, {"x", "c,d", "y"}},
      {u"\"\",a", true, {"a"}},
      {u"", true, {}},
   };
   for (const Row &row : rows) {
      CDelimString list(row.text);
      std::vector<std::string> got;
      CString item;
      for (list.First(item, row.skipEmpty, u','); !list.AtEnd(); list.Next(item)) {
         got.push_back(U8(CDelimString::Clean(item)));
      }
      EXPECT_EQ(got, row.items) << U8(row.text);
   }
   CDelimString empty;
   CString item = u"stale";
   empty.First(item);
   EXPECT_TRUE(empty.AtEnd());
   EXPECT_TRUE(item.empty());
}

TEST(CDelimStringTest, AppendAndPrependProtectItemsHoldingTheDelimiter)
{
   CDelimString list;
   EXPECT_EQ(list.Append(u"a"), 0);
   EXPECT_EQ(list.Append(u"b\"x,y\""), 2);
   EXPECT_EQ(list.Append(u'c'), 9);
   EXPECT_EQ(U8(list.GetText()), "a,\"bx,y\",c");
   list.Prepend(u"\"q,r\"");
   EXPECT_EQ(U8(list.GetText()), "\"q,r\",a,\"bx,y\",c");
   CDelimString ended(u"a;");
   EXPECT_EQ(ended.Append(u"b", u';'), 2);
   EXPECT_EQ(U8(ended.GetText()), "a;b");
}

TEST(CFatalExceptionTest, TextsTakeTheErrorAndPayloadsInTheirOrder)
{
   struct Row {
      CFatalException error;
      uint16_t language;
      const char *text;
   } rows[] = {
      {CFatalException(2, u"cfgfile", 0), 1033, "Bad Arguments for  :cfgfile"},
      {CFatalException(10, u"C:\\p.bin", 5), 1033, "Unable to access C:\\p.bin, error 5"},
      {CFatalException(16, u"f", static_cast<uint32_t>(-3)), 1033,
       "Failed to open file f, error -3"},
      {CFatalException(2, u"%PayloadTwo", u"two", 0), 1033, "Bad Arguments for two:two"},
      {CFatalException(10, u"%error", 7), 1033, "Unable to access %error, error 7"},
      {CFatalException(3, u"x", 0), 1031, "File x was not found"},
      {CFatalException(3, u"x", 0), 1036, "File x was not found"},
      {CFatalException(5, u"x", 0), 1031, "Path x was not found"},
      {CFatalException(5, u"x", 0), 1049, "Path x was not found"},
      {CFatalException(5, u"x", 0), 1041, "\u30d1\u30b9 x \u304c\u898b\u3064\u304b\u308a\u307e\u305b\u3093"},
      {CFatalException(22, 0), 1033, ""},
      {CFatalException(19, 904u, 0), 1033, "Invalid Function"},
   };
   for (const Row &row : rows) {
      EXPECT_EQ(U8(row.error.GetErrorText(nullptr, row.language)), row.text)
         << row.error.GetErrorId();
   }
   CFatalException fromId(37, 904u, 0);
   EXPECT_EQ(U8(fromId.GetPayloadOne()), "Cancel");
   EXPECT_EQ(U8(fromId.GetPayloadTwo()), " ");
   CFatalException plain;
   EXPECT_EQ(plain.GetErrorId(), 1);
   EXPECT_EQ(U8(plain.GetPayloadOne()), " ");
}

TEST(CStrTest, FormatsReadTheInstallersWideMeaning)
{
   EXPECT_EQ(U8(CStr::Format(u"[%s|%S|%d|%I64d|%c|%5s|%%]", u"w\u00e9", "n", -2,
                             static_cast<int64_t>(1) << 40, u'x', u"ab")),
             "[w\u00e9|n|-2|1099511627776|x|   ab|%]");
   EXPECT_EQ(CStr::ToInt(u" -12ab"), -12);
   EXPECT_EQ(CStr::ToInt(u"x"), 0);
   EXPECT_EQ(U8(CStr::FromUtf8("\xF0\x9F\x98\x80")).size(), 4u);
}


TEST(CLogTest, LinesAreStampedTaggedAndFilteredByLevel)
{
   TempRoot root;
   std::string path = root.path("x.log");
   CLog log;
   log.LogInfo(u"dropped while closed");
   log.OpenFile(U16(path));
   log.OpenFile(U16(root.path("other.log")));   /* already open: nothing changes */
   log.Log(3, u"a\r\nb");
   log.LogDebug(u"debug hidden");
   log.LogSevere(u"severe hidden");
   log.Log(-1, u"negative %d", -1);
   log.Log(6, u"six");
   log.LogWarning(nullptr);
   log.LogError(u"path %s", u"C:\\\u00fc");
   log.SetLevel(5);
   log.LogDebug(u"debug %S", "shown");
   log.LogSevere(u"severe");
   log.Log(6, u"six");
   log.CloseFile();
   log.LogInfo(u"dropped after close");
   EXPECT_EQ(U8(log.GetPath()), path);
   log.OpenFile(U16(path));
   log.CloseFile();

   std::string text = ReadLog(path);
   std::vector<std::string> all = Lines(text);
   std::vector<std::string> messages;
   int marks = 0;
   for (std::string line : all) {
      while (line.rfind("\xEF\xBB\xBF", 0) == 0) {
         line.erase(0, 3);
         marks++;
      }
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
      messages.push_back(m[1].str() + "|" + m[2].str());
   }
   EXPECT_EQ(marks, 2) << "one mark per opening";
   std::string rule(65, '=');
   std::vector<std::string> expected = {
      "INFO   |ab", "|negative -1", "ERROR**|path C:\\\u00fc", "DEBUG  |debug shown",
      "**ERROR**|severe", "INFO   |" + rule, "INFO   |" + std::string(31, ' ') + "End",
      "INFO   |" + rule, "INFO   |" + rule, "INFO   |" + std::string(31, ' ') + "End",
      "INFO   |" + rule,
   };
   EXPECT_EQ(messages, expected);
}

TEST(CLogTest, TheDefaultFileIsStampedInTheTemporaryDirectoryWithBanners)
{
   TempRoot root;
   ScopedEnv tmp("TMPDIR", root.path().c_str());
   CLog log;
   log.OpenDefault();
   std::string path = U8(log.GetPath());
   EXPECT_TRUE(std::regex_match(path, std::regex(root.path() + "/pqsetup\\.\\d{14}\\.log")))
      << path;
   log.CloseFile();
   std::vector<std::string> lines = Lines(ReadLog(path));
   ASSERT_EQ(lines.size(), 6u);
   EXPECT_EQ(lines[1].substr(15), "INFO    " + std::string(30, ' ') + "Begin");

   ScopedEnv missing("TMPDIR", root.path("missing").c_str());
   CLog other;
   try {
      other.OpenDefault();
      ADD_FAILURE() << "no temporary directory";
   } catch (const CFatalException &e) {
      EXPECT_EQ(e.GetErrorId(), 38);
   }
   try {
      other.OpenFile(U16(root.path("missing/x.log")));
      ADD_FAILURE() << "no directory";
   } catch (const CFatalException &e) {
      EXPECT_EQ(e.GetErrorId(), 16);
      EXPECT_EQ(U8(e.GetPayloadOne()), root.path("missing/x.log"));
      EXPECT_NE(e.GetWindowsError(), 0u);
   }
}

TEST(CLogTest, WritersOfOneFileNameShareOneMutexAndWriteWholeLines)
{
   TempRoot root;
   mkdir(root.path("a").c_str(), 0700);
   mkdir(root.path("b").c_str(), 0700);
   std::string path = root.path("a/same.log");
   CLog first, second;
   first.OpenFile(U16(path));
   second.OpenFile(U16(root.path("b/same.log")));
   /* Both logs now use the mutex "CLog_same.log": while a third handle
    * owns it, neither can write. */
   CMutexHandle probe;
   probe.Create(nullptr, false, u"CLog_same.log");
   EXPECT_TRUE(probe.Wait(0));
   std::thread blocked([&] { second.LogInfo(u"after the probe"); });
   EXPECT_TRUE(probe.IsOpen());
   probe.Release();
   blocked.join();

   CLog third;
   third.OpenFile(U16(path));
   auto writer = [](CLog *log, char tag) {
      for (int i = 0; i < 300; i++) {
         log->LogInfo(u"%C line %d of a writer that writes whole lines", tag, i);
      }
   };
   std::thread t1(writer, &first, 'x');
   std::thread t2(writer, &third, 'y');
   t1.join();
   t2.join();
   first.CloseFile();
   third.CloseFile();
   second.CloseFile();
   int whole = 0;
   for (std::string line : Lines(ReadLog(path))) {
      while (line.rfind("\xEF\xBB\xBF", 0) == 0) {
         line.erase(0, 3);
      }
      ASSERT_TRUE(std::regex_match(line, kLine)) << line;
      whole += line.find("of a writer that writes whole lines") != std::string::npos;
   }
   EXPECT_EQ(whole, 600);
}

int
FatalId(const std::function<void()> &call)
{
   try {
      call();
   } catch (const CFatalException &e) {
      return e.GetErrorId();
   }
   return 0;
}

TEST(COperationModuleTest, LoadsLookUpAndFreeWithTheirFatalErrors)
{
   CString path = U16(PQ_BOOTSTRAPPER_TEST_MODULE);
   auto first = std::make_unique<COperationModule>(path, 0);
   auto second = std::make_unique<COperationModule>(path, 8);
   EXPECT_EQ(U8(first->GetName()), U8(CPath::GetFileName(path)));
   using Count = int (*)(void);
   Count a = reinterpret_cast<Count>(first->GetProc("TestModule_Count"));
   Count b = reinterpret_cast<Count>(second->GetProc(u"TestModule_Count"));
   EXPECT_EQ(a, b) << "one copy of the library for two objects";
   int n = a();
   first.reset();
   EXPECT_EQ(b(), n + 1) << "still loaded while the second object holds it";

   EXPECT_EQ(FatalId([&] { second->GetProc("NoSuchFunction"); }), 24);
   EXPECT_EQ(FatalId([&] { second->GetProc(static_cast<const char *>(nullptr)); }), 2);
   EXPECT_EQ(FatalId([&] { second->Load(path, 0); }), 19);
   second->Free();
   EXPECT_FALSE(second->IsLoaded());
   EXPECT_EQ(FatalId([&] { second->GetProc("TestModule_Count"); }), 23);
   EXPECT_EQ(FatalId([&] { COperationModule missing(u"/nonexistent/dir/x.so", 0); }), 20);
   EXPECT_EQ(FatalId([&] { COperationModule asData(path, 0x2); }), 20);
}

}  // namespace

namespace {

TEST(CRegistryHiveTest, CreatesAndDeletesKeyTreesAndListsTheirContents)
{
   TempRoot root;
   CRegistryHive hive(HKEY_CURRENT_USER, 0xF003F);
   EXPECT_FALSE(hive.Is64BitWindows());
   HKEY software;
   ASSERT_EQ(PlatReg_CreateKey(HKEY_CURRENT_USER, "Software", nullptr, 0, 0xF003F, &software,
                               nullptr),
             0);
   PlatReg_CloseKey(software);
   hive.CreateKey(u"Software", 0);
   hive.CreateKey(u"Software\\A\\B\\C\\", 0);
   EXPECT_TRUE(hive.KeyExists(u"Software\\A\\B\\C"));
   EXPECT_EQ(FatalId([&] { hive.CreateKey(u"NoSuchTop", 0); }), 31);
   EXPECT_FALSE(hive.KeyExists(u"NoSuchTop"));

   hive.SetString(u"Software\\A", u"a", u"1");
   HKEY key = hive.OpenKey(u"Software\\A");
   uint32_t two = 2;
   ASSERT_EQ(PlatReg_SetValue(key, "b", REG_DWORD, reinterpret_cast<const uint8_t *>(&two), 4), 0);
   PlatReg_CloseKey(key);
   hive.SetString(u"Software\\A\\B", u"x", u"y");
   hive.CreateKey(u"Software\\A\\with,comma", 0);
   EXPECT_EQ(U8(hive.GetStringValues(u"Software\\A").GetText()), "a=1");
   EXPECT_EQ(U8(hive.GetValueNames(u"Software\\A").GetText()), "a,b");
   EXPECT_EQ(U8(hive.GetSubKeys(u"Software\\A").GetText()), "B,\"with,comma\"");
   EXPECT_EQ(hive.GetDword(u"Software\\A", u"b"), 2u);
   EXPECT_EQ(hive.GetDword(u"Software\\A", u"none"), 0u);
   EXPECT_EQ(U8(hive.GetString(u"Software\\A", u"none")), "");
   EXPECT_EQ(FatalId([&] { hive.GetString(u"Software\\Missing", u"v"); }), 31)
      << "a missing key is an error, a missing value is not";
   EXPECT_EQ(U8(hive.GetSubKeys(u"Software\\Missing").GetText()), "");

   hive.DeleteKey(u"Software\\A");
   EXPECT_FALSE(hive.KeyExists(u"Software\\A"));
   EXPECT_TRUE(hive.KeyExists(u"Software"));
   hive.DeleteKey(u"Software\\A");   /* nothing left: nothing to do */
   EXPECT_EQ(FatalId([&] { hive.DeleteKey(u""); }), 2);
   EXPECT_EQ(FatalId([] { CRegistryHive none(nullptr, 0xF003F); }), 32);

   /* Under WOW64 the deletion looks RegDeleteKeyExW up in advapi32. */
   PlatWinVersion saved, wow;
   PlatWinVersion_Get(&saved);
   wow = saved;
   wow.hasWow64Calls = true;
   wow.isWow64 = true;
   PlatWinVersion_Set(&wow);
   CRegistryHive wow64(HKEY_CURRENT_USER, 0xF003F);
   EXPECT_TRUE(wow64.Is64BitWindows());
   wow64.CreateKey(u"Software\\W", 0);
   wow64.CreateKey(u"Software\\W\\X", 0);
   PlatDynLib_HideBuiltin("advapi32.dll", "RegDeleteKeyExW", true);
   EXPECT_EQ(FatalId([&] { wow64.DeleteKey(u"Software\\W"); }), 34);
   PlatDynLib_HideBuiltin("advapi32.dll", "RegDeleteKeyExW", false);
   EXPECT_TRUE(wow64.KeyExists(u"Software\\W")) << "the failed deletion leaves the key";
   wow64.DeleteKey(u"Software\\W");
   EXPECT_FALSE(wow64.KeyExists(u"Software\\W"));

   /* The flag is IsWow64Process's answer, looked up in kernel32; without
    * the export (an older system, or one the version record describes so)
    * there is no WOW64. */
   PlatDynLib_HideBuiltin("kernel32.dll", "IsWow64Process", true);
   EXPECT_FALSE(CRegistryHive(HKEY_CURRENT_USER, 0xF003F).Is64BitWindows());
   PlatDynLib_HideBuiltin("kernel32.dll", "IsWow64Process", false);
   wow.hasWow64Calls = false;
   PlatWinVersion_Set(&wow);
   EXPECT_FALSE(CRegistryHive(HKEY_CURRENT_USER, 0xF003F).Is64BitWindows());
   PlatWinVersion_Set(&saved);
   EXPECT_FALSE(CRegistryHive(HKEY_CURRENT_USER, 0xF003F).Is64BitWindows());
}

}  // namespace

namespace {

TEST(CPathTest, TextOperationsSplitAtEitherSeparator)
{
   struct Row {
      const char16_t *path;
      const char *directory, *fileName, *extension, *root;
   } rows[] = {
      {u"C:\\dir\\file.txt", "C:\\dir", "file.txt", "txt", "C:\\"},
      {u"file", "", "file", "file", "fil"},
      {u"C:\\a.b\\file", "C:\\a.b", "file", "b\\file", "C:\\"},
      {u"C:", "", "C:", "C:", ""},
      {u"/tmp/x/y.log", "/tmp/x", "y.log", "log", "/tm"},
   };
   for (const Row &row : rows) {
      EXPECT_EQ(U8(CPath::GetDirectory(row.path)), row.directory) << U8(row.path);
      EXPECT_EQ(U8(CPath::GetFileName(row.path)), row.fileName) << U8(row.path);
      EXPECT_EQ(U8(CPath::GetExtension(row.path)), row.extension) << U8(row.path);
      EXPECT_EQ(U8(CPath::GetRoot(row.path)), row.root) << U8(row.path);
   }
   EXPECT_EQ(U8(CPath::GetKnownPath(1)), "C:\\Windows\\");
   EXPECT_EQ(U8(CPath::GetKnownPath(2)), "C:\\Windows\\System32\\");
   EXPECT_EQ(U8(CPath::GetKnownPath(3)), "C:\\Windows\\System32\\");
   EXPECT_EQ(U8(CPath::GetKnownPath(42)), "");
   EXPECT_EQ(U8(CPath::AddBackslash(u"")), "");
   EXPECT_EQ(U8(CPath::AddBackslash(u"C:\\a\\")), "C:\\a\\");
   EXPECT_EQ(U8(CPath::Append(u"C:\\a", u"\\b/")), "C:\\a\\b\\");
}

/* A host path as CreateDirectories rebuilds it: its root, then '\\'. */
std::string
Backslashes(std::string path)
{
   for (size_t i = 1; i < path.size(); i++) {
      path[i] = path[i] == '/' ? '\\' : path[i];
   }
   return path;
}

TEST(CPathTest, DirectoriesAreCreatedAndDeletedByTheirFlags)
{
   TempRoot root;
   mkdir(root.path("drives").c_str(), 0700);
   mkdir(root.path("drives/c").c_str(), 0700);   /* the machine's drive C: */
   EXPECT_EQ(U8(CPath::CreateDirectories(u"C:\\a\\\\b")), "C:\\a\\b\\");
   EXPECT_TRUE(CPath::IsDirectory(u"C:\\a\\b"));
   EXPECT_EQ(U8(CPath::CreateDirectories(U16(root.path("h/i")))), Backslashes(root.path("h/i")) + "\\");
   EXPECT_TRUE(CPath::IsDirectory(U16(root.path("h/i"))));
   std::ofstream(root.path("blocker")) << "x";
   EXPECT_EQ(FatalId([&] { CPath::CreateDirectories(U16(root.path("blocker/sub"))); }), 16);

   /* t/f, t/sub/g: flags 0 and 2 leave it, 3 removes it whole. */
   std::string tree = root.path("t");
   mkdir(tree.c_str(), 0700);
   mkdir((tree + "/sub").c_str(), 0700);
   std::ofstream(tree + "/f") << "x";
   std::ofstream(tree + "/sub/g") << "x";
   EXPECT_FALSE(CPath::DeleteDirectory(U16(tree), 0));
   EXPECT_FALSE(CPath::DeleteDirectory(U16(tree), 2));
   EXPECT_TRUE(CPath::IsDirectory(U16(tree + "/sub")));
   EXPECT_TRUE(CPath::DeleteDirectory(U16(tree), 3));
   EXPECT_FALSE(CPath::Exists(U16(tree)));
   EXPECT_TRUE(CPath::DeleteDirectory(U16(tree), 3)) << "a missing tree counts as deleted";
   mkdir(tree.c_str(), 0700);
   EXPECT_TRUE(CPath::DeleteDirectory(U16(tree), 0)) << "an empty directory goes with flags 0";

   std::string readOnly = root.path("ro");
   std::ofstream(readOnly) << "x";
   ASSERT_TRUE(CPath::SetAttributes(U16(readOnly), 1 /* FILE_ATTRIBUTE_READONLY */));
   EXPECT_FALSE(CPath::IsWritable(U16(readOnly)));
   EXPECT_FALSE(CPath::Delete(U16(readOnly)));
   EXPECT_TRUE(CPath::Exists(U16(readOnly)));
   ASSERT_TRUE(CPath::SetAttributes(U16(readOnly), 0x80 /* FILE_ATTRIBUTE_NORMAL */));
   EXPECT_FALSE(CPath::SetAttributes(U16(root.path("none")), 0x80));
   EXPECT_GT(CPath::GetFreeSpace(U16(readOnly)), 0u) << "the volume of the file's directory";
   EXPECT_EQ(CPath::GetFreeSpace(U16(root.path("none/x"))), 0u);
   EXPECT_EQ(CPath::GetFreeSpace(u"bare"), 0u);
   EXPECT_TRUE(CPath::Delete(U16(readOnly)));
   EXPECT_TRUE(CPath::Delete(U16(readOnly))) << "a missing file counts as deleted";
   EXPECT_FALSE(CPath::Delete(U16(root.path("h"))));
}

TEST(CPathTest, KnownFoldersTokensAndWildcardsExpand)
{
   TempRoot root;
   EXPECT_EQ(U8(CPath::GetKnownPath(CPath::KNOWN_PROGRAM_FILES)), "C:\\Program Files\\");
   EXPECT_EQ(U8(CPath::GetKnownPath(CPath::KNOWN_PROGRAM_FILES_ALSO)), "C:\\Program Files\\");
   EXPECT_EQ(U8(CPath::GetKnownPath(CPath::KNOWN_COMMON_FILES)),
             "C:\\Program Files\\Common Files\\");
   EXPECT_EQ(U8(CPath::GetKnownPath(CPath::KNOWN_COMMON_FILES_ALSO)),
             "C:\\Program Files\\Common Files\\");
   EXPECT_EQ(U8(CPath::GetKnownPath(10)), "");

   std::string user = Take(PlatHostFacts_GetUserName());
   std::string desktop = root.path("users/" + user + "/Desktop");
   EXPECT_EQ(U8(CPath::GetSpecialFolderByName(u"mydocuments")),
             U8(CPath::GetSpecialFolder(CSIDL_PERSONAL)));
   EXPECT_EQ(U8(CPath::GetSpecialFolderByName(u"Desktop")).back(), '\\');
   EXPECT_EQ(U8(CPath::GetSpecialFolderByName(u"NOSUCHFOLDER")), "");
   EXPECT_EQ(U8(CPath::GetSpecialFolderByName(u"DRIVES")), "") << "a virtual folder has no path";

   /* A fixture folder for the wildcard: C:\Windows\Temporary beside Other. */
   ASSERT_EQ(U8(CPath::CreateDirectories(u"C:\\Windows\\Temporary")), "C:\\Windows\\Temporary\\");
   CPath::CreateDirectories(u"C:\\Windows\\Other");
   char *cwdBefore = PlatPath_GetCurrentDirectory();
   struct Row {
      const char16_t *path;
      std::string expanded;
   } rows[] = {
      {u"%PROGRAMFILES%/App/bin", "C:\\Program Files\\App\\bin"},
      {u"%programFiles32%/App", "C:\\Program Files\\App"},
      {u"%PROGRAMFILESCOMMON%", "C:\\Program Files\\Common Files"},
      {u"%NOSUCHFOLDER%/x", "%NOSUCHFOLDER%\\x"},
      {u"%BITBUCKET%/x", "%BITBUCKET%\\x"},
      {u"%WINDIR%/Temp*", "C:\\Windows\\Temporary"},
      {u"%WINDIR%/Nothing*", "C:\\Windows\\Nothing*"},
      {u"%SYSTEM32%/drivers/", "C:\\Windows\\System32\\drivers"},
      {u"%SYSTEMDRIVE%/x", "C:\\x"},
      {u"%desktop%/a", desktop + "\\a"},
      {u" \"%WINDIR%\" /\"\"/ \"a/b\" ", "C:\\Windows\\a/b"},
      {u"a//b", "a\\b"},
      {u"%%/x", "%%\\x"},
      {u"", ""},
   };
   for (const Row &row : rows) {
      EXPECT_EQ(U8(CPath::Expand(row.path)), row.expanded) << U8(row.path);
   }
   EXPECT_EQ(Take(PlatPath_GetCurrentDirectory()), Take(cwdBefore))
      << "the wildcard search leaves the current directory alone";

   /* Without the machine's value the kind is empty. */
   CRegistryHive machine(HKEY_LOCAL_MACHINE, 0xF003F);
   machine.DeleteValue(u"Software\\Microsoft\\Windows\\CurrentVersion", u"ProgramFilesDir");
   EXPECT_EQ(U8(CPath::GetKnownPath(CPath::KNOWN_PROGRAM_FILES)), "");
   EXPECT_EQ(U8(CPath::Expand(u"%PROGRAMFILES%/App")), "\\App") << "a fixed token is replaced";
}

std::string
ReadBytes(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DeleteFileOnExitTest, TheBatchDeletesExactlyTheInstallersFile)
{
   EXPECT_EQ(U8(DeleteOnExitScript(u"C:\\Setup\\50%off\\setup.exe")),
             ReadBytes(PQ_BOOTSTRAPPER_TESTDATA "/pqDeleteOnExit.bat"));

   /* Folder names the command processor would expand: only the named file
    * goes, its neighbours that an unescaped path would name stay. */
   struct Row {
      const char *dir, *decoy;
   } rows[] = {
      {"50%off", "50off"},
      {"%TEMP%", "TEMP"},
   };
   for (const Row &row : rows) {
      TempRoot root;
      ScopedEnv tmp("TMPDIR", root.path().c_str());
      std::string dir = root.path(std::string("drives/c/Setup/") + row.dir);
      std::string decoy = root.path(std::string("drives/c/Setup/") + row.decoy);
      CPath::CreateDirectories(U16(dir));
      CPath::CreateDirectories(U16(decoy));
      std::ofstream(dir + "/setup.exe") << "x";
      std::ofstream(decoy + "/setup.exe") << "x";
      std::ofstream(root.path("setup.exe")) << "x";
      DeleteFileOnExitOf(U16(std::string("C:\\Setup\\") + row.dir + "\\setup.exe"));
      /* The batch ends with its log line written after the deletion. */
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (ReadBytes(root.path("pqDeleteOnExit.log")).empty() &&
             std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(ReadBytes(root.path("pqDeleteOnExit.log")), "file still exists \r\n") << row.dir;
      EXPECT_FALSE(CPath::Exists(U16(dir + "/setup.exe"))) << row.dir;
      EXPECT_TRUE(CPath::Exists(U16(decoy + "/setup.exe"))) << row.dir;
      EXPECT_TRUE(CPath::Exists(U16(root.path("setup.exe")))) << row.dir;
      EXPECT_TRUE(CPath::IsFile(U16(root.path("pqDeleteOnExit.bat"))));
   }
}

}  // namespace

namespace {

struct CountingCommand : IBootstrapperCommand {
   int undos = 0;
   void Do() override {}
   void Undo() override { undos++; }
};

TEST(HandleErrorTest, ShowsUnlessSilentOrCancelledAndAlwaysUndoes)
{
   TempRoot root;
   CAppContext *context = GetAppContext();
   CCommandLine line(u"setup.exe");
   context->commandLine = &line;
   struct Row {
      int32_t id;
      bool silent;
      bool shown;
   } rows[] = {
      {27, false, true},
      {27, true, false},
      {29, false, false},
      {10, false, true},
   };
   for (const Row &row : rows) {
      context->silent = row.silent ? 1 : 0;
      context->languageId = 1033;
      CountingCommand command;
      testing::internal::CaptureStderr();
      int32_t code = HandleError(&command, CFatalException(row.id, u"C:\\p", 5));
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(code, row.id);
      EXPECT_EQ(command.undos, 1) << row.id;
      EXPECT_EQ(!err.empty(), row.shown) << row.id << ": " << err;
      if (row.id == 10) {
         EXPECT_NE(err.find("Unable to access C:\\p, error 5\n"), std::string::npos) << err;
      }
   }
   testing::internal::CaptureStderr();
   EXPECT_EQ(HandleError(nullptr, CFatalException(2, u"cfgfile", 0)), 2) << "no command: no Undo";
   EXPECT_NE(testing::internal::GetCapturedStderr().find("Bad Arguments for  :cfgfile"),
             std::string::npos);
   context->silent = 0;
   context->commandLine = nullptr;
}

}  // namespace
