/*
 * platSspi.h --
 *
 *    The Security Support Provider Interface as the built-in module
 *    "secur32.dll" gives it: InitSecurityInterfaceA returns the ANSI
 *    function table, whose outbound calls run on this host's GSSAPI
 *    (libgssapi_krb5, loaded at run time). Only what a client that
 *    produces authentication tokens needs is there: acquiring outbound
 *    credentials for a package, the token rounds of
 *    InitializeSecurityContextA, CompleteAuthToken, and releasing the
 *    context and the credentials.
 *
 *    Packages: "Negotiate" (SPNEGO), "NTLM" (the NTLM mechanism, as
 *    gss-ntlmssp provides it), "Kerberos" (krb5); credentials are the
 *    mechanism's defaults (for NTLM the NTLM_USER_FILE of gss-ntlmssp).
 */
#pragma once

#include <cstdint>

typedef int32_t SECURITY_STATUS;

struct SecHandle {
   uintptr_t dwLower;
   uintptr_t dwUpper;
};
typedef SecHandle CredHandle;
typedef SecHandle CtxtHandle;

struct TimeStamp {
   uint32_t LowPart;
   int32_t HighPart;
};

struct SecBuffer {
   uint32_t cbBuffer;
   uint32_t BufferType;
   void *pvBuffer;
};

struct SecBufferDesc {
   uint32_t ulVersion;
   uint32_t cBuffers;
   SecBuffer *pBuffers;
};

enum : uint32_t {
   SECBUFFER_VERSION = 0,
   SECBUFFER_TOKEN = 2,
   SECPKG_CRED_OUTBOUND = 2,
   SECURITY_NATIVE_DREP = 0x10,
   ISC_REQ_CONNECTION = 0x800,
   ISC_REQ_CONFIDENTIALITY = 0x10,
   ISC_REQ_SEQUENCE_DETECT = 0x8,
   ISC_REQ_REPLAY_DETECT = 0x4,
};

enum : SECURITY_STATUS {
   SEC_E_OK = 0,
   SEC_I_CONTINUE_NEEDED = 0x00090312,
   SEC_I_COMPLETE_NEEDED = 0x00090313,
   SEC_I_COMPLETE_AND_CONTINUE = 0x00090314,
   SEC_E_INSUFFICIENT_MEMORY = (SECURITY_STATUS)0x80090300,
   SEC_E_INVALID_HANDLE = (SECURITY_STATUS)0x80090301,
   SEC_E_INTERNAL_ERROR = (SECURITY_STATUS)0x80090304,
   SEC_E_SECPKG_NOT_FOUND = (SECURITY_STATUS)0x80090305,
   SEC_E_INVALID_TOKEN = (SECURITY_STATUS)0x80090308,
   SEC_E_NO_CREDENTIALS = (SECURITY_STATUS)0x8009030E,
   SEC_E_BUFFER_TOO_SMALL = (SECURITY_STATUS)0x80090321,
   SEC_E_TARGET_UNKNOWN = (SECURITY_STATUS)0x80090303,
};

typedef SECURITY_STATUS (*ACQUIRE_CREDENTIALS_HANDLE_FN_A)(
   char *principal, char *package, uint32_t credentialUse, void *logonId, void *authData,
   void *getKeyFn, void *getKeyArgument, CredHandle *credential, TimeStamp *expiry);
typedef SECURITY_STATUS (*FREE_CREDENTIALS_HANDLE_FN)(CredHandle *credential);
typedef SECURITY_STATUS (*INITIALIZE_SECURITY_CONTEXT_FN_A)(
   CredHandle *credential, CtxtHandle *context, char *targetName, uint32_t contextReq,
   uint32_t reserved1, uint32_t targetDataRep, SecBufferDesc *input, uint32_t reserved2,
   CtxtHandle *newContext, SecBufferDesc *output, uint32_t *contextAttr, TimeStamp *expiry);
typedef SECURITY_STATUS (*COMPLETE_AUTH_TOKEN_FN)(CtxtHandle *context, SecBufferDesc *token);
typedef SECURITY_STATUS (*DELETE_SECURITY_CONTEXT_FN)(CtxtHandle *context);

/* The table's slots in their Windows order; the ones not given here are NULL. */
struct SecurityFunctionTableA {
   uint32_t dwVersion;
   void *EnumerateSecurityPackagesA;
   void *QueryCredentialsAttributesA;
   ACQUIRE_CREDENTIALS_HANDLE_FN_A AcquireCredentialsHandleA;
   FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
   void *Reserved2;
   INITIALIZE_SECURITY_CONTEXT_FN_A InitializeSecurityContextA;
   void *AcceptSecurityContext;
   COMPLETE_AUTH_TOKEN_FN CompleteAuthToken;
   DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
   void *ApplyControlToken;
   void *QueryContextAttributesA;
   void *ImpersonateSecurityContext;
   void *RevertSecurityContext;
   void *MakeSignature;
   void *VerifySignature;
   void *FreeContextBuffer;
};

typedef SecurityFunctionTableA *(*INIT_SECURITY_INTERFACE_A)(void);

/* The export "InitSecurityInterfaceA" of "secur32.dll": the table (NULL without GSSAPI). */
SecurityFunctionTableA *PlatSspi_InitSecurityInterfaceA(void);
