/*
 * platHostFacts_test.cpp --
 *
 *    Tests of host facts, the user's default locale formats, the shell
 *    folders, the Windows version record and the message table.
 */
#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platHostFacts.h"
#include "platform/platMsgTable.h"
#include "platform/platShellFolder.h"
#include "platform/platWinVersion.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Checks the platform layer's answers against values worked out separately, either from the host
// itself (uname, sysconf, /proc/cpuinfo) or as fixed English texts. Functions that hand out a new
// C string mostly pass through Take, which copies the text, frees the original and turns null into
// "<null>", so a failed call shows up as a string mismatch instead of a crash. Tests that depend
// on environment variables or on the folder tree hold ScopedEnv and TempRoot objects while they
// run. Where an error code is checked, it is read right after the failing call, before another
// call can replace it.
std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "<null>";
   free(s);
   return out;
}

}  // namespace

TEST(PlatHostFacts, NamesFollowTheNodeName)
{
   struct utsname un;
   ASSERT_EQ(uname(&un), 0);
   std::string node = un.nodename;
   // Without a dot, find gives npos and substr keeps the whole name. With one, "build7.example"
   // gives the host "build7".
   std::string host = node.substr(0, node.find('.'));
   std::string nb = host.substr(0, 15);
   // The cast to unsigned char matters because toupper is undefined for negative values, which a
   // plain char can hold.
   for (char &c : nb) c = (char)toupper((unsigned char)c);

   EXPECT_EQ(Take(PlatHostFacts_GetComputerName(PLAT_COMPUTER_NAME_NETBIOS)), nb);
   EXPECT_EQ(Take(PlatHostFacts_GetComputerName(PLAT_COMPUTER_NAME_DNS_HOSTNAME)), host);
   // The fully qualified form must be the node name untouched, with its dots and its case.
   EXPECT_EQ(Take(PlatHostFacts_GetComputerName(PLAT_COMPUTER_NAME_PHYSICAL_DNS_FULLY_QUALIFIED)),
             node);
   // One past the last name type, 7.
   EXPECT_EQ(PlatHostFacts_GetComputerName(8), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   EXPECT_NE(Take(PlatHostFacts_GetUserName()), "<null>");
}

TEST(PlatHostFacts, ProcessorsMemoryAndCounter)
{
   int32_t n = PlatHostFacts_NumCpus();
   ASSERT_GE(n, 1);
   EXPECT_EQ(n, (int32_t)sysconf(_SC_NPROCESSORS_ONLN));
   std::vector<PlatProcessorPower> recs(n);
   EXPECT_EQ(PlatHostFacts_GetProcessorPower(recs.data(), n), n);
   for (int32_t i = 0; i < n; i++) {
      EXPECT_EQ(recs[i].number, (uint32_t)i);
   }
   EXPECT_NE(Take(PlatHostFacts_GetProcessorName(0)), "<null>");
   // Valid indexes run from 0 to n - 1, so n itself must give null.
   EXPECT_EQ(PlatHostFacts_GetProcessorName(n), nullptr);

   uint64_t total = 0, avail = 0;
   ASSERT_TRUE(PlatHostFacts_GetMemory(&total, &avail));
   EXPECT_GT(total, 0u);
   EXPECT_LE(avail, total);

   int64_t freq = 0, c1 = 0, c2 = 0;
   ASSERT_TRUE(PlatHostFacts_QueryPerformanceFrequency(&freq));
   // 10,000,000 ticks a second makes one tick 100 ns.
   EXPECT_EQ(freq, 10000000);
   ASSERT_TRUE(PlatHostFacts_QueryPerformanceCounter(&c1));
   ASSERT_TRUE(PlatHostFacts_QueryPerformanceCounter(&c2));
   // Equality is allowed, since two reads in a row can fall within the same 100 ns tick.
   EXPECT_LE(c1, c2);

   PlatAdapterInfo adapters[16];
   int32_t count = PlatHostFacts_GetAdapters(adapters, 16);
   EXPECT_GE(count, 0);
   // The count may exceed the 16 records passed in, so the loop stops at whichever is smaller and
   // reads only filled records.
   for (int32_t i = 0; i < count && i < 16; i++) {
      EXPECT_STRNE(adapters[i].name, "lo");
      EXPECT_LE(adapters[i].addressLength, 8u);
   }
}

TEST(PlatHostFacts, EveryProcessorIsNamedAsTheHostNamesIt)
{
   /* The host's own list, read here line by line. */
   std::vector<std::string> names;
   std::ifstream in("/proc/cpuinfo");
   for (std::string line; std::getline(in, line);) {
      size_t colon = line.find(':');
      // rfind with position 0 can match only at the start of the line, which makes it a prefix
      // test.
      if (line.rfind("model name", 0) == 0 && colon != std::string::npos) {
         size_t start = line.find_first_not_of(" \t", colon + 1);
         // A line without a value still adds an empty name, so that positions in the list keep
         // matching processor indexes.
         names.push_back(start == std::string::npos ? "" : line.substr(start));
      }
   }
   int32_t n = PlatHostFacts_NumCpus();
   ASSERT_GE(n, 1);
   for (int round = 0; round < 2; round++) {   /* the first read and the kept one */
      for (int32_t i = 0; i < n; i++) {
         // A processor beyond the list is expected to take the first name. With no names at all
         // the expectation is empty, and the test then asks only for a non-null answer.
         std::string expected = (size_t)i < names.size() ? names[i]
                                : !names.empty()          ? names[0]
                                                          : "";
         std::string name = Take(PlatHostFacts_GetProcessorName(i));
         if (!expected.empty()) {
            EXPECT_EQ(name, expected) << i;
         } else {
            EXPECT_NE(name, "<null>") << i;
         }
      }
      EXPECT_EQ(PlatHostFacts_GetProcessorName(n), nullptr);
      EXPECT_EQ(PlatHostFacts_GetProcessorName(-1), nullptr);
   }
}

TEST(PlatHostFacts, UserInterfaceLanguage)
{
   // Both variables can override LANG, so a value inherited from the host would spoil the rows
   // below.
   ScopedEnv all("LC_ALL", nullptr), msgs("LC_MESSAGES", nullptr);
   struct { const char *lang; uint16_t id; } rows[] = {
      {"ja_JP.UTF-8", 0x0411}, {"de_DE", 0x0407}, {"en_US.UTF-8", 0x0409},
      {"C", 0x0409}, {"zh_TW.Big5", 0x0404}, {"zh_CN", 0x0804},
   };
   for (auto &r : rows) {
      // Lives for one pass of the loop, so each row sees its own LANG.
      ScopedEnv lang("LANG", r.lang);
      EXPECT_EQ(PlatHostFacts_GetUserUILanguage(), r.id) << r.lang;
   }
   ScopedEnv lang("LANG", "fr_FR");
   // LC_MESSAGES must win over LANG: fr_FR alone would give 0x040C, but the answer expected is
   // Japanese.
   ScopedEnv override("LC_MESSAGES", "ja_JP");
   EXPECT_EQ(PlatHostFacts_GetUserUILanguage(), 0x0411);
}

TEST(PlatHostFacts, DateAndTimeFormats)
{
   // The dayOfWeek field is 0, which means Sunday in a SYSTEMTIME, yet the texts below expect
   // Saturday. The weekday must therefore come from the date and not from the field.
   PlatSystemTime t = {2009, 3, 0, 7, 14, 5, 9, 0};   /* Saturday */
   EXPECT_EQ(Take(PlatHostFacts_FormatDate(0, &t, nullptr)), "3/7/2009");
   EXPECT_EQ(Take(PlatHostFacts_FormatDate(PLAT_DATE_LONGDATE, &t, nullptr)),
             "Saturday, March 7, 2009");
   // Inside quotes a doubled quote stands for one quote character, so '/''x' yields /'x. Around it
   // dd gives 07, MMM gives Mar, yy gives 09 and ddd gives Sat.
   EXPECT_EQ(Take(PlatHostFacts_FormatDate(0, &t, "dd'/''x'MMM yy ddd")), "07/'xMar 09 Sat");
   // Hour 14 becomes 2 on the 12-hour clock; h adds no leading zero, while mm and ss do.
   EXPECT_EQ(Take(PlatHostFacts_FormatTime(0, &t, nullptr)), "2:05:09 PM");
   EXPECT_EQ(Take(PlatHostFacts_FormatTime(PLAT_TIME_NOSECONDS, &t, nullptr)), "2:05 PM");
   EXPECT_EQ(Take(PlatHostFacts_FormatTime(PLAT_TIME_FORCE24HOURFORMAT, &t, nullptr)), "14:05:09");
   // hh pads the 12-hour value to 02, the quoted h is copied as text, and a single t gives only
   // the first letter of the marker.
   EXPECT_EQ(Take(PlatHostFacts_FormatTime(0, &t, "hh'h'mm t")), "02h05 P");
   t.hour = 0;
   // Midnight is hour 0 but prints as 12 on the 12-hour clock.
   EXPECT_EQ(Take(PlatHostFacts_FormatTime(0, &t, nullptr)), "12:05:09 AM");

   // February 29 does not exist in 2009, so the day must be checked against the month and year;
   // changing the year to 2008, a leap year, makes the same record valid.
   PlatSystemTime bad = {2009, 2, 0, 29, 0, 0, 0, 0};
   EXPECT_EQ(PlatHostFacts_FormatDate(0, &bad, nullptr), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   bad.year = 2008;
   EXPECT_EQ(Take(PlatHostFacts_FormatDate(0, &bad, nullptr)), "2/29/2008");
   // 0x80 is none of the defined date flags.
   EXPECT_EQ(PlatHostFacts_FormatDate(0x80, &t, nullptr), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_FLAGS);
}

TEST(PlatShellFolder, FoldersUnderTheRoot)
{
   TempRoot root;
   std::string user = Take(PlatHostFacts_GetUserName());
   struct { int id; std::string path; } rows[] = {
      {CSIDL_APPDATA | CSIDL_FLAG_CREATE, root.path("users/" + user + "/AppData/Roaming")},
      {CSIDL_LOCAL_APPDATA, root.path("users/" + user + "/AppData/Local")},
      {CSIDL_COMMON_APPDATA, root.path("ProgramData")},
      {CSIDL_PERSONAL, root.path("users/" + user + "/Documents")},
   };
   for (auto &r : rows) {
      char *path = nullptr;
      EXPECT_EQ(PlatShellFolder_GetPath(r.id, &path), (uint32_t)PLAT_S_OK);
      EXPECT_EQ(Take(path), r.path);
      struct stat st;
      // The directory must exist on the host after the call, also for the rows that do not pass
      // CSIDL_FLAG_CREATE.
      EXPECT_EQ(stat(r.path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
   }
   /* The system's own folders are drive-form paths of drive C, made too. */
   struct { int id; std::string path, host; } drive[] = {
      {CSIDL_WINDOWS, "C:\\Windows", "drives/c/Windows"},
      {CSIDL_SYSTEM, "C:\\Windows\\System32", "drives/c/Windows/System32"},
      {CSIDL_PROGRAM_FILES_COMMON, "C:\\Program Files\\Common Files",
       "drives/c/Program Files/Common Files"},
   };
   for (auto &r : drive) {
      char *path = nullptr;
      EXPECT_EQ(PlatShellFolder_GetPath(r.id, &path), (uint32_t)PLAT_S_OK);
      EXPECT_EQ(Take(path), r.path);
      struct stat st;
      // The returned path has the Windows form, so the check on disk uses its counterpart under
      // the root: C:\Windows is drives/c/Windows.
      EXPECT_EQ(stat(root.path(r.host).c_str(), &st), 0) << r.host;
   }
   char *path = nullptr;
   EXPECT_EQ(PlatShellFolder_GetPath(CSIDL_DESKTOPDIRECTORY, &path), (uint32_t)PLAT_S_OK);
   EXPECT_EQ(Take(path), root.path("users/" + user + "/Desktop"));
   EXPECT_EQ(PlatShellFolder_GetPath(CSIDL_COMMON_DOCUMENTS, &path), (uint32_t)PLAT_S_OK);
   EXPECT_EQ(Take(path), root.path("users/Public/Documents"));
   EXPECT_EQ(PlatShellFolder_GetPath(CSIDL_PROFILE, &path), (uint32_t)PLAT_S_OK);
   EXPECT_EQ(Take(path), root.path("users/" + user));
   /* Virtual folders have no path; an id the shell does not know is no argument. */
   for (int id : {CSIDL_INTERNET, CSIDL_CONTROLS, CSIDL_PRINTERS, CSIDL_BITBUCKET, CSIDL_DRIVES,
                  CSIDL_NETWORK, CSIDL_CONNECTIONS}) {
      EXPECT_EQ(PlatShellFolder_GetPath(id, &path), (uint32_t)PLAT_E_FAIL) << id;
      // Before the loop, path still holds the pointer that Take freed, so a null here shows that a
      // failing call clears the output.
      EXPECT_EQ(path, nullptr);
   }
   EXPECT_EQ(PlatShellFolder_GetPath(0x00FF, &path), (uint32_t)PLAT_E_INVALIDARG);
   EXPECT_EQ(path, nullptr);
   // The Win32 code sits in the low 16 bits under 0x80070000, so 5 becomes 0x80070005.
   EXPECT_EQ(PlatShellFolder_HresultFromWin32(5), 0x80070005u);
}

TEST(PlatEnv, MachineVariablesAnswerWhenTheHostLacksThem)
{
   TempRoot root;
   // The host's own settings would win over the built-in answers, so they are removed first.
   ScopedEnv drive("SystemDrive", nullptr), sysRoot("SystemRoot", nullptr),
      win("windir", nullptr), data("ProgramData", nullptr), all("ALLUSERSPROFILE", nullptr);
   // The case differs from the names cleared above on purpose: lookups must ignore case.
   EXPECT_EQ(Take(PlatEnv_Get("SYSTEMDRIVE")), "C:");
   EXPECT_EQ(Take(PlatEnv_Get("SystemRoot")), "C:\\Windows");
   EXPECT_EQ(Take(PlatEnv_Get("WINDIR")), "C:\\Windows");
   EXPECT_EQ(Take(PlatEnv_Get("ProgramData")), root.path("ProgramData"));
   EXPECT_EQ(Take(PlatEnv_Get("allusersprofile")), root.path("ProgramData"));
   EXPECT_EQ(PlatEnv_Get("NoSuchVariableOfTheMachine"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ENVVAR_NOT_FOUND);
   // With TEMP and TMP both unset, each must fall back to TMPDIR.
   ScopedEnv temp("TEMP", nullptr), tmp("TMP", nullptr), tmpdir("TMPDIR", "/x/tmp");
   EXPECT_EQ(Take(PlatEnv_Get("temp")), "/x/tmp");
   EXPECT_EQ(Take(PlatEnv_Get("TMP")), "/x/tmp");
   /* The host's own setting wins. */
   ScopedEnv set("SystemDrive", "D:");
   EXPECT_EQ(Take(PlatEnv_Get("SystemDrive")), "D:");
}

TEST(PlatWinVersion, DefaultAndSetting)
{
   PlatWinVersion v;
   PlatWinVersion_Get(&v);
   EXPECT_TRUE(v.available);
   EXPECT_EQ(v.major, 6u);
   EXPECT_EQ(v.minor, 1u);
   EXPECT_STREQ(v.csdVersion, "Service Pack 1");

   // Starting from a copy keeps the fields that are not changed below valid.
   PlatWinVersion xp = v;
   xp.major = 5;
   xp.minor = 1;
   xp.hasExtended = false;
   PlatWinVersion_Set(&xp);
   PlatWinVersion_Get(&v);
   EXPECT_EQ(v.major, 5u);
   EXPECT_FALSE(v.hasExtended);
   // Null drops the setting and brings the default version back.
   PlatWinVersion_Set(nullptr);
   PlatWinVersion_Get(&v);
   EXPECT_EQ(v.major, 6u);
}

TEST(PlatMsgTable, EnglishTexts)
{
   EXPECT_EQ(Take(PlatMsgTable_Lookup(2, 0x0409)), "The system cannot find the file specified.\r\n");
   EXPECT_EQ(Take(PlatMsgTable_Lookup(5, 0)), "Access is denied.\r\n");
   // An HRESULT that wraps a Win32 code must find the same text as the bare code 5.
   EXPECT_EQ(Take(PlatMsgTable_Lookup(0x80070005u, 0x0400)), "Access is denied.\r\n");
   EXPECT_EQ(PlatMsgTable_Lookup(305419896u, 0x0409), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_MR_MID_NOT_FOUND);
   // Number 2 has an English text, so the missing language must be reported differently from an
   // unknown number.
   EXPECT_EQ(PlatMsgTable_Lookup(2, 0x0411), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_RESOURCE_LANG_NOT_FOUND);
   /* Every number of the error list has a text. */
   for (uint32_t id : {0u, 2u, 3u, 5u, 32u, 87u, 122u, 183u, 206u, 234u, 259u, 1018u, 1021u}) {
      EXPECT_NE(Take(PlatMsgTable_Lookup(id, 0x0409)), "<null>") << id;
   }
}

TEST(PlatHostFacts, GivesTheSamCompatibleUserName)
{
   char *computer = PlatHostFacts_GetComputerName(PLAT_COMPUTER_NAME_NETBIOS);
   ASSERT_NE(computer, nullptr);
   std::u16string expected;
   for (const char *c = computer; *c != 0; c++) {
      // Going through unsigned char keeps bytes above 0x7F from being sign-extended into other
      // UTF-16 units.
      expected += (char16_t)(unsigned char)*c;
   }
   free(computer);
   expected += u'\\';
   char *user = PlatHostFacts_GetUserName();
   ASSERT_NE(user, nullptr);
   for (const char *c = user; *c != 0; c++) {
      expected += (char16_t)(unsigned char)*c;
   }
   free(user);
   uint32_t size = 0;
   // Cleared so that the error read below can come only from the size query.
   PlatError_SetLast(0);
   EXPECT_FALSE(PlatHostFacts_GetUserNameEx(PLAT_NAME_SAM_COMPATIBLE, nullptr, &size));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_MORE_DATA);
   // The size reported on failure counts the terminating NUL.
   EXPECT_EQ(size, expected.size() + 1);
   // Filled with x, so a terminator that is not written would show up in the final comparison.
   std::u16string buffer(size, u'x');
   // One unit short: the text would fit but its NUL would not, and the call must fail and report
   // the full size again.
   uint32_t small = size - 1;
   EXPECT_FALSE(PlatHostFacts_GetUserNameEx(PLAT_NAME_SAM_COMPATIBLE, buffer.data(), &small));
   EXPECT_EQ(small, size);
   ASSERT_TRUE(PlatHostFacts_GetUserNameEx(PLAT_NAME_SAM_COMPATIBLE, buffer.data(), &size));
   // On success the size no longer counts the NUL, so it drops by one from the value passed in.
   EXPECT_EQ(size, expected.size());
   EXPECT_EQ(std::u16string(buffer.c_str()), expected);
   uint32_t other = 100;
   char16_t name[100];
   EXPECT_FALSE(PlatHostFacts_GetUserNameEx(PLAT_NAME_SAM_COMPATIBLE + 40, name, &other));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_NOT_SUPPORTED);
}
