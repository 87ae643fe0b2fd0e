/*
 * consoleViewer_test.cpp --
 *
 *    The console's remote viewers as real processes meet them: Xvnc,
 *    consoleHost with remote-console in RFB mode and a viewer socket, and
 *    rfbViewer on libvncclient. The viewer's framebuffer equals the root
 *    window as xwd reads it in 32-, 16- and 8-bit formats (the console's
 *    converter making the viewer's depth) and follows a change of the
 *    root; hostile viewers are ended with their status while another
 *    viewer and the console go on; a peer of another user is refused
 *    before it is sent anything; a viewer's key and pointer reach an
 *    upstream server the test plays as vendor key and pointer messages;
 *    with a movie path the console leaves a finished movie file.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "testsupport/tempRoot.h"
#include "testsupport/unixConnect.h"
#include "testsupport/waitUntil.h"
#include "xvncServer.h"
#include "xwdImage.h"

namespace {

std::string
ShortDir()
{
   char pattern[] = "/tmp/rcv-XXXXXX";
   return mkdtemp(pattern) != nullptr ? pattern : "/tmp";
}

/* Reads exactly n bytes within 30 s; false when the peer closed or time ran out. */
bool
ReadFull(int fd, void *buffer, size_t n)
{
   uint8_t *p = static_cast<uint8_t *>(buffer);
   while (n > 0) {
      pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0) {
         return false;
      }
      ssize_t got = read(fd, p, n);
      if (got <= 0) {
         return false;
      }
      p += got;
      n -= (size_t)got;
   }
   return true;
}

/* Reads until the peer closes (true) or 30 s pass (false). */
bool
ReadsToEnd(int fd)
{
   uint8_t buf[65536];
   for (;;) {
      pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0) {
         return false;
      }
      ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) {
         return true;
      }
   }
}

void
WriteAll(int fd, const std::vector<uint8_t> &bytes)
{
   size_t at = 0;
   while (at < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
         return;
      }
      at += (size_t)n;
   }
}

/* The viewer side of the opening handshake (3.8, None); true at the server's init. */
bool
ViewerHandshake(int fd)
{
   char version[12];
   if (!ReadFull(fd, version, 12) || memcmp(version, "RFB 003.008\n", 12) != 0) {
      return false;
   }
   WriteAll(fd, std::vector<uint8_t>(version, version + 12));
   uint8_t types[2];
   if (!ReadFull(fd, types, 2) || types[0] != 1 || types[1] != 1) {
      return false;
   }
   WriteAll(fd, {1});
   uint8_t result[4];
   if (!ReadFull(fd, result, 4)) {
      return false;
   }
   WriteAll(fd, {1});
   uint8_t init[24];
   if (!ReadFull(fd, init, 24)) {
      return false;
   }
   uint32_t n = (uint32_t)init[20] << 24 | init[21] << 16 | init[22] << 8 | init[23];
   std::vector<char> name(n);
   return ReadFull(fd, name.data(), n) && std::string(name.begin(), name.end()) == "remote-console";
}

/* The viewer's dump in 0x00RRGGBB, each channel widened from the viewer's format. */
bool
ReadDump(const std::string &path, int format, XwdImage *out)
{
   std::string d = TestSupport_ReadFile(path);
   size_t nl = d.find('\n');
   int w = 0, h = 0, bpp = 0;
   if (nl == std::string::npos || sscanf(d.c_str(), "%d %d %d", &w, &h, &bpp) != 3 ||
       d.size() != nl + 1 + (size_t)w * h * bpp) {
      return false;
   }
   const uint8_t *p = reinterpret_cast<const uint8_t *>(d.data() + nl + 1);
   out->width = w;
   out->height = h;
   out->pixels.resize((size_t)w * h);
   for (size_t i = 0; i < out->pixels.size(); i++) {
      uint32_t v = 0;
      for (int b = 0; b < bpp; b++) {
         v |= (uint32_t)p[i * bpp + b] << (8 * b);
      }
      auto widen = [&](int shift, uint32_t max) { return ((v >> shift) & max) * 255 / max; };
      if (format == 16) {
         out->pixels[i] = widen(11, 31) << 16 | widen(5, 63) << 8 | widen(0, 31);
      } else if (format == 8) {
         out->pixels[i] = widen(0, 7) << 16 | widen(3, 7) << 8 | widen(6, 3);
      } else {
         out->pixels[i] = v & 0xFFFFFF;
      }
   }
   return true;
}

