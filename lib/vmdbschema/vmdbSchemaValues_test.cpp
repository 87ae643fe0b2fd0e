/*
 * vmdbSchemaValues_test.cpp --
 *
 *    What the declared subtrees accept: values set and defaults read
 *    through a context on a database declared by the generated functions
 *    (one-of lists, child selectors, references into request lists,
 *    request copies of a state's value), and failing declarations logged
 *    with the description file and line of the function they belong to.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testsupport/logCapture.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchemaDecls.h"

namespace {

class VmdbSchemaValuesTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }

   /* Declares fn at mount (its components declared as none first); the run's status. */
   VmdbError DeclareAt(VmdbSchemaDecl *d, const char *mount, uint32_t flags, VmdbSchemaDeclFn fn)
   {
      std::string path = mount;
      std::vector<std::string> parts;
      for (size_t at = 1; at < path.size();) {
         size_t end = path.find('/', at);
         parts.push_back(path.substr(at, end - at));
         at = end + 1;
      }
      for (const std::string &p : parts) {
         VmdbSchemaDecl_Node(d, 0, p.c_str(), VMDB_TYPE_DIRECTORY, nullptr);
         VmdbSchemaDecl_Enter(d, 0);
      }
      VmdbSchemaDecl_ChildFlags(d, flags);
      fn(d);
      for (size_t i = 0; i < parts.size(); i++) {
         VmdbSchemaDecl_Leave(d, 0);
      }
      return d->status;
   }

   std::string Get(const char *path)
   {
      char *copy = nullptr;
      VmdbError err = Vmdb_GetAlloc(ctx, nullptr, path, &copy);
      std::string value = err < 0 ? "<" + std::to_string(err) + ">"
                                  : copy != nullptr ? copy : "<none>";
      free(copy);
      return value;
   }

   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
};

/* The line of the first line at or after the line holding after that holds text. */
int
DescriptionLine(const char *file, const std::string &after, const std::string &text)
{
   std::ifstream in(std::string(VMDBSCHEMA_TESTDATA) + "/../" + file);
   std::string line;
   int n = 0;
   bool found = false;
   while (std::getline(in, line)) {
      n++;
      found = found || line.find(after) != std::string::npos;
      if (found && line.find(text) != std::string::npos) {
         return n;
      }
   }
   return -1;
}

} // namespace

