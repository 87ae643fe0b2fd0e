/*
 * qorMain_test.cpp --
 *
 *    Starts the real pelqar-qor and reads what it prints and its exit code:
 *    the offline modes and the usage errors of the command line, and the
 *    option scanner on its own.
 */
#include "qor/startup/options.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "productState/productState.h"

#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Starts a program as a child process, waits for it to end, and judges it by its exit code, its
// captured output and the files it leaves under a temporary root. The tests of the real program go
// through RunQor, the panic test hands RunProgram its own helper program, and both get the result
// back as a QorRun. The redo log test also calls the disk library in this process, to build a disk
// chain before the run and read it back afterwards. The option scanner is called directly, and
// because its position lives in globals it has to be reset before each command line.
extern char **environ;

namespace {

// What one finished run left behind. The code stays -1 when the program could not be started or
// was ended by a signal, so a comparison with an expected exit code, which lies in 0 to 255, fails
// in both cases.
struct QorRun {
   int code = -1;     /* exit code as a shell sees it; -1 when not exited */
   std::string out;
   std::string err;
};

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string, the
// same as an empty file, so a search for expected text fails without a separate existence check,
// while a check that some text is absent needs another check beside it that the file was read.
std::string
ReadAll(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

// Declared ahead because RunQor, which calls it, is defined first.
QorRun
RunProgram(const TempRoot &root, const std::string &program,
           const std::vector<std::string> &args);

QorRun
RunQor(const TempRoot &root, const std::vector<std::string> &args)
{
   return RunProgram(root, QOR_PROGRAM, args);
}

// Spawns the program directly, without a shell, so arguments such as "pipe=;" or an empty string
// arrive exactly as written. The child inherits this process's environment, which is how a
// variable set by a test reaches it. The call blocks until the child has ended. Runs under one
// root share the same two output files, but the texts are copied into the result, so an earlier
// QorRun stays valid after a later run.
QorRun
RunProgram(const TempRoot &root, const std::string &programPath,
           const std::vector<std::string> &args)
{
   // posix_spawn takes pointers to writable characters, so the const inputs are copied first. The
   // pointers go into the strings themselves: program and copies must outlive the spawn, and
   // copies must not grow or shrink once the loop has run.
   std::vector<char *> argv;
   std::string program = programPath;
   argv.push_back(program.data());
   std::vector<std::string> copies = args;
   for (std::string &arg : copies) {
      argv.push_back(arg.data());
   }
   // The argument array has no separate count; the null pointer marks its end.
   argv.push_back(nullptr);

   std::string outPath = root.path("qor.out");
   std::string errPath = root.path("qor.err");
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   // Standard input is at its end from the start, so the child cannot wait for someone to type or
   // take input meant for the test runner.
   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   // Truncation matters when a test runs the program more than once under one root: without it, a
   // short output would be followed by the tail of a longer earlier one.
   posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                    0600);
   posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                    0600);
   pid_t pid = -1;
   QorRun run;
   // The path is used as given, with no search through PATH. The error comes back as the return
   // value, not through errno.
   int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   EXPECT_EQ(0, rc);
   // Without a child there is nothing to wait for, and pid may still be -1, which waitpid would
   // take to mean any child of this process.
   if (rc != 0) {
      return run;
   }
   int status = 0;
   EXPECT_EQ(pid, waitpid(pid, &status, 0));
   if (WIFEXITED(status)) {
      run.code = WEXITSTATUS(status);
   }
   // Read only after the child has been reaped, when it can write nothing more.
   run.out = ReadAll(outPath);
   run.err = ReadAll(errPath);
   return run;
}

TEST(QorProgram, VersionPostsNameVersionAndRelease)
{
   TempRoot root;
   QorRun run = RunQor(root, {"-v"});
   EXPECT_EQ(0, run.code);
   // Built from the same product state functions that are linked into the test, so a new version
   // number needs no change here.
   std::string expected = std::string(ProductState_GetName()) + " " +
                          ProductState_GetFullVersion() + " Release";
   EXPECT_NE(std::string::npos, run.err.find(expected)) << run.err;
}

