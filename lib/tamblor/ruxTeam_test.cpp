// Tests of VM teams over two fixture machines: an empty team, members
// opened with the team (one whose machine is missing), two opens of one
// team file while the first runs, the member list written back with the
// delay capped, the network record against Python's struct, network
// handles of the team file, the team path written into a machine's
// document, the commit of a team's working copy that adds a member, and
// a running member (the VM process stand-in) that gets the network
// records and whose power-state events reach the team.
#include "tamblor/ruxTeam.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamblor/ruxClient.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxMetadata.h"
#include "tamblor/ruxNetwork.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMOpen.h"
#include "tamblor/ruxWorkingCopy.h"
#include "tamblor/ruxXmlDoc.h"
#include "tamblor/testHelpers/ruxFakeVmFixture.h"
#include "tamblor/testHelpers/ruxLocalHostFixture.h"
#include "tamblor/testHelpers/ruxPython.h"

namespace {

// Every fixture machine gets this same text, so two machines differ by their file names alone.
const char kMachine[] = "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                        "displayName = \"Member\"\nguestOS = \"other\"\n";

// One member element of a team file. There is no field for the identifier, order or start: the
// identifier is the same for all, and the other two elements are not written.
struct MemberSpec {
   std::string path;
   int delay;   /* -1: no delay element */
};

/* A network element of a team file. */
struct NetworkSpec {
   const char *uuid;
   int bandwidth;
   int packetLoss;
};

// Event counts indexed by event type. The array is global and shared by the tests of the process,
// so a test that reads it clears it first.
int gTeamEvents[8];

// Counts an event under its type. The range check keeps larger or negative types out of the array;
// the added-to-team type, 6, still fits in the eight slots.
void
CountTeamEvent(RuxHandle, int type, RuxHandle, void *)
{
   if (type >= 0 && type < 8) {
      gTeamEvents[type]++;
   }
}

/* A team file with the members (their XML file paths) and networks. */
std::string
WriteTeamFile(const TempRoot &root, const std::vector<MemberSpec> &members, const char *name,
              const std::vector<NetworkSpec> &networks)
{
   std::string path = root.path(name);
   RuxXmlDoc *doc = nullptr;
   EXPECT_EQ(RuxXmlDoc_Create(path.c_str(), RUX_XMLDOC_KIND_TEAM, &doc), RUX_OK);
   RuxXmlNode team = nullptr, list = nullptr;
   // The team element sits at the document's top level, and the member and network lists are
   // created under it. Both lists exist even when they are empty.
   EXPECT_EQ(RuxXmlDoc_FindOrAddContainer(doc, nullptr, "VMTeam", &team), RUX_OK);
   EXPECT_EQ(RuxXmlDoc_FindOrAddContainer(doc, team, RUX_TEAM_XML_MEMBERS, &list), RUX_OK);
   for (const MemberSpec &m : members) {
      RuxXmlNode e = nullptr;
      EXPECT_EQ(RuxXmlDoc_AddContainer(doc, list, RUX_TEAM_XML_MEMBER, -1, &e), RUX_OK);
      RuxXmlDoc_SetString(doc, e, RUX_TEAM_XML_PATH, 0, m.path.c_str());
      // All members carry the same identifier, so a test can tell them apart by path or position
      // only.
      RuxXmlDoc_SetString(doc, e, RUX_TEAM_XML_VMID, 0, "id");
      // A delay of -1 leaves the element out, while 0 writes it. Order and start are left out for
      // every member, so reading such a file shows which values a member gets without them.
      if (m.delay >= 0) {
         RuxXmlDoc_SetInt(doc, e, RUX_TEAM_XML_DELAY, 0, m.delay);
      }
   }
   RuxXmlNode nets = nullptr;
   EXPECT_EQ(RuxXmlDoc_FindOrAddContainer(doc, team, RUX_TEAM_XML_NETWORKS, &nets), RUX_OK);
   for (const NetworkSpec &n : networks) {
      RuxXmlNode e = nullptr;
      EXPECT_EQ(RuxXmlDoc_AddContainer(doc, nets, RUX_TEAM_XML_NETWORK, -1, &e), RUX_OK);
      RuxXmlNode values = nullptr, events = nullptr, meta = nullptr;
      // The metadata container and its two lists stay empty. The network's own values go directly
      // under the network element, beside the container and not inside it.
      EXPECT_EQ(RuxXmlDoc_AddContainer(doc, e, RUX_METADATA_CONTAINER, -1, &meta), RUX_OK);
      EXPECT_EQ(RuxXmlDoc_AddContainer(doc, meta, RUX_METADATA_VALUES, -1, &values), RUX_OK);
      EXPECT_EQ(RuxXmlDoc_AddContainer(doc, meta, RUX_METADATA_EVENTS, -1, &events), RUX_OK);
      RuxXmlDoc_SetString(doc, e, RUX_NETWORK_UUID, 0, n.uuid);
      RuxXmlDoc_SetInt(doc, e, RUX_NETWORK_XML_BANDWIDTH, 0, n.bandwidth);
      RuxXmlDoc_SetInt(doc, e, RUX_NETWORK_XML_PACKET_LOSS, 0, n.packetLoss);
   }
   // The save has to come before the caller opens the path, since everything above changed only
   // the document in memory.
   EXPECT_EQ(RuxXmlDoc_Save(doc), RUX_OK);
   RuxXmlDoc_Release(doc);
   return path;
}

// Fixture for teams on the local host. Handles that a test obtains go into handles_, one entry per
// reference, and are released at teardown; code that keeps a handle elsewhere has to release it
// itself.
class RuxTeamTest : public RuxLocalHostFixture {
protected:
   void TearDown() override
   {
      // All references are dropped before any wait starts, because listed handles can keep each
      // other alive: a team holds references on its member machines. A handle that was obtained
      // three times is listed three times and released three times.
      for (RuxHandle h : handles_) {
         Rux_ReleaseHandle(h);
      }
      // A release alone does not prove that the object is gone, so pending destructions are run
      // until even a zombie lookup finds nothing. This happens before the base fixture's teardown,
      // since a team also holds a reference on its host.
      for (RuxHandle h : handles_) {
         EXPECT_TRUE(PumpUntil([&] {
            RuxHandle_DestroyPending();
            return RuxHandle_Lookup(h, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr) == nullptr;
         }));
      }
      RuxLocalHostFixture::TearDown();
   }
   std::string WriteTeam(const std::vector<MemberSpec> &members, const char *name = "t.pqtm",
                         const std::vector<NetworkSpec> &networks = {})
   {
      return WriteTeamFile(*root_, members, name, networks);
   }
   // Writes the machine's .qor file but returns the path of the .qorf file beside it, which is
   // what a team file names. The .qorf file is not created here; for "a" the result ends in
   // a.qorf.
   std::string Machine(const char *name)
   {
      std::string cfg = root_->path((std::string(name) + ".qor").c_str());
      EXPECT_TRUE(TestSupport_WriteFile(cfg, kMachine));
      return root_->path((std::string(name) + ".qorf").c_str());
   }
   // Runs an open job to its end and returns its team, or 0 when the job has none. It consumes the
   // job handle, so the caller must not use the job afterwards. The team's reference passes to
   // handles_, and the caller must not release it.
   RuxHandle Finish(RuxHandle job, RuxError *error = nullptr)
   {
      EXPECT_NE(job, 0u);
      EXPECT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      RuxHandle team = 0;
      // The job is already complete here, so this call only fetches the result. When it fails, the
      // job's own error replaces the one returned by the wait, and that is what a caller sees in
      // its error argument.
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
   // Returns the team's own data, not a copy: writes through the pointer change the team, and it
   // must not be used once the team is destroyed. The result is null if the lookup supplies no
   // data.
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
   // Nothing has been pumped yet, so this proves that the open finished inside the call: there was
   // no member to wait for.
   ASSERT_TRUE(RuxJob_IsComplete(job));
   RuxHandle team = Finish(job);
   ASSERT_NE(team, 0u);
   // Starting at -1 makes the 0 expected below a value that was really written.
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
   // t.xml was never created, yet the error is about the file type. The suffix is therefore judged
   // before the file is looked for.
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
   // The suffix is right and the file exists, but its kind is a machine's. The test requires a
   // failure without fixing which error it is.
   Finish(RuxTeam_Open(host_, root_->path("vm.pqtm").c_str(), 0, nullptr, nullptr), &err);
   EXPECT_NE(err, RUX_OK);
}

TEST_F(RuxTeamTest, MembersOpenWithTheTeamAndAFailedOneIsLeftOut)
{
   std::string a = Machine("a"), b = Machine("b");
   std::string missing = root_->path("missing.qorf");
   // The missing machine stands between two good ones, which shows that a failed member keeps its
   // place: the list still has three entries, the second with a vm of 0, and the third is not
   // moved up.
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
   // The file has neither element, so order 1 and start 1 are the defaults. The order does not
   // follow the position, which would have given 3.
   EXPECT_EQ(info->members[2].order, 1);
   EXPECT_EQ(info->members[2].start, 1);
   int32_t power = 0;
   ASSERT_EQ(Rux_GetProperties(team, RUX_PROPERTY_TEAM_POWER_STATE, &power, RUX_PROPERTY_NONE),
             RUX_OK);
   // The team's state is the OR of its members' states, and two powered-off machines give just the
   // powered-off bit. That differs from the 0 of a team without members.
   EXPECT_EQ(power, (int32_t)RUX_POWERSTATE_POWERED_OFF);
}

TEST_F(RuxTeamTest, ASecondOpenWhileTheFirstRunsGetsTheSameTeam)
{
   std::string a = Machine("a"), b = Machine("b");
   std::string path = WriteTeam({{a, 1}, {b, 1}});
   RuxHandle first = RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr);
   RuxHandle second = RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr);
   // Both jobs must still be running here, or the test would not cover a second open that meets an
   // unfinished first one. No events may be pumped between the two opens and these checks.
   ASSERT_FALSE(RuxJob_IsComplete(first));
   ASSERT_FALSE(RuxJob_IsComplete(second));
   RuxHandle t1 = Finish(first);
   RuxHandle t2 = Finish(second);
   ASSERT_NE(t1, 0u);
   // One handle value came out of two jobs, and each job's reference has its own entry in
   // handles_.
   EXPECT_EQ(t1, t2);
   /* Once open, a third open completes at once with it. */
   RuxHandle third = RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr);
   EXPECT_TRUE(RuxJob_IsComplete(third));
   EXPECT_EQ(Finish(third), t1);
}

