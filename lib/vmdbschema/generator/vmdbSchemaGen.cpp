/*
 * vmdbSchemaGen.cpp --
 *
 *    The schema generator: a build-time host program that turns VMDB
 *    schema description files (*.decl) into C++ step tables that
 *    VmdbSchemaDecl_Run (vmdb/vmdbSchema.h) executes. It links nothing of
 *    the project and knows nothing of VMDB beyond the step kinds.
 *
 *    vmdbSchemaGen --root DIR --out-dir DIR --header NAME [--registry FILE]
 *                  [--registry-header NAME] FILE...
 *
 *    writes, for each FILE, OUT-DIR/<file name>.cpp with one function per
 *    "@function" or "@root" of the file; OUT-DIR/NAME declaring every
 *    function of the files (and every function they call that no file
 *    defines, which C++ code then provides); and with --registry a table
 *    from function names to functions (VmdbSchema_FindDeclaration).
 *
 * The description format
 *
 *    One statement per line; "//" starts a comment (outside quotes);
 *    texts are in double quotes with \" and \\ as escapes. Indentation is
 *    spaces only. A file is a list of functions:
 *
 *       @source "lib/vmdbschema/vmSchema"   name the log lines give; by
 *                                           default the file's path below
 *                                           --root without its suffix
 *       @function VmdbSchema_DeclareX       a declaring function
 *                                           VmdbError X(VmdbSchemaDecl *),
 *                                           declaring at the run's base path
 *       @root VmdbDbDeclSchema              a root caller VmdbError X(VmdbDb *):
 *                                           a run at "/" with flags 1, its
 *                                           final depth check logged with the
 *                                           line of "@root"
 *
 *    The body of a function follows its head line. A node line is a name
 *    and a kind:
 *
 *       NAME none | string | integer | boolean | child | binary [= "DEFAULT"]
 *       NAME one-of "V1" "V2" ... [= "DEFAULT"]
 *       NAME reference "TARGET"             ("../req/#" or "/vm/#")
 *       NAME link "SOURCE" [flags N]        copy of the schema at SOURCE
 *                                           (relative to the new node), then
 *                                           flags N on every node of the copy
 *
 *    (child is a child selector: its value names one of its children;
 *    binary holds Base64 text.) Lines indented deeper than a node line
 *    declare inside that node: the node is entered before them and left
 *    at the first line indented back out. Every node is declared with the
 *    flags of its level, which a level inherits from its parent; the
 *    other statements are:
 *
 *       @flags N                 the flags of this level from here on; they
 *                                stay in force after the function returns,
 *                                for the caller's later nodes at this level
 *       @override N ... @restore N for the statements between (same
 *                                indentation), then the flags kept before
 *       @call FUNCTION           runs another declaring function here
 *       @path "REL"              moves the base path ("req/#", "../..")
 *                                without entering; moves at one level
 *                                return to where they started
 *       @nodeflags "REL" N       flags N on a node declared before (a
 *                                path below this level, as "req/#/val/x")
 *                                and on every node below it
 *       @secret "REL"            a node declared before (as for
 *                                @nodeflags) and every node below it hold
 *                                a secret: they lose the read bit (1) and
 *                                keep the rest of their flags
 *
 *    Every step is logged with the line it comes from; a node's enter and
 *    leave steps carry the node's line.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Token {
   std::string text;
   bool quoted = false;
};

/* One step of a generated table. */
struct Step {
   std::string op;        /* VMDB_STEP_ suffix */
   int line = 0;
   std::string name;
   bool hasName = false;
   std::string type;      /* VMDB_TYPE_ name */
   std::vector<std::string> oneOf;
   std::string text;
   bool hasText = false;
   unsigned long flags = 0;
   bool hasFlags = false;
   bool setFlags = false;
   std::string call;
};

struct Function {
   std::string name;
   bool root = false;
   int line = 0;
   std::vector<Step> steps;
};

struct File {
   std::string path;      /* as given */
   std::string source;    /* the name log lines give */
   std::string outName;
   std::vector<Function> functions;
};

[[noreturn]] void
Fail(const std::string &where, int line, const std::string &message)
{
   if (line > 0) {
      fprintf(stderr, "%s:%d: %s\n", where.c_str(), line, message.c_str());
   } else {
      fprintf(stderr, "%s: %s\n", where.c_str(), message.c_str());
   }
   exit(1);
}

