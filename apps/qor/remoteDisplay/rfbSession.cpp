/*
 * rfbSession.cpp --
 *
 *    The RFB session after a viewer's handshake (see rfbSession.h): the
 *    viewer's message reader, the raw framebuffer update, and the
 *    session on its connection, one remote display client each.
 *
 *    The reader's states, each asking for a fixed number of bytes:
 *
 *       TYPE (1) --0, 2, 3, 4, 5, 6--> FIXED (the type's fixed part)
 *       TYPE --another type--> bad
 *       FIXED --SetEncodings with n, cut text with n > 0--> VARIABLE (chunks of n)
 *       FIXED, VARIABLE's last chunk --> TYPE, with the message
 */
#include "qor/remoteDisplay/rfbSession.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "qor/remoteDisplay/remoteDisplay.h"
#include "qor/remoteDisplayBase/remoteDisplayConsts.h"
#include "qor/state/displayMem.h"
#include "ssl/sockConn.h"

enum {
   READER_TYPE = 0,
   READER_FIXED = 1,
   READER_VARIABLE = 2,
};

/* The fixed part after the type byte, by message type (-1: not a client message). */
static int
RfbFixedLength(uint8_t type)
{
   switch (type) {
   case 0: return 19;   /* padding 3, pixel format 16 */
   case 2: return 3;    /* padding 1, count 2 */
   case 3: return 9;    /* incremental 1, x, y, width, height */
   case 4: return 7;    /* down 1, padding 2, key 4 */
   case 5: return 5;    /* buttons 1, x, y */
   case 6: return 7;    /* padding 3, length 4 */
   default: return -1;
   }
}

static uint16_t
Get16(const uint8_t *p)
{
   return (uint16_t)(p[0] << 8 | p[1]);
}

static uint32_t
Get32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void
RfbReader_Init(RfbReader *r)
{
   memset(r, 0, sizeof *r);
   r->state = READER_TYPE;
   r->need = 1;
}

static RfbMessageKind
RfbReaderVariable(RfbReader *r, RfbMessageKind kind)
{
   if (r->remaining == 0) {
      r->state = READER_TYPE;
      r->need = 1;
      return kind;
   }
   r->state = READER_VARIABLE;
   uint32_t chunk = RFB_READER_CHUNK;
   r->need = (int32_t)(r->remaining < chunk ? r->remaining : chunk);
   return RFB_MSG_NONE;
}

RfbMessageKind
RfbReader_Input(RfbReader *r, const uint8_t *data, int length)
{
   if (length != r->need || length < 1) {
      return RFB_MSG_BAD;
   }
   switch (r->state) {
   case READER_TYPE: {
      int fixed = RfbFixedLength(data[0]);
      if (fixed < 0) {
         return RFB_MSG_BAD;
      }
      r->type = data[0];
      r->state = READER_FIXED;
      r->need = fixed;
      return RFB_MSG_NONE;
   }
   case READER_FIXED:
      memcpy(r->fixed, data, (size_t)length);
      r->state = READER_TYPE;
      r->need = 1;
      switch (r->type) {
      case 0: {
         const uint8_t *f = r->fixed + 3;
         RfbPixelFormat *pf = &r->format;
         pf->bitsPerPixel = f[0];
         pf->depth = f[1];
         pf->bigEndian = f[2];
         pf->trueColour = f[3];
         pf->redMax = Get16(f + 4);
         pf->greenMax = Get16(f + 6);
         pf->blueMax = Get16(f + 8);
         pf->redShift = f[10];
         pf->greenShift = f[11];
         pf->blueShift = f[12];
         return RFB_MSG_PIXEL_FORMAT;
      }
      case 2:
         r->remaining = 4u * Get16(r->fixed + 1);
         return RfbReaderVariable(r, RFB_MSG_ENCODINGS);
      case 3:
         r->incremental = r->fixed[0];
         r->x = Get16(r->fixed + 1);
         r->y = Get16(r->fixed + 3);
         r->width = Get16(r->fixed + 5);
         r->height = Get16(r->fixed + 7);
         return RFB_MSG_UPDATE_REQUEST;
      case 4:
         return RFB_MSG_KEY;
      case 5:
         return RFB_MSG_POINTER;
      default:
         r->remaining = Get32(r->fixed + 3);
         return RfbReaderVariable(r, RFB_MSG_CUT_TEXT);
      }
   case READER_VARIABLE:
      r->remaining -= (uint32_t)length;
      return RfbReaderVariable(r, r->type == 2 ? RFB_MSG_ENCODINGS : RFB_MSG_CUT_TEXT);
   default:
      return RFB_MSG_BAD;
   }
}

/*
 *----------------------------------------------------------------------
 * Pixels
 *----------------------------------------------------------------------
 */

void
RfbSession_ServerFormat(RfbPixelFormat *out)
{
   *out = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
}

size_t
RfbSession_RawSize(uint16_t width, uint16_t height)
{
   return 4 + 12 + (size_t)width * height * 4;
}

