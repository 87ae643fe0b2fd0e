/*
 * toolsInstall_test.cpp --
 *
 *    The guest tools installation against the guest double and a fake
 *    CD-ROM drive: the image's signature (made with the openssl command
 *    line), the manual way with the drive switched and put back, the
 *    automatic way through the system agent, a second request while one
 *    runs, an eject while waiting, and the state saved into a real
 *    checkpoint file and entered again after the restore.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/tools/fileServerLink.h"

#include "qor/guestrpc/namedCmd.h"
#include "qor/guestrpc/guestState.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/stateNames.h"
#include "qor/state/testHelpers/checkpointRun.h"
#include "qor/tools/toolsInstall.h"
#include "qor/tools/toolsVersion.h"

#include "testsupport/installPath.h"
#include "user/util.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// Ties the fake device to the ide1:0 lines of ConfigText. The module picks a drive from the
// configuration and switches the device of that name, so the two have to agree.
const char kDrive[] = "ide1:0";

// calls keeps the argument of each connect callback in order, true for connect and false for
// disconnect. result is the answer to both kinds, while failConnect makes just the connects fail,
// so a test can let the disconnect succeed and the later connect fail.
struct FakeDrive {
   DeviceDesc desc{};
   int result = DEVICE_CONNECT_OK;
   bool failConnect = false;   /* connecting answers 201 */
   std::vector<bool> calls;
};
// Reached by the plain callback functions, which carry no test object. SetUp makes it, and
// TearDown deletes it after its device is unlinked.
FakeDrive *gDrive;

int
DriveConnect(DeviceDesc *, bool connect)
{
   // Recorded before the answer is chosen, so a refused attempt shows in calls too.
   gDrive->calls.push_back(connect);
   return connect && gDrive->failConnect ? DEVICE_CONNECT_FAILED : gDrive->result;
}

