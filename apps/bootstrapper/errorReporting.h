/*
 * errorReporting.h --
 *
 *    Reporting a fatal error: the log lines, the message box on a thread of
 *    its own while the command's Undo runs, and the id that becomes the
 *    exit code. Boxes carry the program's file name as their caption.
 */
#pragma once

#include <cstdint>

#include "bootstrapper/CString.h"

class CFatalException;
class IBootstrapperCommand;

enum : uint32_t {
   MESSAGE_BOX_ERROR = 0x10,
   MESSAGE_BOX_INFORMATION = 0x40,
};

/* Shows text with an OK button; the box's answer. */
int ShowMessageBox(const CString &text, uint32_t icon);

/* Logs, shows (unless silent or id 29) and calls command->Undo when
 * command is not null; returns the error id. */
int32_t HandleError(IBootstrapperCommand *command, const CFatalException &error);

/* The message thread's routine: 1 for a null text, else the box's answer. */
int DisplayErrorMain(const CString *text);
