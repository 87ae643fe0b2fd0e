/*
 * viriSnapshotCmd_test.cpp --
 *
 *    Snapshot commands of a managed machine: with no VM process the real
 *    snapshot library takes, reverts, removes and renames snapshots of a
 *    fixture machine and the tree is published under "snapshot/"; the
 *    extras (MRU list, missing files, screenshots, consolidation); with a
 *    peer standing for the VM process the requests in
 *    "qor/snapshot/cmd/##", their progress, cancel, errors and the peer
 *    going away; the translation of library errors; with a scripted
 *    automation client, a running machine's removal, new information and
 *    a snapshot's screenshot through it, its job's result completing the
 *    command.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "misc/byteBuf.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotTestDisks.h"
#include "vmhostsvcs/testHelpers/viriVmFixture.h"

namespace {

const char kMachine[] = "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                        "displayName = \"Snap\"\n"
                        "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                        "scsi0:0.fileName = \"disk0.pqdk\"\n";

// Base for all the fixture tests here. The disk library is started after the machine fixture and
// stopped after it is torn down, so it stays available for as long as the fixture can still hold a
// managed machine.
class ViriSnapshotTest : public ViriVmFixture {
protected:
   void SetUp() override
   {
      ViriVmFixture::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      ViriVmFixture::TearDown();
      DiskLib_Exit();
   }
   // Writes disk0 before the machine is managed, because the configuration in kMachine names
   // disk0.pqdk and the snapshot library works on the real file. A test that passes its own text
   // still gets the disk.
   void ManageDiskMachine(const std::string &text = kMachine)
   {
      SnapshotTest_WriteFlatDisk(root_->path(), "disk0", 1, 0xFFFFFFFF, nullptr);
      Manage(text);
   }
   /* Runs op to its end; its element. */
   std::string RunOp(const std::string &op,
                     const std::vector<std::pair<std::string, std::string>> &in = {})
   {
      std::string e = Post(op, in);
      EXPECT_TRUE(Final(e));
      return e;
   }
   // Takes a snapshot and returns its UID as the decimal text the command published. A failed take
   // is reported with the library's message but does not stop the test, so the UID can then be
   // unusable.
   std::string Take(const std::string &name)
   {
      std::string e = RunOp("createSnapshot", {{"displayName", name}});
      EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
      return Get(e + "op/createSnapshot/out/snapshotUID");
   }
   /* The tree elements by display name. */
   std::map<std::string, std::string> Tree()
   {
      // Keyed by display name, so two snapshots of the same name would leave just the later
      // element. Tests that look names up with tree["..."] assert the size or count first, since
      // operator[] adds an empty entry for a name that is not there.
      std::map<std::string, std::string> out;
      for (const std::string &at : VIRIArrayElements(reader, vm + "snapshot/tree/#")) {
         out[Get(at + "displayName")] = at;
      }
      return out;
   }
   /* A reference's target as an absolute '/'-ended path ("" none). */
   std::string Ref(const std::string &path)
   {
      std::string v = Get(path);
      return v == "<none>" || v.empty() ? "" : VIRISlash(v);
   }
};

// The second take is made on top of the first, so "two" must be the child of "one", "current" must
// follow the newest snapshot and "top" must stay at the oldest. The relations are references to
// tree elements, hence the comparison with paths and not with UIDs.
TEST_F(ViriSnapshotTest, TakeOfflinePublishesTheTreeWithItsRelations)
{
   ManageDiskMachine();
   EXPECT_EQ(Count(vm + "snapshot/tree/#"), 0);
   std::string first = Take("one");
   std::string second = Take("two");
   EXPECT_NE(first, second);
   auto tree = Tree();
   ASSERT_EQ(tree.size(), 2u);
   EXPECT_EQ(Get(tree["one"] + "snapshotUID"), first);
   EXPECT_EQ(Get(tree["two"] + "snapshotUID"), second);
   EXPECT_EQ(Ref(tree["two"] + "parent"), tree["one"]);
   EXPECT_EQ(Ref(tree["one"] + "firstChild"), tree["two"]);
   EXPECT_EQ(Ref(vm + "snapshot/current"), tree["two"]);
   EXPECT_EQ(Ref(vm + "snapshot/top"), tree["one"]);
   EXPECT_EQ(Get(tree["one"] + "type"), "poweredOff");
   EXPECT_EQ(Get(vm + "snapshot/needsConsolidate"), "0");
   EXPECT_EQ(Get(vm + "qor/execState/val"), "poweredOff");
   // The busy array must be empty after the takes; a mark left behind would make the next command
   // fail as already in progress.
   EXPECT_EQ(Get(vm + "viriBusy/#"), "<none>");
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
}

