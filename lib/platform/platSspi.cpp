/*
 * platSspi.cpp --
 *
 *    The outbound half of the SSPI function table over GSSAPI, which is
 *    loaded at run time (libgssapi_krb5.so.2): see platSspi.h. A
 *    credentials handle carries the gss_cred_id_t (dwLower) and the
 *    package's mechanism (dwUpper: its index in kPackages); a context
 *    handle carries the gss_ctx_id_t and the same index. A target name is
 *    a host-based service ("service@host"); GSSAPI's mechanism glue wants
 *    one, so without it the neutral "HTTP@localhost" stands in, which
 *    NTLM does not use (Kerberos would ask for that principal's ticket).
 */
#include "platform/platSspi.h"

#include <dlfcn.h>
#include <gssapi/gssapi.h>
#include <strings.h>

#include <cstring>
#include <mutex>

namespace {

struct Package {
   const char *name;
   gss_OID_desc oid;
};

/* SPNEGO, NTLM (1.3.6.1.4.1.311.2.2.10) and krb5. */
Package kPackages[] = {
   {"Negotiate", {6, (void *)"\x2b\x06\x01\x05\x05\x02"}},
   {"NTLM", {10, (void *)"\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a"}},
   {"Kerberos", {9, (void *)"\x2a\x86\x48\x86\xf7\x12\x01\x02\x02"}},
};

struct Gss {
   decltype(&gss_acquire_cred) acquireCred;
   decltype(&gss_release_cred) releaseCred;
   decltype(&gss_init_sec_context) initSecContext;
   decltype(&gss_delete_sec_context) deleteSecContext;
   decltype(&gss_release_buffer) releaseBuffer;
   decltype(&gss_import_name) importName;
   decltype(&gss_release_name) releaseName;
   gss_OID hostBased;
};

const Gss *
LoadGss()
{
   static Gss gss;
   static bool loaded = [] {
      void *lib = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) {
         return false;
      }
      gss.acquireCred = (decltype(gss.acquireCred))dlsym(lib, "gss_acquire_cred");
      gss.releaseCred = (decltype(gss.releaseCred))dlsym(lib, "gss_release_cred");
      gss.initSecContext = (decltype(gss.initSecContext))dlsym(lib, "gss_init_sec_context");
      gss.deleteSecContext = (decltype(gss.deleteSecContext))dlsym(lib, "gss_delete_sec_context");
      gss.releaseBuffer = (decltype(gss.releaseBuffer))dlsym(lib, "gss_release_buffer");
      gss.importName = (decltype(gss.importName))dlsym(lib, "gss_import_name");
      gss.releaseName = (decltype(gss.releaseName))dlsym(lib, "gss_release_name");
      gss_OID *hostBased = (gss_OID *)dlsym(lib, "GSS_C_NT_HOSTBASED_SERVICE");
      gss.hostBased = hostBased != nullptr ? *hostBased : GSS_C_NO_OID;
      return gss.acquireCred && gss.releaseCred && gss.initSecContext && gss.deleteSecContext &&
             gss.releaseBuffer && gss.importName && gss.releaseName && gss.hostBased;
   }();
   return loaded ? &gss : nullptr;
}

bool
IsNone(const SecHandle *h)
{
   return h == nullptr || (h->dwLower == ~(uintptr_t)0 && h->dwUpper == ~(uintptr_t)0);
}

SECURITY_STATUS
AcquireCredentialsHandleA(char *principal, char *package, uint32_t credentialUse, void *,
                          void *, void *, void *, CredHandle *credential, TimeStamp *expiry)
{
   const Gss *gss = LoadGss();
   if (credential == nullptr) {
      return SEC_E_INVALID_HANDLE;
   }
   if (gss == nullptr) {
      return SEC_E_SECPKG_NOT_FOUND;
   }
   if (credentialUse != SECPKG_CRED_OUTBOUND || principal != nullptr) {
      return SEC_E_NO_CREDENTIALS;
   }
   size_t index = 0;
   for (; index < sizeof kPackages / sizeof kPackages[0]; index++) {
      if (package != nullptr && strcasecmp(package, kPackages[index].name) == 0) {
         break;
      }
   }
   if (index == sizeof kPackages / sizeof kPackages[0]) {
      return SEC_E_SECPKG_NOT_FOUND;
   }
   gss_OID_set_desc mechs = {1, &kPackages[index].oid};
   OM_uint32 minor = 0;
   gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
   OM_uint32 major = gss->acquireCred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                      GSS_C_INITIATE, &cred, nullptr, nullptr);
   if (GSS_ERROR(major)) {
      return SEC_E_NO_CREDENTIALS;
   }
   credential->dwLower = (uintptr_t)cred;
   credential->dwUpper = index;
   if (expiry != nullptr) {
      expiry->LowPart = 0xFFFFFFFF;
      expiry->HighPart = 0x7FFFFFFF;
   }
   return SEC_E_OK;
}

SECURITY_STATUS
FreeCredentialsHandle(CredHandle *credential)
{
   const Gss *gss = LoadGss();
   if (gss == nullptr || IsNone(credential)) {
      return SEC_E_INVALID_HANDLE;
   }
   OM_uint32 minor = 0;
   gss_cred_id_t cred = (gss_cred_id_t)credential->dwLower;
   gss->releaseCred(&minor, &cred);
   credential->dwLower = credential->dwUpper = ~(uintptr_t)0;
   return SEC_E_OK;
}

