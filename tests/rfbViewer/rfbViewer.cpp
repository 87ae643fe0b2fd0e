/*
 * rfbViewer.cpp --
 *
 *    A remote viewer for the tests, built on libvncclient: it connects to
 *    a Unix socket, asks for a pixel format (32: 8-8-8 at 16/8/0; 16:
 *    5-6-5 at 11/5/0; 8: 3-3-2 true colour at 0/3/6) and the encodings it
 *    is given, keeps requesting updates, and follows commands on
 *    standard input, one a line:
 *
 *       dump FILE      writes the framebuffer (after a line "W H BPP") -> "DUMPED <updates>"
 *       key SYM 0|1    a KeyEvent (SYM in hexadecimal)                 -> "SENT"
 *       pointer X Y M  a PointerEvent with button mask M               -> "SENT"
 *       quit
 *
 *    Standard output: "CONNECTED W H", "UPDATES <n>" after each finished
 *    update, the answers above, "CLOSED" when the server goes.
 *
 *    rfbConsoleViewer SOCKET FORMAT ENCODINGS
 */
#include <poll.h>
#include <rfb/rfbclient.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

/* The client library keeps allocations of its own past its clean-up; not this program's to find. */
extern "C" const char *
__asan_default_options(void)
{
   return "detect_leaks=0";
}

namespace {

int updates;

void
Finished(rfbClient *)
{
   updates++;
   printf("UPDATES %d\n", updates);
   fflush(stdout);
}

void
Quiet(const char *, ...)
{
}

void
SetFormat(rfbClient *c, int bits)
{
   rfbPixelFormat &f = c->format;
   f.bigEndian = 0;
   f.trueColour = 1;
   if (bits == 16) {
      f.bitsPerPixel = 16, f.depth = 16;
      f.redMax = 31, f.greenMax = 63, f.blueMax = 31;
      f.redShift = 11, f.greenShift = 5, f.blueShift = 0;
   } else if (bits == 8) {
      f.bitsPerPixel = 8, f.depth = 8;
      f.redMax = 7, f.greenMax = 7, f.blueMax = 3;
      f.redShift = 0, f.greenShift = 3, f.blueShift = 6;
   } else {
      f.bitsPerPixel = 32, f.depth = 24;
      f.redMax = f.greenMax = f.blueMax = 255;
      f.redShift = 16, f.greenShift = 8, f.blueShift = 0;
   }
}

bool
Command(rfbClient *c, const std::string &line)
{
   char word[32] = {}, arg[4096] = {};
   if (sscanf(line.c_str(), "%31s %4095s", word, arg) < 1) {
      return true;
   }
   std::string w = word;
   if (w == "quit") {
      return false;
   }
   if (w == "dump") {
      FILE *f = fopen(arg, "wb");
      if (f != nullptr) {
         int bpp = c->format.bitsPerPixel / 8;
         fprintf(f, "%d %d %d\n", c->width, c->height, bpp);
         fwrite(c->frameBuffer, (size_t)bpp, (size_t)c->width * c->height, f);
         fclose(f);
      }
      printf("DUMPED %d\n", updates);
   } else if (w == "key") {
      unsigned sym = 0;
      int down = 0;
      sscanf(line.c_str(), "%*s %x %d", &sym, &down);
      SendKeyEvent(c, sym, down ? TRUE : FALSE);
      printf("SENT\n");
   } else if (w == "pointer") {
      int x = 0, y = 0, mask = 0;
      sscanf(line.c_str(), "%*s %d %d %d", &x, &y, &mask);
      SendPointerEvent(c, x, y, mask);
      printf("SENT\n");
   }
   fflush(stdout);
   return true;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc != 4) {
      fprintf(stderr, "usage: rfbViewer SOCKET FORMAT ENCODINGS\n");
      return 2;
   }
   rfbClientLog = Quiet;
   rfbClientErr = Quiet;
   rfbClient *c = rfbGetClient(8, 3, 4);
   SetFormat(c, atoi(argv[2]));
   c->appData.encodingsString = argv[3];
   c->appData.useRemoteCursor = TRUE;
   c->FinishedFrameBufferUpdate = Finished;
   c->serverHost = strdup(argv[1]);
   c->serverPort = 0;
   c->canHandleNewFBSize = TRUE;
   if (!rfbInitClient(c, nullptr, nullptr)) {
      printf("CLOSED\n");
      return 1;
   }
   printf("CONNECTED %d %d\n", c->width, c->height);
   fflush(stdout);
   std::string pending;
   for (;;) {
      int n = WaitForMessage(c, 20000);
      if (n < 0) {
         break;
      }
      if (n > 0 && !HandleRFBServerMessage(c)) {
         break;
      }
      pollfd in = {0, POLLIN, 0};
      if (poll(&in, 1, 0) > 0) {
         char buf[4096];
         ssize_t got = read(0, buf, sizeof buf);
         if (got <= 0) {
            break;
         }
         pending.append(buf, (size_t)got);
         size_t nl;
         while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!Command(c, line)) {
               rfbClientCleanup(c);
               return 0;
            }
         }
      }
   }
   printf("CLOSED\n");
   fflush(stdout);
   rfbClientCleanup(c);
   return 0;
}