TEST_F(ViriSnapshotTest, RevertRemoveAndRename)
{
   ManageDiskMachine();
   std::string uid = Take("one");
   std::string e = RunOp("revertToSnapshot", {{"snapshotUID", uid}});
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(Get(e + "op/revertToSnapshot/out/snapshotType"), "poweredOff");

   // The UID stays the same through a rename, so the same value is used again below to remove the
   // snapshot.
   e = RunOp("snapshotSetInfo", {{"snapshotUID", uid}, {"displayName", "renamed"},
                                 {"description", "words"}});
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   auto tree = Tree();
   ASSERT_EQ(tree.count("renamed"), 1u);
   EXPECT_EQ(Get(tree["renamed"] + "description"), "words");

   // No list is given, and an empty removal is refused with -6 instead of being taken as done or
   // as a request to remove everything.
   e = RunOp("removeSnapshot");
   EXPECT_EQ(Get(e + "status/error/errCode"), "-6");
   // The UIDs to remove are elements of an array and not plain fields, so the command needs
   // PostWith: its callback fills in/list before the command is run. Vmdb_NewArrayIndex gives the
   // new element's path, which is made absolute before the field name is added.
   e = PostWith("removeSnapshot", [&](const std::string &op) {
      char index[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_NewArrayIndex(client, (op + "in/list/#").c_str(), index), 0);
      char abs[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_GetAbsPath(client, index, abs), 0);
      ASSERT_EQ(Vmdb_Set(client, (VIRISlash(abs) + "snapshotUID").c_str(), uid.c_str()), 0);
   });
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   // With its last snapshot removed the machine has an empty tree, and "current" has to be cleared
   // as well, or it would refer to an element that no longer exists.
   EXPECT_EQ(Count(vm + "snapshot/tree/#"), 0);
   EXPECT_EQ(Get(vm + "snapshot/current"), "<none>");

   // UID 77 was never handed out. The library's failure arrives as the general message error -44,
   // with the command's own prefix in front of the library's text.
   e = RunOp("revertToSnapshot", {{"snapshotUID", "77"}});
   EXPECT_EQ(Get(e + "status"), "error");
   EXPECT_EQ(Get(e + "status/error/errCode"), "-44");
   EXPECT_NE(Get(e + "status/error/errMsg").find("Error restoring snapshot: "), std::string::npos);
}

// Each row posts a complete list that replaces the one before it. The index field decides a slot,
// not the order of posting: with maxItems 2 and the items (-1, a), (1, b), (0, b), the first is
// dropped and slots 0 and 1 both hold b, so duplicates are kept. With maxItems 1, index 5 is
// outside and only (0, b) remains.
TEST_F(ViriSnapshotTest, SetMRUStoresOnlyIndicesInsideTheList)
{
   ManageDiskMachine();
   std::string a = Take("a");
   std::string b = Take("b");
   const struct {
      const char *label;
      int maxItems;
      std::vector<std::pair<int, std::string>> items;   /* index, uid */
      std::vector<std::string> want;                    /* published uids in order */
   } cases[] = {
      {"a zero uid ends the list", 3, {{0, a}, {1, b}, {2, "0"}}, {a, b}},
      {"an empty list", 0, {{0, a}}, {}},
      {"a negative index is skipped", 2, {{-1, a}, {1, b}, {0, b}}, {b, b}},
      {"an index past the end is skipped", 1, {{5, a}, {0, b}}, {b}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      std::string e = PostWith("snapshotSetMRU", [&](const std::string &op) {
         // maxItems sets the length of the list, so valid indices run from 0 to maxItems - 1. With
         // 0 even index 0 is outside, which is why that row expects nothing published.
         ASSERT_EQ(Vmdb_SetInt(client, (op + "in/maxItems").c_str(), c.maxItems), 0);
         for (const auto &[index, uid] : c.items) {
            char idx[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
            ASSERT_EQ(Vmdb_NewArrayIndex(client, (op + "in/item/#").c_str(), idx), 0);
            ASSERT_EQ(Vmdb_GetAbsPath(client, idx, abs), 0);
            ASSERT_EQ(Vmdb_SetInt(client, (VIRISlash(abs) + "index").c_str(), index), 0);
            ASSERT_EQ(Vmdb_Set(client, (VIRISlash(abs) + "snapshotUID").c_str(), uid.c_str()), 0);
         }
      });
      ASSERT_TRUE(Final(e));
      EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
      // The size asked for is published as given, even where fewer items are stored: the first row
      // has maxItems 3 and two items.
      EXPECT_EQ(Get(vm + "snapshot/mru/maxItems"), std::to_string(c.maxItems));
      std::vector<std::string> got;
      for (const std::string &at : VIRIArrayElements(reader, vm + "snapshot/mru/item/#")) {
         // got.size() is the number of elements read so far, so this checks that the published
         // indices run 0, 1, 2 without a gap.
         EXPECT_EQ(Get(at + "index"), std::to_string(got.size()));
         got.push_back(Get(at + "snapshotUID"));
      }
      EXPECT_EQ(got, c.want);
   }
}

TEST_F(ViriSnapshotTest, ExtrasOfAMachine)
{
   ManageDiskMachine();
   Take("one");
   /* No stored screenshot of a suspended state: done with no elements. */
   std::string e = PostWith("getScreenshot", [&](const std::string &op) {
      ASSERT_EQ(Vmdb_Set(client, (op + "in/type").c_str(), "suspend"), 0);
   });
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(Count(e + "op/getScreenshot/out/#"), 0);

   e = RunOp("checkMissingFiles");
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");

   /* A file the machine does not name: the library's refusal with the command's prefix. */
   e = RunOp("supplyMissingFile", {{"filename", root_->path("gone.pqdk")}, {"fileType", "disk"},
                                   {"newFilename", root_->path("disk0.pqdk")}});
   if (Get(e + "status") == "error") {
      EXPECT_NE(Get(e + "status/error/errMsg").find("Cannot update snapshot data: "),
                std::string::npos);
   }
   // Checked between the commands too, so that a mark left by one extra is not blamed on the next.
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);

   e = RunOp("snapshotConsolidate");
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);

   /* A clone that fails leaves no folder it made. */
   std::string target = root_->path("clones/new/c.qor");
   // Snapshot 99 does not exist, so the clone fails after createDir has asked for the folder. What
   // must be gone afterwards is "clones/new", the folder that was to hold the new configuration.
   e = RunOp("snapshotClone", {{"newCfgFilename", target}, {"snapshotUID", "99"}, {"createDir", "1"}});
   EXPECT_EQ(Get(e + "status"), "error");
   EXPECT_FALSE(File_PathExists(root_->path("clones/new").c_str()));
   // An empty target is refused as a bad argument, -6, and not with the message error of a clone
   // that was tried and failed.
   e = RunOp("snapshotClone", {{"newCfgFilename", ""}});
   EXPECT_EQ(Get(e + "status/error/errCode"), "-6");
}

