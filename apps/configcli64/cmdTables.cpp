/*
 * cmdTables.cpp --
 *
 *    The tool's command tree. Every word that reaches a node is matched
 *    by its leading characters (configcli.h), so the names of one table
 *    differ, none begins with the first letter of a reserved word, and
 *    tables of object names carry the names the tool builds itself.
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"

namespace {

/* ---- Product directories ---- */

const CmdNode nodeDirSet = {"set", Cmd_SetProductDir, nullptr};
const CmdNode nodeDirShow = {"show", Cmd_ShowProductDir, nullptr};
const CmdNode nodeDirSecond = {"second", Cmd_ShowSecondDir, nullptr};
const CmdNode *const dirTable[] = {&nodeDirSet, &nodeDirShow, &nodeDirSecond, nullptr};

/* ---- Root ---- */

const CmdNode nodeDir = {"dir", nullptr, dirTable};
const CmdNode nodeToggle = {"toggle", Cmd_SwitchFlag, nullptr};
const CmdNode nodeOptions = {"options", Cmd_SwitchFlags, nullptr};

}  // namespace

const CmdNode *const cmdRootTable[] = {
   &nodeDir, &nodeToggle, &nodeOptions, nullptr,
};
