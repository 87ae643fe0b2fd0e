// Fuzz target: the session's two discovery documents over arbitrary
// bodies: the versions document ("namespaces" of "namespace" entries with
// current and prior versions) and the service description ("definitions"
// whose first "import" names the module), each parsed without DTD or
// network and looked up among registered schema modules. The first byte
// picks the document; the rest is the body. A module found must be one
// that is registered.
#include <cstdlib>
#include <string>

#include "soapclient/soapBinding.h"
#include "soapclient/soapClientInt.h"
#include "soapclient/soapLsanHooks.h"

namespace {

void
Modules(GHashTable *table)
{
   for (const char *key : {"test/2.0", "test/1.5", "ombrel2/2.0"}) {
      SoapSchemaModule *module = soap_schema_module_new(key, 4);
      g_ptr_array_add(module->namespaces, (gpointer)SOAP_SCHEMA_NS_TEXT);
      g_hash_table_insert(table, (gpointer)key, module);
   }
}

const SoapSchemaRegistration kRegistration = {
   {soap_base_types_register, soap_schema_register_types}, {Modules, NULL}};

void
Setup()
{
   static bool done = [] {
      SoapRegistry_SetRegistration(&kRegistration);
      return true;
   }();
   (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   Setup();
   std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
   std::string action, ns, module;
   if ((data[0] & 1) == 0) {
      if (SoapDiscovery_ReadVersions(body.data(), body.size(), &action, &ns) &&
          (soap_schema_lookup_module(action.c_str()) == NULL ||
           action.compare(0, ns.size(), ns) != 0)) {
         abort();
      }
   } else if (SoapDiscovery_ReadDescription(body.data(), body.size(), &module) &&
              soap_schema_lookup_module(module.c_str()) == NULL) {
      abort();
   }
   return 0;
}