// The configuration and hardware versions are lower than in kMachine, and these three commands
// then answer -3. No input is given to them: the version alone has to decide, before missing
// arguments could lead to another error.
TEST_F(ViriSnapshotTest, ExtrasOfAnOlderMachineAreNotThere)
{
   SnapshotTest_WriteFlatDisk(root_->path(), "disk0", 1, 0xFFFFFFFF, nullptr);
   Manage("config.version = \"7\"\nvirtualHW.version = \"4\"\n");
   for (const char *op : {"snapshotSetMRU", "checkMissingFiles", "poweredOffConsolidate"}) {
      SCOPED_TRACE(op);
      std::string e = RunOp(op);
      EXPECT_EQ(Get(e + "status/error/errCode"), "-3");
   }
}

TEST_F(ViriSnapshotTest, ASecondCommandIsRefusedWhileOneIsInProgress)
{
   ManageDiskMachine();
   VIRIManagedVM *entry = Entry();
   ASSERT_NE(entry, nullptr);
   // The machine is marked busy on behalf of a powerOn command at ##99 that this test never
   // creates; the path merely names the holder of the mark. It shows that a snapshot command is
   // held back by other kinds of command as well.
   ASSERT_EQ(VIRISetBusy(reader, vm.c_str(), (vm + "cmd/##99/op/powerOn").c_str(), true), 0);
   std::string e = RunOp("createSnapshot", {{"displayName", "x"}});
   EXPECT_EQ(Get(e + "status/error/errCode"), "-44");
   EXPECT_NE(Get(e + "status/error/errMsg").find("An operation is already in progress."),
             std::string::npos);
   // The mark is taken off under the same command path that set it, so the machine is not left
   // busy for the teardown.
   ASSERT_EQ(VIRISetBusy(reader, vm.c_str(), (vm + "cmd/##99/op/powerOn").c_str(), false), 0);
}

/* The VM process stands in as this test: the machine is online and powered on. */
class ViriSnapshotOnlineTest : public ViriSnapshotTest {
protected:
   // Changes the entry's state and the published execState together, since the host services keep
   // both. Pass manage as false when the test has already managed the machine and taken snapshots;
   // managing is then skipped and just the state changes.
   void GoOnline(bool stunned = false, bool manage = true)
   {
      if (manage) {
         ManageDiskMachine();
      }
      VIRIManagedVM *entry = Entry();
      ASSERT_NE(entry, nullptr);
      entry->state = VIRI_VM_ONLINE;
      ASSERT_EQ(Vmdb_Set(reader, (vm + "qor/execState/val").c_str(), "poweredOn"), 0);
      ASSERT_EQ(Vmdb_SetBool(reader, (vm + "qor/snapshot/stunned").c_str(), stunned), 0);
   }
   /* The request the host services wrote, after the poll loop ran. */
   std::string Request()
   {
      std::string found;
      EXPECT_TRUE(PumpUntil([&] {
         // The path is set anew on each round because VIRINextElement replaces it with the element
         // it finds. On success it is the request's own path, to which callers add "op" or
         // "status".
         std::string at = vm + "qor/snapshot/cmd/##";
         if (VIRINextElement(reader, &at) != VMDB_S_OK) {
            return false;
         }
         found = at;
         return true;
      }));
      return found;
   }
   // All the writes of an answer are made in one transaction, so the watcher of the request cannot
   // see a final status before the output or error fields that belong to it.
   void Answer(const std::string &, const std::function<void()> &writes)
   {
      ASSERT_EQ(Vmdb_BeginTransaction(reader), 0);
      writes();
      ASSERT_EQ(Vmdb_EndTransaction(reader, true), 0);
   }
};

TEST_F(ViriSnapshotOnlineTest, ATakeIsForwardedAndAnsweredWithItsUid)
{
   GoOnline();
   // Posted without waiting for the end: the command cannot finish until this test answers the
   // request, so RunOp would not do here.
   std::string e = Post("createSnapshot", {{"displayName", "live"}, {"description", "d"}});
   std::string req = Request();
   EXPECT_EQ(Get(req + "op"), "take");
   EXPECT_EQ(Get(req + "op/take/in/displayName"), "live");
   EXPECT_EQ(Get(req + "op/take/in/description"), "d");

   /* A second command while this one waits. */
   std::string second = RunOp("createSnapshot", {{"displayName", "other"}});
   EXPECT_EQ(Get(second + "status/error/errCode"), "-44");
   EXPECT_NE(Get(second + "status/error/errMsg").find("already in progress"), std::string::npos);

   // The UID 42 is made up by the test and no library snapshot has it, so finding it in the
   // command's output proves that the value was carried over from the request.
   Answer(req, [&] {
      ASSERT_EQ(Vmdb_Set(reader, (req + "op/take/out/snapshotUID").c_str(), "42"), 0);
      ASSERT_EQ(Vmdb_Set(reader, (req + "status").c_str(), "done"), 0);
   });
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done");
   EXPECT_EQ(Get(e + "op/createSnapshot/out/snapshotUID"), "42");
   // Removing the answered request is part of finishing, but may come after the command's final
   // status, so it is waited for and not checked once.
   EXPECT_TRUE(PumpUntil([&] { return Count(vm + "qor/snapshot/cmd/##") == 0; }));
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
}