TEST(QorProgram, UsageErrorsExit237)
{
   struct Case {
      const char *what;
      std::vector<std::string> args;
      const char *says;   /* before the usage; nullptr: the usage alone */
   };
   // Covers both option prefixes: the message repeats the one the user typed, "-Z" or "/Z". In the
   // cluster "-xZ" the valid x is passed over and only Z is named, with a dash put before it.
   const Case cases[] = {
      {"power-on without a path", {"-x"}, "A power-on needs a configuration file."},
      {"two paths", {"a.qor", "b.qor"}, "More than one configuration file was given"},
      {"the question mark", {"-?"}, nullptr},
      {"G", {"-G"}, nullptr},
      {"an unknown letter", {"-Z", "a.qor"}, "-Z is not an option."},
      {"an unknown letter in a cluster", {"-xZ", "a.qor"}, "-Z is not an option."},
      {"an unknown letter after a slash", {"/Z", "a.qor"}, "/Z is not an option."},
      {"a missing argument", {"-@"}, "The option -@ needs an argument."},
      {"a missing argument of -J", {"-J"}, "The option -J needs an argument."},
      {"an empty path", {""}, "The configuration file's name is empty."},
      {"no arguments at all", {}, "No configuration file was given."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TempRoot root;
      QorRun run = RunQor(root, c.args);
      EXPECT_EQ(237, run.code) << run.err;
      size_t usage = run.err.find("Usage: pelqar-qor");
      EXPECT_NE(usage, std::string::npos) << run.err;
      if (c.says != nullptr) {
         // Checks presence and order at once: a message that is not found gives npos, the largest
         // size_t, which is never less than the usage position.
         EXPECT_LT(run.err.find(c.says), usage) << run.err;
      } else {
         // "-?" and "-G" print the usage text too, but must not be reported as unknown letters.
         EXPECT_EQ(run.err.find("is not an option"), std::string::npos) << run.err;
      }
   }
}

TEST(QorProgram, UsageTextIsPostedForUsageErrors)
{
   TempRoot root;
   QorRun run = RunQor(root, {"-?"});
   EXPECT_NE(std::string::npos, run.err.find("Usage: pelqar-qor")) << run.err;
}

TEST(QorProgram, IdentifierIsStablePerPathAndDiffersBetweenPaths)
{
   // The test creates neither configuration file; the identifier has to come out for a path alone.
   TempRoot root;
   QorRun first = RunQor(root, {"-h", root.path("vm/one.qor")});
   QorRun again = RunQor(root, {"-h", root.path("vm/one.qor")});
   QorRun other = RunQor(root, {"-h", root.path("vm/two.qor")});
   QorRun none = RunQor(root, {"-h"});
   EXPECT_EQ(0, first.code);
   EXPECT_EQ(0, other.code);
   // Keeps the equality below from passing on two empty outputs.
   EXPECT_FALSE(first.out.empty());
   EXPECT_EQ(first.out, again.out);
   EXPECT_NE(first.out, other.out);
   // With no path, -h exits 1, not the 237 of the usage errors above. In this mode 0 is success,
   // unlike -J, -K, -D and -I, where 1 is.
   EXPECT_EQ(1, none.code);
}

TEST(QorProgram, DictionaryCheckAnswersOneForReadableAndZeroForMissing)
{
   TempRoot root;
   std::string good = root.path("good.qor");
   // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
   // file before the program starts. The text has no config.version line, which is enough for -J;
   // a normal start with the same text exits 238, as ConfigurationThatDoesNotLoadExits238 shows.
   std::ofstream(good) << "displayName = \"x\"\n";
   EXPECT_EQ(1, RunQor(root, {"-J", good}).code);
   EXPECT_EQ(0, RunQor(root, {"-J", root.path("missing.qor")}).code);
}

/* A configuration file that the layers load. */
std::string
WriteConfig(const TempRoot &root, const std::string &name, const std::string &extra = "")
{
   std::string path = root.path(name);
   // The extra text is appended as it is, so each line in it must bring its own newline.
   std::ofstream(path) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n" << extra;
   return path;
}

TEST(QorProgram, IdleProcessWithoutUserInterfaceExitsZero)
{
   TempRoot root;
   std::string config = WriteConfig(root, "vm.qor");
   // Nothing here signals or stops the child, so it has to end by itself; the idle timeout is
   // given on the command line and is not in the file.
   QorRun run = RunQor(root, {"-@", "pipe=;", "-s", "qor.idleTimeout=1", config});
   EXPECT_EQ(0, run.code) << run.err;
}

TEST(QorProgram, ConfigurationThatDoesNotLoadExits238)
{
   struct Case {
      const char *what;
      const char *text; /* NULL: no file */
   };
   const Case cases[] = {
      {"a missing file", nullptr},
      {"a file without a version", "displayName = \"x\"\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TempRoot root;
      std::string config = root.path("vm.qor");
      if (c.text != nullptr) {
         std::ofstream(config) << c.text;
      }
      // The command line is well formed, so the failure is told apart from a usage error: 238, not
      // 237.
      EXPECT_EQ(238, RunQor(root, {"-@", "pipe=;", config}).code);
   }
}

/*
 * Bad command lines and a failed power-on, as a user meets them: each says
 * why on stderr and exits with a status that says it failed.
 */
TEST(QorProgram, FailuresSayWhyOnStderrAndExitNonZero)
{
   struct Case {
      const char *what;
      std::vector<std::string> args;   /* "@" stands for a machine's configuration */
      int code;
      std::vector<std::string> says;
   };
   // The connect timeout is given in milliseconds but announced in whole seconds: 4000 is reported
   // as 4 s, and 200 as 1 s, not as 0. The -J case expects 0 because that is this mode's answer
   // for a file that does not load.
   const Case cases[] = {
      {"no arguments", {}, 237, {"No configuration file was given.", "Usage: pelqar-qor"}},
      {"only the end of the options", {"--"}, 237,
       {"No configuration file was given.", "Usage: pelqar-qor"}},
      {"a file -J cannot load", {"-J", "missing.qor"}, 0,
       {"Cannot open file", "missing.qor\" does not load."}},
      {"a connection no host takes",
       {"-s", "vmdb.hostConnectTimeout=200", "-@", "pipe=\\\\.\\pipe\\nobody;", "@"}, 237,
       {"waiting at most 1 s for the host", "no host connected"}},
      {"a connection no host takes for longer than the quiet wait",
       {"-s", "vmdb.hostConnectTimeout=4000", "-@", "pipe=\\\\.\\pipe\\nobody;", "@"}, 237,
       {"waiting at most 4 s for the host", "no host connected"}},
      {"a power-on by a user outside the product's group", {"-x", "@"}, 1,
       {"not a member of the group \"pq-no-such-group-104\""}},
   };
   // Has to be set before the spawn, since the child gets its environment then. It applies to
   // every case, though only the power-on is expected to complain about the group.
   ScopedEnv group("PELQAR_USER_GROUP", "pq-no-such-group-104");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TempRoot root;
      std::string config = root.path("vm.qor");
      std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                               "memsize = \"64\"\n";
      std::vector<std::string> args;
      // "missing.qor" is also turned into a full path under the root, which is why the expected
      // message holds only the end of the quoted name. Other arguments pass through unchanged.
      for (const std::string &a : c.args) {
         args.push_back(a == "@" ? config : a == "missing.qor" ? root.path(a) : a);
      }
      QorRun run = RunQor(root, args);
      EXPECT_EQ(c.code, run.code) << run.err;
      for (const std::string &text : c.says) {
         EXPECT_NE(std::string::npos, run.err.find(text)) << run.err;
      }
   }
}

TEST(QorProgram, DiskReferenceRenameWritesPqdkAndAnswersOne)
{
   TempRoot root;
   std::string config = root.path("vm.qor");
   // Each device stands for one rule: "disk one.img" gets the new extension and keeps its space,
   // "/abs/two.pqdk" already has it, "noext" has no extension to replace, ide1:0 is not present
   // and is left alone, and ethernet0 has no file name and must not gain one.
   std::ofstream(config) << "ide0:0.present = \"TRUE\"\n"
                            "ide0:0.fileName = \"disk one.img\"\n"
                            "scsi0:1.present = \"true\"\n"
                            "scsi0:1.fileName = \"/abs/two.pqdk\"\n"
                            "scsi0:2.present = \"TRUE\"\n"
                            "scsi0:2.fileName = \"noext\"\n"
                            "ide1:0.present = \"FALSE\"\n"
                            "ide1:0.fileName = \"off.img\"\n"
                            "ethernet0.present = \"TRUE\"\n";
   EXPECT_EQ(1, RunQor(root, {"-K", config}).code);
   std::string text = ReadAll(config);
   EXPECT_NE(std::string::npos, text.find("ide0:0.fileName = \"disk one.pqdk\"")) << text;
   EXPECT_NE(std::string::npos, text.find("scsi0:1.fileName = \"/abs/two.pqdk\"")) << text;
   EXPECT_NE(std::string::npos, text.find("scsi0:2.fileName = \"noext\"")) << text;
   EXPECT_NE(std::string::npos, text.find("ide1:0.fileName = \"off.img\"")) << text;
   EXPECT_EQ(std::string::npos, text.find("ethernet0.fileName")) << text;
   EXPECT_EQ(0, RunQor(root, {"-K", root.path("missing.qor")}).code);

   /* A configuration of an older version takes the current extension, references renamed. */
   std::string old = root.path("older.qcf");
   std::ofstream(old) << "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"old.img\"\n";
   EXPECT_EQ(1, RunQor(root, {"-K", old}).code);
   // The file has to be moved to its new name, not copied.
   EXPECT_FALSE(std::filesystem::exists(old));
   std::string renamed = ReadAll(root.path("older.qor"));
   EXPECT_NE(std::string::npos, renamed.find("ide0:0.fileName = \"old.pqdk\"")) << renamed;
}

TEST(QorProgram, OfflineModesAnswerOneForSuccessAndZeroForFailure)
{
   struct Case {
      const char *letter;
      const char *path;  /* relative to the root */
      int code;
   };
   // A -D run with no redo log to rename still counts as success. The three failing -I cases
   // differ in cause: no file, a file that is no descriptor, and a well-formed descriptor whose
   // data file is absent.
   const Case cases[] = {
      {"-D", "vm.qor", 1},
      {"-D", "no/such/dir/vm.qor", 0},
      {"-I", "disk.pqdk", 1},
      {"-I", "missing.pqdk", 0},
      {"-I", "notADisk.pqdk", 0},
      {"-I", "lostExtent.pqdk", 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.letter) + " " + c.path);
      TempRoot root;
      // All files are written for every case, so the cases differ only in the letter and the path
      // passed.
      WriteConfig(root, "vm.qor");
      /* A flat disk of 16 sectors, a text that is no descriptor, a descriptor without data. */
      const std::string head = "version=1\ncontentId=00000001\nparentContentId=ffffffff\n"
                               "createType=\"monolithicFlat\"\n";
      std::ofstream(root.path("disk.pqdk")) << head << "RW 16 FLAT \"disk-flat.pqdk\" 0\n";
      // The data file has the size the descriptor states: 16 sectors of 512 bytes, 8192 bytes.
      std::ofstream(root.path("disk-flat.pqdk")) << std::string(16 * 512, '\0');
      std::ofstream(root.path("notADisk.pqdk")) << "just some text\n";
      std::ofstream(root.path("lostExtent.pqdk")) << head << "RW 16 FLAT \"gone-flat.pqdk\" 0\n";
      EXPECT_EQ(c.code, RunQor(root, {c.letter, root.path(c.path)}).code);
   }
}

