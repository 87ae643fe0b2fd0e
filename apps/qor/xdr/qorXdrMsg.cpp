/*
 * qorXdrMsg.cpp --
 *
 *    The codecs of the guest message payloads, composed of libtirpc's
 *    primitives in the wire order of each structure, and the ByteBuf
 *    encoder stream with its own operations table.
 */
#include "qor/xdr/qorXdrMsg.h"

#include "qor/xdr/qorXdr.h"
#include "qor/xdr/qorXdrInt.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

using qorxdr::Array;
using qorxdr::Versioned;
using qorxdr::VersionWord;

namespace {

// On decode into a null *text, xdr_string allocates the string with room for a terminating NUL. An
// announced length above limit fails before anything is allocated.
bool_t
Text(XDR *xdrs, char **text, u_int limit)
{
   return xdr_string(xdrs, text, limit);
}

// Array passes an element codec only the stream and the element, so a per-element text limit has
// to be fixed in a wrapper like this one.
bool_t
TextList32(XDR *xdrs, char **text)
{
   return Text(xdrs, text, XDRMSG_TEXT_LIST_TEXT_MAX);
}

bool_t
ScriptLine(XDR *xdrs, char **text)
{
   return Text(xdrs, text, XDRMSG_SCRIPT_LINE_MAX);
}

// The vector has a fixed length: no count goes on the wire and nothing is allocated. Each
// character takes a full XDR word, so a 64-character field occupies 256 bytes, and a terminator is
// present only if the characters include one.
bool_t
CharVector(XDR *xdrs, char *chars, u_int n)
{
   return xdr_vector(xdrs, chars, n, sizeof(char), reinterpret_cast<xdrproc_t>(xdr_char));
}

/*
 * The limit for an unbounded string or opaque about to be decoded: libtirpc
 * allocates the announced length before it reads the bytes, so the length
 * word is peeked and the bytes it announces (with their padding) must still
 * be in the stream. Encoding and freeing are not limited. The decode
 * streams here are memory streams, whose inline operation tells whether
 * that many bytes are left.
 */
u_int
LimitByBytesLeft(XDR *xdrs)
{
   if (xdrs->x_op != XDR_DECODE) {
      return ~0u;
   }
   u_int pos = xdr_getpos(xdrs);
   u_int length = 0;
   if (!xdr_u_int(xdrs, &length)) {
      return 0;  // the length word itself is missing: the primitive fails too
   }
   // The sum is done in 64 bits so that a length near 0xFFFFFFFF cannot wrap to a small value. XDR
   // pads opaque data to a multiple of four: length 5 gives (5 + 3) & ~3 = 8.
   uint64_t padded = (static_cast<uint64_t>(length) + 3) & ~uint64_t{3};
   // An empty value needs no bytes, so xdr_inline is not asked. The upper bound keeps the cast to
   // int from turning negative.
   bool fits = padded == 0 || (padded <= 0x7FFFFFFF &&
                               xdr_inline(xdrs, static_cast<int>(padded)) != nullptr);
   // Both the length word and a successful xdr_inline moved the position. Going back lets the
   // primitive read the same length word again, as if nothing had been peeked.
   xdr_setpos(xdrs, pos);
   // Returning the announced length makes the primitive's own limit test pass exactly. If 100
   // bytes are announced and 40 are left, the result is 0, and the primitive rejects 100 > 0
   // before allocating.
   return fits ? length : 0;
}

// The limit is computed as an argument, so the peek is finished and rewound before xdr_string
// starts. It holds for this one string at the current position and must be computed anew for the
// next.
bool_t
BoundedText(XDR *xdrs, char **text)
{
   return Text(xdrs, text, LimitByBytesLeft(xdrs));
}

bool_t
BoundedOpaque(XDR *xdrs, char **data, u_int *length)
{
   return xdr_bytes(xdrs, data, length, LimitByBytesLeft(xdrs));
}

/*
 * The limit for an unbounded array about to be decoded: each element takes
 * at least minBytes on the wire, so the announced count must fit in what
 * is left (checked before xdr_array allocates the elements).
 */
u_int
LimitCountByBytesLeft(XDR *xdrs, u_int minBytes)
{
   if (xdrs->x_op != XDR_DECODE) {
      return ~0u;
   }
   u_int pos = xdr_getpos(xdrs);
   u_int count = 0;
   if (!xdr_u_int(xdrs, &count)) {
      return 0;
   }
   // 64 bits matter here too: 0x20000000 elements of at least 8 bytes need 0x100000000 bytes,
   // which would be 0 in 32 bits and would look like an empty array.
   uint64_t need = static_cast<uint64_t>(count) * minBytes;
   bool fits = need == 0 ||
               (need <= 0x7FFFFFFF && xdr_inline(xdrs, static_cast<int>(need)) != nullptr);
   xdr_setpos(xdrs, pos);
   // This is only a lower bound on the size. Elements with longer contents are checked again by
   // their own codecs as they are read.
   return fits ? count : 0;
}

bool_t
TextPair(XDR *xdrs, XdrTextPair *p)
{
   return BoundedText(xdrs, &p->first) && BoundedText(xdrs, &p->second);
}

// The smallest pair is two empty strings, that is two length words, hence 8 bytes. The figure must
// follow TextPair if its fields change; one set too high would reject valid input.
bool_t
TextPairs(XDR *xdrs, XdrTextPair **pairs, u_int *count)
{
   return Array(xdrs, pairs, count, LimitCountByBytesLeft(xdrs, 8), TextPair);
}

bool_t
Image(XDR *xdrs, XdrImage *p)
{
   return xdr_int32_t(xdrs, &p->width) && xdr_int32_t(xdrs, &p->height) &&
          BoundedOpaque(xdrs, &p->data, &p->size);
}

// The smallest entry has four empty strings and a zero pair count, 4 * 4 + 4 = 20 bytes, which is
// the minimum TextEntryListBody passes for each element.
bool_t
TextEntry(XDR *xdrs, XdrTextEntry *p)
{
   return BoundedText(xdrs, &p->text1) && BoundedText(xdrs, &p->text2) &&
          BoundedText(xdrs, &p->text3) && BoundedText(xdrs, &p->text4) &&
          TextPairs(xdrs, &p->pairs, &p->pairCount);
}

bool_t
TextBody(XDR *xdrs, XdrText *p)
{
   return BoundedText(xdrs, &p->text);
}

bool_t
HandlerBody(XDR *xdrs, XdrHandler *p)
{
   return BoundedText(xdrs, &p->text1) && BoundedText(xdrs, &p->text2) &&
          BoundedText(xdrs, &p->text3) && TextPairs(xdrs, &p->pairs, &p->pairCount);
}

bool_t
Texts3Body(XDR *xdrs, XdrTexts3 *p)
{
   return BoundedText(xdrs, &p->text1) && BoundedText(xdrs, &p->text2) &&
          BoundedText(xdrs, &p->text3);
}

bool_t
LogonBody(XDR *xdrs, XdrLogon *p)
{
   return BoundedText(xdrs, &p->user) && BoundedText(xdrs, &p->password);
}

bool_t
FlagBody(XDR *xdrs, XdrFlag *p)
{
   return xdr_bool(xdrs, &p->value);
}

bool_t
FlagUserBody(XDR *xdrs, XdrFlagUser *p)
{
   return xdr_bool(xdrs, &p->value) && BoundedText(xdrs, &p->user);
}

// && runs left to right, so the image count is peeked only after the name has been consumed. The
// 12 bytes per image are width, height and the length word of empty data.
bool_t
ImageListBody(XDR *xdrs, XdrImageList *p)
{
   return BoundedText(xdrs, &p->name) &&
          Array(xdrs, &p->images, &p->imageCount, LimitCountByBytesLeft(xdrs, 12), Image);
}

bool_t
TextEntryListBody(XDR *xdrs, XdrTextEntryList *p)
{
   return Array(xdrs, &p->entries, &p->count, LimitCountByBytesLeft(xdrs, 20), TextEntry);
}

}  // namespace

