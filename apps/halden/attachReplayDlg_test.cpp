/*
 * attachReplayDlg_test.cpp --
 *
 *    The attach to process in recording dialog against the replay
 *    library's double and the implementation double's recordings, in
 *    modal runs driven by scripts: the names, ports and labels it works
 *    out, the remote and the local mode, the worker's preparation and its
 *    outcomes, attaching (also before the processes are known, and to a
 *    process of another program), Cancel while the worker waits, and a
 *    library without its entry points.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>

#include "halden/attachReplayDlg.h"
#include "halden/configMgr.h"
#include "halden/credentials.h"
#include "halden/haldenResource.h"
#include "halden/haldenTestSupport.h"
#include "halden/prefMgr.h"
#include "halden/propertyItems.h"
#include "platform/platCommonDialogs.h"
#include "platform/platDialog.h"
#include "platform/platListView.h"
#include "replayLibDouble/replayLibDouble.h"

namespace {

// Pins down two helpers. ShownProcessName keeps names ending in .exe and the name "system" in
// either case; for others it cuts the last extension and appends three dots, so "a.b.com" becomes
// "a.b..." and "longname" becomes "longname...". MatchProcessName has to undo that when it
// compares a shown name with a file name.
TEST(AttachReplayTextTest, ProcessNamesAndTheirMatch)
{
   const struct {
      std::u16string delivered, shown;
   } shown[] = {
      {u"app.exe", u"app.exe"},       {u"APP.EXE", u"APP.EXE"},     {u"System", u"System"},
      {u"system", u"system"},         {u"longname", u"longname..."}, {u"lib.dll", u"lib..."},
      {u"a.b.exe", u"a.b.exe"},       {u"a.b.com", u"a.b..."},
   };
   for (const auto &c : shown) {
      EXPECT_EQ(HaldenUtf8(ShownProcessName(c.delivered)), HaldenUtf8(c.shown));
   }
   // Without dots the whole name has to agree, letter case aside. With dots the part before them
   // is a prefix: "longname..." takes "LongNameTool.exe" but not the shorter "long.exe", and
   // "ab..." does not take "xabc.exe", where the letters come later.
   const struct {
      std::u16string shownName, file;
      bool match;
   } matches[] = {
      {u"app.exe", u"APP.exe", true},      {u"app.exe", u"app2.exe", false},
      {u"longname...", u"LongNameTool.exe", true}, {u"longname...", u"long.exe", false},
      {u"a...", u"abc.exe", true},         {u"ab...", u"xabc.exe", false},
      {u"...", u"...", true},              {u"System", u"system", true},
   };
   for (const auto &c : matches) {
      EXPECT_EQ(MatchProcessName(c.shownName, c.file), c.match) << HaldenUtf8(c.shownName) << " "
                                                                << HaldenUtf8(c.file);
   }
}

// The text is split at its last colon, so "a:b:65535" gives the host "a:b" and the port 65535.
// Blanks around both parts go. Without a colon the text is valid with port 0; after a colon a
// whole number from 0 to 65535 is required.
TEST(AttachReplayTextTest, RemoteHostAndPort)
{
   const struct {
      std::u16string text;
      bool valid;
      std::u16string host;
      int32_t port;
   } cases[] = {
      {u"replay.example :  9000 ", true, u"replay.example", 9000},
      {u"replay", true, u"replay", 0},
      {u"replay:0", true, u"replay", 0},
      {u"a:b:65535", true, u"a:b", 65535},
      {u"replay:word", false, u"replay", 0},
      {u"replay:", false, u"replay", 0},
      {u"replay:-1", false, u"replay", 0},
      {u"replay:65536", false, u"replay", 0},
      {u"replay:12x", false, u"replay", 0},
   };
   for (const auto &c : cases) {
      std::u16string host;
      // Starts at a value outside the port range, so a valid text whose port was not written would
      // fail the comparison below.
      int32_t port = -7;
      EXPECT_EQ(ParseReplayHost(c.text, &host, &port), c.valid) << HaldenUtf8(c.text);
      // The host is compared for refused texts as well: the dialog names it in its error box even
      // when the port is unusable. The port of a refused text is left unchecked.
      EXPECT_EQ(HaldenUtf8(host), HaldenUtf8(c.host)) << HaldenUtf8(c.text);
      if (c.valid) {
         EXPECT_EQ(port, c.port) << HaldenUtf8(c.text);
      }
   }
}

// Labels carry the time as hours, minutes and seconds, cut down from microseconds: 1700000 shows
// as 00:00:01 and 3725000000, which is 3725 seconds, as 01:02:05. A snapshot at time 0 gets no
// label.
TEST(AttachReplayTextTest, SnapshotLabelsInTimeOrder)
{
   SnapshotList list;
   const struct {
      const char16_t *name;
      uint64_t time;
   } snapshots[] = {
      {u"late", 3725000000ull}, {u"cp", 1700000},  {u"zero", 0},
      {u"cp", 1200000},         {u"cp", 1900000},  {u"cp", 2100000},
   };
   for (const auto &s : snapshots) {
      auto info = std::make_unique<SnapshotInfo>();
      info->displayName = s.name;
      info->elapsedTime = s.time;
      list.Add(std::move(info));
   }
   // The first half of a pair is the snapshot's position in the list, not its rank in time, so
   // that a label leads back to its snapshot after sorting.
   std::vector<std::pair<size_t, std::string>> got;
   for (const auto &[index, label] : LabelReplaySnapshots(list)) {
      got.emplace_back(index, HaldenUtf8(label));
   }
   // The three "cp" snapshots at 1.2, 1.7 and 1.9 seconds would share one label, so the second and
   // third get (1) and (2) in time order. The one at 2.1 seconds has a label of its own and needs
   // no number.
   const std::vector<std::pair<size_t, std::string>> expected = {
      {3, "cp (00:00:01)"},    {1, "cp (00:00:01)(1)"}, {4, "cp (00:00:01)(2)"},
      {5, "cp (00:00:02)"},    {0, "late (01:02:05)"},
   };
   EXPECT_EQ(got, expected);
}

/* The replay library's double, loaded once per test program. */
struct ReplayLib {
   PlatModule module = nullptr;
   template <class Fn>
   Fn Get(const char *name) const
   {
      // The cast is unchecked: Fn must be the exported function's exact pointer type, and a
      // missing export comes back as null.
      return reinterpret_cast<Fn>(PlatDynLib_GetProc(module, name));
   }
};

