/*
 * soapBindingGen.cpp --
 *
 *    The binding generator: a build-time host program that turns the
 *    web-service schema file (format: soapSchemaReader.cpp) into C11
 *    sources of GObject classes and enumerations. It links nothing of the
 *    project.
 *
 *    soapBindingGen --out-dir DIR --header NAME --internal NAME --stem STEM
 *                   --chunks N [--root DIR] [--extern FILE [--extern-header NAME]]...
 *                   FILE
 *    soapBindingGen --xsd FILE --xsd-namespace NS [--extern FILE]... FILE
 *                   (only the XML Schema of the requests, for tests)
 *
 *    writes DIR/NAME (the public header: every get_type and registration
 *    function), DIR/<internal> (the instance and class records),
 *    DIR/STEM_1.c .. DIR/STEM_N.c (the classes and enumerations, split
 *    evenly) and DIR/STEM_register.c (the modules' registration
 *    functions). An --extern file's records are known (parents, property
 *    types) but generated elsewhere; their headers are included. A file
 *    is rewritten only when its text changes.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "soapSchemaReader.h"

using namespace soapschema;

namespace {

[[noreturn]] void
Die(const std::string &message)
{
   fprintf(stderr, "%s\n", message.c_str());
   exit(1);
}

/* Keeps field names clear of C and C++ keywords and of GNU C's predefined macros. */
std::string
FieldName(const std::string &property)
{
   static const std::set<std::string> reserved = {
      "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char",
      "class", "concept", "const", "constexpr", "continue", "default", "delete", "do",
      "double", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
      "friend", "goto", "i386", "if", "inline", "int", "linux", "long", "mutable", "namespace",
      "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public",
      "register", "requires", "restrict", "return", "short", "signed", "sizeof", "static",
      "struct", "switch", "template", "this", "throw", "true", "try", "typedef", "typeid",
      "typename", "union", "unix", "unsigned", "using", "virtual", "void", "volatile",
      "wchar_t", "while", "xor",
   };
   /* '-' becomes "__": property names hold no '_', so no field meets a "_type" suffix of another. */
   std::string name;
   for (char c : property) {
      name += c == '-' ? std::string("__") : std::string(1, c);
   }
   return reserved.count(name) != 0 ? name + "_" : name;
}

std::string
Quote(const std::string &text)
{
   std::string out = "\"";
   for (char c : text) {
      if (c == '"' || c == '\\') {
         out += '\\';
      }
      out += c;
   }
   return out + "\"";
}

class Generator {
public:
   explicit Generator(const Schema &schema) : s_(schema) {}

   std::string
   RootName(const Class &c) const
   {
      return s_.RootOf(c)->name;
   }

   /* Whether a property is an array whose elements are kept as ids (proxies, or any values). */
   static bool
   IdArray(const Property &p)
   {
      return p.array && (p.kind == Kind::Reference || p.kind == Kind::Any);
   }

   std::string
   Namespace(const Class &c, const Property &p) const
   {
      std::string name = p.version.empty() ? c.version : p.version;
      if (name == kBaseVersion) {
         return "soap_binding_base_namespace()";
      }
      return Quote(s_.FindVersion(name)->text);
   }

   std::string
   FieldDecl(const Property &p) const
   {
      std::string f = FieldName(p.name);
      if (p.array) {
         if (IdArray(p)) {
            return "   GValueArray *" + f + ";\n   GArray *" + f + "_types;\n";
         }
         return "   GValueArray *" + f + ";\n";
      }
      switch (p.kind) {
      case Kind::String: return "   gchar *" + f + ";\n";
      case Kind::Boolean: return "   gboolean " + f + ";\n";
      case Kind::Int: return "   gint32 " + f + ";\n";
      case Kind::Short: return "   gint16 " + f + ";\n";
      case Kind::Long: return "   gint64 " + f + ";\n";
      case Kind::Byte: return "   gint8 " + f + ";\n";
      case Kind::Float: return "   gfloat " + f + ";\n";
      case Kind::Time: return "   gpointer " + f + ";\n";
      case Kind::Any: return "   GValue " + f + ";\n   GType " + f + "_type;\n";
      case Kind::Enum: return "   gint " + f + ";\n";
      case Kind::Object:
      case Kind::Link: return "   " + p.type + " *" + f + ";\n";
      case Kind::Reference: return "   gchar *" + f + ";\n   GType " + f + "_type;\n";
      }
      return "";
   }

   std::string
   RootExtras(const Class &c) const
   {
      switch (c.family) {
      case Family::Data: return "   gpointer connection;\n";
      case Family::Fault:
         return "   gpointer connection;\n   gchar *faultCode;\n   gchar *faultString;\n";
      case Family::Managed:
         return "   gpointer connection;\n   gchar *id;\n   guint32 watchCount;\n"
                "   gint32 partialUpdates;\n";
      }
      return "";
   }

   std::string
   ElementType(const Property &p) const
   {
      switch (p.kind) {
      case Kind::String: return "G_TYPE_STRING";
      case Kind::Int:
      case Kind::Short: return "G_TYPE_INT";
      case Kind::Long: return "G_TYPE_INT64";
      case Kind::Byte: return "G_TYPE_CHAR";
      case Kind::Any: return "G_TYPE_VALUE";
      default: return GetTypeFunction(p.type) + "()";
      }
   }

   std::string
   ElementBlurb(const Property &p) const
   {
      switch (p.kind) {
      case Kind::String: return "Array of 'gchar *'";
      case Kind::Int: return "Array of 'gint32'";
      case Kind::Short: return "Array of 'gint16'";
      case Kind::Long: return "Array of 'gint64'";
      case Kind::Byte: return "Array of 'gint8'";
      case Kind::Any: return "Array of 'GValue'";
      default: return "Array of '" + p.type + "'";
      }
   }

