/*
 * jniText.h --
 *
 *    The transcoding of texts between the virtual machine's modified UTF-8
 *    and the API's UTF-8 (jniText.cpp). Each answers a new copy, freed
 *    with free(), or NULL when the text needs none (or no copy can be
 *    made: the text is then passed as it is).
 */
#pragma once

/* Each surrogate pair (two three-byte sequences) becomes its four-byte UTF-8 sequence. */
char *RuxJNI_ModifiedToUtf8(const char *text);

/* Each well-formed four-byte UTF-8 sequence becomes its surrogate pair. */
char *RuxJNI_Utf8ToModified(const char *text);
