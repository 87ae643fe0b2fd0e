// The console's reader of a remote viewer's messages: a viewer connection
// with its encoder over a socket double, a 64 x 48 screen of 32-bit
// pixels, and the input fed to the connection exactly as it asks for
// bytes, its reads completed from the double's pump, never inside the
// call that posted them; an update is asked for after every message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config/config.h"
#include "remote-console/display/pixelOps.h"
#include "remote-console/rfb/rfbServerConnection.h"

namespace {

struct Double {
   const uint8_t *data;
   size_t size;
   size_t at;
   void *buffer;
   int length;
   RfbSocketRecvFn done;
   void *ctx;
   bool closed;
   size_t sent;
};

int
Recv(void *s, void *buffer, int length, RfbSocketRecvFn done, void *ctx)
{
   Double *d = static_cast<Double *>(s);
   d->buffer = buffer;
   d->length = length;
   d->done = done;
   d->ctx = ctx;
   return 0;
}

int
Send(void *s, void *buffer, int length)
{
   static_cast<Double *>(s)->sent += (size_t)length;
   free(buffer);
   return 0;
}

int SetError(void *, RfbSocketErrorFn, void *) { return 0; }
int State(void *s) { return static_cast<Double *>(s)->closed ? 3 : 2; }
int Id(void *) { return 1; }
int Pending(void *) { return 0; }
void TimeLimit(void *, uint32_t) {}
void Close(void *s) { static_cast<Double *>(s)->closed = true; }
const char *Description(void *) { return "fuzz"; }

const RfbSocketOps kOps = {Recv, Send, SetError, State, Id, Pending, TimeLimit, Close,
                           Description};

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
   if (!Config_LayersInstalled()) {
      Config_InstallLayers(nullptr);
   }
   RfbServerConnection_SetSocketOps(&kOps);
   return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = LLVMFuzzerInitialize(nullptr, nullptr) == 0;
   (void)ready;
   Double d = {data, size, 0, nullptr, 0, nullptr, nullptr, false, 0};
   RfbServerConnection *conn = RfbServerConnection_Create(&d);
   if (conn == nullptr) {
      return 0;
   }
   DisplayMode mode;
   PixelOps_CompleteMode(&mode, 64, 48, 24, false);
   std::vector<uint8_t> pixels((size_t)mode.bytesPerLine * mode.height, 0x5A);
   SurfaceRef surface = {pixels.data(), (uint32_t)pixels.size(), nullptr, nullptr};
   conn->sink.setSurface(&conn->sink, &surface);
   conn->sink.setMode(&conn->sink, &mode);
   while (d.done != nullptr && !d.closed && d.size - d.at >= (size_t)d.length) {
      uint8_t *p = static_cast<uint8_t *>(d.buffer);
      for (int i = 0; i < d.length; i++) {
         p[i] = d.data[d.at++];
      }
      RfbSocketRecvFn done = d.done;
      d.done = nullptr;
      done(d.buffer, d.length, &d, d.ctx);
      if (!d.closed) {
         conn->sink.updateRect(&conn->sink, 1, 1, 9, 9);
         conn->sink.endUpdate(&conn->sink);
      }
   }
   conn->sink.release(&conn->sink);
   free(conn);
   return 0;
}
