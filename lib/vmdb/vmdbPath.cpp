/*
 * vmdbPath.cpp --
 *
 *    VMDB path strings: joining relative paths with a base, making paths
 *    relative, parents, node names, schema paths, array-element tests and
 *    index texts. Pure string work on fixed buffers; nothing here
 *    allocates or takes a lock. The Vmdb_ forms log their failures; the
 *    VmdbPath forms (vmdbInt.h) are for callers that report on their own.
 */
#include <cstdlib>
#include <cstring>

#include "string/str.h"
#include "vmdb/vmdbInt.h"

namespace {

/* Work buffers are large enough for any join of two legal paths. */
enum { WORK_SIZE = 2 * VMDB_PATH_SIZE + 8 };

VmdbError
PathStore(const char *text, size_t len, char *out)
{
   if (len > VMDB_PATH_MAX_LEN) {
      return VMDB_E_BAD_PATH;
   }
   memmove(out, text, len);
   out[len] = '\0';
   return VMDB_S_OK;
}

/*
 * Start offsets and lengths of the non-empty components of path. A path
 * with more components than a legal path can have is cut short; callers
 * check lengths first.
 */
struct Components {
   int count = 0;
   size_t start[VMDB_PATH_SIZE];
   size_t len[VMDB_PATH_SIZE];

   explicit Components(const char *path)
   {
      size_t i = 0;
      while (path[i] != '\0' && count < VMDB_PATH_SIZE) {
         while (path[i] == '/') {
            i++;
         }
         if (path[i] == '\0') {
            break;
         }
         size_t s = i;
         while (path[i] != '\0' && path[i] != '/') {
            i++;
         }
         start[count] = s;
         len[count] = i - s;
         count++;
      }
   }
};

/* The last component of path: its start and length (length 0 for the root or ""). */
void
LastComponent(const char *path, size_t *start, size_t *len)
{
   size_t end = strlen(path);
   while (end > 0 && path[end - 1] == '/') {
      end--;
   }
   size_t s = end;
   while (s > 0 && path[s - 1] != '/') {
      s--;
   }
   *start = s;
   *len = end - s;
}

/* "#" or "##" for an element component of the given length, else 0. */
int
ElementMarker(const char *comp, size_t len)
{
   if (len >= 1 && comp[0] == '#') {
      return len >= 2 && comp[1] == '#' ? 2 : 1;
   }
   return 0;
}

/*
 * Appends n bytes of text to the first len bytes of buf with every run
 * of '/' made one: no node has an empty name, so "/a/#1//key" (an
 * element path, which ends in '/', with "/key" appended) names
 * "/a/#1/key". The new length.
 */
size_t
AppendSingleSlashes(char *buf, size_t len, const char *text, size_t n)
{
   size_t i = 0;
   while (i < n) {
      if (text[i] == '/' && len > 0 && buf[len - 1] == '/') {
         i++;
         continue;
      }
      /* The text up to the second '/' of the next "//" goes in one copy. */
      size_t j = i + 1;
      while (j < n && !(text[j] == '/' && text[j - 1] == '/')) {
         j++;
      }
      memmove(buf + len, text + i, j - i);   /* out may be the path itself */
      len += j - i;
      i = j;
   }
   return len;
}

/*
 * Takes the leading ".." components of *rel off the first *len bytes of
 * base (an absolute path ending in '/'), each with the component it
 * climbs out of; *rel moves past them and a '/' after each. False when
 * one would climb above the root.
 */
bool
ClimbLeadingParents(const char *base, size_t *len, const char **rel)
{
   const char *p = *rel;
   while (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0')) {
      if (*len == 1) {
         return false;
      }
      --*len;                      /* drop the final '/' */
      while (base[*len - 1] != '/') {
         --*len;
      }
      p += 2;
      if (*p == '/') {
         p++;
      }
   }
   *rel = p;
   return true;
}

/* Whether the VMDB_PATH_SIZE bytes at out meet the len + 1 bytes at text. */
bool
PathOverlaps(const char *out, const char *text, size_t len)
{
   uintptr_t o = (uintptr_t)out;
   uintptr_t t = (uintptr_t)text;
   return o < t + len + 1 && t < o + VMDB_PATH_SIZE;
}

/*
 * The join of base (len bytes, absolute) with a relative path that
 * neither climbs nor holds a doubled '/': base, a '/' when it lacks its
 * final one, the path, and a final '/', written straight into out (which
 * meets neither) when the result is no longer than VMDB_PATH_MAX_LEN;
 * *joined is the join's length (over VMDB_PATH_MAX_LEN: nothing written).
 * False, with nothing written, for any other path.
 */
bool
JoinPlain(const char *base, size_t len, const char *path, char *out, size_t *joined)
{
   size_t rest = 0;
   for (; path[rest] != '\0'; rest++) {
      if (path[rest] == '/' && rest > 0 && path[rest - 1] == '/') {
         return false;
      }
   }
   if (PathOverlaps(out, path, rest)) {
      return false;
   }
   bool baseSlash = base[len - 1] == '/';
   bool restSlash = rest == 0 || path[rest - 1] == '/';
   size_t total = len + (baseSlash ? 0 : 1) + rest + (restSlash ? 0 : 1);
   *joined = total;
   if (total > VMDB_PATH_MAX_LEN) {
      return true;
   }
   memcpy(out, base, len);
   if (!baseSlash) {
      out[len++] = '/';
   }
   memcpy(out + len, path, rest);
   len += rest;
   if (!restSlash) {
      out[len++] = '/';
   }
   out[len] = '\0';
   return true;
}

} // namespace