   std::string
   ParamSpec(const Property &p) const
   {
      std::string head = Quote(p.name) + ", soap_binding_empty_text, ";
      std::string flags = p.optional ? "G_PARAM_READWRITE | SOAP_PARAM_OPTIONAL" : "G_PARAM_READWRITE";
      if (p.array) {
         return "g_param_spec_boxed(" + head + Quote(ElementBlurb(p)) + ", g_value_array_get_type(), " +
                flags + ")";
      }
      head += "soap_binding_empty_text, ";
      switch (p.kind) {
      case Kind::String:
         return "g_param_spec_string(" + head + "soap_binding_empty_text, " + flags + ")";
      case Kind::Boolean: return "g_param_spec_boolean(" + head + "FALSE, " + flags + ")";
      case Kind::Int:
         return "g_param_spec_int(" + head + "G_MININT32, G_MAXINT32, 0, " + flags + ")";
      case Kind::Short: return "g_param_spec_int(" + head + "-32768, 32767, 0, " + flags + ")";
      case Kind::Long:
         return "g_param_spec_int64(" + head + "G_MININT64, G_MAXINT64, 0, " + flags + ")";
      case Kind::Byte: return "g_param_spec_char(" + head + "-128, 127, 0, " + flags + ")";
      case Kind::Float:
         return "g_param_spec_float(" + head +
                "SOAP_BINDING_FLOAT_MIN, SOAP_BINDING_FLOAT_MAX, 0.0f, " + flags + ")";
      case Kind::Time: return "g_param_spec_boxed(" + head + "soap_time_get_type(), " + flags + ")";
      case Kind::Any: return "g_param_spec_boxed(" + head + "G_TYPE_VALUE, " + flags + ")";
      case Kind::Enum:
         return "g_param_spec_enum(" + head + GetTypeFunction(p.type) + "(), 0, " + flags + ")";
      case Kind::Object:
      case Kind::Link:
      case Kind::Reference:
         return "g_param_spec_object(" + head + GetTypeFunction(p.type) + "(), " + flags + ")";
      }
      return "";
   }

   std::string
   Setter(const Class &c, const Property &p) const
   {
      std::string f = "self->" + FieldName(p.name);
      std::string conn = "&((" + RootName(c) + " *)self)->connection";
      if (p.array) {
         if (p.kind == Kind::Reference) {
            return "      soap_binding_store_reference_array(" + conn + ", &" + f + ", &" + f +
                   "_types, value);\n";
         }
         if (p.kind == Kind::Any) {
            return "      soap_binding_store_any_array(" + conn + ", &" + f + ", &" + f +
                   "_types, value);\n";
         }
         return "      soap_binding_free_array(" + f + ");\n      " + f + " = NULL;\n      " + f +
                " = g_value_dup_boxed(value);\n";
      }
      switch (p.kind) {
      case Kind::String:
         if (p.secret) {
            return "      soap_binding_free_secret(" + f + ");\n      " + f + " = g_value_dup_string(value);\n";
         }
         return "      g_free(" + f + ");\n      " + f + " = g_value_dup_string(value);\n";
      case Kind::Boolean: return "      " + f + " = g_value_get_boolean(value);\n";
      case Kind::Int: return "      " + f + " = g_value_get_int(value);\n";
      case Kind::Short: return "      " + f + " = (gint16)g_value_get_int(value);\n";
      case Kind::Long: return "      " + f + " = g_value_get_int64(value);\n";
      case Kind::Byte: return "      " + f + " = (gint8)g_value_get_schar(value);\n";
      case Kind::Float: return "      " + f + " = g_value_get_float(value);\n";
      case Kind::Enum: return "      " + f + " = g_value_get_enum(value);\n";
      case Kind::Time: return "      g_free(" + f + ");\n      " + f + " = g_value_dup_boxed(value);\n";
      case Kind::Object:
         return "      if (" + f + " != NULL) {\n         g_object_unref(" + f + ");\n      }\n      " + f +
                " = G_TYPE_CHECK_INSTANCE_CAST(g_value_dup_object(value), " +
                GetTypeFunction(p.type) + "(), " + p.type + ");\n";
      case Kind::Link:
         return "      soap_binding_store_link((gpointer *)&" + f + ", value, " + GetTypeFunction(p.type) +
                "());\n";
      case Kind::Reference:
         return "      soap_binding_store_reference(" + conn + ", &" + f + ", &" + f + "_type, value, " +
                GetTypeFunction(p.type) + "());\n";
      case Kind::Any:
         return "      soap_binding_store_any(" + conn + ", &" + f + ", &" + f + "_type, value);\n";
      }
      return "";
   }

   std::string
   Getter(const Class &c, const Property &p) const
   {
      std::string f = "self->" + FieldName(p.name);
      std::string conn = "((" + RootName(c) + " *)self)->connection";
      if (p.array) {
         if (p.kind == Kind::Reference) {
            return "      soap_binding_read_reference_array(" + conn + ", " + f + ", " + f +
                   "_types, value);\n";
         }
         if (p.kind == Kind::Any) {
            return "      if (" + f + "_types == NULL) {\n         g_value_set_boxed(value, " + f +
                   ");\n      } else {\n         soap_binding_read_reference_array(" + conn + ", " + f +
                   ", " + f + "_types, value);\n      }\n";
         }
         return "      g_value_set_boxed(value, " + f + ");\n";
      }
      switch (p.kind) {
      case Kind::String: return "      g_value_set_string(value, " + f + ");\n";
      case Kind::Boolean: return "      g_value_set_boolean(value, " + f + ");\n";
      case Kind::Int:
      case Kind::Short: return "      g_value_set_int(value, " + f + ");\n";
      case Kind::Long: return "      g_value_set_int64(value, " + f + ");\n";
      case Kind::Byte: return "      g_value_set_schar(value, " + f + ");\n";
      case Kind::Float: return "      g_value_set_float(value, " + f + ");\n";
      case Kind::Enum: return "      g_value_set_enum(value, " + f + ");\n";
      case Kind::Time: return "      g_value_set_boxed(value, " + f + ");\n";
      case Kind::Object:
      case Kind::Link: return "      g_value_set_object(value, " + f + ");\n";
      case Kind::Reference:
         return "      soap_binding_read_reference(" + conn + ", " + f + ", " + f + "_type, value);\n";
      case Kind::Any:
         return "      soap_binding_read_any(" + conn + ", &" + f + ", " + f + "_type, value);\n";
      }
      return "";
   }