// The value follows the version directly, with no presence word, so the pair always takes 8 bytes.
// A wrong version stops decoding before the value is read.
bool_t
XdrMsg_VersionedInt(XDR *xdrs, XdrVersionedInt *p)
{
   return VersionWord(xdrs, &p->version, XDRMSG_VERSION) && xdr_int32_t(xdrs, &p->value);
}

// An entry has a fixed wire size: 4 for id, 4 for kind and 256 for each text, 520 bytes in all.
bool_t
XdrMsg_Entry(XDR *xdrs, XdrEntry *p)
{
   return xdr_int32_t(xdrs, &p->id) && xdr_char(xdrs, &p->kind) &&
          CharVector(xdrs, p->name, XDRMSG_ENTRY_TEXT) &&
          CharVector(xdrs, p->value, XDRMSG_ENTRY_TEXT);
}

bool_t
XdrMsg_EntryGroup(XDR *xdrs, XdrEntryGroup *p)
{
   return CharVector(xdrs, p->label, XDRMSG_GROUP_LABEL) &&
          Array(xdrs, &p->entries, &p->entryCount, XDRMSG_GROUP_ENTRIES_MAX, XdrMsg_Entry);
}

bool_t
XdrMsg_EntryList(XDR *xdrs, XdrEntryList *p)
{
   return Array(xdrs, &p->groups, &p->groupCount, XDRMSG_LIST_GROUPS_MAX, XdrMsg_EntryGroup);
}

