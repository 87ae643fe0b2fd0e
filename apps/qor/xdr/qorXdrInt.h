/*
 * qorXdrInt.h --
 *
 *    Helpers shared by the files of the XDR module: the cast of a typed
 *    procedure to libtirpc's form, a typed counted array, and the versioned
 *    form (a version word that must hold the accepted value, then an
 *    optional pointer to the body).
 */
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>

namespace qorxdr {

template <typename T>
inline xdrproc_t
AsTirpcProc(bool_t (*proc)(XDR *, T *))
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(proc));
}

/* xdr_array compares the count with limit before it allocates the elements. */
template <typename T>
inline bool_t
Array(XDR *xdrs, T **elements, u_int *count, u_int limit, bool_t (*proc)(XDR *, T *))
{
   return xdr_array(xdrs, reinterpret_cast<char **>(elements), count, limit, sizeof(T),
                    AsTirpcProc(proc));
}

/*
 * A version word that must hold accepted. It is not checked while freeing:
 * a failed decode may have stored any.
 */
inline bool_t
VersionWord(XDR *xdrs, uint32_t *version, uint32_t accepted)
{
   return xdr_uint32_t(xdrs, version) && (xdrs->x_op == XDR_FREE || *version == accepted);
}

template <typename T>
inline bool_t
Versioned(XDR *xdrs, uint32_t *version, uint32_t accepted, T **value, bool_t (*proc)(XDR *, T *))
{
   return VersionWord(xdrs, version, accepted) &&
          xdr_pointer(xdrs, reinterpret_cast<char **>(value), sizeof(T), AsTirpcProc(proc));
}

}  // namespace qorxdr
