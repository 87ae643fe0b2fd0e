/*
 * vmdbDbDeclSchema.cpp --
 *
 *    The database's own schema, declared by every new database: the
 *    connection records below /db/connection/ (with the mount state and
 *    mount requests of subscribers and publishers), the "info" command
 *    area of the query command below /db/, and one info area per remote
 *    database below /rmtDb/. Written as a declaration run
 *    (vmdbSchema.h), the same steps that generated schemas take; log
 *    lines name this file and the line of the failing step.
 *
 *    Flags are 1 (peers may read) unless stated; everything from the
 *    command element "cmd/##/" down has 7 (read, set, unset).
 */
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbSchema.h"

#define DECL_NODE(d, name, type, def) VmdbSchemaDecl_Node(d, __LINE__, name, type, def)
#define DECL_REF(d, name, target) VmdbSchemaDecl_Ref(d, __LINE__, name, target)
#define DECL_LINK(d, name, target) VmdbSchemaDecl_Link(d, __LINE__, name, target)
#define DECL_ENTER(d) VmdbSchemaDecl_Enter(d, __LINE__)
#define DECL_LEAVE(d) VmdbSchemaDecl_Leave(d, __LINE__)

/* Below "mountState/": the requests, each with the same "val" subtree as the current state. */
static void
VmdbDbDeclMountRequests(VmdbSchemaDecl *d)
{
   DECL_NODE(d, "req", VMDB_TYPE_DIRECTORY, nullptr);
   DECL_ENTER(d);
      DECL_NODE(d, "#", VMDB_TYPE_DIRECTORY, nullptr);
      DECL_ENTER(d);
         DECL_LINK(d, "val", "../../../val");
         DECL_NODE(d, "status", VMDB_TYPE_CHOICE, nullptr);
         DECL_ENTER(d);
            DECL_NODE(d, "done", VMDB_TYPE_DIRECTORY, nullptr);
            DECL_NODE(d, "error", VMDB_TYPE_INTEGER, "0");
         DECL_LEAVE(d);
      DECL_LEAVE(d);
   DECL_LEAVE(d);
   DECL_REF(d, "new", "../req/#");
}

/* The mounted or published paths of a connection; subscribers also keep the peer's side. */
static void
VmdbDbDeclMountState(VmdbSchemaDecl *d, bool subscriber)
{
   DECL_NODE(d, "mountState", VMDB_TYPE_DIRECTORY, nullptr);
   DECL_ENTER(d);
      DECL_NODE(d, "val", VMDB_TYPE_DIRECTORY, nullptr);
      DECL_ENTER(d);
         DECL_NODE(d, "path", VMDB_TYPE_DIRECTORY, nullptr);
         DECL_ENTER(d);
            DECL_NODE(d, "#", VMDB_TYPE_DIRECTORY, nullptr);
            DECL_ENTER(d);
               DECL_NODE(d, "present", VMDB_TYPE_BOOLEAN, "1");
               DECL_NODE(d, "local", VMDB_TYPE_STRING, nullptr);
               if (subscriber) {
                  DECL_NODE(d, "remote", VMDB_TYPE_STRING, nullptr);
                  DECL_NODE(d, "doUnset", VMDB_TYPE_BOOLEAN, "1");
               }
            DECL_LEAVE(d);
         DECL_LEAVE(d);
      DECL_LEAVE(d);
      VmdbDbDeclMountRequests(d);
   DECL_LEAVE(d);
}