TEST_F(ViriSnapshotOnlineTest, AConsolidateRelaysProgressAndCancelAndEndsWithItsError)
{
   GoOnline();
   std::string e = Post("snapshotConsolidate");
   std::string req = Request();
   EXPECT_EQ(Get(req + "op"), "consolidate");
   // The command must be marked as cancellable while it is forwarded, as the cancel written
   // further down is only meaningful then.
   EXPECT_EQ(Get(e + "allowCancel"), "1");
   Answer(req, [&] {
      ASSERT_EQ(Vmdb_Set(reader, (req + "status").c_str(), "inProgress"), 0);
      ASSERT_EQ(Vmdb_SetInt(reader, (req + "status/inProgress/percentDone").c_str(), 40), 0);
   });
   EXPECT_TRUE(PumpUntil([&] { return Get(e + "status/inProgress/percentDone") == "40"; }));
   EXPECT_EQ(Get(e + "status"), "inProgress");
   // The cancel is written on the client's command and has to turn up on the request. A further
   // progress report, 60, is sent before the test looks for it, so the relay has an update from
   // the process to act on.
   ASSERT_EQ(Vmdb_SetBool(client, (e + "cancel").c_str(), true), 0);
   Answer(req, [&] {
      ASSERT_EQ(Vmdb_SetInt(reader, (req + "status/inProgress/percentDone").c_str(), 60), 0);
   });
   EXPECT_TRUE(PumpUntil([&] { return Get(req + "cancel") == "1"; }));
   // Asking for a cancel does not decide the result. The process answers with an error of its own,
   // and the command must end with that code and text unchanged, without a prefix.
   Answer(req, [&] {
      ASSERT_EQ(Vmdb_Set(reader, (req + "status").c_str(), "error"), 0);
      ASSERT_EQ(Vmdb_SetInt(reader, (req + "status/error/errCode").c_str(), -44), 0);
      ASSERT_EQ(Vmdb_Set(reader, (req + "status/error/errMsg").c_str(), "disk gone"), 0);
   });
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-44");
   EXPECT_EQ(Get(e + "status/error/errMsg"), "disk gone");
}

TEST_F(ViriSnapshotOnlineTest, StunOnlyWhenItChangesSomething)
{
   GoOnline();
   const struct {
      bool stunned;
      const char *op;
      const char *forwarded;   /* the request sent to the VM process, or none */
   } cases[] = {
      {true, "beginCreateSnapshot", nullptr},
      {false, "cancelCreateSnapshot", nullptr},
      {false, "beginCreateSnapshot", "stun"},
      {true, "cancelCreateSnapshot", "unstun"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.op) + (c.stunned ? " stunned" : " running"));
      ASSERT_EQ(Vmdb_SetBool(reader, (vm + "qor/snapshot/stunned").c_str(), c.stunned), 0);
      std::string e = Post(c.op);
      if (c.forwarded == nullptr) {
         ASSERT_TRUE(Final(e));
         EXPECT_EQ(Get(e + "status"), "done");
         EXPECT_EQ(Count(vm + "qor/snapshot/cmd/##"), 0);
      } else {
         std::string req = Request();
         EXPECT_EQ(Get(req + "op"), c.forwarded);
         Answer(req, [&] { ASSERT_EQ(Vmdb_Set(reader, (req + "status").c_str(), "done"), 0); });
         ASSERT_TRUE(Final(e));
         EXPECT_EQ(Get(e + "status"), "done");
         // The request has to be gone before the next row, or Request() could pick up this old
         // one.
         EXPECT_TRUE(PumpUntil([&] { return Count(vm + "qor/snapshot/cmd/##") == 0; }));
      }
      EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
   }
}

TEST_F(ViriSnapshotOnlineTest, TheProcessGoingAwayDuringATakeEndsIt)
{
   GoOnline();
   std::string e = Post("createSnapshot", {{"displayName", "live"}});
   // Waits until the request has been written, so the power-off meets a take that is really
   // pending. The returned path is not needed, as the request is never answered.
   Request();
   VIRISnapshotAfterPowerOff(Entry());
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-44");
   EXPECT_NE(Get(e + "status/error/errMsg")
                .find("The virtual machine powered off before the snapshot could be taken."),
             std::string::npos);
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
}

// A power-off ends a pending take with an error, but for a revert it is the awaited step: the
// revert posts a hard powerOff, waits, and continues with the library when
// VIRISnapshotAfterPowerOff is called.
TEST_F(ViriSnapshotOnlineTest, ARunningMachineIsPoweredOffHardBeforeItsRevert)
{
   GoOnline();
   std::string uid;
   {
      /* A snapshot taken while the machine was idle. */
      VIRIManagedVM *entry = Entry();
      entry->state = VIRI_VM_OFFLINE;
      ASSERT_EQ(Vmdb_Set(reader, (vm + "qor/execState/val").c_str(), "poweredOff"), 0);
      uid = Take("one");
      entry->state = VIRI_VM_ONLINE;
      ASSERT_EQ(Vmdb_Set(reader, (vm + "qor/execState/val").c_str(), "poweredOn"), 0);
   }
   std::string e = Post("revertToSnapshot", {{"snapshotUID", uid}});
   /* The power-off command on the machine's own command array. */
   std::string off;
   EXPECT_TRUE(PumpUntil([&] {
      for (const std::string &at : VIRIArrayElements(reader, vm + "cmd/##")) {
         if (Get(at + "op") == "powerOff") {
            off = at;
            return true;
         }
      }
      return false;
   }));
   EXPECT_EQ(Get(off + "op/powerOff/in/softOption"), "hard");
   /* The VM process goes: the revert goes on offline. */
   VIRIManagedVM *entry = Entry();
   // Nothing carries out the powerOff here, so the test makes the change itself. Both state values
   // must say off before VIRISnapshotAfterPowerOff is called, because the revert goes on from
   // inside that call.
   entry->state = VIRI_VM_OFFLINE;
   ASSERT_EQ(Vmdb_Set(reader, (vm + "qor/execState/val").c_str(), "poweredOff"), 0);
   VIRISnapshotAfterPowerOff(entry);
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(Get(e + "op/revertToSnapshot/out/snapshotType"), "poweredOff");
}