class Console {
public:
   Console(const TempRoot &root, const std::string &server, const std::string &socket,
           const std::vector<std::string> &more = {})
      : log_(root.path("rc.log")), host_([&] {
           std::vector<std::string> args = {CONSOLE_HOST, REMOTE_CONSOLE, server, "--log", log_,
                                            "--", "-s", "remoteConsole.viewer.socket=" + socket};
           for (const std::string &m : more) {
              args.push_back("-s");
              args.push_back(m);
           }
           return args;
        }())
   {
   }
   int Stop() { return host_.Stop(); }
   ~Console() { host_.Stop(); }
   bool Connected() { return !host_.WaitForLine("FLAG connected true").empty(); }
   std::string Log() const { return TestSupport_ReadFile(log_); }

private:
   std::string log_;
   ChildProcess host_;
};

class Viewer {
public:
   Viewer(const std::string &socket, int format, const std::string &encodings)
      : format_(format), child_({RFB_VIEWER, socket, std::to_string(format), encodings})
   {
   }
   bool Connected() { return !child_.WaitForLine("CONNECTED").empty(); }
   bool Shows(const TempRoot &root, const XwdImage &want)
   {
      std::string file = root.path("viewer.dump");
      if (!child_.Write("dump " + file + "\n") || child_.WaitForLine("DUMPED").empty()) {
         return false;
      }
      XwdImage got;
      return ReadDump(file, format_, &got) && got.width == want.width &&
             got.height == want.height && got.pixels == want.pixels;
   }
   bool Send(const std::string &command)
   {
      return child_.Write(command + "\n") && !child_.WaitForLine("SENT").empty();
   }
   ~Viewer() { child_.Write("quit\n"); child_.Stop(); }

private:
   int format_;
   ChildProcess child_;
};

class ConsoleViewerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      server_ = &XvncShared::Get(64, 48, 24);
      root_ = new TempRoot();
      socket_ = server_->Dir() + "/viewer.sock";
      /* Colours every format holds exactly: each channel 0 or full. */
      server_->RunClient(std::string("xsetroot -bitmap ") + RC_TESTDATA +
                         "/pattern.xbm -fg '#ff0000' -bg '#00ffff'");
      console_ = new Console(*root_, server_->Spec(), socket_);
      up_ = server_->Up() && console_->Connected() &&
            TestSupport_WaitUntil([] { return access(socket_.c_str(), F_OK) == 0; });
   }
   static void TearDownTestSuite()
   {
      delete console_;
      delete root_;
   }
   void SetUp() override { ASSERT_TRUE(up_) << console_->Log(); }

   static XvncServer *server_;
   static TempRoot *root_;
   static Console *console_;
   static std::string socket_;
   static bool up_;
};

XvncServer *ConsoleViewerTest::server_;
TempRoot *ConsoleViewerTest::root_;
Console *ConsoleViewerTest::console_;
std::string ConsoleViewerTest::socket_;
bool ConsoleViewerTest::up_;

