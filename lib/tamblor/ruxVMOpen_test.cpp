// Tests of opening machines through the local provider with the real host
// services: the mount and its power word, opens without the tree, second
// opens, missing and locked configurations, encrypted configurations with
// a key cache or a password, the extended configuration document (recorded
// through an edit the host services apply when the machine is mounted),
// edits of a mounted machine committed through the host services, an
// operation's temporary mount, headless opens whose direct connection the
// broker (the authorization service's test server) refuses, and the
// handle's end when the host services let the machine go.
#include "tamblor/ruxVMOpen.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "file/fileLock.h"
#include "keyLocator/keySafeUserRing.h"
#include "ruxConfig/ruxConfig.h"
#include "snapshot/snapshotTestDisks.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxLocal.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/ruxWorkingCopy.h"
#include "tamblor/ruxXmlDoc.h"
#include "tamblor/testHelpers/ruxLocalHostFixture.h"
#include "childProcess.h"
#include "testsupport/logCapture.h"
#include "testsupport/scopedEnv.h"

namespace {

// Tests read "Fixture" and 64 back as the name and memory size, and Encrypt takes the absence of
// "guestOS" in the file as proof that it became unreadable. There is no "extendedConfigFile" entry
// here, so finding one after an open shows that the open recorded it.
const char kMachine[] = "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                        "displayName = \"Fixture\"\nguestOS = \"other\"\nmemsize = \"64\"\n";

// clientData must point to a vector that outlives the job. Jobs are appended in the order they
// complete, which SecondOpensShareTheHandle compares with the order they were started in; other
// event types are ignored.
void
RecordCompletion(RuxHandle job, int eventType, RuxHandle, void *clientData)
{
   if (eventType == RUX_EVENTTYPE_JOB_COMPLETED) {
      static_cast<std::vector<RuxHandle> *>(clientData)->push_back(job);
   }
}

// Base of the tests here: one plain configuration per test, plus helpers that drive the poll loop,
// since jobs and handle destructions advance while it is pumped. Handles gained through Finish are
// recorded and given back in TearDown, so a test that releases them itself must also clear vms_.
class RuxVMOpenTest : public RuxLocalHostFixture {
protected:
   void SetUp() override
   {
      // The base comes first because root_, used on the next line, belongs to it.
      RuxLocalHostFixture::SetUp();
      cfg_ = root_->path("vm.qor");
      ASSERT_TRUE(TestSupport_WriteFile(cfg_, kMachine));
   }
   void TearDown() override
   {
      // All references are dropped before any wait starts. The same handle may stand in vms_
      // twice, as after two opens that share it, and waiting after the first release would then
      // time out on the reference still held.
      for (RuxHandle vm : vms_) {
         Rux_ReleaseHandle(vm);
      }
      /* A mounted machine's handle goes once the host services removed its tree. */
      for (RuxHandle vm : vms_) {
         EXPECT_TRUE(Gone(vm));
      }
      // These have no reference left to release, so they are just awaited.
      for (RuxHandle vm : released_) {
         EXPECT_TRUE(Gone(vm));
      }
      // The base goes last: Gone still needs the poll loop and the host services that it tears
      // down.
      RuxLocalHostFixture::TearDown();
   }
   /* Runs the open's job to its end: its error, its VM handle in *vm (kept for the tear-down). */
   RuxError Finish(RuxHandle job, RuxHandle *vm = nullptr)
   {
      EXPECT_NE(job, 0u);
      // Pumping to completion first means that RuxJob_Wait below finds a finished job and has
      // nothing left to wait for.
      EXPECT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      RuxHandle result = 0;
      RuxError err = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &result, 0);
      // When the result cannot be had, the job's own error replaces the error of the property
      // read, so callers compare with the reason the open failed.
      if (err != RUX_OK) {
         err = RuxJob_GetError(job);
      }
      // Each successful open hands over one reference, so the handle is pushed even when it is
      // already in the list; TearDown then releases it once per open.
      if (result != 0) {
         vms_.push_back(result);
      }
      if (vm != nullptr) {
         *vm = result;
      }
      // This gives up the caller's reference to the job. A test that needs the job handle
      // afterwards must add a reference before calling Finish.
      Rux_ReleaseHandle(job);
      return err;
   }
   // An empty path stands for the fixture's own cfg_. The open gets no callback, since Finish
   // polls the job instead.
   RuxError Open(uint32_t options, RuxHandle *vm = nullptr, RuxHandle propertyList = 0,
                 const std::string &path = "")
   {
      return Finish(RuxVMOpenInternal(host_, (path.empty() ? cfg_ : path).c_str(), options,
                                      nullptr, propertyList, nullptr, nullptr),
                    vm);
   }
   /* Runs the poll loop and the destructions until the handle is no more. */
   bool Gone(RuxHandle vm)
   {
      // Pending destructions are run on each turn of the loop. The lookup accepts a zombie as
      // well, so a handle that is merely waiting for its destruction still counts as present.
      return PumpUntil([&] {
         RuxHandle_DestroyPending();
         return RuxHandle_Lookup(vm, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr) == nullptr;
      });
   }
   // The pointer is borrowed from the handle's record, so it must not be used once the handle is
   // gone. It stays null when the lookup supplies nothing.
   RuxVMInfo *Info(RuxHandle vm)
   {
      void *data = nullptr;
      RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, &data);
      return (RuxVMInfo *)data;
   }
   // Reads the file afresh on each call, so a test sees what is on disk at that moment.
   std::string ConfigText() { return TestSupport_ReadFile(cfg_); }
   /* The values set below a machine's command array ("" when no command is left). */
   std::string Commands(const std::string &root)
   {
      // A context of its own keeps the walk independent of the contexts that the VM handle holds.
      VmdbCtx *reader = nullptr;
      EXPECT_EQ(Vmdb_AllocCtx(db, &reader), 0);
      std::string text;
      // The walker takes a plain function pointer, so the lambda captures nothing and reaches the
      // result string through the data argument.
      Vmdb_WalkTree(
         reader, (root + "cmd/").c_str(),
         [](VmdbCtx *ctx, const char *node, void *data) -> int {
            char *value = nullptr;
            // Nodes without a value are skipped, so an emptied command array yields "" even if
            // bare nodes remain. A command left over shows up as a line "path = value", which
            // makes a failed comparison readable.
            if (Vmdb_IsUnset(ctx, node) == 0 && Vmdb_GetAlloc(ctx, nullptr, node, &value) >= 0 &&
                value != nullptr) {
               *(std::string *)data += std::string(node) + " = " + value + "\n";
            }
            // Reached on each path, including those where value is still null, which free accepts.
            free(value);
            return 0;
         },
         &text, VMDB_WALK_PREORDER);
      Vmdb_FreeCtx(reader);
      return text;
   }

   std::string cfg_;
   // One entry per reference held, not per distinct handle.
   std::vector<RuxHandle> vms_;
   /* Handles whose references are gone, still waiting for their tree's removal. */
   std::vector<RuxHandle> released_;
};

