/*
 * soapSchemaReader.cpp --
 *
 *    Reads and checks the web-service binding's schema files.
 *
 * The schema format
 *
 *    One record per line; a member line is indented (spaces only) under
 *    the record it belongs to. "#" starts a comment outside texts; texts
 *    are in double quotes, without escapes. Records:
 *
 *       version NAME "TEXT"
 *           a version tag: the namespace text a property carries. The
 *           name "base" is built in and stands for the runtime's base
 *           namespace (soap_schema_ns_quark).
 *
 *       module NAME REGISTER-FUNCTION
 *           the classes and enumerations that follow belong to module
 *           NAME; REGISTER-FUNCTION (void f(GHashTable *)) enters them
 *           into the runtime's schema-name table, in file order.
 *
 *       class TYPE "WIRE" PARENT FAMILY [own] [version V] [rows R,R...]
 *           a class: its GType name, the schema's name of the type, its
 *           parent class (GObject or GInitiallyUnowned for the root of a
 *           family), its family (data, fault or managed), whether it is a
 *           type of the project's own, the version tag of its properties
 *           and the census rows that count it. Member lines are its own
 *           properties in id order:
 *
 *              NAME KIND [optional] [secret] [version V]
 *
 *           a secret (string) property's old text is wiped before it is
 *           freed, by the setter and by the finalizer.
 *
 *           KIND is one of string, boolean, int, short, long, byte,
 *           float, time, any, enum E, object C (a data or fault class),
 *           link C (a data class held without a reference), reference M
 *           (a managed class), or "array" followed by string, int, short,
 *           long, byte, any, enum E, object C or reference M.
 *
 *       enum TYPE "WIRE" [own] [rows R,R...]
 *           an enumeration; member lines are its values:
 *
 *              NUMBER VALUE-NAME "NICK"
 *
 *           the nick is the value's text on the wire. Every enumeration
 *           has the value 0, the default of its properties.
 *
 *       stub FUNCTION CLASS "OPERATION" [returns [array] KIND [TYPE]] [rows R,R...]
 *           a service method stub: the C function FUNCTION sends the
 *           operation to an object of the managed class CLASS and
 *           announces the result kind (none without "returns"; a result
 *           may also be an array of boolean) on the caller's call; the
 *           census rows that count it (a stub without rows of its own
 *           counts with the range of the class record before it). Member
 *           lines are its arguments in order:
 *
 *              NAME KIND [optional] [secret]
 *
 *           with the kinds of properties; an optional argument given as
 *           NULL is left out of the request; a secret (string) argument's
 *           text is wiped in the stub once the request is written.
 *
 *       registry FUNCTION
 *           a function (void f(GHashTable *)) that enters module records
 *           into the runtime's schema-module registry, one per member
 *           line, in order (a later record under an equal key replaces
 *           the earlier one):
 *
 *              KEY "MODULE" FLAGS NAME...
 *
 *           KEY is a version (its text is the key) or a text of its own;
 *           the record lists the texts of the named versions, in order.
 *
 *    Names are refused when used twice (GType names of classes and
 *    enumerations, wire names, functions), as are unknown parents, kinds,
 *    types and versions, a cycle of parents, and a property name that the
 *    class or one of its ancestors already uses.
 */
#include "soapSchemaReader.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace soapschema {