/* A sparse disk at path, with a redo log child at redo (sectors 0-3 hold 0x5A in the redo log). */
void
MakeDiskWithRedoLog(const std::string &path, const std::string &redo)
{
   // A failed ASSERT returns from this helper only, and gtest allows it only in a function
   // returning void; the calling test goes on and runs into its own checks. The empty braces zero
   // the fields that are not set here.
   DiskLibCreateParams p = {};
   p.adapter = 3;
   p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   p.path = path.c_str();
   p.capacity = 2048;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS) << path;
   DiskLibHandle *parent = nullptr;
   ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &parent), 0u);
   DiskLibCreateParams c = {};
   c.adapter = 3;
   c.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   c.path = redo.c_str();
   ASSERT_EQ(DiskLib_CreateChild(parent, &c), 0u) << redo;
   // The child exists by now. The next open starts from the redo log and follows it down to the
   // parent, so this handle is no longer needed.
   DiskLib_Close(parent);
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(redo.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u);
   // Four sectors, 2048 bytes. Nothing is written to the base disk here, so reading 0x5A later
   // shows that the data came from the redo log.
   std::vector<uint8_t> bytes(4 * 512, 0x5A);
   ASSERT_EQ(DiskLib_WriteSectors(h, 0, 4, bytes.data(), nullptr, nullptr), 0u);
   DiskLib_Close(h);
}