bool_t
XdrMsg_Values(XDR *xdrs, XdrValues *p)
{
   return xdr_int32_t(xdrs, &p->first) && xdr_int32_t(xdrs, &p->second) &&
          XdrMsg_VersionedInt(xdrs, &p->third);
}

bool_t
XdrMsg_ValuesFlag(XDR *xdrs, XdrValuesFlag *p)
{
   return xdr_int32_t(xdrs, &p->first) && xdr_int32_t(xdrs, &p->second) &&
          XdrMsg_VersionedInt(xdrs, &p->third) && xdr_bool(xdrs, &p->flag);
}

bool_t
XdrMsg_UploadStart(XDR *xdrs, XdrUploadStart *p)
{
   return xdr_int32_t(xdrs, &p->uploadId) && xdr_int32_t(xdrs, &p->first) &&
          xdr_int32_t(xdrs, &p->second) && xdr_int32_t(xdrs, &p->totalSize);
}

bool_t
XdrMsg_UploadChunk(XDR *xdrs, XdrUploadChunk *p)
{
   return xdr_int32_t(xdrs, &p->uploadId) && xdr_int32_t(xdrs, &p->offset) &&
          xdr_bytes(xdrs, &p->data, &p->dataLength, XDRMSG_UPLOAD_CHUNK_MAX);
}

bool_t
XdrMsg_IntList(XDR *xdrs, XdrIntList *p)
{
   return Array(xdrs, &p->values, &p->count, XDRMSG_INT_LIST_MAX, xdr_int32_t);
}

// xdr_array zeroes the elements it allocates, so each text starts as a null pointer and xdr_string
// allocates it.
bool_t
XdrMsg_TextList(XDR *xdrs, XdrTextList *p)
{
   return Array(xdrs, &p->texts, &p->count, XDRMSG_TEXT_LIST_MAX, TextList32);
}

bool_t
XdrMsg_ShortText(XDR *xdrs, XdrShortText *p)
{
   return Text(xdrs, &p->text, XDRMSG_SHORT_TEXT_MAX);
}

bool_t
XdrMsg_Answer(XDR *xdrs, XdrAnswer *p)
{
   return xdr_int32_t(xdrs, &p->first) && xdr_int32_t(xdrs, &p->second) &&
          xdr_bytes(xdrs, &p->data, &p->dataLength, XDRMSG_ANSWER_MAX);
}

