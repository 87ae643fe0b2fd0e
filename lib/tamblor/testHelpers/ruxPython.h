/*
 * ruxPython.h --
 *
 *    Test support: bytes built by Python's struct module, an independent
 *    writer of the client's binary layouts. The expression is evaluated
 *    with struct imported and must give bytes.
 */
#pragma once

#include <cstdlib>
#include <string>

#include "testsupport/tempRoot.h"

inline bool
RuxTest_HavePython()
{
   return system("python3 -c 'import struct' >/dev/null 2>&1") == 0;
}

inline std::string
RuxTest_PythonBytes(const TempRoot &root, const std::string &expression)
{
   std::string script = root.path("bytes.py");
   std::string out = root.path("bytes.bin");
   TestSupport_WriteFile(script, "import struct, sys\nopen(sys.argv[1], 'wb').write(" +
                                    expression + ")\n");
   std::string cmd = "python3 '" + script + "' '" + out + "'";
   if (system(cmd.c_str()) != 0) {
      return "<python failed>";
   }
   return TestSupport_ReadFile(out);
}
