// Tests of VM teams over two fixture machines: an empty team, members
// opened with the team (one whose machine is missing), two opens of one
// team file while the first runs, the member list written back with the
// delay capped, and the network record against Python's struct.
#include "tamblor/ruxTeam.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxXmlDoc.h"
#include "tamblor/testHelpers/ruxLocalHostFixture.h"
#include "tamblor/testHelpers/ruxPython.h"

namespace {

const char kMachine[] = "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                        "displayName = \"Member\"\nguestOS = \"other\"\n";

struct MemberSpec {
   std::string path;
   int delay;   /* -1: no delay element */
};

class RuxTeamTest : public RuxLocalHostFixture {
protected:
   void TearDown() override
   {
      for (RuxHandle h : handles_) {
         Rux_ReleaseHandle(h);
      }
      for (RuxHandle h : handles_) {
         EXPECT_TRUE(PumpUntil([&] {
            RuxHandle_DestroyPending();
            return RuxHandle_Lookup(h, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr) == nullptr;
         }));
      }
      RuxLocalHostFixture::TearDown();
   }
   /* A team file with the members (their XML file paths). */
   std::string WriteTeam(const std::vector<MemberSpec> &members, const char *name = "t.pqtm")
   {
      std::string path = root_->path(name);
      RuxXmlDoc *doc = nullptr;
      EXPECT_EQ(RuxXmlDoc_Create(path.c_str(), RUX_XMLDOC_KIND_TEAM, &doc), RUX_OK);
      RuxXmlNode team = nullptr, list = nullptr;
      EXPECT_EQ(RuxXmlDoc_FindOrAddContainer(doc, nullptr, "VMTeam", &team), RUX_OK);
      EXPECT_EQ(RuxXmlDoc_FindOrAddContainer(doc, team, RUX_TEAM_XML_MEMBERS, &list), RUX_OK);
      for (const MemberSpec &m : members) {
         RuxXmlNode e = nullptr;
         EXPECT_EQ(RuxXmlDoc_AddContainer(doc, list, RUX_TEAM_XML_MEMBER, -1, &e), RUX_OK);
         RuxXmlDoc_SetString(doc, e, RUX_TEAM_XML_PATH, 0, m.path.c_str());
         RuxXmlDoc_SetString(doc, e, RUX_TEAM_XML_VMID, 0, "id");
         if (m.delay >= 0) {
            RuxXmlDoc_SetInt(doc, e, RUX_TEAM_XML_DELAY, 0, m.delay);
         }
      }
      EXPECT_EQ(RuxXmlDoc_Save(doc), RUX_OK);
      RuxXmlDoc_Release(doc);
      return path;
   }
   std::string Machine(const char *name)
   {
      std::string cfg = root_->path((std::string(name) + ".qor").c_str());
      EXPECT_TRUE(TestSupport_WriteFile(cfg, kMachine));
      return root_->path((std::string(name) + ".qorf").c_str());
   }
   RuxHandle Finish(RuxHandle job, RuxError *error = nullptr)
   {
      EXPECT_NE(job, 0u);
      EXPECT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      RuxHandle team = 0;
      RuxError err = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &team, 0);
      if (err != RUX_OK) {
         err = RuxJob_GetError(job);
      }
      if (error != nullptr) {
         *error = err;
      }
      Rux_ReleaseHandle(job);
      if (team != 0) {
         handles_.push_back(team);
      }
      return team;
   }
   RuxTeamInfo *Info(RuxHandle team)
   {
      void *data = nullptr;
      RuxHandle_Lookup(team, RUX_HANDLETYPE_VMTEAM, &data);
      return (RuxTeamInfo *)data;
   }
   std::vector<RuxHandle> handles_;
};

