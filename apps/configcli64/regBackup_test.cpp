/*
 * regBackup_test.cpp --
 *
 *    Backup, restore, import and export of the service key, and the tree
 *    copies under them, on Vista and later and through a hive file
 *    before.
 */
#include "configcli64/configcliTestUtil.h"

#include <dirent.h>

#include <cstring>

#include "platform/platWinVersion.h"
#include "testsupport/regTree.h"

namespace {

std::string
Tree(const std::string &path)
{
   return TestSupport_RegTree(HKEY_LOCAL_MACHINE, path);
}

/* A key made by the tool, with its access list. */
void
ToolKey(const char16_t *path)
{
   Capture([&] {
      HKEY key;
      int32_t s = Cfg_CreateKey(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key, nullptr);
      PlatReg_CloseKey(key);
      return s;
   });
}

void
FillServiceKey(void)
{
   ToolKey(u"" CLI_SERVICE_KEY);
   ASSERT_TRUE(WriteDword(CLI_SERVICE_KEY, "Version", 3));
   ASSERT_TRUE(WriteValue(CLI_SERVICE_KEY "\\Parameters", "Name", REG_SZ, WideBytes("svc")));
   ASSERT_TRUE(WriteValue(CLI_SERVICE_KEY "\\Parameters\\Deep", "Blob", REG_BINARY,
                          std::string("\0\1\2", 3)));
   ToolKey(u"" CLI_SERVICE_KEY "\\Secured");
}

/* A descriptor granting only what is given, to Administrators. */
struct OnlyRights {
   explicit OnlyRights(uint32_t rights)
   {
      PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_NT_AUTHORITY, 2, 32, 544, 0, 0, 0, 0, 0,
                                          0, &sid);
      acl = (PlatAcl *)aclBytes;
      PlatAccess_InitializeAcl(acl, sizeof aclBytes, PLAT_ACL_REVISION);
      PlatAccess_AddAccessAllowedAce(acl, PLAT_ACL_REVISION, rights, sid);
      PlatAccess_InitializeSecurityDescriptor(&sd, PLAT_SECURITY_DESCRIPTOR_REVISION);
      PlatAccess_SetSecurityDescriptorDacl(&sd, true, acl, false);
   }
   ~OnlyRights() { PlatAccess_FreeSid(sid); }
   void *sid = nullptr;
   alignas(8) uint8_t aclBytes[64];
   PlatAcl *acl;
   PlatSecurityDescriptor sd;
};

void
MakeKeyWith(const std::string &path, const OnlyRights &rights)
{
   HKEY key;
   ASSERT_EQ(PlatReg_CreateKeyWithSecurity(HKEY_LOCAL_MACHINE, path.c_str(), nullptr, 0,
                                           KEY_ALL_ACCESS, &rights.sd, &key, nullptr), 0);
   PlatReg_SetValue(key, "hidden", REG_DWORD, (const uint8_t *)"\7\0\0\0", 4);
   PlatReg_CloseKey(key);
}

std::string
DataDir(const TempRoot &root)
{
   return root.path("ProgramData/Pelqar/configcli");
}

std::vector<std::string>
Files(const std::string &dir)
{
   std::vector<std::string> names;
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return names;
   }
   while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') {
         names.push_back(e->d_name);
      }
   }
   closedir(d);
   return names;
}

class Version {
public:
   Version(uint32_t major, uint32_t minor)
   {
      PlatWinVersion v;
      PlatWinVersion_GetDefault(&v);
      v.major = major;
      v.minor = minor;
      PlatWinVersion_Set(&v);
      Sys_ResetCache();
   }
   ~Version()
   {
      PlatWinVersion_Set(nullptr);
      Sys_ResetCache();
   }
};

}  // namespace