/* Splits a line (comment removed) into tokens; errors name file and line. */
std::vector<Token>
Tokenize(const std::string &file, int lineNo, const std::string &line)
{
   std::vector<Token> tokens;
   size_t i = 0;
   while (i < line.size()) {
      char c = line[i];
      if (c == ' ') {
         i++;
      } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
         break;
      } else if (c == '"') {
         Token t;
         t.quoted = true;
         i++;
         for (;;) {
            if (i >= line.size()) {
               Fail(file, lineNo, "unterminated text");
            }
            if (line[i] == '"') {
               i++;
               break;
            }
            if (line[i] == '\\') {
               if (i + 1 >= line.size() || (line[i + 1] != '"' && line[i + 1] != '\\')) {
                  Fail(file, lineNo, "only \\\" and \\\\ are escapes");
               }
               i++;
            }
            t.text += line[i++];
         }
         if (i < line.size() && line[i] != ' ') {
            Fail(file, lineNo, "a text must be followed by a space");
         }
         tokens.push_back(t);
      } else {
         Token t;
         while (i < line.size() && line[i] != ' ' && line[i] != '"') {
            t.text += line[i++];
         }
         tokens.push_back(t);
      }
   }
   return tokens;
}

unsigned long
ParseFlags(const std::string &file, int lineNo, const Token &t)
{
   if (t.quoted || t.text.empty() || t.text.find_first_not_of("0123456789") != std::string::npos) {
      Fail(file, lineNo, "flags must be a decimal number");
   }
   errno = 0;
   unsigned long v = strtoul(t.text.c_str(), nullptr, 10);
   if (errno != 0 || v > 0xFFFFFFFFul) {
      Fail(file, lineNo, "flags do not fit 32 bits");
   }
   return v;
}

const std::map<std::string, std::string> &
TypeWords()
{
   static const std::map<std::string, std::string> words = {
      {"none", "VMDB_TYPE_DIRECTORY"}, {"string", "VMDB_TYPE_STRING"},
      {"integer", "VMDB_TYPE_INTEGER"}, {"boolean", "VMDB_TYPE_BOOLEAN"},
      {"child", "VMDB_TYPE_CHOICE"},   {"binary", "VMDB_TYPE_BINARY"},
   };
   return words;
}

/* One open level of a function body: the node it is inside and what must close with it. */
struct Level {
   int indent;
   int nodeLine;         /* 0 for the function's own level */
   int overrides = 0;
   int overrideLine = 0; /* the last open @override */
   int pathOffset = 0;   /* components the @path moves added */
   int pathLine = 0;     /* the last @path */
};

class Parser {
public:
   Parser(File *file) : file_(file) {}

   void Parse(const std::string &text)
   {
      std::istringstream in(text);
      std::string line;
      int lineNo = 0;
      while (std::getline(in, line)) {
         lineNo++;
         if (!line.empty() && line.back() == '\r') {
            line.pop_back();
         }
         if (line.find('\t') != std::string::npos) {
            Fail(file_->path, lineNo, "indent with spaces, not tabs");
         }
         std::vector<Token> tokens = Tokenize(file_->path, lineNo, line);
         if (tokens.empty()) {
            continue;
         }
         int indent = (int)line.find_first_not_of(' ');
         const Token &head = tokens[0];
         if (!head.quoted && (head.text == "@function" || head.text == "@root" ||
                              head.text == "@source")) {
            if (indent != 0) {
               Fail(file_->path, lineNo, head.text + " starts at the beginning of a line");
            }
            Finish();
            Head(lineNo, tokens);
            continue;
         }
         if (fn_ == nullptr) {
            Fail(file_->path, lineNo, "a statement outside any @function or @root");
         }
         Body(lineNo, indent, tokens);
      }
      Finish();
   }

private:
   void Head(int lineNo, const std::vector<Token> &tokens)
   {
      if (tokens.size() != 2) {
         Fail(file_->path, lineNo, tokens[0].text + " takes one argument");
      }
      if (tokens[0].text == "@source") {
         if (!file_->functions.empty() || !tokens[1].quoted) {
            Fail(file_->path, lineNo, "@source \"NAME\" comes before the first function");
         }
         file_->source = tokens[1].text;
         return;
      }
      const std::string &name = tokens[1].text;
      if (tokens[1].quoted || name.empty() ||
          name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
             std::string::npos ||
          (name[0] >= '0' && name[0] <= '9')) {
         Fail(file_->path, lineNo, "a function name is a C identifier");
      }
      file_->functions.push_back(Function{name, tokens[0].text == "@root", lineNo, {}});
      fn_ = &file_->functions.back();
      levels_.clear();
      lastNodeLine_ = 0;
   }