/* The "info" area: the query command's requests, one "##" element per command. */
static void
VmdbDbDeclInfo(VmdbSchemaDecl *d)
{
   DECL_NODE(d, "info", VMDB_TYPE_DIRECTORY, nullptr);
   DECL_ENTER(d);
      DECL_NODE(d, "cmdEnabled", VMDB_TYPE_BOOLEAN, "0");
      DECL_NODE(d, "cmd", VMDB_TYPE_DIRECTORY, nullptr);
      DECL_ENTER(d);
         VmdbSchemaDecl_ChildFlags(d, VMDB_PERM_READ | VMDB_PERM_SET | VMDB_PERM_UNSET);
         DECL_NODE(d, "##", VMDB_TYPE_DIRECTORY, nullptr);
         DECL_ENTER(d);
            DECL_NODE(d, "op", VMDB_TYPE_CHOICE, nullptr);
            DECL_ENTER(d);
               DECL_NODE(d, "query", VMDB_TYPE_DIRECTORY, nullptr);
               DECL_ENTER(d);
                  DECL_NODE(d, "in", VMDB_TYPE_DIRECTORY, nullptr);
                  DECL_ENTER(d);
                     DECL_NODE(d, "searchPath", VMDB_TYPE_STRING, nullptr);
                     DECL_NODE(d, "filter", VMDB_TYPE_STRING, nullptr);
                     DECL_NODE(d, "tuplePath", VMDB_TYPE_DIRECTORY, nullptr);
                     DECL_ENTER(d);
                        DECL_NODE(d, "#", VMDB_TYPE_STRING, nullptr);
                     DECL_LEAVE(d);
                  DECL_LEAVE(d);
                  DECL_NODE(d, "out", VMDB_TYPE_DIRECTORY, nullptr);
                  DECL_ENTER(d);
                     DECL_NODE(d, "match", VMDB_TYPE_DIRECTORY, nullptr);
                     DECL_ENTER(d);
                        DECL_NODE(d, "#", VMDB_TYPE_DIRECTORY, nullptr);
                        DECL_ENTER(d);
                           DECL_NODE(d, "path", VMDB_TYPE_STRING, nullptr);
                           DECL_NODE(d, "tupleValue", VMDB_TYPE_DIRECTORY, nullptr);
                           DECL_ENTER(d);
                              DECL_NODE(d, "#", VMDB_TYPE_STRING, nullptr);
                           DECL_LEAVE(d);
                        DECL_LEAVE(d);
                     DECL_LEAVE(d);
                  DECL_LEAVE(d);
               DECL_LEAVE(d);
            DECL_LEAVE(d);
            DECL_NODE(d, "user", VMDB_TYPE_STRING, nullptr);
            DECL_NODE(d, "status", VMDB_TYPE_CHOICE, nullptr);
            DECL_ENTER(d);
               DECL_NODE(d, "done", VMDB_TYPE_DIRECTORY, nullptr);
               DECL_NODE(d, "inProgress", VMDB_TYPE_DIRECTORY, nullptr);
               DECL_ENTER(d);
                  DECL_NODE(d, "percentDone", VMDB_TYPE_INTEGER, "-1");
               DECL_LEAVE(d);
               DECL_NODE(d, "error", VMDB_TYPE_DIRECTORY, nullptr);
               DECL_ENTER(d);
                  DECL_NODE(d, "errCode", VMDB_TYPE_INTEGER, "-1");
                  DECL_NODE(d, "errMsg", VMDB_TYPE_STRING, nullptr);
               DECL_LEAVE(d);
            DECL_LEAVE(d);
         DECL_LEAVE(d);
      DECL_LEAVE(d);
   DECL_LEAVE(d);
}

VmdbError
VmdbDbDeclSchema(VmdbDb *db)
{
   VmdbSchemaDecl decl;
   VmdbSchemaDecl *d = &decl;
   VmdbSchemaDecl_Begin(d, db, "lib/vmdb/vmdbDbDeclSchema.cpp", VMDB_PERM_READ);

   DECL_NODE(d, "db", VMDB_TYPE_DIRECTORY, nullptr);
   DECL_ENTER(d);
      DECL_NODE(d, "connection", VMDB_TYPE_DIRECTORY, nullptr);
      DECL_ENTER(d);
         DECL_NODE(d, "#", VMDB_TYPE_DIRECTORY, nullptr);
         DECL_ENTER(d);
            DECL_NODE(d, "lastError", VMDB_TYPE_INTEGER, "0");
            DECL_NODE(d, "tag", VMDB_TYPE_STRING, nullptr);
            DECL_NODE(d, "user", VMDB_TYPE_STRING, nullptr);
            DECL_REF(d, "rmtDb", "/rmtDb/#/");
            DECL_NODE(d, "type", VMDB_TYPE_CHOICE, nullptr);
            DECL_ENTER(d);
               DECL_NODE(d, "sub", VMDB_TYPE_DIRECTORY, nullptr);
               DECL_ENTER(d);
                  VmdbDbDeclMountState(d, true);
               DECL_LEAVE(d);
               DECL_NODE(d, "pub", VMDB_TYPE_DIRECTORY, nullptr);
               DECL_ENTER(d);
                  VmdbDbDeclMountState(d, false);
               DECL_LEAVE(d);
            DECL_LEAVE(d);
         DECL_LEAVE(d);
      DECL_LEAVE(d);
      VmdbDbDeclInfo(d);
   DECL_LEAVE(d);

   DECL_NODE(d, "rmtDb", VMDB_TYPE_DIRECTORY, nullptr);
   DECL_ENTER(d);
      DECL_NODE(d, "#", VMDB_TYPE_DIRECTORY, nullptr);
      DECL_ENTER(d);
         VmdbDbDeclInfo(d);
      DECL_LEAVE(d);
   DECL_LEAVE(d);
   return decl.status;
}