TEST_F(RuxTeamTest, TheMemberListIsWrittenWithTheDelayCapped)
{
   // Neither machine exists, so both members have no open handle. The list must be written from
   // the member entries alone.
   std::string path = WriteTeam({{root_->path("x.qorf"), -1}, {root_->path("y.qorf"), 3}});
   RuxHandle team = Finish(RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr));
   ASSERT_NE(team, 0u);
   RuxTeamInfo *info = Info(team);
   ASSERT_EQ(info->memberCount, 2);
   EXPECT_EQ(info->members[0].delay, 0);
   info->members[0].delay = 5000;
   RuxHandleRecord *r = RuxHandle_Lookup(team, RUX_HANDLETYPE_VMTEAM, nullptr);
   // This rewrites the document in memory; the file changes only with the save that follows.
   ASSERT_EQ(RuxTeamWriteMembers(r, info), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_Save(r->xmlDoc), RUX_OK);

   RuxXmlDoc *doc = nullptr;
   int32_t kind = 0;
   // Reads the file anew instead of asking the team's document, so the checks below cover what was
   // saved.
   ASSERT_EQ(RuxXmlDoc_OpenPlain(path.c_str(), &doc, &kind), RUX_OK);
   RuxXmlNode t = nullptr, list = nullptr, m0 = nullptr, m1 = nullptr;
   ASSERT_EQ(RuxXmlDoc_FindContainer(doc, nullptr, "VMTeam", 0, &t), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_FindContainer(doc, t, RUX_TEAM_XML_MEMBERS, 0, &list), RUX_OK);
   // A count of 2 shows that the old elements were replaced; appending to them would give 4.
   EXPECT_EQ(RuxXmlDoc_CountElements(doc, list, RUX_TEAM_XML_MEMBER), 2);
   ASSERT_EQ(RuxXmlDoc_FindContainer(doc, list, RUX_TEAM_XML_MEMBER, 0, &m0), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_FindContainer(doc, list, RUX_TEAM_XML_MEMBER, 1, &m1), RUX_OK);
   int32_t delay = 0;
   ASSERT_EQ(RuxXmlDoc_GetInt(doc, m0, RUX_TEAM_XML_DELAY, 0, &delay), RUX_OK);
   // 5000 is above the limit and is stored as 2147, while the second member's 3 is below it and
   // stays 3.
   EXPECT_EQ(delay, 2147);
   ASSERT_EQ(RuxXmlDoc_GetInt(doc, m1, RUX_TEAM_XML_DELAY, 0, &delay), RUX_OK);
   EXPECT_EQ(delay, 3);
   char *p = nullptr;
   ASSERT_EQ(RuxXmlDoc_GetString(doc, m1, RUX_TEAM_XML_PATH, 0, &p), RUX_OK);
   EXPECT_EQ(std::string(p), root_->path("y.qorf"));
   free(p);
   RuxXmlDoc_Release(doc);
}

