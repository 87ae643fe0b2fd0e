/*
 * vmdbSchemaDecl.cpp --
 *
 *    The schema declaration helpers (see vmdbSchema.h): single
 *    declarations on a base path, the steps of a declaration run that
 *    keep the base path, the depth and each depth's flags, stop at the
 *    first failure and log it with the description's file and line, and
 *    the runner of the generated step tables.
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
   char source[VMDB_PATH_SIZE];
   VmdbError err = DeclNodePath(basePath, name, path);
   if (err < 0) {
      return err;
   }
   if (target == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   /* A state without the subtree to copy (no "val" yet) simply gets no copy. */
   if (VmdbPathJoin(path, target, source) == VMDB_S_OK && !VmdbDbSchemaHasPath(db, source)) {
      return VMDB_S_OK;
   }
   return Vmdb_LinkSchema(db, path, target);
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
VmdbSchemaDecl_Secret(VmdbSchemaDecl *d, int line, const char *name)
{
   if (d->status >= 0) {
      d->name = name;
      char path[VMDB_PATH_SIZE];
      VmdbError err = DeclNodePath(d->basePath, name, path);
      DeclStep(d, line, err < 0 ? err : Vmdb_ClearSchemaFlags(d->db, path, VMDB_PERM_READ));
   }
}

void
VmdbSchemaDecl_Enter(VmdbSchemaDecl *d, int line)
{
   if (d->status < 0) {
      return;
   }
   if (d->depth + 1 >= VMDB_SCHEMA_MAX_DEPTH) {
      DeclStep(d, line, VMDB_E_BAD_PATH);
      return;
   }
   DeclStep(d, line,
            d->name == nullptr ? VMDB_E_BAD_PATH : VmdbSchema_AppendName(d->basePath, d->name));
   /*
    * The level counts as entered even when the path could not grow: the
    * run has stopped, and the root caller's check then finds the depth
    * off 0.
    */
   d->depth++;
   d->flags[d->depth] = d->flags[d->depth - 1];
}

/* Flags settings run whatever the status; the depth is always a slot of flags. */
void
VmdbSchemaDecl_ChildFlags(VmdbSchemaDecl *d, uint32_t flags)
{
   if (d->depth >= 0 && d->depth < VMDB_SCHEMA_MAX_DEPTH) {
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
   d->name = nullptr;
   if (d->depth == 0) {
      /* More leaves than enters: the run fails, and the depth stays a slot of flags. */
      DeclStep(d, line, VMDB_E_FAIL);
      return;
   }
   d->depth--;
}

void
VmdbSchemaDecl_ChangePath(VmdbSchemaDecl *d, int line, const char *relPath)
{
   if (d->status < 0) {
      return;
   }
   DeclStep(d, line,
            relPath == nullptr ? VMDB_E_BAD_PATH : VmdbSchema_AppendName(d->basePath, relPath));
   d->name = nullptr;
}

VmdbError
VmdbSchemaDecl_End(VmdbSchemaDecl *d, const char *file, int line)
{
   if (d->depth != 0) {
      d->status = VmdbSchema_LogDeclError(file, line, VMDB_E_FAIL);
   }
   return d->status;
}

/*
 *----------------------------------------------------------------------
 * Step tables
 *----------------------------------------------------------------------
 */

/* A link step: the copy, then (when asked) the flags on every node of the copy. */
static void
DeclRunLink(VmdbSchemaDecl *d, const VmdbSchemaStep *step)
{
   if (d->status < 0) {
      return;
   }
   VmdbSchemaDecl_Link(d, step->line, step->name, step->text);
   if (step->setFlags && d->status >= 0) {
      char path[VMDB_PATH_SIZE];
      /* A target without schema made no copy, and there is nothing to set. */
      if (DeclNodePath(d->basePath, step->name, path) == VMDB_S_OK &&
          VmdbDbSchemaHasPath(d->db, path)) {
         VmdbSchema_SetNodeFlags(d->db, d->basePath, step->name, step->flags);
      }
   }
}

VmdbError
VmdbSchemaDecl_Run(VmdbSchemaDecl *d, const char *source, const VmdbSchemaStep *steps,
                   size_t count)
{
   const char *outer = d->sourceFile;
   uint32_t kept[VMDB_SCHEMA_MAX_OVERRIDES];
   size_t nKept = 0;

   d->sourceFile = source;
   for (size_t i = 0; i < count; i++) {
      const VmdbSchemaStep *step = &steps[i];
      switch (step->op) {
      case VMDB_STEP_NODE:
         VmdbSchemaDecl_Node(d, step->line, step->name,
                             step->oneOf != nullptr ? VmdbSchema_OneOf(step->oneOf) : step->type,
                             step->text);
         break;
      case VMDB_STEP_REF:
         VmdbSchemaDecl_Ref(d, step->line, step->name, step->text);
         break;
      case VMDB_STEP_LINK:
         DeclRunLink(d, step);
         break;
      case VMDB_STEP_ENTER:
         VmdbSchemaDecl_Enter(d, step->line);
         break;
      case VMDB_STEP_LEAVE:
         VmdbSchemaDecl_Leave(d, step->line);
         break;
      case VMDB_STEP_FLAGS:
         VmdbSchemaDecl_ChildFlags(d, step->flags);
         break;
      case VMDB_STEP_OVERRIDE:
         if (nKept < VMDB_SCHEMA_MAX_OVERRIDES) {
            kept[nKept++] = d->flags[d->depth];
         }
         VmdbSchemaDecl_ChildFlags(d, step->flags);
         break;
      case VMDB_STEP_RESTORE:
         if (nKept > 0) {
            VmdbSchemaDecl_ChildFlags(d, kept[--nKept]);
         }
         break;
      case VMDB_STEP_PATH:
         VmdbSchemaDecl_ChangePath(d, step->line, step->text);
         break;
      case VMDB_STEP_NODEFLAGS:
         VmdbSchemaDecl_NodeFlags(d, step->line, step->name, step->flags);
         break;
      case VMDB_STEP_SECRET:
         VmdbSchemaDecl_Secret(d, step->line, step->name);
         break;
      case VMDB_STEP_CALL:
         if (step->call != nullptr) {
            step->call(d);
            d->sourceFile = source;
         }
         break;
      default:
         DeclStep(d, step->line, VMDB_E_INVALID_ARG);
         break;
      }
   }
   d->sourceFile = outer;
   return d->status;
}
