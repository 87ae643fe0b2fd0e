// Tests of metadata containers (the maximum-events property and the trim
// of the event list) and of network handles over a team document's
// network elements, and the commit of a network working copy through the
// team's network push.
#include "tamblor/ruxNetwork.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamblor/ruxJob.h"
#include "tamblor/ruxMetadata.h"
#include "tamblor/ruxWorkingCopy.h"
#include "tamblor/testHelpers/ruxEngineFixture.h"

namespace {

class RuxNetworkTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(RuxTest_StartCore());
      ASSERT_EQ(RuxXmlDoc_Create(nullptr, RUX_XMLDOC_KIND_TEAM, &doc_), RUX_OK);
      team_ = RuxHandle_Alloc(RUX_HANDLETYPE_VMTEAM, doc_, nullptr, nullptr);
      ASSERT_NE(team_, nullptr);
   }
   void TearDown() override
   {
      Rux_ReleaseHandle(team_->handle);
      RuxHandle_DestroyPending();
      RuxXmlDoc_Release(doc_);
      EXPECT_EQ(RuxTest_StopCore(), 0u);
   }
   /* A network element with its metadata container and, when given, a UUID text. */
   RuxXmlNode Network(const char *uuid)
   {
      RuxXmlNode element = nullptr;
      EXPECT_EQ(RuxXmlDoc_AddContainer(doc_, nullptr, "Network", -1, &element), RUX_OK);
      RuxHandle container = 0;
      EXPECT_EQ(RuxMetadata_Create(doc_, element, team_, &container), RUX_OK);
      Rux_ReleaseHandle(container);
      if (uuid != nullptr) {
         EXPECT_EQ(RuxXmlDoc_SetString(doc_, element, RUX_NETWORK_UUID, 0, uuid), RUX_OK);
      }
      return element;
   }
   RuxXmlDoc *doc_ = nullptr;
   RuxHandleRecord *team_ = nullptr;
};