// Each identifier is 16 hex pairs with 15 separators, 47 characters, and so fits the 64-byte field
// of a network record. The second has the pairs in reverse order, so swapped networks would be
// noticed.
const char kNetA[] = "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
const char kNetB[] = "ff ee dd cc bb aa 99 88-77 66 55 44 33 22 11 00";

TEST_F(RuxTeamTest, TheTeamFilesNetworksBecomeHandles)
{
   std::string path = WriteTeam({}, "t.pqtm", {{kNetA, 1000, 5}, {kNetB, 20, 0}});
   RuxHandle team = Finish(RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr));
   ASSERT_NE(team, 0u);
   RuxTeamInfo *info = Info(team);
   ASSERT_EQ(info->networkCount, 2);
   char *id = nullptr;
   int32_t bandwidth = 0, loss = -1;
   ASSERT_EQ(Rux_GetProperties(info->networks[0], RUX_PROPERTY_NETWORK_ID, &id,
                               RUX_PROPERTY_NETWORK_BANDWIDTH, &bandwidth,
                               RUX_PROPERTY_NETWORK_PERCENT_PACKET_LOSS_SIMULATED, &loss,
                               RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_STREQ(id, kNetA);
   free(id);
   EXPECT_EQ(bandwidth, 1000);
   EXPECT_EQ(loss, 5);
   /* A network element whose UUID is none makes the open fail. */
   std::string bad = WriteTeam({}, "bad.pqtm", {{kNetA, 1, 1}, {"not a uuid", 1, 1}});
   RuxError err = 0;
   // The first network is valid and still no team comes out. A bad network fails the whole open,
   // unlike a member that cannot be opened, which leaves the team usable.
   EXPECT_EQ(Finish(RuxTeam_Open(host_, bad.c_str(), 0, nullptr, nullptr), &err), 0u);
   EXPECT_EQ(err, RUX_E_INVALID_PROPERTY_VALUE);
}

TEST_F(RuxTeamTest, TheTeamPathIsWrittenIntoTheMachinesDocument)
{
   std::string a = Machine("a");
   std::string path = WriteTeam({{a, 1}});
   RuxHandle team = Finish(RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr));
   ASSERT_NE(team, 0u);
   // The member's reference keeps this machine alive, so the handle is used without a reference of
   // the test's own and is not released.
   RuxHandle vm = Info(team)->members[0].vm;
   ASSERT_NE(vm, 0u);
   RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   ASSERT_NE(r->xmlDoc, nullptr);
   // The machine needs identifiers of its own, or the cases below would have nothing to match or
   // to differ from.
   ASSERT_EQ(RuxXmlDoc_SetString(r->xmlDoc, (RuxXmlNode)r->xmlContext, RUX_TEAM_VM_XML_ID, 0,
                                 "vm-1"),
             RUX_OK);
   ASSERT_EQ(RuxXmlDoc_SetString(r->xmlDoc, (RuxXmlNode)r->xmlContext, RUX_TEAM_VM_XML_TEAM_ID,
                                 0, "team-1"),
             RUX_OK);
   // Returns the text of the team path element in the machine's file, or an empty string when the
   // element is absent. The search includes the space after the element's name, so it finds the
   // element only when attributes follow the name.
   auto teamPathOnDisk = [&]() {
      std::string text = TestSupport_ReadFile(a);
      size_t at = text.find("<" RUX_TEAM_VM_XML_TEAM_PATH " ");
      if (at == std::string::npos) {
         return std::string();
      }
      at = text.find('>', at) + 1;
      return text.substr(at, text.find('<', at) - at);
   };
   // The order of the cases matters, since all work on one document. The two mismatches come first
   // and expect no path on disk; the last replaces the path written by the third.
   struct Case {
      const char *what;
      const char *teamPath;
      const char *teamId;
      const char *vmId;
      bool match;
      std::string onDisk;
   } cases[] = {
      {"another machine's identifier", "/t/one.pqtm", nullptr, "vm-2", false, ""},
      {"another team's identifier", "/t/one.pqtm", "team-2", "vm-1", false, ""},
      {"matching identifiers", "/t/one.pqtm", "team-1", "vm-1", true, "/t/one.pqtm"},
      {"no identifiers", "/t/two.pqtm", nullptr, nullptr, true, "/t/two.pqtm"},
   };
   for (const Case &c : cases) {
      // Set to the opposite of the expected value, so a call that leaves it untouched fails the
      // check.
      bool match = !c.match;
      // A mismatch is no error: the call still returns RUX_OK and reports it through match alone.
      EXPECT_EQ(RuxVMSetTeamPath(vm, c.teamPath, c.teamId, c.vmId, &match), RUX_OK) << c.what;
      EXPECT_EQ(match, c.match) << c.what;
      EXPECT_EQ(teamPathOnDisk(), c.onDisk) << c.what;
   }
   /* The team's own operation writes its file's path into every member. */
   RuxHandleRecord *t = RuxHandle_Lookup(team, RUX_HANDLETYPE_VMTEAM, nullptr);
   ASSERT_NE(t->ops->perType, nullptr);
   // The last case left /t/two.pqtm in the machine's file, so finding the team's own path
   // afterwards proves that this call wrote it.
   t->ops->perType(t);
   EXPECT_EQ(teamPathOnDisk(), path);
}

