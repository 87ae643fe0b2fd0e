/*
 * viriVmFixture.h --
 *
 *    Test support of a managed machine's commands: the host services with
 *    one managed machine (its configuration file written first), a client
 *    context that posts commands below the machine's command roots, and a
 *    wait for a command's final status. Launches are recorded instead of
 *    run unless a test asks for the built-in launcher. Header only.
 */
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "vmdb/vmdbHeapTree.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/viriInt.h"

/* The whole text of a file ("" when it cannot be read). */
inline std::string
ViriReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

struct ViriLaunchCall {
   std::string vmPath;
   bool launch;
};
inline std::vector<ViriLaunchCall> *viriLaunches;

inline void
ViriRecordLaunch(VIRIContext *, const char *vmPath, const char *, bool launch, const char *, bool,
                 bool)
{
   if (viriLaunches != nullptr) {
      viriLaunches->push_back({vmPath, launch});
   }
}

class ViriVmFixture : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      viriLaunches = new std::vector<ViriLaunchCall>;
   }
   void TearDown() override
   {
      Stop();
      Vmdb_FreeCtx(client);
      client = nullptr;
      delete viriLaunches;
      viriLaunches = nullptr;
      ViriHostFixture::TearDown();
   }

   /* Starts the services in modeFlags and manages "vm.qor" holding text. */
   void Manage(const std::string &text, uint32_t modeFlags = VIRI_MODE_SINGLE_USER,
               bool recordLaunches = true)
   {
      ASSERT_EQ(Start(modeFlags), 0) << lastAllocError;
      if (recordLaunches) {
         viri->launchFn = ViriRecordLaunch;
      }
      if (client == nullptr) {
         ASSERT_EQ(Vmdb_AllocCtx(db, &client), 0);
      }
      cfg = root_->path("vm.qor");
      ASSERT_TRUE(TestSupport_WriteFile(cfg, text));
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(VIRI_ManageVM(viri, cfg.c_str(), 0, nullptr, nullptr, path), 0)
         << (VIRI_GetLastError(viri) != nullptr ? VIRI_GetLastError(viri) : "");
      vm = path;
   }

   VIRIManagedVM *Entry()
   {
      VmdbHeapTreeNode *node = VmdbHeapTree_Find(viri->managedVMs, vm.c_str());
      return node != nullptr ? reinterpret_cast<VIRIManagedVM *>(node->value) : nullptr;
   }

   /*
    * Posts op below root ("" for the machine's commands, "user/" for its
    * run-as commands); prepare runs in the same transaction with the op
    * path ('/'-ended). The element's path ('/'-ended).
    */
   std::string PostWith(const std::string &op, const std::function<void(const std::string &)> &prepare,
                        const std::string &root = "")
   {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_NewArrayIndex(client, (vm + root + "cmd/##").c_str(), index), 0);
      EXPECT_EQ(Vmdb_GetAbsPath(client, index, element), 0);
      std::string e = element;
      if (e.back() != '/') {
         e += '/';
      }
      EXPECT_EQ(Vmdb_BeginTransaction(client), 0);
      /* The op's choice first: its inputs exist only once it is chosen. */
      EXPECT_EQ(Vmdb_Set(client, (e + "op").c_str(), op.c_str()), 0);
      if (prepare) {
         prepare(e + "op/" + op + "/");
      }
      EXPECT_EQ(Vmdb_EndTransaction(client, true), 0);
      return e;
   }

   /* Posts op with text inputs below its "in/". */
   std::string Post(const std::string &op,
                    const std::vector<std::pair<std::string, std::string>> &in = {},
                    const std::string &root = "")
   {
      return PostWith(
         op,
         [&](const std::string &opPath) {
            for (const auto &kv : in) {
               EXPECT_EQ(Vmdb_Set(client, (opPath + "in/" + kv.first).c_str(), kv.second.c_str()),
                         0)
                  << kv.first;
            }
         },
         root);
   }

   /* Runs the poll loop until the command element has its final status. */
   bool Final(const std::string &e)
   {
      return PumpUntil([&] {
         std::string s = Get(e + "status");
         return s == "done" || s == "error";
      });
   }

   /* The number of elements of an array pattern ("-1" when it cannot be counted). */
   int32_t Count(const std::string &pattern)
   {
      int32_t n = -1;
      Vmdb_CountArrayEntries(reader, pattern.c_str(), &n);
      return n;
   }

   VmdbCtx *client = nullptr;
   std::string cfg;
   std::string vm;
};