TEST_F(RuxVMOpenTest, AMountedOpenIsManagedByTheHostServicesAndReadsThePowerWord)
{
   RuxHandle vm = 0;
   ASSERT_EQ(Open(RUX_VMOPEN_MOUNT_VM_IN_VMDB, &vm), RUX_OK);
   ASSERT_NE(vm, 0u);
   RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   ASSERT_NE(r, nullptr);
   char managed[VMDB_PATH_SIZE];
   // The host services are asked for the machine's key independently, so the comparison below
   // shows that the handle sits on the tree they manage and not on one of its own making.
   ASSERT_EQ(VIRI_GetVMKey(viri, cfg_.c_str(), managed), 0);
   ASSERT_NE(r->vmdbPath, nullptr);
   EXPECT_STREQ(r->vmdbPath, managed);
   int32_t power = 0, memory = 0;
   char *name = nullptr;
   // The argument list is pairs of property and destination, ended by RUX_PROPERTY_NONE. Each
   // destination must have the property's exact type, as the compiler cannot check it. Strings
   // come back allocated and are freed by the test.
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_POWER_STATE, &power,
                               RUX_PROPERTY_VM_MEMORY_SIZE, &memory, RUX_PROPERTY_VM_NAME, &name,
                               RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(power, (int32_t)RUX_POWERSTATE_POWERED_OFF);
   EXPECT_EQ(memory, 64);
   EXPECT_STREQ(name, "Fixture");
   free(name);
   EXPECT_EQ(Info(vm)->encryptionType, RUX_VMENCRYPTION_NONE);
   EXPECT_EQ(Info(vm)->supportedFeatures, 0xF);
   /* Values of the machine's tree. */
   bool vassert = true;
   // vassert starts as true so that the false expected below must have been written by the call. A
   // missing identifier reads as an empty string, not as null.
   char *instance = nullptr;
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_ENABLE_VASSERT, &vassert,
                               RUX_PROPERTY_VM_INSTANCE_UUID, &instance, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_FALSE(vassert);
   EXPECT_STREQ(instance, "");
   free(instance);
   VmdbCtx *writer = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
   // A std::string copy of the path, so that the suffixes can be appended to it.
   std::string root = r->vmdbPath;
   // The values are written through a separate context, directly into the tree. The next read has
   // to pick them up without a new open, which shows that these properties come from the tree and
   // not from a value kept at open time.
   ASSERT_EQ(Vmdb_Set(writer, (root + RUX_VM_VASSERT_ENABLE_PATH).c_str(), "1"), 0);
   ASSERT_EQ(Vmdb_Set(writer, (root + RUX_VM_VASSERT_DISABLE_PATH).c_str(), "0"), 0);
   ASSERT_EQ(Vmdb_Set(writer, (root + RUX_VM_INSTANCE_UUID_PATH2).c_str(), "56 4d"), 0);
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_ENABLE_VASSERT, &vassert,
                               RUX_PROPERTY_VM_INSTANCE_UUID, &instance, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_TRUE(vassert);
   EXPECT_STREQ(instance, "56 4d");   /* no instance identifier: the second path answers */
   free(instance);
   // The second path still holds "56 4d" here, so reading "inst-1" proves that the first path
   // takes precedence when both are set.
   ASSERT_EQ(Vmdb_Set(writer, (root + RUX_VM_INSTANCE_UUID_PATH).c_str(), "inst-1"), 0);
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_INSTANCE_UUID, &instance, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_STREQ(instance, "inst-1");
   free(instance);
   Vmdb_FreeCtx(writer);
   /*
    * The new extended configuration file was recorded through an edit the
    * host services applied before the open completed; the rest is kept and
    * the command is gone.
    */
   EXPECT_NE(ConfigText().find("extendedConfigFile = \"vm.qorf\""), std::string::npos)
      << ConfigText();
   EXPECT_NE(ConfigText().find("memsize = \"64\""), std::string::npos) << ConfigText();
   // The option bit is cleared once the file name is recorded, and with the null working copy
   // below it shows that the edit made during the open has fully ended.
   EXPECT_EQ(Info(vm)->openOptions & RUX_VMOPEN_ADD_XML_FILE_TO_EXISTING_VM, 0u);
   EXPECT_EQ(r->workingCopy, nullptr);
   EXPECT_EQ(Commands(root), "");
}

