/*
 * platSpooler_test.cpp --
 *
 *    The spooler's calls as a program finds them in "winspool.drv": the
 *    buffer protocol over a scripted backend, CUPS without a server, and
 *    the built-in module's names made missing; the level-2 listing, the
 *    printer handles and sharing over a scripted list of queues.
 */
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platSpooler.h"
#include "platform/testHelpers/spoolerList.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the spooler through two doors: function pointers looked up in the built-in module, as
// a ported program would get them, and the PlatSpooler calls themselves. Scripted backends stand
// in for CUPS; they answer from file-level variables that a test sets beforehand and record what
// they were asked. The fixtures install a backend and put CUPS back afterwards, because the choice
// outlives a single test. One test uses the real CUPS backend with no server behind it, and the
// last one hides and restores the module's names.
typedef int (*GetDefaultPrinterFn)(char *, uint32_t *);
typedef int (*NameFn)(const char *);

/* The scripted spooler: one default printer (or none) and the names it was given. */
const char *scriptDefault;
// What the backend was last asked for; the tests compare these to see that a name arrives
// unchanged.
std::string scriptSetTo, scriptConnected;

// With no scripted default it fails with the error that GetDefaultPrinterA passes on to its
// caller.
char *
ScriptGetDefault(uint32_t *error)
{
   if (scriptDefault == nullptr) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
   }
   // A fresh copy, because the backend's caller frees the result with free.
   return strdup(scriptDefault);
}

bool
ScriptSetDefault(const char *name, uint32_t *)
{
   scriptSetTo = name;
   return true;
}

// Refuses whatever it is given, so the test can follow a backend's error out to the caller. The
// name is recorded first.
bool
ScriptConnect(const char *name, uint32_t *error)
{
   scriptConnected = name;
   *error = PLATSPOOLER_ERROR_INVALID_PRINTER_NAME;
   return false;
}

// Without an enumerate function this spooler has no queues, and without setShared a change fails
// with 50. The tests that use it need just the first three calls.
const PlatSpoolerBackend scriptBackend = {ScriptGetDefault, ScriptSetDefault, ScriptConnect,
                                          nullptr, nullptr};

// Loads the module and looks up its three functions for each test. It leaves the CUPS backend in
// place, so a test that wants the script installs it itself.
class PlatSpoolerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      module_ = PlatDynLib_Load("Winspool.drv");
      ASSERT_NE(module_, nullptr);
      getDefault_ = (GetDefaultPrinterFn)PlatDynLib_GetProc(module_, "GetDefaultPrinterA");
      setDefault_ = (NameFn)PlatDynLib_GetProc(module_, "SetDefaultPrinterA");
      connect_ = (NameFn)PlatDynLib_GetProc(module_, "AddPrinterConnectionA");
      ASSERT_TRUE(getDefault_ != nullptr && setDefault_ != nullptr && connect_ != nullptr);
   }
   void TearDown() override
   {
      // Back to CUPS, or the scripted table would still answer in the tests that follow.
      PlatSpooler_SetBackend(nullptr);
      PlatDynLib_Free(module_);
   }

   PlatModule module_ = nullptr;
   GetDefaultPrinterFn getDefault_ = nullptr;
   NameFn setDefault_ = nullptr;
   NameFn connect_ = nullptr;
};

