/*
 * vmdbCmd.h --
 *
 *    The answer of a VMDB command element ("cmd/##" of a command node):
 *    its "status" becomes "done" or "error" with the error's code and
 *    text, once; an element already answered keeps its answer.
 */
#pragma once

#include "vmdb/vmdb.h"

/*
 * Answers the element ctx's current path names: "done" for a code that is
 * not negative, else "error" with "status/error/errCode" and, when text is
 * given, "status/error/errMsg". 1 when the element was answered already.
 */
VmdbError VmdbCmd_Answer(VmdbCtx *ctx, VmdbError code, const char *text);

/* VmdbCmd_Answer on a context of its own at the element commandPath (absolute); logs failures. */
void VmdbReq_AnswerCommandAt(const char *commandPath, VmdbError code, const char *text);
