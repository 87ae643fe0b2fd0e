/*
 * vmVmdbSession.cpp --
 *
 *    The execution session of the VM process in its VMDB tree: the kind of
 *    the session under way with its values ("qor/session/"), and the
 *    result of the last one ("qor/sessionResult/"). Each publication is
 *    one transaction, so clients see a session's values change together.
 */
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbLink/vmVmdbCtx.h"

namespace {

// Keeps at most one session published, along with the outcome of the last one. The first state
// call claims the session tree by writing its kind, later calls with the same kind update the
// values below "qor/session/<kind>/", and another kind is refused until the clear call unsets the
// tree. The result has a tree of its own, so clearing the session leaves it in place. Writes are
// chained on rc: the first failure skips the rest and becomes the status of the run.
const char kSession[] = "qor/session/";
const char kSessionKind[] = "qor/session/kind";
const char kResult[] = "qor/sessionResult/";
/* The only kind whose result carries no name and position. */
const char kKindWithoutPosition[] = VMVMDB_SESSION_REPLAY;
// Inclusive: a length of 100 is written, 101 is not, and a skipped length leaves the node as it
// was.
const int32_t kLengthMax = 100;

/* "<base><rel>" into out. */
const char *
PathOf(char *out, size_t size, const char *base, const char *rel)
{
   snprintf(out, size, "%s%s", base, rel);
   return out;
}

/* The position pair as the one text clients read. */
void
FormatPosition(char *out, size_t size, uint32_t high, uint32_t low)
{
   snprintf(out, size, "%u:%u", high, low);
}

}  // namespace

VmdbError
VmVmdb_SetSessionState(const char *kind, const char *name, int32_t length, const char *file,
                       uint32_t high, uint32_t low)
{
   return VmVmdb_WithCtx("VmVmdb_SetSessionState", kind, true, [&](VmdbCtx *ctx) -> VmdbError {
      char current[64] = "";
      VmdbError rc = Vmdb_Get(ctx, kSessionKind, current, sizeof current);
      // An empty kind means that no session holds the tree. A kind equal to the caller's passes
      // both branches and is a plain update.
      if (rc >= 0 && current[0] == '\0') {
         rc = Vmdb_Set(ctx, kSessionKind, kind);
      } else if (rc >= 0 && strcmp(current, kind) != 0) {
         Log_Warning("VMDB: a \"%s\" session is under way; \"%s\" cannot begin.\n", current, kind);
         // Leaves before any value is written, so the session under way keeps its own.
         return VMDB_E_FAIL;
      }
      char base[VMDB_PATH_SIZE];
      char path[VMDB_PATH_SIZE * 2];
      snprintf(base, sizeof base, "%s%s/", kSession, kind);
      bool changed = false;
      // Null means "leave the node alone", not "empty"; the same holds for name below.
      if (rc >= 0 && file != nullptr) {
         rc = Vmdb_SetIfChanged(ctx, PathOf(path, sizeof path, base, "file"), file, &changed);
      }
      if (rc >= 0 && name != nullptr) {
         rc = Vmdb_SetIfChanged(ctx, PathOf(path, sizeof path, base, "name"), name, &changed);
      }
      if (rc >= 0 && length <= kLengthMax) {
         rc = Vmdb_SetInt(ctx, PathOf(path, sizeof path, base, "length"), length);
      }
      // 0:0 stands for "no position" and is not written, while high 0 with low 5 gives "0:5".
      if (rc >= 0 && (high != 0 || low != 0)) {
         char position[32];
         FormatPosition(position, sizeof position, high, low);
         rc = Vmdb_Set(ctx, PathOf(path, sizeof path, base, "position"), position);
      }
      return rc;
   });
}

VmdbError
VmVmdb_ClearSessionState(void)
{
   // The kind node goes too, which is what lets a session of another kind begin.
   return VmVmdb_WithCtx("VmVmdb_ClearSessionState", kSession, true,
                        [](VmdbCtx *ctx) -> VmdbError { return Vmdb_Unset(ctx, kSession); });
}

VmdbError
VmVmdb_SetSessionResult(const char *kind, const char *name, uint32_t high, uint32_t low,
                        bool succeeded, int32_t code, const char *message)
{
   return VmVmdb_WithCtx("VmVmdb_SetSessionResult", kind, true, [&](VmdbCtx *ctx) -> VmdbError {
      char path[VMDB_PATH_SIZE * 2];
      VmdbError rc = Vmdb_Set(ctx, PathOf(path, sizeof path, kResult, "kind"), kind);
      if (rc >= 0 && strcmp(kind, kKindWithoutPosition) != 0) {
         // A null name is written as empty text, so that the name of an earlier result does not
         // stay behind.
         rc = Vmdb_Set(ctx, PathOf(path, sizeof path, kResult, "name"),
                       name != nullptr ? name : "");
         if (rc >= 0) {
            char position[32];
            FormatPosition(position, sizeof position, high, low);
            rc = Vmdb_Set(ctx, PathOf(path, sizeof path, kResult, "position"), position);
         }
      }
      const char *text = message != nullptr ? message : "";
      // The code counts only on failure, where it becomes "status/error/id"; a success publishes
      // just the message.
      if (rc >= 0 && succeeded) {
         rc = Vmdb_Set(ctx, PathOf(path, sizeof path, kResult, "status"), "done");
         if (rc >= 0) {
            rc = Vmdb_Set(ctx, PathOf(path, sizeof path, kResult, "status/done/message"), text);
         }
      } else if (rc >= 0) {
         rc = Vmdb_Set(ctx, PathOf(path, sizeof path, kResult, "status"), "error");
         if (rc >= 0) {
            rc = Vmdb_SetInt(ctx, PathOf(path, sizeof path, kResult, "status/error/id"), code);
         }
         if (rc >= 0) {
            rc = Vmdb_Set(ctx, PathOf(path, sizeof path, kResult, "status/error/message"), text);
         }
      }
      return rc;
   });
}