TEST_F(RuxVMOpenTest, AnEditOfAMountedMachineIsAppliedByTheHostServices)
{
   RuxHandle vm = 0;
   ASSERT_EQ(Open(RUX_VMOPEN_MOUNT_VM_IN_VMDB, &vm), RUX_OK);
   RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   ASSERT_NE(r, nullptr);
   /* Runs a commit to its end: its error, the base handle of the job's result checked. */
   auto commit = [&](RuxHandle copy) {
      // The commit is asynchronous: the host services have to apply the command before the job
      // completes, hence the pumping that follows.
      RuxHandle job = RuxHandle_CommitWorkingCopy(copy, nullptr, nullptr);
      EXPECT_NE(job, 0u);
      EXPECT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      RuxHandle result = 0;
      RuxError err = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &result, 0);
      if (err == RUX_OK) {
         // The job returns the base handle, not the copy. It carries a reference of its own, which
         // is dropped below in addition to the one that vms_ holds.
         EXPECT_EQ(result, vm);
      } else {
         err = RuxJob_GetError(job);
      }
      Rux_ReleaseHandle(result);
      Rux_ReleaseHandle(job);
      // The copy is used up by the commit, whatever its outcome, so each further edit starts with
      // RuxHandle_CreateWorkingCopy.
      Rux_ReleaseHandle(copy);
      return err;
   };

   /* The instance identifier and the assertion switch, set on a copy. */
   RuxHandle copy = 0;
   ASSERT_EQ(RuxHandle_CreateWorkingCopy(vm, false, nullptr, nullptr, &copy), RUX_OK);
   // The switch is passed as the int 1, because a bool in a variable argument list is promoted to
   // int anyway.
   ASSERT_EQ(Rux_SetProperties(copy, RUX_PROPERTY_VM_INSTANCE_UUID, "inst-2",
                               RUX_PROPERTY_VM_ENABLE_VASSERT, 1, RUX_PROPERTY_NONE),
             RUX_OK);
   /* The machine's instance identifier and assertion switch as the base reads them. */
   auto values = [&]() {
      // Both values are read from the base handle and folded into one string: "inst-2" with the
      // switch set gives "inst-2 on". A null identifier would show as "(none)", which keeps it
      // apart from an empty one.
      char *instance = nullptr;
      bool vassert = false;
      EXPECT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_INSTANCE_UUID, &instance,
                                  RUX_PROPERTY_VM_ENABLE_VASSERT, &vassert, RUX_PROPERTY_NONE),
                RUX_OK);
      std::string text = std::string(instance != nullptr ? instance : "(none)") +
                         (vassert ? " on" : " off");
      free(instance);
      return text;
   };
   /* Nothing reaches the machine before the commit. */
   EXPECT_EQ(values(), " off");
   ASSERT_EQ(commit(copy), RUX_OK);
   EXPECT_EQ(values(), "inst-2 on");
   EXPECT_EQ(r->workingCopy, nullptr);

   /* An edit based on a generation the host services no longer have fails with 16. */
   ASSERT_EQ(RuxHandle_CreateWorkingCopy(vm, false, nullptr, nullptr, &copy), RUX_OK);
   // The copy is altered behind the API's back. Its typeText is used as the path of the pending
   // command, and once the write context stands there, the relative path below reaches the
   // command's generation number.
   RuxHandleRecord *w = RuxHandle_Lookup(copy, RUX_HANDLETYPE_VM, nullptr);
   ASSERT_NE(w, nullptr);
   ASSERT_NE(w->typeText, nullptr);
   ASSERT_GE(Vmdb_SetCurrentPath(w->vmdbWriteCtx, w->typeText), 0);
   ASSERT_GE(Vmdb_SetInt(w->vmdbWriteCtx, "in/val/generationNo", 9999), 0);
   // The capture has to exist before the commit, since the message is logged while the commit
   // fails.
   LogCapture log;
   EXPECT_EQ(commit(copy), RUX_E_VMDB);
   EXPECT_NE(log.Text().find("configuration edit of"), std::string::npos) << log.Text();
   // A failed commit must clean up like a successful one: the base is free for another edit and no
   // command stays in the tree.
   EXPECT_EQ(r->workingCopy, nullptr);
   EXPECT_EQ(Commands(r->vmdbPath), "");
}

// What the completion below was called with. The count tells one call from two, which the other
// fields could not show.
struct SavedCompletion {
   RuxError error = RUX_OK;
   RuxOp *op = nullptr;
   RuxHandle job = 0;
   int calls = 0;
};
// A completion of this kind receives no client data, so its record has to be a global. The test
// resets it before use.
SavedCompletion savedCompletion;

