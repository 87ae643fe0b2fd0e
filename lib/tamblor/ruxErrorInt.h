/*
 * ruxErrorInt.h --
 *
 *    The error table's rows, shared by the lookups of ruxError.cpp and the
 *    table's data file.
 */
#pragma once

#include <cstddef>

#include "tamblor/ruxError.h"

extern const RuxErrorEntry ruxErrorTable[];
extern const size_t ruxErrorTableCount;