TEST_F(RuxTeamTest, AnEmptyTeamOpensAtOnce)
{
   std::string path = WriteTeam({});
   RuxHandle job = RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr);
   ASSERT_TRUE(RuxJob_IsComplete(job));
   RuxHandle team = Finish(job);
   ASSERT_NE(team, 0u);
   int32_t power = -1;
   char *url = nullptr;
   ASSERT_EQ(Rux_GetProperties(team, RUX_PROPERTY_TEAM_POWER_STATE, &power, RUX_PROPERTY_TEAM_URL,
                               &url, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(power, 0);
   EXPECT_EQ(std::string(url), path);
   free(url);
   /* Wrong suffix, missing file, a document of another kind. */
   RuxError err = 0;
   EXPECT_EQ(Finish(RuxTeam_Open(host_, root_->path("t.xml").c_str(), 0, nullptr, nullptr), &err),
             0u);
   EXPECT_EQ(err, RUX_E_INCORRECT_FILE_TYPE);
   Finish(RuxTeam_Open(host_, root_->path("none.pqtm").c_str(), 0, nullptr, nullptr), &err);
   EXPECT_EQ(err, RUX_E_FILE_NOT_FOUND);
   RuxXmlDoc *doc = nullptr;
   ASSERT_EQ(RuxXmlDoc_Create(root_->path("vm.pqtm").c_str(), RUX_XMLDOC_KIND_VM, &doc), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_SetString(doc, nullptr, "note", 0, "a machine"), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_Save(doc), RUX_OK);
   RuxXmlDoc_Release(doc);
   Finish(RuxTeam_Open(host_, root_->path("vm.pqtm").c_str(), 0, nullptr, nullptr), &err);
   EXPECT_NE(err, RUX_OK);
}

TEST_F(RuxTeamTest, MembersOpenWithTheTeamAndAFailedOneIsLeftOut)
{
   std::string a = Machine("a"), b = Machine("b");
   std::string missing = root_->path("missing.qorf");
   std::string path = WriteTeam({{a, 7}, {missing, 1}, {b, -1}});
   RuxHandle team = Finish(RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr));
   ASSERT_NE(team, 0u);
   RuxTeamInfo *info = Info(team);
   ASSERT_NE(info, nullptr);
   ASSERT_EQ(info->memberCount, 3);
   EXPECT_NE(info->members[0].vm, 0u);
   EXPECT_EQ(info->members[1].vm, 0u);
   EXPECT_NE(info->members[2].vm, 0u);
   EXPECT_EQ(info->members[0].delay, 7);
   EXPECT_EQ(info->members[2].delay, 0);
   EXPECT_EQ(info->members[2].order, 1);
   EXPECT_EQ(info->members[2].start, 1);
   int32_t power = 0;
   ASSERT_EQ(Rux_GetProperties(team, RUX_PROPERTY_TEAM_POWER_STATE, &power, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(power, (int32_t)RUX_POWERSTATE_POWERED_OFF);
}

TEST_F(RuxTeamTest, ASecondOpenWhileTheFirstRunsGetsTheSameTeam)
{
   std::string a = Machine("a"), b = Machine("b");
   std::string path = WriteTeam({{a, 1}, {b, 1}});
   RuxHandle first = RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr);
   RuxHandle second = RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr);
   ASSERT_FALSE(RuxJob_IsComplete(first));
   ASSERT_FALSE(RuxJob_IsComplete(second));
   RuxHandle t1 = Finish(first);
   RuxHandle t2 = Finish(second);
   ASSERT_NE(t1, 0u);
   EXPECT_EQ(t1, t2);
   /* Once open, a third open completes at once with it. */
   RuxHandle third = RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr);
   EXPECT_TRUE(RuxJob_IsComplete(third));
   EXPECT_EQ(Finish(third), t1);
}

TEST_F(RuxTeamTest, TheMemberListIsWrittenWithTheDelayCapped)
{
   std::string path = WriteTeam({{root_->path("x.qorf"), -1}, {root_->path("y.qorf"), 3}});
   RuxHandle team = Finish(RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr));
   ASSERT_NE(team, 0u);
   RuxTeamInfo *info = Info(team);
   ASSERT_EQ(info->memberCount, 2);
   EXPECT_EQ(info->members[0].delay, 0);
   info->members[0].delay = 5000;
   RuxHandleRecord *r = RuxHandle_Lookup(team, RUX_HANDLETYPE_VMTEAM, nullptr);
   ASSERT_EQ(RuxTeamWriteMembers(r, info), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_Save(r->xmlDoc), RUX_OK);

   RuxXmlDoc *doc = nullptr;
   int32_t kind = 0;
   ASSERT_EQ(RuxXmlDoc_OpenPlain(path.c_str(), &doc, &kind), RUX_OK);
   RuxXmlNode t = nullptr, list = nullptr, m0 = nullptr, m1 = nullptr;
   ASSERT_EQ(RuxXmlDoc_FindContainer(doc, nullptr, "VMTeam", 0, &t), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_FindContainer(doc, t, RUX_TEAM_XML_MEMBERS, 0, &list), RUX_OK);
   EXPECT_EQ(RuxXmlDoc_CountElements(doc, list, RUX_TEAM_XML_MEMBER), 2);
   ASSERT_EQ(RuxXmlDoc_FindContainer(doc, list, RUX_TEAM_XML_MEMBER, 0, &m0), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_FindContainer(doc, list, RUX_TEAM_XML_MEMBER, 1, &m1), RUX_OK);
   int32_t delay = 0;
   ASSERT_EQ(RuxXmlDoc_GetInt(doc, m0, RUX_TEAM_XML_DELAY, 0, &delay), RUX_OK);
   EXPECT_EQ(delay, 2147);
   ASSERT_EQ(RuxXmlDoc_GetInt(doc, m1, RUX_TEAM_XML_DELAY, 0, &delay), RUX_OK);
   EXPECT_EQ(delay, 3);
   char *p = nullptr;
   ASSERT_EQ(RuxXmlDoc_GetString(doc, m1, RUX_TEAM_XML_PATH, 0, &p), RUX_OK);
   EXPECT_EQ(std::string(p), root_->path("y.qorf"));
   free(p);
   RuxXmlDoc_Release(doc);
}

TEST_F(RuxTeamTest, TheNetworkRecordIsWhatStructPacks)
{
   if (!RuxTest_HavePython()) {
      GTEST_SKIP() << "python3 is not installed";
   }
   uint8_t record[RUX_TEAM_NETWORK_RECORD_SIZE];
   ASSERT_TRUE(RuxTeam_PackNetworkRecord("team-net-1", 1000, 5, record));
   std::string expected = RuxTest_PythonBytes(
      *root_, "struct.pack('<IIBi64sIIIIIIIIII', 1, 117, 0, -1, b'team-net-1', 1000, 1000, 1000, "
              "1, 5, 1, 1, 0, 0, 0)");
   EXPECT_EQ(std::string((const char *)record, sizeof record), expected);
   /* An identifier that does not fit is left out, not cut. */
   EXPECT_FALSE(RuxTeam_PackNetworkRecord(std::string(64, 'n').c_str(), 1, 1, record));
   EXPECT_TRUE(RuxTeam_PackNetworkRecord(std::string(63, 'n').c_str(), 1, 1, record));
   EXPECT_EQ(record[13 + 63], 0);
}

}  // namespace