const ReplayLib &
TheReplayLib()
{
   // Loaded on the first call and kept until the program ends, so function pointers taken from it
   // stay valid from one test to the next. A failed load leaves module null, which SetUp asserts
   // on.
   static ReplayLib *lib = [] {
      auto *l = new ReplayLib;
      l->module = PlatDynLib_Load(REPLAY_LIB_DOUBLE);
      return l;
   }();
   return *lib;
}

/* One message box as the fixture's responder saw it. */
struct Box {
   std::string text;
   uint32_t type;
   std::string okText;   /* the OK button's text when the box was a window */
};

// Runs the modal dialog without a user. SetUp installs callbacks for message boxes, modal dialogs
// and file dialogs, all with the fixture as context; a test queues its answers, hands Run a
// script, and afterwards compares the boxes, the file requests, the settings record and the
// library double's call log.
class AttachReplayDlgTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
      SetIDEPath(u"C:\\IDE\\devenv.exe");
      const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
      ASSERT_NE(rux.host, RUX_INVALID_HANDLE);
      setTree_ = rux.Get<RuxImplDoubleSetSnapshotTreeFn>("RuxImplDouble_SetSnapshotTree");
      outstanding_ = rux.Get<RuxImplDoubleOutstandingFn>("RuxImplDouble_Outstanding");
      ASSERT_TRUE(setTree_ && outstanding_);
      lib_ = TheReplayLib();
      ASSERT_NE(lib_.module, nullptr);
      lib_.Get<ReplayLibDoubleResetFn>("ReplayLibDouble_Reset")();
      // Taken before a dialog exists, so that TearDown can tell handles the dialog left open from
      // those that were open already.
      baseline_ = outstanding_();
      ASSERT_EQ(prefs_.LoadPrefs(), S_OK);
      SetPrefMgr(&prefs_);
      ASSERT_EQ(cfg_.LoadConfigs(TextFromUtf8(root_.path("project.idc").c_str())), S_OK);
      // A plain window that is passed to the dialog's constructor in Run; it outlives the runs and
      // is destroyed in TearDown.
      ghost_ = PlatWnd_Create("STATIC", "ghost", 0);
      PlatMessageBox_SetResponder(&AttachReplayDlgTest::Respond, this);
      PlatDlg_SetModalScript(&AttachReplayDlgTest::RunScript, this);
      PlatShell_SetOpenFileAnswerer(&AttachReplayDlgTest::AnswerFile, this);
   }
   void TearDown() override
   {
      // The script and file callbacks go first, so that messages served by the pump below can't
      // start a script or take a file answer.
      PlatDlg_SetModalScript(nullptr, nullptr);
      PlatShell_SetOpenFileAnswerer(nullptr, nullptr);
      // Serves what is still posted while the ghost window exists.
      PlatInput_Pump();
      PlatWnd_Destroy(ghost_);
      setTree_("");
      lib_.Get<ReplayLibDoubleResetFn>("ReplayLibDouble_Reset")();
      // Checked after the last messages were served: a handle that the dialog or its worker opened
      // and did not release makes the count differ.
      EXPECT_EQ(outstanding_(), baseline_);
      HaldenTest::TearDown();
   }
   // One modal run. DoModal calls back into RunScript, which runs the script on the open dialog;
   // the script has to close it, as with a click on IDOK or IDCANCEL, for DoModal to return. The
   // record settings_ is passed by address, so what one run stores is there for the next.
   intptr_t Run(std::function<void(PlatHwnd)> script, PlatModule library = nullptr)
   {
      // These fixed paths come back in the expected logs: /src/app/pdb in the Prepare lines and
      // /src/app/app.exe in the Attach lines, unless another executable was chosen.
      CAttachReplayDlg dlg(&cfg_, &prefs_, ghost_, library != nullptr ? library : lib_.module, u"app.exe",
                           u"/src/app/app.exe", u"/src/app/pdb", &settings_);
      script_ = std::move(script);
      dialog_ = &dlg;
      intptr_t result = dlg.DoModal(0);
      dialog_ = nullptr;
      script_ = nullptr;
      // Copied out here because the dialog is a local and is gone once Run returns.
      exePath_ = dlg.ExePath();
      return result;
   }
   static void RunScript(void *context, PlatHwnd dialog)
   {
      auto *self = static_cast<AttachReplayDlgTest *>(context);
      if (self->script_) {
         self->script_(dialog);
      }
   }
   // Notes the box, then answers with the next queued answer, or with OK when the queue is empty.
   // Tests that expect a plain error box therefore need not queue an answer.
   static int Respond(void *context, void *, const char *text, const char *, uint32_t type)
   {
      auto *self = static_cast<AttachReplayDlgTest *>(context);
      Box box{text, type, ""};
      // A box that exists as a window can have its button renamed; the text is read now, while the
      // box is still open.
      PlatHwnd window = static_cast<PlatHwnd>(PlatMessageBox_ActiveBox());
      if (window != 0) {
         box.okText = PlatWnd_GetText(PlatWnd_GetDlgItem(window, IDOK));
      }
      self->boxes_.push_back(box);
      if (self->answers_.empty()) {
         return PLAT_IDOK;
      }
      int answer = self->answers_.front();
      self->answers_.pop_front();
      return answer;
   }
   static std::vector<std::u16string> AnswerFile(void *context, const PlatOpenFileRequest &request)
   {
      auto *self = static_cast<AttachReplayDlgTest *>(context);
      // Noted before the queue is looked at, so fileRequests_ counts the file dialogs that were
      // shown, including those that got no file.
      self->fileRequests_.push_back(request);
      if (self->files_.empty()) {
         return {};
      }
      std::u16string file = self->files_.front();
      self->files_.pop_front();
      return {file};
   }
   /* Serves the dialog's messages until the condition holds (bounded). */
   static bool PumpUntil(const std::function<bool()> &condition) { return HaldenTest_PumpUntil(condition); }
   static PlatHwnd Item(PlatHwnd d, int32_t id) { return PlatWnd_GetDlgItem(d, id); }
   static void Click(PlatHwnd d, int32_t id) { HaldenTest_Click(d, id); }
   static void Choose(PlatHwnd d, int32_t combo, intptr_t entry)
   {
      // CB_SETCURSEL changes the selection without notifying the parent, so the CBN_SELCHANGE a
      // user's choice would cause is sent by hand; without it the dialog would not react to the
      // new entry.
      PlatWnd_Send(Item(d, combo), CB_SETCURSEL, static_cast<uintptr_t>(entry), 0);
      PlatWnd_Send(d, WM_COMMAND, PlatCtl_CommandParam(static_cast<uint32_t>(combo), CBN_SELCHANGE),
                   static_cast<intptr_t>(Item(d, combo)));
      PlatInput_Pump();
   }
   static std::vector<std::string> Entries(PlatHwnd d, int32_t combo)
   {
      return HaldenTest_ComboEntries(Item(d, combo));
   }
   static std::vector<std::string> Rows(PlatHwnd d)
   {
      return HaldenTest_ListRows(Item(d, IDC_REPLAY_PROCESS_LIST), 2, true);
   }
   // Hands out the calls logged since the previous take. Scripts also call it and drop the result,
   // so that a later comparison starts from that point.
   std::string Calls()
   {
      char *text = lib_.Get<ReplayLibDoubleTakeCallsFn>("ReplayLibDouble_TakeCalls")();
      std::string out = text;
      // The text comes from the C heap and belongs to the taker, hence free and a copy made before
      // it.
      free(text);
      return out;
   }
   // The list is written as name:id pairs with semicolons between them, such as
   // "app.exe:5;other.exe:6".
   void Processes(const char *list) { lib_.Get<ReplayLibDoubleSetProcessesFn>("ReplayLibDouble_SetProcesses")(list); }
   /* The active configuration's remote replay settings. */
   void RemoteConfig(const std::u16string &machine, const std::u16string &passcode)
   {
      CConfiguration *active = cfg_.GetActiveConfig();
      ASSERT_NE(active, nullptr);
      std::u16string protectedText;
      // The credentials property holds the passcode in protected form; the dialog has to turn it
      // back, which the remote test sees as "pass|word" in the passcode field.
      ASSERT_TRUE(EncryptUserData(u"", passcode, &protectedText));
      const struct {
         uint32_t id;
         std::u16string value;
      } values[] = {
         {PROP_REMOTEREPLAY_FLAG, u"Remote"},         {PROP_REMOTEREPLAY_MACHINE, machine},
         {PROP_REMOTEREPLAY_CREDENTIALS, protectedText}, {PROP_REMOTEREPLAY_VM, u"/far/vm.qor"},
         {PROP_REMOTERECORDINGTOREPLAY, u"Rec 1"},
      };
      for (const auto &v : values) {
         ASSERT_NE(active->GetPropById(v.id), nullptr);
         active->GetPropById(v.id)->SetValue(v.value);
      }
   }
   // Waits for either outcome of the worker: the process list enabled, or a box shown. A box left
   // from an earlier run would end the wait at once, so tests with several runs clear boxes_ where
   // that matters.
   bool Prepared(PlatHwnd d)
   {
      return PumpUntil([&] { return PlatWnd_IsEnabled(Item(d, IDC_REPLAY_PROCESS_LIST)) || !boxes_.empty(); });
   }

   ReplayLib lib_;
   RuxImplDoubleSetSnapshotTreeFn setTree_ = nullptr;
   RuxImplDoubleOutstandingFn outstanding_ = nullptr;
   int baseline_ = 0;
   CPrefMgr prefs_;
   CConfigMgr cfg_;
   // With useConfig set, a run starts from the active configuration; a run that goes as far as
   // attaching clears it and stores its own choices. Tests set it again to make the next run read
   // the configuration.
   ReplayAttachSettings settings_;
   PlatHwnd ghost_ = 0;
   CAttachReplayDlg *dialog_ = nullptr;
   std::function<void(PlatHwnd)> script_;
   std::vector<Box> boxes_;
   std::deque<int> answers_;
   std::deque<std::u16string> files_;
   std::vector<PlatOpenFileRequest> fileRequests_;
   std::u16string exePath_;
};

