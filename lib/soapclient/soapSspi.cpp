/*
 * soapSspi.cpp --
 *
 *    The token producer of the SSPI login: one context per login, at most
 *    two rounds. The first round acquires outbound credentials for the
 *    package and makes the first token; the server's challenge (kept with
 *    soap_sspi_set_server_token) feeds the second. Tokens travel as
 *    Base64 text. The security library is the system's "secur32.dll",
 *    whose InitSecurityInterfaceA gives the ANSI function table.
 */
#include "soapclient/soapClientInt.h"

#include "misc/base64.h"
#include "platform/platDynLib.h"
#include "platform/platSspi.h"

#include <cstdlib>
#include <cstring>

#define SOAP_SSPI_LIBRARY "secur32.dll"
#define SOAP_SSPI_ENTRY "InitSecurityInterfaceA"
#define SOAP_SSPI_DEFAULT_PACKAGE "Negotiate"
#define SOAP_SSPI_MAX_ROUNDS 2
#define SOAP_SSPI_TOKEN_BYTES 12000
/* Connection, confidentiality, sequence detection, replay detection. */
#define SOAP_SSPI_REQUIREMENTS 0x81C

struct SoapSspi {
   int rounds;
   int maxRounds;
   SecurityFunctionTableA *table;
   INIT_SECURITY_INTERFACE_A entry;
   unsigned char *serverToken;
   size_t serverTokenLength;
   CtxtHandle context;
   CredHandle credentials;
   char *package;
};

namespace {

bool
IsNone(const SecHandle &h)
{
   return h.dwLower == ~(uintptr_t)0 && h.dwUpper == ~(uintptr_t)0;
}

void
ReleaseHandles(SoapSspi *s)
{
   if (!IsNone(s->context)) {
      s->table->DeleteSecurityContext(&s->context);
      s->context.dwLower = s->context.dwUpper = ~(uintptr_t)0;
   }
   if (!IsNone(s->credentials)) {
      s->table->FreeCredentialsHandle(&s->credentials);
      s->credentials.dwLower = s->credentials.dwUpper = ~(uintptr_t)0;
   }
}

} // namespace

SoapSspi *
soap_sspi_new(const char *package)
{
   SoapSspi *s = g_new0(SoapSspi, 1);
   s->maxRounds = SOAP_SSPI_MAX_ROUNDS;
   s->context.dwLower = s->context.dwUpper = ~(uintptr_t)0;
   s->credentials.dwLower = s->credentials.dwUpper = ~(uintptr_t)0;
   s->package = g_strdup(package);
   PlatModule library = PlatDynLib_Load(SOAP_SSPI_LIBRARY);
   s->entry = library != NULL ? reinterpret_cast<INIT_SECURITY_INTERFACE_A>(
                                   PlatDynLib_GetProc(library, SOAP_SSPI_ENTRY))
                              : NULL;
   g_assert(s->entry != NULL);
   s->table = s->entry();
   g_assert(s->table != NULL);
   return s;
}

bool
soap_sspi_next_token(SoapSspi *s, char **token)
{
   g_return_val_if_fail(s != NULL && token != NULL, false);
   *token = NULL;
   if (++s->rounds > s->maxRounds) {
      return false;
   }
   if (s->serverToken == NULL) {
      const char *package =
         s->package != NULL && s->package[0] != '\0' ? s->package : SOAP_SSPI_DEFAULT_PACKAGE;
      TimeStamp expiry;
      SECURITY_STATUS status = s->table->AcquireCredentialsHandleA(
         NULL, const_cast<char *>(package), SECPKG_CRED_OUTBOUND, NULL, NULL, NULL, NULL,
         &s->credentials, &expiry);
      if (status < 0) {
         return false;
      }
   }
   SecBuffer out = {SOAP_SSPI_TOKEN_BYTES, SECBUFFER_TOKEN, g_malloc(SOAP_SSPI_TOKEN_BYTES)};
   SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
   SecBuffer in = {(uint32_t)s->serverTokenLength, SECBUFFER_TOKEN, s->serverToken};
   SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &in};
   uint32_t attributes = 0;
   TimeStamp expiry;
   bool first = s->serverToken == NULL;
   SECURITY_STATUS status = s->table->InitializeSecurityContextA(
      &s->credentials, first ? NULL : &s->context, NULL, SOAP_SSPI_REQUIREMENTS, 0,
      SECURITY_NATIVE_DREP, first ? NULL : &inDesc, 0, &s->context, &outDesc, &attributes,
      &expiry);
   bool ok = status >= 0;
   if (ok && (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE)) {
      ok = s->table->CompleteAuthToken(&s->context, &outDesc) >= 0;
   }
   if (ok) {
      ok = Base64_EasyEncode(static_cast<const uint8_t *>(out.pvBuffer), out.cbBuffer, token);
   }
   g_free(out.pvBuffer);
   return ok;
}

bool
soap_sspi_set_server_token(SoapSspi *s, const char *token)
{
   g_return_val_if_fail(s != NULL && token != NULL, false);
   uint8_t *bytes = NULL;
   size_t length = 0;
   if (!Base64_DecodeAlloc(token, &bytes, &length)) {
      return false;
   }
   free(s->serverToken);
   s->serverToken = bytes;
   s->serverTokenLength = length;
   return true;
}

void
soap_sspi_free(SoapSspi *s)
{
   if (s == NULL) {
      return;
   }
   ReleaseHandles(s);
   free(s->serverToken);
   g_free(s->package);
   g_free(s);
}