SECURITY_STATUS
InitializeSecurityContextA(CredHandle *credential, CtxtHandle *context, char *targetName,
                           uint32_t contextReq, uint32_t, uint32_t, SecBufferDesc *input,
                           uint32_t, CtxtHandle *newContext, SecBufferDesc *output,
                           uint32_t *contextAttr, TimeStamp *expiry)
{
   const Gss *gss = LoadGss();
   if (gss == nullptr || IsNone(credential) || newContext == nullptr || output == nullptr ||
       output->cBuffers < 1 || output->pBuffers == nullptr) {
      return SEC_E_INVALID_HANDLE;
   }
   const char *target = targetName != nullptr ? targetName : "HTTP@localhost";
   gss_buffer_desc targetText = {strlen(target), (void *)target};
   gss_name_t name = GSS_C_NO_NAME;
   OM_uint32 minor = 0;
   if (GSS_ERROR(gss->importName(&minor, &targetText, gss->hostBased, &name))) {
      return SEC_E_TARGET_UNKNOWN;
   }
   size_t index = credential->dwUpper;
   if (index >= sizeof kPackages / sizeof kPackages[0]) {
      gss->releaseName(&minor, &name);
      return SEC_E_INVALID_HANDLE;
   }
   OM_uint32 flags = 0;
   if (contextReq & ISC_REQ_CONFIDENTIALITY) {
      flags |= GSS_C_CONF_FLAG;
   }
   if (contextReq & ISC_REQ_SEQUENCE_DETECT) {
      flags |= GSS_C_SEQUENCE_FLAG;
   }
   if (contextReq & ISC_REQ_REPLAY_DETECT) {
      flags |= GSS_C_REPLAY_FLAG;
   }
   gss_ctx_id_t ctx = IsNone(context) ? GSS_C_NO_CONTEXT : (gss_ctx_id_t)context->dwLower;
   gss_buffer_desc in = GSS_C_EMPTY_BUFFER;
   if (input != nullptr && input->cBuffers >= 1 && input->pBuffers != nullptr) {
      in.length = input->pBuffers[0].cbBuffer;
      in.value = input->pBuffers[0].pvBuffer;
   }
   gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
   OM_uint32 retFlags = 0;
   OM_uint32 major = gss->initSecContext(&minor, (gss_cred_id_t)credential->dwLower, &ctx,
                                         name, &kPackages[index].oid, flags, 0,
                                         GSS_C_NO_CHANNEL_BINDINGS, &in, nullptr, &out,
                                         &retFlags, nullptr);
   newContext->dwLower = ctx == GSS_C_NO_CONTEXT ? ~(uintptr_t)0 : (uintptr_t)ctx;
   newContext->dwUpper = ctx == GSS_C_NO_CONTEXT ? ~(uintptr_t)0 : index;
   SecBuffer *buffer = &output->pBuffers[0];
   SECURITY_STATUS status;
   if (GSS_ERROR(major)) {
      status = (major & GSS_C_ROUTINE_ERROR_MASK << GSS_C_ROUTINE_ERROR_OFFSET) ==
                     GSS_S_DEFECTIVE_TOKEN
                  ? SEC_E_INVALID_TOKEN
                  : SEC_E_INTERNAL_ERROR;
      buffer->cbBuffer = 0;
   } else if (out.length > buffer->cbBuffer || buffer->pvBuffer == nullptr) {
      status = SEC_E_BUFFER_TOO_SMALL;
      buffer->cbBuffer = 0;
   } else {
      memcpy(buffer->pvBuffer, out.value, out.length);
      buffer->cbBuffer = (uint32_t)out.length;
      status = (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
   }
   gss->releaseBuffer(&minor, &out);
   gss->releaseName(&minor, &name);
   if (contextAttr != nullptr) {
      *contextAttr = contextReq;
   }
   if (expiry != nullptr) {
      expiry->LowPart = 0xFFFFFFFF;
      expiry->HighPart = 0x7FFFFFFF;
   }
   return status;
}

SECURITY_STATUS
CompleteAuthToken(CtxtHandle *, SecBufferDesc *)
{
   return SEC_E_OK; /* GSSAPI never asks for it */
}

SECURITY_STATUS
DeleteSecurityContext(CtxtHandle *context)
{
   const Gss *gss = LoadGss();
   if (gss == nullptr || IsNone(context)) {
      return SEC_E_INVALID_HANDLE;
   }
   OM_uint32 minor = 0;
   gss_ctx_id_t ctx = (gss_ctx_id_t)context->dwLower;
   gss->deleteSecContext(&minor, &ctx, GSS_C_NO_BUFFER);
   context->dwLower = context->dwUpper = ~(uintptr_t)0;
   return SEC_E_OK;
}

SecurityFunctionTableA gTable = {
   1,       nullptr, nullptr, AcquireCredentialsHandleA, FreeCredentialsHandle, nullptr,
   InitializeSecurityContextA, nullptr, CompleteAuthToken, DeleteSecurityContext,
   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

SecurityFunctionTableA *
PlatSspi_InitSecurityInterfaceA(void)
{
   return LoadGss() != nullptr ? &gTable : nullptr;
}
