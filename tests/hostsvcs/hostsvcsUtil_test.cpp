/*
 * hostsvcsUtil_test.cpp --
 *
 *    The host utility command table from a client in a second process
 *    over a real pipe: every command of the table is answered (its input
 *    error, "done", or -3 where its handler is still to come), a name the
 *    table lacks is not; the file commands are absent in configuration
 *    file mode; and the commands that run as their user reach the
 *    impersonation layer outside single-user mode only.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "hostsvcsHost.h"
#include "impersonate/impersonate.h"

namespace {

std::mutex gImpersonatedLock;
std::vector<std::string> gImpersonated;

void
RecordImpersonation(const char *userName)
{
   std::lock_guard<std::mutex> g(gImpersonatedLock);
   gImpersonated.push_back(userName != nullptr ? userName : "");
}

size_t
ImpersonationCount()
{
   std::lock_guard<std::mutex> g(gImpersonatedLock);
   return gImpersonated.size();
}

class HostsvcsUtilTest : public HostsvcsHost {
protected:
   void SetUp() override
   {
      HostsvcsHost::SetUp();
      {
         std::lock_guard<std::mutex> g(gImpersonatedLock);
         gImpersonated.clear();
      }
      Impersonate_SetObserver(RecordImpersonation);
   }
   void TearDown() override
   {
      HostsvcsHost::TearDown();
      Impersonate_SetObserver(nullptr);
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
   {"util/floppy/", "createFloppy", "error", "-3", true},
   {"util/cdrom/", "getRawSupport", "error", "-3", false},
   {"util/cdrom/", "getHostPath", "error", "-3", false},
   {"util/access/", "getVmAccess", "error", "-3", false},
   {"util/access/", "setVmAccess", "error", "-3", false},
   {"util/access/", "hasAdminPriv", "error", "-3", true},
   {"util/memory/", "getVmMaxMb", "error", "-3", false},
   {"util/printer/", "enumPrinters", "error", "-3", false},
   {"util/printer/", "getDefaultPrinter", "error", "-3", false},
   {"util/printer/", "sharePrinter", "error", "-3", false},
   {"util/JEXA/", "createHotFix", "error", "-6", false},
   {"util/JEXA/", "convertJexaMasterToVM", "error", "-1", false},
   {"util/package/", "createPackage", "error", "-3", false},
   {"-", "setHostSettings", "error", "-3", false},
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
         size_t before = ImpersonationCount();
         Send(tag, c.op, "");
         std::vector<std::string> a = Answer(tag);
         EXPECT_EQ(a[0], c.status) << a[2];
         if (std::string(c.status) == "error") {
            EXPECT_EQ(a[1], c.errCode) << a[2];
         }
         bool expectUser = c.asUser && mode == 0;
         EXPECT_EQ(ImpersonationCount() > before, expectUser);
      }
      /* A name the table lacks is not answered, also after a later command. */
      Area("util/disk/");
      Send("unknown", "noSuchCommand", "");
      Send("later", "adminAddHostDisks", "");
      Answer("later");
      EXPECT_EQ(Ask("peek unknown", "PEEK unknown|"), "PEEK unknown|");
   }
   std::lock_guard<std::mutex> g(gImpersonatedLock);
   for (const std::string &name : gImpersonated) {
      EXPECT_EQ(name, "alice");
   }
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

}  // namespace