TEST_F(RuxTeamTest, CommittingACopyWritesTheMembersAndOpensTheNewOne)
{
   std::string a = Machine("a"), b = Machine("b");
   std::string path = WriteTeam({{a, 1}});
   RuxHandle team = Finish(RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr));
   ASSERT_NE(team, 0u);
   memset(gTeamEvents, 0, sizeof gTeamEvents);
   Rux_SubscribeToEvents(team, RUX_EVENTTYPE_VM_ADDED_TO_TEAM, CountTeamEvent, nullptr);
   RuxHandle copy = 0;
   ASSERT_EQ(RuxHandle_CreateWorkingCopy(team, false, nullptr, nullptr, &copy), RUX_OK);
   handles_.push_back(copy);
   RuxTeamInfo *w = Info(copy);
   ASSERT_NE(w, nullptr);
   // The copy has a member list of its own, so the edits below reach the base only through the
   // commit.
   ASSERT_EQ(w->memberCount, 1);
   EXPECT_EQ(std::string(w->members[0].path), a);
   /* The copy gets a longer delay and a second machine. */
   w->members[0].delay = 5000;
   RuxHandle vmB = 0;
   // The machine is opened by its .qor file, while the member will be recorded with its .qorf
   // path. The refresh must still arrive at this same handle.
   RuxHandle open = RuxVMOpenInternal(host_, root_->path("b.qor").c_str(), 0, nullptr, 0, nullptr,
                                      nullptr);
   ASSERT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(open); }));
   ASSERT_EQ(RuxJob_Wait(open, RUX_PROPERTY_JOB_RESULT_HANDLE, &vmB, 0), RUX_OK);
   Rux_ReleaseHandle(open);
   handles_.push_back(vmB);
   ASSERT_EQ(RuxTeamAddMember(w, vmB), RUX_OK);
   // The first member has the default order 1, so the added one gets 2. Its delay of 10 is the one
   // for new members, not the 0 of a missing element.
   EXPECT_EQ(w->members[1].order, 2);
   EXPECT_EQ(w->members[1].delay, 10);
   RuxHandleRecord *c = RuxHandle_Lookup(copy, RUX_HANDLETYPE_VMTEAM, nullptr);
   // The members were edited directly in the structure, not through properties, so the test marks
   // the copy as changed itself.
   c->editDirty = 1;
   RuxHandle job = RuxHandle_CommitWorkingCopy(copy, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   ASSERT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
   EXPECT_EQ(RuxJob_GetError(job), RUX_OK);
   Rux_ReleaseHandle(job);
   /* The base holds both members: the second opened by the refresh, to the same handle. */
   RuxTeamInfo *info = Info(team);
   ASSERT_EQ(info->memberCount, 2);
   // The copy held 5000. The base gets 2147 because it is refreshed from the written document,
   // where the delay was capped.
   EXPECT_EQ(info->members[0].delay, RUX_TEAM_MAX_DELAY);
   EXPECT_EQ(info->members[1].vm, vmB);
   EXPECT_EQ(std::string(info->members[1].path), b);
   EXPECT_NE(info->members[0].vm, 0u);
   // The event may be delivered after the job has completed, so it is awaited separately.
   ASSERT_TRUE(PumpUntil([&] { return gTeamEvents[RUX_EVENTTYPE_VM_ADDED_TO_TEAM] > 0; }));
   std::string text = TestSupport_ReadFile(path);
   EXPECT_NE(text.find(b), std::string::npos) << text;
   EXPECT_NE(text.find(">2147<"), std::string::npos) << text;
}