// The whole remote path: fields filled from the configuration, preparation, the process list,
// attaching, and the choices stored in the record.
TEST_F(AttachReplayDlgTest, RemoteModeFromTheConfigurationPreparesListsAndAttaches)
{
   RemoteConfig(u"far :  9100 ", u"pass|word");
   Processes("System:4;init:1\n;APP.EXE:17;lib.dll:20;app.exe:33");
   std::string passcode;
   std::vector<std::string> rows;
   // Set to the opposite of what is expected, so a script that did not run can't pass the check
   // below.
   bool listEnabledAtOpen = true;
   EXPECT_EQ(Run([&](PlatHwnd d) {
                passcode = PlatWnd_GetText(Item(d, IDC_REPLAY_PASSCODE));
                listEnabledAtOpen = PlatWnd_IsEnabled(Item(d, IDC_REPLAY_PROCESS_LIST));
                EXPECT_TRUE(PlatWnd_IsVisible(Item(d, IDC_REPLAY_REMOTE_VM)));
                EXPECT_FALSE(PlatWnd_IsVisible(Item(d, IDC_REPLAY_VM_COMBO)));
                EXPECT_EQ(PlatWnd_GetText(Item(d, IDC_REPLAY_REMOTE_VM)), "/far/vm.qor");
                // The blanks are there to show a difference: the library gets "Boot", while the
                // record keeps the text as it was typed.
                SetWindowText16(Item(d, IDC_REPLAY_REMOTE_SNAPSHOT), u"  Boot  ");
                Calls();
                Click(d, IDC_REPLAY_GET_PROCESSES);
                ASSERT_TRUE(Prepared(d));
                rows = Rows(d);
                Click(d, IDOK);
             }),
             IDOK);
   EXPECT_EQ(passcode, "pass|word");
   EXPECT_FALSE(listEnabledAtOpen);
   // The star marks the selected row. Both APP.EXE and app.exe match the program's name, and the
   // last match, 33, is the one selected and then attached to.
   EXPECT_EQ(rows, (std::vector<std::string>{"System|4", "init...|1", "APP.EXE|17", "lib...|20",
                                             "app.exe|33 *"}));
   // The order matters: connect, activate, prepare, list, attach. The text "far :  9100 " arrives
   // split into far and 9100. Five processes take six GetProcInfo calls; the first passes 1 and
   // the others 0, and the sixth finds the list at its end.
   EXPECT_EQ(Calls(), "Connect far 9100 pass|word\n"
                      "SetActive 1\n"
                      "Prepare 0 0 0 /far/vm.qor Rec 1 Boot 1 /src/app/pdb\n"
                      "GetProcInfo 1\nGetProcInfo 0\nGetProcInfo 0\nGetProcInfo 0\nGetProcInfo 0\n"
                      "GetProcInfo 0\n"
                      "Attach /src/app/app.exe 33\n");
   EXPECT_TRUE(boxes_.empty());
   EXPECT_FALSE(settings_.useConfig);
   EXPECT_TRUE(settings_.remote);
   EXPECT_EQ(HaldenUtf8(settings_.remoteMachine), "far :  9100 ");
   EXPECT_EQ(HaldenUtf8(settings_.passcode), "pass|word");
   EXPECT_EQ(HaldenUtf8(settings_.remoteVmPath), "/far/vm.qor");
   EXPECT_EQ(HaldenUtf8(settings_.remoteRecording), "Rec 1");
   EXPECT_EQ(HaldenUtf8(settings_.remoteSnapshot), "  Boot  ");
   EXPECT_EQ(HaldenUtf8(settings_.vm), "");
}