VmdbError
VmdbPathJoin(const char *base, const char *path, char *out)
{
   if (path == nullptr) {
      return VMDB_E_BAD_PATH;
   }
   size_t len;
   if (path[0] == '/') {
      /* An absolute path stands as it is, with a final '/' added when missing. */
      len = strlen(path);
      bool slash = path[len - 1] == '/';
      if (len + (slash ? 0 : 1) > VMDB_PATH_MAX_LEN) {
         return VMDB_E_BAD_PATH;
      }
      len = AppendSingleSlashes(out, 0, path, len);
      if (!slash) {
         out[len++] = '/';
      }
      out[len] = '\0';
      return VMDB_S_OK;
   }
   char work[WORK_SIZE];

   if (base == nullptr) {
      base = "/";
   }
   len = strlen(base);
   if (base[0] != '/' || len > VMDB_PATH_MAX_LEN) {
      return VMDB_E_BAD_PATH;
   }
   if (path[0] != '.' && !PathOverlaps(out, base, len) && JoinPlain(base, len, path, out, &len)) {
      return len > VMDB_PATH_MAX_LEN ? VMDB_E_BAD_PATH : VMDB_S_OK;
   }
   memcpy(work, base, len);
   if (work[len - 1] != '/') {
      work[len++] = '/';
   }
   const char *p = path;
   if (!ClimbLeadingParents(work, &len, &p)) {
      return VMDB_E_BAD_PATH;   /* ".." above the root */
   }
   size_t rest = strlen(p);
   if (len + rest + 1 > VMDB_PATH_MAX_LEN + 1) {
      return VMDB_E_BAD_PATH;
   }
   len = AppendSingleSlashes(work, len, p, rest);
   if (rest > 0 && work[len - 1] != '/') {
      work[len++] = '/';
   }
   return PathStore(work, len, out);
}

bool
VmdbPathClimb(const char *base, size_t baseLen, const char *rel, size_t *keep, const char **rest)
{
   if (rel == nullptr || rel[0] == '/' || baseLen == 0 || base[0] != '/' ||
       base[baseLen - 1] != '/' || baseLen > VMDB_PATH_MAX_LEN) {
      return false;
   }
   size_t len = baseLen;
   const char *p = rel;
   if (!ClimbLeadingParents(base, &len, &p)) {
      return false;
   }
   /* What follows is copied as it is when it has no doubled '/' and ends with one. */
   size_t restLen = strlen(p);
   if (restLen > 0 && (p[0] == '/' || p[restLen - 1] != '/')) {
      return false;
   }
   for (size_t i = 1; i < restLen; i++) {
      if (p[i] == '/' && p[i - 1] == '/') {
         return false;
      }
   }
   if (len + restLen > VMDB_PATH_MAX_LEN) {
      return false;
   }
   *keep = len;
   *rest = p;
   return true;
}

