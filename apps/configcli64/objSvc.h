/*
 * objSvc.h --
 *
 *    The object services: the operations on the product's objects and
 *    services that the tool's commands hand their work to. They are one
 *    table of function pointers (ObjSvc_Get), so that the tool reaches
 *    them in one way whatever implements them.
 *
 *    This host's table is the project's own and answers as the least the
 *    commands need: every call is logged at CLILOG_DETAIL with its number
 *    and arguments; an operation answers success (and an out flag of 0)
 *    unless its answer is stored in the services' key
 *    (CLI_OBJSVC_KEY: "Answer<n>" and "Flag<n>", numbers).
 */
#pragma once

#include <cstdint>

struct ObjSvc {
   /* The release operation: a key path below HKEY_LOCAL_MACHINE, a flag and 1; its result is not used. */
   int32_t (*release)(const char16_t *keyPath, int32_t flag, int32_t one);
};

/* The table in force. */
const ObjSvc *ObjSvc_Get(void);