/* A component moved to its place in the viewer's pixel; one the pixel cannot hold is dropped. */
static inline uint32_t
RfbShift(uint32_t component, uint32_t shift)
{
   return shift < 32 ? component << shift : 0;
}

static uint32_t
RfbScale(uint32_t component, uint16_t max)
{
   return max == 255 ? component : component * max / 255;
}

void
RfbSession_EncodeRaw(const uint32_t *source, uint32_t pitch, uint16_t x, uint16_t y,
                     uint16_t width, uint16_t height, const RfbPixelFormat *format,
                     uint8_t *out)
{
   const uint8_t header[16] = {0,
                               0,
                               0,
                               1,
                               (uint8_t)(x >> 8),
                               (uint8_t)x,
                               (uint8_t)(y >> 8),
                               (uint8_t)y,
                               (uint8_t)(width >> 8),
                               (uint8_t)width,
                               (uint8_t)(height >> 8),
                               (uint8_t)height,
                               0,
                               0,
                               0,
                               0};   /* raw encoding */
   memcpy(out, header, sizeof header);
   uint8_t *p = out + sizeof header;
   bool plain = format->redMax == 255 && format->greenMax == 255 && format->blueMax == 255 &&
                format->redShift == 16 && format->greenShift == 8 && format->blueShift == 0 &&
                !format->bigEndian;
   for (uint32_t row = 0; row < height; row++) {
      const uint32_t *line = source + (size_t)(y + row) * pitch + x;
      if (plain) {
         memcpy(p, line, (size_t)width * 4);   /* this host is little-endian */
         p += (size_t)width * 4;
         continue;
      }
      for (uint32_t col = 0; col < width; col++) {
         uint32_t rgb = line[col];
         uint32_t v = RfbShift(RfbScale(rgb >> 16 & 0xFF, format->redMax), format->redShift) |
                      RfbShift(RfbScale(rgb >> 8 & 0xFF, format->greenMax), format->greenShift) |
                      RfbShift(RfbScale(rgb & 0xFF, format->blueMax), format->blueShift);
         if (format->bigEndian) {
            p[0] = (uint8_t)(v >> 24);
            p[1] = (uint8_t)(v >> 16);
            p[2] = (uint8_t)(v >> 8);
            p[3] = (uint8_t)v;
         } else {
            memcpy(p, &v, 4);
         }
         p += 4;
      }
   }
}

/*
 *----------------------------------------------------------------------
 * The display state the server reads
 *----------------------------------------------------------------------
 */

static DisplayClientState clientState;
static bool updatesStarted;
static bool displayDirty;

const DisplayClientState *
Display_GetClientState(void)
{
   return &clientState;
}

void
Display_ClientsChanged(void)
{
   Log_Message("Display: %d remote display client(s).\n", RemoteDisplay_ClientCount());
}

void
Display_MarkDirty(void)
{
   displayDirty = true;
}

void
Display_StartUpdates(void)
{
   updatesStarted = true;
}

void
Display_StopUpdates(void)
{
   updatesStarted = false;
}

bool
Display_UpdatesStarted(void)
{
   return updatesStarted;
}

/*
 *----------------------------------------------------------------------
 * The session on a connection
 *----------------------------------------------------------------------
 */

namespace {

struct RfbSession {
   RemoteDisplayClient client;
   SockConn *conn;
   RfbReader reader;
   RfbPixelFormat format;
   uint8_t in[RFB_READER_CHUNK];
   bool closed;
};

struct RfbSend {
   std::vector<uint8_t> bytes;
};

}  // namespace

/* The screen as 0x00RRGGBB pixels, and its size (a black 640 x 480 without a framebuffer). */
static std::vector<uint32_t>
RfbScreen(uint32_t *width, uint32_t *height)
{
   const DisplayAdapterState *adapter = DisplayMem_GetAdapter();
   const uint8_t *fb = DisplayMem_GetFramebuffer();
   uint32_t w = adapter != nullptr ? adapter->width : 0;
   uint32_t h = adapter != nullptr ? adapter->height : 0;
   if (fb == nullptr || w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF) {
      *width = 640;
      *height = 480;
      return std::vector<uint32_t>((size_t)640 * 480, 0);
   }
   *width = w;
   *height = h;
   std::vector<uint32_t> pixels((size_t)w * h);
   uint32_t bytesPerPixel = adapter->bitsPerPixel / 8;
   uint32_t pitch = adapter->pitch != 0 ? adapter->pitch : w * bytesPerPixel;
   for (uint32_t row = 0; row < h; row++) {
      const uint8_t *line = fb + (size_t)row * pitch;
      for (uint32_t col = 0; col < w; col++) {
         uint32_t value = 0;
         memcpy(&value, line + (size_t)col * bytesPerPixel, bytesPerPixel);
         pixels[(size_t)row * w + col] = DisplayMem_ColourForBackend(value) & 0xFFFFFF;
      }
   }
   return pixels;
}

