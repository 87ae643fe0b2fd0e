/*
 * vmdbSchemaDump.cpp --
 *
 *    Dumps of declared schema (vmdbSchemaDump.h): a fresh database, the
 *    named declaring functions run at a mount path, and one line per node
 *    read back through the database's own walk and schema lookup.
 */
#include "vmdbschema/vmdbSchemaDump.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vmdb/vmdb.h"

namespace {

const char kDumpSource[] = "lib/vmdbschema/vmdbSchemaDump";

const char *const kTypeWords[] = {"none",      "string", "integer", "boolean",
                                  "one-of",    "reference", "child", "binary"};

void
AppendQuoted(std::string *out, const char *text)
{
   *out += '"';
   for (const char *p = text; *p != '\0'; p++) {
      if (*p == '"' || *p == '\\') {
         *out += '\\';
      }
      *out += *p;
   }
   *out += '"';
}

int
CollectPath(void *userData, const char *, const char *key, const void *)
{
   static_cast<std::vector<std::string> *>(userData)->emplace_back(key);
   return 0;
}

/* The schema paths at and below path, in the database's order. */
VmdbError
SchemaPaths(VmdbDb *db, const char *path, std::vector<std::string> *paths)
{
   return Vmdb_WalkDb(db, path, VMDB_WALK_SCHEMA, CollectPath, paths);
}

VmdbError
DumpLine(VmdbDb *db, const std::string &path, std::string *out)
{
   VmdbSchemaNode node;
   VmdbError err = Vmdb_GetSchemaNode(db, path.c_str(), &node);
   if (err < 0) {
      return err;
   }
   *out += path;
   *out += ' ';
   *out += node.type < sizeof kTypeWords / sizeof kTypeWords[0] ? kTypeWords[node.type] : "?";
   *out += ' ';
   *out += std::to_string(node.flags);
   *out += ' ';
   if (node.defaultValue != nullptr) {
      AppendQuoted(out, node.defaultValue);
   } else {
      *out += '-';
   }
   if (node.oneOfCount > 0) {
      *out += " values";
      for (uint32_t i = 0; i < node.oneOfCount; i++) {
         *out += ' ';
         AppendQuoted(out, node.oneOf[i]);
      }
   }
   if (node.target != nullptr) {
      *out += " target ";
      AppendQuoted(out, node.target);
   }
   if (node.linkSource != nullptr) {
      *out += " link";
   }
   *out += '\n';
   Vmdb_FreeSchemaNode(db, &node);
   return VMDB_S_OK;
}

VmdbError
Dump(VmdbDb *db, const char *path, const std::set<std::string> &skip, char **dump)
{
   *dump = nullptr;
   std::vector<std::string> paths;
   VmdbError err = SchemaPaths(db, path, &paths);
   std::string out;
   for (size_t i = 0; err >= 0 && i < paths.size(); i++) {
      /* The first path is path itself. */
      if ((i > 0 || paths[i] != path) && skip.count(paths[i]) == 0) {
         err = DumpLine(db, paths[i], &out);
      }
   }
   if (err < 0) {
      return err;
   }
   *dump = strdup(out.c_str());
   return *dump != nullptr ? VMDB_S_OK : VMDB_E_NO_MEMORY;
}

/* The components of an absolute path with its final "/"; false when it is not one. */
bool
MountComponents(const char *mountPath, std::vector<std::string> *components)
{
   size_t len = mountPath != nullptr ? strlen(mountPath) : 0;
   if (len == 0 || mountPath[0] != '/' || mountPath[len - 1] != '/' || len > VMDB_PATH_MAX_LEN) {
      return false;
   }
   std::string part;
   for (size_t i = 1; i < len; i++) {
      if (mountPath[i] != '/') {
         part += mountPath[i];
      } else if (part.empty() || part == "." || part == "..") {
         return false;
      } else {
         components->push_back(part);
         part.clear();
      }
   }
   return true;
}

} // namespace

VmdbError
VmdbSchema_DumpSchema(VmdbDb *db, const char *path, char **dump)
{
   return Dump(db, path, {}, dump);
}

VmdbError
VmdbSchema_DumpDeclared(const VmdbSchemaDumpCall *calls, size_t count, const char *dumpPath,
                        bool withBuiltIn, char **dump)
{
   *dump = nullptr;
   std::vector<std::string> dumpComponents;
   if ((count > 0 && calls == nullptr) || !MountComponents(dumpPath, &dumpComponents)) {
      return VMDB_E_INVALID_ARG;
   }
   std::vector<std::vector<std::string>> mounts(count);
   std::vector<VmdbSchemaDeclFn> fns(count);
   VmdbSchemaRootFn root = nullptr;
   for (size_t i = 0; i < count; i++) {
      if (!MountComponents(calls[i].mountPath, &mounts[i])) {
         return VMDB_E_INVALID_ARG;
      }
      fns[i] = VmdbSchema_FindDeclaration(calls[i].name);
      VmdbSchemaRootFn rootFn = VmdbSchema_FindRootDeclaration(calls[i].name);
      if (rootFn != nullptr && count == 1 && mounts[i].empty()) {
         root = rootFn;
      } else if (fns[i] == nullptr) {
         return VMDB_E_INVALID_ARG;
      }
   }

   VmdbDb *db;
   VmdbError err = Vmdb_AllocDb(&db);
   if (err < 0) {
      return err;
   }
   std::set<std::string> fresh;
   if (!withBuiltIn) {
      std::vector<std::string> freshPaths;
      err = SchemaPaths(db, "/", &freshPaths);
      fresh.insert(freshPaths.begin(), freshPaths.end());
   }
   if (err >= 0 && root != nullptr) {
      err = root(db);
   } else if (err >= 0) {
      VmdbSchemaDecl d;
      VmdbSchemaDecl_Begin(&d, db, kDumpSource, VMDB_PERM_READ);
      for (size_t i = 0; i < count; i++) {
         for (const std::string &c : mounts[i]) {
            VmdbSchemaDecl_Node(&d, 0, c.c_str(), VMDB_TYPE_DIRECTORY, nullptr);
            VmdbSchemaDecl_Enter(&d, 0);
         }
         if (!mounts[i].empty()) {
            VmdbSchemaDecl_ChildFlags(&d, calls[i].mountFlags);
         }
         fns[i](&d);
         for (size_t j = 0; j < mounts[i].size(); j++) {
            VmdbSchemaDecl_Leave(&d, 0);
         }
      }
      err = VmdbSchemaDecl_End(&d, kDumpSource, 0);
   }
   if (err >= 0) {
      err = Dump(db, dumpPath, fresh, dump);
   }
   Vmdb_ReleaseDb(db);
   return err;
}
