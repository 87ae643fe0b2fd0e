/*
 * qorXdr.cpp --
 *
 *    The XDR codecs of the VM process's request structures, composed of
 *    libtirpc's primitives. xdr_string and xdr_array compare a decoded
 *    length with their limit before they allocate, so a length word over a
 *    limit costs nothing.
 */
#include "qor/xdr/qorXdr.h"
#include "qor/xdr/qorXdrInt.h"

#include <cstdlib>
#include <cstring>

namespace {

bool_t
XdrText(XDR *xdrs, char **text, u_int limit)
{
   return xdr_string(xdrs, text, limit);
}

template <typename T>
bool_t
XdrArray(XDR *xdrs, T **elements, u_int *count, u_int limit, bool_t (*proc)(XDR *, T *))
{
   return qorxdr::Array(xdrs, elements, count, limit, proc);
}

template <typename T>
bool_t
XdrVersioned(XDR *xdrs, uint32_t *version, T **value, bool_t (*proc)(XDR *, T *))
{
   return qorxdr::Versioned(xdrs, version, QORXDR_VERSION, value, proc);
}

}  // namespace

bool_t
QorXdr_EntryPair(XDR *xdrs, QorXdrEntryPair *p)
{
   return XdrText(xdrs, &p->key, QORXDR_KEY_MAX) && XdrText(xdrs, &p->value, QORXDR_TEXT_MAX);
}

bool_t
QorXdr_EntryTriple(XDR *xdrs, QorXdrEntryTriple *p)
{
   return xdr_int32_t(xdrs, &p->first) && xdr_int32_t(xdrs, &p->second) &&
          XdrText(xdrs, &p->text, QORXDR_TEXT_MAX);
}

bool_t
QorXdr_Item(XDR *xdrs, QorXdrItem *p)
{
   return XdrText(xdrs, &p->name, QORXDR_NAME_MAX) &&
          XdrText(xdrs, &p->field1, QORXDR_FIELD_MAX) &&
          XdrText(xdrs, &p->field2, QORXDR_FIELD_MAX) &&
          XdrArray(xdrs, &p->pairs, &p->pairCount, QORXDR_ITEM_PAIRS_MAX, QorXdr_EntryPair) &&
          XdrText(xdrs, &p->note, QORXDR_FIELD_MAX) &&
          XdrArray(xdrs, &p->triples, &p->tripleCount, QORXDR_ITEM_TRIPLES_MAX,
                   QorXdr_EntryTriple);
}

bool_t
QorXdr_ItemList(XDR *xdrs, QorXdrItemList *p)
{
   return XdrArray(xdrs, &p->items, &p->itemCount, QORXDR_LIST_ITEMS_MAX, QorXdr_Item);
}

bool_t
QorXdr_LongText(XDR *xdrs, QorXdrLongText *p)
{
   return XdrText(xdrs, &p->text, QORXDR_TEXT_MAX);
}

bool_t
QorXdr_PathText(XDR *xdrs, QorXdrPathText *p)
{
   return XdrText(xdrs, &p->path, QORXDR_PATH_MAX);
}

bool_t
QorXdr_TextPair(XDR *xdrs, QorXdrTextPair *p)
{
   return XdrText(xdrs, &p->first, QORXDR_TEXT_MAX) && XdrText(xdrs, &p->second, QORXDR_TEXT_MAX);
}

bool_t
QorXdr_NamedItem(XDR *xdrs, QorXdrNamedItem *p)
{
   return XdrText(xdrs, &p->name, QORXDR_NAME_MAX) &&
          XdrText(xdrs, &p->field1, QORXDR_FIELD_MAX) &&
          XdrText(xdrs, &p->field2, QORXDR_FIELD_MAX) &&
          XdrArray(xdrs, &p->pairs, &p->pairCount, QORXDR_NAMED_PAIRS_MAX, QorXdr_TextPair);
}

bool_t
QorXdr_NameTriple(XDR *xdrs, QorXdrNameTriple *p)
{
   return XdrText(xdrs, &p->name, QORXDR_NAME_MAX) &&
          XdrText(xdrs, &p->field1, QORXDR_FIELD_MAX) &&
          XdrText(xdrs, &p->field2, QORXDR_FIELD_MAX);
}

bool_t
QorXdr_ItemListV(XDR *xdrs, QorXdrItemListV *p)
{
   return XdrVersioned(xdrs, &p->version, &p->value, QorXdr_ItemList);
}

bool_t
QorXdr_LongTextV(XDR *xdrs, QorXdrLongTextV *p)
{
   return XdrVersioned(xdrs, &p->version, &p->value, QorXdr_LongText);
}

bool_t
QorXdr_PathTextV(XDR *xdrs, QorXdrPathTextV *p)
{
   return XdrVersioned(xdrs, &p->version, &p->value, QorXdr_PathText);
}

bool_t
QorXdr_NamedItemV(XDR *xdrs, QorXdrNamedItemV *p)
{
   return XdrVersioned(xdrs, &p->version, &p->value, QorXdr_NamedItem);
}