// A host text with a bad port must stop before the library is called, and a refused connection
// must stop before the preparation. Both show one box and leave the dialog open for Cancel.
TEST_F(AttachReplayDlgTest, RefusedPortsAndConnectionsTryNothing)
{
   for (const char16_t *host : {u"far:word", u"far:", u"far:-1", u"far:65536"}) {
      SCOPED_TRACE(HaldenUtf8(host));
      RemoteConfig(host, u"pw");
      // Makes this run read the machine just written to the configuration instead of the previous
      // run's record.
      settings_.useConfig = true;
      boxes_.clear();
      Run([&](PlatHwnd d) {
         Calls();
         Click(d, IDC_REPLAY_GET_PROCESSES);
         Click(d, IDCANCEL);
      });
      ASSERT_EQ(boxes_.size(), 1u);
      EXPECT_EQ(boxes_[0].text, HaldenUtf8(FormatResourceString(IDS_PROXY_CONNECT_FAILED, {u"far"})));
      EXPECT_EQ(Calls(), "Disconnect\n");   /* Cancel's reset; no connection was tried */
   }
   lib_.Get<ReplayLibDoubleSetConnectFn>("ReplayLibDouble_SetConnect")(0);
   RemoteConfig(u"far", u"pw");
   settings_.useConfig = true;
   boxes_.clear();
   Run([&](PlatHwnd d) {
      Calls();
      Click(d, IDC_REPLAY_GET_PROCESSES);
      EXPECT_TRUE(PlatWnd_IsEnabled(Item(d, IDC_REPLAY_GET_PROCESSES)));
      Click(d, IDCANCEL);
   });
   // A host without a port is connected to with port 0, and no SetActive or Prepare follows the
   // refusal. The Disconnect belongs to Cancel.
   EXPECT_EQ(Calls(), "Connect far 0 pw\nDisconnect\n");
   ASSERT_EQ(boxes_.size(), 1u);
}

