/*
 * soapBindingLsan_test.cpp --
 *
 *    The leak checker's settings for the binding's test program. GLib
 *    keeps its quark strings in an array that it replaces by a larger
 *    copy every 2048 quarks, leaving the old array in place for readers
 *    that take no lock; the first array is allocated by GLib's library
 *    constructor. Once the binding's property names and set marks pass
 *    2048 quarks that first array is unreachable by design, so
 *    allocations made inside a shared library's constructor are not
 *    reported (nothing of the binding allocates there); each later
 *    growth abandons its predecessor the same way, so the quark arrays
 *    that the interning functions allocate are not reported either
 *    (interned texts are never freed in any case). GLib is built
 *    without frame pointers, so the stacks are unwound the slow way for
 *    the suppression to see the constructor. The NTLM mechanism of the
 *    SSPI login's tests (gss-ntlmssp) fetches OpenSSL digests it never
 *    frees; nothing of ours.
 */
extern "C" const char *__asan_default_options();
extern "C" const char *__lsan_default_options();
extern "C" const char *__lsan_default_suppressions();

extern "C" const char *
__asan_default_options()
{
   return "fast_unwind_on_malloc=0";
}

extern "C" const char *
__lsan_default_options()
{
   return "fast_unwind_on_malloc=0:print_suppressions=0";
}

extern "C" const char *
__lsan_default_suppressions()
{
   return "leak:_dl_init\nleak:gssntlmssp.so\nleak:g_intern_string\nleak:g_intern_static_string\n"
          "leak:g_quark_from_string\nleak:g_quark_from_static_string\n";
}
