/*
 * vmdbCnxProto.cpp --
 *
 *    Writers and readers of the connection protocol's sections (see
 *    vmdbProtocol.h): the section frame, the handshake's VERSION and
 *    STATUS, PUBLISH, SUBSCRIBE and END path lists, and TUPLES entries
 *    with their prefix-compressed paths.
 */
#include "vmdb/vmdbProtocol.h"

#include <charconv>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbCnxInt.h"
#include "vmdb/vmdbCnxStream.h"

namespace {

const char NL[] = "\n";

/* The reader's buffers: keyword, argument and entry strings. */
enum { PROTO_KEYWORD_SIZE = 64, PROTO_STRING_SIZE = 256, PROTO_NUMBER_SIZE = 16 };

/* Bound on a wait for the rest of a section without progress. */
enum { PROTO_WAIT_MS = 180000 };

struct Keyword {
   const char *word;
   uint32_t kind;
};

const Keyword keywords[] = {
   {"PUBLISH", VMDB_SECTION_PUBLISH}, {"SUBSCRIBE", VMDB_SECTION_SUBSCRIBE},
   {"SCHEMA", VMDB_SECTION_SCHEMA},   {"TUPLES", VMDB_SECTION_TUPLES},
   {"STATUS", VMDB_SECTION_STATUS},   {"END", VMDB_SECTION_END},
   {"VERSION", VMDB_SECTION_VERSION},
};

/* Appends strings to the stream, remembering the first failure. */
struct Writer {
   VmdbCnxStream *stream;
   VmdbError rc = VMDB_S_OK;

