// Tests of editing a machine on a working copy of its VM handle: the
// "setCfgState" command the copy creates (its nodes against the expected
// dump once the commit publishes it), a device change written below the
// command's input, the command's status deciding the commit ("done", or
// "error" with its text logged, anything else ignored), the device list
// of a base whose configuration moved on, a commit of a machine without
// its VM process that sends no USB-list request, and the connection
// settings read from and written to a device's media.
#include "tamblor/ruxVMEdit.h"

#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tamblor/ruxBacking.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/ruxWorkingCopy.h"
#include "tamblor/testHelpers/ruxDeviceFixture.h"
#include "testsupport/logCapture.h"

namespace {

class RuxVMEditTest : public RuxDeviceFixture {
protected:
   void SetUp() override
   {
      RuxDeviceFixture::SetUp();
      Device("#_ide1_0", {{"key", "ide1:0"},
                          {"class", "ideDev"},
                          {"class/ideDev/ctlrIx", "1"},
                          {"class/ideDev/ix", "0"},
                          {"class/ideDev/subclass", "cdrom"},
                          {"class/ideDev/subclass/cdrom/hostif", "device"}});
      Device("#_ethernet0", {{"class", "nic"}, {"class/nic/networkName", "lan"}});
      Set("qor/cfgState/val/generationNo", "7");
      ASSERT_EQ(RuxDevList_Refresh(record_), RUX_OK);
   }
   /* A new exclusive working copy of the machine. */
   RuxHandleRecord *Copy()
   {
      RuxHandle copy = 0;
      EXPECT_EQ(RuxHandle_CreateWorkingCopy(record_->handle, false, nullptr, nullptr, &copy),
                RUX_OK);
      return RuxHandle_Lookup(copy, RUX_HANDLETYPE_VM, nullptr);
   }
   /* The command's status as the host services would set it, handed to the copy. */
   void Answer(RuxHandleRecord *copy, const std::string &element, const std::string &status,
               const char *errorText = nullptr)
   {
      Set(element.substr(strlen(kVm)) + "status", status);
      if (errorText != nullptr) {
         Set(element.substr(strlen(kVm)) + "status/error/errMsg", errorText);
      }
      std::string path = element + "status";
      VmdbChange change{};
      change.op = VMDB_OP_SET;
      change.path = path.c_str();
      RuxVMOnCfgStateStatus(RuxVM_GetInfo(copy), &change);
   }
   /* The command element of a copy's write path ("/vm/#_t/cmd/##<n>/"). */
   static std::string Element(RuxHandleRecord *copy)
   {
      std::string path = copy->typeText;
      return path.substr(0, path.size() - strlen(RUX_VMEDIT_INPUT));
   }
};

TEST_F(RuxVMEditTest, ACommitPublishesTheCommandAndCompletesWhenItIsDone)
{
   RuxHandle before = info_->devices.items[0];
   RuxHandleRecord *copy = Copy();
   ASSERT_NE(copy, nullptr);
   /* The generation did not move: the base kept its devices. */
   EXPECT_EQ(info_->devices.items[0], before);
   RuxVMInfo *w = RuxVM_GetInfo(copy);
   ASSERT_EQ(w->devices.count, 2);
   std::string element = Element(copy);
   EXPECT_EQ(Dump(std::string(kVm) + "cmd/"), "");

   /* A device change on the copy goes below the command's input. */
   RuxHandle list = 0;
   ASSERT_EQ(RuxPropertyList_Create(&list), RUX_OK);
   ASSERT_EQ(RuxPropertyList_SetProperties(list, RUX_PROPERTY_DEVICE_HOST_FILE, "tools.iso", 0),
             RUX_OK);
   RuxHandle backing = 0;
   LogCapture attachLog;
   RuxHandle cdrom = 0;
   for (int32_t i = 0; i < w->devices.count; i++) {
      RuxDeviceInfo *d =
         RuxDevice_GetInfo(RuxHandle_Lookup(w->devices.items[i], RUX_HANDLETYPE_DEVICE, nullptr));
      ASSERT_NE(d, nullptr);
      EXPECT_TRUE(d->owner->isWorkingCopy);
      if (d->deviceType == RUX_DEVICETYPE_CDROM) {
         cdrom = w->devices.items[i];
      }
   }
   ASSERT_EQ(RuxDevice_AttachBacking(cdrom, RUX_DEVICEBACKINGTYPE_FILE, list,
                                     &backing, nullptr),
             RUX_OK)
      << attachLog.Text();
   Rux_ReleaseHandle(list);

   RuxHandle job = RuxHandle_CommitWorkingCopy(copy->handle, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   EXPECT_FALSE(RuxJob_IsComplete(job));
   std::string dump = std::regex_replace(Dump(std::string(kVm) + "cmd/"), std::regex("##[0-9a-f]+"),
                                         "##N");
   /* The input is the whole configuration state the edit read, with the change over it. */
   EXPECT_EQ(dump, "##N/op = setCfgState\n"
                   "##N/op/setCfgState/in/val/dev/#_ethernet0/class = nic\n"
                   "##N/op/setCfgState/in/val/dev/#_ethernet0/class/nic/networkName = lan\n"
                   "##N/op/setCfgState/in/val/dev/#_ide1_0/class = ideDev\n"
                   "##N/op/setCfgState/in/val/dev/#_ide1_0/class/ideDev/ctlrIx = 1\n"
                   "##N/op/setCfgState/in/val/dev/#_ide1_0/class/ideDev/subclass = cdrom\n"
                   "##N/op/setCfgState/in/val/dev/#_ide1_0/class/ideDev/subclass/cdrom/hostif = image\n"
                   "##N/op/setCfgState/in/val/dev/#_ide1_0/class/ideDev/subclass/cdrom/hostif/image/"
                   "filePath = tools.iso\n"
                   "##N/op/setCfgState/in/val/dev/#_ide1_0/key = ide1:0\n"
                   "##N/op/setCfgState/in/val/generationNo = 7\n");

   /* Any other status is ignored; "done" ends the commit with the base. */
   Answer(copy, element, "inProgress");
   EXPECT_FALSE(RuxJob_IsComplete(job));
   Answer(copy, element, "done");
   ASSERT_TRUE(RuxJob_IsComplete(job));
   EXPECT_EQ(RuxJob_GetError(job), RUX_OK);
   /* The command is gone; no USB-list request went to the (absent) VM process. */
   EXPECT_EQ(Dump(std::string(kVm) + "cmd/"), "");
   EXPECT_EQ(RuxOp_CountQueued(), 0);
   EXPECT_EQ(record_->workingCopy, nullptr);
   Rux_ReleaseHandle(job);
   Rux_ReleaseHandle(copy->handle);
   RuxHandle_Close(backing);
   Rux_ReleaseHandle(backing);
}

TEST_F(RuxVMEditTest, AnErrorStatusFailsTheCommitWithItsTextLogged)
{
   RuxHandleRecord *copy = Copy();
   ASSERT_NE(copy, nullptr);
   std::string element = Element(copy);
   RuxHandle job = RuxHandle_CommitWorkingCopy(copy->handle, nullptr, nullptr);
   LogCapture log;
   Answer(copy, element, "error", "the value is out of range");
   ASSERT_TRUE(RuxJob_IsComplete(job));
   EXPECT_EQ(RuxJob_GetError(job), RUX_E_VMDB);
   EXPECT_NE(log.Text().find("the value is out of range"), std::string::npos) << log.Text();
   EXPECT_EQ(Dump(std::string(kVm) + "cmd/"), "");
   Rux_ReleaseHandle(job);
   Rux_ReleaseHandle(copy->handle);
}

TEST_F(RuxVMEditTest, AFinishedDeviceCopyCommitsItsBackingCopy)
{
   RuxHandleRecord *copy = Copy();
   ASSERT_NE(copy, nullptr);
   RuxVMInfo *w = RuxVM_GetInfo(copy);
   RuxHandleRecord *cdrom = nullptr;
   for (int32_t i = 0; i < w->devices.count; i++) {
      RuxHandleRecord *d = RuxHandle_Lookup(w->devices.items[i], RUX_HANDLETYPE_DEVICE, nullptr);
      ASSERT_NE(RuxDevice_GetInfo(d), nullptr);
      if (RuxDevice_GetInfo(d)->deviceType == RUX_DEVICETYPE_CDROM) {
         cdrom = d;
      }
   }
   ASSERT_NE(cdrom, nullptr);
   RuxDeviceInfo *d = RuxDevice_GetInfo(cdrom);
   RuxHandle backing = d->backing;
   RuxHandleRecord *b = RuxHandle_Lookup(backing, RUX_HANDLETYPE_DEVICE_BACKING, nullptr);
   ASSERT_NE(b, nullptr);
   ASSERT_TRUE(b->isWorkingCopy);
   RuxHandleRecord *base = b->base;
   ASSERT_NE(base, nullptr);
   EXPECT_EQ(base->workingCopy, b);
   Rux_AddRefHandle(backing);

   EXPECT_EQ(RuxDevice_CommitEdit(cdrom), RUX_OK);
   /* The backing copy was committed: its links are gone and the device dropped it. */
   EXPECT_EQ(d->backing, 0u);
   EXPECT_EQ(b->editState, RUX_EDITSTATE_NONE);
   EXPECT_EQ(b->base, nullptr);
   EXPECT_EQ(base->workingCopy, nullptr);
   Rux_ReleaseHandle(backing);
   /* A second call finds nothing left to commit. */
   EXPECT_EQ(RuxDevice_CommitEdit(cdrom), RUX_OK);
   ASSERT_EQ(RuxHandle_DiscardWorkingCopy(copy->handle), RUX_OK);
   Rux_ReleaseHandle(copy->handle);

   /* A backing copy whose base went with a rebuilt device list is left for the close. */
   copy = Copy();
   ASSERT_NE(copy, nullptr);
   w = RuxVM_GetInfo(copy);
   cdrom = nullptr;
   for (int32_t i = 0; i < w->devices.count; i++) {
      RuxHandleRecord *dev = RuxHandle_Lookup(w->devices.items[i], RUX_HANDLETYPE_DEVICE, nullptr);
      if (RuxDevice_GetInfo(dev)->deviceType == RUX_DEVICETYPE_CDROM) {
         cdrom = dev;
      }
   }
   ASSERT_NE(cdrom, nullptr);
   ASSERT_EQ(RuxDevList_Refresh(record_), RUX_OK);
   LogCapture log;
   EXPECT_EQ(RuxDevice_CommitEdit(cdrom), RUX_OK);
   EXPECT_NE(RuxDevice_GetInfo(cdrom)->backing, 0u);
   EXPECT_EQ(log.Text().find("not committed"), std::string::npos) << log.Text();
   ASSERT_EQ(RuxHandle_DiscardWorkingCopy(copy->handle), RUX_OK);
   Rux_ReleaseHandle(copy->handle);
}

TEST_F(RuxVMEditTest, AConnectionSettingMarksItsDevicesMediaInTheEdit)
{
   RuxHandleRecord *copy = Copy();
   ASSERT_NE(copy, nullptr);
   RuxVMInfo *w = RuxVM_GetInfo(copy);
   /* The change hook as the setters of the connection settings run it. */
   for (int32_t i = 0; i < w->devices.count; i++) {
      RuxHandleRecord *d = RuxHandle_Lookup(w->devices.items[i], RUX_HANDLETYPE_DEVICE, nullptr);
      ASSERT_EQ(RuxDevice_OnPropertyChanged(d, RUX_PROPERTY_DEVICE_START_CONNECTED), RUX_OK);
   }
   std::string element = Element(copy);
   RuxHandle job = RuxHandle_CommitWorkingCopy(copy->handle, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   /* The CD-ROM marks its element from its subclass, the network adapter from its class. */
   std::string dump = Dump(element + "op/setCfgState/in/val/dev/");
   EXPECT_NE(dump.find("#_ide1_0/media = removable\n"), std::string::npos) << dump;
   EXPECT_NE(dump.find("#_ethernet0/media = removable\n"), std::string::npos) << dump;
   Answer(copy, element, "done");
   EXPECT_TRUE(RuxJob_IsComplete(job));
   Rux_ReleaseHandle(job);
   Rux_ReleaseHandle(copy->handle);
}

TEST_F(RuxVMEditTest, TheConnectionSettingsAreReadFromAndWrittenToTheDevicesMedia)
{
   Set("qor/cfgState/val/dev/#_ide1_0/media", "removable");
   Set("qor/cfgState/val/dev/#_ide1_0/media/removable/startConnected", "0");
   RuxHandleRecord *copy = Copy();
   ASSERT_NE(copy, nullptr);
   RuxVMInfo *w = RuxVM_GetInfo(copy);
   RuxHandle cdrom = 0, nic = 0;
   for (int32_t i = 0; i < w->devices.count; i++) {
      RuxDeviceInfo *d =
         RuxDevice_GetInfo(RuxHandle_Lookup(w->devices.items[i], RUX_HANDLETYPE_DEVICE, nullptr));
      (d->deviceType == RUX_DEVICETYPE_CDROM ? cdrom : nic) = w->devices.items[i];
   }
   ASSERT_NE(cdrom, 0u);
   ASSERT_NE(nic, 0u);
   /* Read from the element's media, from the drive's subclass node. */
   bool startConnected = true;
   ASSERT_EQ(Rux_GetProperties(cdrom, RUX_PROPERTY_DEVICE_START_CONNECTED, &startConnected,
                               RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_FALSE(startConnected);
   /* Set through the property: the change hook chooses the media, the value goes below it. */
   ASSERT_EQ(Rux_SetProperties(cdrom, RUX_PROPERTY_DEVICE_START_CONNECTED, true,
                               RUX_PROPERTY_NONE),
             RUX_OK);
   ASSERT_EQ(Rux_SetProperties(nic, RUX_PROPERTY_DEVICE_START_CONNECTED, false,
                               RUX_PROPERTY_DEVICE_ALLOW_GUEST_CONTROL, false, RUX_PROPERTY_NONE),
             RUX_OK);
   std::string element = Element(copy);
   RuxHandle job = RuxHandle_CommitWorkingCopy(copy->handle, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   std::string dump = Dump(element + "op/setCfgState/in/val/dev/");
   for (const char *line : {"#_ide1_0/media = removable\n",
                            "#_ide1_0/media/removable/startConnected = 1\n",
                            "#_ethernet0/media = removable\n",
                            "#_ethernet0/media/removable/startConnected = 0\n",
                            "#_ethernet0/media/removable/allowGuestConnectionControl = 0\n"}) {
      EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
   }
   Answer(copy, element, "done");
   EXPECT_TRUE(RuxJob_IsComplete(job));
   Rux_ReleaseHandle(job);
   Rux_ReleaseHandle(copy->handle);
}

TEST_F(RuxVMEditTest, ABaseWhoseConfigurationMovedOnReadsItsDevicesFirst)
{
   RuxHandle before = info_->devices.items[0];
   Set("qor/cfgState/val/generationNo", "8");
   RuxHandleRecord *copy = Copy();
   ASSERT_NE(copy, nullptr);
   EXPECT_EQ(info_->configGeneration, 8);
   EXPECT_TRUE(RuxHandle_IsClosed(before));
   EXPECT_EQ(RuxVM_GetInfo(copy)->devices.count, 2);
   /* A discarded copy drops its devices and its command's transaction; the command ends. */
   ASSERT_NE(copy->typeText, nullptr);
   ASSERT_EQ(RuxHandle_DiscardWorkingCopy(copy->handle), RUX_OK);
   EXPECT_EQ(Dump(std::string(kVm) + "cmd/"), "");
   EXPECT_EQ(copy->typeText, nullptr);
   EXPECT_EQ(record_->workingCopy, nullptr);
   Rux_ReleaseHandle(copy->handle);
}

} // namespace