namespace {

struct Token {
   std::string text;
   bool quoted = false;
};

std::string
Where(const std::string &file, int line)
{
   return file + ":" + std::to_string(line) + ": ";
}

bool
Tokenize(const std::string &line, std::vector<Token> *tokens, std::string *message)
{
   size_t i = 0;
   while (i < line.size()) {
      char c = line[i];
      if (c == ' ') {
         i++;
      } else if (c == '#') {
         break;
      } else if (c == '"') {
         size_t end = line.find('"', i + 1);
         if (end == std::string::npos) {
            *message = "unterminated text";
            return false;
         }
         tokens->push_back({line.substr(i + 1, end - i - 1), true});
         i = end + 1;
         if (i < line.size() && line[i] != ' ') {
            *message = "a text must be followed by a space";
            return false;
         }
      } else if (c == '\t') {
         *message = "indent with spaces, not tabs";
         return false;
      } else {
         size_t end = line.find_first_of(" \"#", i);
         if (end == std::string::npos) {
            end = line.size();
         }
         tokens->push_back({line.substr(i, end - i), false});
         i = end;
      }
   }
   return true;
}

bool
IsIdentifier(const std::string &s)
{
   if (s.empty() || !(isalpha((unsigned char)s[0]) || s[0] == '_')) {
      return false;
   }
   for (char c : s) {
      if (!(isalnum((unsigned char)c) || c == '_')) {
         return false;
      }
   }
   return true;
}

/* A property name GObject keeps as it is: a letter, then letters, digits and '-'. */
bool
IsPropertyName(const std::string &s)
{
   if (s.empty() || !isalpha((unsigned char)s[0])) {
      return false;
   }
   for (char c : s) {
      if (!(isalnum((unsigned char)c) || c == '-')) {
         return false;
      }
   }
   return true;
}

bool
ParseRows(const std::string &text, std::vector<std::string> *rows)
{
   std::stringstream in(text);
   std::string row;
   while (std::getline(in, row, ',')) {
      if (row.empty()) {
         return false;
      }
      rows->push_back(row);
   }
   return !rows->empty();
}

const std::map<std::string, Kind> &
ScalarKinds()
{
   static const std::map<std::string, Kind> kinds = {
      {"string", Kind::String}, {"boolean", Kind::Boolean}, {"int", Kind::Int},
      {"short", Kind::Short},   {"long", Kind::Long},       {"byte", Kind::Byte},
      {"float", Kind::Float},   {"time", Kind::Time},       {"any", Kind::Any},
   };
   return kinds;
}

const std::map<std::string, Kind> &
TypedKinds()
{
   static const std::map<std::string, Kind> kinds = {
      {"enum", Kind::Enum},
      {"object", Kind::Object},
      {"link", Kind::Link},
      {"reference", Kind::Reference},
   };
   return kinds;
}

class Reader {
public:
   Reader(const std::string &file, bool external, Schema *schema)
      : file_(file), external_(external), schema_(schema)
   {
   }

   bool
   Run(const std::string &text, std::string *error)
   {
      std::stringstream in(text);
      std::string line;
      int lineNo = 0;
      while (std::getline(in, line)) {
         lineNo++;
         if (!line.empty() && line.back() == '\r') {
            line.pop_back();
         }
         std::vector<Token> tokens;
         std::string message;
         if (!Tokenize(line, &tokens, &message)) {
            *error = Where(file_, lineNo) + message;
            return false;
         }
         if (tokens.empty()) {
            continue;
         }
         bool indented = line[0] == ' ';
         bool ok = indented ? Member(tokens, lineNo, &message) : Record(tokens, lineNo, &message);
         if (!ok) {
            *error = Where(file_, lineNo) + message;
            return false;
         }
      }
      return true;
   }

private:
   bool
   StubRecord(const std::vector<Token> &t, int lineNo, std::string *message)
   {
      if (module_.empty()) {
         *message = "a stub record before the first module record";
         return false;
      }
      if (t.size() < 4 || t[1].quoted || t[2].quoted || !t[3].quoted ||
          !IsIdentifier(t[1].text) || !IsIdentifier(t[2].text) || t[3].text.empty()) {
         *message = "a stub record is: stub FUNCTION CLASS \"OPERATION\" [returns KIND]";
         return false;
      }
      Stub stub;
      stub.function = t[1].text;
      stub.klass = t[2].text;
      stub.operation = t[3].text;
      size_t end = t.size();
      if (end >= 6 && !t[end - 2].quoted && t[end - 2].text == "rows" && !t[end - 1].quoted) {
         if (!ParseRows(t[end - 1].text, &stub.rows)) {
            *message = "rows are names separated by commas";
            return false;
         }
         end -= 2;
      }
      if (end > 4) {
         if (t[4].quoted || t[4].text != "returns" || end < 6) {
            *message = "a stub's result is: returns [array] KIND [TYPE]";
            return false;
         }
         std::vector<Token> result = {{"returnval", false}};
         result.insert(result.end(), t.begin() + 5, t.begin() + (long)end);
         if (!ParseProperty(result, lineNo, &stub.result, message, true)) {
            return false;
         }
         stub.hasResult = true;
      }
      stub.module = module_;
      stub.external = external_;
      stub.file = file_;
      stub.line = lineNo;
      schema_->stubs.push_back(std::move(stub));
      stub_ = (int)schema_->stubs.size() - 1;
      return true;
   }