void
RecordSavedCompletion(RuxError error, RuxOp *op, RuxHandle job)
{
   savedCompletion.error = error;
   savedCompletion.op = op;
   savedCompletion.job = job;
   savedCompletion.calls++;
}

TEST_F(RuxVMOpenTest, AnOperationOnATemporaryMountReleasesItAndRunsItsOwnCompletion)
{
   RuxHandle vm = 0;
   // Opened without the mount option, so the handle has no tree path; the temporary mount has to
   // supply one.
   ASSERT_EQ(Open(0, &vm), RUX_OK);
   RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   ASSERT_NE(r, nullptr);
   RuxVMInfo *info = Info(vm);
   ASSERT_EQ(r->vmdbPath, nullptr);
   ASSERT_EQ(RuxLocal_TempMount(info), RUX_OK);
   char managed[VMDB_PATH_SIZE];
   ASSERT_EQ(VIRI_GetVMKey(viri, cfg_.c_str(), managed), 0);
   ASSERT_NE(r->vmdbPath, nullptr);
   EXPECT_STREQ(r->vmdbPath, managed);
   // The option bit marks the mount as temporary. The completion tested below clears it again.
   EXPECT_NE(info->openOptions & RUX_VMOPEN_TEMP_VMDB_MOUNT, 0u);

   // The handle's callback identifier is in fact a pointer to this structure, which holds the
   // completion that is to run after the mount is released.
   RuxLocalCallbackRef *ref = (RuxLocalCallbackRef *)r->vmdbCallbackId;
   ASSERT_NE(ref, nullptr);
   // The saved completion is planted by hand, so the end of an operation can be tested without
   // starting a real one.
   ref->savedCompletion = RecordSavedCompletion;
   savedCompletion = SavedCompletion{};
   RuxOp op{};
   op.vm = r;
   // Called with a failure to show that the operation's error passes through unchanged and that
   // the mount is released even then.
   RuxLocal_OnTempMountOpDone(RUX_E_FAIL, &op, 0);
   EXPECT_EQ(savedCompletion.calls, 1);
   EXPECT_EQ(savedCompletion.error, RUX_E_FAIL);
   EXPECT_EQ(savedCompletion.op, &op);
   // The path and the read context are both gone, which returns the handle to its state before
   // RuxLocal_TempMount. The saved completion is cleared too, so it cannot run a second time.
   EXPECT_EQ(r->vmdbPath, nullptr);
   EXPECT_EQ(r->vmdbReadCtx, nullptr);
   EXPECT_EQ(info->openOptions & RUX_VMOPEN_TEMP_VMDB_MOUNT, 0u);
   EXPECT_EQ(ref->savedCompletion, nullptr);
   /* Without a mount or a saved completion nothing else happens. */
   RuxLocal_OnTempMountOpDone(RUX_OK, &op, 0);
   EXPECT_EQ(savedCompletion.calls, 1);
}

TEST_F(RuxVMOpenTest, AHeadlessOpenThatTheBrokerRefusesGoesOnThroughTheHostServicesMount)
{
   // The options are added to mount and headless. The two 550 rows differ in nothing but
   // RUX_VMOPEN_REQUIRES_VMDB, which turns the same refusal from an unwatched handle into a failed
   // open.
   struct Case {
      const char *reply;   /* the broker's answer to the request of "qor-vmdb" */
      uint32_t options;
      RuxError error;      /* of the open */
      bool watched;        /* the handle watches the tree the host services mounted */
   } cases[] = {
      /* No VM process runs (status 9): the open goes on without the direct connection. */
      {"551 Not running", 0, RUX_OK, true},
      /* Another refusal: the tree is not watched, or the open fails when it must have it. */
      {"550 No such configuration", 0, RUX_OK, false},
      {"550 No such configuration", RUX_VMOPEN_REQUIRES_VMDB, RUX_E_CANNOT_MOUNT_VM_IN_VMDB, false},
   };
   // The variable holds this process's own user id for as long as the test runs, and the previous
   // environment comes back when the object goes out of scope.
   ScopedEnv uid("PELQAR_SYSTEM_UID", std::to_string(getuid()).c_str());
   int n = 0;
   for (const Case &c : cases) {
      // A file per case, "headless0.qor", "headless1.qor" and so on, so that no case meets the
      // handle or the mount of an earlier one.
      std::string cfg = root_->path(("headless" + std::to_string(n++) + ".qor").c_str());
      ASSERT_TRUE(TestSupport_WriteFile(cfg, kMachine));
      /* The broker, and the VM process's pipe that makes the direct connection worth a try. */
      ChildProcess authd({RUX_AUTHD_TEST_SERVER, "--pipe", "--tcp", "--peer", cfg, "", "--reply",
                          std::string("START=") + c.reply + "\r\n"});
      ASSERT_TRUE(authd.Started());
      // The open must not start before the broker listens, or it would fail to connect instead of
      // being refused.
      ASSERT_EQ(authd.WaitForLine("READY"), "READY");
      RuxHandle vm = 0;
      LogCapture log;
      EXPECT_EQ(Open(RUX_VMOPEN_MOUNT_VM_IN_VMDB | RUX_VMOPEN_HEADLESS | c.options, &vm, 0, cfg),
                c.error)
         << c.reply;
      // Proves that the direct connection was tried and refused. Without this check an open that
      // skipped the broker altogether would pass the first case too.
      EXPECT_TRUE(authd.Saw("SAW START " + cfg + " qor-vmdb")) << c.reply;
      // A failed open yields no handle, so there is nothing further to look at in this case.
      if (c.error != RUX_OK) {
         EXPECT_EQ(vm, 0u);
         continue;
      }
      RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
      ASSERT_NE(r, nullptr);
      char managed[VMDB_PATH_SIZE];
      ASSERT_EQ(VIRI_GetVMKey(viri, cfg.c_str(), managed), 0);
      ASSERT_NE(r->vmdbPath, nullptr);
      EXPECT_STREQ(r->vmdbPath, managed) << c.reply;
      uint32_t flags = Info(vm)->vmFlags;
      // The two flags exclude each other: the first case expects ROOT_WATCHED set and NOT_WATCHED
      // clear, the second the reverse.
      EXPECT_EQ((flags & RUX_VMFLAG_ROOT_WATCHED) != 0, c.watched) << c.reply;
      EXPECT_EQ((flags & RUX_VMFLAG_NOT_WATCHED) != 0, !c.watched) << c.reply;
      EXPECT_EQ(flags & (RUX_VMFLAG_QOR_VMDB_CONNECTED | RUX_VMFLAG_QOR_VMDB_HANDED_OVER), 0u);
      int32_t power = 0;
      // The power state can be read in the unwatched case as well, since the handle still has its
      // tree path.
      ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_POWER_STATE, &power, RUX_PROPERTY_NONE),
                RUX_OK);
      EXPECT_EQ(power, (int32_t)RUX_POWERSTATE_POWERED_OFF) << c.reply;
   }
}

