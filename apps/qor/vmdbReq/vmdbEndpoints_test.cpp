/*
 * vmdbEndpoints_test.cpp --
 *
 *    The launch pipe when its host never comes: the wait ends after the
 *    setting's time, fails, and leaves no pipe behind. (A host that is
 *    already connected when the wait begins is what every test with the
 *    toolsPeer helper does: it connects as soon as the pipe exists.) And
 *    the dictionary operations over the configuration layers; a boolean
 *    written only when it differs.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/vmdbReq/vmdbEndpoints.h"
#include "qor/guestrpc/guestVar.h"

#include "misc/hostinfo.h"
#include "platform/platError.h"
#include "platform/platPipe.h"

namespace {

class VmdbEndpointsTest : public ToolsFixture {
protected:
   bool StartService() override { return false; }
};

TEST_F(VmdbEndpointsTest, AHostThatNeverComesFailsAfterTheSettingsWait)
{
   Config_SetLong(300, "vmdb.hostConnectTimeout");
   uint64_t before = Hostinfo_SystemTimerUs();
   EXPECT_FALSE(VmVmdb_ServePipe("nobodyComes", nullptr));
   uint64_t elapsedMs = (Hostinfo_SystemTimerUs() - before) / 1000;
   EXPECT_GE(elapsedMs, 300u);
   EXPECT_LT(elapsedMs, 30000u);
   /* Closed again: nobody can open it. */
   EXPECT_EQ(PlatPipe_Open("\\\\.\\pipe\\nobodyComes", PLATPIPE_SECURITY_IDENTIFICATION), nullptr);
   EXPECT_EQ(PlatError_GetLast(), 2u);
}

TEST_F(VmdbEndpointsTest, TheDictionaryOperationsReachTheConfigurationLayers)
{
   VmCfgDictOps ops;
   VmdbReq_InitCfgOps(&ops);
   ops.setString(nullptr, "hello", "annotation");
   char *text = Config_GetString(nullptr, "annotation");
   EXPECT_STREQ(text, "hello");
   free(text);
   ops.setLong(nullptr, 2048, "memsize");
   EXPECT_EQ(ops.getLong(nullptr, 0, "memsize"), 2048);
   ops.setBool(nullptr, true, "ethernet0.present");
   EXPECT_TRUE(ops.getBool(nullptr, false, "ethernet0.present"));
   /* A default entry does not replace a value of its own. */
   ops.setStringDefault(nullptr, "other", "annotation");
   text = ops.getString(nullptr, nullptr, "annotation");
   EXPECT_STREQ(text, "hello");
   free(text);
   /* Untyped entries only under the extra prefix; a name is never a format. */
   EXPECT_EQ(ops.setExtraString(nullptr, "x", "userExtra.a%s"), 0);
   EXPECT_EQ(ops.setExtraString(nullptr, "y", "plain.key"), 0);
   EXPECT_STREQ(Config_GetAsText("userExtra.a%s"), "x");
   EXPECT_EQ(Config_GetAsText("plain.key"), nullptr);
   /* A guest variable is the guest's: it lives in layer 1, never in the file. */
   GuestVar_Clear();
   EXPECT_EQ(ops.setExtraString(nullptr, "blue", GUESTVAR_PREFIX "colour"), 0);
   char *var = nullptr;
   size_t length = 0;
   ASSERT_EQ(GuestVar_Get(GUESTVAR_PREFIX "colour", &var, &length), GUESTVAR_OK);
   EXPECT_STREQ(var, "blue");
   free(var);
   const char *held = nullptr;
   EXPECT_TRUE(Config_LookupValue(CONFIG_LAYER_OVERRIDES, GUESTVAR_PREFIX "colour", &held));
   EXPECT_FALSE(Config_LookupValue(CONFIG_LAYER_VM, GUESTVAR_PREFIX "colour", &held));
   ASSERT_TRUE(Config_Save());
   EXPECT_EQ(TestSupport_ReadFile(QorPath()).find(GUESTVAR_PREFIX), std::string::npos);
   GuestVar_Clear();
   ops.unset(nullptr, "memsize");
   EXPECT_TRUE(ops.isUnset(nullptr, "memsize"));
}

TEST_F(VmdbEndpointsTest, ABooleanIsWrittenOnlyWhenItDiffers)
{
   const char *node = "qor/restrictedMode";
   bool changed = false;
   ASSERT_EQ(0, Vmdb_SetBool(client_, node, false));
   /* The value written and whether it changed the node. */
   const std::pair<bool, bool> steps[] = {
      {false, false}, {true, true}, {true, false}, {false, true}};
   for (const auto &step : steps) {
      ASSERT_EQ(0, Vmdb_SetBoolIfChanged(client_, node, step.first, &changed));
      EXPECT_EQ(changed, step.second);
      EXPECT_EQ(Get(node), step.first ? "1" : "0");
   }
}

}  // namespace
