#!/usr/bin/env python3
"""scripts/test stopped by the terminal's Ctrl-C.

The script runs on a pseudo-terminal of its own with a build directory and
a TMPDIR of this test's, and with a stand-in "cmake" first on PATH that
says it started and then waits to be stopped, so that nothing is built.
Ctrl-C then reaches the script and the stand-in (the terminal's
foreground process group): the script ends with 130 and its temporary
directory ("pqsuite-XXXXXX" in TMPDIR) is gone.

Usage: suiteScript_test.py <path of scripts/test>
"""
import fcntl
import os
import select
import subprocess
import sys
import tempfile
import termios
import time
import unittest

SCRIPT = None

STAND_IN = "#!/bin/sh\necho 'cmake stand-in started'\nexec tail -f /dev/null\n"


def Controlling():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class SuiteScriptTest(unittest.TestCase):
    def testCtrlCRemovesItsTemporaryDirectory(self):
        with tempfile.TemporaryDirectory(prefix="suitescript-") as top:
            tools = os.path.join(top, "tools")
            tmp = os.path.join(top, "tmp")
            os.makedirs(tools)
            os.makedirs(tmp)
            with open(os.path.join(tools, "cmake"), "w", encoding="utf-8") as f:
                f.write(STAND_IN)
            os.chmod(os.path.join(tools, "cmake"), 0o755)
            env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"], TMPDIR=tmp,
                       BUILD_DIR=os.path.join(top, "build"), PQ_CCACHE="0")
            master, slave = os.openpty()
            run = subprocess.Popen([SCRIPT], env=env, stdin=slave, stdout=slave, stderr=slave,
                                   preexec_fn=Controlling, close_fds=True)
            os.close(slave)
            text = b""
            deadline = time.monotonic() + 120
            try:
                while b"cmake stand-in started" not in text and time.monotonic() < deadline:
                    ready, _, _ = select.select([master], [], [], 1)
                    if ready:
                        try:
                            text += os.read(master, 4096)
                        except OSError:
                            break
                self.assertIn(b"cmake stand-in started", text)
                self.assertEqual(len([n for n in os.listdir(tmp) if n.startswith("pqsuite-")]),
                                 1, os.listdir(tmp))
                os.write(master, b"\x03")   # the terminal's Ctrl-C
                status = run.wait(timeout=120)
            finally:
                if run.poll() is None:
                    os.killpg(run.pid, 9)
                    run.wait()
                os.close(master)
            self.assertEqual(status, 130, text)
            self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1) if len(sys.argv) == 2 else sys.exit(__doc__)
    unittest.main()