   bool
   Record(const std::vector<Token> &t, int lineNo, std::string *message)
   {
      klass_ = -1;
      enum_ = -1;
      stub_ = -1;
      registry_ = -1;
      const std::string &word = t[0].text;
      if (t[0].quoted) {
         *message = "a record begins with a word";
         return false;
      }
      if (word == "version") {
         if (t.size() != 3 || t[1].quoted || !t[2].quoted || !IsIdentifier(t[1].text)) {
            *message = "a version record is: version NAME \"TEXT\"";
            return false;
         }
         schema_->versions.push_back({t[1].text, t[2].text, external_, file_, lineNo});
         return true;
      }
      if (word == "module") {
         if (t.size() != 3 || t[1].quoted || t[2].quoted || !IsIdentifier(t[1].text) ||
             !IsIdentifier(t[2].text)) {
            *message = "a module record is: module NAME REGISTER-FUNCTION";
            return false;
         }
         schema_->modules.push_back({t[1].text, t[2].text, external_, file_, lineNo});
         module_ = t[1].text;
         return true;
      }
      if (word == "stub") {
         return StubRecord(t, lineNo, message);
      }
      if (word == "registry") {
         if (t.size() != 2 || t[1].quoted || !IsIdentifier(t[1].text)) {
            *message = "a registry record is: registry FUNCTION";
            return false;
         }
         schema_->registries.push_back({t[1].text, external_, {}, file_, lineNo});
         registry_ = (int)schema_->registries.size() - 1;
         return true;
      }
      if (word != "class" && word != "enum") {
         *message = "unknown record " + word;
         return false;
      }
      if (module_.empty()) {
         *message = "a " + word + " record before the first module record";
         return false;
      }
      bool isClass = word == "class";
      size_t fixed = isClass ? 5 : 3;
      if (t.size() < fixed || t[1].quoted || !t[2].quoted || !IsIdentifier(t[1].text) ||
          t[2].text.empty() || (isClass && (t[3].quoted || t[4].quoted))) {
         *message = isClass ? "a class record is: class TYPE \"WIRE\" PARENT FAMILY ..."
                            : "an enum record is: enum TYPE \"WIRE\" ...";
         return false;
      }
      bool own = false;
      std::vector<std::string> rows;
      std::string version;
      for (size_t i = fixed; i < t.size(); i++) {
         const std::string &opt = t[i].text;
         if (t[i].quoted) {
            *message = "unexpected text \"" + opt + "\"";
            return false;
         } else if (opt == "own") {
            own = true;
         } else if (opt == "rows" && i + 1 < t.size() && !t[i + 1].quoted) {
            if (!ParseRows(t[++i].text, &rows)) {
               *message = "rows are names separated by commas";
               return false;
            }
         } else if (isClass && opt == "version" && i + 1 < t.size() && !t[i + 1].quoted) {
            version = t[++i].text;
         } else {
            *message = "unexpected " + opt;
            return false;
         }
      }
      if (isClass) {
         Class c;
         c.name = t[1].text;
         c.wire = t[2].text;
         c.parent = t[3].text;
         const std::string &family = t[4].text;
         if (family == "data") {
            c.family = Family::Data;
         } else if (family == "fault") {
            c.family = Family::Fault;
         } else if (family == "managed") {
            c.family = Family::Managed;
         } else {
            *message = "unknown family " + family + " (data, fault or managed)";
            return false;
         }
         c.module = module_;
         c.own = own;
         c.external = external_;
         c.rows = rows;
         c.version = version;
         c.file = file_;
         c.line = lineNo;
         schema_->classes.push_back(std::move(c));
         klass_ = (int)schema_->classes.size() - 1;
      } else {
         Enum e;
         e.name = t[1].text;
         e.wire = t[2].text;
         e.module = module_;
         e.own = own;
         e.external = external_;
         e.rows = rows;
         e.file = file_;
         e.line = lineNo;
         schema_->enums.push_back(std::move(e));
         enum_ = (int)schema_->enums.size() - 1;
      }
      return true;
   }