class RuxTeamConnTest : public RuxFakeVmFixture {};

TEST_F(RuxTeamConnTest, ARunningMemberGetsTheNetworkRecordsAndItsEventsReachTheTeam)
{
   if (!RuxTest_HavePython()) {
      GTEST_SKIP() << "python3 is not installed";
   }
   MakeVM();
   Connect(ChainScript(", \"dump\": [31], \"close-after\": 31", ",\"31\": {}"));
   ASSERT_TRUE(WaitLine("REQ 62"));
   // The push goes only to members that are powering on or on. If it ran before this state was
   // seen, the job would succeed at once with nothing sent.
   ASSERT_TRUE(PumpUntil([&] { return (Power() & RUX_POWERSTATE_POWERED_ON) != 0; }));
   std::string path = WriteTeamFile(*root_, {}, "t.pqtm", {{kNetA, 1000, 5}, {kNetB, 20, 0}});
   RuxHandle open = RuxTeam_Open(host_, path.c_str(), 0, nullptr, nullptr);
   RuxHandle team = 0;
   ASSERT_EQ(RuxJob_Wait(open, RUX_PROPERTY_JOB_RESULT_HANDLE, &team, 0), RUX_OK);
   Rux_ReleaseHandle(open);
   void *data = nullptr;
   RuxHandleRecord *t = RuxHandle_Lookup(team, RUX_HANDLETYPE_VMTEAM, &data);
   // The team file lists no members, so the connected machine is added by hand. This call also
   // starts the forwarding of its power-state events to the team.
   ASSERT_EQ(RuxTeamAddMember((RuxTeamInfo *)data, vm_), RUX_OK);
   // Cleared after the member was added, so only later events count.
   memset(gTeamEvents, 0, sizeof gTeamEvents);
   Rux_SubscribeToEvents(team, RUX_EVENTTYPE_POWER_STATE_CHANGED, CountTeamEvent, nullptr);

   RuxHandle job = RuxJob_CreateJobWithCallback(nullptr, nullptr);
   RuxTeamPushNetworks(t, job);
   ASSERT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
   EXPECT_EQ(RuxJob_GetError(job), RUX_OK);
   Rux_ReleaseHandle(job);
   ASSERT_TRUE(WaitLine("BODY 31 "));
   std::string hex;
   // The prefix is eight characters long, and the rest of the line is the body in hex. If several
   // lines match, the last one counts.
   for (const std::string &l : lines_) {
      if (l.rfind("BODY 31 ", 0) == 0) {
         hex = l.substr(8);
      }
   }
   // The body is the two records back to back, 2 * 117 = 234 bytes, with nothing before or between
   // them and in the order of the team file. The bandwidth appears three times in each record, and
   // a packet loss of 0 leaves the fields around it unchanged.
   std::string expected = RuxTest_PythonBytes(
      *root_, std::string("struct.pack('<IIBi64sIIIIIIIIII', 1, 117, 0, -1, b'") + kNetA +
                 "', 1000, 1000, 1000, 1, 5, 1, 1, 0, 0, 0) + "
                 "struct.pack('<IIBi64sIIIIIIIIII', 1, 117, 0, -1, b'" + kNetB +
                 "', 20, 20, 20, 1, 0, 1, 1, 0, 0, 0)");
   EXPECT_EQ(hex, ruxFakeVm::Hex(std::vector<uint8_t>(expected.begin(), expected.end())));

   /* The VM process goes away: the machine's power-state change reaches the team. */
   ASSERT_TRUE(WaitLine("CLOSED"));
   EXPECT_TRUE(PumpUntil([&] { return gTeamEvents[RUX_EVENTTYPE_POWER_STATE_CHANGED] > 0; }));
   // The team holds references on the machine and the host, so it must be gone before the fixture
   // takes its own objects down.
   Rux_ReleaseHandle(team);
   EXPECT_TRUE(PumpUntil([&] {
      RuxHandle_DestroyPending();
      return RuxHandle_Lookup(team, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr) == nullptr;
   }));
}

