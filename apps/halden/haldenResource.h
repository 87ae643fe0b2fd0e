/*
 * haldenResource.h --
 *
 *    Identifiers of the add-in's string resources that its code names.
 *    The texts are in haldenStrings.cpp.
 */
#pragma once

enum : uint32_t {
   IDS_ALL_CONFIGURATIONS = 134,
   IDS_CAPTION = 137,
   IDS_FAILURE_NOTICE = 199,
   IDS_LOG_OPEN_ERROR = 200,
   IDS_FAILURE_FORMAT = 201,
   IDS_VERSION = 255,
   IDS_DEFAULT = 294,
   IDS_LOG_HEADER = 320,
   IDS_BINDING_SCOPE = 325,
   IDS_BINDING_SCOPE_ITALIAN = 326,
};
