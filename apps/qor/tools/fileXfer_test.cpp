/*
 * fileXfer_test.cpp --
 *
 *    The file transfer against the guest's file server: a second process
 *    (tests/guestFileServer) serving a directory, behind a guest double
 *    connected to the command queue as the guest's agent. Trees copied
 *    both ways and compared with diff -r, the older guest's operations,
 *    the overwrite rule, roll-back, hostile guest names and attributes;
 *    and the reply checks through a send hook the test answers itself;
 *    the item lists of guest operations and the items' transfer, whose
 *    failed guest steps are tried again.
 */
#include "qor/tools/fileXfer.h"
#include "qor/tools/fileXferInt.h"

#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestrpcFixture.h"

#include "file/file.h"
#include "testsupport/guestDouble.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"

#include "qor/tools/fileServerLink.h"
#include "qor/tools/guestOpsListFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The bytes depend on the offset: with seed 'a' they run a, h, o and so on, and the same place one
// 4096-byte block later is 21 steps on, modulo 26. A block written at the wrong offset therefore
// shows up in a comparison.
void
WriteFile(const std::string &path, size_t size, char seed = 'a')
{
   std::string data(size, '\0');
   for (size_t i = 0; i < size; i++) {
      data[i] = (char)(seed + (i * 7 + i / 4096) % 26);
   }
   // The temporary stream is closed at the end of this statement, so the content is in the file
   // when the function returns.
   std::ofstream(path, std::ios::binary) << data;
}

std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

bool
Exists(const std::string &path)
{
   struct stat st;
   // lstat also finds a link whose target is missing, so the tests can tell that no link was made
   // at all.
   return lstat(path.c_str(), &st) == 0;
}

// The count shows a completion that came twice or not at all, and -1 marks a status that was not
// delivered, since 0 is a real result.
struct Outcome {
   int calls = 0;
   bool success = false;
   int status = -1;
};

bool
RecordOutcome(bool success, int status, void *data, void *)
{
   auto *o = static_cast<Outcome *>(data);
   o->calls++;
   o->success = success;
   o->status = status;
   return true;
}

// The message callback has no argument for test data, so the answer to give and the number of
// questions live in globals, which SetUp resets.
int gAnswer;
int gQuestions;

int
AnswerQuestion(const char *const *, int, const char *, const char *)
{
   gQuestions++;
   return gAnswer;
}

// Runs whole transfers: the code under test queues commands, agent_ takes them as the guest, and
// server_ carries them out on the directory guest_. Results are then checked directly on the file
// system.
class FileXferTest : public GuestRpcFixture {
protected:
   void SetUp() override
   {
      GuestRpcFixture::SetUp();
      Msg_GetHandlers(&savedMsg_);
      // A copy of the current handlers with one member replaced, so the other kinds of message go
      // on as before.
      MsgCallback cb = savedMsg_;
      cb.question = AnswerQuestion;
      Msg_SetHandlers(&cb);
      gQuestions = 0;
      gAnswer = 0;
      src_ = root_.path("src");
      guest_ = root_.path("guest");
      mkdir(guest_.c_str(), 0755);
      agent_ = std::make_unique<GuestDouble>(GUESTRPC_PROTO_TCLO);
      // The agent's first exchange is answered with a reset; then it announces the listener that
      // status_ names, which the transfers address their commands to.
      ASSERT_EQ(agent_->Ask(""), GUESTRPC_TCLO_RESET);
      ASSERT_TRUE(agent_->Send(std::string(GUESTRPC_TCLO_ANNOUNCE) + kListener));
   }
   void TearDown() override
   {
      // The server goes before the agent that Pump hands it, and the message handlers are put back
      // before the base fixture is taken down.
      server_.reset();
      agent_.reset();
      Msg_SetHandlers(&savedMsg_);
      Msg_Reset(false);
      GuestRpcFixture::TearDown();
   }

