/*
 * helpLink.h --
 *
 *    Addresses of the product's help topics on its web site.
 */
#pragma once

#include <cstdint>

/*
 * A new text (free()) with the web address of help topic key; with
 * withDetails the product's name, version and build number follow as
 * query parameters. NULL for a key that names no topic (0 or below).
 */
char *HelpLink_Build(int32_t key, bool withDetails);