   /* The release step of a property in the finalizer; empty for the scalar kinds and links. */
   std::string
   Release(const Class &c, const Property &p) const
   {
      std::string f = "self->" + FieldName(p.name);
      std::string conn = "((" + RootName(c) + " *)self)->connection";
      if (p.array) {
         if (IdArray(p)) {
            return "   soap_binding_release_reference_array(" + conn + ", " + f + ", " + f +
                   "_types);\n   soap_binding_free_id_array(" + f + ", " + f + "_types);\n";
         }
         return "   soap_binding_free_array(" + f + ");\n";
      }
      switch (p.kind) {
      case Kind::String:
         if (p.secret) {
            return "   soap_binding_free_secret(" + f + ");\n";
         }
         return "   g_free(" + f + ");\n";
      case Kind::Time: return "   g_free(" + f + ");\n";
      case Kind::Reference:
         return "   soap_binding_release_reference(" + conn + ", " + f + ");\n   g_free(" + f + ");\n";
      case Kind::Object:
         return "   if (" + f + " != NULL) {\n      g_object_unref(" + f + ");\n   }\n";
      case Kind::Link: return "   soap_binding_free_link((gpointer *)&" + f + ");\n";
      case Kind::Any:
         return "   soap_binding_release_any(" + conn + ", &" + f + ", &" + f + "_type);\n";
      default: return "";
      }
   }

