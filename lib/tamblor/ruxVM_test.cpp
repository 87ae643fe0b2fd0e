// Tests of VM handles: configuration defaults, the managed machine's
// name, the snapshot-cache mode, key caches, the tools version read from
// the machine's disks, the connected-only properties, the release hook
// with host services that do not manage the machine, and the start of the
// user-interface program (a script of the test's in the installation).
#include "tamblor/ruxVM.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "keyLocator/keySafeUserRing.h"
#include "ruxConfig/ruxConfig.h"
#include "snapshot/snapshotTestDisks.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxVMConn.h"
#include "file/file.h"
#include "vmhostsvcs/viriInt.h"
#include "testsupport/scopedEnv.h"
#include "tamblor/testHelpers/ruxLocalHostFixture.h"

/* A connected local host and VM handles made on it over fixture configuration files. */
class RuxVMFixture : public RuxLocalHostFixture {
protected:
   // The base fixture comes first because hostRecord_ and root_, which MakeVM uses, are its
   // members. The disk library is needed by the tools version test. A failed DiskLib_Init is a
   // fatal failure, so the test body is then skipped, while TearDown still runs.
   void SetUp() override
   {
      RuxLocalHostFixture::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      // Undoes SetUp in reverse, so the disk library goes while the host fixture still exists.
      DiskLib_Exit();
      RuxLocalHostFixture::TearDown();
   }
   /* A VM handle over a configuration file with that text; its data in *info. */
   RuxHandle MakeVM(const std::string &text, RuxVMInfo **info, const char *name = "vm.qor")
   {
      std::string path = root_->path(name);
      // EXPECT and not ASSERT here, because ASSERT can only return from a function without a
      // result. A failed write is recorded and the function goes on.
      EXPECT_TRUE(TestSupport_WriteFile(path, text));
      RuxHandleRecord *r = RuxVMCreateHandle(hostRecord_, info);
      EXPECT_NE(r, nullptr);
      // Zero stands for "no handle". The failure is already recorded, so callers need not repeat
      // the check to make the test fail.
      if (r == nullptr) {
         return 0;
      }
      (*info)->configPath = strdup(path.c_str());
      // The VM data and the handle record each get their own allocation of the path; the two
      // fields must not share one string.
      r->configPath = strdup(path.c_str());
      // The handle belongs to the caller, who ends the test with Rux_ReleaseHandle.
      return r->handle;
   }
};