// Leaves the memory alone: the descriptor is a member of FakeDrive, which TearDown deletes.
void
DriveRemove(DeviceDesc *d)
{
   Device_Cleanup(d);
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the expected content.
std::string
ReadAll(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

/* A literal with its NUL bytes. */
template <size_t N>
std::string
Bytes(const char (&text)[N])
{
   // N counts the literal's closing NUL, which is dropped, while NULs inside are kept: "a\0b" has
   // N = 4 and gives three characters. Building the string from the pointer alone would stop at
   // the first NUL.
   return std::string(text, N - 1);
}

// error starts at -1, which is no installation code, so a completion that was never called cannot
// pass for TOOLS_INSTALL_OK, which is 0.
struct Outcome {
   int calls = 0;
   int32_t error = -1;
};

// data is the test's Outcome on the stack, so an installation started with it has to end before
// that Outcome goes out of scope. Counting the calls lets the tests check that the completion
// comes exactly once.
void
RecordDone(int32_t error, void *data)
{
   auto *o = static_cast<Outcome *>(data);
   o->calls++;
   o->error = error;
}

// Each test starts with a signed image in the install directory, a connected fake drive with an
// empty call list, and the module set up. Time moves through Advance, so work the module puts off
// happens at a known point of the test.
class ToolsInstallTest : public ToolsFixture {
protected:
   void SetUp() override
   {
      ToolsFixture::SetUp();
      // Begin answers TOOLS_INSTALL_E_NOT_READY while there is no VM main, so an empty one stands
      // in, and the previous one is kept for TearDown.
      saved_ = Main_ReplaceVMMain(&vm_);
      dir_ = root_.path("drives/c/Pelqar");
      // image_ and projectImage_ name the same file: tests change it through the host path, and
      // the module is given or publishes the project path.
      image_ = dir_ + "/pqtools-linux.iso";
      projectImage_ = "C:\\Pelqar\\pqtools-linux.iso";
      fs::create_directories(dir_);
      // A varying pattern (3, 10, 17 and so on, cut to a byte). The length is no multiple of the
      // 512-byte pieces the digest is read in, so the short last piece is covered as well.
      std::string content(100000, '\0');
      for (size_t i = 0; i < content.size(); i++) {
         content[i] = (char)(i * 7 + 3);
      }
      // The temporary stream closes at the end of this statement, so the whole content is on disk
      // before Sign has openssl read it. The signature covers these bytes, so the order cannot be
      // turned round.
      std::ofstream(image_, std::ios::binary) << content;
      Sign();
      gDrive = new FakeDrive();
      gDrive->desc.name = kDrive;
      gDrive->desc.connect = DriveConnect;
      gDrive->desc.remove = DriveRemove;
      Device_Register(&gDrive->desc);
      // The drive starts out connected, which makes a manual installation disconnect it first. The
      // list is cleared afterwards, so calls holds just what the module asks for.
      ASSERT_EQ(Device_ConnectByName(kDrive, true), DEVICE_CONNECT_OK);
      gDrive->calls.clear();
      ASSERT_TRUE(ToolsInstall_Init());
   }
   void TearDown() override
   {
      // Unlinking the device is the module's removal, so the module ends before the drive it may
      // be using is taken away.
      while (DeviceDesc *d = Device_FindByName(TOOLS_INSTALL_DEVICE_NAME)) {
         Device_Unlink(d);
      }
      Device_Unlink(&gDrive->desc);
      delete gDrive;
      gDrive = nullptr;
      Main_ReplaceVMMain(saved_);
      ToolsFixture::TearDown();
   }
   // Makes the install directory the one SetUp writes the image to, which is how a request that
   // names no image arrives at projectImage_.
   void WriteHostFiles() override { TestSupport_SetInstallPath("C:\\Pelqar"); }
   std::string ConfigText() override
   {
      // With a delay of 0 the connect is still put off, and Advance(0) lets it run. startConnected
      // and autodetect are TRUE here because a manual installation sets both to FALSE, so
      // switching and putting back can both be seen.
      return ToolsFixture::ConfigText() +
             "guestOS = \"otherlinux\"\n"
             "tools.install.reconnectDelay = \"0\"\n"
             "ide1:0.present = \"TRUE\"\n"
             "ide1:0.deviceType = \"atapi-cdrom\"\n"
             "ide1:0.fileName = \"/dev/cdrom\"\n"
             "ide1:0.startConnected = \"TRUE\"\n"
             "ide1:0.autodetect = \"TRUE\"\n";
   }

   static int Run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
   // Makes a new key pair and both files VerifyImage looks for: the public key beside the image
   // and the signature named after it. The private key stays outside the image's directory. Key
   // and signature belong together, so one cannot be made again without the other.
   void Sign()
   {
      std::string key = root_.path("private.pem");
      ASSERT_EQ(Run("openssl genrsa -out '" + key + "' 2048"), 0);
      ASSERT_EQ(Run("openssl rsa -in '" + key + "' -pubout -out '" + dir_ + "/" +
                    TOOLS_IMAGE_PUBLIC_KEY + "'"),
                0);
      ASSERT_EQ(Run("openssl dgst -sha1 -sign '" + key + "' -out '" + image_ + ".sig' '" +
                    image_ + "'"),
                0);
   }

   /* The drive's four saved settings as the configuration holds them now. */
   static std::vector<std::string> DriveSettings()
   {
      // The order is file name, device type, startConnected, autodetect, and the expected lists in
      // the tests rely on it. A string that is not set reads as "<unset>" and so differs from an
      // empty one; the flags fall back to TRUE and FALSE.
      std::vector<std::string> out;
      for (const char *f : {"%s.fileName", "%s.deviceType"}) {
         char *v = Config_GetString("<unset>", f, kDrive);
         out.push_back(v != nullptr ? v : "");
         free(v);
      }
      out.push_back(Config_GetBool(true, "%s.startConnected", kDrive) ? "TRUE" : "FALSE");
      out.push_back(Config_GetBool(false, "%s.autodetect", kDrive) ? "TRUE" : "FALSE");
      return out;
   }

   /* Tools that can be upgraded automatically, with the system agent up. */
   GuestDouble &UpgradableTools()
   {
      // Version 8000 passes the upgrade check, where 6403 is refused as unsupported. The agent is
      // drained so that the next message it reads is the upgrader's command, and without the
      // running flag the start would end with TOOLS_INSTALL_E_NOT_READY.
      EXPECT_TRUE(GuestState_SetInt(GUESTSTATE_TOOLS_VERSION, 8000));
      Tools_GetState()->toolsStatus = TOOLS_STATUS_UPGRADE;
      GuestDouble &agent = Agent(TOOLS_LISTENER_SYSTEM);
      Drain(agent);
      Tools_SetFlags(TOOLS_SEEN | TOOLS_RUNNING);
      return agent;
   }

   std::string File() { return root_.path("machine.pqss"); }

   /* The guest's tools image as an ISO 9660 image (xorriso) of the files given. */
   void MakeImage(const std::vector<std::pair<std::string, std::string>> &files)
   {
      // The directory is emptied first so that files of an earlier call do not get into the new
      // image. Sign is not run again for the replaced image, so a test that then goes the manual
      // way with the default image has to sign it first, or it ends with
      // TOOLS_INSTALL_E_SIGNATURE.
      std::string dir = root_.path("iso");
      fs::remove_all(dir);
      fs::create_directories(dir);
      for (const auto &[name, content] : files) {
         std::ofstream(dir + "/" + name, std::ios::binary) << content;
      }
      fs::remove(image_);
      std::string cmd = "xorriso -as mkisofs -quiet -R -o '" + image_ + "' '" + dir +
                        "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
   }
   /* The upgrader commands the guest was given (the file server's packets left out). */
   static std::vector<std::string> Commands(const FileServerLink &server)
   {
      std::vector<std::string> out;
      for (const std::string &c : server.commands) {
         if (!c.empty()) {
            out.push_back(c);
         }
      }
      return out;
   }

   VMMain vm_{};
   VMMain *saved_ = nullptr;
   std::string dir_, image_, projectImage_;
};

// Each step spoils one thing and puts it back before the next, so every refusal has a single
// cause.
TEST_F(ToolsInstallTest, TheSignatureHoldsOnlyForTheSignedImageWithItsKey)
{
   EXPECT_TRUE(ToolsInstall_VerifyImage(projectImage_.c_str()));
   std::string good = ReadAll(image_);
   std::string sig = ReadAll(image_ + ".sig");

   std::string flipped = good;
   // One bit of the middle byte changes and the length stays the same, so nothing but the digest
   // can tell the images apart.
   flipped[flipped.size() / 2] ^= 0x01;
   std::ofstream(image_, std::ios::binary) << flipped;
   EXPECT_FALSE(ToolsInstall_VerifyImage(projectImage_.c_str()));
   std::ofstream(image_, std::ios::binary) << good;

   // One byte short of the key's size, which ends at the length check before any digest is made.
   std::ofstream(image_ + ".sig", std::ios::binary) << sig.substr(0, sig.size() - 1);
   EXPECT_FALSE(ToolsInstall_VerifyImage(projectImage_.c_str()));
   std::ofstream(image_ + ".sig", std::ios::binary) << sig;

   fs::remove(dir_ + "/" TOOLS_IMAGE_PUBLIC_KEY);
   EXPECT_FALSE(ToolsInstall_VerifyImage(projectImage_.c_str()));
}

TEST_F(ToolsInstallTest, ATamperedImageGivesElevenAndLeavesTheDriveAsItWas)
{
   std::string flipped = ReadAll(image_);
   flipped[17] ^= 0x40;
   std::ofstream(image_, std::ios::binary) << flipped;
   std::vector<std::string> before = DriveSettings();
   // The whole file is compared, as a write to it could be missed by looking at the drive's
   // settings in memory alone.
   std::string fileBefore = ReadAll(QorPath());
   Outcome o;
   // The first field holds extra arguments for the upgrader and the last one chooses the automatic
   // way; RecordDone gets &o back as its data.
   ToolsInstallRequest request{nullptr, RecordDone, &o, nullptr, false};
   EXPECT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_E_SIGNATURE);
   EXPECT_EQ(o.calls, 1);
   EXPECT_EQ(o.error, TOOLS_INSTALL_E_SIGNATURE);
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
   EXPECT_EQ(DriveSettings(), before);
   EXPECT_EQ(ReadAll(QorPath()), fileBefore);
   // The signature is checked before the drive is touched, so a refused image leads to no
   // disconnect at all.
   EXPECT_TRUE(gDrive->calls.empty());
   EXPECT_EQ(Get(TOOLS_NODE_BASE "installError"), "11");
}

TEST_F(ToolsInstallTest, TheManualWaySwitchesTheDriveAndPutsItBackAtTheEnd)
{
   std::vector<std::string> before = DriveSettings();
   Outcome o;
   ToolsInstallRequest request{nullptr, RecordDone, &o, nullptr, false};
   ASSERT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_OK);
   /* The drive was connected: disconnected now, connected with the image after the delay. */
   EXPECT_EQ(gDrive->calls, std::vector<bool>({false}));
   // The settings are switched already at the start, while the drive is still disconnected, so the
   // connect that follows finds the image in them.
   EXPECT_EQ(DriveSettings(), (std::vector<std::string>{projectImage_, "cdrom-image", "FALSE",
                                                        "FALSE"}));
   Advance(0);
   EXPECT_EQ(gDrive->calls, std::vector<bool>({false, true}));
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
   EXPECT_STREQ(ToolsInstall_GetDrive(), kDrive);
   EXPECT_TRUE(ToolsInstall_IsInstallDrive(nullptr));
   // Drive names are compared without regard to case; a null name asks whether an installation
   // runs at all.
   EXPECT_TRUE(ToolsInstall_IsInstallDrive("IDE1:0"));
   EXPECT_FALSE(ToolsInstall_IsInstallDrive("ide0:0"));
   // In an answer the first digit says that the call was accepted and the rest is its result, so
   // this reads as accepted, and yes, an installation runs.
   EXPECT_EQ(Ask(TOOLS_CMD_INSTALL_QUERY), "1 1");
   EXPECT_EQ(Get(TOOLS_NODE_BASE "installState/val"), "initiated");

   /* A second request is refused and the first goes on. */
   Outcome second;
   // The refused request has its own Outcome, which shows that the refusal goes to the second
   // requester's completion and not to the first one's.
   ToolsInstallRequest again{nullptr, RecordDone, &second, nullptr, false};
   EXPECT_EQ(ToolsInstall_Begin(&again), TOOLS_INSTALL_E_BUSY);
   EXPECT_EQ(second.calls, 1);
   EXPECT_EQ(second.error, TOOLS_INSTALL_E_BUSY);
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
   EXPECT_EQ(o.calls, 0);

   EXPECT_EQ(Ask(TOOLS_CMD_INSTALL_DONE " 1"), "1 1");
   Advance(0);
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
   EXPECT_EQ(o.calls, 1);
   EXPECT_EQ(o.error, TOOLS_INSTALL_OK);
   EXPECT_EQ(DriveSettings(), before);
   /* Reconnected with the settings put back. */
   EXPECT_EQ(gDrive->calls, std::vector<bool>({false, true, true}));
   EXPECT_EQ(Get(TOOLS_NODE_BASE "installError"), "0");
   /* Saved as well. */
   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   EXPECT_EQ(DriveSettings(), before);
   /* Slot 5 is gone with the installation. */
   EXPECT_FALSE(NamedCmd_GetSlot(5)->inUse);
}