   explicit Writer(VmdbCnx *cnx) : stream(cnx->stream)
   {
      if (stream == nullptr) {
         rc = VMDB_E_PIPE_BROKEN;
      }
   }
   Writer &operator<<(const char *text)
   {
      if (rc >= 0) {
         VmdbError r = stream->ops->writeString(stream, text != nullptr ? text : "");
         if (r < 0) {
            rc = r;
         }
      }
      return *this;
   }
   Writer &operator<<(const std::string &text) { return *this << text.c_str(); }
   Writer &operator<<(long long number)
   {
      char text[24];
      *std::to_chars(text, text + sizeof text - 1, number).ptr = '\0';
      return *this << static_cast<const char *>(text);
   }
};

/*
 * Runs read (one string read of the stream) and waits for the next
 * message while nothing is buffered: a section may span messages.
 */
template <typename Read>
VmdbError
ReadWaiting(VmdbCnx *cnx, Read read)
{
   VmdbCnxStream *s = cnx->stream;
   if (s == nullptr) {
      return VMDB_E_PIPE_BROKEN;
   }
   for (;;) {
      VmdbError rc = read(s);
      if (rc != VMDB_E_PIPE_WOULD_BLOCK) {
         return rc < 0 ? rc : VMDB_S_OK;
      }
      /* A peer that stops mid-section for this long counts as gone. */
      rc = s->ops->waitReadable(s, PROTO_WAIT_MS);
      if (rc < 0) {
         return rc == VMDB_E_TIMEOUT ? VMDB_E_PIPE_BROKEN : rc;
      }
   }
}

/* One string into buffer; an overlong one gives -23 and stays unread. */
VmdbError
ReadString(VmdbCnx *cnx, char *buffer, size_t size)
{
   return ReadWaiting(cnx, [&](VmdbCnxStream *s) { return s->ops->readString(s, buffer, size); });
}

/* One string malloc'd whatever its length (NULL when empty). */
VmdbError
ReadStringAlloc(VmdbCnx *cnx, char **out)
{
   *out = nullptr;
   return ReadWaiting(cnx,
                      [&](VmdbCnxStream *s) { return s->ops->readStringAlloc(s, nullptr, out); });
}

bool
IsNL(const char *text)
{
   return strcmp(text, NL) == 0;
}

/* A complete decimal number (optional '-') that fits int64_t. */
bool
ParseDecimal(const char *text, int64_t *out)
{
   if (*text == '\0' || isspace(static_cast<unsigned char>(*text))) {
      return false;
   }
   char *end = nullptr;
   errno = 0;
   long long v = strtoll(text, &end, 10);
   if (errno != 0 || *end != '\0') {
      return false;
   }
   *out = v;
   return true;
}

/* Reads the line that must come next; -29 when something else does. */
VmdbError
ExpectNL(VmdbCnx *cnx)
{
   char buf[PROTO_STRING_SIZE];
   VmdbError rc = ReadString(cnx, buf, sizeof buf);
   if (rc < 0) {
      return rc == VMDB_E_BUFFER_TOO_SMALL ? VMDB_E_PIPE_BAD_TOKEN : rc;
   }
   return IsNL(buf) ? VMDB_S_OK : VMDB_E_PIPE_BAD_TOKEN;
}

/* Reads and ignores strings up to the next line. */
VmdbError
SkipToNL(VmdbCnx *cnx)
{
   char buf[PROTO_STRING_SIZE];
   for (;;) {
      VmdbError rc = ReadString(cnx, buf, sizeof buf);
      if (rc < 0) {
         return rc;
      }
      if (IsNL(buf)) {
         return VMDB_S_OK;
      }
   }
}

/* The part of path below base ("" for base itself); NULL when path is not at or below it. */
const char *
RelativeTo(const std::string &base, const char *path)
{
   size_t n = base.size();
   return strncmp(path, base.c_str(), n) == 0 ? path + n : nullptr;
}

/* The section path as stored: with its final '/'. */
std::string
SectionBase(const char *path)
{
   std::string base = path != nullptr ? path : "/";
   if (base.empty() || base.back() != '/') {
      base += '/';
   }
   return base;
}

/*
 * Rebuilds one compressed entry path from its count and rest against
 * previous (updated), and makes it absolute against base.
 */
VmdbError
ReadEntryPath(VmdbCnx *cnx, const std::string &base, std::string *previous, std::string *path)
{
   char count[PROTO_NUMBER_SIZE];
   char rest[PROTO_STRING_SIZE];
   VmdbError rc = ReadString(cnx, count, sizeof count);
   if (rc < 0) {
      return rc == VMDB_E_BUFFER_TOO_SMALL ? VMDB_E_PIPE_BAD_TOKEN : rc;
   }
   int64_t shared;
   if (!ParseDecimal(count, &shared) || shared < 0) {
      return VMDB_E_PIPE_BAD_TOKEN;
   }
   if (shared >= PROTO_STRING_SIZE) {
      return VMDB_E_BUFFER_TOO_SMALL;
   }
   if (static_cast<size_t>(shared) > previous->size()) {
      /* The count claims characters the previous path does not have. */
      return VMDB_E_PIPE_BAD_TOKEN;
   }
   rc = ReadString(cnx, rest, sizeof rest);
   if (rc < 0) {
      return rc;
   }
   size_t restLen = strlen(rest);
   if (static_cast<size_t>(shared) + restLen >= PROTO_STRING_SIZE) {
      return VMDB_E_BUFFER_TOO_SMALL;
   }
   previous->resize(static_cast<size_t>(shared));
   previous->append(rest, restLen);
   path->assign(base);
   path->append(*previous);
   if (path->back() != '/') {
      *path += '/';
   }
   return path->size() > VMDB_PATH_MAX_LEN ? VMDB_E_BAD_PATH : VMDB_S_OK;
}

/*
 * Writes rel as the count it shares with previous and the rest; rel
 * becomes previous (which points into the caller's path, so that path
 * must stay until the section is written).
 */
void
WriteEntryPath(Writer &w, const char **previous, const char *rel)
{
   size_t shared = 0;
   while ((*previous)[shared] != '\0' && (*previous)[shared] == rel[shared]) {
      shared++;
   }
   w << static_cast<long long>(shared) << rel + shared;
   *previous = rel;
}

/* A list of paths, each followed by a line, then a final line. */
void
WritePathList(Writer &w, const char *const *paths, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      w << paths[i] << NL;
   }
}

