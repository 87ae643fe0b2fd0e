/*
 * recording_test.cpp --
 *
 *    A record session in the stand-in environment against the
 *    implementation double's machine, guest and recording model: the
 *    recording's name, its beginning, the program's starts, the end of a
 *    recording that stops by itself and the cancel of one that runs.
 */
#include "halden/sessionTestSupport.h"
#include "halden/haldenResource.h"

namespace {

class RecordingTest : public SessionTest {
protected:
   void SetUp() override
   {
      SessionTest::SetUp();
      trace_ = HaldenTest_RuxDouble().Get<RuxImplDoubleTakeTraceFn>("RuxImplDouble_TakeTrace");
      ASSERT_NE(trace_, nullptr);
      free(trace_());
      Set(PROP_REPLAY_VM, u"C:\\vms\\rec.qor");
      Set(PROP_BASE_SNAPSHOT_FOR_RECORDING, LoadResourceString(503));
      setTree_("0\tRecording of Demo\t\t1\t4\t0\n0\tBase\t\t0\t0\t0\n1\tRecording of Demo (1)\t\t1\t4\t0");
   }
   std::string Trace()
   {
      char *text = trace_();
      std::string out = text != nullptr ? text : "";
      free(text);
      return out;
   }
   std::string Stored(uint32_t id)
   {
      return HaldenUtf8(connect_->m_cfgMgr->GetActiveConfig()->GetPropById(id)->GetValue());
   }
   size_t Count(const std::string &text, const std::string &what)
   {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
         n++;
      }
      return n;
   }
   size_t LinesHaving(const std::string &text)
   {
      size_t n = 0;
      for (const std::string &line : Lines()) {
         n += line.find(text) != std::string::npos;
      }
      return n;
   }
   /* Records to the end: the session is gone and every late step has run. */
   void RecordToTheEnd()
   {
      ASSERT_EQ(connect_->DoRecord(), S_OK);
      ASSERT_TRUE(Pump([&] { return Ended(); })) << LogText();
      Settle();
   }
   RuxImplDoubleTakeTraceFn trace_ = nullptr;
};

TEST_F(RecordingTest, RecordingThatStopsByItselfIsStoredAfterThePostRecordOperations)
{
   Set(PROP_POSTRECORD_COMMAND_LINE, u"a.exe;;b.exe");
   Set(PROP_TERM_MODE_RECORD, STR_TERM_SUSPEND);
   Set(PROP_SHARED_FOLDERS_RECORD, u"Data=C:\\x");
   RecordToTheEnd();
   std::string calls = Calls();
   std::string trace = Trace();

   /* Named after the snapshots "... " and "... (1)"; begun from a snapshot with options 4 and client flags 4. */
   EXPECT_EQ(HaldenUtf8(connect_->m_recordingName), "Recording of Demo (2)");
   EXPECT_EQ(HaldenUtf8(connect_->m_recordingDescription), HaldenUtf8(FormatResourceString(528, {u"Demo.exe"})));
   EXPECT_NE(trace.find("RuxPropertyList_AllocPropertyList 4219=4"), std::string::npos) << trace;
   EXPECT_NE(trace.find("RuxVM_CreateSnapshot 'Recording of Demo (2)' '" +
                        HaldenUtf8(FormatResourceString(528, {u"Demo.exe"})) + "' 4"),
             std::string::npos)
      << trace;
   EXPECT_NE(trace.find("Rux_SubscribeToEvents 13"), std::string::npos);

   /* The program ran from the command share; its end ended the recording; then the post-record lines. */
   size_t share = calls.find("add .Demo");
   ASSERT_NE(share, std::string::npos) << calls;
   std::string shareName = calls.substr(share + 4, calls.find(' ', share + 4) - share - 4);
   std::vector<std::string> road = {"snapshot Recording of Demo (2) 4",
                                    "run \\\\.host\\Shared Folders\\" + shareName + "\\Demo.exe  2",
                                    "remove " + shareName + " 0", "remove Data 0", "endrecording",
                                    "run a.exe  3", "run b.exe  3"};
   size_t at = 0;
   for (const std::string &step : road) {
      size_t found = calls.find(step + "\n", at);
      ASSERT_NE(found, std::string::npos) << step << " in\n" << calls;
      at = found;
   }
   EXPECT_EQ(Count(calls, "endrecording"), 1u);
   EXPECT_TRUE(LogHas(Text(244)));   /* the record termination mode */
   EXPECT_TRUE(connect_->m_recordingStopped);
   EXPECT_EQ(Stored(PROP_REPLAY_VM), "C:\\vms\\rec.qor");
   EXPECT_EQ(Stored(PROP_RECORDINGTOREPLAY), "Recording of Demo (2)");
   EXPECT_EQ(LinesHaving(HaldenUtf8(FormatResourceString(398, {u"Recording of Demo (2)"}))), 1u);
   EXPECT_EQ(LinesHaving(HaldenUtf8(FormatResourceString(467, {u"\\\\.host\\Shared Folders\\" +
                                                               TextFromUtf8(shareName.c_str()) +
                                                               u"\\Demo.exe"}))),
             1u);
   EXPECT_EQ(LinesHaving(Text(468)), 1u);
   EXPECT_TRUE(Boxes().empty()) << Boxes()[0].text;
}

