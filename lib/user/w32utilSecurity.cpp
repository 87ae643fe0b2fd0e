/*
 * w32utilSecurity.cpp --
 *
 *    Security descriptors for one account, well-known SIDs through the
 *    system library, and the version-gated feature query.
 */
#include "user/w32util.h"

#include "log/log.h"
#include "misc/win32u.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "platform/platWinVersion.h"

#include <cstdlib>
#include <mutex>

enum : uint32_t { W32UTIL_GENERIC_ALL = 0x10000000 };

// A null sid leaves the descriptor without a DACL, which under Windows rules grants everyone
// access, and *acl stays null. Otherwise one entry grants the SID full access. The caller frees
// *acl, and must keep it as long as the descriptor, which points at it.
bool
W32Util_MakeSecurityDescriptor(PlatSecurityDescriptor *descriptor, const void *sid,
                               PlatAcl **acl)
{
   *acl = nullptr;
   if (!PlatAccess_InitializeSecurityDescriptor(descriptor, PLAT_SECURITY_DESCRIPTOR_REVISION)) {
      return false;
   }
   if (sid == nullptr) {
      return true;
   }
   // The 16 bytes are the 8-byte ACL header and the 8 bytes of an entry before its SID. For a
   // 16-byte SID this gives 32.
   uint32_t size = PlatAccess_GetLengthSid(sid) + 16;
   PlatAcl *made = static_cast<PlatAcl *>(calloc(1, size));
   if (made == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return false;
   }
   // The order is fixed: the list must be initialised before an entry goes in, and is attached
   // once complete. *acl is set only after all three succeed, so a failure leaves it null.
   if (!PlatAccess_InitializeAcl(made, size, PLAT_ACL_REVISION) ||
       !PlatAccess_AddAccessAllowedAce(made, PLAT_ACL_REVISION, W32UTIL_GENERIC_ALL, sid) ||
       !PlatAccess_SetSecurityDescriptorDacl(descriptor, true, made, false)) {
      free(made);
      return false;
   }
   *acl = made;
   return true;
}

bool
W32Util_MakeSecurityDescriptorForAccount(PlatSecurityDescriptor *descriptor, const char *account,
                                         PlatAcl **acl)
{
   // No account is handled like no SID: nothing is looked up and the call can succeed without a
   // list.
   if (account == nullptr) {
      return W32Util_MakeSecurityDescriptor(descriptor, nullptr, acl);
   }
   *acl = nullptr;
   uint8_t sid[1024];
   uint32_t sidSize = sizeof sid;
   char domain[260 * 3];
   uint32_t domainSize = sizeof domain;
   int use = 0;
   if (!PlatAccess_LookupAccountName(nullptr, account, sid, &sidSize, domain, &domainSize,
                                     &use)) {
      return false;
   }
   return W32Util_MakeSecurityDescriptor(descriptor, sid, acl);
}

typedef int (*W32UtilCreateWellKnownSidFn)(int type, const void *domainSid, void *sid,
                                          uint32_t *size);

bool
W32Util_CreateWellKnownSid(int type, const void *domainSid, void **sid)
{
   /* Bound once; the library stays loaded for the life of the process. */
   static std::once_flag once;
   static W32UtilCreateWellKnownSidFn create;
   // A failed binding is kept too. call_once doesn't run again after a normal return, so later
   // calls then find a null pointer and fail.
   std::call_once(once, [] {
      PlatModule module = Win32U_LoadLibrary("advapi32.dll");
      if (module != nullptr) {
         create = (W32UtilCreateWellKnownSidFn)PlatDynLib_GetProc(module, "CreateWellKnownSid");
      }
   });
   *sid = nullptr;
   if (create == nullptr) {
      Log_Warning("W32Util_CreateWellKnownSid: CreateWellKnownSid is not available: error %u\n",
                  PlatError_GetLast());
      return false;
   }
   // The buffer has the largest size a SID can have, so no first call is needed to ask for the
   // length. The caller frees it.
   uint32_t size = PLAT_SECURITY_MAX_SID_SIZE;
   void *buffer = malloc(size);
   if (buffer == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return false;
   }
   if (!create(type, domainSid, buffer, &size)) {
      // The error is logged before the buffer is freed, so that free can't disturb the code first.
      Log_Warning("W32Util_CreateWellKnownSid: well-known SID %d: error %u\n", type,
                  PlatError_GetLast());
      free(buffer);
      return false;
   }
   *sid = buffer;
   return true;
}

typedef int32_t (*W32UtilFeatureQueryFn)(const char16_t *feature, uint32_t *enabled);

bool
W32Util_QueryFeatureFlag(void)
{
   PlatWinVersion version;
   PlatWinVersion_Get(&version);
   // Version 6.0 stops here, while 6.1 goes on to the library.
   if (version.major < 6 || (version.major == 6 && version.minor < 1)) {
      return false;
   }
   PlatModule module = Win32U_LoadLibrary("featurestaging.dll");
   if (module == nullptr) {
      return false;
   }
   bool on = false;
   W32UtilFeatureQueryFn query =
      (W32UtilFeatureQueryFn)PlatDynLib_GetProc(module, "QueryFeatureState");
   if (query != nullptr) {
      uint32_t enabled = 0;
      // The flag counts only when the query itself returns 0.
      on = query(u"Composition", &enabled) == 0 && enabled != 0;
   }
   // The library is released only after the query, because the function pointer is invalid from
   // then on.
   PlatDynLib_Free(module);
   return on;
}