/* The drive comes from the configured slots: the first connected CD-ROM, else the first present. */
TEST_F(ToolsInstallTest, TheImageGoesIntoTheFirstConnectedElseTheFirstPresentCdrom)
{
   using Settings = std::vector<std::pair<const char *, const char *>>;
   // In the first two cases ide0:1 comes earlier in the slots but has no connected device. The
   // connected ide1:0 is preferred to it, and once ide1:0 is disconnected too, ide0:1 wins by
   // order. A disk is passed over, and scsi0:2 counts only when scsi0 itself is present.
   struct Case {
      const char *what;
      Settings settings;
      bool fakeConnected;
      const char *drive;   /* "" none */
   } cases[] = {
      {"the connected one", {{"ide0:1.present", "TRUE"}, {"ide0:1.deviceType", "cdrom-raw"}}, true,
       kDrive},
      {"the first present one", {{"ide0:1.present", "TRUE"}, {"ide0:1.deviceType", "cdrom-raw"}},
       false, "ide0:1"},
      {"a hard disk is no candidate", {{"ide0:1.present", "TRUE"}, {"ide0:1.deviceType", "disk"}},
       false, kDrive},
      {"a SCSI drive without its controller",
       {{"ide1:0.present", "FALSE"}, {"scsi0:2.present", "TRUE"}, {"scsi0:2.deviceType", "scsi-cdrom"}},
       false, ""},
      {"a SCSI drive on its controller",
       {{"ide1:0.present", "FALSE"}, {"scsi0.present", "TRUE"}, {"scsi0:2.present", "TRUE"},
        {"scsi0:2.deviceType", "scsi-cdrom"}},
       false, "scsi0:2"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // The file is written and loaded anew for each case, otherwise the slots set by the case
      // before would still be candidates.
      WriteQor(ConfigText());
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      for (const auto &[key, value] : c.settings) {
         bool flag = strcmp(value, "TRUE") == 0;
         if (flag || strcmp(value, "FALSE") == 0) {
            Config_SetBool(flag, "%s", key);
         } else {
            Config_SetString(value, "%s", key);
         }
      }
      ASSERT_EQ(Device_ConnectByName(kDrive, c.fakeConnected), DEVICE_CONNECT_OK);
      LogCapture log = Capture();
      Outcome o;
      ToolsInstallRequest request{nullptr, RecordDone, &o, nullptr, false};
      // For a chosen drive the code is not checked, because ide0:1 and scsi0:2 have no fake device
      // behind them to be connected. The log line is what shows the choice.
      int32_t error = ToolsInstall_Begin(&request);
      if (c.drive[0] == '\0') {
         EXPECT_EQ(error, TOOLS_INSTALL_E_NO_DRIVE);
      } else {
         EXPECT_TRUE(log.Has(std::string("the tools image goes into ") + c.drive + ".")) << log.Text();
      }
      // The first step lets the delayed connect run, the cancel ends what is still running, and
      // the later steps give the drive time to be put back. When the start had already failed, the
      // cancel finds nothing to end and the completion still counts one call.
      Advance(0);
      ToolsInstall_CancelByUser();
      Advance(0);
      Advance(0);
      EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
      EXPECT_EQ(o.calls, 1);
   }
}

/*
 * A drive an earlier installation left holding the image goes back to the
 * host drive, and its connection kept for the next power-on is written off.
 */
TEST_F(ToolsInstallTest, ALeftOverImageIsTakenOutAndItsPowerOnConnectWrittenOff)
{
   Config_SetString("cdrom-image", "%s.deviceType", kDrive);
   // The file name is that of the default image, but in another directory, so the drive looks like
   // one that an earlier installation switched and never put back.
   Config_SetString("/old/place/pqtools-linux.iso", "%s.fileName", kDrive);
   Config_SetLong(3, "powerOnChanges.count");
   // Just the middle entry is the connection of the drive in use. The first is another setting and
   // the last is the same setting of another drive, so a clean-up that reaches too far would show.
   const char *entries[][2] = {{"memsize", "512"},
                               {"ide1:0.startConnected", "TRUE"},
                               {"ide0:0.startConnected", "TRUE"}};
   for (int i = 0; i < 3; i++) {
      Config_SetString(entries[i][0], "powerOnChanges%d.name", i);
      Config_SetString(entries[i][1], "powerOnChanges%d.value", i);
   }
   ASSERT_TRUE(Config_Save());
   // Reads the configuration at each call, so the same lambda serves for the values in memory and,
   // after the load at the end, for those in the file.
   auto values = []() {
      std::vector<std::string> out;
      for (int i = 0; i < 3; i++) {
         char *v = Config_GetString("", "powerOnChanges%d.value", i);
         out.push_back(v != nullptr ? v : "");
         free(v);
      }
      return out;
   };
   Outcome o;
   ToolsInstallRequest request{nullptr, RecordDone, &o, nullptr, false};
   ASSERT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_OK);
   /* Only the drive's own connection; the other entries stay as they were. */
   EXPECT_EQ(values(), (std::vector<std::string>{"512", "FALSE", "TRUE"}));
   Advance(0);
   EXPECT_EQ(Ask(TOOLS_CMD_INSTALL_DONE " 1"), "1 1");
   Advance(0);
   EXPECT_EQ(o.error, TOOLS_INSTALL_OK);
   /* Put back as the host drive, not as the image it held before. */
   EXPECT_EQ(DriveSettings()[0], "auto detect");
   EXPECT_EQ(DriveSettings()[1], "cdrom-raw");
   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   EXPECT_EQ(values(), (std::vector<std::string>{"512", "FALSE", "TRUE"}));
}