   bool
   Member(const std::vector<Token> &t, int lineNo, std::string *message)
   {
      if (enum_ >= 0) {
         Enum &e = schema_->enums[enum_];
         char *end = nullptr;
         long value = t.size() == 3 && !t[0].quoted ? strtol(t[0].text.c_str(), &end, 10) : 0;
         if (t.size() != 3 || t[0].quoted || end == nullptr || *end != '\0' ||
             t[0].text.empty() || t[1].quoted || !IsIdentifier(t[1].text) || !t[2].quoted ||
             t[2].text.empty()) {
            *message = "an enumeration value is: NUMBER VALUE-NAME \"NICK\"";
            return false;
         }
         e.values.push_back({value, t[1].text, t[2].text, lineNo});
         return true;
      }
      if (registry_ >= 0) {
         RegistryEntry r;
         char *end = nullptr;
         long flags = t.size() >= 3 && !t[2].quoted ? strtol(t[2].text.c_str(), &end, 10) : 0;
         if (t.size() < 3 || (!t[0].quoted && !IsIdentifier(t[0].text)) || !t[1].quoted ||
             t[2].quoted || t[2].text.empty() || end == nullptr || *end != '\0') {
            *message = "a registry record is: KEY \"MODULE\" FLAGS NAME...";
            return false;
         }
         r.key = t[0].text;
         r.keyIsText = t[0].quoted;
         r.module = t[1].text;
         r.flags = flags;
         r.line = lineNo;
         for (size_t i = 3; i < t.size(); i++) {
            if (t[i].quoted) {
               *message = "a registry record's names are versions";
               return false;
            }
            r.names.push_back(t[i].text);
         }
         schema_->registries[registry_].entries.push_back(std::move(r));
         return true;
      }
      if (stub_ >= 0) {
         Property p;
         if (!ParseProperty(t, lineNo, &p, message)) {
            return false;
         }
         schema_->stubs[stub_].args.push_back(std::move(p));
         return true;
      }
      if (klass_ < 0) {
         *message = "a member line outside any class, enum or stub record";
         return false;
      }
      Property p;
      if (!ParseProperty(t, lineNo, &p, message)) {
         return false;
      }
      schema_->classes[klass_].properties.push_back(std::move(p));
      return true;
   }