   std::string
   ClassCode(const Class &c) const
   {
      std::string T = c.name;
      std::string t = FunctionPrefix(T);
      bool root = Schema::IsRoot(c);
      std::string rootClass = RootName(c) + "Class";
      std::string parentType = root ? (c.parent == "GObject" ? "G_TYPE_OBJECT" : "G_TYPE_INITIALLY_UNOWNED")
                                    : GetTypeFunction(c.parent) + "()";
      std::ostringstream o;
      o << "/* " << T << " (\"" << c.wire << "\") */\n\n";
      o << "static gpointer " << t << "_parent_class;\n";
      if (root && c.family != Family::Fault && c.family != Family::Data) {
         o << "static guint " << t << "_signals[2];\n";
      } else if (root) {
         o << "static guint " << t << "_signals[1];\n";
      }
      o << "\n";

      /* finalize */
      std::string releases;
      for (const Property &p : c.properties) {
         releases += Release(c, p);
      }
      if (root && c.family == Family::Fault) {
         releases += "   g_free(self->faultCode);\n   g_free(self->faultString);\n";
      } else if (root && c.family == Family::Managed) {
         releases += "   g_free(self->id);\n";
      }
      if (root) {
         /* The connection is not owned; it only stops recording this holder. */
         releases += "   soap_binding_forget_connection(&self->connection);\n";
      }
      o << "static void\n" << t << "_finalize(GObject *object)\n{\n";
      if (!releases.empty()) {
         o << "   " << T << " *self = G_TYPE_CHECK_INSTANCE_CAST(object, " << t << "_get_type(), "
           << T << ");\n"
           << releases;
      } else if (!c.properties.empty()) {
         o << "   (void)G_TYPE_CHECK_INSTANCE_CAST(object, " << t << "_get_type(), " << T << ");\n";
      }
      o << "   G_OBJECT_CLASS(" << t << "_parent_class)->finalize(object);\n}\n\n";

      if (!c.properties.empty()) {
         o << "static void\n"
           << t << "_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)\n{\n"
           << "   " << T << " *self = G_TYPE_CHECK_INSTANCE_CAST(object, " << t << "_get_type(), "
           << T << ");\n   (void)self;\n   (void)value;\n   switch (id) {\n";
         for (size_t i = 0; i < c.properties.size(); i++) {
            o << "   case " << i + 1 << ":\n" << Getter(c, c.properties[i]) << "      break;\n";
         }
         o << "   default:\n      soap_binding_warn_invalid_id(object, id, pspec, G_STRLOC);\n"
              "      break;\n   }\n}\n\n";
         o << "static void\n"
           << t
           << "_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)\n{\n"
           << "   " << T << " *self = G_TYPE_CHECK_INSTANCE_CAST(object, " << t << "_get_type(), "
           << T << ");\n   switch (id) {\n";
         for (size_t i = 0; i < c.properties.size(); i++) {
            const Property &p = c.properties[i];
            o << "   case " << i + 1 << ":\n" << Setter(c, p);
            if (p.optional) {
               o << "      g_object_set_data(object, " << Quote("_" + p.name)
                 << ", GINT_TO_POINTER(1));\n";
            }
            o << "      break;\n";
         }
         o << "   default:\n      soap_binding_warn_invalid_id(object, id, pspec, G_STRLOC);\n"
              "      break;\n   }\n}\n\n";
      }

      /* class set-up */
      o << "static void\n" << t << "_class_init(" << rootClass << " *klass)\n{\n"
        << "   GObjectClass *object_class = G_OBJECT_CLASS(klass);\n"
        << "   " << t << "_parent_class = g_type_class_peek_parent(klass);\n"
        << "   object_class->finalize = " << t << "_finalize;\n";
      if (!c.properties.empty()) {
         o << "   object_class->get_property = " << t << "_get_property;\n"
           << "   object_class->set_property = " << t << "_set_property;\n";
      }
      /* Per property: type argument and constructor, then namespace, element type, install. */
      if (!c.properties.empty()) {
         o << "   GParamSpec *spec;\n";
      }
      for (size_t i = 0; i < c.properties.size(); i++) {
         const Property &p = c.properties[i];
         o << "   spec = " << ParamSpec(p) << ";\n"
           << "   soap_binding_install(object_class, " << i + 1 << ", spec, " << Namespace(c, p) << ", "
           << (p.array ? ElementType(p) : "0") << ");\n";
         if (p.kind == Kind::Short || p.kind == Kind::Link) {
            o << "   soap_binding_mark(spec, "
              << (p.kind == Kind::Short ? "SOAP_PROP_MARK_SHORT" : "SOAP_PROP_MARK_LINK") << ");\n";
         }
      }
      if (root) {
         std::string updated =
            "g_signal_new(\"property-updated\", G_TYPE_FROM_CLASS(klass),\n"
            "                   G_SIGNAL_RUN_FIRST | G_SIGNAL_NO_RECURSE | G_SIGNAL_DETAILED |\n"
            "                      G_SIGNAL_ACTION | G_SIGNAL_NO_HOOKS,\n"
            "                   G_STRUCT_OFFSET(" +
            rootClass +
            ", property_updated), NULL, NULL, NULL, G_TYPE_NONE, 3,\n"
            "                   G_TYPE_PARAM, G_TYPE_BOOLEAN, G_TYPE_VALUE);\n";
         if (c.family == Family::Managed) {
            o << "   " << t << "_signals[0] =\n      g_signal_new(\"object-leave\", G_TYPE_FROM_CLASS(klass),\n"
              << "                   G_SIGNAL_RUN_FIRST | G_SIGNAL_NO_RECURSE | G_SIGNAL_ACTION,\n"
              << "                   G_STRUCT_OFFSET(" << rootClass
              << ", object_leave), NULL, NULL, NULL, G_TYPE_NONE, 0);\n"
              << "   " << t << "_signals[1] =\n      " << updated;
         } else {
            o << "   " << t << "_signals[0] =\n      " << updated;
         }
      }
      o << "}\n\n";
      o << "static void\n"
        << t << "_class_intern_init(gpointer klass, gpointer data)\n{\n   (void)data;\n"
        << "   " << t << "_parent_class = g_type_class_peek_parent(klass);\n"
        << "   " << t << "_class_init((" << rootClass << " *)klass);\n}\n\n";

      /* registration */
      o << "GType\n" << t << "_get_type(void)\n{\n   static GType type_id = 0;\n"
        << "   if (g_once_init_enter(&type_id)) {\n"
        << "      GType parent = " << parentType << ";\n"
        << "      GType type = g_type_register_static_simple(parent, g_intern_static_string("
        << Quote(T) << "),\n"
        << "                                                 sizeof(" << rootClass << "), "
        << t << "_class_intern_init,\n"
        << "                                                 sizeof(" << T
        << "), soap_schema_instance_init, 0);\n"
        << "      g_type_set_qdata(type, soap_type_info_quark(), (gpointer)" << Quote(c.wire) << ");\n"
        << "      g_assert(type != 0);\n"
        << "      g_once_init_leave(&type_id, type);\n   }\n   return type_id;\n}\n\n";
      return o.str();
   }

   std::string
   EnumCode(const Enum &e) const
   {
      std::ostringstream o;
      o << "/* " << e.name << " (\"" << e.wire << "\") */\n\n";
      o << "GType\n" << GetTypeFunction(e.name) << "(void)\n{\n   static GType type_id = 0;\n"
        << "   if (g_once_init_enter(&type_id)) {\n"
        << "      static const GEnumValue values[] = {\n";
      for (const EnumValue &v : e.values) {
         o << "         {" << v.value << ", " << Quote(v.name) << ", " << Quote(v.nick) << "},\n";
      }
      o << "         {0, NULL, NULL},\n      };\n"
        << "      GType type = g_enum_register_static(g_intern_static_string(" << Quote(e.name)
        << "), values);\n"
        << "      g_type_set_qdata(type, soap_type_info_quark(), (gpointer)" << Quote(e.wire) << ");\n"
        << "      g_assert(type != 0);\n"
        << "      g_once_init_leave(&type_id, type);\n   }\n   return type_id;\n}\n\n";
      return o.str();
   }

