/*
 * wmiInt.h --
 *
 *    The objects behind the WMI client's handles, and the one namespace a
 *    test may install in place of the WMI service this host lacks (so the
 *    client's own logic, and the host UUID's use of it, can be tested).
 *    Nothing outside lib/uuid includes this file.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "uuid/wmi.h"

/* VARIANT types the client meets. */
enum : uint16_t {
   WMI_VT_EMPTY = 0,
   WMI_VT_NULL = 1,
   WMI_VT_I4 = 3,
   WMI_VT_BSTR = 8,
   WMI_VT_BOOL = 11,
};

struct WmiValue {
   uint16_t type = WMI_VT_EMPTY;
   std::u16string text;       /* WMI_VT_BSTR */
   bool flag = false;         /* WMI_VT_BOOL */
   int32_t number = 0;        /* WMI_VT_I4 */
};

struct WmiObject {
   std::vector<std::pair<std::u16string, WmiValue>> properties;
};

struct WmiClass {
   std::u16string name;
   std::vector<WmiObject> instances;
};

struct WmiNamespace {
   std::u16string name;
   std::vector<WmiClass> classes;
};

struct WmiServices {
   const WmiNamespace *nameSpace;
};

struct WmiObjectEnum {
   std::vector<WmiObject> objects;
   size_t next = 0;
};

/*
 * Installs the namespace the locator connects to (borrowed; it must
 * outlive every handle made from it), or NULL for none: this host.
 */
void WmiSetNamespace(const WmiNamespace *nameSpace);
