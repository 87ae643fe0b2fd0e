/*
 * hostsvcsUtil_test.cpp --
 *
 *    The host utility command table from a client in a second process
 *    over a real pipe: every command of the table is answered (its input
 *    error, "done", or -3 where its handler is still to come), a name the
 *    table lacks is not; the file commands are absent in configuration
 *    file mode; and the commands that run as their user reach the
 *    impersonation layer outside single-user mode only; a client shares
 *    and lists the host's printers; a machine's reservation is changed by
 *    its own user, the owner or an administrator, and refused to anyone
 *    else.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostsvcsHost.h"
#include "platform/platAccessControl.h"
#include "platform/platSpooler.h"

namespace {

/* The host's spooler in these tests: one local queue, the default, shared on request. */
bool gOfficeShared;

char *
SpoolerDefault(uint32_t *)
{
   return strdup("Office");
}

bool
SpoolerName(const char *, uint32_t *)
{
   return true;
}

bool
SpoolerEnumerate(PlatSpoolerVisitFn visit, void *data, uint32_t *)
{
   PlatSpoolerQueue office = {"Office", nullptr, nullptr, nullptr, nullptr, false, gOfficeShared,
                              true};
   visit(&office, data);
   return true;
}

bool
SpoolerSetShared(const char *, bool shared, uint32_t *)
{
   gOfficeShared = shared;
   return true;
}

const PlatSpoolerBackend kSpooler = {SpoolerDefault, SpoolerName, SpoolerName, SpoolerEnumerate,
                                     SpoolerSetShared};

class HostsvcsUtilTest : public HostsvcsHost {
protected:
   void SetUp() override
   {
      gOfficeShared = false;
      PlatSpooler_SetBackend(&kSpooler);
      HostsvcsHost::SetUp();
   }
   void TearDown() override
   {
      HostsvcsHost::TearDown();
      PlatSpooler_SetBackend(nullptr);
   }

   /* Makes area the client's command list ("-": the host's own). */
   void Area(const std::string &area) { Ask("area " + area, "AREA "); }
};

/* One command of the table, posted without inputs, and how it answers. */
struct TableCase {
   const char *area;
   const char *op;
   const char *status;    /* "done", "error" */
   const char *errCode;   /* with "error" */
   bool asUser;
};

const TableCase kTable[] = {
   {"util/disk/", "getDiskInfo", "error", "-6", true},
   {"util/disk/", "getDiskSpaceForClone", "error", "-6", true},
   {"util/disk/", "createDisk", "error", "-6", true},
   {"util/disk/", "cloneDisk", "error", "-6", true},
   {"util/disk/", "renameDisk", "error", "-6", true},
   {"util/disk/", "getDiskPartitions", "error", "-6", true},
   {"util/disk/", "defragmentDisk", "error", "-6", true},
   {"util/disk/", "shrinkDisk", "error", "-6", true},
   {"util/disk/", "migrateDisk", "error", "-6", true},
   {"util/disk/", "growDisk", "error", "-6", true},
   {"util/disk/", "unlinkDisk", "error", "-6", true},
   {"util/disk/", "reparentDisk", "error", "-6", true},
   {"util/disk/", "convertHwVersion", "error", "-6", true},
   {"util/disk/", "adminAddHostDisks", "done", "", true},
   {"util/vm/", "deleteVM", "error", "-6", true},
   {"util/vm/", "manageVM", "error", "-6", true},
   {"util/vm/", "readVMCfg", "error", "-6", true},
   {"util/vm/", "createVMCfg", "error", "-6", true},
   {"util/floppy/", "createFloppy", "error", "-6", true},
   {"util/cdrom/", "getRawSupport", "error", "-6", false},
   {"util/cdrom/", "getHostPath", "error", "-6", false},
   {"util/access/", "getVmAccess", "error", "-6", false},
   {"util/access/", "setVmAccess", "error", "-1", false},
   {"util/access/", "hasAdminPriv", "done", "", true},
   {"util/memory/", "getVmMaxMb", "done", "", false},
   {"util/printer/", "enumPrinters", "done", "", false},   /* no kind asked: none */
   {"util/printer/", "getDefaultPrinter", "done", "", false},
   {"util/printer/", "sharePrinter", "error", "-1", false},   /* no printer named */
   {"util/JEXA/", "createHotFix", "error", "-6", false},
   {"util/JEXA/", "convertJexaMasterToVM", "error", "-1", false},
   {"util/package/", "createPackage", "error", "-1", false},   /* no packaging library here */
   {"-", "setHostSettings", "done", "", false},
   {"util/file/", "getWritablePath", "error", "-6", true},
   {"util/file/", "ls", "done", "", true},
   {"util/file/", "mv", "done", "", true},
   {"util/file/", "stat", "done", "", true},
   {"util/file/", "mkdir", "done", "", true},
   {"util/file/", "parse", "error", "-6", true},
};