// xdr_enum carries kind as a plain 4-byte integer and does not restrict it to the listed values.
// Field order here is the wire order, so reordering the calls changes the format.
bool_t
XdrMsg_Record(XDR *xdrs, XdrRecord *p)
{
   return BoundedText(xdrs, &p->name) && xdr_enum(xdrs, reinterpret_cast<enum_t *>(&p->kind)) &&
          xdr_int32_t(xdrs, &p->first) && xdr_int32_t(xdrs, &p->second) &&
          xdr_int32_t(xdrs, &p->third) && BoundedOpaque(xdrs, &p->data, &p->dataLength) &&
          BoundedText(xdrs, &p->text1) && BoundedText(xdrs, &p->text2);
}

bool_t
XdrMsg_Setting(XDR *xdrs, XdrSetting *p)
{
   return BoundedText(xdrs, &p->name) && xdr_int32_t(xdrs, &p->first) &&
          xdr_int32_t(xdrs, &p->second) && xdr_int32_t(xdrs, &p->third);
}

bool_t
XdrMsg_Property(XDR *xdrs, XdrProperty *p)
{
   return Text(xdrs, &p->key, XDRMSG_PROPERTY_KEY_MAX) &&
          Text(xdrs, &p->value1, XDRMSG_PROPERTY_TEXT_MAX) &&
          Text(xdrs, &p->value2, XDRMSG_PROPERTY_TEXT_MAX);
}

bool_t
XdrMsg_PropertyList(XDR *xdrs, XdrPropertyList *p)
{
   return Array(xdrs, &p->properties, &p->count, XDRMSG_PROPERTY_LIST_MAX, XdrMsg_Property);
}

bool_t
XdrMsg_Script(XDR *xdrs, XdrScript *p)
{
   return Text(xdrs, &p->text1, XDRMSG_SCRIPT_TEXT_MAX) &&
          Text(xdrs, &p->text2, XDRMSG_SCRIPT_TEXT_MAX) &&
          Array(xdrs, &p->lines, &p->lineCount, XDRMSG_SCRIPT_LINES_MAX, ScriptLine);
}

// Defines the codec of one versioned payload. The body pointer's type and BodyCodec must agree, or
// the template does not resolve. After the version comes a presence word: an XdrIntV1 holding 7
// encodes as 1, 1, 7 (12 bytes), and one with a null body as 1, 0 (8 bytes). Decoding the latter
// succeeds and leaves body null, so a reader has to test it.
#define XDRMSG_VERSIONED(Name, Accepted, BodyCodec)                            \
   bool_t XdrMsg_##Name(XDR *xdrs, Xdr##Name *p)                               \
   {                                                                            \
      return Versioned(xdrs, &p->version, (Accepted), &p->body, (BodyCodec));  \
   }

XDRMSG_VERSIONED(EntryListV2, XDRMSG_ENTRY_LIST_VERSION, XdrMsg_EntryList)
XDRMSG_VERSIONED(ValuesV1, XDRMSG_VERSION, XdrMsg_Values)
XDRMSG_VERSIONED(ValuesFlagV1, XDRMSG_VERSION, XdrMsg_ValuesFlag)
XDRMSG_VERSIONED(UploadChunkV1, XDRMSG_VERSION, XdrMsg_UploadChunk)
XDRMSG_VERSIONED(UploadStartV1, XDRMSG_VERSION, XdrMsg_UploadStart)
XDRMSG_VERSIONED(IntV1, XDRMSG_VERSION, xdr_int32_t)
XDRMSG_VERSIONED(IntListV1, XDRMSG_VERSION, XdrMsg_IntList)
XDRMSG_VERSIONED(TextListV1, XDRMSG_VERSION, XdrMsg_TextList)
XDRMSG_VERSIONED(ShortTextV1, XDRMSG_VERSION, XdrMsg_ShortText)
XDRMSG_VERSIONED(CharV1, XDRMSG_VERSION, xdr_char)
XDRMSG_VERSIONED(AnswerV1, XDRMSG_VERSION, XdrMsg_Answer)
XDRMSG_VERSIONED(RecordV1, XDRMSG_VERSION, XdrMsg_Record)
XDRMSG_VERSIONED(SettingV1, XDRMSG_VERSION, XdrMsg_Setting)
XDRMSG_VERSIONED(ScriptV1, XDRMSG_VERSION, XdrMsg_Script)
XDRMSG_VERSIONED(TextV1, XDRMSG_VERSION, TextBody)
XDRMSG_VERSIONED(HandlerV1, XDRMSG_VERSION, HandlerBody)
XDRMSG_VERSIONED(Texts3V1, XDRMSG_VERSION, Texts3Body)
XDRMSG_VERSIONED(LogonV1, XDRMSG_VERSION, LogonBody)
XDRMSG_VERSIONED(FlagV1, XDRMSG_VERSION, FlagBody)
XDRMSG_VERSIONED(FlagUserV1, XDRMSG_VERSION, FlagUserBody)
XDRMSG_VERSIONED(ImageListV1, XDRMSG_VERSION, ImageListBody)
XDRMSG_VERSIONED(TextEntryListV1, XDRMSG_VERSION, TextEntryListBody)

