/*
 * httpDisk.cpp --
 *
 *    The HTTP texts of streamed disks (see httpDisk.h): proxy choice,
 *    escaping, URL parsing, request building and reply reading.
 */
#include "disklib/httpDisk.h"

#include <strings.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config/preference.h"
#include "log/log.h"
#include "misc/msgfmt.h"
#include "misc/panic.h"
#include "misc/textUtil.h"

namespace {

// Also the scheme assumed for an address without "://".
constexpr const char *SCHEME_HTTP = "http";
constexpr const char *SCHEME_HTTPS = "https";

/* Bytes below 0x80 that are written as "%xx": all but the unreserved ones and "/". */
constexpr std::array<bool, 128> kEscaped = [] {
   // Covers codes 0 to 127 only, so a lookup must first rule out bytes from 0x80 up.
   std::array<bool, 128> t{};
   for (int c = 0; c < 128; c++) {
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
      t[c] = !keep;
   }
   return t;
}();

// Puts a message id in front of the text; HttpDisk_ErrorText strips it before handing the text
// out.
#define HTTPMSG(id, text) "@&!*@*@(msg.httpDisk." id ")" text
// Indexed by the HTTPDISK_* codes, so the order must follow that enum. A missing entry would still
// compile and leave a null pointer at the end.
const char *const kErrors[HTTPDISK_NUM_ERRORS] = {
   HTTPMSG("success", "Success"),
   HTTPMSG("badUrl", "The address of the disk is not a valid URL"),
   HTTPMSG("badScheme", "The address of the disk is neither an http nor an https URL"),
   HTTPMSG("badProxy", "The proxy setting is not a valid proxy address"),
   HTTPMSG("connect", "Cannot connect to the server of the disk"),
   HTTPMSG("send", "Cannot send the request to the server of the disk"),
   HTTPMSG("receive", "Cannot receive the reply of the server of the disk"),
   HTTPMSG("status", "The server of the disk refused the request"),
   HTTPMSG("noHeader", "The reply of the server of the disk lacks a required header"),
   HTTPMSG("badRange", "The server of the disk answered with other bytes than requested"),
   HTTPMSG("noMemory", "Not enough memory for the request"),
   HTTPMSG("cancelled", "The request was cancelled"),
};
const char *const kUnknownError = HTTPMSG("unknown", "Unknown error of the disk's HTTP access");

/* Headers whose values are numbers. */
const char *const kNumericHeaders[] = {"Content-Length"};

// Copies into malloc memory because callers release the strings with free(). A failed allocation
// panics here, so callers do not test the result.
char *
Dup(std::string_view s)
{
   char *p = static_cast<char *>(malloc(s.size() + 1));
   if (p == nullptr) {
      MEM_ALLOC_PANIC();
   }
   memcpy(p, s.data(), s.size());
   p[s.size()] = '\0';
   return p;
}

// Lets a caller pass NULL for an output it does not want; nothing is allocated then.
void
Give(char **out, std::string_view value)
{
   if (out != nullptr) {
      *out = Dup(value);
   }
}

/* The host's entry in a "no_proxy" list (comma- or space-separated suffixes, "*" for all). */
bool
HostBypassesProxy(const std::string &host, const char *noProxy)
{
   std::string_view list(noProxy);
   while (!list.empty()) {
      // Without a further separator end is npos: substr then takes the whole rest and the list
      // becomes empty, which ends the loop.
      size_t end = list.find_first_of(", ");
      std::string_view item = list.substr(0, end);
      list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
      // A leading dot is dropped, so ".lan" and "lan" mean the same.
      if (!item.empty() && item.front() == '.') {
         item.remove_prefix(1);
      }
      // Arises between the two separators of ", "; as a suffix, an empty item would match every
      // host.
      if (item.empty()) {
         continue;
      }
      if (item == "*") {
         return true;
      }
      // The suffix must start at a dot or be the whole host: "lan" matches "lan" and "a.lan" but
      // not "wlan". Equal lengths are tested before the index, which would otherwise fall below 0.
      if (host.size() >= item.size() &&
          strncasecmp(host.c_str() + host.size() - item.size(), item.data(), item.size()) == 0 &&
          (host.size() == item.size() || host[host.size() - item.size() - 1] == '.')) {
         return true;
      }
   }
   return false;
}

/*
 * The value of header name in the reply (its line starts with the name and a
 * colon, any case; leading blanks skipped, the line end dropped).
 */
bool
FindHeaderValue(const char *reply, size_t length, const char *name, std::string_view *value)
{
   // Bounded by length, so the reply needs no terminating NUL.
   std::string_view text(reply, length);
   size_t nameLen = strlen(name);
   size_t line = text.find("\r\n");   /* past the status line */
   while (line != std::string_view::npos) {
      line += 2;
      size_t end = text.find("\r\n", line);
      // A last line without a line end still counts as a header.
      std::string_view l = text.substr(line, end == std::string_view::npos ? end : end - line);
      // Stopping at the blank line keeps the search out of the body, where similar text could
      // occur.
      if (l.empty()) {
         return false;   /* the end of the headers */
      }
      // The length test comes first so that l[nameLen] is inside the line; the colon keeps a name
      // from matching a longer one that begins with it.
      if (l.size() > nameLen && l[nameLen] == ':' && strncasecmp(l.data(), name, nameLen) == 0) {
         l.remove_prefix(nameLen + 1);
         while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) {
            l.remove_prefix(1);
         }
         while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) {
            l.remove_suffix(1);
         }
         *value = l;
         // The view points into the caller's reply and is valid only as long as that buffer. With
         // repeated headers the first one wins.
         return true;
      }
      line = end;
   }
   return false;
}

}  // namespace

