/*
 * msgfmt.h --
 *
 *    Message formatting: splitting a printf format into its conversions,
 *    collecting the arguments of a call into a self-contained list (so a
 *    message can be kept, logged, translated and formatted later, with its
 *    arguments in whatever order a translated format asks for), and
 *    formatting a format against such a list.
 *
 *    Message formats use the printf conversions A C E F G S X a c d e f g
 *    i n o p s u x, the flags and sizes space # ' + - . 0-9 I L Z h j l q
 *    t z, and either positional ("%2$s") or plain conversions, never both
 *    in one format. A star width or precision is not accepted.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

/* Kinds of a collected argument; 4 and 8 are never produced. */
enum MsgFmtArgType {
   MSGFMT_ARG_INVALID = 0,  /* position used by no conversion */
   MSGFMT_ARG_INT32 = 1,
   MSGFMT_ARG_INT64 = 2,
   MSGFMT_ARG_PTR = 3,
   MSGFMT_ARG_FLOAT64 = 5,
   MSGFMT_ARG_STRING8 = 6,
   MSGFMT_ARG_STRING16 = 7,
   MSGFMT_ARG_ERRNO = 9,    /* narrow string that is a system error text */
};

/* Error kinds of MSGFMT_ARG_ERRNO arguments. */
enum { MSGFMT_ERROR_WINDOWS = 2 };

/*
 * One collected argument (32 bytes), in an array indexed by position - 1.
 *
 * Integers of kinds 1 and 2 are kept in v.signed64 (an int argument sign
 * extended, a long or size_t argument whole, as this 64-bit build passes
 * them). Strings are owned copies (NULL stays NULL); wide strings are
 * UTF-16.
 *
 * p is one word with two uses: while arguments are collected, the
 * precision of a string conversion; afterwards a text that formatting
 * prints in place of the string (NULL: none), which the message layer
 * sets and clears around one formatting.
 */
typedef struct MsgFmtArg {
   int32_t type;       /* MsgFmtArgType */
   int32_t reserved;
   union {
      int32_t signed32;
      int64_t signed64;
      uint64_t unsigned64;
      double float64;
      void *ptr;
      char *string8;
      char16_t *string16;
   } v;
   struct {
      int32_t kind;    /* MSGFMT_ERROR_WINDOWS for MSGFMT_ARG_ERRNO */
      int32_t code;    /* the error number whose text the string was */
   } e;
   union {
      int64_t precision;
      const char *text;
   } p;
} MsgFmtArg;

/*
 * Callbacks of MsgFmt_Parse. A negative result ends the parse, which then
 * returns it.
 *    text: a run of plain text (never empty; "%%" yields one '%').
 *    conversion: the position (decimal text, generated for plain
 *       conversions) and the conversion text from after '%' or '$' up to
 *       and including the conversion character ("-10.3s").
 */
typedef int (*MsgFmtTextFn)(void *clientData, const char *text, size_t length);
typedef int (*MsgFmtConversionFn)(void *clientData, const char *pos, size_t posLength,
                                  const char *conversion, size_t conversionLength);

/*
 * Walks format once. Returns 0, -2 for a malformed format (an unknown
 * character in a conversion, a format that ends inside one, positional
 * and plain conversions mixed), or the first negative callback result.
 * textFn may be NULL.
 */
int MsgFmt_Parse(const char *format, MsgFmtTextFn textFn, MsgFmtConversionFn conversionFn,
                 void *clientData);

/*
 * Collects the arguments of format from args.
 *
 * Heap mode (buffer NULL): *argsOut receives a new array of *countOut
 * entries (free with MsgFmt_FreeArgs). With argsOut NULL the arguments
 * are only checked and then freed.
 *
 * Buffer mode: the array and every string copy are carved out of buffer,
 * whose size is *bufferSize; *bufferSize then receives the bytes used.
 * Nothing of it is freed; too small a buffer is a failure.
 *
 * On failure FALSE, nothing handed out, and *error (when error is not
 * NULL) receives a new text saying why; on success *error is NULL.
 */
bool MsgFmt_GetArgs(const char *format, va_list args, MsgFmtArg **argsOut, int *countOut,
                    char **error, void *buffer, size_t *bufferSize);

/* MsgFmt_GetArgs in heap mode. */
bool MsgFmt_GetArgsSimple(const char *format, va_list args, MsgFmtArg **argsOut,
                          int *countOut, char **error);

/* Frees a heap-mode array and the string copies it owns. NULL is fine. */
void MsgFmt_FreeArgs(MsgFmtArg *args, int count);

/*
 * A heap-mode copy of count collected arguments with strings of its own
 * (free with MsgFmt_FreeArgs); a NULL string stays NULL. NULL when memory
 * runs out (nothing handed out). Wide strings are not copied: an argument
 * of that kind stops the process.
 */
MsgFmtArg *MsgFmt_CopyArgs(const MsgFmtArg *args, int count);

/*
 * Formats format against the collected arguments: each conversion takes
 * the argument at its position and must fit its kind (see msgfmt.cpp).
 * Returns a new string (its length to *outLength when given), or NULL when
 * the format is malformed, names a position beyond count, asks for a kind
 * that does not fit, uses %n, or memory runs out.
 */
char *MsgFmt_FormatWithArgs(size_t *outLength, const char *format, const MsgFmtArg *args,
                            int count);

/*
 * The text after the identifier of a message-catalogue text
 * ("@&!*@*@(id)text" gives "text"), else text itself.
 */
const char *MsgFmt_StripMsgId(const char *text);