TEST_F(ConsoleViewerTest, TheViewersFramebufferIsTheRootInEachFormatAndFollowsIt)
{
   struct Case {
      int format;
      const char *encodings;
   };
   const Case cases[] = {{32, "zrle copyrect"}, {16, "hextile"}, {8, "raw"}, {32, "raw"}};
   ASSERT_EQ(server_->RunClient(std::string("xsetroot -bitmap ") + RC_TESTDATA +
                                "/pattern.xbm -fg '#ff0000' -bg '#00ffff'"),
             0);
   XwdImage first = XvncRootImage(*server_, *root_);
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.format) + " " + c.encodings);
      Viewer viewer(socket_, c.format, c.encodings);
      ASSERT_TRUE(viewer.Connected()) << console_->Log();
      EXPECT_TRUE(TestSupport_WaitUntil([&] { return viewer.Shows(*root_, first); }))
         << console_->Log();
   }
   Viewer viewer(socket_, 16, "zrle");
   ASSERT_TRUE(viewer.Connected());
   ASSERT_TRUE(TestSupport_WaitUntil([&] { return viewer.Shows(*root_, first); }))
      << console_->Log();
   ASSERT_EQ(server_->RunClient("xsetroot -solid '#ff00ff'"), 0);
   XwdImage second = XvncRootImage(*server_, *root_);
   ASSERT_NE(second.pixels, first.pixels);
   EXPECT_TRUE(TestSupport_WaitUntil([&] { return viewer.Shows(*root_, second); }))
      << console_->Log();
   ASSERT_EQ(server_->RunClient(std::string("xsetroot -bitmap ") + RC_TESTDATA +
                                "/pattern.xbm -fg '#ff0000' -bg '#00ffff'"),
             0);
}

std::vector<uint8_t>
Bytes(std::initializer_list<int> list)
{
   std::vector<uint8_t> v;
   for (int b : list) {
      v.push_back((uint8_t)b);
   }
   return v;
}

TEST_F(ConsoleViewerTest, HostileViewersEndWithTheirStatusWhileOthersGoOn)
{
   struct Case {
      const char *what;
      std::vector<uint8_t> bytes;
      const char *status;
   };
   std::vector<uint8_t> encodings = Bytes({2, 0, 0x04, 0x01});   /* 1,025 entries */
   encodings.resize(4 + 4 * 1025, 0);
   std::vector<uint8_t> cut = Bytes({6, 0, 0, 0, 0x00, 0x10, 0x00, 0x01});   /* 1 MiB + 1 */
   const Case cases[] = {
      {"colour map entries", Bytes({1, 0, 0, 0, 0, 0}), ": 190 "},
      {"type 7", Bytes({7}), ": 191 "},
      {"type 200", Bytes({200}), ": 191 "},
      {"1,025 encodings", encodings, ": 192 "},
      {"long cut text", cut, ": 193 "},
      {"request of width 0", Bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 10}), ": 197 "},
      {"vendor subtype 2", Bytes({127, 2, 0, 4}), ": 196 "},
   };
   Viewer witness(socket_, 32, "raw");
   ASSERT_TRUE(witness.Connected());
   XwdImage want = XvncRootImage(*server_, *root_);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      size_t before = 0;
      for (size_t at = console_->Log().find(c.status); at != std::string::npos;
           at = console_->Log().find(c.status, at + 1)) {
         before++;
      }
      int fd = TestSupport_ConnectUnix(socket_);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(ViewerHandshake(fd));
      WriteAll(fd, c.bytes);
      EXPECT_TRUE(ReadsToEnd(fd)) << console_->Log();
      close(fd);
      EXPECT_TRUE(TestSupport_WaitUntil([&] {
         size_t now = 0;
         std::string log = console_->Log();
         for (size_t at = log.find(c.status); at != std::string::npos;
              at = log.find(c.status, at + 1)) {
            now++;
         }
         return now > before;
      })) << console_->Log();
   }
   EXPECT_TRUE(TestSupport_WaitUntil([&] { return witness.Shows(*root_, want); }))
      << console_->Log();
}

/* Becomes uid 65534 keeping only the right to reach files (the socket's mode 0600). */
bool
BecomeOtherUser(void)
{
   if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setresgid(65534, 65534, 65534) != 0 ||
       setresuid(65534, 65534, 65534) != 0) {
      return false;
   }
   __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
   __user_cap_data_struct data[2] = {};
   data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
   return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(ConsoleViewerTest, APeerOfAnotherUserIsRefusedBeforeAnyByte)
{
   if (getuid() != 0) {
      GTEST_SKIP() << "another user's peer needs root to make";
   }
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   pid_t pid = fork();
   if (pid == 0) {
      close(fds[0]);
      char verdict = 'x';
      if (BecomeOtherUser()) {
         int fd = TestSupport_ConnectUnix(socket_);
         if (fd < 0) {
            verdict = 'c';
         } else {
            char b;
            pollfd pfd = {fd, POLLIN, 0};
            verdict = poll(&pfd, 1, 30000) > 0 && read(fd, &b, 1) == 0 ? 'r' : 'b';
         }
      }
      (void)!write(fds[1], &verdict, 1);
      _exit(0);
   }
   close(fds[1]);
   char verdict = 0;
   ASSERT_EQ(read(fds[0], &verdict, 1), 1);
   close(fds[0]);
   waitpid(pid, nullptr, 0);
   if (verdict == 'x') {
      GTEST_SKIP() << "no other user could be made here";
   }
   EXPECT_EQ(verdict, 'r') << "c: not connected, b: bytes or no end";
   EXPECT_TRUE(TestSupport_WaitUntil(
      [] { return console_->Log().find("a peer of another user refused") != std::string::npos; }));
}