   void Emit(Step s) { fn_->steps.push_back(std::move(s)); }

   void Close()
   {
      const Level &l = levels_.back();
      if (l.overrides != 0) {
         Fail(file_->path, l.overrideLine, "an @override without its @restore at this level");
      }
      if (l.pathOffset != 0) {
         Fail(file_->path, l.pathLine, "the @path moves of this level do not return to its node");
      }
      if (l.nodeLine != 0) {
         Step s;
         s.op = "LEAVE";
         s.line = l.nodeLine;
         Emit(s);
      }
      levels_.pop_back();
   }

   /* Closes the current function's open levels. */
   void Finish()
   {
      if (fn_ == nullptr) {
         return;
      }
      while (!levels_.empty()) {
         Close();
      }
      fn_ = nullptr;
   }

   void Body(int lineNo, int indent, const std::vector<Token> &tokens)
   {
      if (levels_.empty()) {
         levels_.push_back(Level{indent, 0});
      } else if (indent > levels_.back().indent) {
         if (lastNodeLine_ == 0) {
            Fail(file_->path, lineNo, "indented deeper, but not below a node");
         }
         Step s;
         s.op = "ENTER";
         s.line = lastNodeLine_;
         Emit(s);
         levels_.push_back(Level{indent, lastNodeLine_});
      } else {
         while (indent < levels_.back().indent) {
            if (levels_.size() == 1) {
               Fail(file_->path, lineNo, "indented less than the function's first line");
            }
            Close();
         }
         if (indent != levels_.back().indent) {
            Fail(file_->path, lineNo, "the indentation matches no outer level");
         }
      }
      lastNodeLine_ = 0;

      const Token &head = tokens[0];
      if (!head.quoted && !head.text.empty() && head.text[0] == '@') {
         Statement(lineNo, tokens);
      } else {
         Node(lineNo, tokens);
         lastNodeLine_ = lineNo;
      }
   }

   void Statement(int lineNo, const std::vector<Token> &tokens)
   {
      const std::string &word = tokens[0].text;
      Level &level = levels_.back();
      Step s;
      s.line = lineNo;
      if (word == "@restore") {
         if (tokens.size() != 1) {
            Fail(file_->path, lineNo, "@restore takes no argument");
         }
         if (level.overrides == 0) {
            Fail(file_->path, lineNo, "@restore without an @override at this level");
         }
         level.overrides--;
         s.op = "RESTORE";
         Emit(s);
         return;
      }
      if (word == "@nodeflags") {
         if (tokens.size() != 3 || !tokens[1].quoted || tokens[1].text.empty() ||
             tokens[1].text[0] == '/') {
            Fail(file_->path, lineNo, "@nodeflags takes a relative path in quotes and flags");
         }
         s.op = "NODEFLAGS";
         s.name = tokens[1].text;
         s.hasName = true;
         s.flags = ParseFlags(file_->path, lineNo, tokens[2]);
         s.hasFlags = true;
         Emit(s);
         return;
      }
      if (word == "@secret") {
         if (tokens.size() != 2 || !tokens[1].quoted || tokens[1].text.empty() ||
             tokens[1].text[0] == '/') {
            Fail(file_->path, lineNo, "@secret takes a relative path in quotes");
         }
         s.op = "SECRET";
         s.name = tokens[1].text;
         s.hasName = true;
         Emit(s);
         return;
      }
      if (tokens.size() != 2) {
         Fail(file_->path, lineNo, word + " takes one argument");
      }
      if (word == "@flags" || word == "@override") {
         s.op = word == "@flags" ? "FLAGS" : "OVERRIDE";
         s.flags = ParseFlags(file_->path, lineNo, tokens[1]);
         s.hasFlags = true;
         if (word == "@override") {
            level.overrideLine = lineNo;
            if (++level.overrides > 16) {
               Fail(file_->path, lineNo, "more than 16 overrides open at once");
            }
         }
      } else if (word == "@call") {
         s.op = "CALL";
         s.call = tokens[1].text;
         if (tokens[1].quoted || s.call.empty()) {
            Fail(file_->path, lineNo, "@call names a function");
         }
         called_.insert(s.call);
      } else if (word == "@path") {
         if (!tokens[1].quoted || tokens[1].text.empty() || tokens[1].text[0] == '/') {
            Fail(file_->path, lineNo, "@path takes a relative path in quotes");
         }
         s.op = "PATH";
         s.text = tokens[1].text;
         s.hasText = true;
         level.pathLine = lineNo;
         std::istringstream parts(s.text);
         std::string part;
         while (std::getline(parts, part, '/')) {
            if (part == "..") {
               level.pathOffset--;
            } else if (!part.empty()) {
               level.pathOffset++;
            }
         }
      } else {
         Fail(file_->path, lineNo, "unknown statement " + word);
      }
      Emit(s);
   }

