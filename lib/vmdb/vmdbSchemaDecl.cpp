/*
 * vmdbSchemaDecl.cpp --
 *
 *    The schema declaration helpers (see vmdbSchema.h): single
 *    declarations on a base path, and the steps of a declaration run that
 *    keep the base path, the depth and each depth's flags, stop at the
 *    first failure and log it with the description's file and line.
 */
#include "vmdb/vmdbSchema.h"

#include <cstring>

#include "log/log.h"
#include "vmdb/vmdbInt.h"

/* The node path: basePath joined with name. */
static VmdbError
DeclNodePath(const char *basePath, const char *name, char *out)
{
   if (basePath == nullptr || basePath[0] != '/' || name == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   return VmdbPathJoin(basePath, name, out);
}

/* Declares the node at basePath joined with name with the definition. */
static VmdbError
DeclAdd(VmdbDb *db, const char *basePath, const char *name, const VmdbSchemaNode *def)
{
   char path[VMDB_PATH_SIZE];
   VmdbError err = DeclNodePath(basePath, name, path);
   return err < 0 ? err : VmdbAddSchema(db, path, def, false);
}

VmdbError
VmdbSchema_DeclareNode(VmdbDb *db, const char *basePath, const char *name, uint32_t flags,
                       VmdbSchemaType type, const char *defaultValue)
{
   VmdbSchemaNode def = {};
   def.flags = flags;
   def.defaultValue = defaultValue;
   if (type > 0xFFFF) {
      auto allowed = reinterpret_cast<const char **>(type);
      def.type = VMDB_TYPE_ENUM;
      def.oneOf = allowed;
      while (allowed[def.oneOfCount] != nullptr) {
         def.oneOfCount++;
      }
   } else {
      def.type = (uint32_t)type;
   }
   return DeclAdd(db, basePath, name, &def);
}

VmdbError
VmdbSchema_DeclareRef(VmdbDb *db, const char *basePath, const char *name, uint32_t flags,
                      const char *target)
{
   VmdbSchemaNode def = {};
   def.flags = flags;
   def.type = VMDB_TYPE_REFERENCE;
   def.target = target;
   return DeclAdd(db, basePath, name, &def);
}

VmdbError
VmdbSchema_DeclareLink(VmdbDb *db, const char *basePath, const char *name, const char *target)
{
   char path[VMDB_PATH_SIZE];
   VmdbError err = DeclNodePath(basePath, name, path);
   return err < 0 ? err : Vmdb_LinkSchema(db, path, target);
}

VmdbError
VmdbSchema_SetNodeFlags(VmdbDb *db, const char *basePath, const char *name, uint32_t flags)
{
   char path[VMDB_PATH_SIZE];
   VmdbError err = DeclNodePath(basePath, name, path);
   return err < 0 ? err : Vmdb_SetSchemaFlags(db, path, flags);
}

VmdbError
VmdbSchema_LogDeclError(const char *file, int line, VmdbError status)
{
   if (status < 0) {
      Log_Message("%s:%d: Schema declaration error: %d, %s\n", file != nullptr ? file : "", line,
                  status, Vmdb_GetErrorText(status));
   }
   return status;
}

VmdbError
VmdbSchema_AppendName(char *basePath, const char *name)
{
   char path[VMDB_PATH_SIZE];
   VmdbError err = DeclNodePath(basePath, name, path);
   if (err == VMDB_S_OK) {
      strcpy(basePath, path);
   }
   return err;
}

VmdbError
Vmdb_PathUp(char *basePath)
{
   char path[VMDB_PATH_SIZE];
   VmdbError err = DeclNodePath(basePath, "..", path);
   if (err == VMDB_S_OK) {
      strcpy(basePath, path);
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Declaration runs
 *----------------------------------------------------------------------
 */

void
VmdbSchemaDecl_Begin(VmdbSchemaDecl *d, VmdbDb *db, const char *sourceFile, uint32_t rootFlags)
{
   memset(d, 0, sizeof *d);
   d->db = db;
   d->sourceFile = sourceFile;
   d->flags[0] = rootFlags;
   strcpy(d->basePath, "/");
}

/* Records a step's status: the run stops at the first negative one, which is logged. */
static void
DeclStep(VmdbSchemaDecl *d, int line, VmdbError status)
{
   d->status = VmdbSchema_LogDeclError(d->sourceFile, line, status);
}

void
VmdbSchemaDecl_Node(VmdbSchemaDecl *d, int line, const char *name, VmdbSchemaType type,
                    const char *defaultValue)
{
   if (d->status >= 0) {
      d->name = name;
      DeclStep(d, line, VmdbSchema_DeclareNode(d->db, d->basePath, name, d->flags[d->depth], type,
                                               defaultValue));
   }
}

void
VmdbSchemaDecl_Ref(VmdbSchemaDecl *d, int line, const char *name, const char *target)
{
   if (d->status >= 0) {
      d->name = name;
      DeclStep(d, line,
               VmdbSchema_DeclareRef(d->db, d->basePath, name, d->flags[d->depth], target));
   }
}

void
VmdbSchemaDecl_Link(VmdbSchemaDecl *d, int line, const char *name, const char *target)
{
   if (d->status >= 0) {
      d->name = name;
      DeclStep(d, line, VmdbSchema_DeclareLink(d->db, d->basePath, name, target));
   }
}

void
VmdbSchemaDecl_NodeFlags(VmdbSchemaDecl *d, int line, const char *name, uint32_t flags)
{
   if (d->status >= 0) {
      d->name = name;
      DeclStep(d, line, VmdbSchema_SetNodeFlags(d->db, d->basePath, name, flags));
   }
}

void
VmdbSchemaDecl_Enter(VmdbSchemaDecl *d, int line)
{
   if (d->status < 0) {
      return;
   }
   if (d->name == nullptr || d->depth + 1 >= VMDB_SCHEMA_MAX_DEPTH) {
      DeclStep(d, line, VMDB_E_BAD_PATH);
      return;
   }
   DeclStep(d, line, VmdbSchema_AppendName(d->basePath, d->name));
   if (d->status >= 0) {
      d->depth++;
      d->flags[d->depth] = d->flags[d->depth - 1];
   }
}

void
VmdbSchemaDecl_ChildFlags(VmdbSchemaDecl *d, uint32_t flags)
{
   if (d->status >= 0) {
      d->flags[d->depth] = flags;
   }
}

void
VmdbSchemaDecl_Leave(VmdbSchemaDecl *d, int line)
{
   if (d->status < 0) {
      return;
   }
   DeclStep(d, line, Vmdb_PathUp(d->basePath));
   d->depth--;
   d->name = nullptr;
   if (d->depth < 0) {
      DeclStep(d, line, VMDB_E_FAIL);
   }
}
