/*
 * brokerParams.cpp --
 *
 *    Request records of the broker client, and the two text helpers of the
 *    protocol that work on them: password scrambling and argument
 *    escaping. Records own their strings; the password (and the whole
 *    record) is overwritten with zeros before it is freed.
 */
#include "ssl/broker.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/escape.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "ssl/brokerInt.h"
#include "ssl/brokerProtocol.h"

namespace {

void
FreeString(char **s)
{
   free(*s);
   *s = nullptr;
}

/* Frees a string that held a secret, zeroing it first. */
void
FreeSecret(char **s)
{
   if (*s != nullptr) {
      BrokerWipe(*s, strlen(*s));
      free(*s);
      *s = nullptr;
   }
}

void
SetString(char **field, const char *value)
{
   char *copy = value != nullptr ? MEM_STRDUP_OR_DIE(value) : nullptr;
   free(*field);
   *field = copy;
}

void
SetCredentials(BrokerParams *params, const char *user, const char *password, int32_t otherwise)
{
   FreeString(&params->user);
   FreeSecret(&params->password);
   if (user != nullptr) {
      params->credentialKind = BROKER_CRED_PASSWORD;
      params->user = MEM_STRDUP_OR_DIE(user);
      params->password = MEM_STRDUP_OR_DIE(password != nullptr ? password : "");
      params->scramblePassword = 1;
   } else {
      params->credentialKind = otherwise;
      params->scramblePassword = 0;
   }
}

void
FreeArgs(BrokerParams *params)
{
   for (int32_t i = 0; i < params->extraArgCount; i++) {
      free(params->extraArgs[i]);
   }
   free(params->extraArgs);
   params->extraArgs = nullptr;
   params->extraArgCount = 0;
}

}  // namespace

void
BrokerWipe(void *p, size_t n)
{
   volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
   for (size_t i = 0; i < n; i++) {
      b[i] = 0;
   }
}

BrokerParams *
BrokerParams_Create(const char *host, int32_t port, SSLCheckRecord *sslCheck, const char *user,
                    const char *password, const char *configPath, const char *serviceName)
{
   BrokerParams *params = static_cast<BrokerParams *>(calloc(1, sizeof *params));
   if (params == nullptr) {
      return nullptr;
   }
   if (host != nullptr) {
      BrokerParams_SetTcp(params, host, port, sslCheck, user, password);
   } else {
      BrokerParams_SetPipe(params, user, password);
   }
   if (configPath != nullptr) {
      BrokerParams_SetStartVM(params, configPath,
                              serviceName != nullptr ? serviceName : "qor-vmdb", true, false, 0);
   } else {
      BrokerParams_SetService(params, serviceName);
   }
   return params;
}

BrokerParams *
BrokerParams_CreateSimple(const char *host, int32_t port, const char *user, const char *password,
                          const char *configPath, const char *serviceName)
{
   return BrokerParams_Create(host, port, nullptr, user, password, configPath, serviceName);
}

void
BrokerParams_SetTcp(BrokerParams *params, const char *host, int32_t port,
                    SSLCheckRecord *sslCheck, const char *user, const char *password)
{
   params->transportKind = BROKER_TRANSPORT_TCP;
   SetString(&params->host, host);
   params->port = port != 0 ? port : BROKER_DEFAULT_PORT;
   params->sslCheck = sslCheck;
   SetCredentials(params, user, password, BROKER_CRED_NONE);
}

void
BrokerParams_SetPipe(BrokerParams *params, const char *user, const char *password)
{
   params->transportKind = BROKER_TRANSPORT_PIPE;
   SetCredentials(params, user, password, BROKER_CRED_TOKEN);
}

void
BrokerParams_SetPipeEx(BrokerParams *params, const char *user, const char *password)
{
   BrokerParams_SetPipe(params, user, password);
}