// Walks through the Windows protocol: ask for the size, fail with too small a buffer, succeed with
// an exact one, then the error cases.
TEST_F(PlatSpoolerTest, TheDefaultPrinterComesInTwoCalls)
{
   PlatSpooler_SetBackend(&scriptBackend);
   scriptDefault = "Office Laser";
   uint32_t size = 0;
   EXPECT_EQ(getDefault_(nullptr, &size), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INSUFFICIENT_BUFFER);
   // 12 characters and the NUL: 13.
   EXPECT_EQ(size, strlen("Office Laser") + 1);

   // 4 characters are fewer than the 13 needed. The call must report 13 and leave the old text
   // alone, not write a cut name.
   char small[4] = "xyz";
   size = sizeof small;
   EXPECT_EQ(getDefault_(small, &size), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INSUFFICIENT_BUFFER);
   EXPECT_EQ(size, 13u);
   EXPECT_STREQ(small, "xyz");

   // Exactly the size needed, so an off-by-one that asked for spare room would fail here.
   char buffer[13];
   size = sizeof buffer;
   ASSERT_EQ(getDefault_(buffer, &size), 1);
   EXPECT_STREQ(buffer, "Office Laser");
   EXPECT_EQ(size, 13u);

   scriptDefault = nullptr;
   size = sizeof buffer;
   EXPECT_EQ(getDefault_(buffer, &size), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_FILE_NOT_FOUND);
   // Without a size there is nothing to report the length in, so this is a bad parameter and not a
   // short buffer.
   EXPECT_EQ(getDefault_(buffer, nullptr), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);

   // The instance part after the slash belongs to the name and must reach the backend whole.
   EXPECT_EQ(setDefault_("Office Laser/duplex"), 1);
   EXPECT_EQ(scriptSetTo, "Office Laser/duplex");
   EXPECT_EQ(connect_("remote"), 0);
   EXPECT_EQ(scriptConnected, "remote");
   EXPECT_EQ(PlatError_GetLast(), PLATSPOOLER_ERROR_INVALID_PRINTER_NAME);
   // ScriptSetDefault accepts any name, so this failure comes from the spooler's own check.
   EXPECT_EQ(setDefault_(""), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
}

// Points CUPS at a socket path where nothing listens and expects each call to report a missing
// printer, not a connection error.
TEST_F(PlatSpoolerTest, WithoutAPrintServerThereIsNoPrinter)
{
   TempRoot root;
   /* CUPS keeps its client settings per thread: a new thread reads these. */
   ScopedEnv server("CUPS_SERVER", root.path("no-cupsd.sock").c_str());
   ScopedEnv home("HOME", root.path().c_str());
   // Names a default that no server can confirm, to show that the variable alone does not make a
   // printer.
   ScopedEnv lpdest("LPDEST", "ghost");
   ScopedEnv printer("PRINTER", nullptr);
   uint32_t getError = 0, setError = 0, connectError = 0;
   // -1 is neither of the results 0 and 1 that the functions give, so a call that did not run
   // would show.
   int got = -1, set = -1, connected = -1;
   std::thread([&] {
      char buffer[64];
      uint32_t size = sizeof buffer;
      got = getDefault_(buffer, &size);
      // Read at once and on this thread: the last error belongs to the thread, and the next call
      // may replace it.
      getError = PlatError_GetLast();
      set = setDefault_("ghost");
      setError = PlatError_GetLast();
      connected = connect_("ghost");
      connectError = PlatError_GetLast();
   }).join();
   /* LPDEST names a printer, but only a server that knows it makes it the default. */
   EXPECT_EQ(got, 0);
   EXPECT_EQ(getError, ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(set, 0);
   EXPECT_EQ(setError, PLATSPOOLER_ERROR_INVALID_PRINTER_NAME);
   EXPECT_EQ(connected, 0);
   EXPECT_EQ(connectError, PLATSPOOLER_ERROR_INVALID_PRINTER_NAME);

   /* Nor a printer to list or open. */
   bool listed = false, opened = true;
   // Both counts start at 1, so the zeros expected below must have been written by the call.
   uint32_t needed = 1, returned = 1, openError = 0;
   std::thread([&] {
      // No buffer, yet it succeeds: an empty list takes 0 bytes, so nothing is too small.
      listed = PlatSpooler_EnumPrinters(PLATSPOOLER_ENUM_LOCAL | PLATSPOOLER_ENUM_CONNECTIONS,
                                        nullptr, 2, nullptr, 0, &needed, &returned);
      PlatPrinter *printer = nullptr;
      opened = PlatSpooler_OpenPrinter(u"ghost", &printer, nullptr);
      openError = PlatError_GetLast();
   }).join();
   EXPECT_TRUE(listed);
   EXPECT_EQ(needed, 0u);
   EXPECT_EQ(returned, 0u);
   EXPECT_FALSE(opened);
   EXPECT_EQ(openError, PLATSPOOLER_ERROR_INVALID_PRINTER_NAME);
}

/* A scripted list of queues and the sharing changes asked of it. */
std::vector<PlatSpoolerQueue> scriptQueues;
// Filled by ScriptSetShared in the order of the calls, so its length also shows when nothing was
// asked.
std::vector<std::string> scriptShared;   /* "name=1" or "name=0" */

// Passes pointers into scriptQueues, which are good for the visit alone; a test may change the
// list between two calls.
bool
ScriptEnumerate(PlatSpoolerVisitFn visit, void *data, uint32_t *)
{
   for (const PlatSpoolerQueue &q : scriptQueues) {
      visit(&q, data);
   }
   return true;
}

// Records the request but leaves scriptQueues as it is. A test that wants the change to show must
// set the queue's flag itself.
bool
ScriptSetShared(const char *name, bool shared, uint32_t *)
{
   scriptShared.push_back(std::string(name) + (shared ? "=1" : "=0"));
   return true;
}

const PlatSpoolerBackend queueBackend = {ScriptGetDefault, ScriptSetDefault, ScriptConnect,
                                         ScriptEnumerate, ScriptSetShared};

// Gives each test a fresh list of queues and an empty log, since the tests edit both.
class PlatSpoolerQueuesTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The flags at the end are remote, shared and default. This makes a local default printer
      // with all its texts, a shared instance with none, and a connection to another host.
      scriptQueues = {
         {"Office", "Second floor", "Room 2", "Laser 9000", "ipp://office/", false, false, true},
         {"Office/duplex", nullptr, nullptr, nullptr, nullptr, false, true, false},
         {"Remote", "Elsewhere", nullptr, nullptr, "ipp://far/", true, false, false},
      };
      scriptShared.clear();
      PlatSpooler_SetBackend(&queueBackend);
   }
   void TearDown() override { PlatSpooler_SetBackend(nullptr); }
};

