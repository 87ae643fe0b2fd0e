/*
 * soapBindingGen_test.cpp --
 *
 *    The binding generator and its schema reader: the naming rule of
 *    get_type functions, the faulty schema files it refuses (each refusal
 *    naming its line), a second run over the same file, which rewrites
 *    nothing, and the declarations and code of stubs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "soapclient/generator/soapSchemaReader.h"
#include "testsupport/tempRoot.h"

namespace {

// Slashes and dots in a tag both become underscores while letters and digits stay as they are, so
// "ombrel2/2.0" ends in ombrel2_2_0. The mapping is not one-to-one: two different tags can yield
// one getter name, which the schema reader has to refuse.
TEST(SoapBindingGen, VersionGettersAreNamedByTheirTagsText)
{
   EXPECT_EQ(soapschema::VersionGetter("ombrel25/2.5u2server"), "soapclient_quark_version_ombrel25_2_5u2server");
   EXPECT_EQ(soapschema::VersionGetter("ombrel2/2.0"), "soapclient_quark_version_ombrel2_2_0");
}

// In these cases an underscore goes before a capital only when a lower-case letter or a digit
// precedes it. A run of capitals therefore stays joined to the word that follows: "VApp" gives
// vapp and "IDEDisk" gives idedisk, while "Host2Gb" splits after the digit into host2_gb.
// Splitting the runs in the usual way would change the names of these exported functions.
TEST(SoapBindingGen, GetTypeNamesFollowTheWordRule)
{
   struct {
      const char *type;
      const char *function;
   } cases[] = {
      {"QuarnOmbrelFaultNoVmInVApp", "quarn_ombrel_fault_no_vm_in_vapp_get_type"},
      {"QuarnOmbrelFaultHAErrorsAtDest", "quarn_ombrel_fault_haerrors_at_dest_get_type"},
      {"QuarnOmbrelFaultIDEDiskNotSupported", "quarn_ombrel_fault_idedisk_not_supported_get_type"},
      {"QuarnOmbrelFaultPhysCompatRDMNotSupported",
       "quarn_ombrel_fault_phys_compat_rdmnot_supported_get_type"},
      {"SoapSchemaFault", "soap_schema_fault_get_type"},
      {"QuarnOmbrelVmDeviceVirtualSCSIControllerSharing",
       "quarn_ombrel_vm_device_virtual_scsicontroller_sharing_get_type"},
      {"QuarnOmbrelHost2Gb", "quarn_ombrel_host2_gb_get_type"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(soapschema::GetTypeFunction(c.type), c.function) << c.type;
   }
}

/* A well-formed schema that the faulty cases below change one line of. */
const char kHead[] =
   "version v1 \"urn:v1\"\n"
   "module m m_register\n"
   "class Root \"Root\" GObject data\n"
   "class Base \"Base\" Root data version v1\n"
   "    name string\n"
   "enum Colour \"Colour\"\n"
   "    0 COLOUR_NONE \"none\"\n";

// Returns the first refusal for a schema held in memory, or an empty string when it is accepted.
// Check runs only on a schema that Read has accepted, so a case need not say which of the two
// steps refuses it. The name "t.schema" is just the prefix of the messages; no such file is opened
// here.
std::string
ReadError(const std::string &text)
{
   soapschema::Schema schema;
   std::string error;
   if (!soapschema::Read("t.schema", text, false, &schema, &error)) {
      return error;
   }
   if (!soapschema::Check(schema, &error)) {
      return error;
   }
   return "";
}