/* An upstream RFB server the test plays: it records the console's vendor input messages. */
class Upstream {
public:
   Upstream()
   {
      dir_ = ShortDir();
      path_ = dir_ + "/up.sock";
      listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
      bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
      listen(listen_, 1);
      thread_ = std::thread([this] { Run(); });
   }
   ~Upstream()
   {
      stop_ = true;
      shutdown(listen_, SHUT_RDWR);
      if (conn_ >= 0) {
         shutdown(conn_, SHUT_RDWR);
      }
      thread_.join();
      close(listen_);
      unlink(path_.c_str());
      rmdir(dir_.c_str());
   }
   std::string Spec() const { return "unix:" + path_; }
   std::vector<std::vector<uint8_t>> Vendor()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return vendor_;
   }

private:
   void Run()
   {
      pollfd pfd = {listen_, POLLIN, 0};
      while (!stop_ && poll(&pfd, 1, 200) == 0) {
      }
      if (stop_) {
         return;
      }
      conn_ = accept(listen_, nullptr, nullptr);
      if (conn_ < 0) {
         return;
      }
      WriteAll(conn_, std::vector<uint8_t>({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0',
                                            '8', '\n'}));
      uint8_t b[64];
      if (!ReadFull(conn_, b, 12)) {
         return;
      }
      WriteAll(conn_, {1, 1});
      if (!ReadFull(conn_, b, 1)) {
         return;
      }
      WriteAll(conn_, {0, 0, 0, 0});
      if (!ReadFull(conn_, b, 1)) {
         return;
      }
      WriteAll(conn_, {0, 64, 0, 48, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0,
                       0, 0, 0, 2, 'u', 'p'});
      bool answered = false;
      while (!stop_ && ReadFull(conn_, b, 1)) {
         size_t rest = 0;
         switch (b[0]) {
         case 0: rest = 19; break;
         case 2: {
            if (!ReadFull(conn_, b + 1, 3)) {
               return;
            }
            std::vector<uint8_t> list(4 * (size_t)(b[2] << 8 | b[3]));
            if (!ReadFull(conn_, list.data(), list.size())) {
               return;
            }
            continue;
         }
         case 3: rest = 9; break;
         case 4: rest = 7; break;
         case 5: rest = 5; break;
         case 6: {
            if (!ReadFull(conn_, b + 1, 7)) {
               return;
            }
            std::vector<uint8_t> text((size_t)b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7]);
            if (!ReadFull(conn_, text.data(), text.size())) {
               return;
            }
            continue;
         }
         case 127: {
            if (!ReadFull(conn_, b + 1, 3)) {
               return;
            }
            size_t length = (size_t)(b[2] << 8 | b[3]);
            if (length < 4 || length > sizeof b || !ReadFull(conn_, b + 4, length - 4)) {
               return;
            }
            std::lock_guard<std::mutex> hold(lock_);
            vendor_.emplace_back(b, b + length);
            continue;
         }
         default: return;
         }
         if (!ReadFull(conn_, b + 1, rest)) {
            return;
         }
         if (b[0] == 3 && !answered) {
            /* One black frame, so the console's screen has the server's size. */
            std::vector<uint8_t> update = {0, 0, 0, 1, 0, 0, 0, 0, 0, 64, 0, 48, 0, 0, 0, 0};
            update.resize(update.size() + 64 * 48 * 4, 0);
            WriteAll(conn_, update);
            answered = true;
         }
      }
   }

   std::string dir_;
   std::string path_;
   int listen_ = -1;
   int conn_ = -1;
   std::atomic<bool> stop_{false};
   std::thread thread_;
   std::mutex lock_;
   std::vector<std::vector<uint8_t>> vendor_;
};