VmdbError
VmdbPathMakeRel(const char *path, const char *base, char *out, bool refForm)
{
   if (path == nullptr) {
      return VMDB_E_BAD_PATH;
   }
   if (base == nullptr || path[0] != '/') {
      return PathStore(path, strlen(path), out);
   }
   if (strlen(path) > VMDB_PATH_MAX_LEN || strlen(base) > VMDB_PATH_MAX_LEN) {
      return VMDB_E_BAD_PATH;
   }
   Components pc(path);
   Components bc(base);
   int limit = refForm ? pc.count - 1 : pc.count;
   int shared = 0;
   while (shared < limit && shared < bc.count && pc.len[shared] == bc.len[shared] &&
          memcmp(path + pc.start[shared], base + bc.start[shared], pc.len[shared]) == 0) {
      shared++;
   }
   char work[WORK_SIZE];
   size_t len = 0;
   for (int i = shared; i < bc.count; i++) {
      if (len + 3 > VMDB_PATH_MAX_LEN) {
         return VMDB_E_BAD_PATH;
      }
      memcpy(work + len, "../", 3);
      len += 3;
   }
   if (shared < pc.count) {
      const char *rest = path + pc.start[shared];
      size_t restLen = strlen(rest);
      if (len + restLen > VMDB_PATH_MAX_LEN) {
         return VMDB_E_BAD_PATH;
      }
      memcpy(work + len, rest, restLen);
      len += restLen;
   }
   return PathStore(work, len, out);
}

VmdbError
VmdbPathToSchema(const char *path, char *out)
{
   size_t len = path != nullptr ? strlen(path) : 0;
   if (path == nullptr || len > VMDB_PATH_MAX_LEN) {
      return VMDB_E_BAD_PATH;
   }
   /*
    * The text between element markers is copied in spans; a '#' that
    * begins a component makes the component its marker, any other '#'
    * stays.
    */
   char work[VMDB_PATH_SIZE];
   size_t i = 0;
   size_t o = 0;
   for (;;) {
      const char *hash = static_cast<const char *>(memchr(path + i, '#', len - i));
      size_t stop = hash != nullptr ? (size_t)(hash - path) : len;
      memcpy(work + o, path + i, stop - i);
      o += stop - i;
      i = stop;
      if (hash == nullptr) {
         break;
      }
      if (i > 0 && path[i - 1] != '/') {
         work[o++] = '#';
         i++;
         continue;
      }
      const char *slash = static_cast<const char *>(memchr(path + i, '/', len - i));
      size_t end = slash != nullptr ? (size_t)(slash - path) : len;
      int marker = ElementMarker(path + i, end - i);
      memcpy(work + o, "##", (size_t)marker);
      o += (size_t)marker;
      i = end;
   }
   return PathStore(work, o, out);
}

void
VmdbPathSubtreeEnd(const char *path, char *out)
{
   size_t len = strlen(path);
   memcpy(out, path, len + 1);
   if (len > 0 && out[len - 1] == '/') {
      out[len - 1] = '0';
   } else {
      out[len] = '0';
      out[len + 1] = '\0';
   }
}

int
VmdbPathDepth(const char *path)
{
   int depth = 0;
   for (const char *p = path; *p != '\0'; p++) {
      depth += *p == '/';
   }
   return depth;
}

bool
VmdbPathHasElement(const char *path, bool localOnly)
{
   if (path == nullptr) {
      return false;
   }
   Components c(path);
   for (int i = 0; i < c.count; i++) {
      int marker = ElementMarker(path + c.start[i], c.len[i]);
      if (marker == 2 || (marker == 1 && !localOnly)) {
         return true;
      }
   }
   return false;
}

bool
VmdbPathStartsWith(const char *path, const char *prefix)
{
   return strncmp(path, prefix, strlen(prefix)) == 0;
}

/*
 *----------------------------------------------------------------------
 * Public forms
 *----------------------------------------------------------------------
 */

VmdbError
Vmdb_MakeAbsPath(const char *base, const char *path, char *out)
{
   VmdbError err = VmdbPathJoin(base, path, out);
   if (err < 0) {
      VmdbLogFailure("Vmdb_MakeAbsPath", path, err);
   }
   return err;
}

VmdbError
Vmdb_MakeRelPath(const char *path, const char *base, char *out)
{
   VmdbError err = VmdbPathMakeRel(path, base, out, false);
   if (err < 0) {
      VmdbLogFailure("Vmdb_MakeRelPath", path, err);
   }
   return err;
}