TEST(SoapBindingGen, FaultySchemasAreRefusedWithTheirLine)
{
   // The head must pass by itself, or a refusal in the table could come from the head and not from
   // the tail. The assertion ends the test at once in that event.
   ASSERT_EQ(ReadError(kHead), "");
   struct {
      const char *tail;
      // The start of the expected message. A parent may be declared below its child, so the A and
      // B pair is reported as a cycle and not as an unknown parent. Where a property has two
      // faults, as "x float4" in a class without a version, the kind is the one reported.
      const char *message;
   } cases[] = {
      {"class Root \"Other\" GObject data\n", "t.schema:8: GType name Root is used before at t.schema:3"},
      {"class Other \"Base\" Root data\n", "t.schema:8: wire name Base is used before at t.schema:4"},
      {"enum Base \"Hue\"\n    0 H \"h\"\n", "t.schema:8: GType name Base is used before"},
      {"module n m_register\n", "t.schema:8: function m_register is used before at t.schema:2"},
      {"class Leaf \"Leaf\" Missing data\n", "t.schema:8: unknown parent Missing"},
      {"class Leaf \"Leaf\" Base fault\n", "t.schema:8: the family differs from its parent's"},
      {"class Leaf \"Leaf\" Base data\n    x float4\n", "t.schema:9: unknown kind float4"},
      {"class Leaf \"Leaf\" Base data\n    x array time\n", "t.schema:9: there is no array of time"},
      {"class Leaf \"Leaf\" Base data version v1\n    x object Nothing\n", "t.schema:9: unknown class Nothing"},
      {"class Leaf \"Leaf\" Base data version v1\n    x enum Nothing\n", "t.schema:9: unknown enumeration Nothing"},
      {"class Leaf \"Leaf\" Base data version v9\n", "t.schema:8: unknown version v9"},
      {"class A \"A\" B data\nclass B \"B\" A data\n", "t.schema:8: A is its own ancestor"},
      {"enum Hue \"Hue\"\n    1 HUE_RED \"red\"\n", "t.schema:8: enumeration Hue has no value 0"},
      {"enum Hue \"Hue\"\n    0 HUE_A \"a\"\n    1 HUE_B \"a\"\n", "t.schema:10: a value, value name or nick used twice"},
      {"class Leaf \"Leaf\" Base data version v1\n    x int\n    x string\n",
       "t.schema:10: property x is repeated in Leaf"},
      {"class Leaf \"Leaf\" Base data version v1\n    name int\n",
       "t.schema:9: property name is a property of the ancestor Base"},
      {"class Leaf \"Leaf\" Base data\n    x int\n", "t.schema:9: property x has no version"},
      {"class Leaf \"Leaf\" Base data\n\tx int\n", "t.schema:9: indent with spaces, not tabs"},
      {"class Leaf \"Leaf Base data\n", "t.schema:8: unterminated text"},
      {"record x\n", "t.schema:8: unknown record record"},
      {"class Leaf \"Leaf\" Base data version v1\n    x_y int\n",
       "t.schema:9: a property name is a letter followed by letters, digits and '-'"},
      {"class Leaf \"Leaf\" Base data version v1\n    x reference Base\n",
       "t.schema:9: a reference names a managed class"},
      {"class P \"P\" GInitiallyUnowned managed\nclass Leaf \"Leaf\" Base data version v1\n    x object P\n",
       "t.schema:10: a managed class is held by reference"},
      {"class P \"P\" GObject managed\n", "t.schema:8: a managed root derives from GInitiallyUnowned"},
      {"stub s_op Base \"Op\"\n", "t.schema:8: a stub's class is a managed class"},
      {"class P \"P\" GInitiallyUnowned managed\nstub s_op P \"Op\" returns\n",
       "t.schema:9: a stub's result is: returns [array] KIND [TYPE]"},
      {"class P \"P\" GInitiallyUnowned managed\nstub s_op P \"Op\" returns string rows a,,b\n",
       "t.schema:9: rows are names separated by commas"},
      {"class P \"P\" GInitiallyUnowned managed\nstub s_op P \"Op\" rows\n",
       "t.schema:9: a stub's result is: returns [array] KIND [TYPE]"},
      {"class P \"P\" GInitiallyUnowned managed\nstub s_op P \"Op\"\n    a int\n    a string\n",
       "t.schema:11: argument a is repeated"},
      {"class P \"P\" GInitiallyUnowned managed\nstub s_op P \"Op\" returns object Nothing\n",
       "t.schema:9: unknown class Nothing"},
      {"class P \"P\" GInitiallyUnowned managed\nstub m_register P \"Op\"\n",
       "t.schema:9: function m_register is used before at t.schema:2"},
      {"class P \"P\" GInitiallyUnowned managed\nstub s_op P \"Op\"\n    a int secret\n",
       "t.schema:10: a secret argument is a string"},
      {"class Leaf \"Leaf\" Base data version v1\n    x int secret\n",
       "t.schema:9: a secret property is a string"},
      {"registry r_register\n    v1 \"M\" 4 base v9\n", "t.schema:9: unknown version v9"},
      {"registry r_register\n    v9 \"M\" 4 base\n", "t.schema:9: unknown version v9"},
      {"registry r_register\n    \"k\" \"M\" four base\n",
       "t.schema:9: a registry record is: KEY \"MODULE\" FLAGS NAME..."},
      {"registry m_register\n", "t.schema:8: function m_register is used before at t.schema:2"},
      {"version v2 \"urn/v1\"\n", "t.schema:8: function soapclient_quark_version_urn_v1 is used before"},
   };
   for (const auto &c : cases) {
      std::string error = ReadError(std::string(kHead) + c.tail);
      // Only the first strlen(message) characters are compared, so a case may leave off the end of
      // a message, such as the place of the earlier use. An empty error, meaning the schema was
      // accepted, is shorter than the message and fails the case.
      EXPECT_EQ(error.compare(0, strlen(c.message), c.message), 0) << c.tail << " gave " << error;
   }
   /* A stub may name its census rows, after its result or without one. */
   soapschema::Schema schema;
   std::string error;
   ASSERT_TRUE(soapschema::Read("t.schema", std::string(kHead) + "class P \"P\" GInitiallyUnowned managed\n"
                                "stub s_a P \"A\" returns array object Base rows one,two\n"
                                "stub s_b P \"B\" rows three\n    x string\nstub s_c P \"C\"\n",
                                false, &schema, &error))
      << error;
   // This must be an assertion, because the lines below index the three stubs and would read past
   // the vector if fewer were parsed.
   ASSERT_EQ(schema.stubs.size(), 3u);
   EXPECT_EQ(schema.stubs[0].rows, (std::vector<std::string>{"one", "two"}));
   EXPECT_TRUE(schema.stubs[0].hasResult && schema.stubs[0].result.array);
   EXPECT_EQ(schema.stubs[0].result.type, "Base");
   EXPECT_EQ(schema.stubs[1].rows, (std::vector<std::string>{"three"}));
   EXPECT_FALSE(schema.stubs[1].hasResult);
   // The argument line after "rows three" still belongs to the stub s_b: a rows clause ends the
   // record's own line, not the list of arguments.
   EXPECT_EQ(schema.stubs[1].args.size(), 1u);
   EXPECT_TRUE(schema.stubs[2].rows.empty());
   EXPECT_EQ(ReadError("class A \"A\" GObject data\n"),
             "t.schema:1: a class record before the first module record");
}