/* The first byte of the chain whose top is path; -1 when it does not open whole. */
int
FirstByteOfChain(const std::string &path)
{
   DiskLibHandle *h = nullptr;
   if (DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY, nullptr,
                    &h) != 0) {
      return -1;
   }
   std::vector<uint8_t> bytes(512, 0);
   // A failed read gives -1 as well. A byte widened to int is 0 to 255, so no content can be
   // mistaken for a failure.
   int value = DiskLib_ReadSectors(h, 0, 1, bytes.data(), nullptr, nullptr) == 0 ? bytes[0] : -1;
   DiskLib_Close(h);
   return value;
}

TEST(QorProgram, RedoLogRenameGivesEachRedoLogItsDisksNameAndTheConfigurationFollows)
{
   struct Case {
      const char *what;
      const char *extra;      /* more configuration lines */
      const char *redo;       /* where the redo log is, relative to the root */
      const char *inTheWay;   /* a file already at the new name, or NULL */
      const char *expected;   /* where it ends, relative to the root */
      int code;
      bool kept;              /* "%s.redo" keeps its text */
   };
   // The part before ".REDO_" follows the disk's file name and the number is kept:
   // old.pqdk.REDO_00001 becomes disk.pqdk.REDO_00001. With workingDir set to "work", the file
   // also changes directory. The last case must lose nothing: the new name is taken, so the redo
   // log and its setting stay and the run answers 0.
   const Case cases[] = {
      {"named after the disk's old name", "ide0:0.redo = \"old.pqdk.REDO_00001\"\n",
       "old.pqdk.REDO_00001", nullptr, "disk.pqdk.REDO_00001", 1, false},
      {"moved into the working directory",
       "workingDir = \"work\"\nide0:0.redo = \"disk.pqdk.REDO_00002\"\n",
       "disk.pqdk.REDO_00002", nullptr, "work/disk.pqdk.REDO_00002", 1, false},
      {"found by the search and remembered", "", "disk.pqdk.REDO_00005", nullptr,
       "disk.pqdk.REDO_00005", 1, false},
      {"already so named", "ide0:0.redo = \"disk.pqdk.REDO_00003\"\n", "disk.pqdk.REDO_00003",
       nullptr, "disk.pqdk.REDO_00003", 1, true},
      {"its new name taken by another file", "ide0:0.redo = \"old.pqdk.REDO_00004\"\n",
       "old.pqdk.REDO_00004", "disk.pqdk.REDO_00004", "old.pqdk.REDO_00004", 0, true},
   };
   // The library has to be ready before the helpers create or open disks in this process.
   // DiskLib_Exit after the loop is the counterpart, so nothing inside the loop should return from
   // the test.
   ASSERT_TRUE(DiskLib_Init());
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TempRoot root;
      std::filesystem::create_directory(root.path("work"));
      std::string redo = root.path(c.redo);
      MakeDiskWithRedoLog(root.path("disk.pqdk"), redo);
      if (c.inTheWay != nullptr) {
         std::ofstream(root.path(c.inTheWay)) << "not a disk\n";
      }
      std::string config = WriteConfig(root, "vm.qor",
                                       std::string("ide0:0.present = \"TRUE\"\n"
                                                   "ide0:0.fileName = \"disk.pqdk\"\n"
                                                   "ide0:0.mode = \"nonpersistent\"\n") +
                                          c.extra);
      QorRun run = RunQor(root, {"-D", config});
      EXPECT_EQ(c.code, run.code) << run.err;
      std::string expected = root.path(c.expected);
      EXPECT_TRUE(std::filesystem::exists(expected)) << expected;
      // When the name does not change, both paths are the same file, which was just required to
      // exist.
      if (expected != redo) {
         EXPECT_FALSE(std::filesystem::exists(redo)) << redo;
      }
      EXPECT_EQ(0x5A, FirstByteOfChain(expected)) << "the renamed redo log still reaches its disk";
      /* A name the rename or the search gave is written in full; one left alone stays. */
      std::string setting = c.kept ? std::string(c.redo) : expected;
      std::string text = ReadAll(config);
      // The setting is checked apart from the file's place. In the search case the file stays
      // where it was, yet the configuration, which had no redo line, must now hold one with the
      // full path.
      EXPECT_NE(std::string::npos, text.find("ide0:0.redo = \"" + setting + "\"")) << text;
      if (c.code == 0) {
         EXPECT_NE(std::string::npos, run.err.find("could not be renamed")) << run.err;
      }
   }
   DiskLib_Exit();
}

