// Tests of the local provider's machine operations: the rolling tiers of
// a powered-off machine through the snapshot library, of a powered-on one
// through requests to its VM process (sizes, bodies, short replies), the
// refusal of a connected machine that is off, the shared folders and the
// hardware upgrade of opened machines (mounted, or mounted only for the
// operation), and the connection parameters of a local machine.
#include "tamblor/ruxLocalOps.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotTestDisks.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxLocal.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxSharedFolder.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMOpen.h"
#include "tamblor/testHelpers/ruxMachineFixture.h"

namespace {

std::vector<std::string> gRequests;
std::vector<uint8_t> gReply;

RuxError
FakeSend(RuxOp *op)
{
   uint32_t length = 0;
   memcpy(&length, op->request + 6, sizeof length);
   gRequests.emplace_back((const char *)op->request, length);
   RuxSnapshotOp_SetReply(op, gReply.data(), (uint32_t)gReply.size());
   RuxOp_Finish(RUX_OK, op);
   return RUX_OK;
}

/* A reply of header and body: the words given, then the bytes. */
std::vector<uint8_t>
Reply(const std::vector<uint32_t> &words, const std::string &bytes = "")
{
   std::vector<uint8_t> reply(51 + 4 * words.size() + bytes.size(), 0);
   RuxCommonHeader h = {};
   h.magic = RUX_MSG_MAGIC;
   h.messageVersion = RUX_MSG_VERSION;
   h.headerLength = 51;
   h.bodyLength = (uint32_t)(reply.size() - 51);
   h.totalMessageLength = (uint32_t)reply.size();
   memcpy(reply.data(), &h, sizeof h);
   if (!words.empty()) {
      memcpy(reply.data() + 51, words.data(), 4 * words.size());
   }
   if (!bytes.empty()) {
      memcpy(reply.data() + 51 + 4 * words.size(), bytes.data(), bytes.size());
   }
   return reply;
}

/* What a finished rolling-tier operation left. */
struct Outcome {
   bool done = false;
   RuxError error = 0;
   RuxRollingTierArgs args{};
   std::string list;
};

Outcome *gOutcome = nullptr;

void
Record(RuxError error, RuxOp *op, RuxHandle)
{
   Outcome *o = gOutcome;
   RuxRollingTierArgs *a = (RuxRollingTierArgs *)op->args;
   o->error = error;
   if (a != nullptr) {
      o->args = *a;
      o->args.tiers = nullptr;
      o->args.listBytes = nullptr;
      o->list.assign((const char *)a->listBytes, a->listLength);
      o->args.tierCount = a->tierCount;
   }
   o->done = true;
}

class RuxLocalOpsTest : public RuxMachineFixture {
protected:
   void SetUp() override
   {
      RuxMachineFixture::SetUp();
      RuxHandleRecord *r = RuxVMCreateHandle(hostRecord_, &info_);
      ASSERT_NE(r, nullptr);
      info_->configPath = strdup(cfg_.c_str());
      r->configPath = strdup(cfg_.c_str());
      vm_ = r;
      gRequests.clear();
      RuxSnapshot_SetRequestSender(FakeSend);
   }
   void TearDown() override
   {
      RuxSnapshot_SetRequestSender(nullptr);
      info_->live->socketConnection = nullptr;
      Rux_ReleaseHandle(vm_->handle);
      RuxHandle_DestroyPending();
      RuxMachineFixture::TearDown();
   }
   /* Runs one operation with the provider's start function of the slot. */
   Outcome Run(void (*start)(RuxOp *), const RuxRollingTierArgs &args)
   {
      Outcome o;
      RuxOp *op = RuxOp_Alloc(900, start, Record, hostRecord_, vm_, 0);
      EXPECT_NE(op, nullptr);
      *RuxLocal_RollingTierArgs(op) = args;
      gOutcome = &o;
      RuxOp_Submit(op);
      EXPECT_TRUE(PumpUntil([&] { return o.done; }));
      gOutcome = nullptr;
      return o;
   }
   RuxVMInfo *info_ = nullptr;
   RuxHandleRecord *vm_ = nullptr;
};

TEST_F(RuxLocalOpsTest, APoweredOffMachinesTiersAreWrittenByTheLibrary)
{
   const RuxProviderOps *p = vm_->ops->provider;
   ASSERT_NE(p, nullptr);
   ASSERT_EQ(p->addRollingTier, RuxLocal_AddRollingTier);
   RuxRollingTierArgs add{};
   add.interval = 60;
   add.maximum = 5;
   add.clientFlags = 3;
   add.options = RUX_ROLLINGTIER_RECORDING;
   Outcome o = Run(p->addRollingTier, add);
   ASSERT_EQ(o.error, RUX_OK);
   EXPECT_TRUE(o.args.hasResult);
   EXPECT_GT(o.args.uid, 0u);
   EXPECT_TRUE(gRequests.empty());
   std::string text = TestSupport_ReadFile(cfg_) + TestSupport_ReadFile(root_->path("vm.pqsd"));
   EXPECT_NE(text.find("rollingTier0.interval"), std::string::npos) << text;

   Outcome listed = Run(p->listRollingTier, RuxRollingTierArgs{});
   ASSERT_EQ(listed.error, RUX_OK);
   EXPECT_EQ(listed.args.tierCount, 1);
   EXPECT_TRUE(listed.args.localList);

   RuxRollingTierArgs remove{};
   remove.uid = o.args.uid;
   ASSERT_EQ(Run(p->removeRollingTier, remove).error, RUX_OK);
   EXPECT_EQ(Run(p->listRollingTier, RuxRollingTierArgs{}).args.tierCount, 0);
}

TEST_F(RuxLocalOpsTest, APoweredOnMachineIsAskedThroughItsVMProcess)
{
   static int connection;
   info_->live->socketConnection = &connection;
   info_->live->powerState = RUX_POWERSTATE_POWERED_ON;
   RuxRollingTierArgs add{};
   add.interval = 30;
   add.maximum = 4;
   add.clientFlags = 9;
   add.options = RUX_ROLLINGTIER_LIVE | RUX_ROLLINGTIER_REPLAYING;
   gReply = Reply({41, 0});
   Outcome o = Run(RuxLocal_AddRollingTier, add);
   ASSERT_EQ(o.error, RUX_OK);
   EXPECT_TRUE(o.args.hasResult);
   EXPECT_EQ(o.args.uid, 41u);
   ASSERT_EQ(gRequests.size(), 1u);
   ASSERT_EQ(gRequests[0].size(), 71u);
   uint32_t opcode, body[5];
   memcpy(&opcode, gRequests[0].data() + 23, 4);
   memcpy(body, gRequests[0].data() + 51, sizeof body);
   EXPECT_EQ(opcode, 166u);
   EXPECT_EQ(std::vector<uint32_t>(body, body + 5), (std::vector<uint32_t>{6, 30, 4, 9, 0}));

   /* A reply shorter than 59 bytes leaves the results and gives 10001. */
   gReply = Reply({41});
   o = Run(RuxLocal_AddRollingTier, add);
   EXPECT_EQ(o.error, RUX_E_INVALID_MESSAGE_BODY);
   EXPECT_FALSE(o.args.hasResult);

   /* Removal and list requests; the list's bytes are passed on unread. */
   RuxRollingTierArgs remove{};
   remove.uid = 41;
   remove.options = 1;
   gReply = Reply({});
   ASSERT_EQ(Run(RuxLocal_RemoveRollingTier, remove).error, RUX_OK);
   ASSERT_EQ(gRequests.back().size(), 63u);
   memcpy(body, gRequests.back().data() + 51, 12);
   EXPECT_EQ(std::vector<uint32_t>(body, body + 3), (std::vector<uint32_t>{1, 41, 0}));
   gReply = Reply({5}, "tiers");
   Outcome listed = Run(RuxLocal_ListRollingTier, RuxRollingTierArgs{});
   ASSERT_EQ(listed.error, RUX_OK);
   EXPECT_EQ(gRequests.back().size(), 59u);
   EXPECT_EQ(listed.list, "tiers");
   EXPECT_FALSE(listed.args.localList);
   gReply = Reply({6}, "tiers");
   EXPECT_EQ(Run(RuxLocal_ListRollingTier, RuxRollingTierArgs{}).error,
             RUX_E_INVALID_MESSAGE_BODY);

   /* Off but still connected: refused with 1 and nothing sent. */
   info_->live->powerState = RUX_POWERSTATE_POWERED_OFF;
   size_t sent = gRequests.size();
   EXPECT_EQ(Run(RuxLocal_AddRollingTier, add).error, RUX_E_FAIL);
   EXPECT_EQ(gRequests.size(), sent);
}

/* What a finished shared-folder or upgrade operation left. */
struct FolderOutcome {
   bool done = false;
   RuxError error = 0;
   int32_t count = -1;
   std::string hostPath, name;
   uint32_t flags = 0;
};

FolderOutcome *gFolder = nullptr;

void
RecordFolder(RuxError error, RuxOp *op, RuxHandle)
{
   FolderOutcome *o = gFolder;
   const RuxSharedFolderArgs *a = (const RuxSharedFolderArgs *)op->args;
   o->error = error;
   if (a != nullptr && op->opcode != RUX_OPCODE_ADD_SHARED_FOLDER &&
       op->opcode != RUX_OPCODE_SET_SHARED_FOLDER) {
      o->count = a->count;
      o->hostPath = a->hostPath != nullptr ? a->hostPath : "";
      o->name = a->name != nullptr ? a->name : "";
      o->flags = a->flags;
   }
   o->done = true;
}

/* Machines opened through the local provider, mounted or not. */
class RuxLocalMountTest : public RuxMachineFixture {
protected:
   void SetUp() override
   {
      RuxMachineFixture::SetUp();
      ASSERT_EQ(Vmdb_AllocCtx(db, &writer_), 0);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(writer_);
      if (vm_ != 0) {
         Rux_ReleaseHandle(vm_);
         EXPECT_TRUE(PumpUntil([&] {
            RuxHandle_DestroyPending();
            return RuxHandle_Lookup(vm_, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr) == nullptr;
         }));
      }
      RuxMachineFixture::TearDown();
   }
   void Open(uint32_t options)
   {
      RuxHandle job = RuxVMOpenInternal(host_, cfg_.c_str(), options, nullptr, 0, nullptr,
                                        nullptr);
      ASSERT_NE(job, 0u);
      ASSERT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm_, 0), RUX_OK);
      Rux_ReleaseHandle(job);
      record_ = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, (void **)&info_);
      ASSERT_NE(record_, nullptr);
   }
   /* A live entry of the machine's shared-folder list. */
   void Entry(int index, const char *host, const char *name, bool writable)
   {
      std::string e = std::string(record_->vmdbPath) + RUX_VM_CFGSTATE_PATH + "/" +
                      RUX_SHAREDFOLDER_LIST + "#" + std::to_string(index) + "/";
      ASSERT_EQ(Vmdb_Set(writer_, (e + RUX_SHAREDFOLDER_PRESENT).c_str(), "1"), 0);
      ASSERT_EQ(Vmdb_Set(writer_, (e + RUX_SHAREDFOLDER_HOST_PATH).c_str(), host), 0);
      ASSERT_EQ(Vmdb_Set(writer_, (e + RUX_SHAREDFOLDER_NAME).c_str(), name), 0);
      ASSERT_EQ(Vmdb_SetBool(writer_, (e + RUX_SHAREDFOLDER_FIELD_WRITE_ACCESS).c_str(), writable),
                0);
   }
   /*
    * Runs an operation of the slot; answers the first status it waits for
    * with answer ("" leaves it unanswered, for operations that end alone).
    */
   FolderOutcome Run(int32_t opcode, void (*start)(RuxOp *), const char *name = nullptr,
                     const char *host = nullptr, uint32_t flags = 0, int32_t index = 0,
                     const std::string &answer = "done")
   {
      FolderOutcome o;
      RuxOp *op = RuxOp_Alloc(opcode, start, RecordFolder, hostRecord_, record_, 0);
      EXPECT_NE(op, nullptr);
      RuxSharedFolderArgs *a = RuxLocal_SharedFolderArgs(op);
      a->name = name != nullptr ? strdup(name) : nullptr;
      a->hostPath = host != nullptr ? strdup(host) : nullptr;
      a->flags = flags;
      a->index = index;
      gFolder = &o;
      mountSeen_ = false;
      RuxOp_Submit(op);
      bool answered = false;
      EXPECT_TRUE(PumpUntil([&] {
         if (record_->vmdbReadCtx != nullptr && record_->vmdbPath != nullptr &&
             (info_->openOptions & RUX_VMOPEN_TEMP_VMDB_MOUNT) != 0) {
            mountSeen_ = true;
         }
         if (!o.done && !answered && !answer.empty()) {
            answered = Answer(answer);
         }
         return o.done;
      }));
      gFolder = nullptr;
      return o;
   }
   /* Sets the status of the request the running operation waits on. */
   bool Answer(const std::string &status)
   {
      RuxOp *op = RuxOp_FindActive(record_, -1, nullptr);
      if (op == nullptr || op->requestPath == nullptr || op->requestPath[0] == '\0') {
         return false;
      }
      lastRequest_ = op->requestPath;
      /* What the request held for the VM process (it goes with the operation). */
      std::string entry = lastRequest_ + RUX_SHAREDFOLDER_REQUEST_LIST + "#1/";
      asked_ = {Get(std::string(record_->vmdbPath) + "qor/cfgState/new"),
                Get(entry + RUX_SHAREDFOLDER_NAME), Get(entry + RUX_SHAREDFOLDER_HOST_PATH),
                Get(entry + RUX_SHAREDFOLDER_FIELD_WRITE_ACCESS), Get(lastRequest_ + "run")};
      return Vmdb_Set(writer_, (lastRequest_ + "status").c_str(), status.c_str()) == 0;
   }
   std::string Get(const std::string &path)
   {
      char value[256] = "";
      Vmdb_Get(writer_, path.c_str(), value, sizeof value);
      return value;
   }

   VmdbCtx *writer_ = nullptr;
   RuxHandle vm_ = 0;
   RuxHandleRecord *record_ = nullptr;
   RuxVMInfo *info_ = nullptr;
   bool mountSeen_ = false;
   std::string lastRequest_;
   /* At the answer: "new", the second entry's name, host path and access, and "run". */
   std::vector<std::string> asked_;
};