int64_t
ReadVersionNumber(const char *text)
{
   int64_t v;
   if (!ParseDecimal(text, &v) || v < -1 || v > INT32_MAX) {
      return -1;
   }
   return v;
}

}  // namespace

VmdbError
VmdbCnxSendVersion(VmdbCnx *cnx)
{
   Writer w(cnx);
   w << "VERSION" << NL << static_cast<long long>(VMDB_CNX_VERSION_FIRST)
     << static_cast<long long>(VMDB_CNX_VERSION_SECOND) << NL << NL;
   return w.rc;
}

VmdbError
VmdbCnxSendStatus(VmdbCnx *cnx, VmdbError status)
{
   Writer w(cnx);
   w << "STATUS" << static_cast<long long>(status) << NL << NL;
   return w.rc;
}

VmdbError
VmdbCnxSendSubscribe(VmdbCnx *cnx, const char *const *paths, size_t count)
{
   Writer w(cnx);
   w << "SUBSCRIBE" << NL;
   WritePathList(w, paths, count);
   w << NL;
   return w.rc;
}

VmdbError
VmdbCnxSendPublish(VmdbCnx *cnx)
{
   Writer w(cnx);
   w << "PUBLISH" << NL << NL;
   return w.rc;
}

VmdbError
VmdbCnxSendEnd(VmdbCnx *cnx, const char *const *unsetPaths, size_t unsetCount,
               const char *const *keepPaths, size_t keepCount)
{
   Writer w(cnx);
   w << "END" << NL;
   WritePathList(w, unsetPaths, unsetCount);
   WritePathList(w, keepPaths, keepCount);
   w << NL;
   return w.rc;
}

VmdbError
VmdbCnxSendChanges(VmdbCnx *cnx, const char *path, const VmdbChange *changes)
{
   std::string base = SectionBase(path);
   /* Check every path first, so that a bad list writes nothing. */
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->path == nullptr || RelativeTo(base, c->path) == nullptr) {
         return VMDB_E_BAD_PATH;
      }
   }
   Writer w(cnx);
   w << "TUPLES" << base << NL;
   const char *previous = "";
   for (const VmdbChange *c = changes; c != nullptr && w.rc >= 0; c = c->next) {
      if ((c->op != VMDB_OP_SET && c->op != VMDB_OP_UNSET) || c->skip) {
         continue;
      }
      if (c->op == VMDB_OP_UNSET && Vmdb_IsLocalArrayElement(c->path)) {
         /* A local element's removal stays on its own side. */
         continue;
      }
      char version[24];
      *std::to_chars(version, version + sizeof version - 1, c->version, 16).ptr = '\0';
      w << static_cast<long long>(c->op);
      WriteEntryPath(w, &previous, c->path + base.size());
      w << version << (c->op == VMDB_OP_SET ? c->value : "") << NL;
   }
   w << NL;
   return w.rc;
}

VmdbError
VmdbCnxReadTupleEntries(VmdbCnx *cnx, const char *sectionPath, VmdbCnxTupleFn fn, void *data)
{
   std::string base = SectionBase(sectionPath);
   std::string previous;
   std::string path;
   for (;;) {
      char op[PROTO_NUMBER_SIZE];
      VmdbError rc = ReadString(cnx, op, sizeof op);
      if (rc < 0) {
         return rc == VMDB_E_BUFFER_TOO_SMALL ? VMDB_E_PIPE_BAD_TOKEN : rc;
      }
      if (IsNL(op)) {
         return VMDB_S_OK;
      }
      int64_t operation;
      if (!ParseDecimal(op, &operation) ||
          (operation != VMDB_OP_SET && operation != VMDB_OP_UNSET)) {
         return VMDB_E_PIPE_BAD_TOKEN;
      }
      rc = ReadEntryPath(cnx, base, &previous, &path);
      if (rc < 0) {
         return rc;
      }
      char version[PROTO_NUMBER_SIZE + 8];
      rc = ReadString(cnx, version, sizeof version);
      if (rc < 0) {
         return rc == VMDB_E_BUFFER_TOO_SMALL ? VMDB_E_PIPE_BAD_TOKEN : rc;
      }
      char *end = nullptr;
      errno = 0;
      uint64_t v = strtoull(version, &end, 16);
      if (version[0] == '\0' || version[0] == '-' || isspace(static_cast<unsigned char>(version[0])) ||
          errno != 0 || *end != '\0') {
         return VMDB_E_PIPE_BAD_TOKEN;
      }
      char *value = nullptr;
      rc = ReadStringAlloc(cnx, &value);
      if (rc < 0) {
         return rc;
      }
      rc = ExpectNL(cnx);
      if (rc >= 0) {
         /* An empty value is no value. */
         rc = fn(data, static_cast<int32_t>(operation), path.c_str(), v, value);
      }
      free(value);
      if (rc < 0) {
         return rc;
      }
   }
}