   /* The tree of the copies: every size that matters, an empty directory, a link. */
   void MakeTree()
   {
      mkdir(src_.c_str(), 0755);
      WriteFile(src_ + "/zero", 0);
      WriteFile(src_ + "/one", 1);
      WriteFile(src_ + "/page", 4096);
      // Sizes sit on the write limits. 61,440 bytes fill one newer write or 15 older ones exactly.
      // The 1,048,583 bytes of big need 17 full newer writes and one of 4,103, or 256 older ones
      // and one of 7.
      WriteFile(src_ + "/chunk", 61440, 'k');
      WriteFile(src_ + "/big", 1048576 + 7, 'b');
      mkdir((src_ + "/empty").c_str(), 0755);
      mkdir((src_ + "/sub").c_str(), 0750);
      mkdir((src_ + "/sub/inner").c_str(), 0755);
      WriteFile(src_ + "/sub/inner/leaf", 333, 'l');
      chmod((src_ + "/sub/inner/leaf").c_str(), 0640);
      ASSERT_EQ(symlink("one", (src_ + "/link").c_str()), 0);
   }

   // May be called again within a test: the new server takes the place of the one before it.
   void StartServer(std::vector<std::string> options = {})
   {
      server_ = std::make_unique<FileServerLink>(guest_, options);
      ASSERT_TRUE(server_->Started());
   }

   void Pump() { server_->Pump(*agent_); }

   Outcome ToGuest(const std::string &host, const std::string &guest, uint32_t options)
   {
      // The transfer keeps a pointer to this local, so it has to complete inside Pump, before the
      // function returns. The check for exactly one call covers that.
      Outcome o;
      FileXfer_HostToGuest(host.c_str(), guest.c_str(), GuestCmd_SendDeferrable, &status_,
                           RecordOutcome, &o, nullptr, options);
      Pump();
      EXPECT_EQ(o.calls, 1);
      return o;
   }

   Outcome ToHost(const std::string &host, const std::string &guest, uint32_t options)
   {
      Outcome o;
      FileXfer_GuestToHost(host.c_str(), guest.c_str(), GuestCmd_SendDeferrable, &status_,
                           RecordOutcome, &o, nullptr, options);
      Pump();
      EXPECT_EQ(o.calls, 1);
      return o;
   }

   Outcome ToHostList(const std::string &dir, const std::string &names, uint32_t options)
   {
      Outcome o;
      // The list is passed without a length, so its end has to be marked by an empty name: one NUL
      // closes the last name and the next one is the empty name.
      std::string list = names + std::string(2, '\0');
      FileXfer_GuestToHostList(dir.c_str(), list.c_str(), GuestCmd_SendDeferrable, &status_,
                               RecordOutcome, &o, nullptr, options);
      Pump();
      EXPECT_EQ(o.calls, 1);
      return o;
   }

   static bool SameTree(const std::string &a, const std::string &b)
   {
      // diff compares names and contents but not permissions, which is why the tests look at modes
      // with stat. The link is left out because the copies do not have it.
      return RunCommand("diff -r -x link '" + a + "' '" + b + "' >/dev/null");
   }

   static constexpr const char *kListener = GUESTRPC_LISTENER_SESSION;
   GuestCmdStatus status_{kListener, 0, 0};
   MsgCallback savedMsg_{};
   std::string src_, guest_;
   std::unique_ptr<GuestDouble> agent_;
   std::unique_ptr<FileServerLink> server_;
};

