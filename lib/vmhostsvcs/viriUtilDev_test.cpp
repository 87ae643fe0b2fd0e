/*
 * viriUtilDev_test.cpp --
 *
 *    The floppy, CD-ROM, access and memory commands of the host utility
 *    table, written by a client context of the same database: images of
 *    the asked size that never replace a file, the CD-ROM queries'
 *    device name, the memory limit as a table,
 *    the administrator test as root and as a plain user, and the access
 *    commands without a security policy and without a requesting user.
 *    (The reservations between users run over a real pipe in
 *    tests/hostsvcs.)
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/platSecurity.h"
#include "vmhostsvcs/testHelpers/viriUtilFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

class ViriUtilDevTest : public ViriUtilFixture {
protected:
   ViriUtilDevTest() : ViriUtilFixture("util/floppy/") {}

   /* Runs op of another area ("util/cdrom/"); its operation element. */
   std::string RunIn(const std::string &area, const std::string &op,
                     const std::map<std::string, std::string> &in)
   {
      return RunHostCommand(client, area, op, in, &cmd_);
   }
   std::string ErrMsg() { return Get(cmd_ + "status/error/errMsg"); }
};

TEST_F(ViriUtilDevTest, CreateFloppyMakesTheAskedSizeAndNeverReplacesAFile)
{
   const struct {
      const char *size;   /* nullptr: the schema's default */
      int64_t bytes;
   } cases[] = {{"-1", 1474560}, {nullptr, 1474560}, {"737280", 737280}, {"0", 0}};
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.size != nullptr ? c.size : "(default)");
      std::string file = root_->path("f" + std::to_string(n++) + ".flp");
      std::map<std::string, std::string> in = {{"file", file}};
      if (c.size != nullptr) {
         in["sizeInBytes"] = c.size;
      }
      Run("createFloppy", in);
      EXPECT_EQ(Answer(), "done");
      struct stat st;
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.bytes);
   }

   /* An existing file: -5 with the system's text, and the file as it was. */
   std::string existing = root_->path("keep.flp");
   ASSERT_TRUE(TestSupport_WriteFile(existing, "precious"));
   Run("createFloppy", {{"file", existing}, {"sizeInBytes", "-1"}});
   EXPECT_EQ(Answer(), "error -5");
   EXPECT_NE(ErrMsg(), "<none>");
   EXPECT_EQ(TestSupport_ReadFile(existing), "precious");

   /* A directory that is not there: -1; no name: -6. */
   Run("createFloppy", {{"file", root_->path("no/such/dir/a.flp")}});
   EXPECT_EQ(Answer(), "error -1");
   EXPECT_NE(ErrMsg(), "<none>");
   Run("createFloppy", {});
   EXPECT_EQ(Answer(), "error -6");
}

TEST_F(ViriUtilDevTest, CdromQueriesNeedADevice)
{
   std::string op = RunIn("util/cdrom/", "getRawSupport", {{"device", "/dev/sr0"}});
   EXPECT_EQ(Answer(), "done");
   EXPECT_EQ(Get(op + "out/rawSupport"), "1");   /* the fixture host is version 6.1 */

   RunIn("util/cdrom/", "getRawSupport", {});
   EXPECT_EQ(Answer(), "error -6");
   RunIn("util/cdrom/", "getHostPath", {{"device", "/dev/sr0"}});
   EXPECT_EQ(Answer(), "done");
   RunIn("util/cdrom/", "getHostPath", {{"device", ""}});
   EXPECT_EQ(Answer(), "error -6");
}

TEST_F(ViriUtilDevTest, VmMaxMbIsTheHardwareLimitOrTheHostShare)
{
   const struct {
      const char *hostMem, *minPct;
      const char *want;
   } cases[] = {
      {"1000", "30", "3332"},     /* 3333, down to a multiple of 4 */
      {"1000", "0", "32768"},     /* no share asked: the limit of the hardware */
      {"1000", "-5", "32768"},
      {"1000", "7", "14284"},
      {"100000", "50", "32768"},  /* the share is above the limit */
      {"0", "50", "0"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.hostMem) + "/" + c.minPct);
      std::string op =
         RunIn("util/memory/", "getVmMaxMb", {{"hostMemForVms", c.hostMem}, {"minVmMemPct", c.minPct}});
      EXPECT_EQ(Answer(), "done");
      EXPECT_EQ(Get(op + "out/vmMaxMb"), c.want);
   }
}

