/*
 * platComObj.h --
 *
 *    The COM object layer that in-process servers and their hosts share on
 *    this host: GUIDs, the HRESULT values callers branch on, the IUnknown,
 *    IDispatch, IClassFactory and connection-point interfaces as abstract
 *    classes with the Windows member order, length-prefixed BSTRs of
 *    UTF-16 units, VARIANTs of the kinds automation passes (empty, 16- and
 *    32-bit integers, booleans, BSTRs, dispatch and unknown pointers,
 *    one-dimensional arrays of VARIANT), the calling thread's locale, and
 *    type-library registration over the platform registry.
 *
 *    There are no type-library files: a module's library is a
 *    PlatTypeLibRecord kept as its "TYPELIB" resource (platResource.h), or
 *    the same bytes in a file. Registering one writes the keys Windows
 *    writes for a library that declares no interface of its own.
 *
 *    Reference counting follows COM: a returned interface pointer carries
 *    one reference that its receiver gives back with Release.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

typedef int32_t HRESULT;
typedef uint32_t LCID;
typedef int32_t DISPID;

/* A 128-bit identifier in the Windows layout. */
struct GUID {
   uint32_t Data1;
   uint16_t Data2;
   uint16_t Data3;
   uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID &REFGUID;
typedef const GUID &REFIID;
typedef const GUID &REFCLSID;

/* The 16-byte comparison of IsEqualGUID. */
bool PlatCom_IsEqualGuid(REFGUID a, REFGUID b);
inline bool operator==(REFGUID a, REFGUID b) { return PlatCom_IsEqualGuid(a, b); }

/* "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case (StringFromGUID2). */
std::string PlatCom_GuidToString(REFGUID guid);
/* Reads the braced form (any case); false for anything else. */
bool PlatCom_GuidFromString(const char *text, GUID *guid);

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

/* The HRESULT values of the COM and automation calls. */
enum : HRESULT {
   S_OK = 0,
   S_FALSE = 1,
   E_NOTIMPL = static_cast<HRESULT>(0x80004001u),
   E_NOINTERFACE = static_cast<HRESULT>(0x80004002u),
   E_POINTER = static_cast<HRESULT>(0x80004003u),
   E_ABORT = static_cast<HRESULT>(0x80004004u),
   E_FAIL = static_cast<HRESULT>(0x80004005u),
   E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu),
   E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu),
   E_INVALIDARG = static_cast<HRESULT>(0x80070057u),
   CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u),
   CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u),
   DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u),
   DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u),
   DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu),
   DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu),
   DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au),
   DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u),
   CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u),
   TYPE_E_CANTLOADLIBRARY = static_cast<HRESULT>(0x80029C4Au),
   TYPE_E_REGISTRYACCESS = static_cast<HRESULT>(0x8002801Cu),
};

/* HRESULT_FROM_WIN32. */
inline HRESULT
PlatCom_HresultFromWin32(uint32_t error)
{
   return error == 0 ? 0 : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IClassFactory;
extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;
extern const IID IID_NULL;
extern const IID IID_IEnumVARIANT;

/*
 * The interfaces. Objects are deleted by their own Release, never through
 * these classes, hence the protected destructors.
 */
class IUnknown {
public:
   virtual HRESULT QueryInterface(REFIID iid, void **object) = 0;
   virtual uint32_t AddRef() = 0;
   virtual uint32_t Release() = 0;

protected:
   ~IUnknown() = default;
};

typedef char16_t *BSTR;
struct VARIANT;
struct SAFEARRAY;

/* The arguments of IDispatch::Invoke: the last argument first, as COM passes them. */
struct DISPPARAMS {
   VARIANT *rgvarg;
   DISPID *rgdispidNamedArgs;
   uint32_t cArgs;
   uint32_t cNamedArgs;
};

enum : uint16_t {
   DISPATCH_METHOD = 0x1,
   DISPATCH_PROPERTYGET = 0x2,
   DISPATCH_PROPERTYPUT = 0x4,
};

class IDispatch : public IUnknown {
public:
   /* No type information here: 0 type infos. */
   virtual HRESULT GetTypeInfoCount(uint32_t *count) = 0;
   /*
    * Calls member dispId with params; result and argError may be NULL.
    * Members are found by dispatch id only (there are no type libraries
    * to find them by name).
    */
   virtual HRESULT Invoke(DISPID dispId, REFIID iid, LCID lcid, uint16_t flags,
                          DISPPARAMS *params, VARIANT *result, uint32_t *argError) = 0;

protected:
   ~IDispatch() = default;
};

class IClassFactory : public IUnknown {
public:
   virtual HRESULT CreateInstance(IUnknown *outer, REFIID iid, void **object) = 0;
   virtual HRESULT LockServer(bool lock) = 0;

protected:
   ~IClassFactory() = default;
};

class IConnectionPointContainer;

class IConnectionPoint : public IUnknown {
public:
   virtual HRESULT GetConnectionInterface(IID *iid) = 0;
   virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer **container) = 0;
   /* Holds a reference to sink (asked for the point's interface) until Unadvise. */
   virtual HRESULT Advise(IUnknown *sink, uint32_t *cookie) = 0;
   /* CONNECT_E_NOCONNECTION for a cookie that is not advised. */
   virtual HRESULT Unadvise(uint32_t cookie) = 0;

protected:
   ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown {
public:
   /* E_NOINTERFACE (CONNECT_E_NOCONNECTION on Windows) when no point serves iid. */
   virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint **point) = 0;

protected:
   ~IConnectionPointContainer() = default;
};