TEST_F(RuxNetworkTest, MaximumEventsTrimsTheOldestEvents)
{
   RuxHandle h = 0;
   ASSERT_EQ(RuxMetadata_Create(doc_, nullptr, team_, &h), RUX_OK);
   RuxHandleRecord *r = RuxHandle_Lookup(h, RUX_HANDLETYPE_METADATA_CONTAINER, nullptr);
   ASSERT_NE(r, nullptr);
   RuxMetadataInfo *info = (RuxMetadataInfo *)r->typeData;
   int32_t max = 0;
   ASSERT_EQ(r->ops->getInt(r, RUX_PROPERTY_METADATA_MAX_EVENTS, &max), RUX_OK);
   EXPECT_EQ(max, 10);   /* no element yet */
   for (int i = 0; i < 12; i++) {
      ASSERT_EQ(RuxXmlDoc_SetString(doc_, info->events, RUX_METADATA_EVENT, -1,
                                    ("e" + std::to_string(i)).c_str()),
                RUX_OK);
   }
   ASSERT_EQ(r->ops->setInt(r, RUX_PROPERTY_METADATA_MAX_EVENTS, 10), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_CountElements(doc_, info->events, RUX_METADATA_EVENT), 9);
   char *first = nullptr;
   ASSERT_EQ(RuxXmlDoc_GetString(doc_, info->events, RUX_METADATA_EVENT, 0, &first), RUX_OK);
   EXPECT_STREQ(first, "e3");
   free(first);
   ASSERT_EQ(r->ops->getInt(r, RUX_PROPERTY_METADATA_MAX_EVENTS, &max), RUX_OK);
   EXPECT_EQ(max, 10);
   /* A maximum of 0 keeps none; other identifiers are not the container's. */
   ASSERT_EQ(r->ops->setInt(r, RUX_PROPERTY_METADATA_MAX_EVENTS, 0), RUX_OK);
   EXPECT_EQ(RuxXmlDoc_CountElements(doc_, info->events, RUX_METADATA_EVENT), 0);
   EXPECT_EQ(r->ops->setInt(r, 2601, 1), RUX_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(r->ops->getInt(r, 2601, &max), RUX_E_UNRECOGNIZED_PROPERTY);
   Rux_ReleaseHandle(h);
}

TEST_F(RuxNetworkTest, OpeningNetworkElements)
{
   struct Case {
      const char *uuid;
      RuxError want;
   } cases[] = {
      {"56 4d 12 34 56 78 9a bc-de f0 01 23 45 67 89 ab", RUX_OK},
      {"not a uuid", RUX_E_INVALID_PROPERTY_VALUE},
      {"56 4d 12 34 56 78 9a bc-de f0 01 23 45 67 89", RUX_E_INVALID_PROPERTY_VALUE},
      {nullptr, RUX_E_NOT_FOUND},
   };
   for (const Case &c : cases) {
      RuxXmlNode element = Network(c.uuid);
      RuxHandle_DestroyPending();
      uint32_t live = RuxHandleTable_LiveCount();
      RuxHandle h = 77;
      EXPECT_EQ(RuxNetwork_Open(team_, element, &h), c.want) << (c.uuid ? c.uuid : "(none)");
      RuxHandle_DestroyPending();
      if (c.want != RUX_OK) {
         EXPECT_EQ(h, 0u);
         EXPECT_EQ(RuxHandleTable_LiveCount(), live);   /* neither network nor container */
         continue;
      }
      RuxNetworkInfo *info = nullptr;
      RuxHandleRecord *r = RuxHandle_Lookup(h, RUX_HANDLETYPE_NETWORK, (void **)&info);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(info->owner, team_);
      const uint8_t want[16] = {0x56, 0x4d, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc,
                                0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
      EXPECT_EQ(memcmp(info->uuid, want, 16), 0);
      EXPECT_EQ(r->xmlContext, (uintptr_t)element);
      EXPECT_NE(RuxHandle_Lookup(r->metadataContainer, RUX_HANDLETYPE_METADATA_CONTAINER,
                                 nullptr),
                nullptr);
      Rux_ReleaseHandle(h);
   }
}

TEST_F(RuxNetworkTest, FinishCommitResumesThroughTheNetworkPush)
{
   RuxXmlNode element = Network("00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff");
   RuxHandle h = 0;
   ASSERT_EQ(RuxNetwork_Open(team_, element, &h), RUX_OK);
   RuxHandleRecord *net = RuxHandle_Lookup(h, RUX_HANDLETYPE_NETWORK, nullptr);
   /* A copy that shares the network's data, as a network type's prepare slot would give it. */
   RuxHandleRecord *copy = RuxHandle_Alloc(RUX_HANDLETYPE_NETWORK, nullptr, nullptr, nullptr);
   ASSERT_EQ(RuxHandle_LinkWorkingCopy(h, copy->handle, false), RUX_OK);
   RuxNetworkInfo shared = *(RuxNetworkInfo *)net->typeData;
   copy->typeData = &shared;
   /* The finish slot runs last and the push resumes the machine to its end. */
   copy->editState = RUX_EDITSTATE_SAVING_BASE;
   copy->commitJob = RuxJob_CreateJobWithCallback(nullptr, nullptr);
   RuxHandle job = copy->commitJob;
   Rux_AddRefHandle(job);
   RuxHandle_CommitStep(copy, RUX_OK);
   EXPECT_TRUE(RuxJob_IsComplete(job));
   EXPECT_EQ(RuxJob_GetError(job), RUX_OK);
   EXPECT_EQ(copy->editState, RUX_EDITSTATE_NONE);
   EXPECT_EQ(copy->commitSubJob, 0u);
   EXPECT_EQ(net->workingCopy, nullptr);
   /* Without data the slot refuses. */
   copy->typeData = nullptr;
   EXPECT_EQ(RuxNetwork_FinishCommit(copy), RUX_E_FAIL);
   Rux_ReleaseHandle(job);
   Rux_ReleaseHandle(copy->handle);
   Rux_ReleaseHandle(h);
}

}  // namespace