#undef XDRMSG_VERSIONED

bool_t
XdrMsg_CharInlineV1(XDR *xdrs, XdrCharInlineV1 *p)
{
   // The character follows the version with no presence word, so unlike XdrMsg_CharV1 this payload
   // cannot be without a value.
   return VersionWord(xdrs, &p->version, XDRMSG_VERSION) && xdr_char(xdrs, &p->value);
}

/* --- the encoder stream --- */

namespace {

ByteBuf *
StreamBuf(XDR *xdrs)
{
   return static_cast<ByteBuf *>(xdrs->x_private);
}

// A long may be 8 bytes, but an XDR unit is 4: the cast keeps the low 32 bits, so -1 becomes FF FF
// FF FF, and htonl puts them in big-endian order.
bool_t
BufPutLong(XDR *xdrs, const long *value)
{
   uint32_t wire = htonl(static_cast<uint32_t>(*value));
   return ByteBuf_Append(StreamBuf(xdrs), &wire, sizeof wire);
}

// No padding is added here; libtirpc's opaque primitive writes the zero bytes with a call of its
// own.
bool_t
BufPutBytes(XDR *xdrs, const char *bytes, u_int length)
{
   return ByteBuf_Append(StreamBuf(xdrs), bytes, length);
}

// The position counts from the start of the buffer, so it includes text put in by
// XdrBufStream_PutRaw.
u_int
BufGetPos(XDR *xdrs)
{
   return StreamBuf(xdrs)->size;
}

/* The decode-side operations are not used in the encode direction: they fail. */
bool_t
BufGetLong(XDR *, long *)
{
   return FALSE;
}

bool_t
BufGetBytes(XDR *, char *, u_int)
{
   return FALSE;
}

bool_t
BufSetPos(XDR *, u_int)
{
   return FALSE;
}

// A null result is the usual XDR answer for "no direct access"; libtirpc's primitives then write
// item by item.
int32_t *
BufInline(XDR *, u_int)
{
   return nullptr;
}

// Empty because the buffer belongs to XdrBufStream, so xdr_destroy on the stream releases nothing.
void
BufDestroy(XDR *)
{
}

bool_t
BufControl(XDR *, int, void *)
{
   return FALSE;
}

// The initializers are positional and must keep the member order of libtirpc's xdr_ops.
const struct XDR::xdr_ops gBufOps = {
   BufGetLong, BufPutLong, BufGetBytes, BufPutBytes, BufGetPos,
   BufSetPos,  BufInline,  BufDestroy,  BufControl,
};

}  // namespace

XdrBufStream *
XdrBufStream_Create(XdrBufStream *record)
{
   auto *buf = static_cast<ByteBuf *>(malloc(sizeof(ByteBuf)));
   if (buf == nullptr) {
      return nullptr;
   }
   ByteBuf_Init(buf);
   XdrBufStream *stream = record;
   if (stream == nullptr) {
      stream = static_cast<XdrBufStream *>(malloc(sizeof(XdrBufStream)));
      if (stream == nullptr) {
         free(buf);
         return nullptr;
      }
   }
   // Whatever a caller's record held is overwritten without being released, so a stream still in
   // use must be destroyed before its record is passed in again.
   memset(stream, 0, sizeof *stream);
   stream->x.x_op = XDR_ENCODE;
   stream->x.x_ops = &gBufOps;
   stream->x.x_private = buf;
   stream->buf = buf;
   stream->allocated = record == nullptr;
   return stream;
}