TEST_F(RecordingTest, NameFallsBackWhenTheSnapshotsCannotBeRead)
{
   setTree_("0\t!notfound\t\t0\t0\t0");
   RecordToTheEnd();
   EXPECT_EQ(HaldenUtf8(connect_->m_recordingName), HaldenUtf8(FormatResourceString(471, {u"1"})));
   EXPECT_EQ(connect_->m_recordingDescription, u"");   /* no new description is made */
}

TEST_F(RecordingTest, BeginningOfTheRecording)
{
   const struct {
      const char *what;
      bool lazy;
      RuxError snapshotError;
      const char *box;   /* NULL: the recording begins */
   } cases[] = {
      {"lazy save before the job's end", true, RUX_OK, nullptr},
      {"checkpoint error", false, RUX_E_SNAPSHOT_CHECKPOINT, "525"},
      {"other error", false, RUX_E_FAIL, RUX_IMPL_DOUBLE_ERROR_TEXT},
   };
   for (const auto &c : cases) {
      SetUpCase();
      resetRecording_();
      setLazy_(c.lazy ? 1 : 0);
      setFailure_("RuxVM_CreateSnapshot", c.snapshotError);
      Set(PROP_REPLAY_VM, u"C:\\vms\\rec.qor");
      Set(PROP_POSTRECORD_COMMAND_LINE, u"after.exe");
      RecordToTheEnd();
      setFailure_("RuxVM_CreateSnapshot", RUX_OK);
      std::string calls = Calls();
      if (c.box == nullptr) {
         EXPECT_NE(calls.find("run \\\\.host"), std::string::npos) << c.what << "\n" << calls;
         EXPECT_NE(calls.find("run after.exe"), std::string::npos) << c.what;
         EXPECT_EQ(Boxes().size(), boxBase_) << c.what;
      } else {
         std::string expected = std::string(c.box) == "525" ? Text(525) : c.box;
         ASSERT_EQ(Boxes().size(), boxBase_ + 1) << c.what;
         EXPECT_NE(Boxes().back().text.find(Text(356)), std::string::npos) << c.what;
         EXPECT_NE(Boxes().back().text.find(expected), std::string::npos) << c.what;
         EXPECT_EQ(calls.find("run \\\\.host"), std::string::npos) << c.what;   /* no program */
         EXPECT_EQ(calls.find("run after.exe"), std::string::npos) << c.what;   /* no post-record lines */
         EXPECT_FALSE(connect_->m_recordingStopped) << c.what;
      }
   }
}

TEST_F(RecordingTest, GuestPathProgramMustExistInTheGuest)
{
   Set(PROP_GUESTCOMMAND_REPLAY, u"C:\\tools\\gone.exe");
   RecordToTheEnd();
   EXPECT_TRUE(BoxShown(Text(310)));
   EXPECT_EQ(Calls().find("snapshot "), std::string::npos);

   /* One that is there runs as it is written. */
   SetUpCase();
   Set(PROP_REPLAY_VM, u"C:\\vms\\rec.qor");
   Set(PROP_GUESTCOMMAND_REPLAY, u"C:\\tools\\app.exe");
   setDirs_("C:\\tools;C:\\tools\\app.exe");
   RecordToTheEnd();
   std::string calls = Calls();
   EXPECT_NE(calls.find("run C:\\tools\\app.exe  2\n"), std::string::npos) << calls;
   EXPECT_EQ(calls.find("add .Demo"), std::string::npos) << calls;
   EXPECT_EQ(Stored(PROP_RECORDINGTOREPLAY), HaldenUtf8(connect_->m_recordingName));
}

TEST_F(RecordingTest, FailedProgramStartsAreRetriedSixteenTimes)
{
   setFailure_("RuxVM_RunProgramInGuest", RUX_E_FAIL);
   Set(PROP_POSTRECORD_COMMAND_LINE, u"after.exe");
   RecordToTheEnd();
   std::string calls = Calls();
   EXPECT_EQ(Count(calls, "run \\\\.host"), 17u) << calls;
   std::string starting = HaldenUtf8(FormatResourceString(467, {u"\\\\.host\\Shared Folders\\"}));
   EXPECT_EQ(LinesHaving(starting.substr(0, starting.find("Folders") + 8)), 9u);   /* starts 1, 3, ... 17 */
   EXPECT_EQ(LinesHaving("Unable to start the application in record mode."), 17u);
   ASSERT_EQ(Boxes().size(), 1u);
   EXPECT_NE(Boxes()[0].text.find(Text(514)), std::string::npos);
   EXPECT_EQ(calls.find("run after.exe"), std::string::npos);
   EXPECT_EQ(Stored(PROP_RECORDINGTOREPLAY), "");
}