TEST_F(FileXferTest, ATreeGoesToTheGuestAndComesBack)
{
   MakeTree();
   StartServer();
   // A link without the skip bit stops the copy.
   Outcome o = ToGuest(src_, "/first", FILEXFER_QUIET);
   EXPECT_FALSE(o.success);
   EXPECT_EQ(o.status, FILEXFER_E_NOT_SUPPORTED);

   // A fresh destination, since the stopped copy may have left files under /first and the guest
   // refuses to open a file that exists.
   o = ToGuest(src_, "/copy", FILEXFER_QUIET | FILEXFER_SKIP_LINKS);
   EXPECT_TRUE(o.success);
   EXPECT_EQ(o.status, 0);
   EXPECT_TRUE(SameTree(src_, guest_ + "/copy"));
   EXPECT_FALSE(Exists(guest_ + "/copy/link"));
   struct stat st;
   ASSERT_EQ(stat((guest_ + "/copy/sub/inner/leaf").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0640u);
   for (uint32_t size : server_->writeSizes) {
      EXPECT_LE(size, (uint32_t)FILEXFER_LARGE_DATA);
   }

   // Back to the host, with a link made in the guest's copy.
   ASSERT_EQ(symlink("one", (guest_ + "/copy/link").c_str()), 0);
   std::string back = root_.path("back");
   o = ToHost(back, "/copy", FILEXFER_QUIET);
   EXPECT_EQ(o.status, FILEXFER_E_NOT_SUPPORTED);
   // Leftovers of the stopped copy would count as existing items, and a quiet transfer without an
   // overwrite bit ends on those.
   RunCommand("rm -rf '" + back + "'");
   o = ToHost(back, "/copy", FILEXFER_QUIET | FILEXFER_SKIP_LINKS);
   EXPECT_TRUE(o.success);
   EXPECT_TRUE(SameTree(src_, back));
   EXPECT_FALSE(Exists(back + "/link"));
   ASSERT_EQ(stat((back + "/sub/inner/leaf").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0640u);
   ASSERT_EQ(stat((back + "/sub").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0750u);

   // A single file, and a list into a directory.
   o = ToHost(root_.path("single"), "/copy/big", FILEXFER_QUIET);
   EXPECT_TRUE(o.success);
   EXPECT_EQ(ReadFile(root_.path("single")), ReadFile(src_ + "/big"));
   // Built from pieces because a single literal would be cut at its embedded NUL. Each listed item
   // arrives under the last part of its guest path, here "one" and "sub".
   std::string names = std::string("/copy/one") + '\0' + "/copy/sub";
   o = ToHostList(root_.path("listed"), names, FILEXFER_QUIET);
   EXPECT_TRUE(o.success);
   EXPECT_EQ(ReadFile(root_.path("listed/one")), ReadFile(src_ + "/one"));
   EXPECT_TRUE(SameTree(src_ + "/sub", root_.path("listed/sub")));
}

TEST_F(FileXferTest, AnOlderGuestGetsTheOlderOperations)
{
   MakeTree();
   StartServer({"--refuse=15,16,17,25,26"});
   Outcome o = ToGuest(src_, "/copy", FILEXFER_QUIET | FILEXFER_SKIP_LINKS);
   EXPECT_TRUE(o.success);
   EXPECT_TRUE(SameTree(src_, guest_ + "/copy"));
   // One refused newer write, then 4096-byte writes only.
   size_t newer = 0;
   for (size_t i = 0; i < server_->ops.size(); i++) {
      newer += server_->ops[i] == FXOP_WRITE_V3;
   }
   // One refusal for the whole tree shows that the fallback lasts across files and is not tried
   // again for each of them.
   EXPECT_EQ(newer, 1u);
   // The file big alone takes 257 writes of at most 4096 bytes, so more than 256 proves that the
   // small ones were really used. Index 0 is left out below because the refused newer write comes
   // first.
   ASSERT_GT(server_->writeSizes.size(), 256u);
   for (size_t i = 1; i < server_->writeSizes.size(); i++) {
      EXPECT_LE(server_->writeSizes[i], (uint32_t)FILEXFER_SMALL_DATA);
   }
   std::string back = root_.path("back");
   o = ToHost(back, "/copy", FILEXFER_QUIET | FILEXFER_SKIP_LINKS);
   EXPECT_TRUE(o.success);
   EXPECT_TRUE(SameTree(src_, back));
}

TEST_F(FileXferTest, ExistingHostItemsFollowTheOverwriteRule)
{
   mkdir((guest_ + "/t").c_str(), 0755);
   // Guest files have 10 bytes and the host's files of the same name 3, so the size alone tells
   // which one is there after the copy.
   WriteFile(guest_ + "/t/a", 10, 'g');
   WriteFile(guest_ + "/t/b", 10, 'g');
   mkdir((guest_ + "/t/d").c_str(), 0755);
   WriteFile(guest_ + "/t/d/inside", 5, 'g');
   StartServer();
   // One row per way to decide: by option, or by the answer to the question. Answer 7 matches no
   // choice and has to end the copy just as 3 does. The option that skips existing items skips the
   // whole tree, as t itself is already there, so d/inside is not copied either.
   struct Case {
      uint32_t options;
      int answer;
      int status;
      bool aReplaced, bReplaced, insideCopied;
      int questions;
   } cases[] = {
      {FILEXFER_OVERWRITE, 0, 0, true, true, true, 0},
      {FILEXFER_SKIP_EXISTING, 0, 0, false, false, false, 0},
      {0, 0, 0, true, true, true, 4},   // asked for t, a, b and d
      {0, 1, 0, true, true, true, 1},   // overwrite all: asked once
      {0, 2, 0, false, false, false, 1}, // skipping t skips its whole tree
      {0, 3, FILEXFER_E_EXISTS, false, false, false, 1},
      {0, 7, FILEXFER_E_EXISTS, false, false, false, 1},
      {FILEXFER_QUIET, 0, FILEXFER_E_EXISTS, false, false, false, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "options " << c.options << " answer " << c.answer);
      std::string dest = root_.path("dest");
      // Built anew for every row, because a row that replaces files would change the starting
      // point of the next one.
      RunCommand("rm -rf '" + dest + "'");
      mkdir(dest.c_str(), 0755);
      WriteFile(dest + "/a", 3, 'h');
      WriteFile(dest + "/b", 3, 'h');
      mkdir((dest + "/d").c_str(), 0755);
      gAnswer = c.answer;
      gQuestions = 0;
      Outcome o = ToHost(dest, "/t", c.options);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.success, c.status == 0);
      EXPECT_EQ(ReadFile(dest + "/a").size() == 10, c.aReplaced);
      EXPECT_EQ(ReadFile(dest + "/b").size() == 10, c.bReplaced);
      EXPECT_EQ(Exists(dest + "/d/inside"), c.insideCopied);
      EXPECT_EQ(gQuestions, c.questions);
   }
}

TEST_F(FileXferTest, AFailedCopyRemovesExactlyWhatItCreated)
{
   MakeTree();
   RunCommand("cp -r '" + src_ + "' '" + guest_ + "/copy'");
   // This copy is run without the skip bit, so a link would end it with another status than the
   // failed read that is wanted here.
   unlink((guest_ + "/copy/link").c_str());
   // big, chunk and one make 1,048,583 + 61,440 + 1 = 1,110,024 bytes, and the 4,096 of page bring
   // that to 1,114,120. The limit is thus reached with the last byte of page, before that file is
   // finished.
   StartServer({"--fail-read-after=1114120"});  // within page, after big, chunk and one
   std::string dest = root_.path("dest");
   mkdir(dest.c_str(), 0755);
   WriteFile(dest + "/keep", 4, 'k');
   mkdir((dest + "/copy").c_str(), 0755);  // there before: kept
   WriteFile(dest + "/copy/one", 9, 'k');  // overwritten, not created: kept
   Outcome o = ToHostList(dest, "/copy", FILEXFER_QUIET | FILEXFER_OVERWRITE |
                                            FILEXFER_ROLLBACK_ALL);
   EXPECT_FALSE(o.success);
   EXPECT_EQ(o.status, 10);
   std::vector<std::string> left;
   char **names = nullptr;
   int n = File_ListDir((dest + "/copy").c_str(), &names);
   for (int i = 0; i < n; i++) {
      left.push_back(names[i]);
      free(names[i]);
   }
   free(names);
   // Roll-back has removed big, chunk, empty and page, which this transfer created. The file one
   // was there before, so it stays although it was overwritten.
   EXPECT_EQ(left, std::vector<std::string>{"one"});
   EXPECT_TRUE(Exists(dest + "/keep"));
}

TEST_F(FileXferTest, HostileGuestNamesWriteNothingOutsideTheDestination)
{
   mkdir((guest_ + "/t").c_str(), 0755);
   WriteFile(guest_ + "/t/ok", 3);
   // Each row adds one entry to the guest's listing. The names try to climb out, to bring a
   // separator of either system or to hide a NUL; the last row has a harmless name but a kind that
   // does not exist.
   struct Case {
      std::string name;
      uint32_t kind;
      int status;
   } cases[] = {
      {"..", 0, 0},  // every listing has it: skipped
      {"../x", 0, FILEXFER_E_NAME},
      {"a/b", 0, FILEXFER_E_NAME},
      {"a\\b", 0, FILEXFER_E_NAME},
      {std::string("x\0y", 3), 0, FILEXFER_E_NAME},
      {"odd", 5, FILEXFER_E_PROTOCOL},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(FileServerLink::Hex(c.name));
      // The name travels in hex because a command line argument cannot carry the NUL that one of
      // the names contains.
      StartServer({"--extra-name=" + FileServerLink::Hex(c.name),
                   "--extra-kind=" + std::to_string(c.kind)});
      std::string base = root_.path("case");
      RunCommand("rm -rf '" + base + "'");
      mkdir(base.c_str(), 0755);
      std::string dest = base + "/dest";
      Outcome o = ToHost(dest, "/t", FILEXFER_QUIET);
      EXPECT_EQ(o.status, c.status);
      char **names = nullptr;
      int n = File_ListDir(base.c_str(), &names);
      // dest has a parent of its own, so a file made through "../x" would be seen here as a second
      // entry. After a refused name not even dest may be there.
      EXPECT_EQ(n, c.status == 0 ? 1 : 0);  // dest itself at most
      for (int i = 0; i < n; i++) {
         EXPECT_STREQ(names[i], "dest");
         free(names[i]);
      }
      free(names);
      EXPECT_FALSE(Exists(root_.path("x")));
      EXPECT_FALSE(Exists(dest + "/a"));
   }
}

TEST_F(FileXferTest, GuestAttributesNeverSetSpecialBits)
{
   mkdir((guest_ + "/t").c_str(), 0755);
   WriteFile(guest_ + "/t/f", 3);
   chmod((guest_ + "/t/f").c_str(), 0755);
   mkdir((guest_ + "/t/d").c_str(), 0555);
   StartServer({"--special"});
   std::string dest = root_.path("dest");
   Outcome o = ToHost(dest, "/t", FILEXFER_QUIET);
   EXPECT_TRUE(o.success);
   // The empty string stands for the destination directory itself, which gets guest attributes
   // too.
   for (const char *p : {"", "/f", "/d"}) {
      struct stat st;
      ASSERT_EQ(stat((dest + p).c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 07000, 0u) << p;
   }
   struct stat st;
   ASSERT_EQ(stat((dest + "/f").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0755u);
   ASSERT_EQ(stat((dest + "/d").c_str(), &st), 0);
   // The guest's 0555 becomes 0755: the owner's write bit is added, since without it nothing could
   // be created in or removed from the directory.
   EXPECT_EQ(st.st_mode & 0777, 0755u);  // the owner keeps writing
   chmod((guest_ + "/t/d").c_str(), 0755);
}

/* --- reply checks, with a send hook the test answers itself --- */

struct Sent {
   std::string packet;
   GuestCmdDeferredFn done = nullptr;
   void *data = nullptr;
   uint64_t timeout = 0;
};
std::vector<Sent> gSent;

GuestCmdMsg *
Capture(const void *packet, size_t length, GuestCmdStatus *, GuestCmdDeferredFn done, void *data,
        uint64_t timeoutUs)
{
   gSent.push_back(Sent{std::string((const char *)packet, length), done, data, timeoutUs});
   // There is no message behind this pointer. It only has to be non-null, to say that the request
   // was accepted, and must not be dereferenced.
   return reinterpret_cast<GuestCmdMsg *>(1);
}

std::string
Reply(uint32_t status, const std::string &rest = "")
{
   // The length is given because the text starts with NUL bytes. The status follows with its low
   // byte first, so 9 becomes 09 00 00 00, and the shortest reply has 8 bytes.
   std::string r("\x00\x00\x00\x80", 4);
   for (int i = 0; i < 4; i++) {
      r.push_back((char)(status >> (8 * i)));
   }
   return r + rest;
}

void
Answer(const std::string &reply)
{
   // A copy and not a reference: done may send the next request, which appends to gSent and can
   // move its elements while the call is still running.
   Sent s = gSent.back();
   s.done(true, s.data, reply.data(), reply.size());
}

TEST(FileXferReply, ShortOrForeignRepliesEndTheTransfer)
{
   // The first two rows spoil the reply's head, one byte short and one wrong byte, and the last
   // has the command itself fail; all three report status 0. The rows between have a good head, so
   // there the guest's status or the missing attributes decide.
   struct Case {
      std::string reply;
      bool success;
      int status;
   } cases[] = {
      {std::string("\x00\x00\x00\x80\x00\x00\x00", 7), true, 0},
      {std::string("\x01\x00\x00\x80\x00\x00\x00\x00", 8), true, 0},
      {Reply(0, "abc"), true, FILEXFER_E_PROTOCOL},  // attributes too short
      {Reply(FILEXFER_E_NOT_FOUND), true, FILEXFER_E_NOT_FOUND},
      {"", false, 0},
   };
   for (const Case &c : cases) {
      gSent.clear();
      Outcome o;
      GuestCmdStatus st{"x", 0, 0};
      FileXfer_GuestToHost("/nonexistent/dest", "/a", Capture, &st, RecordOutcome, &o, nullptr,
                           FILEXFER_QUIET);
      ASSERT_EQ(gSent.size(), 1u);
      // The hook's timeout is in microseconds, so this is 8 seconds.
      EXPECT_EQ(gSent[0].timeout, 8000000u);
      EXPECT_EQ((uint8_t)gSent[0].packet[4], FXOP_GET_ATTR_V2);
      Sent s = gSent.back();
      s.done(c.success, s.data, c.reply.data(), c.reply.size());
      EXPECT_EQ(o.calls, 1);
      EXPECT_EQ(o.status, c.status);
   }
}

TEST(FileXferReply, ANameFieldPastTheReplyIsAProtocolError)
{
   TempRoot root;
   gSent.clear();
   Outcome o;
   GuestCmdStatus st{"x", 0, 0};
   FileXfer_GuestToHost(root.path("d").c_str(), "/a", Capture, &st, RecordOutcome, &o, nullptr,
                        FILEXFER_QUIET);
   std::string attrs(104, '\0');
   attrs[0] = 1;   // valid
   attrs[8] = 1;   // a directory
   // The transfer is led by hand to the step under test: attributes that say directory, then a
   // search handle, then the entry with the bad name.
   Answer(Reply(0, attrs + std::string("\x00\x00\x00\x00\x00", 5)));
   ASSERT_EQ((uint8_t)gSent.back().packet[4], FXOP_SEARCH_OPEN);
   Answer(Reply(0, std::string("\x05\x00\x00\x00", 4)));
   ASSERT_EQ((uint8_t)gSent.back().packet[4], FXOP_SEARCH_READ_V2);
   // The name claims 200 bytes; the reply holds 5.
   Answer(Reply(0, attrs + std::string("\xC8\x00\x00\x00" "abcd\x00", 9)));
   EXPECT_EQ(o.calls, 1);
   EXPECT_EQ(o.status, FILEXFER_E_PROTOCOL);
   EXPECT_FALSE(Exists(root.path("d")));
}

TEST(FileXferReply, AGuestNameTooLongForAnOpenEndsWith9)
{
   TempRoot root;
   WriteFile(root.path("f"), 3);
   // The last length that fits an open request and the first that does not. The leading slash is
   // not counted, since it is not part of the guest name.
   for (size_t length : {6121u, 6122u}) {
      gSent.clear();
      Outcome o;
      GuestCmdStatus st{"x", 0, 0};
      std::string guest = "/" + std::string(length, 'n');
      FileXfer_HostToGuest(root.path("f").c_str(), guest.c_str(), Capture, &st, RecordOutcome,
                           &o, nullptr, FILEXFER_QUIET);
      if (length == 6121) {
         ASSERT_EQ(gSent.size(), 1u);
         EXPECT_EQ((uint8_t)gSent[0].packet[4], FXOP_OPEN);
         // An error reply ends the transfer that was started, so its one completion can be checked
         // for this length too.
         Answer(Reply(FILEXFER_E_EXISTS, std::string(4, '\0')));
         EXPECT_EQ(o.status, FILEXFER_E_EXISTS);
      } else {
         EXPECT_TRUE(gSent.empty());
         EXPECT_EQ(o.status, FILEXFER_E_NAME);
      }
      EXPECT_EQ(o.calls, 1);
   }
}

TEST(FileXferNames, GuestPathsInProtocolForm)
{
   // Empty parts vanish, and the root is the empty name. A Windows path needs a drive or a server
   // with a share; the two leading backslashes stay in the first part, and a share with nothing
   // below it is refused.
   struct Case {
      const char *path;
      bool windows;
      bool ok;
      std::string name;
   } cases[] = {
      {"/", false, true, ""},
      {"/a/b//c/", false, true, std::string("a\0b\0c", 5)},
      {"a/b", false, false, ""},
      {"C:\\dir\\file", true, true, std::string("C:\0dir\0file", 11)},
      {"\\\\srv\\share\\x", true, true, std::string("\\\\srv\0share\0x", 13)},
      {"\\\\srv\\share", true, false, ""},
      {"\\\\\\share\\x", true, false, ""},
      {"dir\\file", true, false, ""},
      {"/x", true, false, ""},
   };
   for (const Case &c : cases) {
      std::string name;
      EXPECT_EQ(FileXfer_GuestNameFromPath(c.path, c.windows, &name), c.ok) << c.path;
      if (c.ok) {
         EXPECT_EQ(name, c.name) << c.path;
      }
   }
   // The first row's name serves as scratch space for the result; the loop is over, so changing it
   // affects no row.
   EXPECT_FALSE(FileXfer_GuestNameFromPath(("/" + std::string(6200, 'a')).c_str(), false,
                                           &cases[0].name));
}

// The expected statuses are written as plain numbers, so a changed constant shows up here. Several
// errors share one status: EIO and ENOSPC both give 10.
TEST(FileXferNames, HostErrorsAsStatuses)
{
   struct Case {
      int error;
      int status;
   } cases[] = {{ENOENT, 1}, {EEXIST, 4}, {EACCES, 8}, {EPERM, 8}, {ENOTDIR, 8},
                {EISDIR, 8}, {ENAMETOOLONG, 9}, {EIO, 10}, {ENOSPC, 10}};
   for (const Case &c : cases) {
      EXPECT_EQ(FileXfer_StatusOfErrno(c.error), c.status) << c.error;
   }
}

TEST(GuestOpsList, ItemsAndTheListsThatAreRefused)
{
   std::string two = GuestOpsTest_ItemList({{"/h/a", "a"}, {"/h/b", "sub/b"}});
   std::vector<GuestOpsItem> items;
   ASSERT_TRUE(GuestOps_DecodeList((const uint8_t *)two.data(), two.size(), 2, &items));
   ASSERT_EQ(items.size(), 2u);
   EXPECT_EQ(items[0].hostPath, "/h/a");
   EXPECT_EQ(items[0].guestName, "a");
   EXPECT_EQ(items[1].hostPath, "/h/b");
   EXPECT_EQ(items[1].guestName, "sub/b");
   /* Fewer items than records: the rest is text the items do not point at. */
   ASSERT_TRUE(GuestOps_DecodeList((const uint8_t *)two.data(), two.size(), 1, &items));
   EXPECT_EQ(items.size(), 1u);

   std::string intoRecords = two;
   // Bytes 0 and 4 are the low bytes of the first record's two offsets. 4 points back into the
   // records, and FF makes an offset of at least 255, more than this short list holds.
   intoRecords[0] = 4;                                    /* the host path inside the records */
   std::string pastEnd = two;
   pastEnd[4] = (char)0xFF;                               /* the guest name past the list */
   std::string noNul = two.substr(0, two.size() - 1);     /* the last text unterminated */
   std::string empty = GuestOpsTest_ItemList({{"/h/a", ""}});
   struct Case {
      const char *what;
      std::string list;
      uint32_t count;
   } cases[] = {
      {"more items than records", two, 3},
      {"flags", GuestOpsTest_ItemList({{"/h/a", "a"}}, 1), 1},
      {"offset into the records", intoRecords, 2},
      {"offset past the list", pastEnd, 2},
      {"no terminator", noNul, 2},
      {"an empty name", empty, 1},
   };
   for (const Case &c : cases) {
      // Starts with one item in the vector, so that finding it empty proves a refused list clears
      // what was there before.
      items.assign(1, GuestOpsItem{});
      EXPECT_FALSE(GuestOps_DecodeList((const uint8_t *)c.list.data(), c.list.size(), c.count,
                                       &items))
         << c.what;
      EXPECT_TRUE(items.empty()) << c.what;
   }
}

/* A failed step of the guest starts the items' transfer again, as often as allowed. */
TEST(FileXferItems, AFailedGuestStepIsTriedAgainUpToTheRetries)
{
   TempRoot root;
   WriteFile(root.path("f"), 3);
   GuestOpsItem item{root.path("f"), "f", 0};
   // The attempts are the first try plus the retries: 3 retries make 4. A status other than the
   // failed one ends at once, however many are left.
   struct Case {
      uint32_t status;
      uint32_t retries;
      size_t attempts;
   } cases[] = {
      {FILEXFER_E_FAILED, 0, 1},
      {FILEXFER_E_FAILED, 3, 4},
      {FILEXFER_E_NOT_FOUND, 3, 1},   /* not a failed step: no second try */
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.status * 100 + c.retries);
      gSent.clear();
      Outcome o;
      GuestCmdStatus st{"x", 0, 0};
      FileXfer_SendItems(&item, 1, "/in", c.retries, Capture, &st, RecordOutcome, &o, nullptr,
                         FILEXFER_QUIET);
      // Each answer makes the transfer send its next open from within the call, so request n is
      // already there when round n starts. The caller must hear nothing until the last attempt has
      // failed.
      for (size_t n = 1; n <= c.attempts; n++) {
         ASSERT_EQ(gSent.size(), n);
         EXPECT_EQ((uint8_t)gSent.back().packet[4], FXOP_OPEN);
         EXPECT_EQ(o.calls, 0);
         Answer(Reply(c.status, std::string(4, '\0')));
      }
      EXPECT_EQ(gSent.size(), c.attempts);
      EXPECT_EQ(o.calls, 1);
      EXPECT_FALSE(o.success);
      EXPECT_EQ(o.status, (int)c.status);
   }
   /* No item at all. */
   gSent.clear();
   // With nothing to send, the completion comes before the call returns: no request goes out, and
   // the retries do not matter.
   Outcome none;
   GuestCmdStatus st{"x", 0, 0};
   FileXfer_SendItems(nullptr, 0, "/in", 3, Capture, &st, RecordOutcome, &none, nullptr,
                      FILEXFER_QUIET);
   EXPECT_TRUE(gSent.empty());
   EXPECT_EQ(none.calls, 1);
   EXPECT_EQ(none.status, FILEXFER_E_NAME);
}

}  // namespace