VmdbError
Vmdb_GetParent(const char *path, char *out)
{
   VmdbError err = VMDB_E_BAD_PATH;
   if (path != nullptr && path[0] == '/' && strlen(path) <= VMDB_PATH_MAX_LEN) {
      size_t start;
      size_t len;
      LastComponent(path, &start, &len);
      if (len > 0) {
         err = PathStore(path, start, out);
      }
   }
   if (err < 0) {
      VmdbLogFailure("Vmdb_GetParent", path, err);
   }
   return err;
}

VmdbError
Vmdb_GetNodeName(const char *path, char *out)
{
   VmdbError err = VMDB_E_BAD_PATH;
   if (path != nullptr && strlen(path) <= VMDB_PATH_MAX_LEN) {
      size_t start;
      size_t len;
      LastComponent(path, &start, &len);
      if (len > 0) {
         err = PathStore(path + start, len, out);
      }
   }
   if (err < 0) {
      VmdbLogFailure("Vmdb_GetNodeName", path, err);
   }
   return err;
}

VmdbError
Vmdb_GetSchemaPath(const char *path, char *out)
{
   VmdbError err = VmdbPathToSchema(path, out);
   if (err < 0) {
      VmdbLogFailure("Vmdb_GetSchemaPath", path, err);
   }
   return err;
}

static int
LastComponentMarker(const char *path)
{
   if (path == nullptr) {
      return 0;
   }
   size_t start;
   size_t len;
   LastComponent(path, &start, &len);
   return ElementMarker(path + start, len);
}

bool
Vmdb_IsArrayElement(const char *path)
{
   return LastComponentMarker(path) != 0;
}

bool
Vmdb_IsLocalArrayElement(const char *path)
{
   return LastComponentMarker(path) == 2;
}

bool
Vmdb_PathIsConcrete(const char *path)
{
   if (path == nullptr) {
      return true;
   }
   Components c(path);
   for (int i = 0; i < c.count; i++) {
      const char *comp = path + c.start[i];
      if ((c.len[i] == 1 && comp[0] == '#') ||
          (c.len[i] == 2 && comp[0] == '#' && comp[1] == '#')) {
         return false;
      }
   }
   return true;
}

VmdbError
Vmdb_MatchPathPattern(const char *path, const char *pattern, char *out)
{
   VmdbError err = VMDB_E_INVALID_ARG;
   if (path != nullptr && pattern != nullptr && strlen(path) <= VMDB_PATH_MAX_LEN &&
       strlen(pattern) <= VMDB_PATH_MAX_LEN && (path[0] == '/') == (pattern[0] == '/')) {
      Components pc(path);
      Components qc(pattern);
      bool match = qc.count <= pc.count;
      for (int i = 0; match && i < qc.count; i++) {
         const char *q = pattern + qc.start[i];
         const char *p = path + pc.start[i];
         bool wildcard = (qc.len[i] == 1 && q[0] == '#') ||
                         (qc.len[i] == 2 && q[0] == '#' && q[1] == '#');
         if (wildcard) {
            match = ElementMarker(p, pc.len[i]) == (int)qc.len[i];
         } else {
            match = qc.len[i] == pc.len[i] && memcmp(p, q, qc.len[i]) == 0;
         }
      }
      if (match) {
         char work[WORK_SIZE];
         size_t len = 0;
         if (qc.count == 0) {
            if (path[0] == '/') {
               work[len++] = '/';
            }
         } else {
            len = pc.start[qc.count - 1] + pc.len[qc.count - 1];
            memcpy(work, path, len);
            work[len++] = '/';
         }
         err = PathStore(work, len, out);
      }
   }
   if (err < 0) {
      VmdbLogFailure("Vmdb_MatchPathPattern", path, err);
   }
   return err;
}

VmdbError
Vmdb_FormatIndex(char *out, size_t size, uint64_t number)
{
   if (Str_FormatTrunc(out, size, "%I64x", number) < 0) {
      VmdbLogFailure("Vmdb_FormatIndex", "", VMDB_E_BUFFER_TOO_SMALL);
      return VMDB_E_BUFFER_TOO_SMALL;
   }
   return VMDB_S_OK;
}

uint64_t
Vmdb_ParseIndex(const char *text)
{
   if (text == nullptr) {
      return 0;
   }
   return strtoull(text, nullptr, 16);
}