TEST_F(RuxVMFixture, AConfigurationWithoutTheKeysReadsTheirDefaults)
{
   RuxVMInfo *info = nullptr;
   RuxHandle vm = MakeVM("displayName = \"Box\"\nguestOS = \"other\"\n", &info);
   // Zero is none of the expected defaults, so an output that the call left untouched fails its
   // check below.
   int32_t cpus = 0, memory = 0, version = 0, hardware = 0;
   char *name = nullptr, *os = nullptr, *path = nullptr;
   // The arguments are pairs of an identifier and an output pointer, ended by RUX_PROPERTY_NONE.
   // In a variable argument list the compiler cannot match pointer types to identifiers, so a new
   // pair must be given the right type by hand.
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_NUM_VCPUS, &cpus, RUX_PROPERTY_VM_MEMORY_SIZE,
                               &memory, RUX_PROPERTY_VM_CONFIG_VERSION, &version,
                               RUX_PROPERTY_VM_HARDWARE_VERSION, &hardware, RUX_PROPERTY_VM_NAME,
                               &name, RUX_PROPERTY_VM_GUESTOS, &os, RUX_PROPERTY_VM_QOR_PATHNAME,
                               &path, RUX_PROPERTY_NONE),
             RUX_OK);
   // Only the display name and the guest system stand in the file. The four numbers are therefore
   // defaults: 1 processor, memory 32, configuration version 8 and hardware version 7.
   EXPECT_EQ(cpus, 1);
   EXPECT_EQ(memory, 32);
   EXPECT_EQ(version, 8);
   EXPECT_EQ(hardware, 7);
   EXPECT_STREQ(name, "Box");
   EXPECT_STREQ(os, "other");
   EXPECT_EQ(std::string(path), root_->path("vm.qor"));
   // Strings come back as allocations that the caller frees.
   free(name);
   free(os);
   free(path);

   /* Present keys are read; the extended configuration path sits beside the file. */
   RuxVMInfo *info2 = nullptr;
   // All four values differ from the defaults still held in the variables, so neither a fallback
   // nor a stale output can pass. A second file name keeps this machine apart from the first one.
   RuxHandle vm2 = MakeVM("numvcpus = \"4\"\nmemsize = \"2048\"\nconfig.version = \"7\"\n"
                          "virtualHW.version = \"9\"\n",
                          &info2, "other.qor");
   char *xml = nullptr;
   ASSERT_EQ(Rux_GetProperties(vm2, RUX_PROPERTY_VM_NUM_VCPUS, &cpus, RUX_PROPERTY_VM_MEMORY_SIZE,
                               &memory, RUX_PROPERTY_VM_CONFIG_VERSION, &version,
                               RUX_PROPERTY_VM_HARDWARE_VERSION, &hardware,
                               RUX_PROPERTY_VM_XML_FILE, &xml, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(cpus, 4);
   EXPECT_EQ(memory, 2048);
   EXPECT_EQ(version, 7);
   EXPECT_EQ(hardware, 9);
   EXPECT_EQ(std::string(xml), root_->path("other.qorf"));
   free(xml);
   Rux_ReleaseHandle(vm);
   Rux_ReleaseHandle(vm2);
}

/* The lines the fake user-interface program appended to its log, sorted. */
std::vector<std::string>
SortedLines(const std::string &text)
{
   std::vector<std::string> lines;
   size_t start = 0;
   // Only text that ends in a newline counts as a line, so a line still being written is left out:
   // "b\na\nxx" gives "a" and "b".
   for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
   }
   // Sorting removes the order of arrival, so an expected list must be given in sorted order as
   // well.
   std::sort(lines.begin(), lines.end());
   return lines;
}