// A library success passes the given status through, while a library failure decides the status
// itself. Most failures become VMDB_E_MESSAGE with a text, but some have a status of their own and
// no text, such as a cancel.
TEST(ViriSnapshotError, LibraryResultsBecomeStatusAndMessage)
{
   const struct {
      SnapshotError err;
      VmdbError status;
      VmdbError want;
      const char *text;   /* in the message; NULL: no message */
   } cases[] = {
      {SnapshotMakeError(SNAPSHOT_SUCCESS), VMDB_S_OK, VMDB_S_OK, nullptr},
      {SnapshotMakeError(SNAPSHOT_SUCCESS), VMDB_E_MESSAGE, VMDB_E_MESSAGE, nullptr},
      {SnapshotMakeError(SNAPSHOT_SUCCESS), VMDB_E_NOT_FOUND, VMDB_E_NOT_FOUND, nullptr},
      {SnapshotMakeError(SNAPSHOT_DISKLIB, 13 | (16 << 8)), VMDB_S_OK, VMDB_E_MESSAGE, "free 1"},
      {SnapshotMakeError(SNAPSHOT_LOCKED), VMDB_S_OK, VMDB_E_MESSAGE, "One or more disks are in use"},
      {SnapshotMakeError(SNAPSHOT_FILEIO, 4), VMDB_S_OK, VMDB_E_VM_IN_USE, nullptr},
      {SnapshotMakeError(SNAPSHOT_DISKLIB, 33), VMDB_S_OK, VMDB_E_CANCELED, nullptr},
      {SnapshotMakeError(SNAPSHOT_NOTFOUND), VMDB_S_OK, VMDB_E_MESSAGE, "Pre: "},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.err);
      // Starts with a stale text to show that it is cleared when there is no message. Just the row
      // with a success and VMDB_E_MESSAGE may keep it, since there the caller's own message can be
      // the one to show.
      std::string message = "old";
      EXPECT_EQ(VIRISnapshotMakeError(c.err, c.status, &message, "%s: ", "Pre"), c.want);
      if (c.text == nullptr) {
         EXPECT_TRUE(message.empty() || c.status == VMDB_E_MESSAGE) << message;
      } else {
         EXPECT_NE(message.find(c.text), std::string::npos) << message;
      }
   }
   std::string message;
   // The same error as in the table, 13 | (16 << 8) = 4109, now with an empty prefix, to check the
   // amount and its unit in the text.
   VIRISnapshotMakeError(SnapshotMakeError(SNAPSHOT_DISKLIB, 13 | (16 << 8)), VMDB_S_OK, &message,
                         "%s", "");
   EXPECT_NE(message.find("1 MB"), std::string::npos) << message;
}

/*
 * The automation client of a program that runs one, scripted: what each
 * call was given, whether it starts, and the completion it is answered
 * with (run by the test, later, as the client's job completion is).
 */
struct AutomationScript {
   // When false, the scripted calls that return bool report that they could not start, and the
   // command is expected to fall back to the library.
   bool starts = true;
   // Each call adds its name and a space, so comparing the whole string checks at once which calls
   // were made, how often and in what order.
   std::string calls;
   std::vector<uint32_t> uids;
   std::vector<uint32_t> tiers;
   std::string displayName;
   std::string description;
   uint32_t flags = 0;
   // Kept with its data so that the test decides when the job completes. A test that runs several
   // jobs sets it to null before running it, so that the next non-null value can only come from a
   // new call.
   VIRIAutomationDoneFn done = nullptr;
   void *data = nullptr;
   uint64_t screenshotError = 0;
   uint64_t treeError = 0;
   uint64_t cloneError = 0;
};
// Global because the operations are plain function pointers and are given nothing that leads back
// to the running test. It is reset in SetUp to keep tests apart.
AutomationScript script;

bool
ScriptRemove(const char *, const uint32_t *uids, int count, VIRIAutomationDoneFn done, void *data)
{
   // The call is recorded even when it then reports that it could not start, so a test can tell a
   // fallback after asking from a client that was never asked.
   script.calls += "remove ";
   script.uids.assign(uids, uids + count);
   script.done = done;
   script.data = data;
   return script.starts;
}

bool
ScriptSetInfo(const char *, uint32_t uid, const char *name, const char *description,
              uint32_t flags, int tierCount, const uint32_t *tiers, VIRIAutomationDoneFn done,
              void *data)
{
   script.calls += "setInfo ";
   script.uids = {uid};
   script.displayName = name;
   script.description = description;
   script.flags = flags;
   script.tiers.assign(tiers, tiers + tierCount);
   script.done = done;
   script.data = data;
   return script.starts;
}