TEST_F(VmdbSchemaValuesTest, DeclaredSubtreesCheckTheirValues)
{
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "test", VMDB_PERM_READ);
   ASSERT_GE(DeclareAt(&d, "/vm/#/led/", 1, VmdbSchema_DeclareLedTree), 0);
   ASSERT_GE(DeclareAt(&d, "/st/val/", 1, VmdbSchema_DeclareLedTree), 0);
   ASSERT_GE(DeclareAt(&d, "/st/", 1, VmdbSchema_DeclareStateRequests), 0);
   ASSERT_GE(DeclareAt(&d, "/h/cmd/##/", 7, VmdbSchema_DeclareCmdStatus), 0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/msg/", 1, VmdbSchema_DeclareMsgEvents), 0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/mks/vnc/", 1, VmdbSchema_DeclareRemoteDisplay), 0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/user/", 1, VmdbSchema_DeclareVmUser), 0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/snapshot/", 1, VmdbSchema_DeclareSnapshotCommands), 0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/qor/usbDev/#/", 1, VmdbSchema_DeclareUsbDeviceInfo), 0);
   ASSERT_GE(VmdbSchemaDecl_End(&d, "test", 1), 0);

   struct {
      const char *path;
      const char *value;
      VmdbError status;
   } cases[] = {
      {"/vm/#1/led/dev/#2/state/", "on", 0},
      {"/vm/#1/led/dev/#2/state/", "On", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/led/dev/#2/type/", "ssl", 0},
      {"/vm/#1/led/dev/#2/type/", "printer", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/led/cpu/#1/mhz/", "x", VMDB_E_TYPE_MISMATCH},
      /* A request's copy of the state's value is checked as the value. */
      {"/st/req/#5/val/dev/#1/state/", "disconnected", 0},
      {"/st/req/#5/val/dev/#1/state/", "bogus", VMDB_E_TYPE_MISMATCH},
      {"/st/new/", "../req/#4", 0},
      {"/st/new/", "/st/req/#4/", 0},
      {"/st/new/", "/st/val/dev/#1/", VMDB_E_TYPE_MISMATCH},
      {"/st/req/#5/status/", "progress", 0},
      {"/st/req/#5/status/", "inProgress", VMDB_E_TYPE_MISMATCH},
      {"/st/req/#5/status/", "error", 0},
      {"/st/req/#5/status/error/id/", "errorText", 0},
      {"/h/cmd/##1/status/", "inProgress", 0},
      {"/h/cmd/##1/status/", "progress", VMDB_E_TYPE_MISMATCH},
      {"/h/cmd/##1/status/inProgress/percentDone/", "50", 0},
      {"/vm/#1/msg/event/#1/type/", "hintQuestion", 0},
      {"/vm/#1/msg/event/#1/type/", "Info", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/msg/event/#1/choiceType/", "retryAbort", 0},
      {"/vm/#1/msg/event/#1/choiceType/", "yes", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/vnc/port/", "5901", 0},
      {"/vm/#1/mks/vnc/port/", "abc", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/vnc/enabled/", "2", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/vnc/key/", "c2VjcmV0", 0},
      {"/vm/#1/mks/vnc/key/", "not base64", VMDB_E_TYPE_MISMATCH},
      /* What lies below a selector's child needs the selector naming it. */
      {"/vm/#1/user/cmd/##1/op/set/in/cipher/", "null", VMDB_E_ONE_OF},
      {"/vm/#1/user/cmd/##1/op/", "set", 0},
      {"/vm/#1/user/cmd/##1/op/set/in/cipher/", "null", 0},
      {"/vm/#1/user/cmd/##1/op/set/in/cipher/", "aes", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/user/cmd/##1/op/", "take", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/user/cmd/##1/op/", "check", 0},
      /* The selector names "check" now: the arguments of "set" are closed. */
      {"/vm/#1/user/cmd/##1/op/set/in/username/", "u", VMDB_E_ONE_OF},
      {"/vm/#1/snapshot/cmd/##1/op/", "goLive", 0},
      {"/vm/#1/snapshot/cmd/##1/op/", "merge", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/qor/usbDev/#1/vid/", "70000", 0},
      {"/vm/#1/snapshot/cmd/##2/op/", "take", 0},
      {"/h/cmd/##2/status/", "error", 0},
   };
   LogCapture quiet;
   for (const auto &c : cases) {
      EXPECT_EQ(Vmdb_Set(ctx, c.path, c.value), c.status) << c.path << " = " << c.value;
   }

   struct {
      const char *path;
      const char *value;
   } reads[] = {
      {"/vm/#1/led/dev/#3/state/", "off"},
      {"/vm/#1/led/dev/#3/type/", "generic"},
      {"/vm/#1/led/cpu/#1/id/", "0"},
      {"/st/req/#3/val/dev/#1/type/", "generic"},
      {"/vm/#1/msg/event/#2/type/", "info"},
      {"/vm/#1/msg/event/#2/prompt/", "1"},
      {"/vm/#1/mks/vnc/port/", "5901"},
      {"/vm/#2/mks/vnc/port/", "5900"},
      {"/vm/#1/snapshot/cmd/##2/op/take/in/saveDeviceState/", "1"},
      {"/vm/#1/snapshot/stunned/", "0"},
      {"/vm/#1/qor/usbDev/#2/pid/", "0"},
      {"/vm/#1/qor/usbDev/#2/name/", "<none>"},
      {"/h/cmd/##2/status/error/errCode/", "-1"},
   };
   for (const auto &r : reads) {
      EXPECT_EQ(Get(r.path), r.value) << r.path;
   }

   /* What a peer may do: answer a message, cancel a command, and only read the rest. */
   struct {
      const char *path;
      uint32_t right;
      VmdbError status;
   } rights[] = {
      {"/vm/#1/msg/event/#1/input/choice/", VMDB_PERM_SET, 0},
      {"/vm/#1/msg/event/#1/text/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/vm/#1/msg/event/#1/text/", VMDB_PERM_READ, 0},
      {"/h/cmd/##1/cancel/", VMDB_PERM_SET, 0},
      {"/h/cmd/##1/allowCancel/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/h/cmd/##1/status/", VMDB_PERM_UNSET, VMDB_E_ACCESS_DENIED},
      {"/st/req/#1/val/dev/#1/state/", VMDB_PERM_SET, 0},
      {"/st/val/dev/#1/state/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
   };
   for (const auto &r : rights) {
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, r.path, r.right), r.status) << r.path << " " << r.right;
   }

   /* A request's copy without a value of its own reads the state's value. */
   ASSERT_EQ(Vmdb_Set(ctx, "/st/val/dev/#1/state/", "on"), 0);
   EXPECT_EQ(Get("/st/req/#3/val/dev/#1/state/"), "on");
}

TEST_F(VmdbSchemaValuesTest, FailuresNameTheDescriptionFileAndLineOfTheirFunction)
{
   struct {
      const char *clash;    /* declared beforehand as a string */
      const char *file;     /* the description holding the failing node */
      const char *function;
      const char *row;
      const char *source = nullptr;   /* what log lines name, when not the file's own path */
      VmdbSchemaDeclFn run = VmdbSchema_DeclareSnapshotCommands;   /* run at "/snap/" */
   } cases[] = {
      {"/snap/stunned/", "vmSchema.decl", "VmdbSchema_DeclareSnapshotCommands", "stunned "},
      {"/snap/cmd/##/cancel/", "vmdbSchema.decl", "VmdbSchema_DeclareCmdStatus", "cancel "},
      {"/snap/cmd/##/op/fork/in/clones/", "vmdbSchema.decl", "VmdbSchema_DeclareForkArgs",
       "clones "},
      /* Files of one schema source name it alike, each with its own lines. */
      {"/snap/cfgVersion/", "vmQor.decl", "VmdbSchema_DeclareQorTree", "cfgVersion ",
       "lib/vmdbschema/vmSchema", VmdbSchema_DeclareQorTree},
      {"/snap/migrateState/lastStatus/", "vmQor.decl", "VmdbSchema_DeclareMigrateState",
       "lastStatus ", "lib/vmdbschema/vmSchema", VmdbSchema_DeclareQorTree},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.clash);
      VmdbDb *fresh;
      ASSERT_EQ(Vmdb_AllocDb(&fresh), 0);
      std::string path = c.clash;
      VmdbSchemaNode dir = {};
      dir.flags = 1;
      for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
         /* The parents as the function declares them ("op" selects a command). */
         VmdbSchemaNode node = dir;
         std::string prefix = path.substr(0, at + 1);
         if (at + 1 == path.size()) {
            node.type = VMDB_TYPE_STRING;
         } else if (prefix.size() >= 4 && prefix.compare(prefix.size() - 4, 4, "/op/") == 0) {
            node.type = VMDB_TYPE_CHOICE;
         }
         ASSERT_GE(Vmdb_AddSchemaNode(fresh, path.substr(0, at + 1).c_str(), &node), 0);
      }
      LogCapture log;
      VmdbSchemaDecl d;
      VmdbSchemaDecl_Begin(&d, fresh, "test", VMDB_PERM_READ);
      strcpy(d.basePath, "/snap/");
      c.run(&d);
      EXPECT_EQ(d.status, VMDB_E_SCHEMA_MISMATCH);
      std::string source = std::string("lib/vmdbschema/") + c.file;
      source.erase(source.rfind('.'));
      if (c.source != nullptr) {
         source = c.source;
      }
      int line = DescriptionLine(c.file, "@function " + std::string(c.function), c.row);
      ASSERT_GT(line, 0);
      EXPECT_TRUE(log.Has(source + ":" + std::to_string(line) +
                          ": Schema declaration error: -13, Schema mismatch\n"))
         << log.Text();
      Vmdb_ReleaseDb(fresh);
   }
}