// Checks which queues each combination of flags selects and how they are packed into records, then
// the arguments that are refused.
TEST_F(PlatSpoolerQueuesTest, EnumPrintersListsTheKindsAskedFor)
{
   using V = std::vector<std::string>;
   // 68 is local 64 plus default 4.
   const std::string kOffice = "Office 68 Office Second floor|Laser 9000|ipp://office/";
   // The instance keeps its full name, but its share name is that of the queue, "Office". 72 is
   // local 64 plus shared 8, and the texts the backend gave as NULL come out empty.
   const std::string kDuplex = "Office/duplex 72 Office ||";
   // 16 marks a connection, without the local bit.
   const std::string kRemote = "Remote 16 Remote Elsewhere||ipp://far/";
   const struct {
      uint32_t flags;
      V want;
   } cases[] = {
      {PLATSPOOLER_ENUM_LOCAL, {kOffice, kDuplex}},
      {PLATSPOOLER_ENUM_CONNECTIONS, {kRemote}},
      {PLATSPOOLER_ENUM_LOCAL | PLATSPOOLER_ENUM_CONNECTIONS, {kOffice, kDuplex, kRemote}},
      {0, {}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.flags);
      EXPECT_EQ(SpoolerTestList(c.flags), c.want);
   }
   // With no queues at all the listing must still succeed and be empty.
   scriptQueues.clear();
   EXPECT_EQ(SpoolerTestList(PLATSPOOLER_ENUM_LOCAL), V{});

   uint32_t needed = 0, returned = 0;
   // Each row breaks one argument and keeps the others good, so the error can come from that
   // argument alone.
   const struct {
      uint32_t flags;
      const char16_t *name;
      uint32_t level;
      uint32_t error;
   } bad[] = {
      {0x10, nullptr, 2, ERROR_INVALID_FLAGS},
      {PLATSPOOLER_ENUM_LOCAL, u"\\\\server", 2, ERROR_INVALID_NAME},
      {PLATSPOOLER_ENUM_LOCAL, nullptr, 1, PLATSPOOLER_ERROR_INVALID_LEVEL},
   };
   for (const auto &b : bad) {
      EXPECT_FALSE(PlatSpooler_EnumPrinters(b.flags, b.name, b.level, nullptr, 0, &needed,
                                            &returned));
      EXPECT_EQ(PlatError_GetLast(), b.error);
   }
   // The needed size is required even when there is no buffer to fill.
   EXPECT_FALSE(PlatSpooler_EnumPrinters(PLATSPOOLER_ENUM_LOCAL, nullptr, 2, nullptr, 0, nullptr,
                                         &returned));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
}