/* At start, with the reminder asked for, the user is given the installation hint. */
TEST_F(ToolsInstallTest, TheStartGivesTheInstallationHintWhenAskedFor)
{
   // Static because the handler is a plain function pointer: a lambda that captured a local
   // counter could not be converted to one.
   static int hints;
   MsgCallback cb;
   // The present handlers are fetched first so that just the hint is replaced and the others stay
   // in place.
   Msg_GetHandlers(&cb);
   cb.hint = [](int, const char *, const char *) {
      hints++;
      return 0;
   };
   Msg_SetHandlers(&cb);
   for (bool asked : {false, true}) {
      SCOPED_TRACE(asked);
      hints = 0;
      // The setting is looked at during set-up, so the module SetUp started is removed and set up
      // again once the setting has its new value.
      while (DeviceDesc *d = Device_FindByName(TOOLS_INSTALL_DEVICE_NAME)) {
         Device_Unlink(d);
      }
      Config_SetBool(asked, "%s", TOOLS_SETTING_INSTALL_REMIND);
      ASSERT_TRUE(ToolsInstall_Init());
      EXPECT_EQ(hints, asked ? 1 : 0);
   }
}

TEST_F(ToolsInstallTest, TheGuestsFinalAnswerDecidesTheError)
{
   // No text at all counts as success, and so does 1 after blanks. The cancel word gives 5, while
   // 0 and text that is no number give 12.
   struct Case {
      const char *answer;
      int32_t error;
   } cases[] = {{"", 0}, {"  1", 0}, {"0", 12}, {TOOLS_INSTALL_DONE_CANCEL, 5}, {"x", 12}};
   for (const Case &c : cases) {
      // Each case starts a fresh installation, so the loop also shows that the one before has
      // ended completely; otherwise Begin would answer busy.
      Outcome o;
      ToolsInstallRequest request{nullptr, RecordDone, &o, nullptr, false};
      ASSERT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_OK) << c.answer;
      Advance(0);
      // The separating blank is added just when there is an answer, so the first case sends the
      // bare command.
      EXPECT_EQ(Ask(std::string(TOOLS_CMD_INSTALL_DONE) + (c.answer[0] ? " " : "") + c.answer),
                "1 1");
      Advance(0);
      EXPECT_EQ(o.error, c.error) << c.answer;
      EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE) << c.answer;
   }
}

TEST_F(ToolsInstallTest, AnEjectWhileWaitingCancelsAndPutsTheDriveBack)
{
   std::vector<std::string> before = DriveSettings();
   Outcome o;
   ToolsInstallRequest request{nullptr, RecordDone, &o, nullptr, false};
   ASSERT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_OK);
   Advance(0);
   ASSERT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
   // The guest tells of the eject by reporting its installer as no longer active. The answer is
   // accepted with no result after it, unlike the final report's "1 1".
   EXPECT_EQ(Ask(TOOLS_CMD_INSTALL_ACTIVE " 0"), "1 ");
   Advance(0);
   EXPECT_EQ(o.error, TOOLS_INSTALL_E_CANCELED);
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
   EXPECT_EQ(DriveSettings(), before);
   EXPECT_EQ(Get(TOOLS_NODE_BASE "installerActive"), "0");
}

TEST_F(ToolsInstallTest, AnAutomaticStartDuringAManualInstallationIsRefusedAndChangesNothing)
{
   std::vector<std::string> before = DriveSettings();
   Outcome o;
   ToolsInstallRequest request{nullptr, RecordDone, &o, nullptr, false};
   ASSERT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_OK);
   Advance(0);
   ASSERT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
   // Taken with the image in the drive, since the refused start has to leave the switched settings
   // alone, not the original ones.
   std::vector<std::string> switched = DriveSettings();

   std::string answer = Ask(TOOLS_CMD_INSTALL_START_AUTO " /media/cd");
   // Looks for the refusal digit at the very beginning of the answer; the text after it is left
   // open.
   EXPECT_EQ(answer.rfind("0 ", 0), 0u) << answer;
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
   EXPECT_EQ(o.calls, 0);
   EXPECT_EQ(DriveSettings(), switched);
   // The refusal is not published, because the node still speaks for the installation that is
   // running.
   EXPECT_EQ(Get(TOOLS_NODE_BASE "installError"), "0");

   /* The manual installation ends as usual and puts the drive back. */
   EXPECT_EQ(Ask(TOOLS_CMD_INSTALL_DONE " 1"), "1 1");
   Advance(0);
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
   EXPECT_EQ(o.calls, 1);
   EXPECT_EQ(o.error, TOOLS_INSTALL_OK);
   EXPECT_EQ(DriveSettings(), before);
}

