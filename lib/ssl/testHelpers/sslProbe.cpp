/*
 * sslProbe.cpp --
 *
 *    A tiny shared library the binding's tests copy into the places the
 *    library search looks at, to see which copy gets loaded.
 */
extern "C" __attribute__((visibility("default"))) int
SSLProbe_Answer(void)
{
   return 42;
}
