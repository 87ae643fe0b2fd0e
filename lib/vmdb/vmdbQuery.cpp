/*
 * vmdbQuery.cpp --
 *
 *    The query language (tokens, an expression tree, its evaluation over
 *    the database) and the query command server on the "info/cmd" area
 *    (see vmdbQuery.h).
 */
#include "vmdb/vmdbQuery.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "log/log.h"
#include "vmdb/vmdbCallback.h"

/*
 *----------------------------------------------------------------------
 * Expression tree
 *----------------------------------------------------------------------
 */

enum { NODE_LOGICAL = 0, NODE_COMPARE = 1, NODE_SCOPE = 2 };
// The values matter: QueryEvalNode compares a left side's truth (0 or 1) with this number to
// decide whether the right side still has to be looked at.
enum { LOGIC_AND = 0, LOGIC_OR = 1 };
enum { CMP_EQ = 0, CMP_LT = 1, CMP_GT = 2, CMP_NE = 3 };
enum { OPERAND_LITERAL = 0, OPERAND_PATH = 1 };

struct QueryNode;
using QueryNodePtr = std::unique_ptr<QueryNode>;

// A path operand is kept without its leading "$", so a lone "$" becomes an empty path, the current
// element itself. A literal keeps its text as written, or unescaped if it was quoted.
struct QueryOperand {
   int32_t kind = OPERAND_LITERAL;
   std::string text;
};

// One struct serves the three kinds, and only the fields of its own kind are filled in. negate
// applies to whichever kind it is and is worked in last. A node owns its children, so freeing the
// root frees the tree.
struct QueryNode {
   int32_t kind = NODE_LOGICAL;
   bool negate = false;
   /* logical */
   QueryNodePtr left, right;
   int32_t logicalOp = LOGIC_AND;
   /* comparison */
   int32_t cmpOp = CMP_EQ;
   QueryOperand lhs, rhs;
   /* scope test */
   std::string scopePath;
   QueryNodePtr scopeExpr;
};

// Parsing fills searchPath and expr, execution refills results, and cursor is the index of the
// next result to hand out.
struct VmdbQuery {
   std::vector<std::string> results;
   size_t cursor = 0;
   std::string searchPath;
   QueryNodePtr expr;
};

/*
 *----------------------------------------------------------------------
 * Tokens
 *----------------------------------------------------------------------
 */

enum TokKind { TOK_END, TOK_QUOTED, TOK_LPAREN, TOK_RPAREN, TOK_OP, TOK_WORD };

// offset counts bytes from the start of the query text to the token's first character; it is what
// error reports give. cmpOp means something for TOK_OP only.
struct QueryToken {
   TokKind kind = TOK_END;
   std::string text;
   int32_t cmpOp = CMP_EQ;
   int32_t offset = 0;
};

// Reads the text with one token of look-back. The first function to fail records code and offset,
// and its callers return false without reading on, so errCode holds an error only after a false
// return.
struct QueryParser {
   const char *text;
   size_t pos = 0;
   bool pushedBack = false;
   QueryToken last;
   int32_t errCode = VMDB_QUERY_ERR_NONE;
   int32_t errOffset = 0;
   int32_t depth = 0;   /* expressions open in QueryParseExpr */

   // Answers false so that a caller can record the error and leave in a single return statement.
   bool Fail(int32_t code, int32_t offset)
   {
      errCode = code;
      errOffset = offset;
      return false;
   }
};

// The position in this table is the keyword number that gets compared with the VMDB_QUERY_KW_
// constants, so the order must agree with them. "and", "or" and "not" are missing on purpose for
// the lookup: they are matched by QueryIsWord.
static const char *const queryKeywords[] = {"from", "where", "exists", "select"};

/* The keyword number of a word, -1 for none. */
static int
QueryKeyword(const QueryToken &tok)
{
   // Quoted text is never a keyword, so a value such as "from" can be compared with when it stands
   // in quotes.
   if (tok.kind != TOK_WORD) {
      return -1;
   }
   for (int i = 0; i < 4; i++) {
      if (strcasecmp(tok.text.c_str(), queryKeywords[i]) == 0) {
         return i;
      }
   }
   return -1;
}

// Case does not count, and a quoted token does not match, as with the keywords.
static bool
QueryIsWord(const QueryToken &tok, const char *word)
{
   return tok.kind == TOK_WORD && strcasecmp(tok.text.c_str(), word) == 0;
}

/* The comparison operator at p and its length, 0 for none. */
static size_t
QueryOperatorAt(const char *p, int32_t *op)
{
   // The two-character operator has to be tried first. A "!" without "=" is no operator and stays
   // part of a word. There is no "<=" either: "$a <= 5" gives "<" and then "=", which the parser
   // refuses as a right operand.
   if (p[0] == '!' && p[1] == '=') {
      *op = CMP_NE;
      return 2;
   }
   switch (p[0]) {
   case '=': *op = CMP_EQ; return 1;
   case '<': *op = CMP_LT; return 1;
   case '>': *op = CMP_GT; return 1;
   default: return 0;
   }
}

