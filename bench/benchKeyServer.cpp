/*
 * benchKeyServer.cpp --
 *
 *    The reference of the VM process's start-up in vmRoad_bench: a program
 *    that does the start's outside work and nothing of its own. It creates
 *    the pipe its argument names with the call the VM process creates its
 *    host's pipe with (Endpoint_CreateGroupPipe), makes a fresh RSA-2048 pair with the crypto
 *    layer's call the VM process makes and exports its public half as the
 *    VM process publishes it, then serves its one client the root of an
 *    empty VMDB database over the pipe on its poll loop until it is
 *    killed. The machine root is the inherited $PELQAR_ROOT.
 *
 *    Usage: benchKeyServer <pipe name> <log file>
 *    Exit status 2 when a step fails.
 */
#include <cstdio>
#include <cstdlib>

#include "benchVmdbSubscriber.h"
#include "crypto/crypto.h"
#include "platform/platPipe.h"
#include "qor/endpoint/endpoint.h"
#include "vmdbcnx/vmdbStream.h"

int
main(int argc, char **argv)
{
   if (argc != 3) {
      fprintf(stderr, "usage: benchKeyServer <pipe name> <log file>\n");
      return 2;
   }
   BenchVmdb_InitProcess(argv[2], "benchKeyServer");
   VmdbStream_ModuleInit();
   VmdbDb *db = nullptr;
   const uint32_t classes[4] = {3, 0, 0, 0};
   VmdbPoll *poll = VmdbPoll_Alloc(classes);
   if (poll == nullptr || Vmdb_AllocDb(&db) < 0) {
      return 2;
   }
   PlatPipe *pipe = Endpoint_CreateGroupPipe(argv[1], true, "benchKeyServer");
   const CryptoCipher *rsa = nullptr;
   CryptoKey *key = nullptr;
   CryptoKey *publicKey = nullptr;
   char *text = nullptr;
   size_t length = 0;
   if (pipe == nullptr || CryptoCipher_FromString("RSA-2048", &rsa) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Generate(rsa, &key) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_GetPublicKey(key, &publicKey) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Export(publicKey, nullptr, &text, &length) != CRYPTO_ERROR_SUCCESS) {
      return 2;
   }
   free(text);
   CryptoKey_Release(publicKey);
   CryptoKey_Release(key);
   char record[VMDB_PATH_SIZE] = "";
   bool exit = false;
   return BenchVmdb_ServeOn(db, poll, pipe, record, &exit) == 0 ? 0 : 2;
}
