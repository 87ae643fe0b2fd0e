// Directory lookups over a server's answers: the server's side of a
// connection (a socket pair the client's session runs on) answers the
// client's one search with an entry whose attribute values come from the
// input, then the search's end. The input: a flag byte (bit 0: the
// naming-context search of the root entry, else the "url" attribute of
// an object; bit 1: the attribute copied into a buffer of the size the
// next byte gives, else allocated), the object's name (a length byte and
// its text), then the attributes: per attribute a length byte and its
// type's text, a count byte and per value a 16-bit length and its bytes.
// A value read must be the directory's value, byte for byte.
#include "vmldap/vmldap.h"
#include "vmldap/testHelpers/fakeDirectory.h"
#include "fuzzInput.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

namespace {

/* The first value the client looks for: the first of the wanted types that has one. */
const std::string *
Expected(const std::vector<FakeDirectoryAttribute> &attributes, const std::vector<std::string> &wanted)
{
   for (const std::string &w : wanted) {
      for (const FakeDirectoryAttribute &a : attributes) {
         if (strcasecmp(a.type.c_str(), w.c_str()) == 0) {
            if (!a.values.empty()) {
               return &a.values[0];
            }
            break;   /* the entry's attribute of that type has no value: the next type */
         }
      }
   }
   return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 16384) {
      return 0;
   }
   FuzzCursor in{data, size};
   uint8_t flags = in.Byte();
   size_t room = in.Byte();
   std::string object = in.Text(in.Byte());
   std::vector<FakeDirectoryAttribute> attributes;
   while (!in.Empty() && attributes.size() < 8) {
      FakeDirectoryAttribute a;
      a.type = in.Text(in.Byte());
      for (int n = in.Byte() % 5; n > 0; n--) {
         size_t length = in.Byte() | (size_t)in.Byte() << 8;
         a.values.push_back(in.Text(length));
      }
      attributes.push_back(a);
   }
   if (object.find('\0') != std::string::npos) {
      return 0;   /* the caller's name is a C string */
   }
   int server = -1;
   VMLdap *c = FakeDirectory_Connect(FakeDirectory_Answer(attributes), &server);
   if (c == nullptr) {
      abort();
   }
   const std::string *expected;
   std::string got;
   int rc;
   if ((flags & 1) != 0) {
      expected = Expected(attributes, {"defaultNamingContext", "namingContext"});
      char *context = nullptr;
      rc = VMLdap_GetNamingContext(c, &context);
      if (context != nullptr) {
         got = context;
      }
      free(context);
   } else {
      expected = Expected(attributes, {"url"});
      if ((flags & 2) != 0) {
         std::vector<char> out(room + 1, '\x7f');
         rc = VMLdap_GetAttribute(c, object.c_str(), out.data(), room, false);
         if (out[room] != '\x7f') {
            abort();   /* written past the buffer */
         }
         if (rc == LDAP_SUCCESS && expected != nullptr) {
            /* The buffer holds the value cut to fit (nothing at all without room). */
            std::string held = room > 0 ? std::string(out.data()) : "";
            if (held != expected->substr(0, room > 0 ? std::min<size_t>(room - 1, expected->size()) : 0)) {
               abort();
            }
            got = *expected;
         }
      } else {
         char *value = nullptr;
         rc = VMLdap_GetKey(c, object.c_str(), &value);
         if (value != nullptr) {
            got = value;
         }
         free(value);
      }
   }
   if (rc == LDAP_SUCCESS && (expected == nullptr || got != *expected)) {
      abort();   /* a value other than the directory's */
   }
   VMLdap_Close(c);
   close(server);
   return 0;
}