// The outcome of one generator run. A status of -1 means that the command could not be started or
// did not exit normally; otherwise it is the exit code.
struct GenRun {
   int status;
   std::string output;
};

// Runs the real generator through the shell, with one directory as both root and output place. The
// two chunks give b_1.c and b_2.c beside the headers and b_register.c. Paths are in single quotes,
// so they may hold spaces but not a single quote. Since popen passes on standard output alone,
// 2>&1 is needed to catch the refusals too.
GenRun
Generate(const TempRoot &root, const std::string &schema)
{
   std::string command = std::string("'") + SOAP_BINDING_GEN + "' --root '" + root.path() +
                         "' --out-dir '" + root.path() +
                         "' --header b.h --internal bInt.h --stem b --chunks 2 '" + schema + "' 2>&1";
   GenRun r = {-1, ""};
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return r;
   }
   char buf[512];
   size_t n;
   // Reads to the end of the output before pclose, so that the generator is not cut off while
   // still writing. The buffer is not terminated, hence the append with a count.
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      r.output.append(buf, n);
   }
   int status = pclose(p);
   // pclose gives a wait status, not an exit code, so it has to be decoded. A generator that is
   // not found still gets a shell started and shows up as the shell's 127, not as -1.
   r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   return r;
}

TEST(SoapBindingGen, ASecondRunRewritesNothingAndFaultsNameTheFile)
{
   TempRoot root;
   std::string schema = root.path("t.schema");
   // The stream is a temporary that is closed at the end of this statement, so the whole text is
   // on disk before the generator reads it.
   std::ofstream(schema, std::ios::binary) << kHead;
   GenRun first = Generate(root, schema);
   ASSERT_EQ(first.status, 0) << first.output;
   const char *outputs[] = {"b.h", "bInt.h", "b_1.c", "b_2.c", "b_register.c"};
   struct stat before[5];
   for (int i = 0; i < 5; i++) {
      ASSERT_EQ(stat(root.path(outputs[i]).c_str(), &before[i]), 0) << outputs[i];
   }
   GenRun second = Generate(root, schema);
   ASSERT_EQ(second.status, 0) << second.output;
   for (int i = 0; i < 5; i++) {
      struct stat after;
      ASSERT_EQ(stat(root.path(outputs[i]).c_str(), &after), 0);
      // A file replaced by renaming a new one over it gets another inode, and one rewritten in
      // place gets a new modification time, so both are compared. The nanoseconds matter because
      // the two runs can fall within the same second.
      EXPECT_EQ(after.st_ino, before[i].st_ino) << outputs[i];
      EXPECT_EQ(after.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec) << outputs[i];
      EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec) << outputs[i];
   }

   std::ofstream(schema, std::ios::binary | std::ios::app) << "class Base \"Again\" Root data\n";
   GenRun bad = Generate(root, schema);
   EXPECT_EQ(bad.status, 1);
   // The comparison is exact: a refusal is one line and nothing else, and it names the schema
   // relative to the root, not by its full path.
   EXPECT_EQ(bad.output, "t.schema:8: GType name Base is used before at t.schema:4\n");
}