uint64_t
ScriptScreenshot(const char *, uint32_t uid, ItemArray *shots)
{
   script.calls += "screenshot ";
   script.uids = {uid};
   // A scripted failure returns before the list is touched, so it stays as the caller passed it.
   if (script.screenshotError != 0) {
      return script.screenshotError;
   }
   shots->itemSize = sizeof(SnapshotScreenshot);
   SnapshotScreenshot shot = {};
   // The image is allocated on the heap and not freed here, as the list filled below carries the
   // pointer on to the caller. The three bytes have no terminator, so imageLength is what gives
   // their size.
   shot.imageData = static_cast<uint8_t *>(malloc(3));
   memcpy(shot.imageData, "PNG", 3);
   shot.imageLength = 3;
   shot.displayId = 1;
   shot.isPrimary = 1;
   shot.positionX = 640;
   shot.positionY = 0;
   EXPECT_TRUE(ByteBuf_Append(&shots->buf, &shot, sizeof shot));
   return 0;
}

const char *
ScriptErrorText(uint64_t error)
{
   // Error 7 has a text of its own, so that a test finding "the machine is busy" in a message
   // knows it was asked for with the very error it had passed on.
   return error == 7 ? "the machine is busy" : "some error";
}

/* The library's tree with its first snapshot renamed, so a publication shows where it came from. */
bool
ScriptTree(const char *cfgPath, KeyLocatorState *ring, SnapshotTree **tree, uint64_t *error)
{
   // Unlike the job calls, this one answers at once through its out parameters. Returning false
   // means that no client could be asked, and neither error nor tree is set; returning true with
   // an error means that the client was asked and failed.
   script.calls += "tree ";
   if (!script.starts) {
      return false;
   }
   *error = script.treeError;
   if (*error == 0 && SnapshotErrorKind(Snapshot_GetTree(cfgPath, ring, nullptr, tree)) ==
                         SNAPSHOT_SUCCESS && (*tree)->numEntries > 0) {
      // The name belongs to the tree, so the old one is freed and the new one is allocated with
      // strdup, letting the tree be released in the usual way.
      free((*tree)->entries[0].displayName);
      (*tree)->entries[0].displayName = strdup("seen by the VM process");
   }
   return true;
}

bool
ScriptSetMRU(const char *, int count, const uint32_t *uids, VIRIAutomationDoneFn done, void *data)
{
   script.calls += "setMRU ";
   script.uids.assign(uids, uids + count);
   script.done = done;
   script.data = data;
   return script.starts;
}

bool
ScriptClone(const char *, KeyLocatorState *, uint32_t uid, bool linked, const char *newCfg,
            const char *name, bool (*)(void *, int), void *, uint64_t *snapshotError,
            uint64_t *error)
{
   // The kind of clone is recorded in the call's name, so a lost "linked" flag shows up as
   // "fullClone ". The result comes back at once through the error parameters, with no completion
   // to run; scripted failures use the second one and leave snapshotError at 0.
   script.calls += linked ? "linkedClone " : "fullClone ";
   script.uids = {uid};
   script.displayName = std::string(name) + " " + newCfg;
   *snapshotError = 0;
   *error = script.cloneError;
   return script.starts;
}

// Filled by position, so the functions must stay in the order of the members of VIRIAutomationOps.
const VIRIAutomationOps kScriptOps = {ScriptRemove, ScriptSetInfo, ScriptScreenshot,
                                      ScriptErrorText, ScriptTree, ScriptSetMRU, ScriptClone};

// Installs the scripted client for each test. The script is reset before the client is installed,
// and the client is removed before the machine fixture is torn down, so the teardown runs without
// it.
class ViriSnapshotAutomationTest : public ViriSnapshotOnlineTest {
protected:
   void SetUp() override
   {
      ViriSnapshotOnlineTest::SetUp();
      script = AutomationScript();
      VIRISetAutomationOps(&kScriptOps);
   }
   void TearDown() override
   {
      VIRISetAutomationOps(nullptr);
      ViriSnapshotOnlineTest::TearDown();
   }
   // Adds one element to in/list for each UID, in the given order, which the tests then expect to
   // find in the client's call. The command is posted but not waited for, as it may depend on a
   // completion.
   std::string PostRemove(const std::vector<std::string> &uids)
   {
      return PostWith("removeSnapshot", [&](const std::string &op) {
         for (const std::string &uid : uids) {
            char index[VMDB_PATH_SIZE];
            ASSERT_EQ(Vmdb_NewArrayIndex(client, (op + "in/list/#").c_str(), index), 0);
            char abs[VMDB_PATH_SIZE];
            ASSERT_EQ(Vmdb_GetAbsPath(client, index, abs), 0);
            ASSERT_EQ(Vmdb_Set(client, (VIRISlash(abs) + "snapshotUID").c_str(), uid.c_str()), 0);
         }
      });
   }
};

