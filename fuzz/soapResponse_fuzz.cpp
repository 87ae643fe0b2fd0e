// Fuzz target: the web-service client's completion path over arbitrary
// answer bodies: the parse (no DTD, no network) and the decode of the
// Body against the base module's classes. The first byte picks the
// expected result and whether it is an array; the rest is the body.
#include <cstdlib>
#include <string>

#include "soapclient/soapBinding.h"
#include "soapclient/soapClientInt.h"
#include "soapclient/soapLsanHooks.h"

namespace {

void
Modules(GHashTable *table)
{
   SoapSchemaModule *module = soap_schema_module_new("fuzz", 4);
   g_ptr_array_add(module->namespaces, (gpointer)SOAP_SCHEMA_NS_TEXT);
   g_hash_table_insert(table, (gpointer) "fuzz", module);
}

const SoapSchemaRegistration kRegistration = {
   {soap_base_types_register, soap_schema_register_types}, {Modules, NULL}};

void
Quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

SoapConnection *
Connection()
{
   static SoapConnection *connection = [] {
      g_log_set_handler("soapclient", G_LOG_LEVEL_CRITICAL, Quiet, NULL);
      SoapRegistry_SetRegistration(&kRegistration);
      SoapConnection *c = soap_connection_new();
      SoapConnection_Settle(c, "http://127.0.0.1/", "fuzz", "fuzz", FALSE);
      SoapConnection_SetState(c, SOAP_CONNECTION_CONNECTED);
      return c;
   }();
   return connection;
}

GType
Expected(unsigned pick)
{
   switch (pick % 12) {
   case 0: return 0;
   case 1: return G_TYPE_INT;
   case 2: return G_TYPE_STRING;
   case 3: return G_TYPE_VALUE;
   case 4: return soap_time_get_type();
   case 5: return quarn_zelmo_core_property_spec_get_type();
   case 6: return quarn_zelmo_core_update_set_get_type();
   case 7: return quarn_zelmo_core_object_content_get_type();
   case 8: return quarn_zelmo_core_property_collector_filter_get_type();
   case 9: return quarn_zelmo_core_localized_fault_get_type();
   case 10: return quarn_zelmo_core_property_change_op_get_type();
   default: return soap_fault_get_type();
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   SoapConnection *connection = Connection();
   std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
   SoapTransferResult result = {};
   result.httpStatus = 200;
   result.body = body.data();
   result.bodyLength = body.size();
   GValue value = G_VALUE_INIT;
   gboolean ok = SoapResponse_Read(connection, "Probe", Expected(data[0] >> 1),
                                   (data[0] & 1) != 0, &result, &value);
   if (ok && G_IS_VALUE(&value) && g_type_is_a(G_VALUE_TYPE(&value), soap_fault_get_type())) {
      abort();
   }
   soap_value_clear(&value);
   return 0;
}
