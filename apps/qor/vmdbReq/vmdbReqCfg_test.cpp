/*
 * vmdbReqCfg_test.cpp --
 *
 *    Configuration requests written by a VMDB peer in a second process
 *    (toolsPeer over the machine's pipe): the generation a request must
 *    name ("any" or the current one), a rule refusal that leaves the
 *    configuration file byte for byte as it was, a request that changes
 *    nothing, and the publication that does not echo back as a change.
 */
#include "qor/tools/toolsPeerFixture.h"

#include "qor/state/configCheck.h"
#include "qor/vmdbReq/vmdbReqCfg.h"

#include "testsupport/tempRoot.h"
#include "vmdb/vmdbCallback.h"

#include <string>

namespace {

const char kPeerState[] = "/vm/#1/qor/cfgState/";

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
      WriteMachineFile(CONFIGRULES_FILE, "*  annotation maxlength 8\n");
      ASSERT_EQ(0, VmdbReq_PublishCfgState());
      ASSERT_EQ(0, VmdbReq_WatchCfgState(VmVmdb_GetMainCtx()));
      ASSERT_EQ(0, Vmdb_AddPathCallback(VmVmdb_GetMainCtx(), VMDBREQ_PATH_CFG_NEW, 6,
                                        reinterpret_cast<void *>(&VmdbReq_OnCfgStateRequest)));
      Serve();
   }
   void TearDown() override
   {
      (void)Vmdb_RemovePathCallback(VmVmdb_GetMainCtx(), VMDBREQ_PATH_CFG_NEW,
                                    reinterpret_cast<void *>(&VmdbReq_OnCfgStateRequest));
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
      std::string line = Say(std::string("req ") + kPeerState + " val/generationNo=" +
                             std::to_string(generation) + " val/annotation=" + annotation);
      EXPECT_EQ(line.rfind("req ", 0), 0u) << line;
      std::string element = line.substr(4);
      /* The answer and the cleared "new" arrive together. */
      EXPECT_EQ(PeerWaits(std::string(kPeerState) + "new", ""), "ok");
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

}  // namespace
