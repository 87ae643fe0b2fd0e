/*
 * vmcfgId_test.cpp --
 *
 *    VM and host identifiers: the digest cut and its format, the
 *    canonical path (letter case, relative paths) and the host's part.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "testsupport/tempRoot.h"
#include "vmcfg/vmcfgId.h"

namespace {

std::string
Hash(const char *a, const char *b)
{
   char id[VMCFG_ID_SIZE];
   VmCfg_HashId(a, b, id);
   return id;
}

TEST(VmCfgIdTest, FirstEightDigestBytesAsTwoWords)
{
   if constexpr (std::endian::native != std::endian::little) {
      GTEST_SKIP() << "expected texts are for a little-endian machine";
   }
   const struct {
      const char *a, *b, *id;
   } cases[] = {
      {"", nullptr, "eea339da0d4b6b5e"},      /* SHA-1 of nothing: da39a3ee 5e6b4b0d */
      {nullptr, nullptr, "eea339da0d4b6b5e"},
      {"abc", nullptr, "363e99a96a810647"},   /* a9993e36 4706816a */
      {"ab", "c", "363e99a96a810647"},
      {nullptr, "abc", "363e99a96a810647"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Hash(c.a, c.b), c.id);
   }
   char *made = VmCfg_MakeId("ab", "c");
   ASSERT_NE(made, nullptr);
   EXPECT_STREQ(made, "363e99a96a810647");
   free(made);
}

std::string
VmId(const std::string &path, const char *host)
{
   char *id = VmCfg_MakeVmId(path.c_str(), host);
   std::string out = id != nullptr ? id : "<null>";
   free(id);
   return out;
}

TEST(VmCfgIdTest, SameFileSameIdOnOneHost)
{
   TempRoot root;
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   ASSERT_EQ(chdir(root.path().c_str()), 0);
   std::string absolute = root.path("vms/Test VM.qor");
   std::string id = VmId(absolute, "host-1");
   EXPECT_EQ(VmId(root.path("VMS/test vm.QOR"), "host-1"), id);
   EXPECT_EQ(VmId("vms/Test VM.qor", "host-1"), id);
   EXPECT_EQ(VmId("./vms/../vms/Test VM.qor", "host-1"), id);
   EXPECT_NE(VmId(absolute, "host-2"), id);
   EXPECT_NE(VmId(root.path("vms/other.qor"), "host-1"), id);
   ASSERT_EQ(chdir(cwd), 0);

   /* A UNC path is only case-folded. */
   EXPECT_EQ(VmId("\\\\Server\\Share\\VM.qor", "h"), Hash("\\\\server\\share\\vm.qor", "h"));
}

TEST(VmCfgIdTest, Paths)
{
   char path[VMDB_PATH_SIZE];
   EXPECT_EQ(VmCfg_MakeVmId(nullptr, "h"), nullptr);
   EXPECT_EQ(VmCfg_MakeVmPath(nullptr, "h", path), VMDB_E_INVALID_ARG);
   ASSERT_EQ(VmCfg_MakeVmPath("\\\\s\\v.qor", "h", path), 0);
   EXPECT_EQ(std::string(path), "/vm/#" + Hash("\\\\s\\v.qor", "h") + "/");
   ASSERT_EQ(VmCfg_MakeHostPath("host-1", path), 0);
   EXPECT_EQ(std::string(path), "/host2/#" + Hash("host-1", nullptr) + "/");
}

}  // namespace
