// Shared helper for the fuzz targets: the fuzzer's bytes as a
// NUL-terminated text, since most parsers here take C strings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

static inline std::string FuzzText(const uint8_t *data, size_t size)
{
   return std::string(reinterpret_cast<const char *>(data), size);
}