TEST_F(RuxVMOpenTest, AnOpenWithoutTheTreeMakesAndRecordsTheExtendedConfiguration)
{
   RuxHandle vm = 0;
   ASSERT_EQ(Open(0, &vm), RUX_OK);
   RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   ASSERT_NE(r, nullptr);
   EXPECT_EQ(r->vmdbPath, nullptr);
   std::string qorf = root_->path("vm.qorf");
   ASSERT_TRUE(File_PathExists(qorf.c_str()));
   // xmllint exits with 0 when the document is well formed, so the tool has to be installed where
   // the tests run. The path is quoted for the shell.
   EXPECT_EQ(system(("xmllint --noout '" + qorf + "'").c_str()), 0);
   RuxXmlDoc *doc = nullptr;
   int32_t kind = 0;
   ASSERT_EQ(RuxXmlDoc_OpenPlain(qorf.c_str(), &doc, &kind), RUX_OK);
   EXPECT_EQ(kind, RUX_XMLDOC_KIND_VM);
   RuxXmlNode container = nullptr;
   ASSERT_EQ(RuxXmlDoc_FindContainer(doc, nullptr, RUX_LOCAL_XML_VM_CONTAINER, 0, &container),
             RUX_OK);
   char *file = nullptr;
   ASSERT_EQ(RuxXmlDoc_GetString(doc, container, RUX_LOCAL_XML_VM_CONFIG, 0, &file), RUX_OK);
   // The document names the configuration relative to its own directory, as the configuration does
   // with "vm.qorf" in turn, so neither holds the test's directory.
   EXPECT_STREQ(file, "vm.qor");
   free(file);
   RuxXmlDoc_Release(doc);
   EXPECT_NE(ConfigText().find("extendedConfigFile = \"vm.qorf\""), std::string::npos)
      << ConfigText();
   char *url = nullptr;
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_URL, &url, RUX_PROPERTY_NONE), RUX_OK);
   // The URL property is the plain path of the extended document, not that of the configuration.
   EXPECT_EQ(std::string(url), qorf);
   free(url);
}

TEST_F(RuxVMOpenTest, ADamagedExtendedConfigurationIsReplaced)
{
   std::string qorf = root_->path("vm.qorf");
   /* Well formed, but no object document. */
   ASSERT_TRUE(TestSupport_WriteFile(qorf, "<Other><VM/></Other>"));
   RuxHandle vm = 0;
   ASSERT_EQ(Open(0, &vm), RUX_OK);
   EXPECT_EQ(system(("xmllint --noout '" + qorf + "'").c_str()), 0);
   /* A good one is kept and bound: a second handle reads the same identifier. */
   std::string text = TestSupport_ReadFile(qorf);
   // The first handle has to be gone before the second open. Otherwise that open would share it
   // and the document would not be read again. Clearing vms_ keeps TearDown from releasing the
   // handle twice.
   Rux_ReleaseHandle(vm);
   vms_.clear();
   ASSERT_TRUE(Gone(vm));
   RuxHandle again = 0;
   ASSERT_EQ(Open(0, &again), RUX_OK);
   // An identical text shows that the second open neither replaced nor rewrote the document.
   EXPECT_EQ(TestSupport_ReadFile(qorf), text);
}