TEST_F(RuxTeamTest, TheNetworkRecordIsWhatStructPacks)
{
   if (!RuxTest_HavePython()) {
      GTEST_SKIP() << "python3 is not installed";
   }
   uint8_t record[RUX_TEAM_NETWORK_RECORD_SIZE];
   // The layout is little-endian without padding: 4 + 4 + 1 + 4 bytes, then 64 for the identifier,
   // then ten 4-byte values, which makes 13 + 64 + 40 = 117. Python pads the short identifier with
   // zeros, so the packed record has to do the same.
   ASSERT_TRUE(RuxTeam_PackNetworkRecord("team-net-1", 1000, 5, record));
   std::string expected = RuxTest_PythonBytes(
      *root_, "struct.pack('<IIBi64sIIIIIIIIII', 1, 117, 0, -1, b'team-net-1', 1000, 1000, 1000, "
              "1, 5, 1, 1, 0, 0, 0)");
   EXPECT_EQ(std::string((const char *)record, sizeof record), expected);
   /* An identifier that does not fit is left out, not cut. */
   EXPECT_FALSE(RuxTeam_PackNetworkRecord(std::string(64, 'n').c_str(), 1, 1, record));
   // 63 characters are the most that fit, because the field keeps a terminating zero. They fill
   // offsets 13 to 75, and offset 76, the field's last byte, must be 0.
   EXPECT_TRUE(RuxTeam_PackNetworkRecord(std::string(63, 'n').c_str(), 1, 1, record));
   EXPECT_EQ(record[13 + 63], 0);
}

}  // namespace