   void Node(int lineNo, const std::vector<Token> &tokens)
   {
      if (tokens.size() < 2 || tokens[1].quoted) {
         Fail(file_->path, lineNo, "a node line is a name and a kind");
      }
      Step s;
      s.line = lineNo;
      s.name = tokens[0].text;
      s.hasName = true;
      if (s.name.empty() || s.name.find(' ') != std::string::npos) {
         Fail(file_->path, lineNo, "a node needs a name");
      }
      const std::string &kind = tokens[1].text;
      size_t i = 2;
      auto takeDefault = [&]() {
         if (i < tokens.size()) {
            if (tokens[i].quoted || tokens[i].text != "=" || i + 2 != tokens.size() ||
                !tokens[i + 1].quoted) {
               Fail(file_->path, lineNo, "a default is written = \"TEXT\" at the end of the line");
            }
            s.text = tokens[i + 1].text;
            s.hasText = true;
            i = tokens.size();
         }
      };
      auto types = TypeWords().find(kind);
      if (types != TypeWords().end()) {
         s.op = "NODE";
         s.type = types->second;
         takeDefault();
      } else if (kind == "one-of") {
         s.op = "NODE";
         s.type = "VMDB_TYPE_ENUM";
         while (i < tokens.size() && tokens[i].quoted) {
            s.oneOf.push_back(tokens[i++].text);
         }
         if (s.oneOf.empty() || s.oneOf.size() > 255) {
            Fail(file_->path, lineNo, "a one-of node lists 1 to 255 values");
         }
         takeDefault();
      } else if (kind == "reference") {
         if (tokens.size() != 3 || !tokens[2].quoted) {
            Fail(file_->path, lineNo, "a reference names its target: NAME reference \"TARGET\"");
         }
         s.op = "REF";
         s.text = tokens[2].text;
         s.hasText = true;
         i = 3;
      } else if (kind == "link") {
         if (tokens.size() < 3 || !tokens[2].quoted) {
            Fail(file_->path, lineNo, "a link names its source: NAME link \"SOURCE\" [flags N]");
         }
         s.op = "LINK";
         s.text = tokens[2].text;
         s.hasText = true;
         i = 3;
         if (i < tokens.size()) {
            if (tokens.size() != 5 || tokens[3].quoted || tokens[3].text != "flags") {
               Fail(file_->path, lineNo, "a link ends with flags N or nothing");
            }
            s.flags = ParseFlags(file_->path, lineNo, tokens[4]);
            s.hasFlags = true;
            s.setFlags = true;
            i = tokens.size();
         }
      } else {
         Fail(file_->path, lineNo, "unknown kind " + kind);
      }
      if (i != tokens.size()) {
         Fail(file_->path, lineNo, "unexpected text after the node");
      }
      Emit(s);
   }

public:
   std::set<std::string> called_;

private:
   File *file_;
   Function *fn_ = nullptr;
   std::vector<Level> levels_;
   int lastNodeLine_ = 0;
};

/* A C++ string literal of text. */
std::string
Literal(const std::string &text)
{
   std::string out = "\"";
   for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
         out += '\\';
         out += (char)c;
      } else if (c < 0x20 || c >= 0x7F) {
         char buf[8];
         snprintf(buf, sizeof buf, "\\%03o", c);
         out += buf;
      } else {
         out += (char)c;
      }
   }
   return out + "\"";
}

std::string
Prototype(const Function &f)
{
   return f.root ? "VmdbError " + f.name + "(VmdbDb *db)"
                 : "VmdbError " + f.name + "(VmdbSchemaDecl *d)";
}

