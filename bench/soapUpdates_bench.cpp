// deps: pq_soapclient
/*
 * soapUpdates_bench.cpp --
 *
 *    The proxy manager's update path: an update set of 10,000 changes
 *    (1,000 watched tasks, ten changes each, on nested properties reached
 *    by path) read from its answer and applied to the proxies, against
 *    reading the same answer alone.
 *
 *    pair: apply/pq apply/ref
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "soapclient/soapBinding.h"
#include "soapclient/soapClientInt.h"

namespace {

constexpr int kTasks = 1000;
constexpr int kChangesPerTask = 10;

void
Modules(GHashTable *table)
{
   SoapSchemaModule *module = soap_schema_module_new("bench/2.0", 4);
   g_ptr_array_add(module->namespaces, (gpointer)SOAP_SCHEMA_NS_TEXT);
   g_ptr_array_add(module->namespaces, (gpointer) "ombrel2/2.0");
   g_hash_table_insert(table, (gpointer) "bench/2.0", module);
}

const SoapSchemaRegistration kRegistration = {
   {soap_base_types_register, soap_schema_register_types}, {Modules, NULL}};

std::string
Answer()
{
   std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope"
      " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
      "<WaitForUpdatesResponse xmlns=\"urn:bench\"><returnval xsi:type=\"UpdateSet\">"
      "<version>7</version><filterSet><filter type=\"PropertyFilter\">filter-1</filter>";
   for (int t = 0; t < kTasks; t++) {
      text += "<objectSet><kind>modify</kind><obj type=\"Task\">task-" + std::to_string(t) +
              "</obj>";
      for (int c = 0; c < kChangesPerTask; c++) {
         switch (c % 3) {
         case 0:
            text += "<changeSet><name>info.progress</name><op>assign</op><val xsi:type=\"xsd:int\">" +
                    std::to_string(c * 10) + "</val></changeSet>";
            break;
         case 1:
            text += "<changeSet><name>info.key</name><op>assign</op><val xsi:type=\"xsd:string\">"
                    "key-" + std::to_string(t) + "-" + std::to_string(c) + "</val></changeSet>";
            break;
         default:
            text += "<changeSet><name>info.cancelable</name><op>assign</op>"
                    "<val xsi:type=\"xsd:boolean\">true</val></changeSet>";
            break;
         }
      }
      text += "</objectSet>";
   }
   return text + "</filterSet></returnval></WaitForUpdatesResponse></soapenv:Body>"
                 "</soapenv:Envelope>";
}

struct World {
   SoapConnection *connection;
   std::vector<GObject *> tasks;
   std::string answer;
};

World &
TheWorld()
{
   static World *w = [] {
      World *world = new World();
      SoapRegistry_SetRegistration(&kRegistration);
      world->connection = soap_connection_new();
      SoapConnection_Settle(world->connection, "http://127.0.0.1/", "bench/2.0", "bench", FALSE);
      SoapConnection_SetState(world->connection, SOAP_CONNECTION_CONNECTED);
      for (int t = 0; t < kTasks; t++) {
         world->tasks.push_back(G_OBJECT(g_object_ref_sink(soap_connection_get_proxy(
            world->connection, ("task-" + std::to_string(t)).c_str(),
            quarn_ombrel_task_get_type()))));
      }
      world->answer = Answer();
      return world;
   }();
   return *w;
}

/* Reads the answer into an update set (the decode the update loop runs first). */
GObject *
Read(World &w)
{
   SoapTransferResult result = {};
   result.httpStatus = 200;
   result.body = w.answer.data();
   result.bodyLength = w.answer.size();
   GValue value = G_VALUE_INIT;
   if (!SoapResponse_Read(w.connection, "WaitForUpdates", quarn_zelmo_core_update_set_get_type(),
                          FALSE, &result, &value)) {
      return NULL;
   }
   GObject *set = G_OBJECT(g_value_dup_object(&value));
   g_value_unset(&value);
   return set;
}

void
Apply(benchmark::State &state, bool apply)
{
   World &w = TheWorld();
   for (auto _ : state) {
      GObject *set = Read(w);
      if (set == NULL) {
         state.SkipWithError("the answer did not decode");
         return;
      }
      if (apply) {
         SoapProxyManager_ApplyUpdateSet(soap_connection_get_proxy_manager(w.connection), set);
      }
      g_object_unref(set);
   }
   if (apply) {
      GObject *info = NULL;
      g_object_get(w.tasks.back(), "info", &info, NULL);
      if (info == NULL) {
         state.SkipWithError("the changes were not applied");
      } else {
         g_object_unref(info);
      }
   }
   state.SetItemsProcessed(state.iterations() * kTasks * kChangesPerTask);
}

BENCHMARK_CAPTURE(Apply, pq, true)->Name("apply/pq")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Apply, ref, false)->Name("apply/ref")->Unit(benchmark::kMillisecond);

} // namespace