// With error 0 the box falls back to resource text 199; with another error it shows the library's
// text for it. Afterwards the buttons work again and the list stays disabled.
TEST_F(AttachReplayDlgTest, FailedPreparationShowsItsErrorAndResets)
{
   RemoteConfig(u"far", u"pw");
   for (uint32_t error : {0u, 6u}) {
      SCOPED_TRACE(error);
      settings_.useConfig = true;
      boxes_.clear();
      lib_.Get<ReplayLibDoubleSetPrepareFn>("ReplayLibDouble_SetPrepare")(0, error);
      Run([&](PlatHwnd d) {
         Calls();
         Click(d, IDC_REPLAY_GET_PROCESSES);
         ASSERT_TRUE(Prepared(d));
         EXPECT_TRUE(PlatWnd_IsEnabled(Item(d, IDC_REPLAY_GET_PROCESSES)));
         EXPECT_TRUE(PlatWnd_IsEnabled(Item(d, IDC_REPLAY_MODE)));
         EXPECT_FALSE(PlatWnd_IsEnabled(Item(d, IDC_REPLAY_PROCESS_LIST)));
         Click(d, IDCANCEL);
      });
      ASSERT_EQ(boxes_.size(), 1u);
      std::u16string text = error == 0 ? LoadResourceString(199) : TextFromUtf8(Rux_GetErrorText(error, nullptr));
      EXPECT_EQ(boxes_[0].text, HaldenUtf8(FormatResourceString(IDS_PREPARE_FAILED, {u"Rec 1", text})));
      // SetActive 0, Cancel and the first Disconnect come from the reset after the failure; the
      // second Disconnect comes from the click on Cancel. The snapshot reads (null) because none
      // was given.
      EXPECT_EQ(Calls(), "Connect far 0 pw\nSetActive 1\nPrepare 0 0 0 /far/vm.qor Rec 1 (null) 1 /src/app/pdb\n"
                         "SetActive 0\nCancel\nDisconnect\nDisconnect\n");
   }
}

// OK clicked before a list exists starts the preparation, and the dialog goes on to attach by
// itself once a matching process turns up. Of ids 5 and 7 under the same name, 7 is taken.
TEST_F(AttachReplayDlgTest, AttachBeforeTheProcessesAreKnown)
{
   RemoteConfig(u"far", u"pw");
   /* A match attaches without further input; the last of several is taken. */
   Processes("app.exe:5;other.exe:6;app.exe:7");
   EXPECT_EQ(Run([&](PlatHwnd d) {
                Calls();
                Click(d, IDOK);
                ASSERT_TRUE(Prepared(d));
                PlatInput_Pump();   /* the posted "&Attach" */
             }),
             IDOK);
   std::string calls = Calls();
   EXPECT_NE(calls.find("Attach /src/app/app.exe 7\n"), std::string::npos) << calls;
   EXPECT_TRUE(boxes_.empty());

   /* No match: box 564, the replay stays prepared and a row can be chosen. */
   settings_.useConfig = true;
   Processes("other.exe:6");
   std::vector<std::string> rows;
   Run([&](PlatHwnd d) {
      Click(d, IDOK);
      // Waits for the box itself: Prepared would also end on the enabled list, which could be
      // before the box is shown.
      ASSERT_TRUE(PumpUntil([&] { return !boxes_.empty(); }));
      rows = Rows(d);
      EXPECT_TRUE(PlatWnd_IsEnabled(Item(d, IDC_REPLAY_PROCESS_LIST)));
      Click(d, IDCANCEL);
   });
   ASSERT_EQ(boxes_.size(), 1u);
   EXPECT_EQ(boxes_[0].text, HaldenUtf8(FormatResourceString(IDS_NO_MATCHING_PROCESS, {u"app.exe"})));
   EXPECT_EQ(rows, (std::vector<std::string>{"other.exe|6 *"}));
}