TEST_F(RecordingTest, CancelDuringTheRecordingDiscardsIt)
{
   /* The program's arguments cannot be had: the recording runs and waits for the user's cancel. */
   demo_.project->configurationManager->active->runnable = false;
   Set(PROP_POSTRECORD_COMMAND_LINE, u"after.exe");
   setProcesses_("Demo.exe:41");
   auto takeKilled = HaldenTest_RuxDouble().Get<RuxImplDoubleTakeKilledFn>("RuxImplDouble_TakeKilled");
   free(takeKilled());
   ASSERT_EQ(connect_->DoRecord(), S_OK);
   std::string began = HaldenUtf8(FormatResourceString(395, {u"Recording of Demo (2)"}));
   ASSERT_TRUE(Pump([&] { return BoxShown(Text(186)) && LogHas(began); })) << LogText();
   Settle();
   EXPECT_FALSE(Ended());
   EXPECT_EQ(Calls().find("run \\\\.host"), std::string::npos);

   /* The user's cancel: the program killed, the recording ended and its snapshot removed. */
   connect_->m_cancelled = true;
   ASSERT_EQ(connect_->DoCancel(), S_OK);
   EXPECT_FALSE(Ended());   /* the worker's pass comes first */
   ASSERT_TRUE(Pump([&] { return Ended(); })) << LogText();
   Settle();
   std::string calls = Calls();
   for (const std::string &step : {std::string("endrecording"), std::string("removesnapshot Recording of Demo (2)")}) {
      EXPECT_NE(calls.find(step), std::string::npos) << step << " in\n" << calls;
   }
   char *killed = takeKilled();
   EXPECT_STREQ(killed, "41;");
   free(killed);
   EXPECT_EQ(calls.find("run after.exe"), std::string::npos);   /* no post-record operations */
   EXPECT_FALSE(connect_->m_recordingStopped);
   EXPECT_EQ(Stored(PROP_RECORDINGTOREPLAY), "");
   EXPECT_TRUE(LogHas(HaldenUtf8(FormatResourceString(396, {u"Recording of Demo (2)"}))));
   EXPECT_TRUE(LogHas(Text(466)));
   EXPECT_TRUE(LogHas(Text(IDS_USER_CANCELLED)));   /* the second pass, as a live session */

   /* The snapshot is gone from the machine: the next recording takes its name again. */
   SetUpCase();
   demo_.project->configurationManager->active->runnable = true;
   Set(PROP_REPLAY_VM, u"C:\\vms\\rec.qor");
   RecordToTheEnd();
   EXPECT_EQ(HaldenUtf8(connect_->m_recordingName), "Recording of Demo (2)");
}

TEST_F(RecordingTest, FailedHandOverToTheWorkerCancelsWithoutThePostRecordOperations)
{
   /* A record session whose guest is prepared, and a worker that cannot be reached. */
   Set(PROP_GUESTCOMMAND_REPLAY, u"C:\\tools\\app.exe");
   Set(PROP_POSTRECORD_COMMAND_LINE, u"after.exe");
   setDirs_("C:\\tools;C:\\tools\\app.exe");
   RuxHandle vm = RUX_INVALID_HANDLE;
   ASSERT_EQ(OpenVM(u"C:\\vms\\rec.qor", &vm), RUX_OK);
   connect_->m_targetProject = demo_.project.Get();
   connect_->m_targetProcess = new CTargetProcess();
   connect_->m_targetProcess->m_vm = new CTargetVM();
   connect_->m_targetProcess->m_vm->m_hVM = vm;
   connect_->m_targetProcess->m_sessionKind = 1;
   connect_->m_workerThreadId = 0x7ffffff0u;   /* no such thread */
   connect_->StartRecordingInGuest();
   connect_->m_workerThreadId = 0;
   EXPECT_TRUE(Ended());
   EXPECT_TRUE(connect_->m_cancelled);
   EXPECT_TRUE(LogHas(HaldenUtf8(FormatResourceString(428, {0})).substr(0, 20)));
   EXPECT_TRUE(LogHas(HaldenUtf8(FormatResourceString(429, {LoadResourceString(IDS_FAILURE_NOTICE)}))));
   Settle();
   std::string calls = Calls();
   EXPECT_EQ(calls.find("snapshot "), std::string::npos) << calls;
   EXPECT_EQ(calls.find("run after.exe"), std::string::npos) << calls;
}

}  // namespace