// The single setting wins over the host and port pair. The caller gets either a string to free or
// NULL, never an empty string.
void
HttpDisk_GetProxy(char **proxy)
{
   *proxy = nullptr;
   if (!Preference_GetBoolValue("diskLib.http.useProxy", false)) {
      return;
   }
   *proxy = Preference_GetStringValue("diskLib.http.proxy", nullptr);
   // An empty setting counts as unset, and the pair below is tried.
   if (*proxy != nullptr && **proxy == '\0') {
      free(*proxy);
      *proxy = nullptr;
   }
   if (*proxy != nullptr) {
      return;
   }
   char *host = Preference_GetStringValue("diskLib.http.proxyHost", nullptr);
   char *port = Preference_GetStringValue("diskLib.http.proxyPort", nullptr);
   // Half a pair is no proxy: both parts must be there and not empty.
   if (host != nullptr && port != nullptr && *host != '\0' && *port != '\0') {
      *proxy = Dup(std::string(host) + ":" + port);
   }
   free(host);
   free(port);
}

// Answers NULL when the setting is off, the URL does not parse, no_proxy covers the host or the
// variable is unset or empty. The value is copied unchecked; HttpDisk_ParseDiskUrl parses it.
void
HttpDisk_GetSystemProxy(const char *url, char **proxy)
{
   *proxy = nullptr;
   if (!Preference_GetBoolValue("diskLib.http.systemProxy", true)) {
      return;
   }
   char *host = nullptr;
   bool secure = false;
   // Called without requireScheme, as only the host and the secure flag matter here.
   if (!HttpDisk_ParseUrl(url, false, nullptr, &host, nullptr, nullptr, &secure)) {
      Log_Message("HTTPDISK: no proxy for an address that does not parse\n");
      return;
   }
   // Moved into a std::string so that the returns below have nothing to free.
   std::string h(host);
   free(host);
   const char *noProxy = getenv("no_proxy");
   if (noProxy != nullptr && HostBypassesProxy(h, noProxy)) {
      return;
   }
   const char *value = getenv(secure ? "https_proxy" : "http_proxy");
   if (value != nullptr && *value != '\0') {
      *proxy = Dup(value);
   }
}

char *
HttpDisk_Escape(const char *text)
{
   size_t n = strlen(text);
   // The worst case is three bytes for each input byte plus the NUL. "a b" becomes "a%20b", using
   // 6 of 10 bytes.
   size_t room = n * 3 + 1;
   char *out = static_cast<char *>(malloc(room));
   if (out == nullptr) {
      MEM_ALLOC_PANIC();
   }
   static const char hex[] = "0123456789abcdef";
   size_t o = 0;
   for (size_t i = 0; i < n; i++) {
      unsigned char c = (unsigned char)text[i];
      // The range test guards the table, which ends at 127. "%" is escaped too, so escaping a text
      // twice changes it again: "%20" becomes "%2520".
      if (c >= 0x80 || kEscaped[c]) {
         out[o++] = '%';
         out[o++] = hex[c >> 4];
         out[o++] = hex[c & 15];
      } else {
         out[o++] = (char)c;
      }
   }
   // Holds the buffer's bound: one byte must be left for the NUL.
   if (o >= room) {
      NOT_REACHED();
   }
   out[o] = '\0';
   return out;
}

