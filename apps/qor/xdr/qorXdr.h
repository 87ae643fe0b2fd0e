/*
 * qorXdr.h --
 *
 *    The VM process's XDR module: the codecs of the request structures its
 *    VMDB request handlers and its guest channel exchange. Each structure
 *    has an xdr procedure (so that callers compose them into their own
 *    payloads) built from libtirpc's primitives; QorXdr_Encode and
 *    QorXdr_Decode run a procedure over a memory stream.
 *
 *    A versioned form is a 32-bit version word, which must be 1, followed
 *    by an optional pointer to the structure. Every string and array has a
 *    limit; a decoder refuses a length over its limit before it allocates
 *    anything for it.
 *
 *    Ownership: decoded strings and arrays are malloc'ed by libtirpc and are
 *    released with QorXdr_Free on the same procedure; a failed decode has
 *    freed what it had built.
 */
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>

enum {
   QORXDR_VERSION = 1,
   QORXDR_NAME_MAX = 32,
   QORXDR_KEY_MAX = 64,
   QORXDR_FIELD_MAX = 256,
   QORXDR_PATH_MAX = 1024,
   QORXDR_TEXT_MAX = 1040,
   QORXDR_ITEM_PAIRS_MAX = 16,
   QORXDR_ITEM_TRIPLES_MAX = 8,
   QORXDR_LIST_ITEMS_MAX = 128,
   QORXDR_NAMED_PAIRS_MAX = 16,
   /* The versioned lists of the USB device families: elements and their strings. */
   QORXDR_USB_LIST_MAX = 65536,
   QORXDR_USB_STRING_MAX = 256,
};

/* key: at most 64 bytes; value: at most 1040. */
struct QorXdrEntryPair {
   char *key;
   char *value;
};

/* Two integers and a text of at most 1040 bytes. */
struct QorXdrEntryTriple {
   int32_t first;
   int32_t second;
   char *text;
};

/* name (32), two fields (256 each), up to 16 pairs, a note (256), up to 8 triples. */
struct QorXdrItem {
   char *name;
   char *field1;
   char *field2;
   u_int pairCount;
   QorXdrEntryPair *pairs;
   char *note;
   u_int tripleCount;
   QorXdrEntryTriple *triples;
};

/* Up to 128 items. */
struct QorXdrItemList {
   u_int itemCount;
   QorXdrItem *items;
};

/* A text of at most 1040 bytes. */
struct QorXdrLongText {
   char *text;
};

/* A path of at most 1024 bytes. */
struct QorXdrPathText {
   char *path;
};

/* Two texts of at most 1040 bytes. */
struct QorXdrTextPair {
   char *first;
   char *second;
};

/* name (32), two fields (256 each), up to 16 text pairs. */
struct QorXdrNamedItem {
   char *name;
   char *field1;
   char *field2;
   u_int pairCount;
   QorXdrTextPair *pairs;
};

/* name (32) and two fields (256 each). */
struct QorXdrNameTriple {
   char *name;
   char *field1;
   char *field2;
};

/* The versioned forms: version (QORXDR_VERSION) and an optional structure. */
struct QorXdrItemListV {
   uint32_t version;
   QorXdrItemList *value;
};
struct QorXdrLongTextV {
   uint32_t version;
   QorXdrLongText *value;
};
struct QorXdrPathTextV {
   uint32_t version;
   QorXdrPathText *value;
};
struct QorXdrNamedItemV {
   uint32_t version;
   QorXdrNamedItem *value;
};
struct QorXdrNameTripleV {
   uint32_t version;
   QorXdrNameTriple *value;
};

/*
 * The versioned lists of the USB device families: a version word (which
 * must be QORXDR_VERSION) and a counted array, without an optional pointer.
 */
struct QorXdrIntList {
   uint32_t version;
   u_int count;
   int32_t *values;
};
struct QorXdrStringPair {
   char *first;    /* at most 256 bytes */
   char *second;   /* at most 256 bytes */
};
struct QorXdrStringPairList {
   uint32_t version;
   u_int count;
   QorXdrStringPair *pairs;
};
struct QorXdrIntString {
   int32_t value;
   char *text;     /* at most 256 bytes */
};
struct QorXdrIntStringList {
   uint32_t version;
   u_int count;
   QorXdrIntString *entries;
};

/* The procedures; each answers FALSE when a member fails or a limit is exceeded. */
bool_t QorXdr_EntryPair(XDR *xdrs, QorXdrEntryPair *p);
bool_t QorXdr_EntryTriple(XDR *xdrs, QorXdrEntryTriple *p);
bool_t QorXdr_Item(XDR *xdrs, QorXdrItem *p);
bool_t QorXdr_ItemList(XDR *xdrs, QorXdrItemList *p);
bool_t QorXdr_LongText(XDR *xdrs, QorXdrLongText *p);
bool_t QorXdr_PathText(XDR *xdrs, QorXdrPathText *p);
bool_t QorXdr_TextPair(XDR *xdrs, QorXdrTextPair *p);
bool_t QorXdr_NamedItem(XDR *xdrs, QorXdrNamedItem *p);
bool_t QorXdr_NameTriple(XDR *xdrs, QorXdrNameTriple *p);
bool_t QorXdr_ItemListV(XDR *xdrs, QorXdrItemListV *p);
bool_t QorXdr_LongTextV(XDR *xdrs, QorXdrLongTextV *p);
bool_t QorXdr_PathTextV(XDR *xdrs, QorXdrPathTextV *p);
bool_t QorXdr_NamedItemV(XDR *xdrs, QorXdrNamedItemV *p);
bool_t QorXdr_NameTripleV(XDR *xdrs, QorXdrNameTripleV *p);
bool_t QorXdr_IntList(XDR *xdrs, QorXdrIntList *p);
bool_t QorXdr_StringPairList(XDR *xdrs, QorXdrStringPairList *p);
bool_t QorXdr_IntStringList(XDR *xdrs, QorXdrIntStringList *p);

/* A procedure of the table above, as the generic codec calls it. */
typedef bool_t (*QorXdrProc)(XDR *xdrs, void *object);

template <typename T>
inline QorXdrProc
QorXdr_Proc(bool_t (*proc)(XDR *, T *))
{
   return reinterpret_cast<QorXdrProc>(reinterpret_cast<void (*)(void)>(proc));
}

/*
 * Encodes object with proc into a new buffer (*out, malloc'ed, *outLen
 * bytes). False, with *out NULL, when a member fails or exceeds its limit.
 */
bool QorXdr_Encode(QorXdrProc proc, const void *object, uint8_t **out, size_t *outLen);

/*
 * Decodes length bytes into object (zeroed by the caller or by this call).
 * False when the data does not decode; the partial object is then freed.
 */
bool QorXdr_Decode(QorXdrProc proc, const uint8_t *data, size_t length, void *object);

/* Frees what a decode allocated inside object (the object itself is the caller's). */
void QorXdr_Free(QorXdrProc proc, void *object);
