/*
 * soapQuarks.cpp --
 *
 *    The quarks under which generated types and property specifications
 *    carry their schema data. Each getter interns its fixed text on every
 *    call; GLib answers the same quark each time.
 */
#include "soapclient/soapClientInt.h"

GQuark
soap_prop_ns_quark(void)
{
   return g_quark_from_static_string("soap-prop-ns");
}

GQuark
soap_type_info_quark(void)
{
   return g_quark_from_static_string("soap-type-info");
}

GQuark
soap_prop_elem_type_quark(void)
{
   return g_quark_from_static_string("soap-prop-elem-type");
}

GQuark
soap_call_link_quark(void)
{
   return g_quark_from_static_string("soap-call-link");
}

GQuark
soap_schema_ns_quark(void)
{
   return g_quark_from_static_string(SOAP_SCHEMA_NS_TEXT);
}
