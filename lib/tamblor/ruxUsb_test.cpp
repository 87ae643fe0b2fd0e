// Tests of USB devices of a VM handle: persistent entries of the
// configuration file loaded and saved (the file against its expected
// text), the runtime lists of locator texts made by the locator
// formatter, the reader of the VM process's list reply on malformed
// messages, and the connect step's request answered in VMDB, alone and
// as the step of a commit.
#include "tamblor/ruxUsb.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamblor/ruxBacking.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "ruxLocator/ruxLocator.h"
#include "tamblor/ruxVMEdit.h"
#include "tamblor/ruxWorkingCopy.h"
#include "tamblor/testHelpers/ruxDeviceFixture.h"
#include "testsupport/tempRoot.h"

namespace {

// Exercises the USB devices of a VM handle by calling the loader, saver, list parser and connect
// step directly and comparing the device list, the configuration file and the VMDB nodes with
// expected texts. No VM process runs: a non-NULL socketConnection makes the machine look
// connected, and the tests write the answers into VMDB themselves, then call the status callback
// by hand. A connect test therefore goes in a fixed order: queue a device, run the step, read the
// request it wrote, set its outputs, set its status, call the callback. The fixture lends each
// test a configuration path and the USB host option, and takes the option back afterwards.
class RuxUsbTest : public RuxDeviceFixture {
protected:
   void SetUp() override
   {
      // The base fixture comes first, because info_ and root_ are used right after it.
      RuxDeviceFixture::SetUp();
      savedOptions_ = info_->host->hostOptions;
      info_->host->hostOptions |= RUX_HOSTOPTION_SUPPORT_USB_DEVICES;
      path_ = root_->path("usb.qor");
      // The path must be a heap copy: RuxVMDestroyInfo frees configPath, and one test frees and
      // replaces it itself.
      info_->configPath = strdup(path_.c_str());
   }
   void TearDown() override
   {
      info_->host->hostOptions = savedOptions_;
      // A test may have stored its own address here. It has to be gone before the base fixture
      // tears the handle down, since RuxVMDestroyInfo hands the record to RuxVMConn_CloseSocket.
      info_->live->socketConnection = nullptr;
      // The step function is global to the process. With NULL the step's status goes to the commit
      // again, which the commit test depends on.
      RuxUsb_SetStepDone(nullptr);
      RuxDeviceFixture::TearDown();
   }
   /* A locator's key text made by the client's formatter. */
   static std::string Locator(uint32_t vid, uint32_t pid, uint32_t pathCount, uint32_t port,
                              const char *name = "")
   {
      RuxDeviceLocator l{};
      // Vendor and product share one number: 0x46d and 0xc52b give 0x46dc52b. The path word
      // likewise holds its count in the low four bits and the port above them, so count 2 with
      // port 0x31 gives 0x312.
      l.id = (uint64_t)vid << 16 | pid;
      l.path = pathCount | port << 4;
      snprintf(l.name, sizeof l.name, "%s", name);
      char *text = RuxClient_FormatLocator(&l);
      // A formatter failure turns into an empty string, so the caller's comparison fails instead
      // of a null pointer reaching std::string.
      std::string s = text != nullptr ? text : "";
      free(text);
      return s;
   }
   RuxBackingInfo *Backing(RuxDeviceInfo *d)
   {
      return RuxBacking_GetInfo(RuxHandle_Lookup(d->backing, RUX_HANDLETYPE_DEVICE_BACKING, nullptr));
   }
   std::vector<RuxDeviceInfo *> Usb()
   {
      std::vector<RuxDeviceInfo *> out;
      // The list can hold null entries, and devices of other types are left out, so an index into
      // the result is a position among the USB devices and not in the machine's device list.
      for (RuxDeviceInfo *d : Devices()) {
         if (d != nullptr && d->deviceType == RUX_DEVICETYPE_USB_DEVICE) {
            out.push_back(d);
         }
      }
      return out;
   }
   uint32_t savedOptions_ = 0;
   std::string path_;
};

TEST_F(RuxUsbTest, PersistentEntriesAreLoadedOncePerPattern)
{
   std::string a = Locator(0x46d, 0xc52b, 0, 0), b = Locator(0x1234, 0x1, 0, 0);
   // The two slots have a gap between them on purpose: the device's uniqueId is expected to be the
   // slot number, 0 and 5, and not a running count.
   ASSERT_TRUE(TestSupport_WriteFile(path_, "displayName = \"box\"\n"
                                            "usb.autoConnect.device0 = \"" + a + "\"\n"
                                            "usb.autoConnect.device5 = \"" + b + "\"\n"));
   ASSERT_EQ(RuxUsb_LoadPersistent(record_), RUX_OK);
   std::vector<RuxDeviceInfo *> usb = Usb();
   ASSERT_EQ(usb.size(), 2u);
   EXPECT_EQ(usb[0]->uniqueId, 0);
   EXPECT_EQ(usb[1]->uniqueId, 5);
   EXPECT_EQ(usb[1]->controllerType, RUX_ADAPTER_USB);
   EXPECT_STREQ(Backing(usb[0])->pattern, a.c_str());
   EXPECT_EQ(Backing(usb[1])->backingType, RUX_DEVICEBACKINGTYPE_USB_HOST_DEVICE);

   /* An entry that an existing pattern contains makes no device; the same file adds nothing. */
   std::string part = a.substr(0, a.find(' '));
   // Slot 5 is absent from this file, yet two devices are still expected afterwards: loading adds
   // devices and does not take away those whose entry has gone.
   ASSERT_TRUE(TestSupport_WriteFile(path_, "usb.autoConnect.device0 = \"" + a + "\"\n"
                                            "usb.autoConnect.device7 = \"" + part + "\"\n"));
   ASSERT_EQ(RuxUsb_LoadPersistent(record_), RUX_OK);
   EXPECT_EQ(Usb().size(), 2u);

   /* A file that cannot be read. */
   free(info_->configPath);
   info_->configPath = strdup(root_->path("missing.qor").c_str());
   EXPECT_EQ(RuxUsb_LoadPersistent(record_), RUX_E_FAIL);
}

TEST_F(RuxUsbTest, SavingWritesTheSlotsOfPersistentDevicesOnly)
{
   std::string a = Locator(0x46d, 0xc52b, 0, 0), b = Locator(0x1234, 0x1, 0, 0);
   std::string text = "displayName = \"box\"\n"
                      "usb.autoConnect.device0 = \"" + a + "\"\n"
                      "usb.autoConnect.device5 = \"" + b + "\"\n";
   ASSERT_TRUE(TestSupport_WriteFile(path_, text));
   ASSERT_EQ(RuxUsb_LoadPersistent(record_), RUX_OK);
   std::vector<RuxDeviceInfo *> usb = Usb();
   ASSERT_EQ(usb.size(), 2u);
   // Only the second device stays persistent, so the save below has to drop one entry and keep the
   // other.
   Backing(usb[0])->persistent = 0;

   /* While the machine runs nothing changes. */
   info_->live->socketConnection = (void *)this;
   ASSERT_EQ(RuxUsb_SavePersistent(info_), RUX_OK);
   EXPECT_EQ(TestSupport_ReadFile(path_), text);
   info_->live->socketConnection = nullptr;

   // The remaining locator was loaded from slot 5 and comes back in slot 1, while the old entries
   // 0 and 5 are both gone. A slot number is therefore not kept over a save, and stale slots have
   // to be cleared.
   ASSERT_EQ(RuxUsb_SavePersistent(info_), RUX_OK);
   /* The dictionary writer's form: its encoding line first, lines ended by CR LF. */
   EXPECT_EQ(TestSupport_ReadFile(path_), ".encoding = \"windows-1252\"\r\n"
                                          "displayName = \"box\"\r\n"
                                          "usb.autoConnect.device1 = \"" + b + "\"\r\n");
}

TEST_F(RuxUsbTest, RuntimeListsUpdateTheDevicesTheyName)
{
   std::string a = Locator(0x46d, 0xc52b, 2, 0x31, "Mouse"), b = Locator(0x1234, 0x1, 1, 4);
   // The host text has an empty line and a line that is no locator between the two real ones. Both
   // are passed over without using up an id, so the devices get 0 and 1.
   std::string host = a + "\n\nvid:zz bogus:line\n" + b + "\n";
   ASSERT_EQ(RuxUsb_ParseLists(info_, "<usbList></usbList>\n", host.c_str()), RUX_OK);
   std::vector<RuxDeviceInfo *> usb = Usb();
   ASSERT_EQ(usb.size(), 2u);
   EXPECT_FALSE(usb[0]->connected);
   EXPECT_TRUE(usb[0]->listedAtRunTime);
   EXPECT_EQ(usb[0]->uniqueId, 0);
   EXPECT_EQ(usb[1]->uniqueId, 1);
   RuxBackingInfo *first = Backing(usb[0]);
   EXPECT_STREQ(first->pattern, a.c_str());
   EXPECT_STREQ(first->name, "Mouse");
   EXPECT_EQ(first->vendor, 0x46d);
   EXPECT_EQ(first->product, 0xc52b);
   // Copied into a string of the test's own, because the next parse may replace the text in the
   // backing.
   std::string place = first->physicalPath;
   EXPECT_FALSE(place.empty());

   /* The attached device matches the first by its physical path: updated, not added. */
   std::string attached = "<usbList><usbDevice>" + a + "</usbDevice></usbList>\n";
   // The handle is remembered to show that the second parse updates the existing device in place.
   // A device removed and added again would have another handle, and clients holding the old one
   // would lose it.
   RuxHandle handle = usb[0]->owner->handle;
   ASSERT_EQ(RuxUsb_ParseLists(info_, attached.c_str(), host.c_str()), RUX_OK);
   usb = Usb();
   ASSERT_EQ(usb.size(), 2u);
   EXPECT_EQ(usb[0]->owner->handle, handle);
   EXPECT_TRUE(usb[0]->connected);
   EXPECT_STREQ(Backing(usb[0])->physicalPath, place.c_str());

   /* A device the lists no longer name goes. */
   ASSERT_EQ(RuxUsb_ParseLists(info_, attached.c_str(), (a + "\n").c_str()), RUX_OK);
   EXPECT_EQ(Usb().size(), 1u);
   // An empty text is a valid empty list, but a missing one is refused.
   EXPECT_EQ(RuxUsb_ParseLists(info_, nullptr, ""), RUX_E_INVALID_ARG);
}

/* The VM process's reply layout: header, three words, the two texts. */
std::vector<uint8_t>
Reply(const std::string &attached, const std::string &host, int64_t firstWord = -1)
{
   // The header is left zero, then come three words and two texts, so the texts start at byte 51 +
   // 12 = 63. A firstWord of zero or more replaces the true length of the attached text, which
   // lets a test send a length that does not fit the message.
   std::vector<uint8_t> m(RUX_USBLIST_REPLY_HEADER, 0);
   auto word = [&](uint32_t v) {
      // The words go out with the low byte first: a length of 4 becomes the bytes 4, 0, 0, 0.
      for (int i = 0; i < 4; i++) {
         m.push_back((uint8_t)(v >> (8 * i)));
      }
   };
   word(1);
   word(firstWord >= 0 ? (uint32_t)firstWord : (uint32_t)attached.size() + 1);
   word((uint32_t)host.size() + 1);
   m.insert(m.end(), attached.begin(), attached.end());
   m.push_back(0);
   m.insert(m.end(), host.begin(), host.end());
   m.push_back(0);
   return m;
}

TEST(RuxUsbReplyTest, BothTextsAreReadOnlyInsideTheMessage)
{
   std::vector<uint8_t> good = Reply("<usbList></usbList>\n", "vid:1 pid:2");
   char *attached = nullptr, *host = nullptr;
   ASSERT_EQ(RuxUsb_ReadListReply(good.data(), good.size(), &attached, &host), RUX_OK);
   EXPECT_STREQ(attached, "<usbList></usbList>\n");
   EXPECT_STREQ(host, "vid:1 pid:2");
   free(attached);
   free(host);

   std::vector<uint8_t> noNul = Reply("abc", "def");
   noNul.pop_back();
   std::vector<uint8_t> firstUnended = Reply("abc", "def", 2);
   // The plain message for "abc" and "def" has 63 + 4 + 4 = 71 bytes. A first length of 8 puts the
   // second text at 71, just past the last byte, and 0x7FFFFFF0 puts it at 0x8000002F, beyond a
   // signed 32-bit offset. A length of 2 covers "ab" without a NUL, although the second text at 65
   // would still be terminated, so the first text must be checked by itself.
   const struct {
      const char *what;
      std::vector<uint8_t> message;
   } cases[] = {
      {"offset far past the end", Reply("abc", "def", 0x7FFFFFF0)},
      {"offset just at the end", Reply("abc", "def", 8)},
      {"offset zero", Reply("abc", "def", 0)},
      {"second text without its NUL", noNul},
      {"first text without its NUL", firstUnended},
      {"header only", std::vector<uint8_t>(63, 0)},
      {"shorter than the header", std::vector<uint8_t>(20, 0)},
   };
   for (const auto &c : cases) {
      /* An exact-size copy, so that a read past it is seen by the sanitizer. */
      uint8_t *copy = (uint8_t *)malloc(c.message.size());
      memcpy(copy, c.message.data(), c.message.size());
      // Both pointers start with a junk value, so the checks below show that a failing read sets
      // them to null and the caller has nothing to free.
      attached = host = (char *)1;
      EXPECT_EQ(RuxUsb_ReadListReply(copy, c.message.size(), &attached, &host),
                RUX_E_INVALID_MESSAGE_BODY)
         << c.what;
      EXPECT_EQ(attached, nullptr) << c.what;
      EXPECT_EQ(host, nullptr) << c.what;
      free(copy);
   }
}

/* The status of the connect step as the commit receives it. */
std::vector<RuxError> *stepResults;
// The step function is a plain function pointer and cannot capture, so the test points stepResults
// at its own vector before it runs a step.
void
RecordStep(RuxHandleRecord *, RuxError status)
{
   stepResults->push_back(status);
}

TEST_F(RuxUsbTest, TheConnectStepWritesOneRequestAndWaitsForItsAnswer)
{
   std::string a = Locator(0x46d, 0xc52b, 2, 0x31, "Mouse");
   ASSERT_EQ(RuxUsb_ParseLists(info_, "", (a + "\n").c_str()), RUX_OK);
   ASSERT_EQ(Usb().size(), 1u);
   RuxDeviceInfo *device = Usb()[0];
   // The queue owns a reference of its own, which RuxVMFreeArray releases when the VM's data is
   // destroyed. Without this one the release would take the device list's reference.
   Rux_AddRefHandle(device->owner->handle);
   ASSERT_TRUE(RuxHandleArray_Append(&info_->usbConnect, device->owner->handle));
   std::vector<RuxError> results;
   stepResults = &results;
   RuxUsb_SetStepDone(RecordStep);

   /* A machine without its VM process finishes the step at once. */
   RuxUsb_RunConnectJob(record_);
   ASSERT_EQ(results.size(), 1u);
   EXPECT_EQ(results[0], RUX_OK);
   EXPECT_EQ(Dump("/vm/#_t/qor/usbCmd/"), "");

   info_->live->socketConnection = (void *)this;
   // The first run left the device in the queue, so the same entry is used again, this time with a
   // connection.
   RuxUsb_RunConnectJob(record_);
   EXPECT_EQ(results.size(), 1u);
   EXPECT_EQ(device->flags, RUX_DEVFLAG_IN_PROGRESS | RUX_DEVFLAG_READ_BACK);
   std::string dump = Dump("/vm/#_t/qor/usbCmd/");
   // The request is a new element of an array and its name is chosen at run time. The test takes
   // it from the first component of the dump and keeps the slash, so that node names can be
   // appended.
   size_t slash = dump.find('/');
   ASSERT_NE(slash, std::string::npos) << dump;
   std::string element = "/vm/#_t/qor/usbCmd/" + dump.substr(0, slash + 1);
   EXPECT_EQ(Dump(element), "op = connectByPattern\n"
                            "op/connectByPattern/in/autoclean = 0\n"
                            "op/connectByPattern/in/pattern = " + a + "\n"
                            "op/connectByPattern/in/persistent = 0\n"
                            "op/connectByPattern/in/sticky = 1\n");

   /* The VM process answers: in progress first, then done with the device's details. */
   std::string status = element + "status";
   // The change is built by hand and delivered by a direct call. Its path points into the string
   // status, which has to live as long as the change is used.
   VmdbChange change{};
   change.op = VMDB_OP_SET;
   change.path = status.c_str();
   // Set takes paths relative to the VM's node, so the length of kVm is cut from the front of the
   // absolute path.
   Set(status.substr(strlen(kVm)), "inProgress");
   RuxUsb_OnRequestStatus(info_, &change);
   // A status of inProgress must neither finish the step nor clear the device's flags.
   EXPECT_TRUE(results.size() == 1u && device->flags == (RUX_DEVFLAG_IN_PROGRESS |
                                                        RUX_DEVFLAG_READ_BACK));
   // The outputs are written before the status turns to done, because the callback reads them when
   // it sees that status.
   Set(element.substr(strlen(kVm)) + "op/connectByPattern/out/id", "77");
   Set(element.substr(strlen(kVm)) + "op/connectByPattern/out/description", "Optical mouse");
   Set(status.substr(strlen(kVm)), "done");
   RuxUsb_OnRequestStatus(info_, &change);
   ASSERT_EQ(results.size(), 2u);
   EXPECT_EQ(results[1], RUX_OK);
   EXPECT_EQ(device->flags, 0u);
   EXPECT_EQ(Backing(device)->id, 77);
   EXPECT_STREQ(Backing(device)->description, "Optical mouse");
}

TEST_F(RuxUsbTest, ACommitConnectsItsQueuedDevicesAfterTheEdit)
{
   ASSERT_TRUE(TestSupport_WriteFile(path_, "displayName = \"box\"\n"));
   Set("qor/cfgState/val/generationNo", "1");
   ASSERT_EQ(RuxDevList_Refresh(record_), RUX_OK);
   std::string a = Locator(0x46d, 0xc52b, 2, 0x31, "Mouse");
   ASSERT_EQ(RuxUsb_ParseLists(info_, "", (a + "\n").c_str()), RUX_OK);
   ASSERT_EQ(Usb().size(), 1u);
   RuxHandle copy = 0;
   ASSERT_EQ(RuxHandle_CreateWorkingCopy(record_->handle, false, nullptr, nullptr, &copy), RUX_OK);
   RuxHandleRecord *w = RuxHandle_Lookup(copy, RUX_HANDLETYPE_VM, nullptr);
   RuxVMInfo *wi = RuxVM_GetInfo(w);
   ASSERT_NE(wi, nullptr);
   RuxDeviceInfo *usb = nullptr;
   // The commit works on the copy's queue, so the device has to be found in the copy's own list.
   // Usb() above gave the device of the base handle.
   for (int32_t i = 0; i < wi->devices.count; i++) {
      RuxDeviceInfo *d =
         RuxDevice_GetInfo(RuxHandle_Lookup(wi->devices.items[i], RUX_HANDLETYPE_DEVICE, nullptr));
      if (d != nullptr && d->deviceType == RUX_DEVICETYPE_USB_DEVICE) {
         usb = d;
      }
   }
   ASSERT_NE(usb, nullptr);
   Rux_AddRefHandle(usb->owner->handle);
   ASSERT_TRUE(RuxHandleArray_Append(&wi->usbConnect, usb->owner->handle));

   /* The machine runs: the edit is published, then its status lets the USB step start. */
   info_->live->socketConnection = (void *)this;
   RuxHandle job = RuxHandle_CommitWorkingCopy(copy, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   ASSERT_NE(w->typeText, nullptr);
   // typeText is the path the edit writes its input to. Without the input suffix it names the
   // command element, and the status node the commit waits for is directly below that element.
   std::string element(w->typeText, strlen(w->typeText) - strlen(RUX_VMEDIT_INPUT));
   Set(element.substr(strlen(kVm)) + "status", "done");
   std::string cfgStatus = element + "status";
   VmdbChange change{};
   change.op = VMDB_OP_SET;
   change.path = cfgStatus.c_str();
   RuxVMOnCfgStateStatus(wi, &change);
   // The edit has succeeded, but the job has to stay open: the USB request was only just written
   // and its answer is still to come.
   EXPECT_FALSE(RuxJob_IsComplete(job));
   EXPECT_EQ(usb->flags, RUX_DEVFLAG_IN_PROGRESS | RUX_DEVFLAG_READ_BACK);
   std::string dump = Dump("/vm/#_t/qor/usbCmd/");
   size_t slash = dump.find('/');
   ASSERT_NE(slash, std::string::npos) << dump;
   std::string request = "/vm/#_t/qor/usbCmd/" + dump.substr(0, slash + 1);
   EXPECT_NE(Dump(request).find("op/connectByPattern/in/pattern = " + a + "\n"), std::string::npos)
      << Dump(request);

   /* The answer (to the base, which hands it to its copy) ends the step and the commit. */
   info_->live->socketConnection = nullptr;
   std::string usbStatus = request + "status";
   change.path = usbStatus.c_str();
   Set(usbStatus.substr(strlen(kVm)), "done");
   // The callback gets the base's data although the queue and the device are the copy's. The job
   // completes only if the answer is passed on.
   RuxUsb_OnRequestStatus(info_, &change);
   ASSERT_TRUE(RuxJob_IsComplete(job));
   EXPECT_EQ(RuxJob_GetError(job), RUX_OK);
   /* The copy's devices went with its end. */
   EXPECT_EQ(wi->devices.count, 0);
   EXPECT_EQ(record_->workingCopy, nullptr);
   Rux_ReleaseHandle(job);
   Rux_ReleaseHandle(copy);
}

} // namespace