TEST_F(ToolsInstallTest, ADriveThatCannotBeSwitchedGivesFourAndIsPutBack)
{
   std::vector<std::string> before = DriveSettings();
   // The disconnect at the start still works, so Begin reports success and the failure comes up
   // later, in the delayed connect. It can reach the requester through the completion alone.
   gDrive->failConnect = true;
   Outcome o;
   ToolsInstallRequest request{nullptr, RecordDone, &o, nullptr, false};
   ASSERT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_OK);
   Advance(0);   /* the delayed connect fails */
   Advance(0);
   EXPECT_EQ(o.error, TOOLS_INSTALL_E_DRIVE);
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
   EXPECT_EQ(DriveSettings(), before);
   /* A drive that cannot be disconnected is never switched. */
   gDrive->failConnect = false;
   // Connected again so that the next start has to disconnect the drive first. With result set to
   // failure that disconnect is refused, and this time Begin itself returns the error.
   ASSERT_EQ(Device_ConnectByName(kDrive, true), DEVICE_CONNECT_OK);
   gDrive->result = DEVICE_CONNECT_FAILED;
   EXPECT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_E_DRIVE);
   EXPECT_EQ(DriveSettings(), before);
   gDrive->result = DEVICE_CONNECT_OK;
}

TEST_F(ToolsInstallTest, ACancelByTheUserEndsWithFive)
{
   Outcome o;
   ToolsInstallRequest request{nullptr, RecordDone, &o, nullptr, false};
   ASSERT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_OK);
   Advance(0);
   ToolsInstall_CancelByUser();
   Advance(0);
   EXPECT_EQ(o.calls, 1);
   EXPECT_EQ(o.error, TOOLS_INSTALL_E_CANCELED);
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
   /* Nothing running: the cancel is only published. */
   ToolsInstall_CancelByUser();
   EXPECT_EQ(Get(TOOLS_NODE_BASE "installError"), "5");
}

TEST_F(ToolsInstallTest, WithoutARunningMachineOrAnImageNothingStarts)
{
   // Nothing can start without a VM main, even though the image and the drive are in order.
   Main_ReplaceVMMain(nullptr);
   Outcome o;
   ToolsInstallRequest request{nullptr, RecordDone, &o, nullptr, false};
   EXPECT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_E_NOT_READY);
   EXPECT_EQ(o.error, TOOLS_INSTALL_E_NOT_READY);
   Main_ReplaceVMMain(&vm_);
   // A missing image ends at the image check (6). Both failed starts report to the same Outcome,
   // which is why two calls are expected below.
   fs::remove(image_);
   EXPECT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_E_IMAGE_CHECK);
   EXPECT_EQ(o.calls, 2);
   EXPECT_TRUE(gDrive->calls.empty());
}

TEST_F(ToolsInstallTest, TheAutomaticWayRunsTheUpgraderThroughTheSystemAgent)
{
   /* The image holds the upgrader; the guest's file server serves its tools directory. */
   const std::string script = "#!/bin/sh\necho upgrading \"$@\"\n";
   MakeImage({{TOOLS_UPGRADER_OTHER_SCRIPT, script}});
   const std::string guest = root_.path("guest");
   fs::create_directories(guest + "/tools");
   // The server's root is the host directory guest, so the guest's /tools is guest/tools on the
   // host, where the copied script can be read back.
   ASSERT_TRUE(GuestState_SetText(GUESTSTATE_TEMP_DIR, "/tools"));
   GuestDouble &agent = UpgradableTools();
   Outcome o;
   ToolsInstallRequest request{"-q", RecordDone, &o, nullptr, true};
   FileServerLink server(guest);
   ASSERT_TRUE(server.Started());
   LogCapture log = Capture();
   ASSERT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_OK) << log.Text();
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_AUTO_RUNNING);
   // Begin returns with the copy still to be made. Passing the traffic between the agent and the
   // file server lets the copy finish and the upgrader's command go out, which moves the state on
   // to waiting.
   server.Pump(agent);
   /* Copied into the guest first, then run from there through the system agent. */
   EXPECT_EQ(ReadAll(guest + "/tools/" TOOLS_UPGRADER_OTHER_SCRIPT), script);
   EXPECT_FALSE(server.ops.empty());
   // The command's parts are separated by NULs: the shell, the script's path in the guest, and one
   // string of arguments, in which the request's "-q" follows "--auto".
   EXPECT_EQ(Commands(server),
             std::vector<std::string>{Bytes("upgrader.run /bin/sh\0/tools/upgrade.sh\0--auto -q")});
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
   // The upgrader is taken out of the image through a temporary file on the host, and that file
   // must be gone by now.
   EXPECT_TRUE(LeftInTmp(TOOLS_UPGRADER_OTHER_SCRIPT).empty());
   EXPECT_EQ(Ask(TOOLS_CMD_INSTALL_ARGS), "1 -q");
   // The end comes in two reports: "finished" says that the upgrader is through, and the
   // installation ends with the success word. No drive has to be put back, so the state is clear
   // without any Advance.
   EXPECT_EQ(Ask(TOOLS_CMD_INSTALL_STATUS " " TOOLS_INSTALL_WORD_FINISHED), "1 ");
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_AUTO_DONE);
   EXPECT_EQ(Ask(TOOLS_CMD_INSTALL_STATUS " " TOOLS_INSTALL_WORD_SUCCESS), "1 ");
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
   EXPECT_EQ(o.error, TOOLS_INSTALL_OK);
   /* The drive is never touched. */
   EXPECT_TRUE(gDrive->calls.empty());

   /* The guest asks for the upgrade itself with its image path. */
   EXPECT_EQ(Ask(TOOLS_CMD_INSTALL_START_AUTO " /media/cd"), "1 ");
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_AUTO_RUNNING);
   // The script runs straight from the path the guest named, so nothing is copied, and the "-q" of
   // the earlier request has not stuck to this one.
   EXPECT_EQ(Next(agent), Bytes("upgrader.run /bin/sh\0/media/cd/upgrade.sh\0--auto"));
   agent.Send(GUESTRPC_TCLO_SUCCESS);
   Next(agent);
   EXPECT_EQ(Ask(TOOLS_CMD_INSTALL_STATUS " " TOOLS_INSTALL_WORD_FAILURE), "1 ");
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
   EXPECT_EQ(Get(TOOLS_NODE_BASE "installError"), "12");
}