TEST_F(RuxLocalMountTest, SharedFoldersOfAMountedMachineAreReadAndChangedByRequests)
{
   Open(RUX_VMOPEN_MOUNT_VM_IN_VMDB);
   ASSERT_NE(record_->vmdbReadCtx, nullptr);
   Entry(0, "/srv/one", "Share", true);
   const RuxProviderOps *p = record_->ops->provider;
   ASSERT_NE(p, nullptr);
   FolderOutcome o = Run(47, p->getNumSharedFolders);
   ASSERT_EQ(o.error, RUX_OK);
   EXPECT_EQ(o.count, 1);
   o = Run(48, p->getSharedFolderState, nullptr, nullptr, 0, 0);
   ASSERT_EQ(o.error, RUX_OK);
   EXPECT_EQ(o.hostPath, "/srv/one");
   EXPECT_EQ(o.name, "Share");
   EXPECT_EQ(o.flags, (uint32_t)RUX_SHAREDFOLDER_WRITE_ACCESS);
   EXPECT_EQ(Run(48, p->getSharedFolderState, nullptr, nullptr, 0, 1).error, RUX_E_NOT_FOUND);

   struct Case {
      const char *what;
      int32_t opcode;
      void (*start)(RuxOp *);
      const char *name;
      RuxError error;
   } cases[] = {
      {"an add of a present name in another case", RUX_OPCODE_ADD_SHARED_FOLDER,
       p->setSharedFolder, "sHARE", RUX_E_ALREADY_EXISTS},
      {"a change of a missing name", RUX_OPCODE_SET_SHARED_FOLDER, p->setSharedFolder, "other",
       RUX_E_NOT_FOUND},
      {"a removal of a missing name", 50, p->removeSharedFolder, "other", RUX_E_FILE_NOT_FOUND},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Run(c.opcode, c.start, c.name, "/srv/x", 0, 0, "").error, c.error) << c.what;
   }

   /* An add becomes a request whose status ends the operation. */
   o = Run(RUX_OPCODE_ADD_SHARED_FOLDER, p->setSharedFolder, "Second", "/srv/two",
           RUX_SHAREDFOLDER_WRITE_ACCESS);
   ASSERT_EQ(o.error, RUX_OK);
   ASSERT_FALSE(lastRequest_.empty());
   EXPECT_EQ(asked_, (std::vector<std::string>{lastRequest_, "Second", "/srv/two", "1", ""}));
   /* A removal the VM process refuses gives its error. */
   EXPECT_NE(Run(50, p->removeSharedFolder, "share", nullptr, 0, 0, "error").error, RUX_OK);
   EXPECT_FALSE(mountSeen_);
}

