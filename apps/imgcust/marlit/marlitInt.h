/*
 * marlitInt.h --
 *
 *    Shared inside the deployment-package library: host paths of its
 *    Windows-form local-code-page paths, and the test switch.
 */
#pragma once

#include <string>

/*
 * The host path a local-code-page path stands for ("" when it cannot be
 * converted or mapped); a final separator is dropped.
 */
std::string MarlitHostPath(const std::string &local);

/*
 * The tests' way to reach the callers' failure paths: when the variable
 * "PQ_MARLIT_THROW" holds "<operation>:<kind>" for this operation, throws
 * that kind (MissingParam, FileAccessError, InvalidParam or MarlitError).
 */
void MarlitTestSwitch(const char *operation);