bool
XdrBufStream_PutRaw(XdrBufStream *stream, const void *bytes, size_t length)
{
   // ByteBuf_Append takes a 32-bit length; without this test, 0x100000005 bytes would be cut to 5
   // and still be reported as written.
   if (length > 0xFFFFFFFFu) {
      return false;
   }
   return ByteBuf_Append(stream->buf, bytes, static_cast<uint32_t>(length));
}

size_t
XdrBufStream_GetLength(const XdrBufStream *stream)
{
   return stream->buf->size;
}

// Fetch the pointer again after further writes, since growing the buffer may move its bytes.
const uint8_t *
XdrBufStream_GetData(const XdrBufStream *stream)
{
   return reinterpret_cast<const uint8_t *>(stream->buf->storage);
}

uint8_t *
XdrBufStream_TakeCopy(const XdrBufStream *stream)
{
   size_t n = stream->buf->size;
   // malloc(0) may return null, which a caller could not tell from a failed allocation.
   auto *copy = static_cast<uint8_t *>(malloc(n == 0 ? 1 : n));
   if (copy != nullptr && n != 0) {
      memcpy(copy, stream->buf->storage, n);
   }
   return copy;
}

void
XdrBufStream_Destroy(XdrBufStream *stream, bool freeContents)
{
   if (stream == nullptr) {
      return;
   }
   if (freeContents) {
      ByteBuf_Destroy(stream->buf);
   }
   // The buffer record goes first because its pointer is read from the stream record. A record
   // supplied by the caller keeps a stale buf and needs XdrBufStream_Create before it is used
   // again.
   free(stream->buf);
   if (stream->allocated) {
      free(stream);
   }
}

/* --- decoding --- */

bool
Xdr_DecodeBuffer(const void *bytes, size_t length, xdrproc_t codec, void *value)
{
   // The void pointer hides the type of value, so the compiler cannot check that it is the
   // structure codec expects.
   return QorXdr_Decode(reinterpret_cast<QorXdrProc>(codec), static_cast<const uint8_t *>(bytes),
                        length, value);
}

// This also works on a value whose version was refused, because VersionWord accepts any version
// while freeing.
void
Xdr_FreeValue(xdrproc_t codec, void *value)
{
   QorXdr_Free(reinterpret_cast<QorXdrProc>(codec), value);
}

void *
Xdr_GrowArray(void **array, u_int *count, size_t elementSize, u_int newElements)
{
   uint64_t total = static_cast<uint64_t>(*count) + newElements;
   // The new count must fit u_int and the byte size must fit size_t. The zero test comes before
   // the division it protects. These cases return null with the array unchanged, too.
   if (total > 0xFFFFFFFFu || elementSize == 0 || total > SIZE_MAX / elementSize) {
      return nullptr;
   }
   // A null *array with a count of 0 is a valid start, as realloc then allocates. At least one
   // byte is requested because realloc to size 0 may free the block.
   void *grown = realloc(*array, total == 0 ? 1 : total * elementSize);
   if (grown == nullptr) {
      return nullptr;
   }
   // The address is taken from grown, as realloc may have moved the array. With 3 elements of 16
   // bytes and 2 more, 80 bytes are requested, the new part starts at offset 48 and 32 bytes are
   // zeroed.
   auto *first = static_cast<uint8_t *>(grown) + static_cast<size_t>(*count) * elementSize;
   memset(first, 0, static_cast<size_t>(newElements) * elementSize);
   *array = grown;
   *count = static_cast<u_int>(total);
   // When newElements is 0 this points just past the last element and must not be dereferenced.
   return first;
}
