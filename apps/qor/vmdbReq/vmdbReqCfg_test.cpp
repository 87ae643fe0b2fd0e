/*
 * vmdbReqCfg_test.cpp --
 *
 *    Configuration requests written by a VMDB peer in a second process
 *    (toolsPeer over the machine's pipe): the generation a request must
 *    name ("any" or the current one), a rule refusal that leaves the
 *    configuration file byte for byte as it was, a request that changes
 *    nothing, and the publication that does not echo back as a change
 *    and mirrors the configuration's entries; the undo-point state of
 *    both configuration eras; an upgrade job answered in its element.
 */
#include "qor/tools/toolsPeerFixture.h"

#include "qor/configCheck/configCheck.h"
#include "qor/vmdbReq/vmdbReqCfg.h"

#include "testsupport/tempRoot.h"
#include "undopoint/undopoint.h"
#include "vmdb/vmdbCallback.h"

#include <string>

namespace {

const char kPeerState[] = "/vm/#1/qor/cfgState/";
const char kPeerRawState[] = "/vm/#1/qor/rawCfgState/";

class VmdbReqCfgTest : public ToolsPeerFixture {
protected:
   bool StartService() override { return false; }
   std::string ConfigText() override
   {
      return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"7\"\n"
             "displayName = \"machine\"\nannotation = \"first\"\n";
   }
   void SetUp() override
   {
      ToolsPeerFixture::SetUp();
      ASSERT_EQ(Line(), "ready");
      ConfigRules_Free();   // the rules are read once: read this test's
      WriteMachineFile(CONFIGRULES_FILE, "*  annotation maxlength 8\n");
      ASSERT_EQ(0, VmdbReq_PublishCfgState());
      ASSERT_EQ(0, VmdbReq_WatchCfgState(VmVmdb_GetMainCtx()));
      ASSERT_EQ(0, Vmdb_AddPathCallback(VmVmdb_GetMainCtx(), VMDBREQ_PATH_CFG_NEW, 6,
                                        reinterpret_cast<void *>(&VmdbReq_OnCfgStateRequest)));
      ASSERT_EQ(0, Vmdb_AddPathCallback(VmVmdb_GetMainCtx(), VMDBREQ_PATH_RAW_CFG_NEW, 6,
                                        reinterpret_cast<void *>(&VmdbReq_OnRawCfgStateRequest)));
      Serve();
   }
   void TearDown() override
   {
      (void)Vmdb_RemovePathCallback(VmVmdb_GetMainCtx(), VMDBREQ_PATH_CFG_NEW,
                                    reinterpret_cast<void *>(&VmdbReq_OnCfgStateRequest));
      (void)Vmdb_RemovePathCallback(VmVmdb_GetMainCtx(), VMDBREQ_PATH_RAW_CFG_NEW,
                                    reinterpret_cast<void *>(&VmdbReq_OnRawCfgStateRequest));
      VmdbReq_UnwatchCfgState();
      ConfigRules_Free();
      ToolsPeerFixture::TearDown();
   }
   static void Serve()
   {
      for (int i = 0; i < 20; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      }
   }
   int32_t Generation()
   {
      return atoi(Get(VMDBREQ_PATH_CFG_GENERATION).c_str());
   }
   std::string File() { return TestSupport_ReadFile(QorPath()); }