TEST_F(HostsvcsUtilTest, EveryCommandOfTheTableIsAnsweredAndRunsAsItsRowSays)
{
   for (uint32_t mode : {(uint32_t)VIRI_MODE_SINGLE_USER, 0u}) {
      SCOPED_TRACE(mode != 0 ? "single-user" : "several users");
      if (mode == 0) {
         TearDown();
         SetUp();
      }
      std::string policy = root_->path("access.ini");
      ASSERT_TRUE(TestSupport_WriteFile(policy, "tree = \"/\"\n"
                                                "clients = \"1001\"\n"
                                                "grant = \"clients:tree:write\"\n"));
      Serve(mode, mode != 0 ? "" : policy);
      int n = 0;
      for (const TableCase &c : kTable) {
         SCOPED_TRACE(std::string(c.area) + c.op);
         Area(c.area);
         std::string tag = "t" + std::to_string(n++);
         size_t before = ImpersonationLog::Count();
         Send(tag, c.op, "");
         std::vector<std::string> a = Answer(tag);
         EXPECT_EQ(a[0], c.status) << a[2];
         if (std::string(c.status) == "error") {
            EXPECT_EQ(a[1], c.errCode) << a[2];
         }
         bool expectUser = c.asUser && mode == 0;
         EXPECT_EQ(ImpersonationLog::Count() > before, expectUser);
      }
      /* A name the table lacks is not answered, also after a later command. */
      Area("util/disk/");
      Send("unknown", "noSuchCommand", "");
      Send("later", "adminAddHostDisks", "");
      Answer("later");
      EXPECT_EQ(Ask("peek unknown", "PEEK unknown|"), "PEEK unknown|");
   }
   for (const std::string &name : ImpersonationLog::Names()) {
      EXPECT_EQ(name, "alice");
   }
}

TEST_F(HostsvcsUtilTest, AClientSharesAndListsTheHostsPrinters)
{
   Serve(VIRI_MODE_SINGLE_USER);
   Area("util/printer/");
   Send("s", "sharePrinter", "printerName=Office,shareName=Office");
   EXPECT_EQ(Answer("s")[0], "done");
   EXPECT_TRUE(gOfficeShared);
   Send("l", "enumPrinters", "enumLocal=1");
   EXPECT_EQ(Answer("l")[0], "done");
   /* The command lives in the client's own array: its helper reads the outputs. */
   std::string elements = Ask("elements l out/#", "ELEMENTS l");
   ASSERT_EQ(std::count(elements.begin(), elements.end(), '|'), 1) << elements;
   std::string first = "out/" + elements.substr(elements.find('|') + 1) + "/";
   auto out = [&](const std::string &name) {
      std::string prefix = "GOT l " + first + name + "|";
      return Ask("get l " + first + name, prefix).substr(prefix.size());
   };
   EXPECT_EQ(out("printerName"), "Office");
   EXPECT_EQ(out("isLocal"), "1");
   EXPECT_EQ(out("isShared"), "1");
   EXPECT_EQ(out("shareName"), "Office");
}