bool
HasMessage(const std::vector<std::vector<uint8_t>> &all, const std::vector<uint8_t> &want)
{
   for (const auto &m : all) {
      if (m.size() >= want.size() && std::equal(want.begin(), want.end(), m.begin())) {
         return true;
      }
   }
   return false;
}

TEST(ConsoleMovieTest, TheConsoleRecordsItsScreenIntoAFinishedMovieFile)
{
   XvncServer &server = XvncShared::Get(64, 48, 24);
   ASSERT_TRUE(server.Up());
   TempRoot root;
   std::string dir = ShortDir();
   std::string movie = root.path("screen.movie");
   {
      Console console(root, server.Spec(), dir + "/viewer.sock",
                      {"remoteConsole.movie.path=" + movie, "remoteConsole.movie.interval=50000",
                       "remoteConsole.movie.idleFrames=TRUE"});
      ASSERT_TRUE(console.Connected()) << console.Log();
      ASSERT_EQ(server.RunClient("xsetroot -solid '#20c040'"), 0);
      EXPECT_TRUE(TestSupport_WaitUntil([&] { return TestSupport_ReadFile(movie).size() > 200; }))
         << console.Log();
      console.Stop();
   }
   rmdir(dir.c_str());
   std::string file = TestSupport_ReadFile(movie);
   ASSERT_GE(file.size(), 32u);
   auto le32 = [&](size_t at) {
      return (uint32_t)(uint8_t)file[at] | (uint32_t)(uint8_t)file[at + 1] << 8 |
             (uint32_t)(uint8_t)file[at + 2] << 16 | (uint32_t)(uint8_t)file[at + 3] << 24;
   };
   /* The header, written at the end: the plain tag, version 1, the screen's size. */
   EXPECT_EQ(le32(0), 0x636E5150u);
   EXPECT_EQ(le32(4), 1u);
   EXPECT_EQ(le32(12), 50000u);
   EXPECT_GE(le32(24), 1u);
   EXPECT_EQ((size_t)le32(28) + 4 * le32(24), file.size());
   /* The first frame is a key frame. */
   EXPECT_EQ(le32(le32(le32(28))), 1u);
}

TEST(ConsoleViewerInputTest, AViewersKeyAndPointerReachTheUpstreamServer)
{
   Upstream upstream;
   TempRoot root;
   std::string dir = ShortDir();
   std::string sock = dir + "/viewer.sock";
   {
      Console console(root, upstream.Spec(), sock);
      ASSERT_TRUE(console.Connected()) << console.Log();
      ASSERT_TRUE(TestSupport_WaitUntil([&] { return access(sock.c_str(), F_OK) == 0; }))
         << console.Log();
      Viewer viewer(sock, 32, "raw");
      ASSERT_TRUE(viewer.Connected()) << console.Log();
      ASSERT_TRUE(viewer.Send("key 61 1"));
      ASSERT_TRUE(viewer.Send("key 61 0"));
      /* Vendor key messages: scan code 0x1E down, then up. */
      EXPECT_TRUE(TestSupport_WaitUntil([&] {
         auto v = upstream.Vendor();
         return HasMessage(v, {127, 0, 0, 8, 0, 0x1E, 1}) &&
                HasMessage(v, {127, 0, 0, 8, 0, 0x1E, 0});
      })) << console.Log();
      ASSERT_TRUE(viewer.Send("pointer 10 20 1"));
      /* A vendor pointer message at (10, 20) with the left button. */
      EXPECT_TRUE(TestSupport_WaitUntil([&] {
         for (const auto &m : upstream.Vendor()) {
            if (m.size() == 24 && m[1] == 1 && m[7] == 10 && m[11] == 20 && (m[23] & 1)) {
               return true;
            }
         }
         return false;
      })) << console.Log();
   }
   rmdir(dir.c_str());
}

}  // namespace