   /* A property, argument or (result true) a stub's result, which may also be an array of boolean. */
   bool
   ParseProperty(const std::vector<Token> &t, int lineNo, Property *p, std::string *message,
                 bool result = false)
   {
      p->line = lineNo;
      if (t.size() < 2 || t[0].quoted || t[1].quoted) {
         *message = "a property is: NAME KIND [optional] [version V]";
         return false;
      }
      p->name = t[0].text;
      if (!IsPropertyName(p->name)) {
         *message = "a property name is a letter followed by letters, digits and '-'";
         return false;
      }
      size_t i = 1;
      std::string kind = t[i].text;
      if (kind == "array") {
         p->array = true;
         if (++i >= t.size() || t[i].quoted) {
            *message = "an array names its element kind";
            return false;
         }
         kind = t[i].text;
      }
      auto scalar = ScalarKinds().find(kind);
      auto typed = TypedKinds().find(kind);
      if (scalar != ScalarKinds().end()) {
         p->kind = scalar->second;
         if (p->array && ((p->kind == Kind::Boolean && !result) || p->kind == Kind::Float ||
                          p->kind == Kind::Time)) {
            *message = "there is no array of " + kind;
            return false;
         }
      } else if (typed != TypedKinds().end()) {
         p->kind = typed->second;
         if (p->array && p->kind == Kind::Link) {
            *message = "there is no array of link";
            return false;
         }
         if (++i >= t.size() || t[i].quoted || !IsIdentifier(t[i].text)) {
            *message = kind + " names its type";
            return false;
         }
         p->type = t[i].text;
      } else {
         *message = "unknown kind " + kind;
         return false;
      }
      for (i++; i < t.size(); i++) {
         if (t[i].quoted) {
            *message = "unexpected text \"" + t[i].text + "\"";
            return false;
         } else if (t[i].text == "optional") {
            p->optional = true;
         } else if (t[i].text == "secret") {
            p->secret = true;
         } else if (t[i].text == "version" && i + 1 < t.size() && !t[i + 1].quoted) {
            p->version = t[++i].text;
         } else {
            *message = "unexpected " + t[i].text;
            return false;
         }
      }
      return true;
   }

   std::string file_;
   bool external_;
   Schema *schema_;
   std::string module_;
   int klass_ = -1;
   int enum_ = -1;
   int stub_ = -1;
   int registry_ = -1;
};

bool
Fail(std::string *error, const std::string &file, int line, const std::string &message)
{
   *error = Where(file, line) + message;
   return false;
}

} // namespace

const Class *
Schema::FindClass(const std::string &name) const
{
   for (const Class &c : classes) {
      if (c.name == name) {
         return &c;
      }
   }
   return nullptr;
}

const Enum *
Schema::FindEnum(const std::string &name) const
{
   for (const Enum &e : enums) {
      if (e.name == name) {
         return &e;
      }
   }
   return nullptr;
}

const Version *
Schema::FindVersion(const std::string &name) const
{
   for (const Version &v : versions) {
      if (v.name == name) {
         return &v;
      }
   }
   return nullptr;
}

bool
Schema::IsRoot(const Class &c)
{
   return c.parent == "GObject" || c.parent == "GInitiallyUnowned";
}

const Class *
Schema::RootOf(const Class &c) const
{
   const Class *at = &c;
   for (size_t steps = 0; steps <= classes.size(); steps++) {
      if (IsRoot(*at)) {
         return at;
      }
      at = FindClass(at->parent);
      if (at == nullptr) {
         return nullptr;
      }
   }
   return nullptr;
}

bool
Read(const std::string &file, const std::string &text, bool external, Schema *schema,
     std::string *error)
{
   Reader reader(file, external, schema);
   return reader.Run(text, error);
}

bool
ReadFile(const std::string &path, const std::string &shownName, bool external, Schema *schema,
         std::string *error)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      *error = shownName + ": cannot read";
      return false;
   }
   std::stringstream text;
   text << in.rdbuf();
   return Read(shownName, text.str(), external, schema, error);
}