   /* The peer's request with its generation and annotation; its answer "status id" (and text). */
   std::string Ask(int32_t generation, const std::string &annotation, std::string *text = nullptr)
   {
      return AskAt(kPeerState, "val/generationNo=" + std::to_string(generation) +
                                  " val/annotation=" + annotation, text);
   }
   /* The peer's raw request setting one entry. */
   std::string AskRaw(const std::string &key, const std::string &value)
   {
      return AskAt(kPeerRawState, "val/all/#1/key=" + key + " val/all/#1/value=" + value);
   }
   /* A request of the state node state with its NODE=VALUE pairs; its answer. */
   std::string AskAt(const std::string &state, const std::string &pairs,
                     std::string *text = nullptr)
   {
      std::string line = Say("req " + state + " " + pairs);
      EXPECT_EQ(line.rfind("req ", 0), 0u) << line;
      std::string element = line.substr(4);
      /* The answer and the cleared "new" arrive together. */
      EXPECT_EQ(PeerWaits(state + "new", ""), "ok");
      std::string status = PeerGets(element + "status");
      if (status == "error") {
         status += " " + PeerGets(element + "status/error/id");
         if (text != nullptr) {
            *text = PeerGets(element + "status/error/text");
         }
      }
      return status;
   }
};

TEST_F(VmdbReqCfgTest, RequestsAreAppliedCheckedOrRefusedWholeByTheirGeneration)
{
   ASSERT_EQ(Get("qor/cfgState/val/annotation"), "first");
   ASSERT_EQ(0, Vmdb_SetInt(client_, VMDBREQ_PATH_CFG_GENERATION, 5));
   Serve();
   std::string before = File();
   uint32_t writes = VmdbReq_GetCfgWriteCount();
   std::string text;

   /* A stale generation: nothing changes. */
   EXPECT_EQ(Ask(3, "stale"), "error -20");
   EXPECT_EQ(File(), before);
   EXPECT_EQ(Get("qor/cfgState/val/annotation"), "first");

   /*
    * The rules refuse: the staged change is discarded, the file untouched;
    * the message posted to the user is the request's answer.
    */
   std::string answer = Ask(-1, "muchtoolong", &text);
   EXPECT_EQ(answer.rfind("error ", 0), 0u) << answer;
   EXPECT_NE((answer + text).find("cfgState.checkFailed"), std::string::npos) << answer << text;
   EXPECT_EQ(File(), before);
   char *annotation = Config_GetString(nullptr, "annotation");
   EXPECT_STREQ(annotation, "first");
   free(annotation);
   EXPECT_EQ(Generation(), 5);

   /* "Any" generation is applied: the file written, the generation one above. */
   EXPECT_EQ(Ask(-1, "second"), "done");
   EXPECT_NE(File().find("annotation = \"second\""), std::string::npos) << File();
   EXPECT_EQ(Generation(), 6);
   EXPECT_EQ(VmdbReq_GetCfgWriteCount(), writes + 1);

   /* The current generation with nothing new: done, no write, the generation kept. */
   before = File();
   EXPECT_EQ(Ask(6, "second"), "done");
   EXPECT_EQ(File(), before);
   EXPECT_EQ(Generation(), 6);
   EXPECT_EQ(VmdbReq_GetCfgWriteCount(), writes + 1);

   /* The generation it named is now stale. */
   EXPECT_EQ(Ask(5, "third"), "error -20");
}

TEST_F(VmdbReqCfgTest, APublicationIsNotTakenForAChangeButADirectWriteIs)
{
   uint32_t writes = VmdbReq_GetCfgWriteCount();
   ASSERT_EQ(0, VmdbReq_PublishCfgState());
   Serve();
   EXPECT_EQ(VmdbReq_GetCfgWriteCount(), writes);
   int32_t generation = Generation();

   ASSERT_EQ(0, Vmdb_Set(client_, "qor/cfgState/val/annotation", "direct"));
   Serve();
   EXPECT_EQ(VmdbReq_GetCfgWriteCount(), writes + 1);
   EXPECT_EQ(Generation(), generation + 1);
   EXPECT_NE(File().find("annotation = \"direct\""), std::string::npos);
}

/* The value of the raw mirror's entry key, "<none>" when it has none. */
std::string
RawEntry(VmdbCtx *ctx, const std::string &key)
{
   char element[VMDB_PATH_SIZE];
   for (VmdbError rc = Vmdb_GetNextSibling(ctx, "qor/rawCfgState/val/all/#", element); rc == 0;
        rc = Vmdb_GetNextSibling(ctx, element, element)) {
      char *k = nullptr;
      char *v = nullptr;
      std::string e = element;
      std::string found;
      bool match = Vmdb_GetAlloc(ctx, nullptr, (e + "key").c_str(), &k) >= 0 && k != nullptr &&
                   key == k && Vmdb_GetAlloc(ctx, nullptr, (e + "value").c_str(), &v) >= 0;
      found = v != nullptr ? v : "";
      free(k);
      free(v);
      if (match) {
         return found;
      }
   }
   return "<none>";
}

TEST_F(VmdbReqCfgTest, APublicationMirrorsTheConfigurationsEntries)
{
   EXPECT_EQ(RawEntry(client_, "annotation"), "first");
   EXPECT_EQ(Ask(-1, "second"), "done");
   EXPECT_EQ(RawEntry(client_, "annotation"), "second");
   Config_Unset("annotation");
   ASSERT_EQ(0, VmdbReq_PublishCfgState());
   EXPECT_EQ(RawEntry(client_, "annotation"), "<none>");
   EXPECT_EQ(RawEntry(client_, "displayName"), "machine");
}

/*
 * A request that changes the configuration: published through the core
 * and by the request (counted twice), the tree, the mirrored entries and
 * the peer showing the change, the generation one above.
 */
TEST_F(VmdbReqCfgTest, AWrittenRequestIsPublishedTwiceAndRaisesTheGenerationOnce)
{
   int32_t updates = atoi(Get(VMDBREQ_PATH_CFG_UPDATE_COUNT).c_str());
   int32_t generation = Generation();
   uint32_t writes = VmdbReq_GetCfgWriteCount();
   EXPECT_EQ(Ask(-1, "second"), "done");
   Serve();
   EXPECT_EQ(atoi(Get(VMDBREQ_PATH_CFG_UPDATE_COUNT).c_str()), updates + 2);
   EXPECT_EQ(Generation(), generation + 1);
   EXPECT_EQ(VmdbReq_GetCfgWriteCount(), writes + 1);
   EXPECT_EQ(Get("qor/cfgState/val/annotation"), "second");
   EXPECT_EQ(PeerGets(std::string(kPeerState) + "val/annotation"), "second");
   EXPECT_EQ(RawEntry(client_, "annotation"), "second");
}

TEST_F(VmdbReqCfgTest, ARawRequestIsPublishedOnlyOnceTheRulesTakeIt)
{
   WriteMachineFile(CONFIGRULES_FILE, "*  annotation maxlength 8\n*  userExtra.note maxlength 4\n");
   int32_t generation = Generation();
   std::string before = File();
   /* Refused: the mirrored entries never show the staged value. */
   std::string answer = AskRaw("userExtra.note", "toolong");
   EXPECT_EQ(answer.rfind("error ", 0), 0u) << answer;
   EXPECT_EQ(RawEntry(client_, "userExtra.note"), "<none>");
   EXPECT_EQ(File(), before);
   EXPECT_EQ(Generation(), generation);

   EXPECT_EQ(AskRaw("userExtra.note", "fine"), "done");
   EXPECT_EQ(RawEntry(client_, "userExtra.note"), "fine");
   EXPECT_NE(File().find("userExtra.note = \"fine\""), std::string::npos) << File();
   EXPECT_EQ(Generation(), generation + 1);
}

TEST_F(VmdbReqCfgTest, AnUpgradeJobIsAnsweredInItsElementAfterThePublication)
{
   const std::string job = "qor/upgradeJob/#j1/";
   ASSERT_EQ(0, Vmdb_Set(client_, (job + "run").c_str(), "1"));
   int32_t updates = atoi(Get(VMDBREQ_PATH_CFG_UPDATE_COUNT).c_str());
   FireSet(VmdbReq_OnUpgradeJobRun, VmVmdb_GetVmRoot() + job + "run", "1");
   /* The machine's virtual hardware is current: "done", the job's "run" gone. */
   EXPECT_EQ(Get(job + "status"), "done");
   EXPECT_EQ(Vmdb_Exists(client_, (job + "run").c_str()), VMDB_S_FALSE);
   EXPECT_EQ(atoi(Get(VMDBREQ_PATH_CFG_UPDATE_COUNT).c_str()), updates + 1);
   /* The unset of "run" is no new job. */
   FireSet(VmdbReq_OnUpgradeJobRun, VmVmdb_GetVmRoot() + job + "run", "0");
   EXPECT_EQ(atoi(Get(VMDBREQ_PATH_CFG_UPDATE_COUNT).c_str()), updates + 1);
}

TEST_F(VmdbReqCfgTest, TheUndoPointStateOfBothConfigurationEras)
{
   /* Snapshot era: only the automatic revert, from the power-off action. */
   Config_SetString("autoRevertAndAsk", "snapshot.action");
   ASSERT_EQ(0, VmdbReq_PublishUndopoints());
   EXPECT_EQ(Get(VMDBREQ_PATH_CAPS_AUTO_REVERT), "1");
   Config_SetString("keep", "snapshot.action");
   ASSERT_EQ(0, VmdbReq_PublishUndopoints());
   EXPECT_EQ(Get(VMDBREQ_PATH_CAPS_AUTO_REVERT), "0");

   /* Undo-point era, a machine without undo points: the list emptied, the booleans off. */
   ASSERT_EQ(0, Vmdb_SetInt(client_, VMDBREQ_PATH_UNDO_STATE "/item/#stale/ix", 9));
   ASSERT_EQ(0, Vmdb_SetBool(client_, VMDBREQ_PATH_CAPS_INDEPENDENT, true));
   Config_SetString("7", "config.version");
   int *points = nullptr;
   int count = -1;
   UndopointStatus status = {};
   status.mask = UNDOPOINT_INFO_SUSPEND_TIME;
   ASSERT_EQ(0, VmdbReq_ReadUndopointInfo(&points, &count, &status));
   EXPECT_EQ(count, 0);
   free(points);
   ASSERT_EQ(0, VmdbReq_PublishUndopoints());
   char element[VMDB_PATH_SIZE];
   EXPECT_NE(Vmdb_GetNextSibling(client_, VMDBREQ_PATH_UNDO_STATE "/item/#", element), 0);
   EXPECT_EQ(Get(VMDBREQ_PATH_CAPS_INDEPENDENT), "0");
   EXPECT_EQ(Get(VMDBREQ_PATH_CAPS_AUTO_REVERT), "0");
}

}  // namespace
