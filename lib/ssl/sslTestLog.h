/*
 * sslTestLog.h --
 *
 *    Test support of the ssl and crypto modules: the process log written
 *    to a file in a private temporary root, so that tests can read what
 *    was logged since a mark.
 */
#pragma once

#include <string>

#include "testsupport/logCapture.h"

/* The log file of the ssl and crypto test programs. */
inline const std::string &
SSLTestLogPath(void)
{
   return TestLog_Path("ssl-test.log");
}

using SSLLogCapture = LogCapture;
