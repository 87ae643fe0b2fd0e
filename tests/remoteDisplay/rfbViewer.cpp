/*
 * rfbViewer.cpp --
 *
 *    A viewer built on Debian's RFB client library, for the remote
 *    display's tests:
 *
 *       rfbViewer HOST PORT PASSWORD
 *
 *    connects, authenticates with PASSWORD, reads the server init and
 *    one full framebuffer update, and prints "size W H" and "pixels H"
 *    (the FNV-1a hash of each pixel's red, green and blue bytes in row
 *    order). Exit status 0, 2 when the connection or authentication
 *    fails, 3 when no update arrives within 20 s.
 */
#include <rfb/rfbclient.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

/*
 * The client library keeps allocations of its own past its clean-up;
 * they are not this program's to find. The program ends through _exit,
 * so no leak check runs at exit whatever the environment's sanitizer
 * options ask.
 */
extern "C" const char *
__asan_default_options(void)
{
   return "detect_leaks=0";
}

[[noreturn]] static void
Finish(int status)
{
   fflush(stdout);
   fflush(stderr);
   _exit(status);
}

static const char *password;
static bool updated;

static char *
ViewerPassword(rfbClient *)
{
   return strdup(password);
}

static void
ViewerUpdated(rfbClient *)
{
   updated = true;
}

static void
ViewerQuiet(const char *, ...)
{
}

int
main(int argc, char **argv)
{
   if (argc != 4) {
      fprintf(stderr, "usage: rfbViewer HOST PORT PASSWORD\n");
      Finish(1);
   }
   password = argv[3];
   rfbClientLog = ViewerQuiet;
   rfbClientErr = ViewerQuiet;
   rfbClient *client = rfbGetClient(8, 3, 4);
   client->serverHost = strdup(argv[1]);
   client->serverPort = atoi(argv[2]);
   client->GetPassword = ViewerPassword;
   client->FinishedFrameBufferUpdate = ViewerUpdated;
   client->canHandleNewFBSize = FALSE;
   if (!rfbInitClient(client, nullptr, nullptr)) {
      printf("refused\n");
      Finish(2);
   }
   time_t end = time(nullptr) + 20;
   while (!updated && time(nullptr) < end) {
      int n = WaitForMessage(client, 100000);
      if (n < 0 || (n > 0 && !HandleRFBServerMessage(client))) {
         printf("closed\n");
         rfbClientCleanup(client);
         Finish(2);
      }
   }
   if (!updated) {
      rfbClientCleanup(client);
      Finish(3);
   }
   uint64_t hash = 1469598103934665603ull;
   const uint8_t *fb = client->frameBuffer;
   for (int i = 0; i < client->width * client->height; i++) {
      for (int c = 0; c < 3; c++) {
         hash = (hash ^ fb[4 * i + c]) * 1099511628211ull;
      }
   }
   printf("size %d %d\npixels %016llx\n", client->width, client->height,
          (unsigned long long)hash);
   rfbClientCleanup(client);
   Finish(0);
}
