/*
 * prefWriter.cpp --
 *
 *    Test helper: sets one entry of a preferences file the way a program
 *    of the product does, under the file's exclusive lock.
 *
 *       prefWriter <path> <name> <value>
 *
 *    Exit status 0 when the file was rewritten.
 */
#include <cstdio>

#include "dict/dictionary.h"
#include "file/fileLock.h"

int
main(int argc, char **argv)
{
   if (argc != 4) {
      fprintf(stderr, "usage: prefWriter <path> <name> <value>\n");
      return 2;
   }
   const char *path = argv[1];
   int err;
   void *token = FileLock_Lock(path, false, 10000, &err);
   if (token == nullptr) {
      fprintf(stderr, "prefWriter: no lock on %s (%d)\n", path, err);
      return 1;
   }
   Dictionary *dict = Dictionary_Create();
   bool ok = Dictionary_Load(dict, path, 0);
   const char *value = argv[3];
   Dictionary_SetEntry(dict, &value, DICT_STRING, argv[2]);
   ok = Dictionary_Write(dict, path) && ok;
   Dictionary_Destroy(dict);
   FileLock_Unlock(path, token);
   return ok ? 0 : 1;
}
