#!/bin/sh
# Runs one Java test class of the binding in its own JVM, checked by the
# JVM itself (-Xcheck:jni), under a temporary PELQAR_ROOT that is removed
# afterwards. With an implementation library given, the wrapper loads it
# as "rux.dll" from a developer override directory under that root.
#   runJavaTest.sh JAVA LIBDIR CLASSPATH IMPL_LIBRARY|- CLASS [ARGS...]
set -eu
java=$1 libdir=$2 classpath=$3 impl=$4 class=$5
shift 5
root=$(mktemp -d "${TMPDIR:-/tmp}/tamblorJava.XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
export PELQAR_ROOT="$root/root"
mkdir -p "$PELQAR_ROOT"
export RUX_TEST_DIR="$root"
# The group whose members open the kernel driver themselves (a VM process
# started by a test): the process's own primary group unless one is named.
export PELQAR_USER_GROUP="${PELQAR_USER_GROUP:-$(id -gn)}"
# What the recording double logs and answers from.
export RUX_RECORD_LOG="$root/record.log" RUX_RECORD_SCRIPT="$root/script"
if [ "$impl" != "-" ]; then
  mkdir -p "$root/impl"
  ln -s "$impl" "$root/impl/rux.dll"
  export RUX_WRAPPER_DEV_DIRECTORY="$root/impl"
fi
# A sanitizer build of the library needs its runtime loaded first; the
# JVM's own signal handling and its never-freed memory stay its own.
if [ -n "${PQ_SANITIZER_PRELOAD:-}" ]; then
  export LD_PRELOAD="$PQ_SANITIZER_PRELOAD"
  export ASAN_OPTIONS="detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1:use_sigaltstack=0"
fi
# The JVM's standard output goes to a file the test can read (the event
# bridge prints its failures there), and is shown afterwards.
export RUX_TEST_STDOUT="$root/stdout"
set +e
"$java" -Xcheck:jni -Djava.library.path="$libdir" -cp "$classpath" "$class" "$@" > "$RUX_TEST_STDOUT"
rc=$?
cat "$RUX_TEST_STDOUT"
exit $rc
