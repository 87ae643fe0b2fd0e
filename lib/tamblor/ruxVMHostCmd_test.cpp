/*
 * ruxVMHostCmd_test.cpp --
 *
 *    Registering and unregistering a machine through the host's machine
 *    inventory, against real host services: a host that does not say it
 *    serves the commands refuses them without a command element, and a
 *    peer that publishes the capability gets the command with the
 *    machine's path and ends the job with its status.
 */
#include <gtest/gtest.h>

#include <string>

#include "tamblor/ruxApi.h"
#include "tamblor/testHelpers/ruxLocalHostFixture.h"
#include "vmdb/vmdb.h"

namespace {

class RuxHostRegisterTest : public RuxLocalHostFixture {
protected:
   /* The first command element of the host's inventory ("" while there is none). */
   std::string Command()
   {
      char element[VMDB_PATH_SIZE] = "";
      if (Vmdb_GetNextSibling(reader, (hostPath + "vms/cmd/##").c_str(), element) != VMDB_S_OK) {
         return "";
      }
      std::string e = element;
      return e.empty() || e.back() == '/' ? e : e + "/";
   }
   /* Serves the job's command as a peer: answers status, then waits for the job's end. */
   RuxError Serve(RuxHandle job, const std::string &op, const std::string &cfgPath,
                  const char *status)
   {
      EXPECT_TRUE(PumpUntil([&] { return !Command().empty() || RuxJob_IsComplete(job); }));
      std::string e = Command();
      EXPECT_FALSE(e.empty()) << DumpHost("vms/") << "caps: " << DumpHost("remoteCaps/");
      EXPECT_EQ(Get(e + "op"), op);
      EXPECT_EQ(Get(e + "op/" + op + "/in/cfgPath"), cfgPath);
      EXPECT_GE(Vmdb_Set(reader, (e + "status").c_str(), status), 0);
      RuxError error = FinishJob(job);
      Vmdb_Unset(reader, e.c_str());
      return error;
   }
};

TEST_F(RuxHostRegisterTest, TheInventoryCommandsGoOnlyToAHostThatServesThem)
{
   std::string cfg = root_->path("vm.qor");
   /* These host services keep no inventory: refused, and nothing is written. */
   EXPECT_EQ(FinishJob(RuxHost_RegisterVM(host_, cfg.c_str(), nullptr, nullptr)),
             (RuxError)RUX_E_NOT_SUPPORTED);
   EXPECT_EQ(FinishJob(RuxHost_UnregisterVM(host_, cfg.c_str(), nullptr, nullptr)),
             (RuxError)RUX_E_NOT_SUPPORTED);
   EXPECT_EQ(Command(), "");
   /* Refused before anything is asked: no path, no host. */
   EXPECT_EQ(FinishJob(RuxHost_RegisterVM(host_, "", nullptr, nullptr)),
             (RuxError)RUX_E_INVALID_ARG);
   EXPECT_EQ(FinishJob(RuxHost_RegisterVM(0, cfg.c_str(), nullptr, nullptr)),
             (RuxError)RUX_E_INVALID_HANDLE);

   /* A peer that says it serves them: each command carries the path, its status ends the job. */
   for (const char *cap : {"remoteCaps/registerVM", "remoteCaps/unregisterVM"}) {
      ASSERT_GE(Vmdb_SetBool(reader, (hostPath + cap).c_str(), true), 0);
   }
   EXPECT_EQ(Serve(RuxHost_RegisterVM(host_, cfg.c_str(), nullptr, nullptr), "register", cfg,
                   "done"),
             RUX_OK);
   EXPECT_EQ(Serve(RuxHost_UnregisterVM(host_, cfg.c_str(), nullptr, nullptr), "unregister",
                   cfg, "error"),
             (RuxError)RUX_E_FAIL);
}

}  // namespace