   /* Classes in an order where every parent precedes its children (for the records). */
   std::vector<const Class *>
   ParentsFirst(bool includeExternal) const
   {
      std::vector<const Class *> out;
      std::set<std::string> done;
      for (const Class &c : s_.classes) {
         std::vector<const Class *> chain;
         for (const Class *at = &c; at != nullptr && done.count(at->name) == 0;
              at = Schema::IsRoot(*at) ? nullptr : s_.FindClass(at->parent)) {
            chain.push_back(at);
         }
         for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            done.insert((*it)->name);
            if (includeExternal || !(*it)->external) {
               out.push_back(*it);
            }
         }
      }
      return out;
   }

   std::string
   InternalHeader(const std::string &publicHeader, const std::vector<std::string> &externHeaders) const
   {
      std::ostringstream o;
      o << "/*\n * Generated by soapBindingGen; do not edit. The instance and class\n"
           " * records of the binding's classes.\n */\n#pragma once\n\n"
        << "#include \"" << publicHeader << "\"\n";
      for (const std::string &h : externHeaders) {
         o << "#include \"" << h << "\"\n";
      }
      o << "\nG_BEGIN_DECLS\nG_GNUC_BEGIN_IGNORE_DEPRECATIONS\n\n";
      for (const Class &c : s_.classes) {
         if (!c.external) {
            o << "typedef struct _" << c.name << " " << c.name << ";\n";
         }
      }
      o << "\n";
      for (const Class &c : s_.classes) {
         if (c.external || !Schema::IsRoot(c)) {
            continue;
         }
         std::string parent = c.family == Family::Managed ? "GInitiallyUnownedClass" : "GObjectClass";
         o << "typedef struct _" << c.name << "Class {\n   " << parent << " parent_class;\n";
         if (c.family == Family::Managed) {
            o << "   void (*object_leave)(" << c.name << " *self);\n";
         }
         o << "   void (*property_updated)(" << c.name
           << " *self, GParamSpec *pspec, gboolean added, const GValue *element);\n} " << c.name
           << "Class;\n\n";
      }
      for (const Class *c : ParentsFirst(false)) {
         std::string parent = !Schema::IsRoot(*c) ? c->parent
                              : c->parent == "GObject" ? "GObject" : "GInitiallyUnowned";
         o << "struct _" << c->name << " {\n   " << parent << " parent_instance;\n";
         for (const Property &p : c->properties) {
            o << FieldDecl(p);
         }
         if (Schema::IsRoot(*c)) {
            o << RootExtras(*c);
         }
         o << "};\n\n";
      }
      o << "G_GNUC_END_IGNORE_DEPRECATIONS\nG_END_DECLS\n";
      return o.str();
   }

   /* The GType of a stub's argument or result kind (arrays excluded). */
   std::string
   ValueType(const Property &p) const
   {
      switch (p.kind) {
      case Kind::Boolean: return "G_TYPE_BOOLEAN";
      case Kind::Float: return "G_TYPE_FLOAT";
      case Kind::Time: return "soap_time_get_type()";
      default: return ElementType(p);
      }
   }

   /* Whether an argument of this kind is passed as a pointer to a constant when optional. */
   static bool
   ScalarArg(const Property &p)
   {
      if (p.array) {
         return false;
      }
      switch (p.kind) {
      case Kind::Boolean:
      case Kind::Int:
      case Kind::Short:
      case Kind::Long:
      case Kind::Byte:
      case Kind::Float:
      case Kind::Enum: return true;
      default: return false;
      }
   }

   std::string
   ArgDecl(const Property &a) const
   {
      std::string n = FieldName(a.name);
      if (a.array) {
         return "GValueArray *" + n;
      }
      std::string type;
      switch (a.kind) {
      case Kind::String: return "const gchar *" + n;
      case Kind::Boolean: type = "gboolean"; break;
      case Kind::Int: type = "gint32"; break;
      case Kind::Short: type = "gint16"; break;
      case Kind::Long: type = "gint64"; break;
      case Kind::Byte: type = "gint8"; break;
      case Kind::Float: type = "gfloat"; break;
      case Kind::Enum: type = "gint"; break;
      case Kind::Time: return "const GTimeVal *" + n;
      case Kind::Any: return "const GValue *" + n;
      default: return a.type + " *" + n;
      }
      return a.optional ? "const " + type + " *" + n : type + " " + n;
   }

   std::string
   ArgSet(const Property &a) const
   {
      std::string n = FieldName(a.name);
      std::string v = "&v_" + n;
      std::string x = ScalarArg(a) && a.optional ? "*" + n : n;
      if (a.array) {
         return "g_value_set_boxed(" + v + ", " + n + ")";
      }
      switch (a.kind) {
      case Kind::String: return "g_value_set_string(" + v + ", " + n + ")";
      case Kind::Boolean: return "g_value_set_boolean(" + v + ", " + x + ")";
      case Kind::Int:
      case Kind::Short: return "g_value_set_int(" + v + ", " + x + ")";
      case Kind::Long: return "g_value_set_int64(" + v + ", " + x + ")";
      case Kind::Byte: return "g_value_set_schar(" + v + ", " + x + ")";
      case Kind::Float: return "g_value_set_float(" + v + ", " + x + ")";
      case Kind::Enum: return "g_value_set_enum(" + v + ", " + x + ")";
      case Kind::Time:
      case Kind::Any: return "g_value_set_boxed(" + v + ", " + n + ")";
      default: return "g_value_set_object(" + v + ", " + n + ")";
      }
   }

   std::string
   StubSignature(const Stub &stub) const
   {
      std::string sig = "void\n" + stub.function + "(" + stub.klass + " *self";
      for (const Property &a : stub.args) {
         sig += ", " + ArgDecl(a);
      }
      return sig + ", SoapCall *call)";
   }

   /*
    * A stub: the values first (an optional argument given as NULL stays
    * uninitialised and is left out), the result type when a call is
    * given, one invoke with every pair in order, the values unset.
    */
   std::string
   StubCode(const Stub &stub) const
   {
      std::ostringstream o;
      o << "/* \"" << stub.operation << "\" on " << stub.klass << " */\n"
        << StubSignature(stub) << "\n{\n"
        << "   g_assert(self != NULL && G_TYPE_CHECK_INSTANCE_TYPE(self, soap_proxy_get_type()));\n";
      for (const Property &a : stub.args) {
         o << "   GValue v_" << FieldName(a.name) << " = G_VALUE_INIT;\n";
      }
      for (const Property &a : stub.args) {
         std::string n = FieldName(a.name);
         std::string type = a.array ? "g_value_array_get_type()" : (a.kind == Kind::Any ? "G_TYPE_VALUE" : ValueType(a));
         bool pointer = !(ScalarArg(a) && !a.optional);
         std::string indent = "   ";
         if (a.optional && pointer) {
            o << "   if (" << n << " != NULL) {\n";
            indent = "      ";
         }
         o << indent << "g_value_init(&v_" << n << ", " << type << ");\n"
           << indent << ArgSet(a) << ";\n";
         if (a.optional && pointer) {
            o << "   }\n";
         }
      }
      o << "   if (call != NULL) {\n      soap_call_set_result_type(call, ";
      if (stub.hasResult) {
         o << ValueType(stub.result) << ", " << (stub.result.array ? "TRUE" : "FALSE");
      } else {
         o << "G_TYPE_NONE, FALSE";
      }
      o << ");\n   }\n"
        << "   SoapConnection_Invoke((SoapConnection *)((SoapProxy *)self)->connection, (GObject *)self, "
        << Quote(stub.operation) << ", call";
      for (const Property &a : stub.args) {
         o << ", " << Quote(a.name) << ", &v_" << FieldName(a.name);
      }
      o << ", NULL);\n";
      for (const Property &a : stub.args) {
         std::string n = FieldName(a.name);
         o << "   if (G_IS_VALUE(&v_" << n << ")) {\n";
         if (a.secret) {
            o << "      soap_binding_wipe_text(&v_" << n << ");\n";
         }
         o << "      g_value_unset(&v_" << n << ");\n   }\n";
      }
      o << "}\n\n";
      return o.str();
   }

   /* The text of a version as C: the base namespace is the runtime's. */
   std::string
   VersionText(const std::string &name) const
   {
      return name == kBaseVersion ? "soap_binding_base_namespace()" : Quote(s_.FindVersion(name)->text);
   }

   /* A registry function: its records entered in order. */
   std::string
   RegistryCode(const Registry &r) const
   {
      std::ostringstream o;
      o << "void\n" << r.function << "(GHashTable *table)\n{\n";
      for (const RegistryEntry &e : r.entries) {
         std::string key = e.keyIsText ? Quote(e.key) : VersionText(e.key);
         o << "   {\n";
         if (!e.names.empty()) {
            o << "      const char *names[] = {";
            for (size_t i = 0; i < e.names.size(); i++) {
               o << (i ? ", " : "") << VersionText(e.names[i]);
            }
            o << "};\n";
         }
         o << "      soap_binding_enter_module(table, " << key << ", " << Quote(e.module) << ", "
           << e.flags << ", " << (e.names.empty() ? "NULL, 0" : "names, G_N_ELEMENTS(names)")
           << ");\n   }\n";
      }
      o << "}\n\n";
      return o.str();
   }

   std::string
   PublicHeader(const std::vector<std::string> &externHeaders) const
   {
      std::ostringstream o;
      o << "/*\n * Generated by soapBindingGen; do not edit. The web-service binding's\n"
           " * types: one get_type per class and enumeration (each registers its type\n"
           " * on first use, from any thread) and one registration function per\n"
           " * module, which enters the module's types into a schema-name table; the\n"
           " * service method stubs, which send their operation through the runtime.\n */\n"
           "#pragma once\n\n#include <glib-object.h>\n";
      for (const std::string &h : externHeaders) {
         o << "#include \"" << h << "\"\n";
      }
      o << "\nG_BEGIN_DECLS\n\ntypedef struct _SoapCall SoapCall;\n\n#ifndef SOAP_BINDING_API\n"
           "#define SOAP_BINDING_API __attribute__((visibility(\"default\")))\n#endif\n\n"
           "/* The param-spec flag of an optional property: written only once set. */\n"
           "#ifndef SOAP_PARAM_OPTIONAL\n#define SOAP_PARAM_OPTIONAL (1 << G_PARAM_USER_SHIFT)\n"
           "#endif\n\n";
      o << "/* version tags: the quark of each tag's text */\n";
      for (const Version &v : s_.versions) {
         if (!v.external) {
            o << "SOAP_BINDING_API GQuark " << VersionGetter(v.text) << "(void);\n";
         }
      }
      o << "\n/* module-registry functions */\n";
      for (const Registry &r : s_.registries) {
         if (!r.external) {
            o << "SOAP_BINDING_API void " << r.function << "(GHashTable *table);\n";
         }
      }
      o << "\n";
      for (const Module &m : s_.modules) {
         if (m.external) {
            continue;
         }
         o << "/* module " << m.name << " */\nSOAP_BINDING_API void " << m.registerFn
           << "(GHashTable *table);\n";
         for (const Class &c : s_.classes) {
            if (c.module == m.name && !c.external) {
               o << "SOAP_BINDING_API GType " << GetTypeFunction(c.name) << "(void);\n";
            }
         }
         for (const Enum &e : s_.enums) {
            if (e.module == m.name && !e.external) {
               o << "SOAP_BINDING_API GType " << GetTypeFunction(e.name) << "(void);\n";
            }
         }
         /* Every class a stub's signature names is declared once, before the first stub naming it. */
         std::set<std::string> declared;
         o << "G_GNUC_BEGIN_IGNORE_DEPRECATIONS\n";
         for (const Stub &stub : s_.stubs) {
            if (stub.module == m.name && !stub.external) {
               std::vector<std::string> named = {stub.klass};
               for (const Property &a : stub.args) {
                  if (!a.array && (a.kind == Kind::Object || a.kind == Kind::Link || a.kind == Kind::Reference)) {
                     named.push_back(a.type);
                  }
               }
               for (const std::string &c : named) {
                  if (declared.insert(c).second) {
                     o << "typedef struct _" << c << " " << c << ";\n";
                  }
               }
               std::string sig = StubSignature(stub);
               o << "SOAP_BINDING_API " << sig.replace(sig.find('\n'), 1, " ") << ";\n";
            }
         }
         o << "G_GNUC_END_IGNORE_DEPRECATIONS\n";
         o << "\n";
      }
      o << "G_END_DECLS\n";
      return o.str();
   }

   std::string
   RegisterFile(const std::string &internalHeader) const
   {
      std::ostringstream o;
      o << "/*\n * Generated by soapBindingGen; do not edit. The modules' registration\n"
           " * functions: each enters its classes, then its enumerations, in schema order;\n"
           " * then the service method stubs.\n */\n"
        << "#include \"soapclient/binding/soapBindingSupport.h\"\n"
        << "#include \"" << internalHeader << "\"\n\n";
      for (const Module &m : s_.modules) {
         if (m.external) {
            continue;
         }
         o << "void\n" << m.registerFn << "(GHashTable *table)\n{\n";
         for (const Class &c : s_.classes) {
            if (c.module == m.name && !c.external) {
               o << "   soap_binding_enter(table, " << GetTypeFunction(c.name) << "());\n";
            }
         }
         for (const Enum &e : s_.enums) {
            if (e.module == m.name && !e.external) {
               o << "   soap_binding_enter(table, " << GetTypeFunction(e.name) << "());\n";
            }
         }
         o << "}\n\n";
      }
      for (const Version &v : s_.versions) {
         if (!v.external) {
            o << "GQuark\n" << VersionGetter(v.text) << "(void)\n{\n   return g_quark_from_static_string("
              << Quote(v.text) << ");\n}\n\n";
         }
      }
      for (const Registry &r : s_.registries) {
         if (!r.external) {
            o << RegistryCode(r);
         }
      }
      /* Array and time arguments name GLib's deprecated value-array and time types. */
      o << "G_GNUC_BEGIN_IGNORE_DEPRECATIONS\n\n";
      for (const Stub &stub : s_.stubs) {
         if (!stub.external) {
            o << StubCode(stub);
         }
      }
      o << "G_GNUC_END_IGNORE_DEPRECATIONS\n";
      return o.str();
   }

   /* The XML Schema type of a property or argument's kind (one item of an array). */
   std::string
   XsdType(const Property &p) const
   {
      switch (p.kind) {
      case Kind::String: return "xsd:string";
      case Kind::Boolean: return "xsd:boolean";
      case Kind::Int: return "xsd:int";
      case Kind::Short: return "xsd:short";
      case Kind::Long: return "xsd:long";
      case Kind::Byte: return "xsd:byte";
      case Kind::Float: return "xsd:float";
      case Kind::Time: return "xsd:dateTime";
      case Kind::Any: return "xsd:anyType";
      case Kind::Reference: return "tns:ManagedObjectReference";
      case Kind::Enum: return "tns:" + s_.FindEnum(p.type)->wire;
      default: return "tns:" + s_.FindClass(p.type)->wire;
      }
   }

   std::string
   XsdElement(const Property &p, const std::string &indent) const
   {
      return indent + "<xsd:element name=\"" + p.name + "\" type=\"" + XsdType(p) + "\"" +
             (p.optional || p.array ? " minOccurs=\"0\"" : "") +
             (p.array ? " maxOccurs=\"unbounded\"" : "") + "/>\n";
   }

   /*
    * An XML Schema of the requests the binding writes in namespace ns: a
    * complex type per class (an extension of its parent's), a simple type
    * per enumeration, and one element per stub operation (the target,
    * then the arguments). For tests that let a validator judge requests.
    */
   std::string
   XsdFile(const std::string &ns) const
   {
      std::ostringstream o;
      o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<!-- Generated by soapBindingGen; do not edit. -->\n"
        << "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:tns=\"" << ns
        << "\" targetNamespace=\"" << ns << "\" elementFormDefault=\"qualified\">\n"
        << "  <xsd:complexType name=\"ManagedObjectReference\">\n    <xsd:simpleContent>\n"
        << "      <xsd:extension base=\"xsd:string\">\n"
        << "        <xsd:attribute name=\"type\" type=\"xsd:string\" use=\"required\"/>\n"
        << "      </xsd:extension>\n    </xsd:simpleContent>\n  </xsd:complexType>\n";
      for (const Class &c : s_.classes) {
         o << "  <xsd:complexType name=\"" << c.wire << "\">\n";
         std::string indent = "    ";
         if (!Schema::IsRoot(c)) {
            o << "    <xsd:complexContent>\n      <xsd:extension base=\"tns:"
              << s_.FindClass(c.parent)->wire << "\">\n";
            indent = "        ";
         }
         o << indent << "<xsd:sequence>\n";
         for (const Property &p : c.properties) {
            o << XsdElement(p, indent + "  ");
         }
         o << indent << "</xsd:sequence>\n";
         if (!Schema::IsRoot(c)) {
            o << "      </xsd:extension>\n    </xsd:complexContent>\n";
         }
         o << "  </xsd:complexType>\n";
      }
      for (const Enum &e : s_.enums) {
         o << "  <xsd:simpleType name=\"" << e.wire << "\">\n    <xsd:restriction base=\"xsd:string\">\n";
         for (const EnumValue &v : e.values) {
            o << "      <xsd:enumeration value=\"" << v.nick << "\"/>\n";
         }
         o << "    </xsd:restriction>\n  </xsd:simpleType>\n";
      }
      std::set<std::string> operations;
      for (const Stub &stub : s_.stubs) {
         if (!operations.insert(stub.operation).second) {
            continue; /* one declaration per element name: the first stub's */
         }
         o << "  <xsd:element name=\"" << stub.operation << "\">\n    <xsd:complexType>\n"
           << "      <xsd:sequence>\n"
           << "        <xsd:element name=\"_this\" type=\"tns:ManagedObjectReference\"/>\n";
         for (const Property &a : stub.args) {
            o << XsdElement(a, "        ");
         }
         o << "      </xsd:sequence>\n    </xsd:complexType>\n  </xsd:element>\n";
      }
      o << "</xsd:schema>\n";
      return o.str();
   }

   std::vector<std::string>
   Chunks(const std::string &internalHeader, int count) const
   {
      std::vector<std::string> bodies;
      for (const Class &c : s_.classes) {
         if (!c.external) {
            bodies.push_back(ClassCode(c));
         }
      }
      for (const Enum &e : s_.enums) {
         if (!e.external) {
            bodies.push_back(EnumCode(e));
         }
      }
      std::vector<std::string> files;
      size_t per = (bodies.size() + count - 1) / count;
      for (int k = 0; k < count; k++) {
         std::ostringstream o;
         o << "/*\n * Generated by soapBindingGen; do not edit. Classes and enumerations\n"
              " * of the binding, part "
           << k + 1 << " of " << count << ".\n */\n"
           << "#include \"soapclient/binding/soapBindingSupport.h\"\n"
           << "#include \"" << internalHeader << "\"\n\nG_GNUC_BEGIN_IGNORE_DEPRECATIONS\n\n";
         for (size_t i = k * per; i < bodies.size() && i < (k + 1) * per; i++) {
            o << bodies[i];
         }
         o << "G_GNUC_END_IGNORE_DEPRECATIONS\n";
         files.push_back(o.str());
      }
      return files;
   }