bool
Check(const Schema &schema, std::string *error)
{
   /* Names used twice: GType names, wire names, functions. */
   std::map<std::string, std::string> typeNames;
   std::map<std::string, std::string> wireNames;
   std::map<std::string, std::string> functions;
   auto claim = [&](std::map<std::string, std::string> &used, const std::string &name,
                    const std::string &what, const std::string &file, int line) {
      std::string here = file + ":" + std::to_string(line);
      auto [it, fresh] = used.emplace(name, here);
      if (!fresh) {
         return Fail(error, file, line, what + " " + name + " is used before at " + it->second);
      }
      return true;
   };
   std::set<std::string> versions = {kBaseVersion};
   for (const Version &v : schema.versions) {
      if (!versions.insert(v.name).second) {
         return Fail(error, v.file, v.line, "version " + v.name + " is defined twice");
      }
   }
   std::set<std::string> modules;
   for (const Module &m : schema.modules) {
      if (!modules.insert(m.name).second) {
         return Fail(error, m.file, m.line, "module " + m.name + " is defined twice");
      }
      if (!claim(functions, m.registerFn, "function", m.file, m.line)) {
         return false;
      }
   }
   for (const Class &c : schema.classes) {
      if (!claim(typeNames, c.name, "GType name", c.file, c.line) ||
          !claim(wireNames, c.wire, "wire name", c.file, c.line) ||
          !claim(functions, GetTypeFunction(c.name), "function", c.file, c.line)) {
         return false;
      }
   }
   for (const Enum &e : schema.enums) {
      if (!claim(typeNames, e.name, "GType name", e.file, e.line) ||
          !claim(wireNames, e.wire, "wire name", e.file, e.line) ||
          !claim(functions, GetTypeFunction(e.name), "function", e.file, e.line)) {
         return false;
      }
      bool zero = false;
      std::set<long> numbers;
      std::set<std::string> names;
      std::set<std::string> nicks;
      for (const EnumValue &v : e.values) {
         zero = zero || v.value == 0;
         if (!numbers.insert(v.value).second || !names.insert(v.name).second ||
             !nicks.insert(v.nick).second) {
            return Fail(error, e.file, v.line, "a value, value name or nick used twice in " + e.name);
         }
      }
      if (!zero) {
         return Fail(error, e.file, e.line, "enumeration " + e.name + " has no value 0");
      }
   }

   for (const Class &c : schema.classes) {
      if (Schema::IsRoot(c)) {
         bool managed = c.family == Family::Managed;
         if ((c.parent == "GInitiallyUnowned") != managed) {
            return Fail(error, c.file, c.line,
                        "a managed root derives from GInitiallyUnowned, the others from GObject");
         }
      } else {
         const Class *parent = schema.FindClass(c.parent);
         if (parent == nullptr) {
            return Fail(error, c.file, c.line, "unknown parent " + c.parent);
         }
         if (parent->family != c.family) {
            return Fail(error, c.file, c.line, "the family differs from its parent's");
         }
      }
      if (schema.RootOf(c) == nullptr) {
         return Fail(error, c.file, c.line, c.name + " is its own ancestor");
      }
      if (!c.version.empty() && versions.count(c.version) == 0) {
         return Fail(error, c.file, c.line, "unknown version " + c.version);
      }
   }

   for (const Registry &r : schema.registries) {
      if (!claim(functions, r.function, "function", r.file, r.line)) {
         return false;
      }
      for (const RegistryEntry &e : r.entries) {
         if (!e.keyIsText && versions.count(e.key) == 0) {
            return Fail(error, r.file, e.line, "unknown version " + e.key);
         }
         for (const std::string &n : e.names) {
            if (versions.count(n) == 0) {
               return Fail(error, r.file, e.line, "unknown version " + n);
            }
         }
      }
   }
   for (const Version &v : schema.versions) {
      if (!claim(functions, VersionGetter(v.text), "function", v.file, v.line)) {
         return false;
      }
   }

   for (const Class &c : schema.classes) {
      std::set<std::string> own;
      for (const Property &p : c.properties) {
         if (p.secret && (p.kind != Kind::String || p.array)) {
            return Fail(error, c.file, p.line, "a secret property is a string");
         }
         if (!own.insert(p.name).second) {
            return Fail(error, c.file, p.line, "property " + p.name + " is repeated in " + c.name);
         }
         for (const Class *a = Schema::IsRoot(c) ? nullptr : schema.FindClass(c.parent);
              a != nullptr; a = Schema::IsRoot(*a) ? nullptr : schema.FindClass(a->parent)) {
            for (const Property &q : a->properties) {
               if (q.name == p.name) {
                  return Fail(error, c.file, p.line,
                              "property " + p.name + " is a property of the ancestor " + a->name);
               }
            }
         }
         std::string version = p.version.empty() ? c.version : p.version;
         if (version.empty()) {
            return Fail(error, c.file, p.line, "property " + p.name + " has no version");
         }
         if (versions.count(version) == 0) {
            return Fail(error, c.file, p.line, "unknown version " + version);
         }
         if (p.kind == Kind::Enum && schema.FindEnum(p.type) == nullptr) {
            return Fail(error, c.file, p.line, "unknown enumeration " + p.type);
         }
         if (p.kind == Kind::Object || p.kind == Kind::Link || p.kind == Kind::Reference) {
            const Class *d = schema.FindClass(p.type);
            if (d == nullptr) {
               return Fail(error, c.file, p.line, "unknown class " + p.type);
            }
            bool managed = d->family == Family::Managed;
            if (p.kind == Kind::Reference && !managed) {
               return Fail(error, c.file, p.line, "a reference names a managed class");
            }
            if (p.kind == Kind::Object && managed) {
               return Fail(error, c.file, p.line, "a managed class is held by reference");
            }
            if (p.kind == Kind::Link && d->family != Family::Data) {
               return Fail(error, c.file, p.line, "a link names a data class");
            }
         }
      }
   }
   for (const Stub &stub : schema.stubs) {
      if (!claim(functions, stub.function, "function", stub.file, stub.line)) {
         return false;
      }
      const Class *target = schema.FindClass(stub.klass);
      if (target == nullptr || target->family != Family::Managed) {
         return Fail(error, stub.file, stub.line, "a stub's class is a managed class");
      }
      std::vector<const Property *> typed;
      if (stub.hasResult) {
         typed.push_back(&stub.result);
      }
      std::set<std::string> names;
      for (const Property &a : stub.args) {
         if (!names.insert(a.name).second) {
            return Fail(error, stub.file, a.line, "argument " + a.name + " is repeated");
         }
         if (a.kind == Kind::Link) {
            return Fail(error, stub.file, a.line, "an argument is no link");
         }
         if (a.secret && (a.kind != Kind::String || a.array)) {
            return Fail(error, stub.file, a.line, "a secret argument is a string");
         }
         typed.push_back(&a);
      }
      for (const Property *a : typed) {
         if (a->kind == Kind::Enum && schema.FindEnum(a->type) == nullptr) {
            return Fail(error, stub.file, a->line, "unknown enumeration " + a->type);
         }
         if ((a->kind == Kind::Object || a->kind == Kind::Reference || a->kind == Kind::Link) &&
             schema.FindClass(a->type) == nullptr) {
            return Fail(error, stub.file, a->line, "unknown class " + a->type);
         }
      }
   }
   return true;
}

