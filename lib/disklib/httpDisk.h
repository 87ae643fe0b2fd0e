/*
 * httpDisk.h --
 *
 *    The HTTP texts of streamed disks (disks whose base is a URL): where
 *    the connection goes (the disk's host, or a proxy from the
 *    preferences or the environment), URL escaping and parsing, the
 *    byte-range request and the reading of a reply's status and headers.
 *    The transport itself is not here: callers send the request text and
 *    hand back the reply bytes.
 *
 *    Preferences read:
 *       diskLib.http.useProxy      bool, FALSE: use the proxy below
 *       diskLib.http.proxy         "host:port"
 *       diskLib.http.proxyHost, diskLib.http.proxyPort
 *                                  the same in two parts
 *       diskLib.http.systemProxy   bool, TRUE: else take the proxy of the
 *                                  user's environment ("https_proxy" or
 *                                  "http_proxy" by the URL's scheme,
 *                                  "no_proxy" naming hosts to reach
 *                                  directly)
 *
 *    Every string these functions return is freed by the caller with
 *    free().
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* The layer's error codes (HttpDisk_ErrorText). */
enum {
   HTTPDISK_OK = 0,
   HTTPDISK_BAD_URL = 1,
   HTTPDISK_BAD_SCHEME = 2,
   HTTPDISK_BAD_PROXY = 3,
   HTTPDISK_CONNECT = 4,
   HTTPDISK_SEND = 5,
   HTTPDISK_RECEIVE = 6,
   HTTPDISK_STATUS = 7,
   HTTPDISK_NO_HEADER = 8,
   HTTPDISK_BAD_RANGE = 9,
   HTTPDISK_NO_MEMORY = 10,
   HTTPDISK_CANCELLED = 11,
   HTTPDISK_NUM_ERRORS = 12,
};

/* Request kinds: a data read of the disk, or any other request (a probe). */
enum {
   HTTPDISK_REQUEST_READ = 1,
   HTTPDISK_REQUEST_PROBE = 2,
};

/* The proxy of the preferences as "host:port" (*proxy NULL: none). */
void HttpDisk_GetProxy(char **proxy);
/* The proxy of the user's environment for url (*proxy NULL: none). */
void HttpDisk_GetSystemProxy(const char *url, char **proxy);

/*
 * A new copy of text where every byte other than the unreserved ones
 * (A-Z a-z 0-9 "-" "." "_" "~") and "/" becomes "%" and two lowercase
 * hexadecimal digits.
 */
char *HttpDisk_Escape(const char *text);

/*
 * Splits "scheme://host[:port][/path]" (without "://" the scheme is
 * "http"). The port defaults to 80 for "http" and 443 for "https"; for
 * another scheme the parse fails when requireScheme is set, else the port
 * is 0. A port above 65535, an empty or non-numeric port, or an empty
 * host fails. The path is "/" when the URL has none. secure: the scheme
 * is exactly "https". Every output may be NULL; on failure every output
 * string is NULL.
 */
bool HttpDisk_ParseUrl(const char *url, bool requireScheme, char **scheme, char **host,
                       uint16_t *port, char **path, bool *secure);

/*
 * Where a disk's URL is fetched from: *target the URL's path, *host and
 * *port the server to connect to (the proxy when one is set, which then
 * *viaProxy reports), *secure the URL's scheme. The URL must be "http" or
 * "https" (any case); a proxy must be one of the two with the path "/".
 */
bool HttpDisk_ParseDiskUrl(const char *url, char **target, char **host, uint16_t *port,
                           bool *secure, bool *viaProxy);

/*
 * The request text for target (a path, or the whole URL through a
 * proxy) at host: bytes firstByte .. firstByte + length - 1, or the whole
 * file with wholeFile. Kind HTTPDISK_REQUEST_READ keeps the connection
 * open for the next read; any other kind asks the server to close it.
 */
void HttpDisk_FormatRequest(const char *method, const char *target, const char *host, int kind,
                            uint64_t firstByte, uint64_t length, bool wholeFile, char **text);

/* 200 and 206. */
bool HttpDisk_StatusOk(int status);
/* The status code of a reply's status line, or -1. */
int HttpDisk_ReplyStatus(const char *reply, size_t length);

/*
 * Finds header name (any case) among the reply's first length bytes and
 * parses its value with format, a sscanf format of two conversions whose
 * two targets follow; true when both were read.
 */
bool HttpDisk_FindHeader(const char *reply, size_t length, const char *name, const char *format,
                         ...);

/* A header's value: a number for the numeric headers (Content-Length), else text. */
struct HttpDiskHeaderValue {
   bool isNumber;
   int64_t number;
   char *text;      /* freed by the caller; NULL for a number */
};
/* false when the header is absent or a numeric header's value is not one number. */
bool HttpDisk_GetHeaderValue(const char *reply, size_t length, const char *name,
                             HttpDiskHeaderValue *value);

/* The text of an error code without its message id; a generic text (logged) for others. */
const char *HttpDisk_ErrorText(int code);