// Follows one record through reading, refused and accepted changes, and the loss of its queue. The
// same buffer serves throughout, so each edit to the record lasts until it is undone or the record
// is read again.
TEST_F(PlatSpoolerQueuesTest, SetPrinterChangesOnlyTheSharingOfAnAdministeredQueue)
{
   PlatPrinter *printer = nullptr;
   EXPECT_FALSE(PlatSpooler_OpenPrinter(u"Nowhere", &printer, nullptr));
   EXPECT_EQ(PlatError_GetLast(), PLATSPOOLER_ERROR_INVALID_PRINTER_NAME);
   // A failed open leaves no handle behind that would have to be closed.
   EXPECT_EQ(printer, nullptr);
   EXPECT_FALSE(PlatSpooler_OpenPrinter(u"", &printer, nullptr));
   EXPECT_EQ(PlatError_GetLast(), PLATSPOOLER_ERROR_INVALID_PRINTER_NAME);

   /* Opened to use it only: the record reads, a change is refused. */
   ASSERT_TRUE(PlatSpooler_OpenPrinter(u"office", &printer, nullptr));
   uint32_t needed = 0;
   EXPECT_FALSE(PlatSpooler_GetPrinter(printer, 2, nullptr, 0, &needed));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INSUFFICIENT_BUFFER);
   // 64-bit words for the alignment of the record's pointers, rounded up so that needed bytes
   // always fit.
   std::vector<uint64_t> buffer(needed / 8 + 1);
   uint8_t *bytes = reinterpret_cast<uint8_t *>(buffer.data());
   ASSERT_TRUE(PlatSpooler_GetPrinter(printer, 2, bytes, needed, &needed));
   auto *info = reinterpret_cast<PlatPrinterInfo2 *>(bytes);
   // Opened as "office", but the record has the spooler's own spelling.
   EXPECT_EQ(SpoolerTestUtf8(info->printerName), "Office");
   EXPECT_EQ(SpoolerTestUtf8(info->comment), "Second floor");
   EXPECT_EQ(SpoolerTestUtf8(info->location), "Room 2");
   EXPECT_EQ(SpoolerTestUtf8(info->driverName), "Laser 9000");
   EXPECT_EQ(SpoolerTestUtf8(info->portName), "ipp://office/");
   EXPECT_EQ(info->attributes, PLATSPOOLER_ATTRIBUTE_LOCAL | PLATSPOOLER_ATTRIBUTE_DEFAULT);
   info->attributes |= PLATSPOOLER_ATTRIBUTE_SHARED;
   // The default access is enough to read but not to change, and the refusal comes before the
   // backend is asked.
   EXPECT_FALSE(PlatSpooler_SetPrinter(printer, 2, bytes, 0));
   EXPECT_EQ(PlatError_GetLast(), ERROR_ACCESS_DENIED);
   EXPECT_TRUE(PlatSpooler_ClosePrinter(printer));

   PlatPrinterDefaults all = {nullptr, nullptr, PLATSPOOLER_ALL_ACCESS};
   ASSERT_TRUE(PlatSpooler_OpenPrinter(u"Office", &printer, &all));
   /* Another share name is not the queue's: the queue is shared under its own. */
   char16_t otherName[] = u"Public";
   // Points the record at a text outside the buffer, which is allowed: the texts need not lie
   // behind the record when it is handed in.
   info->shareName = otherName;
   EXPECT_TRUE(PlatSpooler_SetPrinter(printer, 2, bytes, 0));
   EXPECT_EQ(scriptShared, std::vector<std::string>{"Office=1"});
   // Plays the server's part, since ScriptSetShared does not update the list. The next call then
   // finds the queue already shared and must add nothing to the log.
   scriptQueues[0].shared = true;
   EXPECT_TRUE(PlatSpooler_SetPrinter(printer, 2, bytes, 0));   /* already so: nothing asked */
   info->attributes &= ~PLATSPOOLER_ATTRIBUTE_SHARED;
   EXPECT_TRUE(PlatSpooler_SetPrinter(printer, 2, bytes, 0));
   EXPECT_EQ(scriptShared, (std::vector<std::string>{"Office=1", "Office=0"}));

   /* What the spooler cannot change fails and asks nothing. */
   info->attributes |= PLATSPOOLER_ATTRIBUTE_SHARED;
   // The record asks for sharing and the queue is not shared, so a change is really wanted. The
   // failures below are then due to the altered field and not to a call with nothing to do.
   scriptQueues[0].shared = false;
   char16_t otherComment[] = u"Third floor";
   // Kept so that the comment can be put back; the descriptor is then the one difference left in
   // the next check.
   char16_t *comment = info->comment;
   info->comment = otherComment;
   EXPECT_FALSE(PlatSpooler_SetPrinter(printer, 2, bytes, 0));
   EXPECT_EQ(PlatError_GetLast(), ERROR_NOT_SUPPORTED);
   info->comment = comment;
   int descriptor = 0;
   // Any non-NULL pointer will do, as a descriptor is refused for being there.
   info->securityDescriptor = &descriptor;
   EXPECT_FALSE(PlatSpooler_SetPrinter(printer, 2, bytes, 0));
   EXPECT_EQ(PlatError_GetLast(), ERROR_NOT_SUPPORTED);
   info->securityDescriptor = nullptr;
   EXPECT_FALSE(PlatSpooler_SetPrinter(printer, 1, bytes, 0));
   EXPECT_EQ(PlatError_GetLast(), PLATSPOOLER_ERROR_INVALID_LEVEL);
   EXPECT_FALSE(PlatSpooler_SetPrinter(printer, 2, nullptr, 0));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
   // Still the two earlier entries: none of the refused calls reached the backend.
   EXPECT_EQ(scriptShared.size(), 2u);

   /* A queue gone since the printer was opened. */
   scriptQueues.erase(scriptQueues.begin());
   EXPECT_FALSE(PlatSpooler_GetPrinter(printer, 2, bytes, needed, &needed));
   EXPECT_EQ(PlatError_GetLast(), PLATSPOOLER_ERROR_INVALID_PRINTER_NAME);
   EXPECT_FALSE(PlatSpooler_SetPrinter(printer, 2, bytes, 0));
   EXPECT_EQ(PlatError_GetLast(), PLATSPOOLER_ERROR_INVALID_PRINTER_NAME);
   // Closing works without the queue, as the handle is the caller's to free either way.
   EXPECT_TRUE(PlatSpooler_ClosePrinter(printer));
   EXPECT_FALSE(PlatSpooler_ClosePrinter(nullptr));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_HANDLE);

   /* A connection is another host's to share. */
   ASSERT_TRUE(PlatSpooler_OpenPrinter(u"Remote", &printer, &all));
   // Reuses the buffer with its full size in bytes. The call writes a new record where info
   // points, which also replaces the share name set earlier.
   ASSERT_TRUE(PlatSpooler_GetPrinter(printer, 2, bytes, buffer.size() * 8, &needed));
   info->attributes |= PLATSPOOLER_ATTRIBUTE_SHARED;
   EXPECT_FALSE(PlatSpooler_SetPrinter(printer, 2, bytes, 0));
   EXPECT_EQ(PlatError_GetLast(), ERROR_NOT_SUPPORTED);
   EXPECT_TRUE(PlatSpooler_ClosePrinter(printer));
   // Sharing a connection is refused before the backend hears of it, even with administer access.
   EXPECT_EQ(scriptShared.size(), 2u);
}