std::string
FunctionPrefix(const std::string &typeName)
{
   std::string out;
   for (size_t i = 0; i < typeName.size(); i++) {
      unsigned char c = (unsigned char)typeName[i];
      if (i > 0 && isupper(c)) {
         unsigned char before = (unsigned char)typeName[i - 1];
         if (islower(before) || isdigit(before)) {
            out += '_';
         }
      }
      out += (char)tolower(c);
   }
   return out;
}

std::string
GetTypeFunction(const std::string &typeName)
{
   return FunctionPrefix(typeName) + "_get_type";
}

std::string
VersionGetter(const std::string &text)
{
   std::string out = "soapclient_quark_version_";
   for (char c : text) {
      out += isalnum((unsigned char)c) ? (char)tolower((unsigned char)c) : '_';
   }
   return out;
}

const char *
KindWord(Kind kind)
{
   switch (kind) {
   case Kind::String: return "string";
   case Kind::Boolean: return "boolean";
   case Kind::Int: return "int";
   case Kind::Short: return "short";
   case Kind::Long: return "long";
   case Kind::Byte: return "byte";
   case Kind::Float: return "float";
   case Kind::Time: return "time";
   case Kind::Any: return "any";
   case Kind::Enum: return "enum";
   case Kind::Object: return "object";
   case Kind::Link: return "link";
   case Kind::Reference: return "reference";
   }
   return "?";
}

} // namespace soapschema