TEST_F(ToolsInstallTest, AnUpgraderThatCannotReachTheGuestEndsWithTwelve)
{
   MakeImage({{TOOLS_UPGRADER_OTHER_SCRIPT, "#!/bin/sh\n"}});
   const std::string guest = root_.path("guest");
   fs::create_directories(guest + "/tools");
   GuestDouble &agent = UpgradableTools();
   struct Case {
      const char *what;
      const char *guestDir;     /* "" the guest never reported it */
      bool leftOver;            /* the guest's directory already holds an upgrader */
   } cases[] = {
      {"no tools directory", "", false},
      {"the guest refuses the file", "/tools", true},
      {"no such guest directory", "/gone", false},
   };
   // Each round has its own server object, so its list of commands starts empty, and each has to
   // end on its own before the next can start.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(GuestState_SetText(GUESTSTATE_TEMP_DIR, c.guestDir));
      if (c.leftOver) {
         // The guest does not overwrite a file it already has. The old content is compared at the
         // end to show that the refused copy left it untouched.
         std::ofstream(guest + "/tools/" TOOLS_UPGRADER_OTHER_SCRIPT) << "old";
      }
      FileServerLink server(guest);
      ASSERT_TRUE(server.Started());
      Outcome o;
      // The return value of the start is not checked, since a failure may come at once or while
      // the traffic is pumped. Either way there has to be exactly one completion call, with error
      // 12.
      ToolsInstallRequest request{nullptr, RecordDone, &o, nullptr, true};
      (void)ToolsInstall_Begin(&request);
      server.Pump(agent);
      EXPECT_EQ(o.calls, 1);
      EXPECT_EQ(o.error, TOOLS_INSTALL_E_GUEST);
      EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
      EXPECT_TRUE(Commands(server).empty());   /* nothing to run */
      EXPECT_TRUE(LeftInTmp(TOOLS_UPGRADER_OTHER_SCRIPT).empty());
      if (c.leftOver) {
         EXPECT_EQ(ReadAll(guest + "/tools/" TOOLS_UPGRADER_OTHER_SCRIPT), "old");
      }
   }
}

/* The policy starts the automatic way; the guest's own upgrader needs no copy. */
TEST_F(ToolsInstallTest, TheUpgradePolicyStartsTheAutomaticWay)
{
   MakeImage({{TOOLS_UPGRADER_OTHER_SCRIPT, "#!/bin/sh\n"}});
   const std::string guest = root_.path("guest");
   fs::create_directories(guest + "/tools");
   ASSERT_TRUE(GuestState_SetText(GUESTSTATE_TEMP_DIR, "/tools"));
   ASSERT_TRUE(GuestState_SetText(GUESTSTATE_UPGRADE_POLICY, TOOLS_POLICY_AT_POWER_ON));
   GuestDouble &agent = UpgradableTools();
   // own says whether the guest has its own upgrader. If it does, the start command is sent by
   // itself; if not, the script is first copied to the guest and then run from there.
   struct Case {
      bool own;
      const char *logged;
      std::string command;
   } cases[] = {
      {false, "FALSE", Bytes("upgrader.run /bin/sh\0/tools/upgrade.sh\0--auto")},
      {true, "TRUE", TOOLS_SEND_UPGRADER_START},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.logged);
      // Removes the copy the previous case made; the check on the file's existence further down
      // would otherwise pass or fail because of it.
      fs::remove(guest + "/tools/" TOOLS_UPGRADER_OTHER_SCRIPT);
      ASSERT_TRUE(VmVmdb_SetGuestBool(VMVMDB_GUEST_AUTO_UPGRADE, c.own));
      // Starts out as the opposite value, so the comparison cannot succeed unless the read really
      // stored something.
      bool own = !c.own;
      ASSERT_TRUE(VmVmdb_GetGuestBool(VMVMDB_GUEST_AUTO_UPGRADE, &own));
      ASSERT_EQ(own, c.own);
      FileServerLink server(guest);
      ASSERT_TRUE(server.Started());
      LogCapture log = Capture();
      Tools_TryAutoUpgrade();
      EXPECT_TRUE(log.Has(std::string("the guest's own upgrader: ") + c.logged)) << log.Text();
      server.Pump(agent);
      EXPECT_EQ(Commands(server), std::vector<std::string>{c.command});
      EXPECT_EQ(fs::exists(guest + "/tools/" TOOLS_UPGRADER_OTHER_SCRIPT), !c.own);
      EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
      // Ends the installation and empties the agent's queue, so that the next case neither meets a
      // busy module nor reads this case's messages.
      ToolsInstall_CancelByUser();
      Drain(agent);
      EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
   }
}

TEST_F(ToolsInstallTest, TheAutomaticWayGivesTheUpgradeChecksReason)
{
   EXPECT_TRUE(GuestState_SetInt(GUESTSTATE_TOOLS_VERSION, 6403));
   Tools_GetState()->toolsStatus = TOOLS_STATUS_UPGRADE;
   Outcome o;
   ToolsInstallRequest request{nullptr, RecordDone, &o, nullptr, true};
   // The upgrade check's own reason is handed through as the error, to the caller and to the
   // completion alike.
   EXPECT_EQ(ToolsInstall_Begin(&request), TOOLS_UPGRADE_UNSUPPORTED);
   EXPECT_EQ(o.error, TOOLS_UPGRADE_UNSUPPORTED);
   // With an accepted version the check passes, and the start now stops at the next condition: the
   // running flag was never set in this test.
   EXPECT_TRUE(GuestState_SetInt(GUESTSTATE_TOOLS_VERSION, 8000));
   EXPECT_EQ(ToolsInstall_Begin(&request), TOOLS_INSTALL_E_NOT_READY);   /* not running */
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
}

