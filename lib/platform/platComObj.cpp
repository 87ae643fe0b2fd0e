/*
 * platComObj.cpp --
 *
 *    GUIDs, BSTRs, VARIANTs and arrays of VARIANT, the thread locale and
 *    type-library registration of the COM object layer.
 */
#include "platform/platComObj.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platLocale.h"
#include "platform/platPath.h"
#include "platform/platRegistry.h"
#include "platform/platResource.h"

// Implements the data side of the COM layer: identifiers, counted strings, variants, arrays of
// variants, the thread locale and type-library entries in the registry. Strings, variants and
// arrays own what they hold, so copying duplicates strings and arrays, adds a reference to
// objects, and clearing undoes either. Variant and array functions call each other, which handles
// arrays nested in variants to any depth. The locale is the only changing state kept here, one
// value per thread.
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IEnumVARIANT = {0x00020404, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A,
                                           {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A,
                                  {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

bool
PlatCom_IsEqualGuid(REFGUID a, REFGUID b)
{
   // A byte comparison is enough because the fields of a GUID leave no padding between them.
   return memcmp(&a, &b, sizeof(GUID)) == 0;
}

std::string
PlatCom_GuidToString(REFGUID g)
{
   // The text takes 38 characters and a terminator.
   char text[40];
   snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
            g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
            g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
   return text;
}

// Returns the value of a hex digit in either case, or -1 for any other character.
static int
PlatComHexDigit(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

bool
PlatCom_GuidFromString(const char *text, GUID *guid)
{
   /* Positions of the 32 digits in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". */
   static const char shape[] = "{........-....-....-....-............}";
   // The exact length is checked first, so the loop can index text by the positions of shape.
   if (text == nullptr || strlen(text) != sizeof shape - 1) {
      return false;
   }
   uint8_t bytes[16];
   int n = 0;
   for (size_t i = 0; i < sizeof shape - 1; i++) {
      if (shape[i] != '.') {
         if (text[i] != shape[i]) {
            return false;
         }
         continue;
      }
      int d = PlatComHexDigit(text[i]);
      if (d < 0) {
         return false;
      }
      // Digits arrive in pairs, the high half first: "C0" stores 0xC0 from C and then adds 0. The
      // first digit assigns the whole byte, so bytes needs no clearing beforehand.
      if (n % 2 == 0) {
         bytes[n / 2] = static_cast<uint8_t>(d << 4);
      } else {
         bytes[n / 2] |= static_cast<uint8_t>(d);
      }
      n++;
   }
   // The text has its highest byte first, so the numbers are built by shifting and do not depend
   // on the byte order of the host. guid is written only after the whole text has been accepted.
   guid->Data1 = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 |
                 bytes[3];
   guid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
   guid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
   memcpy(guid->Data4, bytes + 8, 8);
   return true;
}

/* BSTRs: a 32-bit byte count before the units, a NUL unit after them. */

BSTR
SysAllocStringLen(const char16_t *text, uint32_t length)
{
   // Keeps the byte count, with prefix and terminator, within 32 bits.
   if (length > (UINT32_MAX - 8) / 2) {
      return nullptr;
   }
   auto *block = static_cast<uint8_t *>(malloc(sizeof(uint32_t) + (length + 1) * 2u));
   if (block == nullptr) {
      return nullptr;
   }
   // The stored count is in bytes and leaves out the terminator: two units store 4.
   uint32_t bytes = length * 2u;
   memcpy(block, &bytes, sizeof bytes);
   // The caller gets a pointer 4 bytes into the block, so it must be released with SysFreeString
   // and not with free.
   auto *units = reinterpret_cast<char16_t *>(block + sizeof(uint32_t));
   // Without a text the units are zeroed, ready for the caller to fill in.
   if (text != nullptr) {
      memcpy(units, text, length * 2u);
   } else {
      memset(units, 0, length * 2u);
   }
   units[length] = 0;
   return units;
}

BSTR
SysAllocString(const char16_t *text)
{
   if (text == nullptr) {
      return nullptr;
   }
   uint32_t length = 0;
   while (text[length] != 0) {
      length++;
   }
   return SysAllocStringLen(text, length);
}

void
SysFreeString(BSTR text)
{
   if (text != nullptr) {
      // Steps back over the count to the address that malloc returned.
      free(reinterpret_cast<uint8_t *>(text) - sizeof(uint32_t));
   }
}

uint32_t
SysStringLen(BSTR text)
{
   if (text == nullptr) {
      return 0;
   }
   uint32_t bytes;
   // The length comes from the prefix, so embedded NULs are counted. The argument must be a real
   // BSTR, since a plain array has no count in front of it.
   memcpy(&bytes, reinterpret_cast<uint8_t *>(text) - sizeof(uint32_t), sizeof bytes);
   return bytes / 2;
}

std::u16string
PlatCom_Utf16FromUtf8(const char *text)
{
   if (text == nullptr) {
      return {};
   }
   size_t length = strlen(text);
   std::u16string out(PlatPath_Utf16Length(text), u'\0');
   // The extra unit in the capacity is the terminator slot that the string keeps behind its text.
   PlatPath_Utf8ToUtf16(text, length, out.data(), out.size() + 1);
   return out;
}

BSTR
PlatCom_BstrFromUtf8(const char *text)
{
   std::u16string wide = PlatCom_Utf16FromUtf8(text);
   // A null text gives an empty BSTR here, not a null one.
   return SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
}

std::string
PlatCom_BstrToUtf8(const char16_t *text)
{
   std::string out;
   if (text == nullptr) {
      return out;
   }
   // Stops at the first NUL, so a BSTR with an embedded NUL is cut there.
   for (size_t i = 0; text[i] != 0; i++) {
      uint32_t c = text[i];
      // Reading text[i + 1] stays in bounds: text[i] is not the terminator, so at least the
      // terminator follows.
      if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
         // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is then skipped
         // so that it is not taken for an unpaired one.
         c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
         i++;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
         c = 0xFFFD;
      }
      // The ranges decide between one and four bytes; U+00E9 falls in the second and becomes C3
      // A9.
      if (c < 0x80) {
         out += static_cast<char>(c);
      } else if (c < 0x800) {
         out += static_cast<char>(0xC0 | c >> 6);
         out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
         out += static_cast<char>(0xE0 | c >> 12);
         out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
         out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
         out += static_cast<char>(0xF0 | c >> 18);
         out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
         out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
         out += static_cast<char>(0x80 | (c & 0x3F));
      }
   }
   return out;
}

/* VARIANTs. */

void
VariantInit(VARIANT *v)
{
   // Overwrites without releasing, so it is meant for fresh storage; a variant that holds
   // something goes through VariantClear.
   memset(v, 0, sizeof *v);
   v->vt = VT_EMPTY;
}

HRESULT
VariantClear(VARIANT *v)
{
   switch (v->vt) {
   case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
   case VT_DISPATCH:
      if (v->pdispVal != nullptr) {
         v->pdispVal->Release();
      }
      break;
   case VT_UNKNOWN:
      if (v->punkVal != nullptr) {
         v->punkVal->Release();
      }
      break;
   case VT_ARRAY | VT_VARIANT:
      SafeArrayDestroy(v->parray);
      break;
   // Values of the remaining types have nothing released for them.
   default:
      break;
   }
   // Leaves the variant empty, so clearing it a second time releases nothing twice.
   VariantInit(v);
   return S_OK;
}

// Declared ahead because this function and VariantCopy call each other.
static SAFEARRAY *PlatComArrayCopy(const SAFEARRAY *source);

HRESULT
VariantCopy(VARIANT *dest, const VARIANT *source)
{
   if (dest == source) {
      return S_OK;
   }
   // The new value is completed in a local first. If memory runs out, dest still holds its old
   // content.
   VARIANT copy = *source;
   switch (source->vt) {
   case VT_BSTR:
      // The length is taken from the prefix, so text after an embedded NUL is copied too.
      copy.bstrVal = source->bstrVal == nullptr
                        ? nullptr
                        : SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
      if (source->bstrVal != nullptr && copy.bstrVal == nullptr) {
         return E_OUTOFMEMORY;
      }
      break;
   case VT_DISPATCH:
      if (copy.pdispVal != nullptr) {
         copy.pdispVal->AddRef();
      }
      break;
   case VT_UNKNOWN:
      if (copy.punkVal != nullptr) {
         copy.punkVal->AddRef();
      }
      break;
   case VT_ARRAY | VT_VARIANT:
      copy.parray = PlatComArrayCopy(source->parray);
      if (source->parray != nullptr && copy.parray == nullptr) {
         return E_OUTOFMEMORY;
      }
      break;
   default:
      break;
   }
   // Releases what dest held, so dest must be an initialised variant. This comes after the
   // references were added, in case dest held the last other reference to the same object.
   VariantClear(dest);
   *dest = copy;
   return S_OK;
}

/* Arrays of VARIANT. */

SAFEARRAY *
SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count)
{
   // VARIANT is the one element type supported.
   if (vt != VT_VARIANT) {
      return nullptr;
   }
   auto *array = static_cast<SAFEARRAY *>(calloc(1, sizeof(SAFEARRAY)));
   if (array == nullptr) {
      return nullptr;
   }
   array->lowerBound = lowerBound;
   array->count = count;
   // Zeroed memory makes every element an empty variant. A count of 0 still allocates one element,
   // so a null pointer can only mean a failed allocation.
   array->data = static_cast<VARIANT *>(calloc(count == 0 ? 1 : count, sizeof(VARIANT)));
   if (array->data == nullptr) {
      free(array);
      return nullptr;
   }
   return array;
}

HRESULT
SafeArrayDestroy(SAFEARRAY *array)
{
   if (array == nullptr) {
      return S_OK;
   }
   // Releases what the elements own before the memory that holds them goes.
   for (uint32_t i = 0; i < array->count; i++) {
      VariantClear(&array->data[i]);
   }
   free(array->data);
   free(array);
   return S_OK;
}

static SAFEARRAY *
PlatComArrayCopy(const SAFEARRAY *source)
{
   if (source == nullptr) {
      return nullptr;
   }
   SAFEARRAY *copy = SafeArrayCreateVector(VT_VARIANT, source->lowerBound, source->count);
   if (copy == nullptr) {
      return nullptr;
   }
   for (uint32_t i = 0; i < source->count; i++) {
      if (FAILED(VariantCopy(&copy->data[i], &source->data[i]))) {
         // The elements not yet reached are still empty, so destroying the partial copy releases
         // just what was copied.
         SafeArrayDestroy(copy);
         return nullptr;
      }
   }
   return copy;
}

// Turns a caller's index into an element address, or null when it lies outside the array. With
// lower bound 1 and count 3, index 3 gives slot 2, while 0 and 4 are refused.
static VARIANT *
PlatComArraySlot(SAFEARRAY *array, const int32_t *index)
{
   if (array == nullptr || index == nullptr) {
      return nullptr;
   }
   // Computed in 64 bits, because the difference of two 32-bit numbers can overflow.
   int64_t at = static_cast<int64_t>(*index) - array->lowerBound;
   if (at < 0 || at >= static_cast<int64_t>(array->count)) {
      return nullptr;
   }
   return &array->data[at];
}

HRESULT
SafeArrayGetElement(SAFEARRAY *array, const int32_t *index, void *value)
{
   VARIANT *slot = PlatComArraySlot(array, index);
   if (slot == nullptr) {
      // A null index on a valid array is reported as a bad index.
      return array == nullptr ? E_INVALIDARG : DISP_E_BADINDEX;
   }
   auto *out = static_cast<VARIANT *>(value);
   // value is treated as raw storage: its old content is not released, and the caller must clear
   // the copy it receives.
   VariantInit(out);
   return VariantCopy(out, slot);
}

HRESULT
SafeArrayPutElement(SAFEARRAY *array, const int32_t *index, const void *value)
{
   VARIANT *slot = PlatComArraySlot(array, index);
   if (slot == nullptr) {
      return array == nullptr ? E_INVALIDARG : DISP_E_BADINDEX;
   }
   // The array keeps its own copy and releases the element it replaces; the caller still owns
   // value.
   return VariantCopy(slot, static_cast<const VARIANT *>(value));
}

HRESULT
SafeArrayGetLBound(SAFEARRAY *array, uint32_t dim, int32_t *bound)
{
   // The arrays have a single dimension, and dimensions are numbered from 1.
   if (array == nullptr || bound == nullptr || dim != 1) {
      return E_INVALIDARG;
   }
   *bound = array->lowerBound;
   return S_OK;
}

HRESULT
SafeArrayGetUBound(SAFEARRAY *array, uint32_t dim, int32_t *bound)
{
   // The upper bound is inclusive: lower bound 0 with 3 elements gives 2, and an empty array gives
   // one less than its lower bound.
   if (array == nullptr || bound == nullptr || dim != 1) {
      return E_INVALIDARG;
   }
   *bound = array->lowerBound + static_cast<int32_t>(array->count) - 1;
   return S_OK;
}

/* The thread locale: 0 until the thread first sets or reads it. */
static thread_local LCID platComThreadLocale = 0;

bool
SetThreadLocale(LCID lcid)
{
   // The system default is stored as the constant itself, while the user default below is resolved
   // to an actual locale first.
   if (lcid == PLAT_LOCALE_SYSTEM_DEFAULT) {
      platComThreadLocale = PLAT_LOCALE_SYSTEM_DEFAULT;
      return true;
   }
   if (lcid == PLAT_LOCALE_USER_DEFAULT) {
      lcid = PlatLocale_GetUserDefaultLCID();
   }
   // Zero is refused because it marks a thread whose locale has not been set.
   if (lcid == 0 || lcid > 0xFFFFF) {
      return false;
   }
   platComThreadLocale = lcid;
   return true;
}

LCID
GetThreadLocale(void)
{
   // The first read fixes the value, so a later change of the user default does not reach this
   // thread.
   if (platComThreadLocale == 0) {
      platComThreadLocale = PlatLocale_GetUserDefaultLCID();
   }
   return platComThreadLocale;
}

/* Type libraries. */

HRESULT
PlatCom_LoadModuleTypeLib(const char *modulePath, uint32_t index, PlatTypeLibRecord *record)
{
   const PlatResource *res = PlatResource_Find(nullptr, PlatResource_Id(index), "TYPELIB");
   // A resource of any other size is passed over and the file next to the module is tried instead.
   if (res != nullptr && res->size == sizeof *record) {
      memcpy(record, res->data, sizeof *record);
      return S_OK;
   }
   if (modulePath == nullptr) {
      return TYPE_E_CANTLOADLIBRARY;
   }
   std::string file = modulePath;
   size_t slash = file.find_last_of("/\\");
   size_t dot = file.find_last_of('.');
   // Only a dot after the last separator starts an extension: "a/b.dll" becomes "a/b.tlb", and
   // "a.d/b" becomes "a.d/b.tlb".
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      file.erase(dot);
   }
   file += ".tlb";
   FILE *f = fopen(file.c_str(), "rb");
   if (f == nullptr) {
      return TYPE_E_CANTLOADLIBRARY;
   }
   PlatTypeLibRecord read;
   size_t got = fread(&read, 1, sizeof read, f);
   // Trying to read one byte more catches a file that is longer than the record. The local copy
   // keeps the caller's record unchanged when the file is refused.
   int extra = fgetc(f);
   fclose(f);
   if (got != sizeof read || extra != EOF) {
      return TYPE_E_CANTLOADLIBRARY;
   }
   *record = read;
   return S_OK;
}

static std::string
PlatComTypeLibKey(REFGUID libid, uint16_t major, uint16_t minor)
{
   char version[16];
   // The version parts are hexadecimal, so 1.10 is stored under "1.a".
   snprintf(version, sizeof version, "%x.%x", major, minor);
   return "TypeLib\\" + PlatCom_GuidToString(libid) + "\\" + version;
}

/* Sets the text value name (NULL: default) of key\subKey, creating the key. */
static bool
PlatComSetText(const std::string &key, const char *name, const char *text)
{
   HKEY h;
   if (PlatReg_CreateKey(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_WRITE, &h, nullptr) != ERROR_SUCCESS) {
      return false;
   }
   std::u16string wide = PlatCom_Utf16FromUtf8(text);
   // The size is in bytes and includes the terminator, so "0" is stored as 4 bytes.
   int32_t err = PlatReg_SetValue(h, name, REG_SZ, reinterpret_cast<const uint8_t *>(wide.c_str()),
                                  static_cast<uint32_t>((wide.size() + 1) * 2));
   PlatReg_CloseKey(h);
   return err == ERROR_SUCCESS;
}

HRESULT
RegisterTypeLib(const PlatTypeLibRecord *record, const char *fullPath, const char *helpDir)
{
   if (record == nullptr || fullPath == nullptr) {
      return E_INVALIDARG;
   }
   std::string key = PlatComTypeLibKey(record->libid, record->majorVersion,
                                       record->minorVersion);
   char lcid[16];
   // The locale becomes a key name in hex without leading zeros: 0x0409 gives "409".
   snprintf(lcid, sizeof lcid, "%x", record->lcid);
   // The length is bounded by the field, so a help text that fills it without a terminator is not
   // read past its end.
   std::string helpText(record->helpText, strnlen(record->helpText, sizeof record->helpText));
   // The first failing write ends the chain, and the keys written before it stay in place.
   bool ok = PlatComSetText(key, nullptr, helpText.c_str()) &&
             PlatComSetText(key + "\\" + lcid + "\\win32", nullptr, fullPath) &&
             PlatComSetText(key + "\\FLAGS", nullptr, "0") &&
             PlatComSetText(key + "\\HELPDIR", nullptr, helpDir == nullptr ? "" : helpDir);
   return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT
UnRegisterTypeLib(REFGUID libid, uint16_t major, uint16_t minor, LCID lcid)
{
   (void)lcid;
   std::string key = PlatComTypeLibKey(libid, major, minor);
   // Removes the version with everything below it, for whichever locale it was registered.
   int32_t err = PlatReg_DeleteTree(HKEY_CLASSES_ROOT, key.c_str());
   if (err != ERROR_SUCCESS) {
      return TYPE_E_REGISTRYACCESS;   /* also when that version is not registered */
   }
   /* The library's own key goes with its last version. */
   std::string libKey = "TypeLib\\" + PlatCom_GuidToString(libid);
   HKEY h;
   // The version is already gone at this point, so a failure to open or delete the library key
   // does not change the result.
   if (PlatReg_OpenKey(HKEY_CLASSES_ROOT, libKey.c_str(), 0, KEY_READ, &h) == ERROR_SUCCESS) {
      char *name = nullptr;
      // Asking for the first subkey is enough to learn whether another version is still
      // registered.
      bool empty = PlatReg_EnumKey(h, 0, &name, nullptr, nullptr) != ERROR_SUCCESS;
      free(name);
      PlatReg_CloseKey(h);
      if (empty) {
         PlatReg_DeleteKey(HKEY_CLASSES_ROOT, libKey.c_str());
      }
   }
   return S_OK;
}