// Gives the next token. The end of the text is a token too (TOK_END) and comes again on each
// further call, since pos stays on the terminator. The one failure is a quoted text without its
// closing quote, reported at its opening quote.
static bool
QueryNext(QueryParser *ps, QueryToken *tok)
{
   if (ps->pushedBack) {
      ps->pushedBack = false;
      *tok = ps->last;
      return true;
   }
   const char *t = ps->text;
   // The cast is needed because isspace is undefined for negative char values, which bytes above
   // 127 can be.
   while (t[ps->pos] != '\0' && isspace(static_cast<unsigned char>(t[ps->pos]))) {
      ps->pos++;
   }
   QueryToken out;
   out.offset = static_cast<int32_t>(ps->pos);
   char c = t[ps->pos];
   int32_t op;
   size_t opLen;
   if (c == '\0') {
      out.kind = TOK_END;
   } else if (c == '"') {
      out.kind = TOK_QUOTED;
      size_t p = ps->pos + 1;
      for (;;) {
         char d = t[p];
         if (d == '\0') {
            return ps->Fail(VMDB_QUERY_ERR_UNTERMINATED, out.offset);
         }
         // The character is consumed before it is tested, so p ends up behind the closing quote.
         // An escaped quote is put into d only after that test and therefore does not end the
         // text: "a\"b" yields the three characters a"b.
         p++;
         if (d == '"') {
            break;
         }
         if (d == '\\') {
            char e = t[p];
            if (e == '\0') {
               return ps->Fail(VMDB_QUERY_ERR_UNTERMINATED, out.offset);
            }
            p++;
            switch (e) {
            case '"': d = '"'; break;
            case '\\': d = '\\'; break;
            case 'a': d = '\a'; break;
            case 'b': d = '\b'; break;
            case 'f': d = '\f'; break;
            case 'n': d = '\n'; break;
            case 'r': d = '\r'; break;
            case 't': d = '\t'; break;
            case 'v': d = '\v'; break;
            default: d = '\0'; break;
            }
            /*
             * An unknown escape stands for a NUL, which ends the text as
             * C strings see it; keep it so that nothing past it compares.
             */
         }
         out.text.push_back(d);
      }
      ps->pos = p;
   } else if (c == '(' || c == ')') {
      out.kind = c == '(' ? TOK_LPAREN : TOK_RPAREN;
      ps->pos++;
   } else if ((opLen = QueryOperatorAt(t + ps->pos, &op)) != 0) {
      out.kind = TOK_OP;
      out.cmpOp = op;
      out.text.assign(t + ps->pos, opLen);
      ps->pos += opLen;
   } else {
      out.kind = TOK_WORD;
      size_t p = ps->pos;
      // A word ends before white space, a parenthesis or an operator, so "$state=on" gives
      // "$state", "=" and "on" without any blanks. It has at least one character, because the
      // first one has already failed these tests, and so pos moves on.
      while (t[p] != '\0' && !isspace(static_cast<unsigned char>(t[p])) && t[p] != '(' &&
             t[p] != ')' && QueryOperatorAt(t + p, &op) == 0) {
         p++;
      }
      out.text.assign(t + ps->pos, p - ps->pos);
      ps->pos = p;
   }
   // Kept for QueryPushBack, which only raises a flag; the next call then hands this copy out
   // again.
   ps->last = out;
   *tok = out;
   return true;
}

// Holds a single token, the one QueryNext delivered last; call it only after a successful
// QueryNext.
static void
QueryPushBack(QueryParser *ps)
{
   ps->pushedBack = true;
}

// Only an unquoted word can be a path: $name is read from the database, while "$name" in quotes is
// literal text.
static bool
QueryIsPath(const QueryToken &tok)
{
   return tok.kind == TOK_WORD && !tok.text.empty() && tok.text[0] == '$';
}

// Tells two mistakes apart: where "from" is expected, "where" gives VMDB_QUERY_ERR_KEYWORD and
// "$x" gives VMDB_QUERY_ERR_EXPECTED.
static bool
QueryExpectKeyword(QueryParser *ps, int keyword)
{
   QueryToken tok;
   if (!QueryNext(ps, &tok)) {
      return false;
   }
   int kw = QueryKeyword(tok);
   if (kw == keyword) {
      return true;
   }
   return ps->Fail(kw >= 0 ? VMDB_QUERY_ERR_KEYWORD : VMDB_QUERY_ERR_EXPECTED, tok.offset);
}

/*
 *----------------------------------------------------------------------
 * Parser
 *----------------------------------------------------------------------
 */

/*
 * Parses up to the end of the text or an unmatched ")" (left for the
 * caller). An empty expression fails with emptyCode: 9 where an
 * expression stands alone, 11 where it is the operand of a form.
 */
static bool QueryParseExpr(QueryParser *ps, QueryNodePtr *out, int32_t emptyCode);

/*
 * The deepest an expression may nest (parentheses, "not", and each "and"
 * or "or" after the first item): a query comes from a peer, and the
 * parser, the evaluation and the tree's release each recurse once a level,
 * so a text of many thousand "(" would otherwise end the process on its
 * stack.
 */