TEST_F(RuxVMOpenTest, AMissingConfigurationNamesItsFile)
{
   std::string missing = root_->path("gone.qor");
   // Finish is not used here because it releases the job, and the file name is still to be read
   // from it.
   RuxHandle job = RuxVMOpenInternal(host_, missing.c_str(), 0, nullptr, 0, nullptr, nullptr);
   ASSERT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
   EXPECT_EQ(RuxJob_GetError(job), RUX_E_VM_NOT_FOUND);
   char *file = nullptr;
   RuxHandleRecord *jr = RuxHandle_Lookup(job, RUX_HANDLETYPE_JOB, nullptr);
   ASSERT_NE(jr, nullptr);
   // The string is read through the job record's own operations table, with the record that was
   // looked up above.
   EXPECT_EQ(jr->ops->getString(jr, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, &file), RUX_OK);
   EXPECT_EQ(file != nullptr ? std::string(file) : "", missing);
   free(file);
   Rux_ReleaseHandle(job);
   EXPECT_FALSE(File_PathExists(root_->path("gone.qorf").c_str()));

   /* Bad arguments reach the job too. */
   EXPECT_EQ(Finish(RuxVMOpenInternal(host_, nullptr, 0, nullptr, 0, nullptr, nullptr)),
             RUX_E_INVALID_ARG);
   // The byte 0xff cannot occur in UTF-8, so the path is rejected for its encoding before any file
   // could match it.
   EXPECT_EQ(Finish(RuxVMOpenInternal(host_, "bad\xff.qor", 0, nullptr, 0, nullptr, nullptr)),
             RUX_E_INVALID_UTF8_STRING);
   EXPECT_EQ(Finish(RuxVMOpenInternal(0, cfg_.c_str(), 0, nullptr, 0, nullptr, nullptr)),
             RUX_E_INVALID_ARG);
}

TEST_F(RuxVMOpenTest, SecondOpensShareTheHandle)
{
   std::vector<RuxHandle> order;
   // Both opens are started before the poll loop runs, so the second one arrives while the first
   // is still under way.
   RuxHandle first = RuxVMOpenInternal(host_, cfg_.c_str(), RUX_VMOPEN_MOUNT_VM_IN_VMDB, nullptr,
                                       0, RecordCompletion, &order);
   RuxHandle second = RuxVMOpenInternal(host_, cfg_.c_str(), RUX_VMOPEN_MOUNT_VM_IN_VMDB,
                                        nullptr, 0, RecordCompletion, &order);
   // Finish drops one reference to each job. The extra one keeps the handles valid for the
   // comparison with the recorded order below.
   Rux_AddRefHandle(first);
   Rux_AddRefHandle(second);
   RuxHandle a = 0, b = 0;
   ASSERT_EQ(Finish(first, &a), RUX_OK);
   ASSERT_EQ(Finish(second, &b), RUX_OK);
   EXPECT_EQ(a, b);
   ASSERT_EQ(order.size(), 2u);
   EXPECT_EQ(order[0], first);
   EXPECT_EQ(order[1], second);
   Rux_ReleaseHandle(first);
   Rux_ReleaseHandle(second);

   /* An open that must not find the machine open fails and leaves it alone. */
   EXPECT_EQ(Open(RUX_VMOPEN_FAIL_ON_EXISTING_VM | RUX_VMOPEN_MOUNT_VM_IN_VMDB),
             RUX_E_VM_ALREADY_LOADED);
   int32_t power = 0;
   ASSERT_EQ(Rux_GetProperties(a, RUX_PROPERTY_VM_POWER_STATE, &power, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(power, (int32_t)RUX_POWERSTATE_POWERED_OFF);
}

TEST_F(RuxVMOpenTest, AHandleWithoutReferencesGoesWhenTheHostServicesLetTheMachineGo)
{
   RuxHandle vm = 0;
   ASSERT_EQ(Open(RUX_VMOPEN_MOUNT_VM_IN_VMDB, &vm), RUX_OK);
   // The path is copied while the record exists, since it is needed after the handle is gone.
   std::string managed = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr)->vmdbPath;
   for (RuxHandle h : vms_) {
      Rux_ReleaseHandle(h);
   }
   vms_.clear();
   /* Nothing but the poll loop runs: the tree's removal destroys the handle. */
   ASSERT_TRUE(Gone(vm));
   EXPECT_EQ(RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr), nullptr);
   // The machine's entry has left the tree too, so the lookup of its configuration path finds no
   // value.
   EXPECT_EQ(Get(managed + "cfgPath"), "<none>");
}

TEST_F(RuxVMOpenTest, ALockedConfigurationOpensWithoutItsTreeUnlessTheMountIsDemanded)
{
   int err = 0;
   // The lock has to belong to another process, so that the open meets it as a foreign one.
   pid_t child = fork();
   ASSERT_GE(child, 0);
   int ready[2];
   (void)ready;
   if (child == 0) {
      // The child reports through the file "locked" whether it got the lock, then sleeps to keep
      // holding it. It leaves with _exit so that the test framework's and fixture's clean-up does
      // not run a second time in the child.
      void *token = FileLock_Lock(cfg_.c_str(), false, 0, &err);
      TestSupport_WriteFile(root_->path("locked"), token != nullptr ? "1" : "0");
      sleep(30);
      _exit(0);
   }
   ASSERT_TRUE(PumpUntil([&] { return File_PathExists(root_->path("locked").c_str()); }));
   // With "0" the child would hold no lock and the refusals expected below would mean nothing.
   ASSERT_EQ(TestSupport_ReadFile(root_->path("locked")), "1");
   RuxHandle vm = 0;
   EXPECT_EQ(Open(RUX_VMOPEN_MOUNT_VM_IN_VMDB, &vm), RUX_E_FILE_ALREADY_LOCKED);
   EXPECT_EQ(vm, 0u);
   RuxHandle_DestroyPending();
   /* Past the lock test the host services refuse the locked file: the new document goes again. */
   EXPECT_NE(Open(RUX_VMOPEN_MOUNT_VM_IN_VMDB | RUX_VMOPEN_DONT_CHECK_LOCKS, &vm), RUX_OK);
   EXPECT_EQ(vm, 0u);
   EXPECT_FALSE(File_PathExists(root_->path("vm.qorf").c_str()));
   RuxHandle_DestroyPending();
   // The lock is still held by the child, yet an open that asks for no mount succeeds and gets no
   // tree path.
   ASSERT_EQ(Open(0, &vm), RUX_OK);
   EXPECT_EQ(RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr)->vmdbPath, nullptr);
   // Ends the child at once instead of waiting out its sleep, and collects it so that no zombie
   // process stays behind.
   kill(child, SIGKILL);
   waitpid(child, nullptr, 0);
}