/*
 * A counted reference (CComPtr): holds one reference of its object and
 * gives it back when it goes. Assigning the object already held changes
 * no count.
 */
template <class T>
class PlatComPtr {
public:
   PlatComPtr() = default;
   PlatComPtr(T *object) : p_(object)
   {
      if (p_ != nullptr) {
         p_->AddRef();
      }
   }
   PlatComPtr(const PlatComPtr &other) : PlatComPtr(other.p_) {}
   PlatComPtr(PlatComPtr &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
   ~PlatComPtr() { Release(); }
   PlatComPtr &operator=(T *object)
   {
      if (object != p_) {
         if (object != nullptr) {
            object->AddRef();
         }
         T *old = p_;
         p_ = object;
         if (old != nullptr) {
            old->Release();
         }
      }
      return *this;
   }
   PlatComPtr &operator=(const PlatComPtr &other) { return *this = other.p_; }
   PlatComPtr &operator=(PlatComPtr &&other) noexcept
   {
      if (std::addressof(other) != this) {
         Release();
         p_ = other.p_;
         other.p_ = nullptr;
      }
      return *this;
   }
   /* Gives the reference back; the pointer becomes NULL. */
   void Release()
   {
      T *old = p_;
      p_ = nullptr;
      if (old != nullptr) {
         old->Release();
      }
   }
   /* The address of an empty pointer, for an out parameter that fills it. */
   T **operator&()
   {
      Release();
      return &p_;
   }
   T *operator->() const { return p_; }
   operator T *() const { return p_; }
   T *Get() const { return p_; }
   /* Takes the reference away from the pointer (the caller owns it). */
   T *Detach()
   {
      T *object = p_;
      p_ = nullptr;
      return object;
   }
   /* QueryInterface of the held object into other; E_POINTER when empty. */
   template <class Q>
   HRESULT QueryInterface(REFIID iid, Q **other) const;

private:
   T *p_ = nullptr;
};

/*
 * A COM error raised as an exception (AtlThrow), for the class-based
 * code that has no result to return it in: out of memory in a
 * constructor, say.
 */
class PlatComError : public std::exception {
public:
   explicit PlatComError(HRESULT hr) : hr_(hr) {}
   HRESULT Error() const { return hr_; }
   const char *what() const noexcept override { return "COM error"; }

private:
   HRESULT hr_;
};

/*
 * BSTRs: the units follow a 32-bit byte count and end with a NUL unit;
 * NULL is the empty string (length 0).
 */
BSTR SysAllocString(const char16_t *text);
BSTR SysAllocStringLen(const char16_t *text, uint32_t length);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);
/* Conversions of the layer's users: UTF-8 in, UTF-8 out. */
BSTR PlatCom_BstrFromUtf8(const char *text);
std::string PlatCom_BstrToUtf8(const char16_t *text);
std::u16string PlatCom_Utf16FromUtf8(const char *text);

typedef uint16_t VARTYPE;
enum : VARTYPE {
   VT_EMPTY = 0,
   VT_I2 = 2,
   VT_I4 = 3,
   VT_BSTR = 8,
   VT_DISPATCH = 9,
   VT_ERROR = 10,
   VT_BOOL = 11,
   VT_VARIANT = 12,
   VT_UNKNOWN = 13,
   VT_UI1 = 17,
   VT_UI2 = 18,
   VT_UI4 = 19,
   VT_ARRAY = 0x2000,
   VT_BYREF = 0x4000,   /* with VT_BOOL or VT_I4: an out argument of an event, never owned */
};

typedef int16_t VARIANT_BOOL;
enum : VARIANT_BOOL { VARIANT_TRUE = -1, VARIANT_FALSE = 0 };

struct VARIANT {
   VARTYPE vt;
   union {
      int16_t iVal;
      int32_t lVal;
      uint8_t bVal;
      uint16_t uiVal;
      uint32_t ulVal;
      HRESULT scode;   /* VT_ERROR */
      VARIANT_BOOL boolVal;
      BSTR bstrVal;
      IDispatch *pdispVal;
      IUnknown *punkVal;
      SAFEARRAY *parray;   /* VT_ARRAY | VT_VARIANT */
      VARIANT_BOOL *pboolVal;   /* VT_BYREF | VT_BOOL */
      int32_t *plVal;           /* VT_BYREF | VT_I4 */
   };
};

