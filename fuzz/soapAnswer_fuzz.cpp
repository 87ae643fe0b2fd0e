// Fuzz target: answer bodies decoded through the web-service client's
// completion path into the binding's own classes. The first two bytes
// choose the expected result among every class of the binding (data
// objects, faults and managed objects) and whether it is an array; the
// rest is the answer, whose Body holds "ProbeResponse". A successful read
// never gives a fault.
#include <cstdlib>
#include <string>
#include <vector>

#include "soapclient/soapBinding.h"
#include "soapclient/soapClientInt.h"
#include "soapclient/soapLsanHooks.h"

namespace {

void
Quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

void
Collect(GType type, std::vector<GType> *out)
{
   out->push_back(type);
   guint n = 0;
   GType *children = g_type_children(type, &n);
   for (guint i = 0; i < n; i++) {
      Collect(children[i], out);
   }
   g_free(children);
}

struct World {
   SoapConnection *connection;
   std::vector<GType> classes;
};

World &
TheWorld()
{
   static World world = [] {
      g_log_set_handler("soapclient", G_LOG_LEVEL_CRITICAL, Quiet, NULL);
      SoapRegistry_SetRegistration(NULL);
      (void)soap_schema_lookup_type("DynamicData");
      World w;
      Collect(soap_object_get_type(), &w.classes);
      Collect(soap_fault_get_type(), &w.classes);
      Collect(soap_proxy_get_type(), &w.classes);
      w.connection = soap_connection_new();
      SoapConnection_Settle(w.connection, "http://127.0.0.1/", "ombrel25/uber", "ombrel25/uber", FALSE);
      SoapConnection_SetState(w.connection, SOAP_CONNECTION_CONNECTED);
      return w;
   }();
   return world;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   World &world = TheWorld();
   size_t pick = ((size_t)(data[0] >> 1) << 8 | data[1]) % world.classes.size();
   std::string body(reinterpret_cast<const char *>(data) + 2, size - 2);
   SoapTransferResult result = {};
   result.httpStatus = 200;
   result.body = body.data();
   result.bodyLength = body.size();
   GValue value = G_VALUE_INIT;
   gboolean ok = SoapResponse_Read(world.connection, "Probe", world.classes[pick], (data[0] & 1) != 0,
                                   &result, &value);
   if (ok && G_IS_VALUE(&value) && g_type_is_a(G_VALUE_TYPE(&value), soap_fault_get_type())) {
      abort();
   }
   soap_value_clear(&value);
   return 0;
}