TEST(SoapBindingGen, StubsDeclareTheClassesTheyNameOnceAndSilenceDeprecatedTypes)
{
   TempRoot root;
   std::string schema = root.path("t.schema");
   // Base is named three times by the two stubs, as an argument of each and as the result of
   // agent_stop, which puts the single declaration to the test. The time and the optional array
   // bring in the deprecated GLib types.
   std::ofstream(schema, std::ios::binary)
      << kHead << "class Proxy \"Proxy\" GInitiallyUnowned managed\n"
      << "class Agent \"Agent\" Proxy managed\n"
      << "stub agent_start Agent \"Start\"\n    spec object Base\n    when time\n    items array any optional\n"
      << "stub agent_stop Agent \"Stop\" returns object Base\n    peer reference Agent\n    spec object Base optional\n";
   GenRun run = Generate(root, schema);
   ASSERT_EQ(run.status, 0) << run.output;
   std::ifstream h(root.path("b.h"), std::ios::binary);
   std::string header((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
   // Counts occurrences, stepping on by one character after each match, so overlapping ones count
   // too.
   auto count = [](const std::string &text, const std::string &what) {
      int n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
      return n;
   };
   /* each class named once, before the first declaration that names it */
   EXPECT_EQ(count(header, "typedef struct _Agent Agent;"), 1);
   EXPECT_EQ(count(header, "typedef struct _Base Base;"), 1);
   EXPECT_LT(header.find("typedef struct _Base Base;"), header.find("agent_start("));
   size_t quiet = header.find("G_GNUC_BEGIN_IGNORE_DEPRECATIONS");
   ASSERT_NE(quiet, std::string::npos);
   EXPECT_LT(quiet, header.find("const GTimeVal *when"));
   // The search for the closing macro starts at the opening one, so it finds the end of that same
   // block. The block must still be open at agent_stop, the last stub.
   EXPECT_LT(header.find("agent_stop("), header.find("G_GNUC_END_IGNORE_DEPRECATIONS", quiet));
   std::ifstream r(root.path("b_register.c"), std::ios::binary);
   std::string code((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
   /* the deprecated macro warns in a way no pragma silences: the function is called instead */
   EXPECT_EQ(code.find("G_TYPE_VALUE_ARRAY"), std::string::npos);
   EXPECT_NE(code.find("g_value_init(&v_items, g_value_array_get_type());"), std::string::npos);
   EXPECT_LT(code.find("G_GNUC_BEGIN_IGNORE_DEPRECATIONS"), code.find("agent_start("));
}

TEST(SoapBindingGen, SecretTextsAreWipedByTheSetterAndTheFinalizer)
{
   TempRoot root;
   std::string schema = root.path("t.schema");
   // The order of the two properties matters: password is the first and user the second, and the
   // check on the setter below relies on that numbering.
   std::ofstream(schema, std::ios::binary)
      << kHead << "class Login \"Login\" Base data version v1\n    password string secret\n    user string\n";
   GenRun run = Generate(root, schema);
   ASSERT_EQ(run.status, 0) << run.output;
   std::string code;
   // The chunks are joined because the test does not depend on which of them receives the class.
   for (const char *name : {"b_1.c", "b_2.c"}) {
      std::ifstream f(root.path(name), std::ios::binary);
      code.append((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
   }
   // The newline and brace in the pattern pick the definition and pass over a prototype.
   size_t finalize = code.find("login_finalize(GObject *object)\n{");
   size_t set = code.find("login_set_property(GObject *object");
   ASSERT_NE(finalize, std::string::npos);
   ASSERT_NE(set, std::string::npos);
   const std::string wipe = "soap_binding_free_secret(self->password);";
   // The wipe has to come before the call to the parent's finalizer. If it were missing here, the
   // search would run on to a later match or to npos, both beyond that call, and the check would
   // fail.
   EXPECT_LT(code.find(wipe, finalize), code.find("->finalize(object);", finalize));
   // "case 2:" begins the branch for user, so a wipe found before it lies in the branch for
   // password, where the old text is released as a new one is set.
   EXPECT_LT(code.find(wipe, set), code.find("case 2:", set));
   /* the plain text beside it is freed as before */
   EXPECT_NE(code.find("g_free(self->user);", finalize), std::string::npos);
   // Searched over the whole code, so neither the setter nor the finalizer may treat the plain
   // property as a secret.
   EXPECT_EQ(code.find("soap_binding_free_secret(self->user)"), std::string::npos);
}

} // namespace