/* An encrypted configuration: its data-file key inside, under the password. */
class RuxVMOpenEncryptedTest : public RuxVMOpenTest {
protected:
   void Encrypt(const char *password, bool withKey)
   {
      Dictionary *dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(dict, cfg_.c_str(), 0));
      if (withKey) {
         // The key goes into the dictionary before it is rekeyed and written, so it ends up inside
         // the encrypted part.
         key_ = SnapshotTest_NewDataKey(&keyText_);
         ASSERT_NE(key_, nullptr);
         Dictionary_SetStringF(dict, keyText_.c_str(), "dataFileKey");
      }
      KeySafeUserRing *ring = nullptr;
      ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
      ASSERT_EQ(KeySafeUserRing_AddPassword(ring, password, "AES-128"), 0);
      ASSERT_TRUE(Dictionary_Rekey(dict, ring));
      ASSERT_TRUE(Dictionary_Write(dict, cfg_.c_str()));
      Dictionary_Destroy(dict);
      // The ring is kept because a test may hand it over as the key cache. The fixture remains its
      // owner and destroys it in TearDown.
      ring_ = ring;
      // No plain entry may be left in the file, otherwise the tests would pass on an unencrypted
      // configuration.
      ASSERT_EQ(ConfigText().find("guestOS"), std::string::npos);
   }
   void TearDown() override
   {
      // The VM handles go first, then the ring and the key that they were opened with.
      RuxVMOpenTest::TearDown();
      KeySafeUserRing_Destroy(ring_);
      CryptoKey_Release(key_);
   }
   // A null password or a null ring leaves that property out altogether, which is different from
   // an empty password. The caller releases the list.
   RuxHandle List(const char *password, KeySafeUserRing *ring)
   {
      RuxHandle list = 0;
      EXPECT_EQ(RuxPropertyList_Create(&list), RUX_OK);
      RuxHandleRecord *r = RuxHandle_Lookup(list, RUX_HANDLETYPE_PROPERTY_LIST, nullptr);
      if (password != nullptr) {
         EXPECT_EQ(RuxPropList_SetString(&r->properties, RUX_PROPERTY_VM_ENCRYPTION_PASSWORD,
                                         password),
                   RUX_OK);
      }
      if (ring != nullptr) {
         EXPECT_EQ(RuxPropList_SetPointer(&r->properties, RUX_PROPERTY_VM_ENCRYPTION_KEY, ring),
                   RUX_OK);
      }
      return list;
   }
   KeySafeUserRing *ring_ = nullptr;
   CryptoKey *key_ = nullptr;
   // The key in its exported text form, as it was written to the file; the open's key is exported
   // again and compared with it.
   std::string keyText_;
};

TEST_F(RuxVMOpenEncryptedTest, TheKeyCacheOrThePasswordOpensIt)
{
   Encrypt("right", true);
   // The rows also fix the precedence: a wrong password alone fails, but with the key cache beside
   // it the open succeeds. An empty password counts as a missing one, not as a wrong one.
   const struct {
      const char *name;
      const char *password;
      bool ring;
      bool noList;
      RuxError expected;
   } cases[] = {
      {"no property list", nullptr, false, true, RUX_E_CRYPTO_NEED_PASSWORD},
      {"neither key nor password", nullptr, false, false, RUX_E_CRYPTO_NEED_PASSWORD},
      {"empty password", "", false, false, RUX_E_CRYPTO_NEED_PASSWORD},
      {"wrong password", "wrong", false, false, RUX_E_CRYPTO_BAD_PASSWORD},
      {"the key cache, a wrong password unread", "wrong", true, false, RUX_OK},
      {"the password", "right", false, false, RUX_OK},
   };
   for (const auto &c : cases) {
      RuxHandle list = c.noList ? 0 : List(c.password, c.ring ? ring_ : nullptr);
      RuxHandle vm = 0;
      EXPECT_EQ(Open(0, &vm, list), c.expected) << c.name;
      Rux_ReleaseHandle(list);
      if (vm != 0) {
         RuxVMInfo *info = Info(vm);
         EXPECT_EQ(info->encryptionType, RUX_VMENCRYPTION_NORMAL);
         ASSERT_NE(info->requestKey, nullptr) << c.name;
         char *exported = nullptr;
         size_t length = 0;
         // Comparing the exported text shows that the key came from the file's "dataFileKey"
         // entry, whichever way the file was unlocked.
         ASSERT_EQ(CryptoKey_Export(info->requestKey, nullptr, &exported, &length), 0);
         EXPECT_EQ(std::string(exported, length), keyText_) << c.name;
         free(exported);
         EXPECT_NE(info->keyCache, ring_) << "a copy of the caller's cache";
         // The machine must be closed before the next row, which would otherwise share this handle
         // and not test its own key or password.
         for (RuxHandle h : vms_) {
            Rux_ReleaseHandle(h);
         }
         vms_.clear();
         ASSERT_TRUE(Gone(vm));
      }
      RuxHandle_DestroyPending();
   }
   /* An encrypted file does not get "extendedConfigFile" written into it. */
   EXPECT_EQ(ConfigText().find("extendedConfigFile"), std::string::npos);
}

