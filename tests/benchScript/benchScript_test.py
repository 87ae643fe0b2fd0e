#!/usr/bin/env python3
"""scripts/bench over a stand-in benchmark program.

The stand-in is named after a real benchmark whose source's head comment
names its roads (vmdbScale_bench: "scaling: watch" among them), so the
script reads that head comment and bench/goals as it does for the real
program; the stand-in lists canned cases and answers a run with canned
JSON for the cases its filter selects. Each test runs the script in a
temporary build directory of its own, removed at the end.

Usage: benchScript_test.py <path of scripts/bench>
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = None

# case -> (real time in ns, items per second or None)
CASES = {
    "watch/pq/10/real_time": (2000.0, 10 * 1e9 / 2000.0),      # 200 ns an item
    "watch/ref/10/real_time": (100.0, 10 * 1e9 / 100.0),       # 10 ns an item
    "watch/pq/1000/real_time": (2000000.0, 1000 * 1e9 / 2000000.0 / 10),   # 20 us an item
    "watch/ref/1000/real_time": (10000.0, 1000 * 1e9 / 10000.0),           # 10 ns an item
    "unnamed/pq": (300.0, None),
    "unnamed/ref": (100.0, None),
}

STAND_IN = textwrap.dedent('''\
    #!%s
    import json, re, sys
    CASES = %r
    if "--benchmark_list_tests=true" in sys.argv:
        print("\\n".join(CASES))
        sys.exit(0)
    pattern = next(a.split("=", 1)[1] for a in sys.argv if a.startswith("--benchmark_filter="))
    out = []
    for name, (ns, rate) in CASES.items():
        if re.search(pattern, name):
            b = {"name": name, "run_name": name, "real_time": ns, "time_unit": "ns"}
            if rate is not None:
                b["items_per_second"] = rate
            out.append(b)
    json.dump({"benchmarks": out}, sys.stdout)
    ''')


class BenchScriptTest(unittest.TestCase):
    def Run(self, pattern):
        with tempfile.TemporaryDirectory(prefix="benchscript-") as build:
            os.makedirs(os.path.join(build, "bench"))
            program = os.path.join(build, "bench", "vmdbScale_bench")
            with open(program, "w", encoding="utf-8") as f:
                f.write(STAND_IN % (sys.executable, CASES))
            os.chmod(program, 0o755)
            env = dict(os.environ, BUILD_DIR=build, BENCH_NO_BUILD="1", BENCH_REPETITIONS="1",
                       PELQAR_ROOT=build)
            run = subprocess.run([SCRIPT, pattern], env=env, capture_output=True, text=True,
                                 timeout=120)
        return run.returncode, run.stdout.splitlines(), run.stderr

    def testEachPairHasItsGoalOrIsMarkedWithout(self):
        status, lines, err = self.Run(r"^vmdbScale_bench/(watch/|unnamed)")
        self.assertEqual(status, 0, err)
        byName = {line.split()[0]: line for line in lines}
        # (pair, ours, reference, ratio, a goal expected)
        table = [
            ("vmdbScale_bench/watch/10/real_time", "2us", "100ns", "20.00", True),
            ("vmdbScale_bench/watch/1000/real_time", "2ms", "10us", "200.00", True),
            ("vmdbScale_bench/unnamed", "300ns", "100ns", "3.00", False),
        ]
        for name, ours, ref, ratio, hasGoal in table:
            self.assertIn(name, byName, lines)
            words = byName[name].split()
            self.assertEqual(words[1:4], [ours, ref, ratio], byName[name])
            if hasGoal:
                self.assertEqual(words[4], "goal", byName[name])
                goal = float(words[5])
                self.assertEqual(words[6:], ["OVER"] if float(ratio) > goal else [], byName[name])
            else:
                self.assertEqual(words[4:], ["NOGOAL"], byName[name])

    def testARoadGetsItsTimePerItemAtEachSizeAndItsGrowth(self):
        status, lines, err = self.Run(r"^vmdbScale_bench/(watch/|unnamed)")
        self.assertEqual(status, 0, err)
        growth = [line for line in lines if line.startswith("vmdbScale_bench/watch/scaling ")]
        self.assertEqual(len(growth), 1, lines)
        words = growth[0].split()
        # Smallest size first; ours 200 ns then 20 us an item, the reference 10 ns at both.
        self.assertEqual(words[1:10], ["10", "200ns", "10ns", "1000", "20us", "10ns",
                                       "growth", "100.00", "ref"], growth[0])
        self.assertEqual(words[10], "1.00", growth[0])
        self.assertEqual(words[11], "goal", growth[0])
        self.assertEqual(words[13:], ["OVER"], growth[0])
        # Pairs come first, the road's line after them.
        self.assertGreater(lines.index(growth[0]),
                           lines.index(next(l for l in lines if "watch/1000/" in l)))
        # A road without sizes of its own (unnamed) gets none.
        self.assertFalse([l for l in lines if "unnamed/scaling" in l], lines)

    def testARoadOutsideTheFilterGetsNoLine(self):
        status, lines, err = self.Run(r"^vmdbScale_bench/unnamed")
        self.assertEqual(status, 0, err)
        self.assertEqual([l.split()[0] for l in lines], ["vmdbScale_bench/unnamed"], lines)

    def testAFilterThatMatchesNothingSaysSoAndFails(self):
        for pattern in [r"^noSuch_bench/", r"^vmdbScale_bench/nothing"]:
            status, lines, err = self.Run(pattern)
            self.assertEqual(status, 1, (pattern, lines, err))
            self.assertEqual(lines, [], pattern)
            self.assertIn("no pair of ", err)
            self.assertIn(" matches %r" % pattern, err)

    def testWithoutABenchmarkBuildItSaysWhatToBuild(self):
        with tempfile.TemporaryDirectory(prefix="benchscript-") as build:
            env = dict(os.environ, BUILD_DIR=build, BENCH_NO_BUILD="1", PELQAR_ROOT=build)
            run = subprocess.run([SCRIPT], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr, "scripts/bench: no benchmarks are built in %s: build them "
                         "with BUILD_DIR=%s BENCH=1 scripts/build (or run without "
                         "BENCH_NO_BUILD=1)\n" % (build, build))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: benchScript_test.py <scripts/bench>", file=sys.stderr)
        sys.exit(2)
    SCRIPT = sys.argv.pop(1)
    unittest.main()