void
BrokerParams_SetStartVM(BrokerParams *params, const char *configPath, const char *serviceName,
                        bool variant, bool debug, int32_t extra)
{
   params->requestKind = BROKER_REQUEST_START_VM;
   SetString(&params->configPath, configPath);
   SetString(&params->serviceName, serviceName != nullptr ? serviceName : "qor-vmdb");
   params->variant = variant ? 1 : 0;
   params->debug = debug ? 1 : 0;
   params->extraNumber = extra;
}

void
BrokerParams_SetService(BrokerParams *params, const char *serviceName)
{
   params->requestKind = BROKER_REQUEST_SERVICE;
   SetString(&params->serviceName, serviceName != nullptr ? serviceName : BROKER_DEFAULT_SERVICE);
}

void
BrokerParams_SetArgs(BrokerParams *params, const char *const *args)
{
   FreeArgs(params);
   if (args == nullptr) {
      return;
   }
   int32_t count = 0;
   while (args[count] != nullptr) {
      count++;
   }
   params->extraArgs = static_cast<char **>(MEM_CALLOC_OR_DIE((size_t)count + 1, sizeof(char *)));
   for (int32_t i = 0; i < count; i++) {
      params->extraArgs[i] = BrokerEscapeArg(args[i]);
   }
   params->extraArgCount = count;
}

void
BrokerParams_Free(BrokerParams *params)
{
   if (params == nullptr) {
      return;
   }
   FreeString(&params->user);
   FreeSecret(&params->password);
   FreeString(&params->host);
   FreeString(&params->configPath);
   FreeString(&params->serviceName);
   FreeArgs(params);
   BrokerWipe(params, sizeof *params);
   free(params);
}

char *
BrokerScramble(const char *password, const char *key)
{
   if (password == nullptr || key == nullptr || key[0] == '\0') {
      return nullptr;
   }
   static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
   size_t length = strlen(password);
   size_t padded = (length + 2) / 3 * 3;
   size_t keyLength = strlen(key);
   uint8_t *bytes = static_cast<uint8_t *>(MEM_CALLOC_OR_DIE(padded + 1, 1));
   memcpy(bytes, password, length);
   for (size_t i = 0; i < padded; i++) {
      bytes[i] ^= (uint8_t)(((uint8_t)key[i % keyLength] + 0x80) & 0xFF);
   }
   char *out = static_cast<char *>(MEM_ALLOC_OR_DIE(padded / 3 * 4 + 1));
   size_t o = 0;
   for (size_t i = 0; i < padded; i += 3) {
      uint32_t group = ((uint32_t)bytes[i] << 16) | ((uint32_t)bytes[i + 1] << 8) | bytes[i + 2];
      out[o++] = alphabet[(group >> 18) & 0x3F];
      out[o++] = alphabet[(group >> 12) & 0x3F];
      out[o++] = alphabet[(group >> 6) & 0x3F];
      out[o++] = alphabet[group & 0x3F];
   }
   out[o] = '\0';
   BrokerWipe(bytes, padded);
   free(bytes);
   return out;
}

char *
BrokerEscapeArg(const char *arg)
{
   int table[256] = {};
   table[(unsigned char)' '] = 1;
   table[(unsigned char)'%'] = 1;
   table[(unsigned char)'\r'] = 1;
   table[(unsigned char)'\n'] = 1;
   const char *text = arg != nullptr ? arg : "";
   char *escaped = Escape_EncodeChar('%', table, text, strlen(text), nullptr);
   if (escaped == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   return escaped;
}

char *
BrokerStripReplyCodes(const char *reply)
{
   std::string out;
   const char *line = reply != nullptr ? reply : "";
   while (*line != '\0') {
      const char *end = strchr(line, '\n');
      size_t len = end != nullptr ? (size_t)(end - line) : strlen(line);
      if (len > 4) {
         out.append(line + 4, len - 4);
      }
      if (end == nullptr) {
         break;
      }
      out += '\n';
      line = end + 1;
   }
   return MEM_STRDUP_OR_DIE(out.c_str());
}
