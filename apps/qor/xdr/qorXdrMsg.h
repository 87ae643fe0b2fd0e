/*
 * qorXdrMsg.h --
 *
 *    The XDR payloads of guest messages and the two streams the handlers use.
 *
 *    XdrBufStream is an encode-direction XDR stream whose output is a
 *    growable ByteBuf: a sender puts its command text with
 *    XdrBufStream_PutRaw, then runs a payload codec, and hands the bytes to
 *    the host-to-guest command queue; the XDR data starts right after the
 *    text, without alignment. Xdr_DecodeBuffer runs a codec over received
 *    bytes.
 *
 *    Every payload but XdrPropertyList is versioned: a 4-byte version with
 *    one accepted value (XdrEntryListV2: 2, the others 1) and, except in
 *    XdrCharInlineV1, an optional pointer to the body. char[n] fields are
 *    vectors of n characters of 4 bytes each.
 *
 *    Ownership: decoded strings, arrays, opaque data and bodies are
 *    malloc'ed by libtirpc; release a decoded value with Xdr_FreeValue and
 *    the same codec (Xdr_DecodeBuffer has done so already on failure).
 *    The unbounded strings and opaque bytes of XdrRecord are bounded, when
 *    decoding, by the bytes left in the received buffer, checked before
 *    anything is allocated.
 */
#pragma once

#include "misc/byteBuf.h"

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>

enum {
   XDRMSG_VERSION = 1,
   XDRMSG_ENTRY_LIST_VERSION = 2,
   XDRMSG_ENTRY_TEXT = 64,           /* char[64] of an entry */
   XDRMSG_GROUP_LABEL = 18,          /* char[18] of a group */
   XDRMSG_GROUP_ENTRIES_MAX = 64,
   XDRMSG_LIST_GROUPS_MAX = 16,
   XDRMSG_UPLOAD_CHUNK_MAX = 49152,
   XDRMSG_INT_LIST_MAX = 256,
   XDRMSG_TEXT_LIST_MAX = 16,
   XDRMSG_TEXT_LIST_TEXT_MAX = 32,
   XDRMSG_SHORT_TEXT_MAX = 64,
   XDRMSG_ANSWER_MAX = 10240,
   XDRMSG_PROPERTY_KEY_MAX = 64,
   XDRMSG_PROPERTY_TEXT_MAX = 1040,
   XDRMSG_PROPERTY_LIST_MAX = 32,
   XDRMSG_SCRIPT_TEXT_MAX = 1040,
   XDRMSG_SCRIPT_LINES_MAX = 32,
   XDRMSG_SCRIPT_LINE_MAX = 8192,
};

/* --- body structures, fields in wire order --- */

/* An integer in its own versioned wrapper (version must be 1). */
struct XdrVersionedInt {
   uint32_t version;
   int32_t value;
};

struct XdrEntry {                       /* A */
   int32_t id;
   char kind;
   char name[XDRMSG_ENTRY_TEXT];
   char value[XDRMSG_ENTRY_TEXT];
};

struct XdrEntryGroup {                  /* B */
   char label[XDRMSG_GROUP_LABEL];
   u_int entryCount;                    /* <= 64 */
   XdrEntry *entries;
};

struct XdrEntryList {                   /* body of XdrEntryListV2 */
   u_int groupCount;                    /* <= 16 */
   XdrEntryGroup *groups;
};

struct XdrValues {                      /* D */
   int32_t first;
   int32_t second;
   XdrVersionedInt third;
};

struct XdrValuesFlag {                  /* E */
   int32_t first;
   int32_t second;
   XdrVersionedInt third;
   bool_t flag;
};

struct XdrUploadStart {                 /* F */
   int32_t uploadId;
   int32_t first;
   int32_t second;
   int32_t totalSize;
};

struct XdrUploadChunk {                 /* G */
   int32_t uploadId;
   int32_t offset;
   u_int dataLength;                    /* <= 49152 */
   char *data;
};

struct XdrIntList {                     /* H */
   u_int count;                         /* <= 256 */
   int32_t *values;
};

struct XdrTextList {                    /* I */
   u_int count;                         /* <= 16 */
   char **texts;                        /* each <= 32 bytes */
};

struct XdrShortText {                   /* body of XdrShortTextV1 */
   char *text;                          /* <= 64 bytes */
};

struct XdrAnswer {                      /* J */
   int32_t first;
   int32_t second;
   u_int dataLength;                    /* <= 10240 */
   char *data;
};

struct XdrRecord {                      /* K */
   char *name;
   int32_t kind;                        /* an enumeration: 1, 2 or 3 */
   int32_t first;
   int32_t second;
   int32_t third;
   u_int dataLength;
   char *data;
   char *text1;
   char *text2;
};

struct XdrSetting {                     /* L */
   char *name;
   int32_t first;
   int32_t second;
   int32_t third;
};

struct XdrProperty {                    /* M */
   char *key;                           /* <= 64 */
   char *value1;                        /* <= 1040 */
   char *value2;                        /* <= 1040 */
};

struct XdrPropertyList {                /* N, also the unversioned payload */
   u_int count;                         /* <= 32 */
   XdrProperty *properties;
};

