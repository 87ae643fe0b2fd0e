/*
 * domainJoin_test.cpp --
 *
 *    The domain join and the resolved identity in process over the
 *    scripted host: the join types, a partial reply, local joins with
 *    their registry values, the account forms, the VPN script's time-out
 *    (a scaled wait), a host field without its NUL, the adapter's MAC
 *    address or none; and the shutdown the version type chooses.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "misc/win32uRegistry.h"
#include "misc/winVersion.h"
#include "platform/platDesktop.h"
#include "platform/platWinVersion.h"
#include "quenfin/quenfin.h"
#include "quenfin/quenfinTestUtil.h"

namespace {

bool
HasLocal(const char *name)
{
   char *value = nullptr;
   int32_t err = RegPath_ReadString((std::string("HKLM\\SOFTWARE\\") + name).c_str(), &value);
   free(value);
   return err == 0;
}

std::string
JoinReply(int32_t type, const char *domain, const char *account, const char *password,
          const char *command = "", const char *ou = "")
{
   std::string r(DJ_MIN_BYTES + strlen(ou), '\0');
   memcpy(&r[DJ_TYPE_OFFSET], &type, 4);
   memcpy(&r[DJ_DOMAIN_OFFSET], domain, strlen(domain));
   memcpy(&r[DJ_ACCOUNT_OFFSET], account, strlen(account));
   memcpy(&r[DJ_PASSWORD_OFFSET], password, strlen(password));
   memcpy(&r[DJ_COMMAND_OFFSET], command, strlen(command));
   memcpy(&r[DJ_OU_OFFSET], ou, strlen(ou));
   return "1 " + r;
}

class DomainJoinTest : public testing::Test {
protected:
   TempRoot root;
   ScriptedHost host;
   ImgCustStatus status;
   void SetUp() override { ImgCustStatus_Init(&status, nullptr); }
   void TearDown() override { DomainJoin_SetVpnWait(180000); }
   /* The join attempts' lines without the options. */
   std::string Joins() { return Recorded(root, "netsetup"); }
};