// When the chosen process doesn't belong to the dialog's program, a question comes first, and its
// OK button is renamed to lead to a file dialog. Cancel there returns to the open dialog; OK asks
// for files until one has the process's name.
TEST_F(AttachReplayDlgTest, AnotherProgramsProcessAsksForItsExecutable)
{
   RemoteConfig(u"far", u"pw");
   Processes("tool.exe:9");
   /* Cancel in the question: the dialog stays open. */
   answers_ = {PLAT_IDCANCEL};
   bool stillOpen = false;
   Run([&](PlatHwnd d) {
      Click(d, IDC_REPLAY_GET_PROCESSES);
      ASSERT_TRUE(Prepared(d));
      Click(d, IDOK);
      stillOpen = PlatWnd_IsWindow(d);
      Click(d, IDCANCEL);
   });
   EXPECT_TRUE(stillOpen);
   ASSERT_EQ(boxes_.size(), 1u);
   EXPECT_EQ(boxes_[0].text, HaldenUtf8(LoadResourceString(IDS_PROCESS_MISMATCH)));
   EXPECT_EQ(boxes_[0].okText, HaldenUtf8(LoadResourceString(IDS_CHOOSE_EXECUTABLE)));
   EXPECT_EQ(boxes_[0].type & PLAT_MB_TYPEMASK, PLAT_MB_OKCANCEL);

   /* OK: a file of another name is refused over the file dialog, the right one taken. */
   settings_.useConfig = true;
   boxes_.clear();
   answers_ = {PLAT_IDOK};
   // The first file is refused because other.exe is not tool.exe; the second fits, since the names
   // are compared without regard to case.
   files_ = {u"/bin/other.exe", u"/bin/TOOL.exe"};
   Calls();
   EXPECT_EQ(Run([&](PlatHwnd d) {
                Click(d, IDC_REPLAY_GET_PROCESSES);
                ASSERT_TRUE(Prepared(d));
                Click(d, IDOK);
             }),
             IDOK);
   // The first box is the question, the second the refusal of other.exe. Just one answer was
   // queued, so the second box gets the default OK.
   ASSERT_EQ(boxes_.size(), 2u);
   EXPECT_EQ(boxes_[1].text, HaldenUtf8(FormatResourceString(IDS_EXECUTABLE_MISMATCH, {u"tool.exe"})));
   EXPECT_EQ(fileRequests_.size(), 2u);
   EXPECT_EQ(HaldenUtf8(fileRequests_[0].initialFile), "/src/app/app.exe");
   EXPECT_EQ(HaldenUtf8(exePath_), "/bin/TOOL.exe");
   EXPECT_NE(Calls().find("Attach /bin/TOOL.exe 9\n"), std::string::npos);
}

// A refused attach ends the dialog with IDCANCEL after one box, and the replay is reset: the log
// ends with SetActive 0, Cancel and Disconnect.
TEST_F(AttachReplayDlgTest, RefusedAttachClosesWithCancel)
{
   RemoteConfig(u"far", u"pw");
   Processes("app.exe:3");
   lib_.Get<ReplayLibDoubleSetAttachFn>("ReplayLibDouble_SetAttach")(0);
   EXPECT_EQ(Run([&](PlatHwnd d) {
                Click(d, IDC_REPLAY_GET_PROCESSES);
                ASSERT_TRUE(Prepared(d));
                Calls();
                Click(d, IDOK);
             }),
             IDCANCEL);
   ASSERT_EQ(boxes_.size(), 1u);
   EXPECT_EQ(boxes_[0].text, HaldenUtf8(FormatResourceString(IDS_REPLAY_ATTACH_FAILED, {u"app.exe"})));
   EXPECT_EQ(Calls(), "Attach /src/app/app.exe 3\nSetActive 0\nCancel\nDisconnect\n");
   // The choices are stored in the record even though the attach was refused.
   EXPECT_FALSE(settings_.useConfig);
}

TEST_F(AttachReplayDlgTest, CancelWhileThePreparationWaits)
{
   RemoteConfig(u"far", u"pw");
   // Makes the double hold the worker inside the preparation, so that Cancel meets it there each
   // time and not by chance.
   lib_.Get<ReplayLibDoubleHoldPrepareFn>("ReplayLibDouble_HoldPrepare")(1);
   auto waiting = lib_.Get<ReplayLibDoublePrepareWaitingFn>("ReplayLibDouble_PrepareWaiting");
   EXPECT_EQ(Run([&](PlatHwnd d) {
                Click(d, IDC_REPLAY_GET_PROCESSES);
                ASSERT_TRUE(PumpUntil([&] { return waiting() != 0; }));
                EXPECT_FALSE(PlatWnd_IsEnabled(Item(d, IDC_REPLAY_MODE)));
                // Drops the connect and prepare lines, leaving for the comparison what Cancel
                // itself causes.
                Calls();
                Click(d, IDCANCEL);
             }),
             IDCANCEL);
   // Read after DoModal has returned: the worker is no longer inside the preparation by the time
   // the dialog is gone.
   EXPECT_EQ(waiting(), 0);
   EXPECT_EQ(Calls(), "SetActive 0\nCancel\nDisconnect\n");
   EXPECT_TRUE(boxes_.empty());   /* the cancelled preparation's failure is not shown */
}