TEST(ConfigcliBackup, BackupDeleteRestoreGivesTheSameTree)
{
   TempRoot root;
   FillServiceKey();
   std::string before = Tree(CLI_SERVICE_KEY);
   ASSERT_NE(before.find("sd"), std::string::npos);
   EXPECT_EQ(RunLine("key backup").result, 1);
   std::string hive = DataDir(root) + "/services.hiv";
   std::string first = TestSupport_ReadFile(hive);
   ASSERT_FALSE(first.empty());
   /* A second backup replaces the file. */
   ASSERT_TRUE(WriteDword(CLI_SERVICE_KEY, "Later", 1));
   EXPECT_EQ(RunLine("key backup").result, 1);
   EXPECT_NE(TestSupport_ReadFile(hive), first);
   ASSERT_EQ(PlatReg_DeleteTree(HKEY_LOCAL_MACHINE, CLI_SERVICE_KEY), 0);
   before = before.substr(0, before.find('\n')) + " Later=4:" + std::string("\1\0\0\0", 4) +
            before.substr(before.find('\n'));
   /* Restored into a missing key: made with the tool's list, then filled. */
   EXPECT_EQ(RunLine("key restore").result, 1);
   EXPECT_EQ(Tree(CLI_SERVICE_KEY), before);
   struct stat st;
   ASSERT_EQ(stat(DataDir(root).c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data folder is for administrators only";

   /* A backup that fails reports success in its result line; the log has the failure. */
   ASSERT_EQ(PlatReg_DeleteTree(HKEY_LOCAL_MACHINE, CLI_SERVICE_KEY), 0);
   Captured r = RunLine("key backup " + root.path("other.hiv"));
   EXPECT_EQ(r.result, 1);
   EXPECT_EQ(r.out, CLI_WORD_SUCCESS "\n");
   EXPECT_NE(r.err.find("cannot open \"" CLI_SERVICE_KEY "\""), std::string::npos) << r.err;
   r = RunLine("key restore " + root.path("missing.hiv"));
   EXPECT_EQ(r.result, 1);
   EXPECT_NE(r.err.find("cannot restore"), std::string::npos) << r.err;
}

TEST(ConfigcliBackup, ExportAndImportOnVista)
{
   TempRoot root;
   FillServiceKey();
   ASSERT_TRUE(WriteDword(CLI_SAVED_KEY, "saved", 1));
   ASSERT_TRUE(WriteDword(CLI_EXPORT_KEY "\\Old", "old", 1));
   EXPECT_EQ(RunLine("key export").result, 1);
   std::string service = Tree(CLI_SERVICE_KEY);
   auto strip = [](const std::string &tree) {
      /* Copies carry no descriptors. */
      std::string out;
      for (const std::string &line : Lines(tree)) {
         size_t sd = line.find(" sd ");
         size_t end = sd == std::string::npos ? std::string::npos : line.find(" ", sd + 4);
         out += (sd == std::string::npos ? line : line.substr(0, sd)) + "\n";
         (void)end;
      }
      return out;
   };
   EXPECT_EQ(strip(Tree(CLI_EXPORT_KEY)), strip(service)) << "the old contents are gone";
   EXPECT_EQ(ReadValue(CLI_LIVE_KEY, "saved").first, REG_DWORD) << "the live key was refilled";

   ASSERT_TRUE(WriteDword(CLI_EXPORT_KEY, "Imported", 9));
   EXPECT_EQ(RunLine("key import").result, 1);
   EXPECT_EQ(ReadValue(CLI_SERVICE_KEY, "Imported").first, REG_DWORD);
}

TEST(ConfigcliBackup, ACopyWhoseSourceCannotBeReadLeavesTheDestination)
{
   TempRoot root;
   FillServiceKey();
   ASSERT_TRUE(WriteDword(CLI_EXPORT_KEY "\\Kept", "kept", 1));
   std::string destination = Tree(CLI_EXPORT_KEY);
   OnlyRights noRead(PLATREG_WRITE_DAC);
   MakeKeyWith(CLI_SERVICE_KEY "\\Parameters\\Locked", noRead);
   Captured r = Capture([] { return Reg_ExportServiceKey(nullptr); });
   EXPECT_EQ(r.result, 0);
   EXPECT_NE(r.err.find("left as it was"), std::string::npos) << r.err;
   EXPECT_EQ(Tree(CLI_EXPORT_KEY), destination);
}

TEST(ConfigcliBackup, ALiveKeyThatCannotBeReadIsRepairedFirst)
{
   TempRoot root;
   FillServiceKey();
   ASSERT_TRUE(WriteDword(CLI_SAVED_KEY, "saved", 5));
   OnlyRights writeDacOnly(PLATREG_WRITE_DAC);
   MakeKeyWith(CLI_LIVE_KEY, writeDacOnly);
   HKEY probe;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, CLI_LIVE_KEY, 0, KEY_READ, &probe),
             ERROR_ACCESS_DENIED);
   LogLevels levels(CLILOG_NOTICE);
   Captured r = RunLine("key backup " + root.path("b.hiv"));
   EXPECT_NE(r.err.find("may not be read"), std::string::npos) << r.err;
   EXPECT_EQ(ReadValue(CLI_LIVE_KEY, "saved").first, REG_DWORD) << "repaired, then refilled";
   EXPECT_EQ(ReadValue(CLI_LIVE_KEY, "hidden").first, REG_NONE) << "its old contents replaced";
}