TEST_F(ViriSnapshotAutomationTest, ARunningMachinesRemovalGoesThroughTheAutomationClient)
{
   ManageDiskMachine();
   std::string one = Take("one");
   std::string two = Take("two");
   // The snapshots above were taken with the machine off, so they are real ones in the library.
   // The machine is already managed, hence the false for manage.
   GoOnline(false, false);
   const struct {
      const char *what;
      uint64_t error;
      const char *status;
      const char *message;  /* a part of the error text */
   } cases[] = {
      {"removed", 0, "done", ""},
      {"a snapshot already gone counts as removed", 13003, "done", ""},
      {"the client's failure with its text", 7, "error", "Error deleting: \nthe machine is busy"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      script.calls.clear();
      std::string e = PostRemove({one, two});
      ASSERT_TRUE(PumpUntil([&] { return script.done != nullptr; }));
      EXPECT_EQ(script.calls, "remove ");
      EXPECT_EQ(script.uids, (std::vector<uint32_t>{(uint32_t)std::stoul(one),
                                                    (uint32_t)std::stoul(two)}));
      /* Nothing is answered before the client's job completes. */
      EXPECT_EQ(Get(e + "status"), "<none>");
      // The callback is copied and cleared before it runs, so the wait at the start of the next
      // row cannot be satisfied by this finished job.
      VIRIAutomationDoneFn done = script.done;
      script.done = nullptr;
      done(script.data, c.error);
      ASSERT_TRUE(Final(e));
      EXPECT_EQ(Get(e + "status"), c.status);
      // The expected failure text is the command's prefix, a line break and the client's text for
      // error 7. For the rows that succeed the part is empty, which find() locates at 0 in any
      // string, so there the status is the real check.
      EXPECT_NE(Get(e + "status/error/errMsg").find(c.message), std::string::npos)
         << Get(e + "status/error/errMsg");
      EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
   }
   /* The library kept both: only the client was asked. */
   EXPECT_EQ(Count(vm + "snapshot/tree/#"), 2);

   /* A client that cannot start the job (no handle for the machine): the library removes them. */
   script.starts = false;
   std::string e = PostRemove({one});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(Count(vm + "snapshot/tree/#"), 1);
}

TEST_F(ViriSnapshotAutomationTest, SetInfoAndTheSnapshotsScreenshotComeFromTheAutomationClient)
{
   ManageDiskMachine();
   std::string uid = Take("one");
   // GoOnline is not called: new information goes to the client even for a machine that is off,
   // unlike the MRU list and the tree, which then stay with the library.
   std::string e = Post("snapshotSetInfo", {{"snapshotUID", uid}, {"displayName", "renamed"},
                                            {"description", "words"}, {"clientFlags", "5"}});
   ASSERT_TRUE(PumpUntil([&] { return script.done != nullptr; }));
   EXPECT_EQ(script.calls, "setInfo ");
   EXPECT_EQ(script.uids, std::vector<uint32_t>{(uint32_t)std::stoul(uid)});
   EXPECT_EQ(script.displayName, "renamed");
   EXPECT_EQ(script.description, "words");
   EXPECT_EQ(script.flags, 5u);
   // Error 0 completes the job, and just then may the command become final. The library's snapshot
   // is not renamed, since the scripted client does nothing but record.
   script.done(script.data, 0);
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");

   std::string shot = PostWith("getScreenshot", [&](const std::string &op) {
      ASSERT_EQ(Vmdb_Set(client, (op + "in/type").c_str(), "snapshot"), 0);
      ASSERT_EQ(Vmdb_Set(client, (op + "in/type/snapshot/snapshotUID").c_str(), uid.c_str()), 0);
   });
   // No completion is run here: the client returns the screenshots directly, so the command can
   // finish by itself.
   ASSERT_TRUE(Final(shot));
   EXPECT_EQ(Get(shot + "status"), "done") << Get(shot + "status/error/errMsg");
   ASSERT_EQ(Count(shot + "op/getScreenshot/out/#"), 1);
   std::string item = VIRIArrayElements(reader, shot + "op/getScreenshot/out/#").front();
   EXPECT_EQ(Get(item + "screenshotData"), "UE5H");  /* "PNG" in Base64 */
   EXPECT_EQ(Get(item + "displayID"), "1");
   EXPECT_EQ(Get(item + "isPrimary"), "1");
   EXPECT_EQ(Get(item + "positionX"), "640");

   /* The client's failure, and a program without a client: -55. */
   for (bool client : {true, false}) {
      SCOPED_TRACE(client);
      // The code that a removal accepts as already done is a plain failure for a screenshot: there
      // is no picture to return.
      script.screenshotError = 13003;
      VIRISetAutomationOps(client ? &kScriptOps : nullptr);
      shot = PostWith("getScreenshot", [&](const std::string &op) {
         // The loop's own variable named client hides the fixture's handle, so the handle has to
         // be reached through this.
         ASSERT_EQ(Vmdb_Set(this->client, (op + "in/type").c_str(), "snapshot"), 0);
      });
      ASSERT_TRUE(Final(shot));
      EXPECT_EQ(Get(shot + "status/error/errCode"), "-55");
   }
}

TEST_F(ViriSnapshotAutomationTest, ARunningMachinesTreeIsReadThroughTheAutomationClient)
{
   ManageDiskMachine();
   Take("one");
   /* Not running: the tree comes from the snapshot database, the client is not asked. */
   ASSERT_EQ(VMHSVMLoadSnapshot(reader, Entry()), VMDB_S_OK);
   EXPECT_EQ(script.calls, "");
   EXPECT_EQ(Tree().count("one"), 1u);

   GoOnline(false, false);
   // The order of the rows matters. The second row reads the database and publishes "one" again;
   // in the third the client fails, and the name still being "one" shows that this last published
   // tree was left alone.
   const struct {
      const char *what;
      bool starts;
      uint64_t error;
      VmdbError status;
      const char *name;  /* the published first snapshot's name */
   } cases[] = {
      {"through the client", true, 0, VMDB_S_OK, "seen by the VM process"},
      {"no handle: the database", false, 0, VMDB_S_OK, "one"},
      {"the client's failure keeps the last tree", true, 7, VMDB_E_MESSAGE, "one"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      script.calls.clear();
      script.starts = c.starts;
      script.treeError = c.error;
      EXPECT_EQ(VMHSVMLoadSnapshot(reader, Entry()), c.status);
      // The client is asked first in each row, also in the one where it cannot start and the
      // database is read instead.
      EXPECT_EQ(script.calls, "tree ");
      auto tree = Tree();
      ASSERT_EQ(tree.size(), 1u);
      EXPECT_EQ(tree.begin()->first, c.name);
      // Publishing the tree must not disturb the running state: the database path would otherwise
      // be able to show the machine as powered off.
      EXPECT_EQ(Get(vm + "qor/execState/val"), "poweredOn");
   }
}

TEST_F(ViriSnapshotAutomationTest, ARunningMachinesMRUListIsSetByTheAutomationClient)
{
   ManageDiskMachine();
   std::string a = Take("a");
   std::string b = Take("b");
   // Posts b in slot 0 and a in slot 1 of a list of three, leaving slot 2 without an item. The
   // same request is used for the machine when it is off and when it runs.
   auto post = [&]() {
      return PostWith("snapshotSetMRU", [&](const std::string &op) {
         ASSERT_EQ(Vmdb_SetInt(client, (op + "in/maxItems").c_str(), 3), 0);
         int index = 0;
         for (const std::string &uid : {b, a}) {
            char idx[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
            ASSERT_EQ(Vmdb_NewArrayIndex(client, (op + "in/item/#").c_str(), idx), 0);
            ASSERT_EQ(Vmdb_GetAbsPath(client, idx, abs), 0);
            ASSERT_EQ(Vmdb_SetInt(client, (VIRISlash(abs) + "index").c_str(), index++), 0);
            ASSERT_EQ(Vmdb_Set(client, (VIRISlash(abs) + "snapshotUID").c_str(), uid.c_str()), 0);
         }
      });
   };
   /* A machine that is not running keeps the library's path. */
   std::string e = post();
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(script.calls.find("setMRU"), std::string::npos);
   // The slot without an item is not published, so two elements are expected although maxItems is
   // 3.
   EXPECT_EQ(Count(vm + "snapshot/mru/item/#"), 2);

   GoOnline(false, false);
   const struct {
      const char *what;
      uint64_t error;
      const char *status;
      const char *message;
   } cases[] = {
      {"set", 0, "done", ""},
      {"the client's failure with its text", 7, "error",
       "Error setting MRU: \nthe machine is busy"},
   };
   // The client gets the list at its full length of maxItems, with 0 in the slot that was not
   // filled. The order b, a shows that the slots are kept and not sorted by UID.
   const std::vector<uint32_t> want = {(uint32_t)std::stoul(b), (uint32_t)std::stoul(a), 0};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      script.calls.clear();
      // Drops what was published before, so that the two tree elements counted at the end of the
      // row can only come from the completion. This holds for the failing row too, where the tree
      // is published again all the same.
      ASSERT_EQ(Vmdb_Unset(reader, (vm + "snapshot").c_str()), 0);
      e = post();
      ASSERT_TRUE(PumpUntil([&] { return script.done != nullptr; }));
      EXPECT_EQ(script.calls, "setMRU ");
      EXPECT_EQ(script.uids, want);
      EXPECT_EQ(Get(e + "status"), "<none>");
      VIRIAutomationDoneFn done = script.done;
      script.done = nullptr;
      done(script.data, c.error);
      ASSERT_TRUE(Final(e));
      EXPECT_EQ(Get(e + "status"), c.status);
      EXPECT_NE(Get(e + "status/error/errMsg").find(c.message), std::string::npos)
         << Get(e + "status/error/errMsg");
      /* The completion republished the tree. */
      EXPECT_EQ(Count(vm + "snapshot/tree/#"), 2);
   }
}

// The machine stays off here, and the client is still asked first. The last row makes the client
// refuse to start and asks for snapshot 99, so that the library's own attempt fails and its
// cleanup can be checked.
TEST_F(ViriSnapshotAutomationTest, ACloneIsMadeThroughTheAutomationClient)
{
   ManageDiskMachine();
   std::string uid = Take("one");
   const struct {
      const char *what;
      bool starts;
      uint64_t error;
      const char *calls;
      const char *status;
   } cases[] = {
      {"cloned by the client", true, 0, "linkedClone ", "done"},
      {"the client's failure", true, 7, "linkedClone ", "error"},
      /* No handle: the library clones; uid 99 is not there. */
      {"no handle", false, 0, "linkedClone ", "error"},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      script = AutomationScript();
      script.starts = c.starts;
      script.cloneError = c.error;
      // Each row has a folder of its own, so that the check for a removed folder cannot be
      // affected by the clone of an earlier row.
      std::string dir = "clones/" + std::to_string(n++);
      std::string target = root_->path(dir + "/c.qor");
      std::string e = RunOp("snapshotClone", {{"newCfgFilename", target},
                                              {"newDisplayname", "copy"},
                                              {"snapshotUID", c.starts ? uid : "99"},
                                              {"linked", "1"},
                                              {"createDir", "1"}});
      EXPECT_EQ(Get(e + "status"), c.status) << Get(e + "status/error/errMsg");
      EXPECT_EQ(script.calls, c.calls);
      // In the row without a handle the UID sent was 99 and not the one of the real snapshot, so
      // the arguments are compared just where the client took the job.
      if (c.starts) {
         EXPECT_EQ(script.uids, std::vector<uint32_t>{(uint32_t)std::stoul(uid)});
         EXPECT_EQ(script.displayName, "copy " + target);
      }
      // Both ways of failing, in the client and in the library, must give the same prefix and
      // remove the folder that createDir made.
      if (std::string(c.status) == "error") {
         EXPECT_NE(Get(e + "status/error/errMsg").find("Cloning failed: "), std::string::npos)
            << Get(e + "status/error/errMsg");
         /* The folder the command made is gone again. */
         EXPECT_FALSE(File_PathExists(root_->path(dir).c_str()));
      }
      EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
   }
}

}  // namespace