TEST_F(DomainJoinTest, HostDetailsAndTheirEdgeCases)
{
   struct Case {
      const char *name;
      std::string reply;
      const char *script;
      bool ok;
      int32_t code;
      const char *message;
      const char *step;
      std::string joins;
   } cases[] = {
      {"type 0", JoinReply(0, "", "", ""), nullptr, true, 0, "", "domain_join", ""},
      {"partial", JoinReply(2, "corp", "joiner", ""), nullptr, true, 1,
       "Remote domain join reply is partial [0/1/0/1/0].", "domain_join", ""},
      {"joined with OU", JoinReply(2, "corp", "joiner", "s3cret", "", "OU=Lab,DC=corp"), nullptr,
       true, 0, "", "dj_net_join_domain",
       "NetJoinDomain\tcorp\tOU=Lab,DC=corp\tjoiner\tpassword\t0x23\n"},
      {"three account forms", JoinReply(2, "corp", "joiner", "s3cret"),
       "joiner=1355\njoiner@corp=1355\ncorp\\joiner=1326\n", false, 5,
       "Could not join domain. Error: 1326.", "dj_net_join_domain",
       "NetJoinDomain\tcorp\t-\tjoiner\tpassword\t0x23\n"
       "NetJoinDomain\tcorp\t-\tjoiner@corp\tpassword\t0x23\n"
       "NetJoinDomain\tcorp\t-\tcorp\\joiner\tpassword\t0x23\n"},
      {"second form joins", JoinReply(2, "corp", "joiner", "s3cret"), "joiner=1355\n", true, 0, "",
       "dj_net_join_domain",
       "NetJoinDomain\tcorp\t-\tjoiner\tpassword\t0x23\n"
       "NetJoinDomain\tcorp\t-\tjoiner@corp\tpassword\t0x23\n"},
      {"qualified account once", JoinReply(2, "corp", "joiner@corp", "s3cret"),
       "joiner@corp=1355\n", false, 5,
       "Could not join domain, and named seems qualified. Error: 1355.", "dj_net_join_domain",
       "NetJoinDomain\tcorp\t-\tjoiner@corp\tpassword\t0x23\n"},
      {"unknown type", JoinReply(3, "corp", "joiner", "s3cret"), nullptr, false, 2,
       "Unknown remote domain join type.", "domain_join", ""},
      {"short reply", "1 " + std::string(100, '\0'), nullptr, false, 5,
       "Invalid reply len for get remote domain join details request. Reply's size: 100.",
       "domain_join", ""},
      {"refused", "0 no", nullptr, false, 5, "Failed to get remote domain join details from host.",
       "domain_join", ""},
      {"password without its NUL",
       JoinReply(2, "corp", "joiner", std::string(65, 'p').c_str()).substr(0, 2 + DJ_MIN_BYTES),
       nullptr, false, 5, "Invalid reply for get remote domain join details request.",
       "domain_join", ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      TempRoot fresh;
      if (c.script != nullptr) {
         ASSERT_TRUE(Script(fresh, "netsetup", c.script));
      }
      host.seen.clear();
      host.replies[IMGCUST_REQ_GET_DOMAIN_JOIN] = {c.reply};
      ImgCustStatus_Init(&status, nullptr);
      EXPECT_EQ(DomainJoin_Run(&status), c.ok);
      EXPECT_EQ(status.code, c.code);
      EXPECT_STREQ(status.message, c.message);
      EXPECT_STREQ(status.step, c.step);
      EXPECT_EQ(Recorded(fresh, "netsetup"), c.joins);
      EXPECT_EQ(host.Types(), (std::vector<uint32_t>{6}));
      /* The password reaches neither the recorder nor the status. */
      EXPECT_EQ(Recorded(fresh, "netsetup").find("s3cret"), std::string::npos);
   }
}

TEST_F(DomainJoinTest, LocalJoinsUseAndThenDeleteTheRegistryValues)
{
   host.replies[IMGCUST_REQ_GET_DOMAIN_JOIN] = {JoinReply(1, "corp", "", "")};
   QuenfinTest_SetString("SOFTWARE", "_instCustDomainUser", "joiner");
   QuenfinTest_SetString("SOFTWARE", "_instCustDomainUserPwd", "s3cret");
   ASSERT_TRUE(DomainJoin_Run(&status)) << status.message;
   EXPECT_EQ(Joins(), "NetJoinDomain\tcorp\t-\tjoiner\tpassword\t0x23\n");
   EXPECT_FALSE(HasLocal("_instCustDomainUser"));
   EXPECT_FALSE(HasLocal("_instCustDomainUserPwd"));

   /* A failed join leaves all three in place. */
   TempRoot fresh;
   ASSERT_TRUE(Script(fresh, "netsetup", "joiner=1355\njoiner@corp=1355\ncorp\\joiner=1355\n"));
   QuenfinTest_SetString("SOFTWARE", "_instCustDomainUser", "joiner");
   QuenfinTest_SetString("SOFTWARE", "_instCustDomainUserPwd", "s3cret");
   QuenfinTest_SetString("SOFTWARE", "_instCustRdjCmdline", "/bin/true");
   ImgCustStatus_Init(&status, nullptr);
   EXPECT_FALSE(DomainJoin_Run(&status));
   EXPECT_STREQ(status.message, "Could not join domain. Error: 1355.");
   EXPECT_TRUE(HasLocal("_instCustDomainUser"));
   EXPECT_TRUE(HasLocal("_instCustDomainUserPwd"));
   EXPECT_TRUE(HasLocal("_instCustRdjCmdline"));

   /* Missing, empty and too long local values. */
   const std::string longPassword(65, 'p');
   struct Case {
      const char *user;
      const char *password;
      const char *message;
   } cases[] = {
      {nullptr, "p", "Could not read domain admin value. Err: 2."},
      {"", "p", "Missing domain join username."},
      {"u", "", "Missing domain join user's password."},
      {"u", longPassword.c_str(), "Domain join value too long."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.message);
      TempRoot again;
      if (c.user != nullptr) {
         QuenfinTest_SetString("SOFTWARE", "_instCustDomainUser", c.user);
      }
      QuenfinTest_SetString("SOFTWARE", "_instCustDomainUserPwd", c.password);
      ImgCustStatus_Init(&status, nullptr);
      EXPECT_FALSE(DomainJoin_Run(&status));
      EXPECT_EQ(status.code, 5);
      EXPECT_STREQ(status.step, "dj_local");
      EXPECT_STREQ(status.message, c.message);
   }
}

TEST_F(DomainJoinTest, TheVpnScriptRunsBeforeTheJoinWithinItsTime)
{
   std::string marker = root.path("vpn-ran");
   std::string command = "/bin/sh -c \"touch " + marker + "\"";
   EXPECT_TRUE(DomainJoin_RunVpnScript(&status, command.c_str()));
   EXPECT_EQ(TestSupport_ReadFile(marker), "");
   EXPECT_EQ(access(marker.c_str(), F_OK), 0);

   DomainJoin_SetVpnWait(100);
   EXPECT_FALSE(DomainJoin_RunVpnScript(&status, "/bin/sleep 3"));
   EXPECT_STREQ(status.message, "VPN Client script failed to end in a timely fashion.");
   EXPECT_STREQ(status.step, "rdj_vpn_connect");

   EXPECT_FALSE(DomainJoin_RunVpnScript(&status, "/nonexistent/vpn-script"));
   EXPECT_EQ(strncmp(status.message, "Could not run the VPN client script. Error: ", 44), 0)
      << status.message;
}

TEST_F(DomainJoinTest, ResolvedIdentityRecord)
{
   HKEY key;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion",
                                   0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
             0);
   ASSERT_EQ(Win32U_RegSetValueEx(key, "RegisteredOwner", 0, REG_SZ,
                                  reinterpret_cast<const uint8_t *>("Ann"), 4),
             0);
   PlatReg_CloseKey(key);
   ASSERT_TRUE(Script(root, "netbios", "000c29aabbcc\n0050560000ff\n"));
   uint8_t *record = nullptr;
   size_t length = 0;
   ASSERT_TRUE(GuestData_Collect(&record, &length, &status)) << status.message;
   ASSERT_EQ(length, 122u);
   std::u16string mac(reinterpret_cast<char16_t *>(record + RESOLVED_MAC_OFFSET), 17);
   EXPECT_EQ(mac, u"00:0c:29:aa:bb:cc");
   EXPECT_EQ(std::string(reinterpret_cast<char *>(record + RESOLVED_OWNER_OFFSET), 10),
             std::string("A\0n\0n\0\0\0\0\0", 10));
   EXPECT_NE(record[RESOLVED_COMPUTER_NAME_OFFSET], 0);
   free(record);
   EXPECT_EQ(Recorded(root, "netbios"), "NCBENUM\nNCBRESET lana=0\nNCBASTAT lana=0\n");

   /* No adapter: a zero MAC field and the log lines. */
   TempRoot fresh;
   ScopedEnv temp("TEMP", fresh.path().c_str());
   ASSERT_TRUE(Script(fresh, "netbios", ""));
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion",
                                   0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
             0);
   ASSERT_EQ(PlatReg_SetValue(key, "RegisteredOwner", REG_SZ, nullptr, 0), 0);
   PlatReg_CloseKey(key);
   QuenfinLog_Open();
   ASSERT_TRUE(GuestData_Collect(&record, &length, &status)) << status.message;
   QuenfinLog_Close();
   EXPECT_EQ(length, 116u);   // an empty owner: two zero bytes
   EXPECT_EQ(std::string(reinterpret_cast<char *>(record + RESOLVED_MAC_OFFSET), 36),
             std::string(36, '\0'));
   free(record);
   EXPECT_EQ(TestSupport_ReadFile(fresh.path("quenfin.log")),
             "Size is: 116\r\n\r\nNo network adapters found\r\n");

   /* No owner value: the step fails. */
   TempRoot none;
   ImgCustStatus_Init(&status, nullptr);
   EXPECT_FALSE(GuestData_Collect(&record, &length, &status));
   EXPECT_EQ(length, 0u);
   EXPECT_STREQ(status.step, "collect_guest_data");
   EXPECT_EQ(status.code, 5);
}