TEST_F(ViriUtilDevTest, HasAdminPrivAsTheProcessUserAndAsAPlainUser)
{
   PlatSid *me = nullptr;
   ASSERT_TRUE(PlatSecurity_GetCurrentUserSid(&me));
   bool admin = PlatSecurity_IsAdministrator(me);
   PlatSecurity_FreeSid(me);
   std::string op = RunIn("util/access/", "hasAdminPriv", {});
   EXPECT_EQ(Answer(), "done");
   EXPECT_EQ(Get(op + "out/admin"), admin ? "1" : "0");

   if (geteuid() != 0) {
      return;   /* only root can become the plain user below */
   }
   /*
    * The same handler in a child that gave up root for "nobody": it runs
    * on the copy of the database, with no thread but its own.
    */
   char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_SetCurrentPath(reader, "/"), 0);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) {
         _exit(20);
      }
      std::string list = hostPath + "util/access/cmd/##";
      if (Vmdb_NewArrayIndex(reader, list.c_str(), index) < 0 ||
          Vmdb_GetAbsPath(reader, index, element) < 0 ||
          Vmdb_Set(reader, (std::string(element) + "op").c_str(), "hasAdminPriv") < 0) {
         _exit(21);
      }
      std::string opPath = std::string(element) + "op/hasAdminPriv/";
      VIRICbUtilAccessHasAdminPriv(reader, opPath.c_str());
      char value[16] = "";
      Vmdb_Get(reader, (opPath + "out/admin").c_str(), value, sizeof value);
      _exit(std::string(value) == "0" ? 0 : std::string(value) == "1" ? 1 : 22);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0) << "1: counted as an administrator";
}

TEST_F(ViriUtilDevTest, AccessWithoutAPolicyOrARequestingUser)
{
   std::string file = root_->path("m.qor");
   ASSERT_TRUE(TestSupport_WriteFile(file, "config.version = \"8\"\n"));

   std::string op = RunIn("util/access/", "getVmAccess", {{"cfgPath", file}});
   EXPECT_EQ(Answer(), "done");
   EXPECT_EQ(Get(op + "out/access/private"), "0");
   RunIn("util/access/", "getVmAccess", {});
   EXPECT_EQ(Answer(), "error -6");

   /* Clearing needs the policy; reserving needs a user, which a local command lacks. */
   RunIn("util/access/", "setVmAccess", {{"cfgPath", file}, {"access/private", "0"}});
   EXPECT_EQ(Answer(), "error -1");
   EXPECT_EQ(ErrMsg(), "Failed to set the private user");
   RunIn("util/access/", "setVmAccess", {{"cfgPath", file}, {"access/private", "1"}});
   EXPECT_EQ(Answer(), "error -6");
}

TEST(ViriCanonicalPathTest, FullLongFormAndUncNamesAsWritten)
{
   char *cwd = getcwd(nullptr, 0);
   ASSERT_NE(cwd, nullptr);
   const struct {
      const char *in;
      std::string want;
   } cases[] = {
      {"/srv/vms/../vms/a.qor", "/srv/vms/a.qor"},
      {"a.qor", std::string(cwd) + "/a.qor"},
      {"//server/share/a.qor", "//server/share/a.qor"},
      {"\\\\server\\share\\a.qor", "\\\\server\\share\\a.qor"},
   };
   free(cwd);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.in);
      char *got = VIRICanonicalPath(c.in);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got, c.want);
      free(got);
   }
   EXPECT_EQ(VIRICanonicalPath(""), nullptr);
   EXPECT_EQ(VIRICanonicalPath(nullptr), nullptr);
}

}  // namespace