/* The checkpoint: the state comes back and is entered again in a fresh module. */
class ToolsInstallCheckpointTest : public ToolsInstallTest {
protected:
   void SetUp() override
   {
      ToolsInstallTest::SetUp();
      Config_SetBool(true, "%s", CHECKPOINT_SETTING_KEEP_STATE);
   }
   // The handle's device goes first, then the installation module and the drive, and the list of
   // checkpoint modules is cleared last, when the devices that belong to it are gone.
   void TearDown() override
   {
      UnlinkCore();
      ToolsInstallTest::TearDown();
      Checkpoint_ClearModules();
   }
   /* The checkpoint handle's own device (registered again by each Checkpoint_Init). */
   static void UnlinkCore()
   {
      while (DeviceDesc *d = Device_FindByName(CHECKPOINT_CORE_GROUP)) {
         Device_Unlink(d);
      }
   }
   int Save() { return CheckpointRun_Save(File(), "tools installation"); }
   int Restore() { return CheckpointRun_Restore(File()); }
   /* The module as a new process has it, on a fresh checkpoint handle. */
   void Restart()
   {
      // Removing the module also resets its state, as the check after the loop confirms, so
      // whatever a restore brings back later can have come from the checkpoint file alone.
      while (DeviceDesc *d = Device_FindByName(TOOLS_INSTALL_DEVICE_NAME)) {
         Device_Unlink(d);
      }
      ASSERT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
      // The old handle's device is unlinked before a new one registers under the same name. The
      // module is set up last, so that it joins the fresh handle.
      UnlinkCore();
      ASSERT_TRUE(Checkpoint_Init());
      CheckpointRun_AddCpu();
      ASSERT_TRUE(ToolsInstall_Init());
   }
};

TEST_F(ToolsInstallCheckpointTest, WaitingForTheGuestComesBackWithItsDrive)
{
   // SetUp set the module up before this handle existed; starting over makes it part of the
   // checkpoint that is saved below.
   Restart();
   ASSERT_EQ(ToolsInstall_BeginDefault(), TOOLS_INSTALL_OK);
   Advance(0);
   ASSERT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
   ASSERT_EQ(Save(), 1);
   Restart();
   // The slot is free after the restart, so finding it in use after the restore shows that
   // entering the waiting state again took it.
   EXPECT_FALSE(NamedCmd_GetSlot(5)->inUse);
   ASSERT_EQ(Restore(), 1);
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
   EXPECT_STREQ(ToolsInstall_GetDrive(), kDrive);
   EXPECT_TRUE(NamedCmd_GetSlot(5)->inUse);
   EXPECT_EQ(Ask(TOOLS_CMD_INSTALL_DONE " 1"), "1 1");
   Advance(0);
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
   /* The saved settings came back with the state. */
   EXPECT_EQ(DriveSettings(), (std::vector<std::string>{"/dev/cdrom", "atapi-cdrom", "TRUE",
                                                        "TRUE"}));
}

TEST_F(ToolsInstallCheckpointTest, AnUpgradeInTheGuestIsStartedAgain)
{
   GuestDouble &agent = UpgradableTools();
   Restart();
   /* The guest started it with the image it has: the command names that path. */
   ASSERT_EQ(Ask(TOOLS_CMD_INSTALL_START_AUTO " /media/cd"), "1 ");
   ASSERT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_AUTO_RUNNING);
   // Kept for comparison with the command the restored process queues. It is read before saving,
   // so the command had already gone out once.
   std::string first = Next(agent);
   ASSERT_EQ(first, Bytes("upgrader.run /bin/sh\0/media/cd/upgrade.sh\0--auto"));
   ASSERT_EQ(Save(), 1);
   Restart();
   ASSERT_EQ(Restore(), 1);
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_AUTO_RUNNING);
   /* The restored process queues the upgrader's command for the system agent again. */
   GuestCmdListener *system = GuestCmd_FindListener(TOOLS_LISTENER_SYSTEM);
   ASSERT_NE(system, nullptr);
   ASSERT_FALSE(system->queue.empty());
   // The text contains NULs, so it is compared by its stored length; taken as a C string it would
   // end after the shell's path.
   GuestCmdMsg *last = system->queue.back();
   EXPECT_EQ(std::string(last->text, last->length), first);
}

}  // namespace

namespace {

/* The VMDB install request: its value, image path and question flag. */
class ToolsInstallRequestTest : public ToolsInstallTest {
protected:
   /* A new request element with val and its two nodes; its absolute path. */
   std::string NewRequest(const char *val, const char *image, bool ask)
   {
      char index[VMDB_PATH_SIZE];
      // The # in the path is replaced by a new array index, so each request gets an element of its
      // own. The absolute path of that element is what the "new" node carries as its value.
      EXPECT_EQ(0, Vmdb_NewArrayIndex(client_, "qor/guestTools/installState/req/#", index));
      char abs[VMDB_PATH_SIZE];
      EXPECT_EQ(0, Vmdb_GetAbsPath(client_, index, abs));
      // Exactly one slash ends the element's path, as the callers append names such as "status"
      // directly.
      std::string e = std::string(abs) + (abs[strlen(abs) - 1] == '/' ? "" : "/");
      EXPECT_EQ(0, Vmdb_Set(client_, (e + "val").c_str(), val));
      // The image path and the question flag hang below the "initiated" value, so a cancel request
      // has neither.
      if (strcmp(val, "initiated") == 0) {
         EXPECT_EQ(0, Vmdb_Set(client_, (e + "val/initiated/customPath").c_str(), image));
         EXPECT_EQ(0, Vmdb_SetBool(client_, (e + "val/initiated/prompt").c_str(), ask));
      }
      return e;
   }
   /* Fires the request as the "new" node's change does. */
   void Fire(const std::string &element)
   {
      // Calls the handler directly with a change built by hand. The change just points at the
      // strings, which live until the call returns.
      std::string newPath = std::string(VmVmdb_GetVmRoot()) + "qor/guestTools/installState/new";
      VmdbChange change = {};
      change.op = VMDB_OP_SET;
      change.path = newPath.c_str();
      change.value = element.c_str();
      ToolsInstall_OnRequest(nullptr, &change);
   }
};

TEST_F(ToolsInstallRequestTest, TheRequestStartsCancelsOrIsRefused)
{
   std::string start = NewRequest("initiated", "", false);
   Fire(start);
   // The status is answered once the request has been carried out, that is, when the installation
   // has started and not when it ends; the state is still on its way to waiting here.
   EXPECT_EQ(Get(start + "status"), "done");
   Advance(0);
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
   std::string cancel = NewRequest("none", "", false);
   Fire(cancel);
   Advance(0);
   EXPECT_EQ(Get(cancel + "status"), "done");
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
   EXPECT_EQ(ToolsInstall_GetError(), TOOLS_INSTALL_E_CANCELED);
   /* An explicit image is used as it is (no signature asked for) and published. */
   std::string unsignedImage = dir_ + "/other.iso";
   std::ofstream(unsignedImage) << "other";
   std::string custom = NewRequest("initiated", "C:\\Pelqar\\other.iso", false);
   Fire(custom);
   Advance(0);
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
   EXPECT_EQ(Get(TOOLS_NODE_BASE "customPath"), "C:\\Pelqar\\other.iso");
   ToolsInstall_CancelByUser();
   Advance(0);
}

}  // namespace

