/*
 * vmdbQuery.h --
 *
 *    The query command: a server a process registers on its database so
 *    that a peer can ask, through the database's "info/cmd" command area,
 *    which elements of an array satisfy a condition and get back their
 *    paths and chosen values; and the query language it evaluates.
 *
 *    A peer writes a command element "info/cmd/##<id>/" with "user", the
 *    inputs below "op/query/in/" ("searchPath", optional "filter", the
 *    array "tuplePath" of paths relative to a matching element) and then
 *    sets "op" to "query". The server answers below "op/query/out/match/":
 *    element "#<n>" (n counting from 1, in lower-case hexadecimal) holds
 *    the match's absolute "path" and, in "tupleValue", one element per
 *    element of "tuplePath", of the same name, with the value read there.
 *    "status" becomes "done", or "error" with the VMDB status in
 *    "status/error/errCode" (-1 for any parse error). The query reads with
 *    the rights of the user of the connection that wrote the command.
 *
 *    The language (words compared without regard to case):
 *
 *       select from $<search path> where <expression>
 *
 *    The search path names an array pattern ("/vm/dev/#/"); the query
 *    selects the elements for which the expression holds. Expression items,
 *    read left to right, each two- or one-operand form taking the whole
 *    rest (up to the end or the closing parenthesis) as its right side:
 *       ( expression )
 *       $<path> op operand      op: = (equal text), != (different text),
 *                               < and > (numeric, as C's atoi reads them);
 *                               operand: $<path> or a word or a quoted
 *                               string ("..." with backslash escapes)
 *       exists $<path> where expression
 *                               true when some element of that array,
 *                               relative to the current element, satisfies
 *                               the expression
 *       item and rest, item or rest, not rest
 *    So "A and B or C" means "A and (B or C)". A "$" path is read relative
 *    to the current element; "$" alone is the element itself. A command
 *    without filter selects every element ("where $ = $").
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

struct VmdbPoll;
struct VmdbQuery;

/* The four keywords; the conjunction, "or" and negation are words of their own. */
enum VmdbQueryKeyword {
   VMDB_QUERY_KW_FROM = 0,
   VMDB_QUERY_KW_WHERE = 1,
   VMDB_QUERY_KW_EXISTS = 2,
   VMDB_QUERY_KW_SELECT = 3,
};

/* Parse error codes (with the byte offset of the offending token). */
enum {
   VMDB_QUERY_ERR_NONE = -1,
   VMDB_QUERY_ERR_UNTERMINATED = 0,
   VMDB_QUERY_ERR_MISSING_PAREN = 2,
   VMDB_QUERY_ERR_EXPECTED = 4,
   VMDB_QUERY_ERR_NOT_PATH = 6,
   VMDB_QUERY_ERR_KEYWORD = 8,
   VMDB_QUERY_ERR_BAD_OPERAND = 9,
   VMDB_QUERY_ERR_NO_OPERAND = 11,
};

/* Where an evaluation failed: kind 0 search path, 1 operand path, 2 current path. */
struct VmdbQueryErrorInfo {
   int32_t kind;
   char path[VMDB_PATH_SIZE];
};

/* A registered query server: its own context on the database. */
struct VmdbQueryServer {
   VmdbCtx *ctx;
   char basePath[VMDB_PATH_SIZE];
};

/*
 * Registers a server on the area that ctx's current path names ("/db/"
 * normally), delivering on poll: 0; -5 when the database already has one
 * (its "info/cmdEnabled" is TRUE); -7 without memory; else the status of
 * the failing context call.
 */
VmdbError VmdbQuery_Register(VmdbCtx *ctx, VmdbPoll *poll, VmdbQueryServer **out);
/* Sets "info/cmdEnabled" back to FALSE and frees the server's context and handle. NULL is ignored. */
void VmdbQuery_Unregister(VmdbQueryServer *server);

/* An empty query; NULL without memory. */
VmdbQuery *VmdbQuery_Alloc(void);
/*
 * Parses text into query: 0 or -1 with *errCode and *errOffset set. A
 * search path without "$" is used as it is: 0 with code 6 and its offset.
 * On success without such a note *errCode is VMDB_QUERY_ERR_NONE.
 */
VmdbError VmdbQuery_Parse(VmdbQuery *query, const char *text, int32_t *errCode,
                          int32_t *errOffset);
/*
 * Evaluates the parsed query in ctx (whose current path is kept) and
 * fills the result list with the matching elements' absolute paths.
 * Failures give their status and errInfo (optional) tells where.
 */
VmdbError VmdbQuery_Execute(VmdbQuery *query, VmdbCtx *ctx, VmdbQueryErrorInfo *errInfo);
/* The next result into out (VMDB_PATH_SIZE bytes): 0, or 1 when none is left. */
VmdbError VmdbQueryNextResult(VmdbQuery *query, char *out);
void VmdbQuery_Free(VmdbQuery *query);