// Browsing for a machine fills the history, the recordings and the snapshots. Of the tree below,
// Session is listed as a recording and Base is not, and the snapshot at time 0 gets no entry.
TEST_F(AttachReplayDlgTest, LocalModeListsRecordingsAndLabelledSnapshots)
{
   setTree_("0\tBase\t\t0\t0\t0\n"
            "1\tSession\t\t1\t0\t0\n"
            "2\tcp\t\t1\t1\t1700000\n"
            "2\tzero\t\t1\t1\t0\n"
            "2\tcp\t\t1\t1\t1200000\n");
   settings_.useConfig = false;
   std::vector<std::string> vms, recordings, snapshots;
   bool comboEnabled = true, browseEnabled = false;
   files_ = {u"/vms/a.qor", u"/VMS/A.QOR"};
   Processes("app.exe:8");
   EXPECT_EQ(Run([&](PlatHwnd d) {
                comboEnabled = PlatWnd_IsEnabled(Item(d, IDC_REPLAY_VM_COMBO));
                browseEnabled = PlatWnd_IsEnabled(Item(d, IDC_REPLAY_BROWSE));
                EXPECT_FALSE(PlatWnd_IsEnabled(Item(d, IDC_REPLAY_RECORDING_COMBO)));
                EXPECT_FALSE(PlatWnd_IsEnabled(Item(d, IDC_REPLAY_SNAPSHOT_COMBO)));
                Click(d, IDC_REPLAY_BROWSE);
                Click(d, IDC_REPLAY_BROWSE);   /* the same machine in other letters */
                vms = Entries(d, IDC_REPLAY_VM_COMBO);
                recordings = Entries(d, IDC_REPLAY_RECORDING_COMBO);
                snapshots = Entries(d, IDC_REPLAY_SNAPSHOT_COMBO);
                EXPECT_EQ(PlatWnd_Send(Item(d, IDC_REPLAY_SNAPSHOT_COMBO), CB_GETCURSEL, 0, 0), 0);
                // Entry 2 is "cp (00:00:01)(1)", the snapshot at 1700000: entry 0 is the
                // recording's start and entry 1 the earlier snapshot at 1200000.
                Choose(d, IDC_REPLAY_SNAPSHOT_COMBO, 2);
                Calls();
                Click(d, IDC_REPLAY_GET_PROCESSES);
                ASSERT_TRUE(Prepared(d));
                Click(d, IDOK);
             }),
             IDOK);
   EXPECT_FALSE(comboEnabled);
   EXPECT_TRUE(browseEnabled);
   EXPECT_EQ(vms, std::vector<std::string>{"/vms/a.qor"});
   EXPECT_EQ(HaldenUtf8(prefs_.GetPref(PREF_VMHISTORY_REPLAY)), "/vms/a.qor");
   // A second manager that loads the preferences for itself finds the machine too, so the history
   // was saved and not just changed in memory.
   CPrefMgr other;
   ASSERT_EQ(other.LoadPrefs(), S_OK);
   EXPECT_EQ(HaldenUtf8(other.GetPref(PREF_VMHISTORY_REPLAY)), "/vms/a.qor");
   EXPECT_EQ(recordings, std::vector<std::string>{"Session"});
   EXPECT_EQ(snapshots, (std::vector<std::string>{HaldenUtf8(LoadResourceString(IDS_RECORDING_START)),
                                                  "cp (00:00:01)", "cp (00:00:01)(1)"}));
   std::string calls = Calls();
   // Local runs show 1 as the second number, where remote runs show 0. The third is 1 here, with a
   // snapshot chosen, and 0 in the next run, which takes the start entry. The snapshot's name
   // stays (null) in both.
   EXPECT_NE(calls.find("Prepare 0 1 1 /vms/a.qor Session (null) 1 /src/app/pdb\n"), std::string::npos) << calls;
   EXPECT_NE(calls.find("Attach /src/app/app.exe 8\n"), std::string::npos);
   EXPECT_EQ(HaldenUtf8(settings_.vm), "/vms/a.qor");
   EXPECT_EQ(HaldenUtf8(settings_.recording), "Session");
   EXPECT_EQ(HaldenUtf8(settings_.snapshot), "cp (00:00:01)(1)");
   EXPECT_FALSE(settings_.remote);

   /* The next run takes the record's choices; the start entry passes no snapshot. */
   std::string chosen;
   Run([&](PlatHwnd d) {
      chosen = PlatWnd_GetText(Item(d, IDC_REPLAY_SNAPSHOT_COMBO));
      Choose(d, IDC_REPLAY_SNAPSHOT_COMBO, 0);
      Calls();
      Click(d, IDC_REPLAY_GET_PROCESSES);
      ASSERT_TRUE(Prepared(d));
      Click(d, IDCANCEL);
   });
   EXPECT_EQ(chosen, "cp (00:00:01)(1)");
   calls = Calls();
   EXPECT_NE(calls.find("Prepare 0 1 0 /vms/a.qor Session (null) 1 /src/app/pdb\n"), std::string::npos) << calls;
}

