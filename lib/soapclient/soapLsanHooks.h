/*
 * soapLsanHooks.h --
 *
 *    The leak checker's settings for programs that register the whole
 *    web-service binding; included by one source file of each such
 *    program (it defines the sanitizer's hooks). GLib keeps its quark
 *    strings in an array that it replaces by a larger copy every 2048
 *    quarks, leaving the old array in place for readers that take no
 *    lock: the first array is allocated by GLib's library constructor,
 *    each later one by the interning functions. The binding's property
 *    names and set marks pass several thousand quarks, so those arrays
 *    are unreachable by design and are not reported (interned texts are
 *    never freed in any case; nothing of the binding allocates in a
 *    library constructor). GLib is built without frame pointers, so the
 *    stacks are unwound the slow way for the suppressions to see those
 *    functions. The NTLM mechanism of the SSPI login (gss-ntlmssp)
 *    fetches OpenSSL digests it never frees; nothing of ours.
 */
#pragma once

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