bool_t
QorXdr_NameTripleV(XDR *xdrs, QorXdrNameTripleV *p)
{
   return XdrVersioned(xdrs, &p->version, &p->value, QorXdr_NameTriple);
}

namespace {

bool_t
XdrInt32(XDR *xdrs, int32_t *value)
{
   return xdr_int32_t(xdrs, value);
}

bool_t
XdrStringPair(XDR *xdrs, QorXdrStringPair *p)
{
   return XdrText(xdrs, &p->first, QORXDR_USB_STRING_MAX) &&
          XdrText(xdrs, &p->second, QORXDR_USB_STRING_MAX);
}

bool_t
XdrIntString(XDR *xdrs, QorXdrIntString *p)
{
   return xdr_int32_t(xdrs, &p->value) && XdrText(xdrs, &p->text, QORXDR_USB_STRING_MAX);
}

}  // namespace

bool_t
QorXdr_IntList(XDR *xdrs, QorXdrIntList *p)
{
   return qorxdr::VersionWord(xdrs, &p->version, QORXDR_VERSION) &&
          XdrArray(xdrs, &p->values, &p->count, QORXDR_USB_LIST_MAX, XdrInt32);
}

bool_t
QorXdr_StringPairList(XDR *xdrs, QorXdrStringPairList *p)
{
   return qorxdr::VersionWord(xdrs, &p->version, QORXDR_VERSION) &&
          XdrArray(xdrs, &p->pairs, &p->count, QORXDR_USB_LIST_MAX, XdrStringPair);
}

bool_t
QorXdr_IntStringList(XDR *xdrs, QorXdrIntStringList *p)
{
   return qorxdr::VersionWord(xdrs, &p->version, QORXDR_VERSION) &&
          XdrArray(xdrs, &p->entries, &p->count, QORXDR_USB_LIST_MAX, XdrIntString);
}

/* A generic procedure in libtirpc's form. */
static xdrproc_t
QorXdrTirpc(QorXdrProc proc)
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(proc));
}

/*
 * Runs proc over the caller's object. The procedure is typed for its
 * structure, not for void *: libtirpc makes the call (an object that is
 * there is neither allocated nor, encoding or decoding, freed), as it calls
 * every member procedure, so no call of ours goes through the wrong type.
 */
static bool
QorXdrRun(XDR *xdrs, QorXdrProc proc, void *object)
{
   char *p = static_cast<char *>(object);
   return xdr_reference(xdrs, &p, 0, QorXdrTirpc(proc)) != 0;
}

bool
QorXdr_Encode(QorXdrProc proc, const void *object, uint8_t **out, size_t *outLen)
{
   *out = nullptr;
   *outLen = 0;
   void *obj = const_cast<void *>(object);  // encoding only reads it
   xdrproc_t tproc = QorXdrTirpc(proc);
   // xdr_sizeof runs the procedure over a counting stream; it fails (0)
   // when the procedure does, limits included.
   u_long size = xdr_sizeof(tproc, obj);
   if (size == 0) {
      return false;
   }
   auto *buffer = static_cast<uint8_t *>(malloc(size));
   if (buffer == nullptr) {
      return false;
   }
   XDR xdrs;
   xdrmem_create(&xdrs, reinterpret_cast<char *>(buffer), static_cast<u_int>(size), XDR_ENCODE);
   bool ok = QorXdrRun(&xdrs, proc, obj) && xdr_getpos(&xdrs) == size;
   xdr_destroy(&xdrs);
   if (!ok) {
      free(buffer);
      return false;
   }
   *out = buffer;
   *outLen = size;
   return true;
}

bool
QorXdr_Decode(QorXdrProc proc, const uint8_t *data, size_t length, void *object)
{
   if (length > 0xFFFFFFFFu) {
      return false;
   }
   /*
    * The memory stream's inline reads (the bounds checks of unbounded
    * fields use them) refuse a buffer that is not 4-byte aligned, as an
    * answer behind its status text is: such bytes are decoded from a copy.
    */
   uint8_t *copy = nullptr;
   if ((reinterpret_cast<uintptr_t>(data) & 3) != 0 && length != 0) {
      copy = static_cast<uint8_t *>(malloc(length));
      if (copy == nullptr) {
         return false;
      }
      memcpy(copy, data, length);
      data = copy;
   }
   XDR xdrs;
   xdrmem_create(&xdrs, const_cast<char *>(reinterpret_cast<const char *>(data)),
                 static_cast<u_int>(length), XDR_DECODE);
   bool ok = QorXdrRun(&xdrs, proc, object);
   xdr_destroy(&xdrs);
   if (copy != nullptr) {
      explicit_bzero(copy, length);
      free(copy);
   }
   if (!ok) {
      QorXdr_Free(proc, object);
   }
   return ok;
}

void
QorXdr_Free(QorXdrProc proc, void *object)
{
   xdr_free(QorXdrTirpc(proc), static_cast<char *>(object));
}