static const int32_t kQueryMaxDepth = 256;

/* Counts one level of QueryParseExpr for as long as it runs. */
struct QueryDepth {
   // Counting in constructor and destructor keeps depth right on the many early returns of
   // QueryParseExpr.
   explicit QueryDepth(QueryParser *ps) : ps_(ps) { ps_->depth++; }
   ~QueryDepth() { ps_->depth--; }
   QueryParser *ps_;
};

// Works by right recursion without precedence: what follows "and", "or" or "not" is parsed as one
// expression up to the end or a ")". So "A and B or C" means A and (B or C), and "not A or B"
// means not (A or B); other groupings need parentheses. On success *out is never NULL, which the
// callers rely on.
static bool
QueryParseExpr(QueryParser *ps, QueryNodePtr *out, int32_t emptyCode)
{
   QueryNodePtr current;
   QueryToken tok;
   out->reset();
   QueryDepth level(ps);
   // The outermost call is level 1 and each further conjunction opens one more, so a plain chain
   // of 256 comparisons joined by "and" passes and one of 257 fails here.
   if (ps->depth > kQueryMaxDepth) {
      return ps->Fail(VMDB_QUERY_ERR_BAD_OPERAND, (int32_t)ps->pos);
   }
   for (;;) {
      if (!QueryNext(ps, &tok)) {
         return false;
      }
      // The end needs no push-back, as QueryNext will report it again to the enclosing level.
      if (tok.kind == TOK_END) {
         break;
      }
      if (tok.kind == TOK_RPAREN) {
         // The parenthesis belongs to the level that read the "(". In "(not $a = 1)" the level
         // opened by "not" puts it back, the level above meets it and puts it back again, and the
         // "(" branch finally consumes it.
         QueryPushBack(ps);
         break;
      }
      if (QueryIsWord(tok, "and") || QueryIsWord(tok, "or")) {
         if (current == nullptr) {
            return ps->Fail(VMDB_QUERY_ERR_NO_OPERAND, tok.offset);
         }
         QueryNodePtr rest;
         // The recursion takes the whole remainder, so after it this level can only meet the end
         // or a ")". tok is local and still holds the conjunction when logicalOp is chosen below.
         if (!QueryParseExpr(ps, &rest, VMDB_QUERY_ERR_NO_OPERAND)) {
            return false;
         }
         auto node = std::make_unique<QueryNode>();
         node->kind = NODE_LOGICAL;
         node->logicalOp = QueryIsWord(tok, "or") ? LOGIC_OR : LOGIC_AND;
         node->left = std::move(current);
         node->right = std::move(rest);
         current = std::move(node);
         continue;
      }
      if (current != nullptr) {
         /* Two items in a row: a conjunction was needed between them. */
         return ps->Fail(QueryIsWord(tok, "not") ? VMDB_QUERY_ERR_NO_OPERAND
                                                 : VMDB_QUERY_ERR_EXPECTED,
                         tok.offset);
      }
      if (QueryIsWord(tok, "not")) {
         if (!QueryParseExpr(ps, &current, VMDB_QUERY_ERR_NO_OPERAND)) {
            return false;
         }
         // Toggled rather than set, so that a double negation such as "not not $a = 1" cancels
         // out.
         current->negate = !current->negate;
         continue;
      }
      if (tok.kind == TOK_LPAREN) {
         QueryNodePtr inner;
         if (!QueryParseExpr(ps, &inner, VMDB_QUERY_ERR_BAD_OPERAND)) {
            return false;
         }
         QueryToken close;
         if (!QueryNext(ps, &close)) {
            return false;
         }
         if (close.kind != TOK_RPAREN) {
            return ps->Fail(VMDB_QUERY_ERR_MISSING_PAREN, close.offset);
         }
         current = std::move(inner);
         continue;
      }
      int kw = QueryKeyword(tok);
      // The form is: exists $path where expression. It holds when at least one element of the
      // array satisfies the expression, whose paths are then relative to that element.
      if (kw == VMDB_QUERY_KW_EXISTS) {
         QueryToken path;
         if (!QueryNext(ps, &path)) {
            return false;
         }
         if (!QueryIsPath(path)) {
            return ps->Fail(VMDB_QUERY_ERR_NOT_PATH, path.offset);
         }
         if (!QueryExpectKeyword(ps, VMDB_QUERY_KW_WHERE)) {
            return false;
         }
         auto node = std::make_unique<QueryNode>();
         node->kind = NODE_SCOPE;
         node->scopePath = path.text.substr(1);
         // The inner expression also runs to the end or a ")": in "exists $d/# where $x = 1 and $y
         // = 2" both comparisons are about the element. Parentheses around the whole form are
         // needed to join it with an outer condition.
         if (!QueryParseExpr(ps, &node->scopeExpr, VMDB_QUERY_ERR_BAD_OPERAND)) {
            return false;
         }
         current = std::move(node);
         continue;
      }
      if (kw >= 0) {
         return ps->Fail(VMDB_QUERY_ERR_KEYWORD, tok.offset);
      }
      // The left side must be a path: "5 = $a" is refused, "$a = 5" is not.
      if (!QueryIsPath(tok)) {
         return ps->Fail(VMDB_QUERY_ERR_BAD_OPERAND, tok.offset);
      }
      QueryToken op, right;
      if (!QueryNext(ps, &op)) {
         return false;
      }
      if (op.kind != TOK_OP) {
         return ps->Fail(VMDB_QUERY_ERR_EXPECTED, op.offset);
      }
      if (!QueryNext(ps, &right)) {
         return false;
      }
      // Keywords are not singled out here, so "$a = from" compares with the text "from".
      if (right.kind != TOK_WORD && right.kind != TOK_QUOTED) {
         return ps->Fail(VMDB_QUERY_ERR_NO_OPERAND, right.offset);
      }
      auto node = std::make_unique<QueryNode>();
      node->kind = NODE_COMPARE;
      node->cmpOp = op.cmpOp;
      node->lhs.kind = OPERAND_PATH;
      node->lhs.text = tok.text.substr(1);
      if (QueryIsPath(right)) {
         node->rhs.kind = OPERAND_PATH;
         node->rhs.text = right.text.substr(1);
      } else {
         // kind stays OPERAND_LITERAL, its default.
         node->rhs.text = right.text;
      }
      current = std::move(node);
   }
   // Nothing came before the end or the ")"; "()" fails this way, with the offset of the ")".
   if (current == nullptr) {
      return ps->Fail(emptyCode, tok.offset);
   }
   *out = std::move(current);
   return true;
}

