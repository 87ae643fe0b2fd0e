/*
 * vmdbSchemaDump.cpp --
 *
 *    Prints the dump (vmdbschema/vmdbSchemaDump.h) of declaring functions
 *    run into a fresh database:
 *
 *       vmdbSchemaDump [--builtin] [--dump PATH] [--at MOUNT] [--flags N] NAME ...
 *
 *    Each NAME is called at the MOUNT ("/" until given) with the flags N
 *    (1 until given) that precede it; the dump shows the nodes below PATH
 *    (the first call's mount unless given); --builtin keeps the nodes every
 *    new database has. Exit status 0 with the dump on standard output, 1
 *    with the run's status on standard error, 2 for a bad command line.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchemaDump.h"

int
main(int argc, char **argv)
{
   const char *mount = "/";
   const char *dumpPath = nullptr;
   unsigned long flags = VMDB_PERM_READ;
   bool builtIn = false;
   std::vector<VmdbSchemaDumpCall> calls;
   for (int i = 1; i < argc; i++) {
      bool hasValue = i + 1 < argc;
      if (strcmp(argv[i], "--at") == 0 && hasValue) {
         mount = argv[++i];
      } else if (strcmp(argv[i], "--dump") == 0 && hasValue) {
         dumpPath = argv[++i];
      } else if (strcmp(argv[i], "--flags") == 0 && hasValue) {
         flags = strtoul(argv[++i], nullptr, 10);
      } else if (strcmp(argv[i], "--builtin") == 0) {
         builtIn = true;
      } else if (argv[i][0] == '-') {
         fprintf(stderr, "vmdbSchemaDump: unknown option %s\n", argv[i]);
         return 2;
      } else {
         calls.push_back(VmdbSchemaDumpCall{mount, (uint32_t)flags, argv[i]});
      }
   }
   if (dumpPath == nullptr) {
      dumpPath = calls.empty() ? "/" : calls[0].mountPath;
   }
   char *dump;
   VmdbError err = VmdbSchema_DumpDeclared(calls.data(), calls.size(), dumpPath, builtIn, &dump);
   if (err < 0) {
      fprintf(stderr, "vmdbSchemaDump: %d, %s\n", err, Vmdb_GetErrorText(err));
      return 1;
   }
   fputs(dump, stdout);
   free(dump);
   return 0;
}