namespace {

// The mode word the replaced monitor reports. Changing it switches the module between recording,
// replaying and neither without installing the monitor again.
uint32_t gReplayMode;
// Lives outside the test object because the monitor is installed by pointer and stays in use until
// TearDown.
MonitorOps gReplayMonitor;

/* The recorder double: the module's record function and the entries it wrote. */
struct InstallRecorder {
   // The module hands over one function for both directions: called while recording it writes an
   // entry, called while replaying it reads one. next is the reading position in entries.
   MonitorRecordFn fn = nullptr;
   void *data = nullptr;
   int changes = 0;
   std::vector<std::vector<uint8_t>> entries;
   size_t next = 0;
   std::vector<std::string> failures;
};
InstallRecorder gInstallRec;

const MonitorRecorderOps kInstallRecorder = {
   [](const char *, MonitorRecordFn fn, void *data, void **handle, int32_t *number) {
      gInstallRec.fn = fn;
      gInstallRec.data = data;
      *handle = &gInstallRec;
      *number = 3;
      return true;
   },
   [](void *) { gInstallRec.fn = nullptr; },
   [](void *, int32_t, int32_t) { gInstallRec.changes++; },
   [](void *, int32_t, uint8_t *entry, size_t size) {
      // The header is not the module's to use, so it is filled with a pattern; a module that read
      // its own fields from there would get visibly wrong values.
      memset(entry, 0xEE, MONITOR_RECORD_HEADER_SIZE);
      // Copied, since the buffer belongs to the caller.
      gInstallRec.entries.emplace_back(entry, entry + size);
      return true;
   },
   [](void *, int32_t, size_t *size) -> const uint8_t * {
      // With no entries left the answer is null and size 0. Otherwise the pointer leads into
      // entries, so that list must not change while the module reads.
      if (gInstallRec.next >= gInstallRec.entries.size()) {
         *size = 0;
         return nullptr;
      }
      const std::vector<uint8_t> &e = gInstallRec.entries[gInstallRec.next++];
      *size = e.size();
      return e.data();
   },
   [](const char *, const char *what) { gInstallRec.failures.push_back(what); },
};

class ToolsInstallReplayTest : public ToolsInstallTest {
protected:
   void SetUp() override
   {
      // Mode and recorder are reset before the base set-up, since both are global and the last
      // test may have left entries behind.
      gReplayMode = 0;
      gInstallRec = InstallRecorder();
      ToolsInstallTest::SetUp();
      // Starts from a copy of the present monitor so that everything except the mode word behaves
      // as before.
      gReplayMonitor = *Monitor_Get();
      gReplayMonitor.modeWord = [] { return gReplayMode; };
      Monitor_Install(&gReplayMonitor);
      Monitor_InstallRecorderOps(&kInstallRecorder);
      /* The module registers with this recorder. */
      while (DeviceDesc *d = Device_FindByName(TOOLS_INSTALL_DEVICE_NAME)) {
         Device_Unlink(d);
      }
      ASSERT_TRUE(ToolsInstall_Init());
   }
   void TearDown() override
   {
      // The mode is cleared and the module removed while the recorder is still installed, so the
      // module can unregister with the recorder it registered with.
      gReplayMode = 0;
      ToolsInstallTest::TearDown();
      Monitor_InstallRecorderOps(nullptr);
      Monitor_Install(nullptr);
   }
   static uint32_t Word(const std::vector<uint8_t> &e, size_t at)
   {
      // Copied bytewise because an offset into a byte vector need not be aligned for a 32-bit
      // read.
      uint32_t v;
      memcpy(&v, e.data() + at, sizeof v);
      return v;
   }
};

TEST_F(ToolsInstallReplayTest, TheStateIsRecordedAndReadBackAndABrokenEntryStops)
{
   gReplayMode = MONITOR_MODE_RECORDING;
   ASSERT_EQ(ToolsInstall_BeginDefault(), TOOLS_INSTALL_OK);
   Advance(0);
   ASSERT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
   // Starting and then waiting are at least two changes; the exact number is left open.
   EXPECT_GE(gInstallRec.changes, 2);
   gInstallRec.fn(gInstallRec.data, 0);
   ASSERT_EQ(gInstallRec.entries.size(), 1u);
   const std::vector<uint8_t> &e = gInstallRec.entries[0];
   // Five texts, each ended by its NUL: the drive, its saved file name and device type, and two
   // empty ones. That makes 7 + 11 + 12 + 1 + 1 = 32 bytes.
   std::string texts = Bytes("ide1:0\0/dev/cdrom\0atapi-cdrom\0\0\0");
   // The fields begin at byte 32 with the word of state and flags, then the length of the texts,
   // and the texts themselves from byte 40 on: 72 bytes here.
   ASSERT_EQ(e.size(), 40 + texts.size());
   /* State 2, the saved start-connected and second flags, and the drive was connected. */
   EXPECT_EQ(Word(e, 32), 2u | 0x08u | 0x10u | 0x20u);
   EXPECT_EQ(Word(e, 36), texts.size());
   EXPECT_EQ(std::string(e.begin() + 40, e.end()), texts);

   /* Replaying: the fields come back from the entry. */
   ToolsInstall_CancelByUser();
   Advance(0);
   ASSERT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_NONE);
   gReplayMode = MONITOR_MODE_REPLAYING;
   gInstallRec.fn(gInstallRec.data, 0);
   EXPECT_TRUE(gInstallRec.failures.empty());
   EXPECT_EQ(ToolsInstall_GetState(), TOOLS_INSTALL_WAITING);
   EXPECT_STREQ(ToolsInstall_GetDrive(), kDrive);

   /* An entry whose texts do not end with their NUL stops the process. */
   std::vector<uint8_t> broken = e;
   // The last byte is the NUL of the final empty text, so the texts now run to the end of the
   // entry without one.
   broken.back() = 'x';
   gInstallRec.entries = {broken};
   // The replay above moved the position past the first entry, so it is set back for the broken
   // one to be read.
   gInstallRec.next = 0;
   // The call runs in a child process, so the stop does not end the test program, and the module
   // here keeps the state it had.
   EXPECT_DEATH(gInstallRec.fn(gInstallRec.data, 0), "ASSERT .*bugNr=");
   gReplayMode = 0;
}

}  // namespace
