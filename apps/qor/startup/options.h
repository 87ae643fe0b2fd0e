/*
 * options.h --
 *
 *    The option scanner of the programs: options start with "-" or "/",
 *    letters may be clustered, and a letter followed by ':' in the option
 *    string takes an argument (the rest of the word or the next word). The
 *    scanner's position lives in the globals below. Absolute paths begin
 *    with '/' on this host, so a word with a second '/' is never an option.
 *    A word "-" or "--" is consumed and ends the options; a word without a
 *    prefix ends them and is left for the caller.
 */
#pragma once

/* Index of the next word to scan; 1 at start (word 0 is the program). */
extern int Options_Index;
/* The argument of the last option returned, NULL when it has none. */
extern const char *Options_Argument;
/* When set, unknown letters and missing arguments return '?'. */
extern bool Options_ReportErrors;
/* The option letter scanned last (also when '?' was returned for it). */
extern int Options_Letter;
/* The prefix of the word being scanned: '-' or '/'; 0 before the first. */
extern char Options_Prefix;

/* Starts a new scan at word 1. */
void Options_Reset(void);

/*
 * The next option letter, '?' (or ':' / the letter, without error
 * reporting) for a bad one, -1 when the options end. slashOptions is the
 * option string for "/" options; NULL uses dashOptions for both.
 */
int Options_Next(int argc, char *const *argv, const char *dashOptions,
                 const char *slashOptions);
/* Options_Next with one option string for both prefixes. */
int Options_NextSame(int argc, char *const *argv, const char *options);