std::string
GenerateFile(const File &file, const std::string &header)
{
   std::ostringstream out;
   out << "/*\n * Generated by vmdbSchemaGen from " << file.path
       << "; do not edit.\n * Log lines name " << file.source << " and the description's lines.\n */\n";
   out << "#include \"vmdb/vmdbSchema.h\"\n#include \"" << header << "\"\n\n";
   out << "namespace {\n\nconst char kSource[] = " << Literal(file.source) << ";\n\n";
   for (const Function &f : file.functions) {
      for (const Step &s : f.steps) {
         if (!s.oneOf.empty()) {
            out << "const char *const kOneOf_" << f.name << "_" << s.line << "[] = {";
            for (const std::string &v : s.oneOf) {
               out << Literal(v) << ", ";
            }
            out << "nullptr};\n";
         }
      }
      if (f.steps.empty()) {
         continue;
      }
      out << "\n/* " << f.name << " (line " << f.line << ") */\n";
      out << "const VmdbSchemaStep kSteps_" << f.name << "[] = {\n"
          << "   /* op, setFlags, line, name, type, oneOf, text, flags, call */\n";
      for (const Step &s : f.steps) {
         /* Every field, in the order of VmdbSchemaStep. */
         out << "   {VMDB_STEP_" << s.op << ", " << (s.setFlags ? 1 : 0) << ", " << s.line << ", "
             << (s.hasName ? Literal(s.name) : "nullptr") << ", "
             << (s.type.empty() ? "0" : s.type) << ", "
             << (s.oneOf.empty() ? "nullptr" : "kOneOf_" + f.name + "_" + std::to_string(s.line))
             << ", " << (s.hasText ? Literal(s.text) : "nullptr") << ", " << s.flags << "u, "
             << (s.call.empty() ? "nullptr" : s.call);
         out << "},\n";
      }
      out << "};\n";
   }
   out << "\n} // namespace\n";
   for (const Function &f : file.functions) {
      out << "\n" << Prototype(f) << "\n{\n";
      std::string run = f.steps.empty()
         ? std::string()
         : "VmdbSchemaDecl_Run(" + std::string(f.root ? "&d" : "d") + ", kSource, kSteps_" + f.name +
              ", sizeof kSteps_" + f.name + " / sizeof kSteps_" + f.name + "[0])";
      if (f.root) {
         out << "   VmdbSchemaDecl d;\n   VmdbSchemaDecl_Begin(&d, db, kSource, VMDB_PERM_READ);\n";
         if (!run.empty()) {
            out << "   " << run << ";\n";
         }
         out << "   return VmdbSchemaDecl_End(&d, kSource, " << f.line << ");\n";
      } else {
         out << "   return " << (run.empty() ? "d->status" : run) << ";\n";
      }
      out << "}\n";
   }
   return out.str();
}

void
WriteFile(const std::string &path, const std::string &text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
   out.close();
   if (!out) {
      Fail(path, 0, "cannot write");
   }
}

