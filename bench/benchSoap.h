/*
 * benchSoap.h --
 *
 *    For the web-service client's decoder benchmarks: the answer that
 *    returns a list of encoded objects, the decode of it through the
 *    client (the measured side) and libxml2's parse of the same text alone
 *    (the reference), so that both programs measure the same two roads.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <libxml/parser.h>

#include <string>

#include "soapclient/soapClientInt.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/* The answer of a List call whose return values are encoded (the encoder's text). */
inline std::string
BenchSoapListAnswer(const std::string &encoded)
{
   return "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"" SOAP_ENVELOPE_NS
          "\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"" SOAP_XSI_NS
          "\"><soapenv:Body><ListResponse xmlns=\"urn:bench\">" +
          encoded + "</ListResponse></soapenv:Body></soapenv:Envelope>";
}

/* Decodes answer as the List call's result of type, one an iteration; objects: the count it must give. */
inline void
BenchSoapDecode(benchmark::State &state, SoapConnection *connection, const std::string &answer,
                GType type, guint objects)
{
   SoapTransferResult result = {};
   result.httpStatus = 200;
   result.body = const_cast<char *>(answer.c_str());
   result.bodyLength = answer.size();
   for (auto _ : state) {
      GValue value = G_VALUE_INIT;
      gboolean ok = SoapResponse_Read(connection, "List", type, TRUE, &result, &value);
      if (!ok || static_cast<GValueArray *>(g_value_get_boxed(&value))->n_values != objects) {
         state.SkipWithError("decode failed");
      }
      g_value_unset(&value);
   }
}

/* libxml2's parse of body alone, one an iteration. */
inline void
BenchSoapXmlParse(benchmark::State &state, const std::string &body)
{
   for (auto _ : state) {
      xmlDoc *doc = xmlReadMemory(body.data(), (int)body.size(), NULL, NULL, XML_PARSE_NONET);
      benchmark::DoNotOptimize(doc);
      xmlFreeDoc(doc);
   }
}

G_GNUC_END_IGNORE_DEPRECATIONS