bool
HttpDisk_ParseUrl(const char *url, bool requireScheme, char **scheme, char **host, uint16_t *port,
                  char **path, bool *secure)
{
   // Cleared before the first check, so every failing return leaves NULL strings that a caller may
   // pass to free().
   for (char **out : {scheme, host, path}) {
      if (out != nullptr) {
         *out = nullptr;
      }
   }
   if (url == nullptr) {
      return false;
   }
   std::string_view u(url);
   std::string_view s = SCHEME_HTTP;
   size_t sep = u.find("://");
   if (sep != std::string_view::npos) {
      s = u.substr(0, sep);
      u.remove_prefix(sep + 3);
   }
   // Whichever comes first ends the host, so a colon inside the path is not taken for a port.
   size_t hostEnd = u.find_first_of(":/");
   std::string_view h = u.substr(0, hostEnd);
   if (h.empty()) {
      return false;
   }
   u = hostEnd == std::string_view::npos ? std::string_view() : u.substr(hostEnd);
   uint32_t p = 0;
   if (!u.empty() && u.front() == ':') {
      u.remove_prefix(1);
      size_t digits = 0;
      while (digits < u.size() && u[digits] >= '0' && u[digits] <= '9') {
         p = p * 10 + (uint32_t)(u[digits] - '0');
         // Tested after each digit, so p never passes 655359 and a long run of digits cannot wrap
         // around to a valid port.
         if (p > 0xFFFF) {
            return false;
         }
         digits++;
      }
      // Refuses "srv:" and "srv:80x"; only the path or the end may follow the digits.
      if (digits == 0 || (digits < u.size() && u[digits] != '/')) {
         return false;
      }
      u.remove_prefix(digits);
   } else if (s == SCHEME_HTTP) {
      p = 80;
   } else if (s == SCHEME_HTTPS) {
      p = 443;
   } else if (requireScheme) {
      return false;
   }
   // Nothing is allocated until all checks have passed, so the failing returns above have nothing
   // to release.
   Give(scheme, s);
   Give(host, h);
   Give(path, u.empty() ? std::string_view("/") : u);
   if (port != nullptr) {
      *port = (uint16_t)p;
   }
   if (secure != nullptr) {
      *secure = s == SCHEME_HTTPS;
   }
   return true;
}

bool
HttpDisk_ParseDiskUrl(const char *url, char **target, char **host, uint16_t *port, bool *secure,
                      bool *viaProxy)
{
   char *scheme = nullptr, *h = nullptr, *path = nullptr;
   uint16_t p = 0;
   bool sec = false;
   *target = nullptr;
   *host = nullptr;
   if (!HttpDisk_ParseUrl(url, true, &scheme, &h, &p, &path, &sec)) {
      Log_Message("HTTPDISK: \"%s\" is not a valid URL\n", url != nullptr ? url : "");
      return false;
   }
   bool web = strcasecmp(scheme, SCHEME_HTTP) == 0 || strcasecmp(scheme, SCHEME_HTTPS) == 0;
   free(scheme);
   if (!web) {
      Log_Message("HTTPDISK: \"%s\" is neither an http nor an https URL\n", url);
      free(h);
      free(path);
      return false;
   }
   char *proxy = nullptr;
   HttpDisk_GetProxy(&proxy);
   // The environment is asked only when the preferences name no proxy.
   if (proxy == nullptr) {
      HttpDisk_GetSystemProxy(url, &proxy);
   }
   bool usesProxy = proxy != nullptr;
   if (usesProxy) {
      char *pScheme = nullptr, *pHost = nullptr, *pPath = nullptr;
      uint16_t pPort = 0;
      // The order matters: pScheme and pPath are set only if the parse succeeded. A plain
      // "host:port" passes as scheme "http" with path "/".
      bool ok = HttpDisk_ParseUrl(proxy, true, &pScheme, &pHost, &pPort, &pPath, nullptr) &&
                (strcasecmp(pScheme, SCHEME_HTTP) == 0 || strcasecmp(pScheme, SCHEME_HTTPS) == 0) &&
                strcmp(pPath, "/") == 0;
      // Freed on both outcomes; after a failed parse they are NULL.
      free(pScheme);
      free(pPath);
      if (!ok) {
         Log_Message("HTTPDISK: the proxy \"%s\" is not an http proxy address\n", proxy);
         free(pHost);
         free(proxy);
         free(h);
         free(path);
         return false;
      }
      free(h);
      h = pHost;
      p = pPort;
      free(proxy);
   }
   *target = path;
   *host = h;
   *port = p;
   *secure = sec;
   *viaProxy = usesProxy;
   return true;
}

