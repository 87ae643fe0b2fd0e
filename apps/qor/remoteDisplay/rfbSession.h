/*
 * rfbSession.h --
 *
 *    The RFB session of a viewer after its handshake, as the display back
 *    end runs it: the server init (the framebuffer's size, a
 *    32-bit true-colour pixel format and the machine's name), each
 *    framebuffer update request answered with one raw rectangle of the
 *    framebuffer, the viewer's pixel format (32 bits per pixel) and
 *    encodings taken, its key, pointer and cut-text messages read and
 *    dropped. Each session is a remote display client
 *    (qor/remoteDisplay/remoteDisplay.h) for its whole life.
 *
 *    Also the display back end's publications of the remote display into
 *    the VM's VMDB tree, and the display state the server reads.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct SockConn;

/* Runs the session of a connection that passed its handshake; the session owns it. */
void Display_StartSession(SockConn *conn);

/* The state a new client is brought up to date with. */
struct DisplayClientState {
   uintptr_t displayFlag;
   uintptr_t triple[3];
   uintptr_t value;
};
const DisplayClientState *Display_GetClientState(void);

/* The VM core's side: the set of clients changed; display updates wanted or not. */
void Display_ClientsChanged(void);
void Display_MarkDirty(void);
void Display_StartUpdates(void);
void Display_StopUpdates(void);
bool Display_UpdatesStarted(void);

/* Publications under the VM's tree ("qor/connections/#", "mks/vnc/"). */
char *RemoteDisplay_PublishClient(const char *user, const char *peer, int mode);
void RemoteDisplay_UnpublishClient(const char *path);
void RemoteDisplay_PublishClientStamp(const char *path, uint64_t stamp);
void RemoteDisplay_PublishEnabled(bool enabled);
void RemoteDisplay_PublishState(void);

/*
 * The viewer's messages as a machine fed with exactly the bytes it asks
 * for (RfbReader_Input): a message's type byte, then its fixed part,
 * then its variable part (encodings, cut text), in steps of at most
 * RFB_READER_CHUNK bytes.
 */
enum { RFB_READER_CHUNK = 4096 };

enum RfbMessageKind {
   RFB_MSG_NONE = 0,           /* more bytes are needed */
   RFB_MSG_PIXEL_FORMAT = 1,
   RFB_MSG_ENCODINGS = 2,
   RFB_MSG_UPDATE_REQUEST = 3,
   RFB_MSG_KEY = 4,
   RFB_MSG_POINTER = 5,
   RFB_MSG_CUT_TEXT = 6,
   RFB_MSG_BAD = -1,           /* the connection is to close */
};

struct RfbPixelFormat {
   uint8_t bitsPerPixel, depth, bigEndian, trueColour;
   uint16_t redMax, greenMax, blueMax;
   uint8_t redShift, greenShift, blueShift;
};

struct RfbReader {
   int32_t state;
   uint8_t type;
   uint32_t remaining;         /* of a variable part */
   int32_t need;
   uint8_t fixed[20];
   RfbPixelFormat format;      /* after RFB_MSG_PIXEL_FORMAT */
   uint16_t x, y, width, height;   /* after RFB_MSG_UPDATE_REQUEST */
   uint8_t incremental;
};

void RfbReader_Init(RfbReader *r);
RfbMessageKind RfbReader_Input(RfbReader *r, const uint8_t *data, int length);

/* The server's pixel format: 32 bits, depth 24, little-endian, red at 16, green 8, blue 0. */
void RfbSession_ServerFormat(RfbPixelFormat *out);

/*
 * A raw rectangle update of a 0x00RRGGBB source (pitch in pixels) in the
 * viewer's 32-bit format, appended to out: the 4-byte message header,
 * the 12-byte rectangle header and the pixels.
 */
void RfbSession_EncodeRaw(const uint32_t *source, uint32_t pitch, uint16_t x, uint16_t y,
                          uint16_t width, uint16_t height, const RfbPixelFormat *format,
                          uint8_t *out);
size_t RfbSession_RawSize(uint16_t width, uint16_t height);