void VariantInit(VARIANT *v);
/* Frees what v owns (string, reference, array) and leaves it empty; S_OK, DISP_E_BADVARTYPE never. */
HRESULT VariantClear(VARIANT *v);
/* Clears dest, then makes it a deep copy of source (references added). */
HRESULT VariantCopy(VARIANT *dest, const VARIANT *source);
/*
 * VariantChangeType: source converted to the type into dest (dest may be
 * source). Between VT_BSTR and the integer kinds (VT_I2, VT_I4, VT_UI1,
 * VT_UI2, VT_UI4) and VT_BOOL: decimal text in the C locale, blanks
 * around it allowed; other text is DISP_E_TYPEMISMATCH and a value out of
 * the kind's range DISP_E_OVERFLOW, dest then unchanged. VT_EMPTY becomes
 * 0 or "". Other pairs of types are DISP_E_TYPEMISMATCH (the same type is
 * copied).
 */
HRESULT VariantChangeType(VARIANT *dest, const VARIANT *source, uint16_t flags, VARTYPE vt);

/* An enumerator of a collection's elements (the collection's _NewEnum). */
class IEnumVARIANT : public IUnknown {
public:
   /* Copies up to count elements into items; S_FALSE when fewer were left. */
   virtual HRESULT Next(uint32_t count, VARIANT *items, uint32_t *fetched) = 0;
   virtual HRESULT Skip(uint32_t count) = 0;
   virtual HRESULT Reset() = 0;
   virtual HRESULT Clone(IEnumVARIANT **copy) = 0;

protected:
   ~IEnumVARIANT() = default;
};

template <class T>
template <class Q>
HRESULT
PlatComPtr<T>::QueryInterface(REFIID iid, Q **other) const
{
   if (p_ == nullptr) {
      return E_POINTER;
   }
   return p_->QueryInterface(iid, reinterpret_cast<void **>(other));
}

/* One-dimensional arrays of VARIANT. */
struct SAFEARRAY {
   int32_t lowerBound;
   uint32_t count;
   VARIANT *data;
};
/* SafeArrayCreateVector(VT_VARIANT, lowerBound, count): elements empty; NULL for another type. */
SAFEARRAY *SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count);
HRESULT SafeArrayDestroy(SAFEARRAY *array);
/* Copies element index into *value (a VARIANT); DISP_E_BADINDEX outside the bounds. */
HRESULT SafeArrayGetElement(SAFEARRAY *array, const int32_t *index, void *value);
HRESULT SafeArrayPutElement(SAFEARRAY *array, const int32_t *index, const void *value);
HRESULT SafeArrayGetLBound(SAFEARRAY *array, uint32_t dim, int32_t *bound);
HRESULT SafeArrayGetUBound(SAFEARRAY *array, uint32_t dim, int32_t *bound);

/*
 * The calling thread's locale (SetThreadLocale / GetThreadLocale); a
 * thread starts with the user's default locale.
 */
bool SetThreadLocale(LCID lcid);
LCID GetThreadLocale(void);

/* A type library: the record a module keeps as its TYPELIB resource. */
struct PlatTypeLibRecord {
   GUID libid;
   uint16_t majorVersion;
   uint16_t minorVersion;
   LCID lcid;
   GUID coclass;
   char name[64];       /* "DervaskerLib" */
   char helpText[128];  /* the library's help string */
   char coclassName[64];
   char coclassHelpText[128];
};

/*
 * LoadTypeLib of a module: its TYPELIB resource index (1 for the first),
 * else the file beside the module with the module's name and ".tlb".
 * TYPE_E_CANTLOADLIBRARY when neither holds a record.
 */
HRESULT PlatCom_LoadModuleTypeLib(const char *modulePath, uint32_t index,
                                  PlatTypeLibRecord *record);

/*
 * RegisterTypeLib: under HKEY_CLASSES_ROOT "TypeLib\{LIBID}\M.m" with the
 * help text, its "FLAGS" ("0"), "HELPDIR" (helpDir, "" for none) and
 * "<lcid hex>\win32" holding fullPath. A failing registry call gives
 * TYPE_E_REGISTRYACCESS.
 */
HRESULT RegisterTypeLib(const PlatTypeLibRecord *record, const char *fullPath,
                        const char *helpDir);
/* UnRegisterTypeLib: removes the version's key, and the library's key when it is left empty. */
HRESULT UnRegisterTypeLib(REFGUID libid, uint16_t majorVersion, uint16_t minorVersion,
                          LCID lcid);