struct XdrScript {                      /* O */
   char *text1;                         /* <= 1040 */
   char *text2;                         /* <= 1040 */
   u_int lineCount;                     /* <= 32 */
   char **lines;                        /* each <= 8192 */
};

/*
 * The guest operations' payloads: texts, pairs and arrays that are not
 * bounded on the wire, bounded when decoding by the bytes received.
 */
struct XdrText {                        /* Q1, Q5 */
   char *text;
};
struct XdrTextPair {
   char *first;
   char *second;
};
struct XdrHandler {                     /* Q2 */
   char *text1;
   char *text2;
   char *text3;
   u_int pairCount;
   XdrTextPair *pairs;
};
struct XdrTexts3 {                      /* Q3 */
   char *text1;
   char *text2;
   char *text3;
};
struct XdrLogon {                       /* Q4 */
   char *user;
   char *password;
};
struct XdrFlag {                        /* Q6 */
   bool_t value;
};
struct XdrFlagUser {                    /* Q7 */
   bool_t value;
   char *user;
};
struct XdrImage {
   int32_t width;
   int32_t height;
   u_int size;
   char *data;
};
struct XdrImageList {                   /* Q8 */
   char *name;
   u_int imageCount;
   XdrImage *images;
};
struct XdrTextEntry {
   char *text1;
   char *text2;
   char *text3;
   char *text4;
   u_int pairCount;
   XdrTextPair *pairs;
};
struct XdrTextEntryList {               /* Q9 */
   u_int count;
   XdrTextEntry *entries;
};

/* --- payloads: version and (except XdrCharInlineV1) an optional body --- */

struct XdrEntryListV2 { uint32_t version; XdrEntryList *body; };      /* P1 */
struct XdrValuesV1 { uint32_t version; XdrValues *body; };            /* P2 */
struct XdrValuesFlagV1 { uint32_t version; XdrValuesFlag *body; };    /* P3 */
struct XdrUploadChunkV1 { uint32_t version; XdrUploadChunk *body; };  /* P4 */
struct XdrUploadStartV1 { uint32_t version; XdrUploadStart *body; };  /* P5 */
struct XdrIntV1 { uint32_t version; int32_t *body; };                 /* P6 */
struct XdrIntListV1 { uint32_t version; XdrIntList *body; };          /* P7 */
struct XdrCharInlineV1 { uint32_t version; char value; };             /* P8 */
struct XdrTextListV1 { uint32_t version; XdrTextList *body; };        /* P9 */
struct XdrShortTextV1 { uint32_t version; XdrShortText *body; };      /* P10 */
struct XdrCharV1 { uint32_t version; char *body; };                   /* P11 */
struct XdrAnswerV1 { uint32_t version; XdrAnswer *body; };            /* P12 */
struct XdrRecordV1 { uint32_t version; XdrRecord *body; };            /* P13 */
struct XdrSettingV1 { uint32_t version; XdrSetting *body; };          /* P14 */
/* P15 is XdrPropertyList itself. */
struct XdrScriptV1 { uint32_t version; XdrScript *body; };            /* P16 */
struct XdrTextV1 { uint32_t version; XdrText *body; };                /* Q1, Q5 */
struct XdrHandlerV1 { uint32_t version; XdrHandler *body; };          /* Q2 */
struct XdrTexts3V1 { uint32_t version; XdrTexts3 *body; };            /* Q3 */
struct XdrLogonV1 { uint32_t version; XdrLogon *body; };              /* Q4 */
struct XdrFlagV1 { uint32_t version; XdrFlag *body; };                /* Q6 */
struct XdrFlagUserV1 { uint32_t version; XdrFlagUser *body; };        /* Q7 */
struct XdrImageListV1 { uint32_t version; XdrImageList *body; };      /* Q8 */
struct XdrTextEntryListV1 { uint32_t version; XdrTextEntryList *body; }; /* Q9 */

/* The codecs: encode, decode or free by the stream's direction; FALSE on the first failing field. */
bool_t XdrMsg_VersionedInt(XDR *xdrs, XdrVersionedInt *p);
bool_t XdrMsg_Entry(XDR *xdrs, XdrEntry *p);
bool_t XdrMsg_EntryGroup(XDR *xdrs, XdrEntryGroup *p);
bool_t XdrMsg_EntryList(XDR *xdrs, XdrEntryList *p);
bool_t XdrMsg_Values(XDR *xdrs, XdrValues *p);
bool_t XdrMsg_ValuesFlag(XDR *xdrs, XdrValuesFlag *p);
bool_t XdrMsg_UploadStart(XDR *xdrs, XdrUploadStart *p);
bool_t XdrMsg_UploadChunk(XDR *xdrs, XdrUploadChunk *p);
bool_t XdrMsg_IntList(XDR *xdrs, XdrIntList *p);
bool_t XdrMsg_TextList(XDR *xdrs, XdrTextList *p);
bool_t XdrMsg_ShortText(XDR *xdrs, XdrShortText *p);
bool_t XdrMsg_Answer(XDR *xdrs, XdrAnswer *p);
bool_t XdrMsg_Record(XDR *xdrs, XdrRecord *p);
bool_t XdrMsg_Setting(XDR *xdrs, XdrSetting *p);
bool_t XdrMsg_Property(XDR *xdrs, XdrProperty *p);
bool_t XdrMsg_PropertyList(XDR *xdrs, XdrPropertyList *p);
bool_t XdrMsg_Script(XDR *xdrs, XdrScript *p);