TEST(ConfigcliBackup, CopyThroughAHiveFileBeforeVista)
{
   TempRoot root;
   Version xp(5, 1);
   FillServiceKey();
   ASSERT_TRUE(WriteDword(CLI_EXPORT_KEY "\\Old", "old", 1));
   EXPECT_EQ(Capture([] { return Reg_ExportServiceKey(nullptr); }).result, 1);
   EXPECT_EQ(ReadValue(CLI_EXPORT_KEY "\\Parameters", "Name").second, WideBytes("svc"));
   EXPECT_FALSE(KeyExists(CLI_EXPORT_KEY "\\Old"));
   EXPECT_TRUE(Files(DataDir(root)).empty()) << "no temporary hive file is left";
   /* The restore step failing (its key gone meanwhile) is reported and fails the copy. */
   HKEY from, to;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, CLI_SERVICE_KEY, 0, KEY_ALL_ACCESS, &from), 0);
   ASSERT_EQ(PlatReg_CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone", nullptr, 0, KEY_ALL_ACCESS,
                               &to, nullptr), 0);
   ASSERT_EQ(PlatReg_DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone"), 0);
   char16_t file[CLI_PATH_CHARS];
   Cli_Widen((DataDir(root) + "/x.hiv").c_str(), file, CLI_PATH_CHARS);
   EXPECT_EQ(Capture([&] { return Reg_SaveKeyToFile(from, file); }).result, 1);
   Captured r = Capture([&] { return Reg_RestoreKeyFromFile(to, file, 12); });
   EXPECT_EQ(r.result, 0);
   EXPECT_NE(r.err.find("cannot restore"), std::string::npos);
   PlatReg_CloseKey(from);
   PlatReg_CloseKey(to);
}

TEST(ConfigcliBackup, RepairKeySecurityCommand)
{
   TempRoot root;
   OnlyRights writeDacOnly(PLATREG_WRITE_DAC);
   MakeKeyWith("SOFTWARE\\Broken", writeDacOnly);
   LogLevels levels(CLILOG_INFO);
   Captured r = RunLine("key repair SOFTWARE\\Broken");
   EXPECT_EQ(r.result, 1);
   EXPECT_NE(r.err.find("parent MACHINE\\SOFTWARE"), std::string::npos) << r.err;
   EXPECT_NE(r.err.find("repaired the security"), std::string::npos);
   EXPECT_EQ(ReadValue("SOFTWARE\\Broken", "hidden").first, REG_DWORD);
   EXPECT_EQ(RunLine("key repair SOFTWARE\\Absent").result, 0);
}
