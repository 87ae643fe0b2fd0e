// deps: pq_tamblor
/*
 * ruxXmlDoc_bench.cpp --
 *
 *    Opening and saving a 1 MB object document, against what
 *    "xmllint --format" does with the same file (parse it with libxml2,
 *    write it back indented): what the file checks, the escaping before
 *    parsing and the save path cost on top of the library.
 *
 *    pair: xmldoc_open_save/document xmldoc_open_save/ref
 */
#include "tamblor/ruxXmlDoc.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>
#include "benchTmpDir.h"

namespace {

struct BenchFile {
   std::string dir;
   std::string path;
   std::string out;
   BenchFile()
   {
      dir = BenchTmpDir() + "/ruxXmlDocBench.XXXXXX";
      if (mkdtemp(dir.data()) == nullptr) {
         abort();
      }
      path = dir + "/doc.qor";
      out = dir + "/out.qor";
      RuxXmlDoc *doc = nullptr;
      RuxXmlDoc_Create(path.c_str(), RUX_XMLDOC_KIND_VM, &doc);
      RuxXmlNode vm = nullptr;
      RuxXmlDoc_AddContainer(doc, nullptr, "VM", -1, &vm);
      for (int i = 0; i < 16000; i++) {
         RuxXmlNode c = nullptr;
         RuxXmlDoc_AddContainer(doc, nullptr, "entry", -1, &c);
         RuxXmlDoc_SetString(doc, c, "name", -1, "a value with <markup> & text");
         RuxXmlDoc_SetInt(doc, c, "size", -1, i);
      }
      RuxXmlDoc_Save(doc);
      RuxXmlDoc_Release(doc);
   }
   ~BenchFile()
   {
      unlink(path.c_str());
      unlink(out.c_str());
      rmdir(dir.c_str());
   }
};

BenchFile &
File()
{
   static BenchFile file;
   return file;
}

void
BM_DocumentOpenSave(benchmark::State &state)
{
   const std::string &path = File().path;
   for (auto _ : state) {
      RuxXmlDoc *doc = nullptr;
      if (RuxXmlDoc_OpenPlain(path.c_str(), &doc, nullptr) != RUX_OK ||
          RuxXmlDoc_Save(doc) != RUX_OK) {
         state.SkipWithError("open or save failed");
      }
      RuxXmlDoc_Release(doc);
   }
}
BENCHMARK(BM_DocumentOpenSave)->Name("xmldoc_open_save/document")->Unit(benchmark::kMillisecond);

void
BM_LibraryFormat(benchmark::State &state)
{
   const BenchFile &file = File();
   for (auto _ : state) {
      xmlDocPtr doc = xmlReadFile(file.path.c_str(), nullptr, 0);
      if (doc == nullptr || xmlSaveFormatFile(file.out.c_str(), doc, 1) < 0) {
         state.SkipWithError("libxml2 failed");
      }
      xmlFreeDoc(doc);
   }
}
BENCHMARK(BM_LibraryFormat)->Name("xmldoc_open_save/ref")->Unit(benchmark::kMillisecond);

}  // namespace