TEST_F(RuxVMOpenEncryptedTest, WithoutADataFileKeyTheOpenFails)
{
   // The password is correct but the dictionary holds no "dataFileKey", so the failure comes after
   // the file has been unlocked.
   Encrypt("right", false);
   RuxHandle list = List("right", nullptr);
   EXPECT_EQ(Open(0, nullptr, list), RUX_E_CRYPTO_NOT_IN_DICTIONARY);
   Rux_ReleaseHandle(list);
   /* The failed open left no extended configuration behind. */
   EXPECT_FALSE(File_PathExists(root_->path("vm.qorf").c_str()));
}

}  // namespace

namespace {

/* The mount wait of a directly connected machine: "qorMounted" decides how the open ends. */
TEST_F(RuxVMOpenTest, TheMountValueEndsTheWaitingOpen)
{
   char vmPath[VMDB_PATH_SIZE];
   // The machine is mounted without an open, so the tree path exists while the test builds the
   // handle and the job by hand.
   ASSERT_GE(VIRI_ManageVM(viri, cfg_.c_str(), 0, nullptr, nullptr, vmPath), 0);
   VmdbCtx *writer = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
   const struct {
      const char *value;
      RuxError expected;
      uint32_t power;
   } cases[] = {
      {"0", RUX_E_CANNOT_CONNECT_TO_VM, 0},
      {"1", RUX_OK, RUX_POWERSTATE_POWERED_OFF},
   };
   for (const auto &c : cases) {
      RuxVMInfo *info = nullptr;
      RuxHandleRecord *r = RuxVMCreateHandle(hostRecord_, &info);
      ASSERT_NE(r, nullptr);
      info->configPath = strdup(cfg_.c_str());
      RuxHandle job = RuxJob_CreateJobWithCallback(nullptr, nullptr);
      info->openJob = job;
      // One reference belongs to info->openJob and goes when the open ends; this second one lets
      // the test query the job afterwards.
      Rux_AddRefHandle(job);
      ASSERT_EQ(RuxVMAttachVmdb(r, info->host, vmPath), RUX_OK);
      std::string mounted = std::string(vmPath) + RUX_LOCAL_QOR_MOUNTED;
      ASSERT_EQ(Vmdb_Set(writer, mounted.c_str(), c.value), 0);
      // The notification is built by hand and passed straight to the handler. The value is set in
      // the tree beforehand, so the tree and the notification agree. The path points into mounted,
      // which lives until the end of the loop body.
      VmdbChange change = {};
      change.op = VMDB_OP_SET;
      change.path = mounted.c_str();
      RuxLocal_OnQorMounted(info, &change);
      /* A mounted machine completes its open once its connection attempt ended. */
      ASSERT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); })) << c.value;
      EXPECT_EQ(RuxJob_GetError(job), c.expected) << c.value;
      RuxHandle vm = 0;
      if (c.expected == RUX_OK) {
         ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm, 0), RUX_OK);
         // The job's result must be the handle made above, which shows that the waiting open was
         // completed and no second handle was created.
         EXPECT_EQ(vm, r->handle.load());
         EXPECT_EQ(info->live->powerState, c.power);
         vms_.push_back(vm);
      }
      Rux_ReleaseHandle(job);
      // In the failing case the test has no reference to give back, so the handle goes to
      // released_, where TearDown just waits for its end.
      if (vm == 0) {
         released_.push_back(r->handle);
      }
   }
   Vmdb_FreeCtx(writer);
   /* Neither a broker nor a VM process answers: the direct connection reports a machine not running. */
   RuxVMInfo *info = nullptr;
   RuxHandleRecord *r = RuxVMCreateHandle(hostRecord_, &info);
   ASSERT_NE(r, nullptr);
   info->configPath = strdup(cfg_.c_str());
   // The path is set without attaching to the tree, which is enough for the direct connection to
   // be tried.
   r->vmdbPath = strdup(vmPath);
   EXPECT_EQ(RuxLocal_ConnectQorVmdb(info), RUX_E_VM_NOT_RUNNING);
   EXPECT_EQ(info->vmFlags & (RUX_VMFLAG_QOR_VMDB_CONNECTED | RUX_VMFLAG_QOR_VMDB_HANDED_OVER), 0u);
   // The handle's number is copied out first, because the record may not be touched after the
   // release.
   RuxHandle direct = r->handle;
   Rux_ReleaseHandle(direct);
   released_.push_back(direct);
}

}  // namespace