// Answers NULL when memory runs out. The caller owns the query and gives it back with
// VmdbQuery_Free.
VmdbQuery *
VmdbQuery_Alloc(void)
{
   return new (std::nothrow) VmdbQuery();
}

void
VmdbQuery_Free(VmdbQuery *query)
{
   delete query;
}

// Accepts: select from PATH where EXPRESSION. Both error pointers are written without a test and
// must be valid. Go by the returned status, not by *errCode: "select from vm/# where $a = 1"
// succeeds yet leaves VMDB_QUERY_ERR_NOT_PATH with offset 12 as a note.
VmdbError
VmdbQuery_Parse(VmdbQuery *query, const char *text, int32_t *errCode, int32_t *errOffset)
{
   QueryParser ps;
   ps.text = text != nullptr ? text : "";
   int32_t noteCode = VMDB_QUERY_ERR_NONE, noteOffset = 0;
   QueryToken path;
   QueryNodePtr expr;
   // The short-circuit stops at the first failure, so its code and offset are the ones reported.
   bool ok = QueryExpectKeyword(&ps, VMDB_QUERY_KW_SELECT) &&
             QueryExpectKeyword(&ps, VMDB_QUERY_KW_FROM) && QueryNext(&ps, &path);
   if (ok && path.kind != TOK_WORD) {
      ok = ps.Fail(VMDB_QUERY_ERR_NOT_PATH, path.offset);
   } else if (ok && !QueryIsPath(path)) {
      /* Used as it is; the note is kept for the caller. */
      noteCode = VMDB_QUERY_ERR_NOT_PATH;
      noteOffset = path.offset;
   }
   ok = ok && QueryExpectKeyword(&ps, VMDB_QUERY_KW_WHERE) &&
        QueryParseExpr(&ps, &expr, VMDB_QUERY_ERR_BAD_OPERAND);
   if (ok) {
      QueryToken end;
      ok = QueryNext(&ps, &end);
      if (ok && end.kind != TOK_END) {
         ok = ps.Fail(VMDB_QUERY_ERR_MISSING_PAREN, end.offset);   /* a ")" without "(" */
      }
   }
   if (!ok) {
      *errCode = ps.errCode;
      *errOffset = ps.errOffset;
      return VMDB_E_FAIL;
   }
   // The query is touched only from here on, when the whole text has parsed; a failed parse leaves
   // its former expression and results in place. Old results are dropped because they belong to
   // the old expression.
   query->searchPath = QueryIsPath(path) ? path.text.substr(1) : path.text;
   query->expr = std::move(expr);
   query->results.clear();
   query->cursor = 0;
   *errCode = noteCode;
   *errOffset = noteOffset;
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * Evaluation
 *----------------------------------------------------------------------
 */

struct QueryEval {
   // Relative paths in the expression are read from this context's current path, which
   // QueryEvalScope moves from element to element. The reads are done with this context, so the
   // caller chooses whose it is.
   VmdbCtx *ctx;
   VmdbQueryErrorInfo *errInfo;
   std::vector<std::string> *results;   /* NULL when not collecting */
};

// Notes where evaluation failed and hands err back for the return statement. kind is 1 for an
// operand that could not be read, 2 for trouble with the current path and 0 for a scope path. A
// later call overwrites an earlier one.
static VmdbError
QueryEvalFail(QueryEval *ev, int32_t kind, const char *path, VmdbError err)
{
   if (ev->errInfo != nullptr) {
      ev->errInfo->kind = kind;
      snprintf(ev->errInfo->path, sizeof ev->errInfo->path, "%s", path);
   }
   return err;
}

static VmdbError QueryEvalNode(QueryEval *ev, const QueryNode *node, bool *truth);

// An unreadable path fails the whole query instead of making the comparison false; a read that
// succeeds without a value counts as the empty text.
static VmdbError
QueryOperandText(QueryEval *ev, const QueryOperand &operand, std::string *out)
{
   if (operand.kind == OPERAND_LITERAL) {
      *out = operand.text;
      return VMDB_S_OK;
   }
   char *value = nullptr;
   VmdbError err = Vmdb_GetAlloc(ev->ctx, nullptr, operand.text.c_str(), &value);
   if (err < 0) {
      return QueryEvalFail(ev, 1, operand.text.c_str(), err);
   }
   out->assign(value != nullptr ? value : "");
   free(value);
   return VMDB_S_OK;
}

/* Visits the elements of the array scopePath names, from the current path. */
static VmdbError
QueryEvalScope(QueryEval *ev, const std::string &scopePath, const QueryNode *expr,
               bool collect, bool *truth)
{
   *truth = false;
   char saved[VMDB_PATH_SIZE], array[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   char marker[VMDB_PATH_SIZE];
   // Remembered because the walk moves the context's current path. Nested scopes and the
   // comparisons that follow depend on finding it where it was.
   VmdbError err = Vmdb_GetCurrentPath(ev->ctx, saved);
   if (err < 0) {
      return QueryEvalFail(ev, 2, "", err);
   }
   // The scope path is split into its parent, which is the array to walk, and its last name, which
   // is where the sibling walk starts.
   err = Vmdb_MakeAbsPath(saved, scopePath.c_str(), abs);
   if (err >= 0) {
      err = Vmdb_GetParent(abs, array);
   }
   if (err >= 0) {
      err = Vmdb_GetNodeName(abs, marker);
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ev->ctx, array);
   }
   if (err < 0) {
      return QueryEvalFail(ev, 0, scopePath.c_str(), err);
   }
   // name is a copy of its own, so that the next call does not read its start from the buffer it
   // writes to.
   std::string name = marker;
   char next[VMDB_PATH_SIZE];
   while ((err = Vmdb_GetNextSibling(ev->ctx, name.c_str(), next)) == VMDB_S_OK) {
      name = next;
      err = Vmdb_SetCurrentPath(ev->ctx, next);
      // Left without the ".." step below, since the context never entered the element.
      if (err < 0) {
         QueryEvalFail(ev, 2, next, err);
         break;
      }
      bool elementTrue = false;
      err = QueryEvalNode(ev, expr, &elementTrue);
      if (err >= 0 && elementTrue) {
         // A search collects each matching element and goes on to the end of the array; an
         // "exists" test sets *truth and stops at the first match.
         if (collect) {
            err = Vmdb_GetAbsPath(ev->ctx, "", abs);
            if (err >= 0) {
               ev->results->push_back(abs);
            }
         } else {
            *truth = true;
         }
      }
      // Goes back to the array even after a failure, because the next sibling name is relative to
      // it. An error of the expression takes precedence over one of this step.
      VmdbError back = Vmdb_SetCurrentPath(ev->ctx, "..");
      if (err >= 0 && back < 0) {
         err = QueryEvalFail(ev, 2, "..", back);
      }
      if (err < 0 || *truth) {
         break;
      }
   }
   // Vmdb_GetNextSibling ends the walk with a positive status, which is no failure.
   if (err > 0) {
      err = VMDB_S_OK;   /* the end of the array */
   } else if (err < 0 && ev->errInfo != nullptr && ev->errInfo->path[0] == '\0') {
      // Reached only when nothing deeper has named a path, so the more exact report is kept. This
      // relies on VmdbQuery_Execute emptying the path beforehand.
      QueryEvalFail(ev, 0, scopePath.c_str(), err);
   }
   // Done on success and failure alike; an earlier error is the one returned.
   VmdbError restore = Vmdb_SetCurrentPath(ev->ctx, saved);
   if (err >= 0 && restore < 0) {
      err = QueryEvalFail(ev, 2, saved, restore);
   }
   return err < 0 ? err : VMDB_S_OK;
}

// Writes *truth only on success. A missing expression counts as true, so a query without one
// matches all elements it visits.
static VmdbError
QueryEvalNode(QueryEval *ev, const QueryNode *node, bool *truth)
{
   if (node == nullptr) {
      *truth = true;
      return VMDB_S_OK;
   }
   VmdbError err = VMDB_S_OK;
   bool result = false;
   switch (node->kind) {
   case NODE_LOGICAL:
      err = QueryEvalNode(ev, node->left.get(), &result);
      /* "and" (0) looks further only after a true left, "or" (1) after a false one. */
      if (err >= 0 && (result ? 1 : 0) != node->logicalOp) {
         // The right side's truth simply replaces the left's. A skipped right side is not read at
         // all, so an unreadable path in it does not fail the query.
         err = QueryEvalNode(ev, node->right.get(), &result);
      }
      break;
   case NODE_COMPARE: {
      std::string l, r;
      err = QueryOperandText(ev, node->lhs, &l);
      if (err >= 0) {
         err = QueryOperandText(ev, node->rhs, &r);
      }
      if (err >= 0) {
         /* Numbers as C's atoi reads them, without its overflow. */
         long long ln = strtoll(l.c_str(), nullptr, 10), rn = strtoll(r.c_str(), nullptr, 10);
         // Equality compares text, order compares leading integers: "10" > "9" holds and "01" =
         // "1" does not. Text without leading digits counts as 0, so "abc" < "1" holds.
         switch (node->cmpOp) {
         case CMP_EQ: result = strcmp(l.c_str(), r.c_str()) == 0; break;
         case CMP_LT: result = ln < rn; break;
         case CMP_GT: result = ln > rn; break;
         default: result = strcmp(l.c_str(), r.c_str()) != 0; break;
         }
      }
      break;
   }
   default: {
      // The copy shares errInfo, so failure details still reach the caller, but has no result
      // list: elements of an inner array are not matches of the query.
      QueryEval inner = *ev;
      inner.results = nullptr;
      err = QueryEvalScope(&inner, node->scopePath, node->scopeExpr.get(), false, &result);
      break;
   }
   }
   if (err < 0) {
      return err;
   }
   *truth = result != node->negate;
   return VMDB_S_OK;
}

// Can be run repeatedly, each run starting with an empty result list. A relative search path is
// taken from ctx's current path, which is put back afterwards. After a failure the matches found
// so far remain in the list, so look at the status before reading results. errInfo may be NULL.
VmdbError
VmdbQuery_Execute(VmdbQuery *query, VmdbCtx *ctx, VmdbQueryErrorInfo *errInfo)
{
   if (errInfo != nullptr) {
      errInfo->kind = 0;
      errInfo->path[0] = '\0';
   }
   query->results.clear();
   query->cursor = 0;
   QueryEval ev = {ctx, errInfo, &query->results};
   bool truth;
   return QueryEvalScope(&ev, query->searchPath, query->expr.get(), true, &truth);
}

// out must have room for VMDB_PATH_SIZE bytes. Once the results are used up, each further call
// answers VMDB_S_FALSE and leaves out alone.
VmdbError
VmdbQueryNextResult(VmdbQuery *query, char *out)
{
   if (query->cursor >= query->results.size()) {
      return VMDB_S_FALSE;
   }
   snprintf(out, VMDB_PATH_SIZE, "%s", query->results[query->cursor++].c_str());
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * The command server
 *----------------------------------------------------------------------
 */

struct QueryCtxDeleter {
   void operator()(VmdbCtx *ctx) const { Vmdb_FreeCtx(ctx); }
};
using QueryCtxPtr = std::unique_ptr<VmdbCtx, QueryCtxDeleter>;

/* Writes the matches of a parsed query below out/match of the current path (op/query/). */
static VmdbError
QueryWriteMatches(VmdbCtx *server, VmdbCtx *user, VmdbQuery *query)
{
   /* The tuple paths, in order, by element name. */
   std::vector<std::pair<std::string, std::string>> tuples;
   // The two contexts have separate parts: server reads the request and writes the answer, user
   // reads the values of the matches. The server's current path must stay put here, as the in/ and
   // out/ paths are relative to it.
   char name[VMDB_PATH_SIZE], next[VMDB_PATH_SIZE];
   snprintf(name, sizeof name, "in/tuplePath/#/");
   VmdbError err;
   while ((err = Vmdb_GetNextSibling(server, name, next)) == VMDB_S_OK) {
      char text[VMDB_PATH_SIZE];
      std::string rel = next;   /* relative to the current path, as name is */
      err = Vmdb_Get(server, rel.c_str(), text, sizeof text);
      if (err < 0) {
         return err;
      }
      char element[VMDB_PATH_SIZE];
      // The element name is kept because the values are filed under it: the path asked for in
      // tuplePath element X is answered in tupleValue/X of each match.
      Vmdb_GetNodeName(next, element);
      tuples.emplace_back(element, text);
      snprintf(name, sizeof name, "%s", rel.c_str());
   }
   if (err < 0) {
      return err;
   }

   char match[VMDB_PATH_SIZE];
   uint64_t n = 0;
   while (VmdbQueryNextResult(query, match) == VMDB_S_OK) {
      char index[32];
      // Incremented before use, so matches are numbered from 1 in the order the search found them.
      Vmdb_FormatIndex(index, sizeof index, ++n);
      std::string base = std::string("out/match/#") + index + "/";
      err = Vmdb_Set(server, (base + "path").c_str(), match);
      if (err >= 0) {
         // Tuple paths are read relative to the match. The user context is not moved back, since
         // VmdbQueryRun frees it right afterwards.
         err = Vmdb_SetCurrentPath(user, match);
      }
      for (size_t i = 0; err >= 0 && i < tuples.size(); i++) {
         char *value = nullptr;
         err = Vmdb_GetAlloc(user, nullptr, tuples[i].second.c_str(), &value);
         if (err >= 0) {
            err = Vmdb_Set(server, (base + "tupleValue/" + tuples[i].first).c_str(),
                           value != nullptr ? value : "");
         }
         free(value);
      }
      // Matches already written are not removed here; VmdbQueryHandleChange rolls back the
      // transaction they are in.
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

/* Runs the query of the command element that is the server's current path. */
static VmdbError
VmdbQueryRun(VmdbQueryServer *server, const char *cmdElement)
{
   VmdbCtx *ctx = server->ctx;
   char *cnxUser = nullptr, *cmdUser = nullptr;
   // Both strings are the caller's to free, whatever the status, hence the free calls on each way
   // out.
   VmdbError err = Vmdb_GetCmdAuthInfo(ctx, nullptr, cmdElement, &cnxUser, &cmdUser);
   free(cmdUser);   /* written by the peer: never trusted for access */
   if (err == 2) {
      /* The element names a connection that is gone: nobody's rights to use. */
      free(cnxUser);
      return VMDB_E_ACCESS_DENIED;
   }
   if (err < 0) {
      free(cnxUser);
      return err;
   }
   VmdbCtx *rawUser = nullptr;
   // The search runs in a context for the connection's user, not in the server's own, so that a
   // command reads with the rights of whoever sent it.
   err = Vmdb_AllocCtxEx(Vmdb_GetDb(ctx), 0, cnxUser, &rawUser);
   free(cnxUser);
   if (err < 0) {
      return err;
   }
   QueryCtxPtr user(rawUser);

   // From here on in/ and out/ are relative to the command's op/query/ node. The caller sets the
   // path anew before it writes the status.
   err = Vmdb_SetCurrentPath(ctx, cmdElement);
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, "op/query/");
   }
   char searchPath[VMDB_PATH_SIZE];
   char *filter = nullptr;
   if (err >= 0) {
      err = Vmdb_Get(ctx, "in/searchPath", searchPath, sizeof searchPath);
   }
   if (err >= 0) {
      err = Vmdb_GetAlloc(ctx, nullptr, "in/filter", &filter);
   }
   if (err < 0) {
      return err;
   }
   // With search path "vm/#" and filter "$cpu > 2" the text is: select from $vm/# where $cpu > 2.
   // Without a filter each element's value is compared with itself, which holds.
   std::string text = std::string("select from $") + searchPath + " where " +
                      (filter != nullptr && filter[0] != '\0' ? filter : "$ = $");
   free(filter);

   std::unique_ptr<VmdbQuery, void (*)(VmdbQuery *)> query(VmdbQuery_Alloc(), VmdbQuery_Free);
   if (query == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   int32_t code, offset;
   if (VmdbQuery_Parse(query.get(), text.c_str(), &code, &offset) < 0) {
      // The offset counts from the start of the composed text, not of the filter: with search path
      // "vm/#" the filter begins at offset 24.
      Log_Message("VmdbQuery: parse error %d at offset %d\n", code, offset);
      return VMDB_E_FAIL;
   }
   VmdbQueryErrorInfo info;
   err = VmdbQuery_Execute(query.get(), user.get(), &info);
   if (err < 0) {
      return err;
   }
   return QueryWriteMatches(ctx, user.get(), query.get());
}

/*
 * Answers one command. Failures of the server's own bookkeeping are logged
 * and answered with an error where the element can still take one; the
 * process goes on.
 */
static void
VmdbQueryHandleChange(VmdbQueryServer *server, const VmdbChange *change)
{
   VmdbCtx *ctx = server->ctx;
   char cmdElement[VMDB_PATH_SIZE];
   // The callback is on the op node, so the command element is one level up.
   VmdbError err = Vmdb_MakeAbsPath(change->path, "..", cmdElement);
   if (err < 0) {
      Log_Warning("VmdbQuery: bad command path %s\n", change->path);
      return;
   }
   Vmdb_SetCurrentPath(ctx, "/");
   if (Vmdb_Exists(ctx, cmdElement) != VMDB_S_OK) {
      /* The element went away (our own unset of an answered command): nothing to answer. */
      return;
   }
   // Matches and status are written in one transaction, so a "done" is committed together with the
   // matches it stands for.
   err = Vmdb_BeginTransaction(ctx);
   // result is the outcome of the command, err that of writing the answer; the loop below needs
   // them apart.
   VmdbError result = err;
   if (err >= 0) {
      result = change->value != nullptr && strcmp(change->value, "query") == 0
                  ? VmdbQueryRun(server, cmdElement)
                  : VMDB_E_INVALID_ARG;
   }
   // A second pass happens only when "done" could not be written or committed: the failure then
   // becomes the result and is answered as an error. If writing an error fails, the loop gives up.
   for (int attempt = 0; attempt < 2; attempt++) {
      if (result < 0) {
         // Drops what the failed command has written, so an error answer carries no partial
         // matches, then opens a new transaction for the status.
         Vmdb_EndTransaction(ctx, false);
         err = Vmdb_BeginTransaction(ctx);
      }
      if (err >= 0) {
         // VmdbQueryRun may have left the current path at op/query/, and the status paths are
         // relative to the command element.
         err = Vmdb_SetCurrentPath(ctx, cmdElement);
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, "status", result < 0 ? "error" : "done");
      }
      if (err >= 0 && result < 0) {
         err = Vmdb_SetInt(ctx, "status/error/errCode", result);
      }
      if (err >= 0) {
         err = Vmdb_EndTransaction(ctx, true);
      }
      if (err >= 0) {
         break;
      }
      Log_Warning("VmdbQuery: cannot answer command %s: %s\n", cmdElement,
                  Vmdb_GetErrorText(err));
      if (result < 0) {
         Vmdb_EndTransaction(ctx, false);
         break;
      }
      result = err;   /* answer the failure itself */
   }
   // The element is unset whether or not an answer could be written.
   Vmdb_LocalArrayUnset(ctx, cmdElement, false);
   Vmdb_SetCurrentPath(ctx, server->basePath);
}

static void
VmdbQueryCmdCallback(void *clientData, void *value, VmdbChange *changes)
{
   (void)value;
   auto *server = static_cast<VmdbQueryServer *>(clientData);
   // One call may bring several collected changes. Each is handled in a transaction of its own, so
   // a failing command does not undo the answer to another.
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      VmdbQueryHandleChange(server, c);
   }
}

// Pairs with the calloc in VmdbQuery_Register, hence free and not delete. It leaves
// info/cmdEnabled as it is; clearing that is up to VmdbQuery_Unregister.
static void
VmdbQueryFreeServer(VmdbQueryServer *server)
{
   Vmdb_FreeCtx(server->ctx);
   free(server);
}

// Sets up the callback first and announces the server through info/cmdEnabled last, so that
// commands written on seeing the flag find the callback in place. *out is NULL on failure;
// otherwise the caller ends the server with VmdbQuery_Unregister.
VmdbError
VmdbQuery_Register(VmdbCtx *ctx, VmdbPoll *poll, VmdbQueryServer **out)
{
   *out = nullptr;
   auto *server = static_cast<VmdbQueryServer *>(calloc(1, sizeof(VmdbQueryServer)));
   if (server == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   // The server works in its own context with the caller's user and path, so its moves and
   // callbacks do not disturb the caller's. basePath keeps the starting point to return to after
   // each command.
   VmdbError err = Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_PATH, &server->ctx);
   if (err >= 0) {
      err = Vmdb_GetCurrentPath(server->ctx, server->basePath);
   }
   if (err >= 0) {
      err = Vmdb_PollRegister(server->ctx, poll);
   }
   // Callback function and data are set before the path callback is added, so it cannot run
   // without its server.
   if (err >= 0) {
      err = Vmdb_SetCtxParam(server->ctx, VMDB_CTXPARAM_CALLBACK_FN,
                             reinterpret_cast<uintptr_t>(&VmdbQueryCmdCallback));
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(server->ctx, VMDB_CTXPARAM_CALLBACK_CTX,
                             reinterpret_cast<uintptr_t>(server));
   }
   if (err >= 0) {
      err = Vmdb_AddPathCallback(server->ctx, "info/cmd/##/op/", VMDB_CB_COLLECT, nullptr);
   }
   if (err >= 0) {
      // Test and set share a transaction so that only one server can claim this base path. If
      // another changes the flag in between, the commit gives VMDB_E_STALE, reported as
      // VMDB_E_EXISTS just like a flag found set.
      err = Vmdb_BeginTransaction(server->ctx);
      if (err >= 0) {
         bool enabled = false;
         err = Vmdb_GetBool(server->ctx, "info/cmdEnabled", &enabled);
         if (err >= 0 && enabled) {
            err = VMDB_E_EXISTS;
         }
         if (err >= 0) {
            err = Vmdb_SetBool(server->ctx, "info/cmdEnabled", true);
         }
         if (err >= 0) {
            err = Vmdb_EndTransaction(server->ctx, true);
            if (err == VMDB_E_STALE) {
               err = VMDB_E_EXISTS;
            }
         } else {
            Vmdb_EndTransaction(server->ctx, false);
         }
      }
   }
   if (err < 0) {
      VmdbQueryFreeServer(server);
      return err;
   }
   *out = server;
   return VMDB_S_OK;
}

void
VmdbQuery_Unregister(VmdbQueryServer *server)
{
   if (server == nullptr) {
      return;
   }
   /*
    * Stop advertising the server: peers would otherwise write commands
    * nobody answers, and no server could register here again.
    */
   Vmdb_SetCurrentPath(server->ctx, server->basePath);
   // A failure is only logged: the server is released in any case and must not be used after this
   // call.
   if (Vmdb_SetBool(server->ctx, "info/cmdEnabled", false) < 0) {
      Log_Warning("VmdbQuery: cannot clear cmdEnabled below %s\n", server->basePath);
   }
   VmdbQueryFreeServer(server);
}