VmdbError
VmdbCnxSendSchemaEntries(VmdbCnx *cnx, const char *path, const char *const *nodePaths,
                         const VmdbSchemaNode *nodes, size_t count)
{
   std::string base = SectionBase(path);
   for (size_t i = 0; i < count; i++) {
      if (nodePaths[i] == nullptr || RelativeTo(base, nodePaths[i]) == nullptr) {
         return VMDB_E_BAD_PATH;
      }
   }
   Writer w(cnx);
   w << "SCHEMA" << base << NL;
   const char *previous = "";
   for (size_t i = 0; i < count && w.rc >= 0; i++) {
      const VmdbSchemaNode &n = nodes[i];
      w << "0";
      WriteEntryPath(w, &previous, nodePaths[i] + base.size());
      w << static_cast<long long>(n.flags) << static_cast<long long>(n.type) << n.defaultValue
        << n.linkSource << n.linkRoot << n.target << static_cast<long long>(n.oneOfCount);
      for (uint32_t k = 0; k < n.oneOfCount; k++) {
         w << n.oneOf[k];
      }
      w << NL;
   }
   w << NL;
   return w.rc;
}

namespace {

/* Reads a decimal field that must lie in [0, limit]; -29 otherwise. */
VmdbError
ReadBoundedNumber(VmdbCnx *cnx, int64_t limit, int64_t *out)
{
   char text[PROTO_NUMBER_SIZE];
   VmdbError rc = ReadString(cnx, text, sizeof text);
   if (rc < 0) {
      return rc == VMDB_E_BUFFER_TOO_SMALL ? VMDB_E_PIPE_BAD_TOKEN : rc;
   }
   if (!ParseDecimal(text, out) || *out < 0 || *out > limit) {
      return VMDB_E_PIPE_BAD_TOKEN;
   }
   return VMDB_S_OK;
}

/* One received schema entry; the strings are malloc'd and freed with it. */
struct SchemaEntry {
   char *text[4] = {};   /* default, link source, link root, target */
   std::vector<char *> oneOf;

   ~SchemaEntry()
   {
      for (char *t : text) {
         free(t);
      }
      for (char *t : oneOf) {
         free(t);
      }
   }
};

}  // namespace