// Cancels a local run while the worker is held in the preparation. The history, the record's
// machine and its snapshot label differ in letter case, so the lookups have to ignore it.
TEST_F(AttachReplayDlgTest, CancelInTheLocalModeLeavesTheWorkerNoHandleOfTheDialogs)
{
   setTree_("0\tSession\t\t1\t0\t0\n"
            "1\tcp\t\t1\t1\t2000000\n");
   ASSERT_EQ(prefs_.SetPref(PREF_VMHISTORY_REPLAY, u"/vms/a.qor"), S_OK);
   settings_.useConfig = false;
   settings_.vm = u"/VMS/A.QOR";
   settings_.recording = u"Session";
   settings_.snapshot = u"CP (00:00:02)";
   lib_.Get<ReplayLibDoubleHoldPrepareFn>("ReplayLibDouble_HoldPrepare")(1);
   auto waiting = lib_.Get<ReplayLibDoublePrepareWaitingFn>("ReplayLibDouble_PrepareWaiting");
   std::string snapshot;
   EXPECT_EQ(Run([&](PlatHwnd d) {
                snapshot = PlatWnd_GetText(Item(d, IDC_REPLAY_SNAPSHOT_COMBO));
                Calls();
                Click(d, IDC_REPLAY_GET_PROCESSES);
                ASSERT_TRUE(PumpUntil([&] { return waiting() != 0; }));
                Click(d, IDCANCEL);
             }),
             IDCANCEL);
   EXPECT_EQ(snapshot, "cp (00:00:02)");   /* the record's choices, found without regard to case */
   // Local mode makes no connection, so neither Connect nor Disconnect appears.
   EXPECT_EQ(Calls(), "SetActive 1\nPrepare 0 1 1 /vms/a.qor Session (null) 1 /src/app/pdb\n"
                      "SetActive 0\nCancel\n");
   /* TearDown finds every handle of the machine and its snapshots released. */
}

// Hands the dialog a library that loads but lacks the replay functions. The dialog still opens,
// reports this in the log and leaves Cancel as the way out.
TEST_F(AttachReplayDlgTest, ALibraryWithoutItsEntryPointsLeavesOnlyCancel)
{
   const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
   // The search below starts at this length, so messages logged earlier don't count.
   size_t mark = LogText().size();
   bool anyEnabled = true, cancelEnabled = false;
   EXPECT_EQ(Run(
                [&](PlatHwnd d) {
                   anyEnabled = false;
                   for (int32_t id : {IDC_REPLAY_MODE, IDC_REPLAY_GET_PROCESSES, IDC_REPLAY_BROWSE,
                                      IDC_REPLAY_VM_COMBO}) {
                      anyEnabled = anyEnabled || PlatWnd_IsEnabled(Item(d, id));
                   }
                   anyEnabled = anyEnabled || PlatWnd_IsEnabled(Item(d, IDOK));
                   cancelEnabled = PlatWnd_IsEnabled(Item(d, IDCANCEL));
                   // OK is disabled, so this click must do nothing; the run still ends with
                   // IDCANCEL through the next one.
                   Click(d, IDOK);
                   Click(d, IDCANCEL);
                },
                rux.library),
             IDCANCEL);
   EXPECT_FALSE(anyEnabled);
   EXPECT_TRUE(cancelEnabled);
   EXPECT_NE(LogText().find("ERROR: ILib function was not found in tovi.dll", mark), std::string::npos);
   EXPECT_EQ(Calls(), "");
}

/* A local TCP port where nothing listens: one the host gave out and that was closed again. */
int
ClosedPort()
{
   // The address is zeroed and its port left at 0, which makes bind pick a free port; getsockname
   // then reads back which one it was.
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof addr;
   if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
       getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return -1;
   }
   // The socket was bound but not listening, and closing it gives the port back, so a connection
   // to it is refused.
   close(fd);
   return ntohs(addr.sin_port);
}

// Uses the replay library proper instead of the double: its exports must resolve, and connecting
// to a port without a listener must end in the dialog's ordinary connection error.
TEST_F(AttachReplayDlgTest, TheReplayLibraryItselfResolvesAndFindsNoProxy)
{
   PlatModule tovi = PlatDynLib_Load(HALDEN_TOVI);
   ASSERT_NE(tovi, nullptr);
   for (const char *name : {"ILib_PrepareToDebug", "ILib_CancelReplay", "ILib_AttachToProcess", "ILib_GetProcInfo",
                            "ILib_Connect", "ILib_Disconnect", "ILib_SetActive"}) {
      EXPECT_NE(PlatDynLib_GetProc(tovi, name), nullptr) << name;
   }
   int port = ClosedPort();
   ASSERT_GT(port, 0);
   RemoteConfig(u"127.0.0.1:" + TextFromUtf8(std::to_string(port).c_str()), u"pw");
   size_t mark = LogText().size();
   EXPECT_EQ(Run(
                [&](PlatHwnd d) {
                   Click(d, IDC_REPLAY_GET_PROCESSES);
                   Click(d, IDCANCEL);
                },
                tovi),
             IDCANCEL);
   ASSERT_EQ(boxes_.size(), 1u);
   // The box names the host alone; the port that was split off does not appear.
   EXPECT_EQ(boxes_[0].text, HaldenUtf8(FormatResourceString(IDS_PROXY_CONNECT_FAILED, {u"127.0.0.1"})));
   EXPECT_EQ(LogText().find("ILib function was not found", mark), std::string::npos);
   // Freed after Run, when the dialog that used its functions has been destroyed.
   PlatDynLib_Free(tovi);
}

}  // namespace