std::string
BaseName(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int
main(int argc, char **argv)
{
   std::string root;
   std::string outDir;
   std::string header;
   std::string registry;
   std::string registryHeader;
   std::vector<std::string> inputs;
   for (int i = 1; i < argc; i++) {
      std::string arg = argv[i];
      auto value = [&](std::string *into) {
         if (i + 1 >= argc) {
            Fail("vmdbSchemaGen", 0, arg + " needs a value");
         }
         *into = argv[++i];
      };
      if (arg == "--root") {
         value(&root);
      } else if (arg == "--out-dir") {
         value(&outDir);
      } else if (arg == "--header") {
         value(&header);
      } else if (arg == "--registry") {
         value(&registry);
      } else if (arg == "--registry-header") {
         value(&registryHeader);
      } else {
         inputs.push_back(arg);
      }
   }
   if (outDir.empty() || header.empty() || inputs.empty()) {
      Fail("vmdbSchemaGen", 0,
           "usage: vmdbSchemaGen --root DIR --out-dir DIR --header NAME [--registry FILE "
           "--registry-header NAME] FILE...");
   }
   if (!root.empty() && root.back() != '/') {
      root += '/';
   }

   std::vector<File> files;
   std::set<std::string> called;
   std::map<std::string, std::string> defined;   /* name -> where */
   std::set<std::string> outNames;
   for (const std::string &input : inputs) {
      std::ifstream in(input, std::ios::binary);
      if (!in) {
         Fail(input, 0, "cannot read");
      }
      std::stringstream text;
      text << in.rdbuf();
      File file;
      file.path = input.compare(0, root.size(), root) == 0 ? input.substr(root.size()) : input;
      std::string stem = file.path;
      size_t dot = stem.rfind('.');
      if (dot != std::string::npos && dot > stem.rfind('/') + 1) {
         stem.erase(dot);
      }
      file.source = stem;
      file.outName = BaseName(file.path) + ".cpp";
      if (!outNames.insert(file.outName).second) {
         Fail(input, 0, "two description files of this name");
      }
      Parser parser(&file);
      parser.Parse(text.str());
      called.insert(parser.called_.begin(), parser.called_.end());
      for (const Function &f : file.functions) {
         std::string where = file.path + ":" + std::to_string(f.line);
         if (!defined.emplace(f.name, where).second) {
            Fail(file.path, f.line, f.name + " is defined before at " + defined[f.name]);
         }
      }
      files.push_back(std::move(file));
   }
   for (const File &file : files) {
      for (const Function &f : file.functions) {
         for (const Step &s : f.steps) {
            if (!s.call.empty()) {
               for (const File &other : files) {
                  for (const Function &g : other.functions) {
                     if (g.name == s.call && g.root) {
                        Fail(file.path, s.line, s.call + " is a root caller and cannot be called");
                     }
                  }
               }
            }
         }
      }
   }

   std::ostringstream h;
   h << "/*\n * Generated by vmdbSchemaGen; do not edit. The declaring functions of\n"
        " * the schema description files, and the functions they call.\n */\n"
        "#pragma once\n\n#include \"vmdb/vmdbSchema.h\"\n\n";
   for (const File &file : files) {
      h << "/* " << file.path << " */\n";
      for (const Function &f : file.functions) {
         h << Prototype(f) << ";\n";
      }
   }
   bool externHead = false;
   for (const std::string &name : called) {
      if (defined.count(name) == 0) {
         if (!externHead) {
            h << "/* Called by the descriptions, written elsewhere. */\n";
            externHead = true;
         }
         h << "VmdbError " << name << "(VmdbSchemaDecl *d);\n";
      }
   }
   std::string headerPath = outDir + "/" + header;
   WriteFile(headerPath, h.str());

   for (const File &file : files) {
      WriteFile(outDir + "/" + file.outName, GenerateFile(file, header));
   }

   if (!registry.empty()) {
      std::ostringstream r;
      r << "/*\n * Generated by vmdbSchemaGen; do not edit. Finds the declaring functions\n"
           " * of the description files by name.\n */\n"
        << "#include <cstring>\n\n#include \"" << header << "\"\n";
      if (!registryHeader.empty()) {
         r << "#include \"" << registryHeader << "\"\n";
      }
      r << "\nnamespace {\n\nstruct Entry {\n   const char *name;\n   VmdbSchemaDeclFn fn;\n"
           "   VmdbError (*root)(VmdbDb *db);\n};\n\nconst Entry kEntries[] = {\n";
      for (const auto &entry : defined) {
         bool isRoot = false;
         for (const File &file : files) {
            for (const Function &f : file.functions) {
               if (f.name == entry.first) {
                  isRoot = f.root;
               }
            }
         }
         r << "   {" << Literal(entry.first) << ", " << (isRoot ? "nullptr, " : "") << entry.first
           << (isRoot ? "" : ", nullptr") << "},\n";
      }
      r << "};\n\nconst Entry *\nFind(const char *name)\n{\n"
           "   for (const Entry &e : kEntries) {\n"
           "      if (name != nullptr && strcmp(e.name, name) == 0) {\n         return &e;\n      }\n"
           "   }\n   return nullptr;\n}\n\n} // namespace\n\n"
           "VmdbSchemaDeclFn\nVmdbSchema_FindDeclaration(const char *name)\n{\n"
           "   const Entry *e = Find(name);\n   return e != nullptr ? e->fn : nullptr;\n}\n\n"
           "VmdbSchemaRootFn\nVmdbSchema_FindRootDeclaration(const char *name)\n{\n"
           "   const Entry *e = Find(name);\n   return e != nullptr ? e->root : nullptr;\n}\n";
      WriteFile(registry, r.str());
   }
   return 0;
}
