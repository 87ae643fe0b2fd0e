/*
 * soapSchemaReader.h --
 *
 *    The reader of the web-service binding's schema files (the format is
 *    described at the head of soapSchemaReader.cpp): a file becomes a
 *    Schema of version tags, modules, classes and enumerations, checked
 *    as a whole before the generator writes anything. The binding
 *    generator and the tests that count the schema compile this one
 *    source; it uses nothing but the standard library.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

namespace soapschema {

enum class Kind {
   String,
   Boolean,
   Int,
   Short,
   Long,
   Byte,
   Float,
   Time,
   Any,
   Enum,
   Object,
   Link,
   Reference,
};

enum class Family {
   Data,
   Fault,
   Managed,
};

struct Property {
   std::string name;
   Kind kind = Kind::String;
   bool array = false;
   std::string type;        /* the class or enumeration of enum, object, link, reference */
   bool optional = false;
   bool secret = false;     /* a stub's argument wiped after the request; a property wiped before it is freed */
   std::string version;     /* a version record's name, or "base" */
   int line = 0;
};

struct Class {
   std::string name;        /* GType name */
   std::string wire;
   std::string parent;      /* a class, or GObject / GInitiallyUnowned for a root */
   Family family = Family::Data;
   std::string module;
   bool own = false;
   bool external = false;   /* read from an --extern file: known, not generated */
   std::vector<std::string> rows;
   std::string version;     /* default of its properties; may be empty */
   std::vector<Property> properties;
   std::string file;
   int line = 0;
};

struct EnumValue {
   long value = 0;
   std::string name;
   std::string nick;
   int line = 0;
};

struct Enum {
   std::string name;
   std::string wire;
   std::string module;
   bool own = false;
   bool external = false;
   std::vector<std::string> rows;
   std::vector<EnumValue> values;
   std::string file;
   int line = 0;
};

/* A service method stub: FUNCTION on CLASS sends OPERATION with args, announcing result. */
struct Stub {
   std::string function;
   std::string klass;
   std::string operation;
   bool hasResult = false;
   Property result;         /* its kind, type and array flag */
   std::vector<Property> args;
   std::vector<std::string> rows; /* census rows; empty: the range of the class before it */
   std::string module;
   bool external = false;
   std::string file;
   int line = 0;
};

struct Version {
   std::string name;
   std::string text;
   bool external = false;
   std::string file;
   int line = 0;
};

/* One record of a module-registry function: KEY -> (MODULE, FLAGS, NAMES). */
struct RegistryEntry {
   std::string key;         /* a version record's name, or the text itself when keyIsText */
   bool keyIsText = false;
   std::string module;
   long flags = 0;
   std::vector<std::string> names; /* version records' names, in list order */
   int line = 0;
};

/* A function that enters module records into the runtime's schema-module registry. */
struct Registry {
   std::string function;
   bool external = false;
   std::vector<RegistryEntry> entries;
   std::string file;
   int line = 0;
};

struct Module {
   std::string name;
   std::string registerFn;
   bool external = false;
   std::string file;
   int line = 0;
};

struct Schema {
   std::vector<Version> versions;
   std::vector<Module> modules;
   std::vector<Class> classes;
   std::vector<Enum> enums;
   std::vector<Stub> stubs;
   std::vector<Registry> registries;

   const Class *FindClass(const std::string &name) const;
   const Enum *FindEnum(const std::string &name) const;
   const Version *FindVersion(const std::string &name) const;
   /* The root of a class's family chain (the class itself for a root); NULL if broken. */
   const Class *RootOf(const Class &c) const;
   /* Whether the class is a root (its parent is a fundamental type). */
   static bool IsRoot(const Class &c);
};

/* The version name that stands for the runtime's base namespace. */
inline const char kBaseVersion[] = "base";

/*
 * Appends the records of one file (its text given) to schema; on a fault
 * returns false with "FILE:LINE: message" in error. external marks every
 * record as known but not generated.
 */
bool Read(const std::string &file, const std::string &text, bool external, Schema *schema,
          std::string *error);
/* Reads a file from disk (see Read). */
bool ReadFile(const std::string &path, const std::string &shownName, bool external,
              Schema *schema, std::string *error);
/*
 * Checks the schema as a whole: every name unique, parents and types
 * known, no cycle, enumerations with a value 0, property names unique
 * along each class's ancestry. false with "FILE:LINE: message" in error.
 */
bool Check(const Schema &schema, std::string *error);

/* The lower-case function prefix of a GType name ("QuarnOmbrelFaultNoVmInVApp" -> "quarn_ombrel_fault_no_vm_in_vapp"). */
std::string FunctionPrefix(const std::string &typeName);
/* The get_type function of a GType name. */
std::string GetTypeFunction(const std::string &typeName);

const char *KindWord(Kind kind);

/* The exported quark getter of a version tag text ("ombrel25/2.5u2" -> "soapclient_quark_version_ombrel25_2_5u2"). */
std::string VersionGetter(const std::string &text);

} // namespace soapschema
