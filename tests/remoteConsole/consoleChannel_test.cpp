/*
 * consoleChannel_test.cpp --
 *
 *    Mode 1 between real processes: consoleHost starts remote-console
 *    -P 1 with a socket to channelPeer. The peer sees the handshake, 198
 *    with 1, 190 at the first tick and 191 with growing sequence numbers;
 *    without acknowledgements the console stops at 15 outstanding
 *    requests and sends the next one after an acknowledgement; the peer's
 *    screen mode and pixels reach the console's screenshot file; the peer
 *    closing ends the console with status 0.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "childProcess.h"
#include "testsupport/pngRead.h"
#include "testsupport/tempRoot.h"
#include "testsupport/waitUntil.h"

namespace {

/* The arguments of a peer's "RECV" line. */
std::vector<long long>
Numbers(const std::string &line)
{
   std::vector<long long> out;
   size_t at = line.find(' ', 5);
   while (at != std::string::npos) {
      out.push_back(strtoll(line.c_str() + at + 1, nullptr, 10));
      at = line.find(' ', at + 1);
   }
   return out;
}

class ChannelConsole {
public:
   explicit ChannelConsole(const TempRoot &root, const std::vector<std::string> &peerArgs = {})
      : log_(root.path("rc.log")), shot_(root.path("screen.png")), socket_(root.path("peer.sock")),
        peer_([&] {
           std::vector<std::string> a = {CHANNEL_PEER, socket_};
           a.insert(a.end(), peerArgs.begin(), peerArgs.end());
           return a;
        }())
   {
      EXPECT_FALSE(peer_.WaitForLine("LISTENING").empty());
      host_ = std::make_unique<ChildProcess>(std::vector<std::string>{
         CONSOLE_HOST, REMOTE_CONSOLE, "unix:" + socket_, "--mode", "1", "--log", log_, "--",
         "-s", "remoteConsole.screenshot.path=" + shot_, "-s",
         "remoteConsole.screenshot.interval=1"});
   }
   ~ChannelConsole()
   {
      host_->Stop();
      peer_.Stop();
   }

   ChildProcess &Peer() { return peer_; }
   ChildProcess &Host() { return *host_; }
   std::string Log() const { return TestSupport_ReadFile(log_); }
   const std::string &Shot() const { return shot_; }

private:
   std::string log_;
   std::string shot_;
   std::string socket_;
   ChildProcess peer_;
   std::unique_ptr<ChildProcess> host_;
};

TEST(ConsoleChannelTest, HandshakeRequestsCapAndThePeersPixelsOnScreen)
{
   TempRoot root;
   ChannelConsole console(root);
   ChildProcess &peer = console.Peer();
   ASSERT_EQ(peer.WaitForLine("HELLO"), "HELLO 7") << console.Log();
   EXPECT_EQ(peer.WaitForLine("RECV"), "RECV 198 1");
   EXPECT_EQ(peer.WaitForLine("RECV"), "RECV 190");
   /* 191 with the sequence numbers 0, 1, 2 ... and a time stamp. */
   for (int i = 0; i < 15; i++) {
      std::string line = peer.WaitForLine("RECV");
      ASSERT_EQ(line.rfind("RECV 191 ", 0), 0u) << line;
      std::vector<long long> args = Numbers(line);
      ASSERT_EQ(args.size(), 2u) << line;
      EXPECT_EQ(args[0], i);
   }
   /* Fifteen are outstanding: the console says it waits, and no sixteenth came. */
   ASSERT_TRUE(TestSupport_WaitUntil([&] {
      return console.Log().find("15 update requests outstanding") != std::string::npos;
   })) << console.Log();
   peer.Write("count 191\n");
   EXPECT_EQ(peer.WaitForLine("COUNT"), "COUNT 191 15");
   peer.Write("ack\n");
   EXPECT_EQ(peer.WaitForLine("ACKED"), "ACKED 14");
   std::string next = peer.WaitForLine("RECV");
   ASSERT_EQ(next.rfind("RECV 191 15 ", 0), 0u) << next;
   peer.Write("autoack on\n");

   /* A 32 x 16 true-colour screen, its left half red and its right half blue. */
   peer.Write("send 200 iiiiiiiiii 0 0 0 0 2 2 0 32 32 16\n");
   peer.Write("send 201 iiiiyi 0 0 16 16 256*0000ff00 256\n");
   peer.Write("send 201 iiiiyi 16 0 16 16 256*ff000000 256\n");
   EXPECT_EQ(peer.WaitForLine("SENT 201"), "SENT 201");
   PngPixels png;
   ASSERT_TRUE(TestSupport_WaitUntil([&] {
      return PngPixels_Parse(TestSupport_ReadFile(console.Shot()), &png) && png.width == 32 &&
             png.height == 16 && png.pixels[0] == 0xFF0000u && png.pixels[16] == 0x0000FFu;
   })) << console.Log();
   for (uint32_t y = 0; y < 16; y++) {
      for (uint32_t x = 0; x < 32; x++) {
         ASSERT_EQ(png.pixels[y * 32 + x], x < 16 ? 0xFF0000u : 0x0000FFu) << x << "," << y;
      }
   }

   peer.Write("close\n");
   EXPECT_EQ(console.Host().WaitForLine("EXIT"), "EXIT 0") << console.Log();
}

TEST(ConsoleChannelTest, AnOlderPeerGetsTheConsolesAnswersAndAnotherProtocolIsRefused)
{
   {
      TempRoot root;
      ChannelConsole console(root, {"--version", "6"});
      ASSERT_EQ(console.Peer().WaitForLine("HELLO"), "HELLO 7");
      EXPECT_EQ(console.Peer().WaitForLine("RECV"), "RECV 198 1");
      /* 163 ends the console with status 0. */
      console.Peer().Write("send 163 -\n");
      EXPECT_EQ(console.Host().WaitForLine("EXIT"), "EXIT 0") << console.Log();
   }
   {
      TempRoot root;
      ChannelConsole console(root, {"--protocol", "other"});
      EXPECT_EQ(console.Peer().WaitForLine("FAILED"), "FAILED handshake the peer speaks another protocol");
      /* The console's handshake fails too: a panic, status 1. */
      EXPECT_EQ(console.Host().WaitForLine("EXIT"), "EXIT 1") << console.Log();
      EXPECT_NE(console.Log().find("the handshake failed"), std::string::npos) << console.Log();
   }
}

}  // namespace