bool_t XdrMsg_EntryListV2(XDR *xdrs, XdrEntryListV2 *p);
bool_t XdrMsg_ValuesV1(XDR *xdrs, XdrValuesV1 *p);
bool_t XdrMsg_ValuesFlagV1(XDR *xdrs, XdrValuesFlagV1 *p);
bool_t XdrMsg_UploadChunkV1(XDR *xdrs, XdrUploadChunkV1 *p);
bool_t XdrMsg_UploadStartV1(XDR *xdrs, XdrUploadStartV1 *p);
bool_t XdrMsg_IntV1(XDR *xdrs, XdrIntV1 *p);
bool_t XdrMsg_IntListV1(XDR *xdrs, XdrIntListV1 *p);
bool_t XdrMsg_CharInlineV1(XDR *xdrs, XdrCharInlineV1 *p);
bool_t XdrMsg_TextListV1(XDR *xdrs, XdrTextListV1 *p);
bool_t XdrMsg_ShortTextV1(XDR *xdrs, XdrShortTextV1 *p);
bool_t XdrMsg_CharV1(XDR *xdrs, XdrCharV1 *p);
bool_t XdrMsg_AnswerV1(XDR *xdrs, XdrAnswerV1 *p);
bool_t XdrMsg_RecordV1(XDR *xdrs, XdrRecordV1 *p);
bool_t XdrMsg_SettingV1(XDR *xdrs, XdrSettingV1 *p);
bool_t XdrMsg_ScriptV1(XDR *xdrs, XdrScriptV1 *p);
bool_t XdrMsg_TextV1(XDR *xdrs, XdrTextV1 *p);
bool_t XdrMsg_HandlerV1(XDR *xdrs, XdrHandlerV1 *p);
bool_t XdrMsg_Texts3V1(XDR *xdrs, XdrTexts3V1 *p);
bool_t XdrMsg_LogonV1(XDR *xdrs, XdrLogonV1 *p);
bool_t XdrMsg_FlagV1(XDR *xdrs, XdrFlagV1 *p);
bool_t XdrMsg_FlagUserV1(XDR *xdrs, XdrFlagUserV1 *p);
bool_t XdrMsg_ImageListV1(XDR *xdrs, XdrImageListV1 *p);
bool_t XdrMsg_TextEntryListV1(XDR *xdrs, XdrTextEntryListV1 *p);

/* --- the encoder stream --- */

/* x must stay the first member: the stream is passed to codecs as an XDR *. */
struct XdrBufStream {
   XDR x;            /* direction XDR_ENCODE, the operations table below */
   ByteBuf *buf;     /* owned */
   bool allocated;   /* the record itself was allocated by XdrBufStream_Create */
};

/* A stream over a new buffer, in *record when given; NULL when an allocation fails. */
XdrBufStream *XdrBufStream_Create(XdrBufStream *record);

/* Appends raw bytes (the command text in front of the XDR data). */
bool XdrBufStream_PutRaw(XdrBufStream *stream, const void *bytes, size_t length);

/* Bytes written so far (also the stream's get-position). */
size_t XdrBufStream_GetLength(const XdrBufStream *stream);

/* The buffer's bytes, still owned by the stream. */
const uint8_t *XdrBufStream_GetData(const XdrBufStream *stream);

/* A malloc'ed copy of the bytes (at least one byte is allocated); NULL when it fails. */
uint8_t *XdrBufStream_TakeCopy(const XdrBufStream *stream);

/*
 * Frees the buffer's bytes when freeContents is set (else they stay alive
 * for whoever took them with ByteBuf_Detach), the buffer record, and the
 * stream record when XdrBufStream_Create allocated it.
 */
void XdrBufStream_Destroy(XdrBufStream *stream, bool freeContents);

/* --- decoding and helpers --- */

/*
 * Decodes length bytes into *value (zeroed by the caller) with codec; on failure
 * whatever the codec had allocated is freed. The caller frees a decoded
 * value with Xdr_FreeValue.
 */
bool Xdr_DecodeBuffer(const void *bytes, size_t length, xdrproc_t codec, void *value);

/* Frees what a decode allocated inside *value (the record itself is the caller's). */
void Xdr_FreeValue(xdrproc_t codec, void *value);

/*
 * Grows the malloc'ed array *array of *count elements of elementSize bytes
 * by newElements zeroed elements; returns the first new one, or NULL (the
 * array unchanged) when the reallocation fails.
 */
void *Xdr_GrowArray(void **array, u_int *count, size_t elementSize, u_int newElements);

/* A codec in libtirpc's form. */
template <typename T>
inline xdrproc_t
XdrMsg_Codec(bool_t (*proc)(XDR *, T *))
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(proc));
}