TEST_F(RuxVMFixture, TheUserInterfaceStartsOnTheMachineForAConnectedLocalHostOnly)
{
   /* A user-interface program of our own in the installation's "bin" directory. */
   std::string base = root_->path("install");
   std::string log = root_->path("ui.log");
   ASSERT_TRUE(File_CreateDirHierarchy((base + "/bin").c_str()));
   std::string program = base + "/bin/" RUX_VM_UI_PROGRAM;
   // The script appends its arguments as one line, so the log shows both how often the program was
   // started and with what.
   ASSERT_TRUE(TestSupport_WriteFile(program, "#!/bin/sh\necho \"$@\" >> '" + log + "'\n"));
   // The script is started as a program, which needs the execute permission.
   ASSERT_EQ(chmod(program.c_str(), 0755), 0);
   ScopedEnv install(RUX_INSTALLDIR_ENV_FIRST, (base + "/").c_str());
   RuxVMInfo *info = nullptr;
   RuxHandle vm = MakeVM("displayName = \"Box\"\n", &info);
   ASSERT_NE(info, nullptr);
   // The operation below is made on the handle's record, not on the handle number.
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   ASSERT_NE(record, nullptr);

   /* Nothing starts for a host that asked for no user interface, or that is not connected. */
   info->host->hostOptions |= RUX_HOSTOPTION_DONT_REFRESH_UI;
   RuxVMLaunchUI(info, 1);
   info->host->hostOptions &= ~(uint32_t)RUX_HOSTOPTION_DONT_REFRESH_UI;
   info->host->connected = false;
   RuxVMLaunchUI(info, 2);
   info->host->connected = true;

   /* Mode 2 directly; mode 1 when an operation flagged for it completes. */
   auto lines = [&] { return SortedLines(TestSupport_ReadFile(log)); };
   // The program runs on its own after the launch call, so the log is polled: at most 6000 rounds
   // of 10 ms, about a minute. The count is returned even on a timeout, and the caller's
   // comparison then reports it.
   auto waitForLines = [&](size_t count) {
      for (int i = 0; i < 6000 && lines().size() < count; i++) {
         usleep(10000);
      }
      return lines().size();
   };
   RuxVMLaunchUI(info, 2);
   // Exactly one line is expected, so a line already logged by either of the refused launches
   // above would make the count wrong.
   ASSERT_EQ(waitForLines(1), 1u);
   RuxOp *op = RuxOp_Alloc(RUX_OPCODE_DELIVER_EVENTS, nullptr, nullptr, hostRecord_, record, 0);
   ASSERT_NE(op, nullptr);
   // The flag must be set before RuxOp_Finish, since finishing the operation is what triggers the
   // launch. No direct call with mode 1 is made here.
   op->flags |= RUX_OPFLAG_LAUNCH_UI;
   RuxOp_Finish(RUX_OK, op);
   ASSERT_EQ(waitForLines(2), 2u);
   std::string cfg = root_->path("vm.qor");
   // The echo joins the mode argument and the configuration path with one space.
   EXPECT_EQ(lines(), (std::vector<std::string>{RUX_VM_UI_MODE2_ARGUMENT " " + cfg,
                                                RUX_VM_UI_MODE1_ARGUMENT " " + cfg}));

   /* Without an installation directory nothing starts, and the caller goes on. */
   {
      ScopedEnv none(RUX_INSTALLDIR_ENV_FIRST, root_->path("no-such-install/").c_str());
      RuxVMLaunchUI(info, 1);
   }
   Rux_ReleaseHandle(vm);
}

TEST_F(RuxVMFixture, AManagedMachineIsNamedByTheFixedText)
{
   RuxVMInfo *info = nullptr;
   // The policy file shares the stem of "vm.qor" and lies beside it. It is written before the
   // handle is made.
   ASSERT_TRUE(TestSupport_WriteFile(root_->path("vm.pqpl"), "policy\n"));
   RuxHandle vm = MakeVM("displayName = \"Mine\"\npolicy.vm.managedVM = \"TRUE\"\n", &info);
   char *name = nullptr;
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_NAME, &name, RUX_PROPERTY_NONE), RUX_OK);
   // The file does have a display name, "Mine", and the fixed text must win over it.
   EXPECT_STREQ(name, RUX_VM_MANAGED_DISPLAY_NAME);
   free(name);
   Rux_ReleaseHandle(vm);
}