TEST_F(HostsvcsUtilTest, TheFileCommandsAreAbsentInConfigurationFileMode)
{
   Serve(VIRI_MODE_SINGLE_USER | VIRI_MODE_CONFIG_FILE);
   Area("util/file/");
   Send("m", "mkdir", "");
   Area("util/disk/");
   Send("d", "adminAddHostDisks", "");
   Answer("d");
   EXPECT_EQ(Ask("peek m", "PEEK m|"), "PEEK m|");
}

TEST_F(HostsvcsUtilTest, OnlyTheReservingUserTheOwnerOrAnAdministratorChangesAReservation)
{
   std::string policyFile = root_->path("access.ini");
   ASSERT_TRUE(TestSupport_WriteFile(policyFile, "tree = \"/\"\n"
                                                 "clients = \"1001\"\n"
                                                 "grant = \"clients:tree:write\"\n"));
   /* alice owns the database and so may write commands for the others. */
   Serve(0, policyFile, true);
   ASSERT_NE(db->policy, nullptr);
   PlatToken *processToken = nullptr;
   ASSERT_TRUE(PlatAccess_OpenProcessToken(PLAT_TOKEN_QUERY | PLAT_TOKEN_DUPLICATE, &processToken));
   VmdbSec_AddUser(db->policy, 1003, "carol", nullptr, false);
   VmdbSec_AddUser(db->policy, 1004, "admin", processToken, false);   /* as the suite runs: root */
   PlatAccess_CloseToken(processToken);
   PlatToken *adminToken = VmdbSec_UserTokenById(db->policy, "1004");
   bool adminIsAdmin = adminToken != nullptr && VmdbSecIsAdministrator(adminToken) == 1;
   if (adminToken != nullptr) {
      PlatAccess_CloseToken(adminToken);
   }

   std::string cfg = root_->path("m.qor");
   ASSERT_TRUE(TestSupport_WriteFile(cfg, "config.version = \"8\"\n"));
   char *canonical = VIRICanonicalPath(cfg.c_str());
   ASSERT_NE(canonical, nullptr);
   auto reservedBy = [&] {
      char *user = VmdbSec_GetPrivateUser(db->policy, canonical);
      std::string name = user != nullptr ? user : "";
      free(user);
      return name;
   };
   const std::string reserve = "cfgPath=" + cfg + ",access/private=1";
   const std::string release = "cfgPath=" + cfg + ",access/private=0";

   const struct {
      const char *who;      /* the element's "user"; "" for alice herself */
      bool reserve;
      const char *answer;   /* "done" or the code */
      const char *after;    /* the reservation afterwards */
   } steps[] = {
      {"1002", true, "done", "bob"},    /* bob reserves */
      {"1003", false, "-37", "bob"},    /* carol may not clear it */
      {"1003", true, "-37", "bob"},     /* nor take it over */
      {"1002", false, "done", ""},      /* bob clears his own */
      {"1002", true, "done", "bob"},
      {"1002", true, "done", "bob"},    /* again: his own */
      {"", false, "done", ""},          /* the owner clears it */
      {"1003", true, "done", "carol"},  /* free again: carol reserves */
      {"1004", false, "done", ""},      /* an administrator clears it */
   };
   Area("util/access/");
   int n = 0;
   for (const auto &step : steps) {
      if (std::string(step.who) == "1004" && !adminIsAdmin) {
         continue;
      }
      std::string tag = "s" + std::to_string(n++);
      SCOPED_TRACE(tag);
      Send(tag, "setVmAccess", step.reserve ? reserve : release, step.who);
      std::vector<std::string> a = Answer(tag);
      if (std::string(step.answer) == "done") {
         EXPECT_EQ(a[0], "done") << a[1] << " " << a[2];
      } else {
         EXPECT_EQ(a[0], "error");
         EXPECT_EQ(a[1], step.answer) << a[2];
      }
      EXPECT_EQ(reservedBy(), step.after);
   }
   free(canonical);
}

}  // namespace