TEST(QorPanic, FirstPanicReportsAndExitsOneANestedOneLoopsOutAndAThreadsEndsTheProcess)
{
   struct Case {
      const char *mode;
      std::vector<std::string> inStderr;
      std::vector<std::string> inLog;
   };
   const Case cases[] = {
      {"first", {"first panic 42", "unrecoverable error"}, {"first panic 42", "Backtrace"}},
      {"nested", {"first panic 42", "second panic from the hook", "Panic loop"},
       {"first panic 42", "second panic from the hook", "Panic loop"}},
      /* The watch tick of the polling main thread sees the panicked thread gone. */
      {"thread", {"panic on thread 4"}, {"panic on thread 4", "watched thread 4"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.mode);
      TempRoot root;
      std::string log = root.path("panic.log");
      // The helper gets the log's path as an argument, so its log can be checked apart from
      // stderr. Some texts are expected in only one of them: "Backtrace" and "watched thread 4" in
      // the log, "unrecoverable error" on stderr.
      QorRun run = RunProgram(root, QOR_PANIC_HELPER, {c.mode, log});
      // Also rules out a death by signal, which would leave -1.
      EXPECT_EQ(1, run.code);
      std::string logText = ReadAll(log);
      for (const std::string &text : c.inStderr) {
         EXPECT_NE(std::string::npos, run.err.find(text)) << text << "\n" << run.err;
      }
      for (const std::string &text : c.inLog) {
         EXPECT_NE(std::string::npos, logText.find(text)) << text;
      }
   }
}

TEST(QorOptions, ScansClustersArgumentsAndEnds)
{
   struct Case {
      std::vector<const char *> words;
      const char *expected; /* letter, '=' and argument per option; '|' ends */
      int nextIndex;
   };
   // The option string "abs:" makes a and b plain letters and s one that takes an argument, either
   // attached or as the next word. In the second case s takes "x=1", "/a" counts as an option, and
   // scanning stops at "path", index 4. Both "-" and "--" end the options and are consumed, so the
   // index moves past them. "/tmp/vm.qor" is left as a path, not reported as an unknown letter.
   const Case cases[] = {
      {{"p", "-ab", "c"}, "a b |", 2},
      {{"p", "-s", "x=1", "/a", "path"}, "s=x=1 a |", 4},
      {{"p", "-sx=1", "--", "-a"}, "s=x=1 |", 3},
      {{"p", "-a", "-", "-b"}, "a |", 3},
      {{"p", "-z"}, "? |", 2},
      {{"p", "-s"}, "? |", 2},
      {{"p", "-a:"}, "a ? |", 2},
      {{"p"}, "|", 1},
      {{"p", "-a", "/tmp/vm.qor"}, "a |", 2},
   };
   for (const Case &c : cases) {
      // The scanner keeps its position between calls; without the reset, a case would start where
      // the one before it stopped.
      Options_Reset();
      std::vector<char *> argv;
      for (const char *word : c.words) {
         argv.push_back(const_cast<char *>(word));
      }
      std::string seen;
      for (;;) {
         int letter = Options_Next((int)argv.size(), argv.data(), "abs:", nullptr);
         if (letter == -1) {
            seen += "|";
            break;
         }
         seen += (char)letter;
         // Only a letter that takes an argument adds "=". The bare "?" expected for "-s" with
         // nothing after it also requires that no argument is left set after an error.
         if (Options_Argument != nullptr) {
            seen += "=";
            seen += Options_Argument;
         }
         seen += " ";
      }
      SCOPED_TRACE(c.words.size() > 1 ? c.words[1] : "(none)");
      EXPECT_EQ(c.expected, seen);
      // The index must point at the first word that is not an option, or equal the word count when
      // none is left: {"p"} alone gives 1, because the program name at index 0 is skipped.
      EXPECT_EQ(c.nextIndex, Options_Index);
   }
}

} // namespace