void
HttpDisk_FormatRequest(const char *method, const char *target, const char *host, int kind,
                       uint64_t firstByte, uint64_t length, bool wholeFile, char **text)
{
   std::string r = std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
   // Both ends of a range are inclusive, hence the - 1: firstByte 512 and length 512 ask for
   // 512-1023. The length must be at least 1 here; with wholeFile both numbers are ignored.
   if (!wholeFile) {
      // Two 20-digit numbers and the fixed text need under 60 bytes.
      char range[80];
      snprintf(range, sizeof range, "Range: bytes=%llu-%llu\r\n", (unsigned long long)firstByte,
               (unsigned long long)(firstByte + length - 1));
      r += range;
   }
   if (kind == HTTPDISK_REQUEST_READ) {
      r += "Accept: application/octet-stream\r\nConnection: keep-alive\r\n";
   } else {
      r += "Accept: */*\r\nCache-Control: no-cache\r\nConnection: close\r\n";
   }
   // The blank line ends the request's headers.
   r += "\r\n";
   *text = Dup(r);
}

// 200 carries the whole file and 206 the requested range, so a caller that asked for a range still
// has to tell them apart.
bool
HttpDisk_StatusOk(int status)
{
   return status == 200 || status == 206;
}

int
HttpDisk_ReplyStatus(const char *reply, size_t length)
{
   // The copy gives sscanf a terminated string and ends at length or at an earlier NUL.
   std::string line(reply, strnlen(reply, length));
   line = line.substr(0, line.find("\r\n"));
   int major = 0, minor = 0, status = 0;
   // All three numbers are required, so a status line without a minor version, such as "HTTP/2
   // 200", gives -1.
   if (sscanf(line.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3) {
      return -1;
   }
   return status;
}

bool
HttpDisk_FindHeader(const char *reply, size_t length, const char *name, const char *format, ...)
{
   std::string_view v;
   if (!FindHeaderValue(reply, length, name, &v)) {
      return false;
   }
   // Copied because the view into the reply is not NUL-terminated and vsscanf needs that.
   std::string value(v);
   va_list ap;
   va_start(ap, format);
   int n = vsscanf(value.c_str(), format, ap);
   va_end(ap);
   // On false the first target may already have been written, so callers must not use either one.
   return n == 2;
}

bool
HttpDisk_GetHeaderValue(const char *reply, size_t length, const char *name,
                        HttpDiskHeaderValue *value)
{
   *value = {};
   std::string_view v;
   if (!FindHeaderValue(reply, length, name, &v)) {
      return false;
   }
   for (const char *numeric : kNumericHeaders) {
      // The requested name decides the kind, not the look of the value: digits under another
      // header stay text.
      if (strcasecmp(numeric, name) == 0) {
         std::string s(v);
         value->isNumber = true;
         // If the number does not parse, the answer is false with isNumber already set and text
         // NULL, so there is nothing to free.
         return TextUtil_StrToInt64(&value->number, s.c_str());
      }
   }
   // A header with nothing after its colon gives an empty string, not NULL.
   value->text = Dup(v);
   return true;
}

const char *
HttpDisk_ErrorText(int code)
{
   // Both ends are checked because code is a signed index into kErrors.
   if (code < 0 || code >= HTTPDISK_NUM_ERRORS) {
      Log_Message("HTTPDISK: unknown error code %d\n", code);
      return MsgFmt_StripMsgId(kUnknownError);
   }
   return MsgFmt_StripMsgId(kErrors[code]);
}
