/*
 * haldenRegistrar.h --
 *
 *    The registrar that runs a module's registry script. A script is text,
 *    one item a line, fields separated by tabs:
 *
 *       key <flags> <hive>\<path>        a key; flags "-", "ForceRemove"
 *                                        (deleted whole before it is
 *                                        written and on unregistration) or
 *                                        "NoRemove" (never removed)
 *       val <name> <type> <data>         a value of the last key; name "@"
 *                                        is the default value; type "s"
 *                                        (text: "\r" and "\n" stand for
 *                                        CR and LF) or "d" (a decimal
 *                                        32-bit number)
 *
 *    Hives are "HKCR", "HKLM" and "HKCU". "%NAME%" in a path or data is
 *    replaced by the replacement NAME ("%%" is one '%').
 *
 *    Registration writes the items in order. Unregistration walks the keys
 *    from the last to the first: a ForceRemove key is deleted whole, a key
 *    without flags is deleted when nothing is left below it, a NoRemove
 *    key stays.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/platComObj.h"

typedef std::vector<std::pair<std::string, std::string>> HaldenReplacements;

/*
 * Runs script ("register" when doRegister, else "unregister"). The first
 * failing registry call stops the run with its HRESULT; keys written
 * before stay. A malformed script gives E_INVALIDARG before anything is
 * written.
 */
HRESULT HaldenRegistrar_Run(const std::string &script, bool doRegister,
                            const HaldenReplacements &replacements);