TEST_F(RuxVMFixture, SnapshotCacheModeOutsideItsRangeIsRefusedAndTheOldModeKept)
{
   RuxVMInfo *info = nullptr;
   RuxHandle vm = MakeVM("config.version = \"8\"\n", &info);
   // Setting takes the values themselves in the list, where reading takes pointers.
   ASSERT_EQ(Rux_SetProperties(vm, RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE,
                               RUX_VM_SNAPSHOT_CACHING_UPON_PQSD_MODCHANGE, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(Rux_SetProperties(vm, RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE, 4, RUX_PROPERTY_NONE),
             RUX_E_INVALID_ARG);
   EXPECT_EQ(Rux_SetProperties(vm, RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE, -1, RUX_PROPERTY_NONE),
             RUX_E_INVALID_ARG);
   // Starts at a refused value, so the mode compared below must have come from the handle.
   int32_t mode = -1;
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE, &mode, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(mode, RUX_VM_SNAPSHOT_CACHING_UPON_PQSD_MODCHANGE);
   Rux_ReleaseHandle(vm);
}

TEST_F(RuxVMFixture, SettingTheSameKeyCacheTwiceDestroysNothing)
{
   RuxVMInfo *info = nullptr;
   RuxHandle vm = MakeVM("", &info);
   RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   KeySafeUserRing *first = nullptr, *second = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&first), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassword(first, "pw", "AES-128"), 0);
   ASSERT_EQ(KeySafeUserRing_Create(&second), 0);
   // From here the handle owns the ring; the test itself destroys neither of its rings.
   ASSERT_EQ(RuxVMSetPointerProperty(r, RUX_PROPERTY_VM_ENCRYPTION_KEY, first), RUX_OK);
   // Setting the pointer already held must not count as a replacement, or the ring would be
   // destroyed and then kept.
   ASSERT_EQ(RuxVMSetPointerProperty(r, RUX_PROPERTY_VM_ENCRYPTION_KEY, first), RUX_OK);
   /* Still alive: a destroyed ring would be read after its free here (the sanitizer says so). */
   EXPECT_EQ(KeySafeUserRing_GetCount(first), 1);
   void *current = nullptr;
   ASSERT_EQ(RuxVMGetPointerProperty(r, RUX_PROPERTY_VM_ENCRYPTION_KEY, &current), RUX_OK);
   EXPECT_EQ(current, first);
   /* A different one replaces (and destroys) it; the handle destroys the last. */
   ASSERT_EQ(RuxVMSetPointerProperty(r, RUX_PROPERTY_VM_ENCRYPTION_KEY, second), RUX_OK);
   // By now the first ring is gone, so only the second may still be used.
   ASSERT_EQ(RuxVMGetPointerProperty(r, RUX_PROPERTY_VM_ENCRYPTION_KEY, &current), RUX_OK);
   EXPECT_EQ(current, second);
   // An identifier that is not a pointer property and a missing output get the same error.
   EXPECT_EQ(RuxVMGetPointerProperty(r, 7002, &current), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxVMGetPointerProperty(r, RUX_PROPERTY_VM_ENCRYPTION_KEY, nullptr),
             RUX_E_INVALID_ARG);
   Rux_ReleaseHandle(vm);
}

TEST_F(RuxVMFixture, TheHostServicesHandANewKeyCacheToTheMachinesOpenHandle)
{
   RuxVMInfo *info = nullptr;
   // The host services find the handle by its configuration path, so the name here must match the
   // path in the calls below.
   RuxHandle vm = MakeVM("", &info, "crypt.qor");
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "new", "AES-128"), 0);
   /* What encryptVM, decryptVM and changePassword call once the machine's keys changed. */
   ASSERT_EQ(VMHSVMUpdateTamblorKeyForVM(root_->path("crypt.qor").c_str(), ring), 0);
   void *current = nullptr;
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_ENCRYPTION_KEY, &current, RUX_PROPERTY_NONE),
             RUX_OK);
   // The pointers are equal: the handle holds the very ring that was passed, not a duplicate.
   EXPECT_EQ(current, ring);
   /* After a decryption the handle holds no keys. */
   ASSERT_EQ(VMHSVMUpdateTamblorKeyForVM(root_->path("crypt.qor").c_str(), nullptr), 0);
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_ENCRYPTION_KEY, &current, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(current, nullptr);
   /* A machine no handle has open: nobody to tell, the cache is freed and the change stands. */
   KeySafeUserRing *other = nullptr;
   // The call takes this ring over even though no handle receives it, so the test must not free it
   // afterwards.
   ASSERT_EQ(KeySafeUserRing_Create(&other), 0);
   EXPECT_EQ(VMHSVMUpdateTamblorKeyForVM(root_->path("elsewhere.qor").c_str(), other), 0);
   Rux_ReleaseHandle(vm);
}