VmdbError
VmdbCnxReadSchemaEntries(VmdbCnx *cnx, const char *sectionPath, VmdbCnxSchemaFn fn, void *data)
{
   std::string base = SectionBase(sectionPath);
   std::string previous;
   std::string path;
   for (;;) {
      char marker[PROTO_NUMBER_SIZE];
      VmdbError rc = ReadString(cnx, marker, sizeof marker);
      if (rc < 0) {
         return rc == VMDB_E_BUFFER_TOO_SMALL ? VMDB_E_PIPE_BAD_TOKEN : rc;
      }
      if (IsNL(marker)) {
         return VMDB_S_OK;
      }
      if (strcmp(marker, "0") != 0) {
         return VMDB_E_PIPE_BAD_TOKEN;
      }
      rc = ReadEntryPath(cnx, base, &previous, &path);
      int64_t flags = 0;
      int64_t type = 0;
      int64_t oneOfCount = 0;
      if (rc >= 0) {
         rc = ReadBoundedNumber(cnx, UINT32_MAX, &flags);
      }
      if (rc >= 0) {
         rc = ReadBoundedNumber(cnx, UINT32_MAX, &type);
      }
      SchemaEntry e;
      for (char *&t : e.text) {
         if (rc >= 0) {
            rc = ReadStringAlloc(cnx, &t);
         }
      }
      if (rc >= 0) {
         rc = ReadBoundedNumber(cnx, VMDB_SCHEMA_MAX_ONE_OF, &oneOfCount);
      }
      for (int64_t k = 0; k < oneOfCount && rc >= 0; k++) {
         char *v = nullptr;
         rc = ReadStringAlloc(cnx, &v);
         e.oneOf.push_back(v);
      }
      if (rc >= 0) {
         rc = ExpectNL(cnx);
      }
      if (rc < 0) {
         return rc;
      }
      /* Absent strings travel empty; a one-of value may be empty itself. */
      for (char *&v : e.oneOf) {
         if (v == nullptr) {
            v = static_cast<char *>(calloc(1, 1));
            if (v == nullptr) {
               return VMDB_E_NO_MEMORY;
            }
         }
      }
      VmdbSchemaNode node = {};
      node.flags = static_cast<uint32_t>(flags);
      node.type = static_cast<uint32_t>(type);
      node.defaultValue = e.text[0];
      node.linkSource = e.text[1];
      node.linkRoot = e.text[2];
      node.target = e.text[3];
      node.oneOf = const_cast<const char **>(e.oneOf.data());
      node.oneOfCount = static_cast<uint32_t>(oneOfCount);
      rc = fn(data, path.c_str(), &node);
      if (rc < 0) {
         return rc;
      }
   }
}

VmdbError
VmdbCnxReadPathList(VmdbCnx *cnx, VmdbCnxPathFn fn, void *data)
{
   for (;;) {
      char path[PROTO_STRING_SIZE];
      VmdbError rc = ReadString(cnx, path, sizeof path);
      if (rc < 0) {
         return rc == VMDB_E_BUFFER_TOO_SMALL ? VMDB_E_BAD_PATH : rc;
      }
      if (IsNL(path)) {
         return VMDB_S_OK;
      }
      rc = ExpectNL(cnx);
      if (rc >= 0) {
         rc = strlen(path) > VMDB_PATH_MAX_LEN ? VMDB_E_BAD_PATH : fn(data, path);
      }
      if (rc < 0) {
         return rc;
      }
   }
}

VmdbError
VmdbCnxRecvVersion(VmdbCnx *cnx)
{
   /* Each number is at most 15 characters; a longer one is unreadable (-1). */
   int64_t numbers[2];
   VmdbError rc = VMDB_S_OK;
   for (int64_t &n : numbers) {
      char *text = nullptr;
      if (rc >= 0) {
         rc = ReadStringAlloc(cnx, &text);
      }
      n = text != nullptr && strlen(text) < PROTO_NUMBER_SIZE ? ReadVersionNumber(text) : -1;
      free(text);
   }
   if (rc >= 0) {
      rc = ExpectNL(cnx);
   }
   if (rc >= 0) {
      rc = ExpectNL(cnx);
   }
   if (rc < 0) {
      return rc;
   }
   cnx->peerVersion[0] = static_cast<int32_t>(numbers[0]);
   cnx->peerVersion[1] = static_cast<int32_t>(numbers[1]);
   if (cnx->role == VMDB_CNX_PUBLISHER) {
      VmdbError status = cnx->peerVersion[0] == VMDB_CNX_VERSION_FIRST &&
                               cnx->peerVersion[1] == VMDB_CNX_VERSION_SECOND
                            ? VMDB_S_OK
                            : VMDB_E_PIPE_BAD_VERSION;
      rc = VmdbCnxSendVersion(cnx);
      if (rc >= 0) {
         rc = VmdbCnxSendStatus(cnx, status);
      }
      return rc < 0 ? rc : status;
   }
   return cnx->peerVersion[0] == -1 || cnx->peerVersion[1] == -1 ? VMDB_E_PIPE_BAD_VERSION
                                                                 : VMDB_S_OK;
}

