/*
 * vmldapProbe.cpp --
 *
 *    Test helper: one directory session in a process of its own, so that
 *    the client library starts in the working directory and environment
 *    the test gives it. "vmldapProbe PORT" binds as the test directory's
 *    user to the TLS server on 127.0.0.1:PORT and reads one key; it exits
 *    0 when that works, 1 when the session is refused, 2 on bad arguments.
 */
#include <cstdio>
#include <cstdlib>

#include "vmldap/vmldap.h"

/* The SASL library's DIGEST-MD5 mechanism leaves OpenSSL state it never frees. */
extern "C" const char *
__lsan_default_suppressions()
{
   return "leak:libcrypto.so\n";
}

int
main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: vmldapProbe PORT\n");
      return 2;
   }
   VMLdap *c = nullptr;
   int rc = VMLdap_Connect("127.0.0.1", "corp.example", atoi(argv[1]), true, "alice", "s3cret",
                           &c);
   if (rc != 0) {
      printf("refused: %d\n", rc);
      return 1;
   }
   char *key = nullptr;
   rc = VMLdap_GetKey(c, "vm1", &key);
   printf("connected: key %s\n", rc == 0 && key != nullptr ? key : "(none)");
   free(key);
   VMLdap_Close(c);
   return rc == 0 ? 0 : 1;
}