TEST_F(RuxVMFixture, TheToolsVersionOfTheDisksIsTheHighest)
{
   std::string dir = root_->path(".");
   for (const char *name : {"a", "b", "c"}) {
      SnapshotTest_WriteFlatDisk(dir, name, 1, 0xFFFFFFFF, nullptr, "ddb.adapterType = \"lsilogic\"\n");
   }
   const struct {
      const char *disk;
      // Versions are stored as text in the disk's metadata but must be compared by size.
      const char *version;
   } tools[] = {{"a.pqdk", "7302"}, {"b.pqdk", "8193"}, {"c.pqdk", "0"}};
   // Each disk is closed again before the VM handle looks at it.
   for (const auto &t : tools) {
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(root_->path(t.disk).c_str(), 0, nullptr, &h), 0u) << t.disk;
      ASSERT_EQ(DiskLib_SetMetadata(h, "toolsVersion", t.version), 0u);
      DiskLib_Close(h);
   }
   RuxVMInfo *info = nullptr;
   // The highest version is on the second disk, so taking the first or the last would fail: 7302,
   // 8193 and 0 give 8193. The fourth entry names a file that does not exist and must not make the
   // whole read fail.
   RuxHandle vm = MakeVM("config.version = \"8\"\nscsi0.present = \"TRUE\"\n"
                         "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.pqdk\"\n"
                         "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"b.pqdk\"\n"
                         "scsi0:2.present = \"TRUE\"\nscsi0:2.fileName = \"c.pqdk\"\n"
                         "scsi0:3.present = \"TRUE\"\nscsi0:3.fileName = \"gone.pqdk\"\n",
                         &info);
   /* Not running: the guest's own (empty) value counts as none, the disks answer. */
   char *version = nullptr;
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_GUEST_TOOLS_VERSION, &version, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_STREQ(version, "8193");
   free(version);
   /* Running with a reported version: that one. */
   info->live->powerState = RUX_POWERSTATE_POWERED_ON;
   ASSERT_EQ(RuxPropList_SetString(&info->guestInfo, RUX_PROPERTY_GUEST_TOOLS_VERSION, "9000"),
             RUX_OK);
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_GUEST_TOOLS_VERSION, &version, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_STREQ(version, "9000");
   free(version);
   Rux_ReleaseHandle(vm);
}

TEST_F(RuxVMFixture, ConnectedOnlyPropertiesAndFixedAnswers)
{
   RuxVMInfo *info = nullptr;
   RuxHandle vm = MakeVM("", &info);
   RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   // Every start value is the opposite of, or different from, the expected answer, so an output
   // that was not written is noticed.
   int32_t step = -1;
   bool hotAdd = true, hotPlug = false;
   int64_t memory = -1;
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_GUEST_MEMORY_GROW_STEP, &step,
                               RUX_PROPERTY_VM_CPU_HOT_ADD_ACTIVE, &hotAdd,
                               RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ENABLED, &hotPlug,
                               RUX_PROPERTY_VM_GUEST_MEMORY_SIZE, &memory, RUX_PROPERTY_NONE),
             RUX_OK);
   // Without a connection the step and the memory size read as 0 and hot add as false, and the
   // call still succeeds. Hot plug reads as true.
   EXPECT_EQ(step, 0);
   EXPECT_FALSE(hotAdd);
   EXPECT_TRUE(hotPlug);
   EXPECT_EQ(memory, 0);

   int marker = 0;
   // For these reads any pointer that is not null counts as a connection, so the address of a
   // local will do.
   info->live->socketConnection = &marker;   /* connected, nothing reported yet */
   ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_GUEST_MEMORY_GROW_STEP, &step,
                               RUX_PROPERTY_VM_CPU_HOT_ADD_ACTIVE, &hotAdd, RUX_PROPERTY_NONE),
             RUX_OK);
   // Once connected, the step falls back to 32 until a value is reported, and hot add reads as
   // true.
   EXPECT_EQ(step, 32);
   EXPECT_TRUE(hotAdd);
   // The memory size has no such fallback: connected but unreported, it is an error instead of a 0
   // that looks like an answer.
   EXPECT_EQ(RuxVMGetInt64Property(r, RUX_PROPERTY_VM_GUEST_MEMORY_SIZE, &memory),
             RUX_E_VM_NOT_RUNNING);
   ASSERT_EQ(RuxPropList_SetInt(&r->properties, RUX_PROPERTY_VM_GUEST_MEMORY_GROW_STEP, 64),
             RUX_OK);
   // A stored step takes precedence over the fallback of 32.
   ASSERT_EQ(RuxVMGetIntProperty(r, RUX_PROPERTY_VM_GUEST_MEMORY_GROW_STEP, &step), RUX_OK);
   EXPECT_EQ(step, 64);
   // The marker is no real connection and lives on this stack, so it is taken out before the
   // handle is released.
   info->live->socketConnection = nullptr;

   /* Unlisted identifiers and missing outputs. */
   EXPECT_EQ(RuxVMGetIntProperty(r, 9999, &step), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxVMGetIntProperty(r, RUX_PROPERTY_VM_NUM_VCPUS, nullptr), RUX_E_INVALID_ARG);
   // Refused writes differ in their error: the running state is not a settable property, while the
   // instance identifier below can be set only on a working copy.
   EXPECT_EQ(RuxVMSetBoolProperty(r, RUX_PROPERTY_VM_IS_RUNNING, true),
             RUX_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(RuxVMSetBoolProperty(r, RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ENABLED, false), RUX_OK);
   EXPECT_EQ(RuxVMSetStringProperty(r, RUX_PROPERTY_VM_INSTANCE_UUID, "x"),
             RUX_E_REQUIRES_WORKING_COPY);
   /* The guest facts start as "nothing known". */
   int32_t toolsState = 0;
   ASSERT_EQ(RuxVMGetIntProperty(r, RUX_PROPERTY_VM_TOOLS_STATE, &toolsState), RUX_OK);
   EXPECT_EQ(toolsState, RUX_TOOLSSTATE_UNKNOWN);
   Rux_ReleaseHandle(vm);
}