TEST_F(RuxLocalMountTest, AMachineWithoutItsTreeIsMountedForTheOperationOnly)
{
   Open(RUX_VMOPEN_DONT_MOUNT_IN_VMDB);
   ASSERT_EQ(record_->vmdbReadCtx, nullptr);
   const RuxProviderOps *p = record_->ops->provider;
   /* Reading needs the tree. */
   EXPECT_EQ(Run(47, p->getNumSharedFolders, nullptr, nullptr, 0, 0, "").error, RUX_E_VMDB);
   FolderOutcome o = Run(RUX_OPCODE_ADD_SHARED_FOLDER, p->setSharedFolder, "Share", "/srv/one");
   ASSERT_EQ(o.error, RUX_OK);
   EXPECT_TRUE(mountSeen_);
   EXPECT_EQ(record_->vmdbReadCtx, nullptr);
   EXPECT_EQ(record_->vmdbPath, nullptr);
   EXPECT_EQ(info_->openOptions & RUX_VMOPEN_TEMP_VMDB_MOUNT, 0u);

   /* The upgrade: its completion ends the mount and then runs the caller's. */
   o = Run(42, p->upgradeVirtualHardware);
   ASSERT_EQ(o.error, RUX_OK);
   EXPECT_TRUE(mountSeen_);
   EXPECT_EQ(record_->vmdbReadCtx, nullptr);
   EXPECT_EQ(info_->openOptions & RUX_VMOPEN_TEMP_VMDB_MOUNT, 0u);
   /* A running machine is not upgraded. */
   info_->live->powerState = RUX_POWERSTATE_SUSPENDED;
   EXPECT_EQ(Run(42, p->upgradeVirtualHardware, nullptr, nullptr, 0, 0, "").error,
             RUX_E_VM_IS_RUNNING);
   info_->live->powerState = RUX_POWERSTATE_POWERED_OFF;
}