private:
   const Schema &s_;
};

/* Writes text to path unless the file already holds exactly that text. */
void
WriteIfChanged(const std::string &path, const std::string &text)
{
   std::ifstream in(path, std::ios::binary);
   if (in) {
      std::stringstream old;
      old << in.rdbuf();
      if (old.str() == text) {
         return;
      }
   }
   in.close();
   std::string temp = path + ".tmp";
   std::ofstream out(temp, std::ios::binary | std::ios::trunc);
   out << text;
   out.close();
   if (!out || rename(temp.c_str(), path.c_str()) != 0) {
      Die(path + ": cannot write");
   }
}

std::string
Shown(const std::string &root, const std::string &path)
{
   return !root.empty() && path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
}

} // namespace

int
main(int argc, char **argv)
{
   std::string root, outDir, header, internal, stem, xsd, xsdNamespace;
   int chunks = 0;
   std::vector<std::string> externs, externHeaders, inputs;
   for (int i = 1; i < argc; i++) {
      std::string arg = argv[i];
      auto value = [&]() -> std::string {
         if (i + 1 >= argc) {
            Die("soapBindingGen: " + arg + " needs a value");
         }
         return argv[++i];
      };
      if (arg == "--root") {
         root = value();
      } else if (arg == "--out-dir") {
         outDir = value();
      } else if (arg == "--header") {
         header = value();
      } else if (arg == "--internal") {
         internal = value();
      } else if (arg == "--stem") {
         stem = value();
      } else if (arg == "--chunks") {
         chunks = atoi(value().c_str());
      } else if (arg == "--extern") {
         externs.push_back(value());
      } else if (arg == "--xsd") {
         xsd = value();
      } else if (arg == "--xsd-namespace") {
         xsdNamespace = value();
      } else if (arg == "--extern-header") {
         externHeaders.push_back(value());
      } else {
         inputs.push_back(arg);
      }
   }
   bool xsdOnly = !xsd.empty() && outDir.empty();
   if (xsdOnly && (xsdNamespace.empty() || inputs.size() != 1)) {
      Die("usage: soapBindingGen --xsd FILE --xsd-namespace NS [--extern FILE]... FILE");
   }
   if (!xsdOnly && (outDir.empty() || header.empty() || internal.empty() || stem.empty() || chunks < 1 ||
       inputs.size() != 1)) {
      Die("usage: soapBindingGen --out-dir DIR --header NAME --internal NAME --stem STEM "
          "--chunks N [--root DIR] [--extern FILE [--extern-header NAME]]... FILE");
   }
   if (!root.empty() && root.back() != '/') {
      root += '/';
   }
   Schema schema;
   std::string error;
   for (const std::string &file : externs) {
      if (!ReadFile(file, Shown(root, file), true, &schema, &error)) {
         Die(error);
      }
   }
   if (!ReadFile(inputs[0], Shown(root, inputs[0]), false, &schema, &error) ||
       !Check(schema, &error)) {
      Die(error);
   }

   Generator gen(schema);
   if (!xsd.empty()) {
      WriteIfChanged(xsd, gen.XsdFile(xsdNamespace.empty() ? "urn:" : xsdNamespace));
      if (xsdOnly) {
         return 0;
      }
   }
   WriteIfChanged(outDir + "/" + header, gen.PublicHeader(externHeaders));
   std::vector<std::string> internalExterns;
   for (const std::string &h : externHeaders) {
      size_t dot = h.rfind('.');
      internalExterns.push_back(h.substr(0, dot) + "Int" + h.substr(dot));
   }
   WriteIfChanged(outDir + "/" + internal, gen.InternalHeader(header, internalExterns));
   std::vector<std::string> files = gen.Chunks(internal, chunks);
   for (size_t k = 0; k < files.size(); k++) {
      WriteIfChanged(outDir + "/" + stem + "_" + std::to_string(k + 1) + ".c", files[k]);
   }
   WriteIfChanged(outDir + "/" + stem + "_register.c", gen.RegisterFile(internal));
   return 0;
}