namespace {

/* The STATUS body: the reader's own result; *status the peer's. */
VmdbError
ReadStatus(VmdbCnx *cnx, const char *argument, VmdbError *status)
{
   int64_t v;
   if (argument == nullptr || !ParseDecimal(argument, &v) || v < INT32_MIN || v > INT32_MAX) {
      return VMDB_E_PIPE_BAD_TOKEN;
   }
   *status = static_cast<VmdbError>(v);
   return ExpectNL(cnx);
}

/*
 * STATUS: the answer to the oldest queued asynchronous commit, else to the
 * caller's wait. *answered is false when the section itself is malformed.
 */
VmdbError
RecvStatus(VmdbCnx *cnx, const char *argument, bool *answered)
{
   VmdbError status = VMDB_S_OK;
   VmdbError rc = ReadStatus(cnx, argument, &status);
   *answered = rc >= 0;
   if (rc < 0) {
      return rc;
   }
   return cnx->pendingCommits != nullptr ? VmdbCnxCompleteQueued(cnx, status) : status;
}

}  // namespace

VmdbError
VmdbCnxRecvStatus(VmdbCnx *cnx, const char *argument)
{
   bool answered;
   return RecvStatus(cnx, argument, &answered);
}

VmdbError
VmdbCnxRecvPublish(VmdbCnx *cnx)
{
   return ExpectNL(cnx);
}

VmdbError
VmdbCnxRecvSection(VmdbCnx *cnx, uint32_t accepted, uint32_t *kind)
{
   *kind = 0;
   char keyword[PROTO_KEYWORD_SIZE] = "";
   char argument[PROTO_STRING_SIZE] = "";
   VmdbError rc = ReadString(cnx, keyword, sizeof keyword);
   if (rc >= 0) {
      rc = ReadString(cnx, argument, sizeof argument);
   }
   if (rc == VMDB_E_BUFFER_TOO_SMALL) {
      rc = VMDB_E_PIPE_BAD_TOKEN;
   }
   if (rc >= 0) {
      uint32_t found = 0;
      for (const Keyword &k : keywords) {
         if (strcmp(keyword, k.word) == 0) {
            found = k.kind;
         }
      }
      bool hasArgument = !IsNL(argument);
      if (found == 0 || !(accepted & found)) {
         rc = VMDB_E_PIPE_BAD_TOKEN;
      } else if (hasArgument && (rc = SkipToNL(cnx)) < 0) {
         /* rc says why */
      } else {
         *kind = found;
         switch (found) {
         case VMDB_SECTION_VERSION:
            rc = VmdbCnxRecvVersion(cnx);
            break;
         case VMDB_SECTION_STATUS: {
            bool answered;
            rc = RecvStatus(cnx, hasArgument ? argument : nullptr, &answered);
            if (answered) {
               /* A received failure is the answer, not a reader's failure. */
               return rc;
            }
            *kind = 0;   /* a malformed STATUS brings no answer */
            break;
         }
         case VMDB_SECTION_PUBLISH:
            rc = VmdbCnxRecvPublish(cnx);
            break;
         case VMDB_SECTION_SUBSCRIBE:
            rc = VmdbCnxRecvSubscribe(cnx);
            break;
         case VMDB_SECTION_SCHEMA:
            rc = hasArgument ? VmdbCnxRecvSchema(cnx, argument) : VMDB_E_PIPE_BAD_TOKEN;
            break;
         case VMDB_SECTION_END:
            rc = VmdbCnxRecvEnd(cnx);
            break;
         case VMDB_SECTION_TUPLES:
            rc = hasArgument ? VmdbCnxRecvTuples(cnx, argument) : VMDB_E_PIPE_BAD_TOKEN;
            break;
         default:
            rc = VMDB_E_NOT_IMPLEMENTED;
            break;
         }
      }
   }
   if (rc < 0) {
      Log_Message("VmdbCnxRecvSection failed: %s (%d) %s\n", keyword, rc, Vmdb_GetErrorText(rc));
   }
   return rc;
}