TEST_F(RuxLocalMountTest, TheUpgradeOfAMountedMachineIsAskedInItsTree)
{
   Open(RUX_VMOPEN_MOUNT_VM_IN_VMDB);
   const RuxProviderOps *p = record_->ops->provider;
   ASSERT_EQ(p->upgradeVirtualHardware, RuxLocal_UpgradeVirtualHardware);
   FolderOutcome o = Run(42, p->upgradeVirtualHardware);
   ASSERT_EQ(o.error, RUX_OK);
   EXPECT_EQ(lastRequest_.find(std::string(record_->vmdbPath) + "qor/upgradeJob/#"), 0u)
      << lastRequest_;
   ASSERT_EQ(asked_.size(), 5u);
   EXPECT_EQ(asked_[4], "1");
   EXPECT_NE(record_->vmdbReadCtx, nullptr);
}

TEST(RuxLocalConnectTest, ALocalMachinesConnectionParametersAreEmpty)
{
   char *hostName = (char *)"x", *user = (char *)"x", *password = (char *)"x";
   char path[] = "kept";
   char *pathOut = path;
   int32_t port = 7;
   bool secure = true;
   ASSERT_EQ(RuxLocal_GetConnectParams(nullptr, "/m/vm.qor", &hostName, &port, &user, &password,
                                       &pathOut, &secure),
             RUX_OK);
   EXPECT_EQ(hostName, nullptr);
   EXPECT_EQ(user, nullptr);
   EXPECT_EQ(password, nullptr);
   EXPECT_EQ(port, 0);
   EXPECT_FALSE(secure);
   EXPECT_EQ(pathOut, path);
}

}  // namespace