static void
RfbSent(void *, int, SockConn *, void *data)
{
   delete static_cast<RfbSend *>(data);
}

static bool
RfbQueue(RfbSession *s, std::vector<uint8_t> bytes)
{
   RfbSend *send = new RfbSend{std::move(bytes)};
   if (SockConn_Send(s->conn, send->bytes.data(), (int)send->bytes.size(), RfbSent, send) != 0) {
      delete send;
      return false;
   }
   return true;
}

static void
RfbClose(RemoteDisplayClient *client)
{
   RfbSession *s = static_cast<RfbSession *>(client->data);
   if (s->closed) {
      return;
   }
   s->closed = true;
   SockConn_SetErrorFn(s->conn, nullptr, nullptr);
   SockConn_Close(s->conn);
   RemoteDisplay_RemoveClient(&s->client);
   delete s;
}

static void
RfbError(int code, SockConn *, void *data)
{
   RfbSession *s = static_cast<RfbSession *>(data);
   Log_Message("Display: the session of %s ended: %s.\n", s->client.peer,
               Sock_ErrorTextNoMsgId(code));
   RfbClose(&s->client);
}

static bool
RfbSendUpdate(RfbSession *s)
{
   uint32_t w = 0, h = 0;
   std::vector<uint32_t> screen = RfbScreen(&w, &h);
   const RfbReader *r = &s->reader;
   uint32_t x = r->x < w ? r->x : w;
   uint32_t y = r->y < h ? r->y : h;
   uint32_t width = r->width < w - x ? r->width : w - x;
   uint32_t height = r->height < h - y ? r->height : h - y;
   std::vector<uint8_t> bytes(RfbSession_RawSize((uint16_t)width, (uint16_t)height));
   RfbSession_EncodeRaw(screen.data(), w, (uint16_t)x, (uint16_t)y, (uint16_t)width,
                        (uint16_t)height, &s->format, bytes.data());
   return RfbQueue(s, std::move(bytes));
}

static void
RfbReceived(void *buffer, int length, SockConn *conn, void *data)
{
   RfbSession *s = static_cast<RfbSession *>(data);
   RfbMessageKind kind = RfbReader_Input(&s->reader, static_cast<uint8_t *>(buffer), length);
   bool ok = kind != RFB_MSG_BAD;
   if (kind == RFB_MSG_PIXEL_FORMAT) {
      const RfbPixelFormat &f = s->reader.format;
      if (f.bitsPerPixel != 32 || !f.trueColour) {
         Log_Message("Display: %s asked for %u bits per pixel; only 32 are served.\n",
                     s->client.peer, f.bitsPerPixel);
         ok = false;
      } else {
         s->format = f;
      }
   } else if (kind == RFB_MSG_UPDATE_REQUEST) {
      ok = RfbSendUpdate(s);
   }
   if (ok && SockConn_Recv(conn, s->in, s->reader.need, RfbReceived, s) == 0) {
      return;
   }
   if (kind == RFB_MSG_BAD) {
      Log_Message("Display: %s sent a message that is not RFB.\n", s->client.peer);
   }
   RfbClose(&s->client);
}

void
Display_StartSession(SockConn *conn)
{
   RfbSession *s = new RfbSession();
   s->conn = conn;
   s->client.close = RfbClose;
   s->client.data = s;
   s->client.stamp = RemoteDisplay_Stamp();
   RfbReader_Init(&s->reader);
   RfbSession_ServerFormat(&s->format);
   RemoteDisplay_AddClient(&s->client);
   SockConn_SetErrorFn(conn, RfbError, s);

   uint32_t w = 0, h = 0;
   (void)RfbScreen(&w, &h);
   char *name = Config_GetString(RemoteDisplay_HostName(), "%s", REMOTEDISPLAY_SETTING_NAME);
   size_t nameLength = name != nullptr ? strlen(name) : 0;
   std::vector<uint8_t> init(24 + nameLength);
   init[0] = (uint8_t)(w >> 8);
   init[1] = (uint8_t)w;
   init[2] = (uint8_t)(h >> 8);
   init[3] = (uint8_t)h;
   const RfbPixelFormat &f = s->format;
   const uint8_t pf[16] = {f.bitsPerPixel, f.depth, f.bigEndian, f.trueColour,
                           0, 255, 0, 255, 0, 255, f.redShift, f.greenShift, f.blueShift,
                           0, 0, 0};
   memcpy(init.data() + 4, pf, sizeof pf);
   init[20] = (uint8_t)(nameLength >> 24);
   init[21] = (uint8_t)(nameLength >> 16);
   init[22] = (uint8_t)(nameLength >> 8);
   init[23] = (uint8_t)nameLength;
   if (nameLength > 0) {
      memcpy(init.data() + 24, name, nameLength);
   }
   free(name);
   if (!RfbQueue(s, std::move(init)) ||
       SockConn_Recv(conn, s->in, s->reader.need, RfbReceived, s) != 0) {
      RfbClose(&s->client);
   }
}