// Needs no host and no handle, so it is a plain test without the fixture.
TEST(RuxVMPaths, ExtensionsAreReplacedAndBackslashesCollapsed)
{
   // A known or foreign extension is replaced, and a missing one is appended. In the last row the
   // input holds two backslashes at each separator once the C++ escapes are read, and the results
   // hold one.
   const struct {
      const char *in;
      const char *qor;
      const char *qorf;
   } cases[] = {
      {"/vms/a.qor", "/vms/a.qor", "/vms/a.qorf"},
      {"/vms/a.cfg", "/vms/a.qor", "/vms/a.qorf"},
      {"/vms/noext", "/vms/noext.qor", "/vms/noext.qorf"},
      {"C:\\\\vms\\\\b.qor", "C:\\vms\\b.qor", "C:\\vms\\b.qorf"},
   };
   for (const auto &c : cases) {
      char *qor = nullptr, *qorf = nullptr;
      ASSERT_EQ(RuxUtil_MakeQorPath(c.in, &qor), RUX_OK);
      ASSERT_EQ(RuxUtil_MakeQorfPath(c.in, &qorf), RUX_OK);
      // The input is added to the message, since the line number alone would not tell which row
      // failed.
      EXPECT_STREQ(qor, c.qor) << c.in;
      EXPECT_STREQ(qorf, c.qorf) << c.in;
      free(qor);
      free(qorf);
   }
   char *out = nullptr;
   // The byte 0xff never occurs in valid UTF-8, so the path is refused and the output stays null,
   // leaving nothing to free.
   EXPECT_EQ(RuxUtil_MakeQorfPath("bad\xff.qor", &out), RUX_E_INVALID_UTF8_STRING);
   EXPECT_EQ(out, nullptr);
   // A missing output gives RUX_E_FAIL here, unlike the property getters, which answer
   // RUX_E_INVALID_ARG.
   EXPECT_EQ(RuxUtil_MakeQorfPath("/a.qor", nullptr), RUX_E_FAIL);
}