// The module answers to two file names, "winspool.drv" and "winspool.dll", and hiding one must
// leave the other working.
TEST(PlatSpoolerModule, EitherNameOfTheSpoolerCanBeMadeMissing)
{
   // Hidden under one spelling and then loaded under another, so this also shows that the case of
   // the name does not matter.
   PlatDynLib_HideBuiltin("Winspool.drv", nullptr, true);
   EXPECT_EQ(PlatDynLib_Load("winspool.drv"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_MOD_NOT_FOUND);
   /* The default extension makes "Winspool" the other name. */
   PlatModule other = PlatDynLib_Load("Winspool");
   ASSERT_NE(other, nullptr);
   // Both spellings lead to the same module, so the handles are equal.
   EXPECT_EQ(other, PlatDynLib_Load("WINSPOOL.DLL"));

   // Hides a single function; its neighbour in the module must still be found.
   PlatDynLib_HideBuiltin("winspool.dll", "SetDefaultPrinterA", true);
   EXPECT_NE(PlatDynLib_GetProc(other, "GetDefaultPrinterA"), nullptr);
   EXPECT_EQ(PlatDynLib_GetProc(other, "SetDefaultPrinterA"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_PROC_NOT_FOUND);
   PlatDynLib_HideBuiltin("winspool.dll", "SetDefaultPrinterA", false);
   EXPECT_NE(PlatDynLib_GetProc(other, "SetDefaultPrinterA"), nullptr);

   // Put back before the test ends, because the fixture above loads the module by this name.
   PlatDynLib_HideBuiltin("Winspool.drv", nullptr, false);
   EXPECT_NE(PlatDynLib_Load("Winspool.drv"), nullptr);
   EXPECT_TRUE(PlatDynLib_Free(other));
}

} // namespace