TEST(SystemShutdownTest, TheVersionTypeChoosesTheCall)
{
   struct Case {
      int type;
      int servicePack;   // -1: the default record's
      bool winlogon;
      bool acpi;
      const char *script;
      const char *recorded;
   } cases[] = {
      {WINVERSION_95, -1, false, false, nullptr, "ExitWindowsEx flags=0x1\n"},
      {WINVERSION_ME, -1, false, true, nullptr, "ExitWindowsEx flags=0x8\n"},
      {WINVERSION_2K, -1, true, false, nullptr, "ExitWindowsEx flags=0x5\n"},
      {WINVERSION_2K, -1, false, false, nullptr, "ExitWindowsEx flags=0x1\n"},
      {WINVERSION_2K_PRO, 0, true, false, nullptr, "ExitWindowsEx flags=0x5\n"},
      {WINVERSION_2K_PRO, 2, true, false, nullptr,
       "InitiateSystemShutdown force=0 reboot=0 timeout=0\n"},
      {WINVERSION_XP_PRO, -1, false, false, nullptr,
       "InitiateSystemShutdown force=0 reboot=0 timeout=0\n"},
      {WINVERSION_WIN7, -1, false, true, "InitiateSystemShutdown=21\n",
       "InitiateSystemShutdown force=0 reboot=0 timeout=0\n"
       "InitiateSystemShutdown force=1 reboot=0 timeout=0\nExitWindowsEx flags=0x8\n"},
      {WINVERSION_WIN7, -1, false, false, "InitiateSystemShutdown=5\n",
       "InitiateSystemShutdown force=0 reboot=0 timeout=0\n"
       "InitiateSystemShutdown force=1 reboot=0 timeout=0\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.type << " " << c.recorded);
      TempRoot root;
      if (c.script != nullptr) {
         ASSERT_TRUE(Script(root, "shutdown", c.script));
      }
      if (c.acpi) {
         HKEY key;
         ASSERT_EQ(Win32U_RegCreateKeyEx(
                      HKEY_LOCAL_MACHINE,
                      "SYSTEM\\CurrentControlSet\\Control\\Class\\"
                      "{4D36E966-E325-11CE-BFC1-08002BE10318}\\0000",
                      0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                   0);
         const char desc[] = "ACPI Uniprocessor PC";
         ASSERT_EQ(Win32U_RegSetValueEx(key, "DriverDesc", 0, REG_SZ,
                                        reinterpret_cast<const uint8_t *>(desc), sizeof desc),
                   0);
         PlatReg_CloseKey(key);
      }
      PlatDesktop winlogon = 0;
      if (c.winlogon) {
         winlogon = PlatDesktop_Create("Winlogon", 0);
         ASSERT_TRUE(PlatDesktop_UserSwitch("Winlogon"));
      }
      if (c.servicePack >= 0) {
         PlatWinVersion v;
         PlatWinVersion_GetDefault(&v);
         v.servicePackMajor = (uint16_t)c.servicePack;
         PlatWinVersion_Set(&v);
      }
      System_ShutdownFor(c.type);
      PlatWinVersion_Set(nullptr);
      if (c.winlogon) {
         ASSERT_TRUE(PlatDesktop_UserSwitch(PLAT_DESKTOP_DEFAULT));
         PlatDesktop_Close(winlogon);
      }
      EXPECT_EQ(Recorded(root, "shutdown"), c.recorded);
   }
}

}  // namespace
