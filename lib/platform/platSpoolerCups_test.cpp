/*
 * platSpoolerCups_test.cpp --
 *
 *    The spooler's CUPS backend against a print server of the test's own:
 *    a thread that answers IPP over HTTP on a Unix socket named by
 *    CUPS_SERVER, with a few queues (local, shared, a class, a remote
 *    one, one whose changes it refuses). The listing's kinds and
 *    attributes, the default printer, and sharing as the requests the
 *    server receives (operation, resource, printer URI, the new value).
 */
#include "platform/platError.h"
#include "platform/platSpooler.h"
#include "platform/testHelpers/spoolerList.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the spooler's CUPS path end to end: a small IPP server lives on a thread of the test
// process, and the public PlatSpooler calls reach it through the socket CUPS_SERVER names. Serve
// polls the connections, Step cuts whole HTTP requests out of the byte stream, and Answer decodes
// the IPP body, reads or changes the queues and encodes a reply. Change requests also go into a
// log that the test thread copies out with Changes, so queues and log share one lock. The server
// must run and the environment must be set before a client thread starts.
struct FakeQueue {
   std::string name, info, model, deviceUri;
   int type;   /* cups_ptype_t */
   bool shared;
   bool refuses;   /* answers a change with client-error-forbidden */
};

/* Reads from a byte string for ippReadIO. */
struct ByteSource {
   // Borrowed, not owned: the string must outlive the read. Answer keeps the source and the
   // reference to the body for the whole ippReadIO call.
   const std::string *bytes;
   // Bytes already handed out, from 0 up to the string's size.
   size_t at;
};

// The source callback of ippReadIO: hands out at most count bytes and moves the position past
// them. With 10 bytes left and a count of 8 it gives 8, then 2, then 0, which means the data has
// ended.
ssize_t
ReadBytes(void *context, ipp_uchar_t *buffer, size_t count)
{
   auto *src = static_cast<ByteSource *>(context);
   // The position does not pass the size, so this unsigned subtraction cannot wrap.
   size_t n = std::min(count, src->bytes->size() - src->at);
   memcpy(buffer, src->bytes->data() + src->at, n);
   src->at += n;
   return (ssize_t)n;
}

// The sink callback of ippWriteIO; context is the std::string that collects the message. It takes
// the whole block and reports count, since a smaller result would count as a failed write.
ssize_t
AppendBytes(void *context, ipp_uchar_t *buffer, size_t count)
{
   static_cast<std::string *>(context)->append((const char *)buffer, count);
   return (ssize_t)count;
}

/*
 * The print server: one thread polls the listening socket and every
 * connection, and answers each HTTP POST of application/ipp whole.
 */
class FakeCupsd {
public:
   // Binds and listens before it returns, so a client may connect at once. A failed step leaves
   // the thread unstarted instead of throwing, and the caller must ask Running.
   FakeCupsd(const std::string &path, std::vector<FakeQueue> queues, std::string defaultName)
      : queues_(std::move(queues)), default_(std::move(defaultName))
   {
      listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      if (bind(listen_, (sockaddr *)&addr, sizeof addr) != 0 || listen(listen_, 8) != 0 ||
          pipe2(stop_, O_CLOEXEC) != 0) {
         return;
      }
      // Started in the body, when all members are built: Serve uses lock_, queues_ and changes_,
      // which are declared after thread_.
      thread_ = std::thread([this] { Serve(); });
   }
   ~FakeCupsd()
   {
      // The poll in Serve has no timeout, so one byte on the stop pipe is what wakes it. The join
      // comes before the closing below, or the thread could still be polling closed descriptors.
      if (thread_.joinable()) {
         (void)!write(stop_[1], "x", 1);
         thread_.join();
      }
      // Also cleans up after a constructor that gave up early: descriptors it did not open are
      // still -1 and are skipped.
      for (int fd : {listen_, stop_[0], stop_[1]}) {
         if (fd >= 0) {
            close(fd);
         }
      }
   }
   bool Running() const { return thread_.joinable(); }

   /* The changes received, "<op> <resource> <printer-uri> printer-is-shared=<0|1>". */
   std::vector<std::string> Changes()
   {
      // Returns a copy, because the server thread may append to the log as soon as the lock is
      // released.
      std::lock_guard<std::mutex> g(lock_);
      return changes_;
   }

private:
   // One client connection. Bytes gather in the buffer across reads until a request is whole, and
   // what follows that request stays for the next one.
   struct Connection {
      int fd;
      std::string in;
      bool continued = false;   /* "100 Continue" sent for the request being read */
   };

   // The server thread's loop. The poll set is rebuilt each round as stop pipe, listening socket,
   // then the connections in order, so entry i of the set belongs to connection i - 2.
   void Serve()
   {
      std::vector<Connection> conns;
      while (true) {
         std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
         for (const Connection &c : conns) {
            fds.push_back({c.fd, POLLIN, 0});
         }
         if (poll(fds.data(), fds.size(), -1) < 0 || fds[0].revents != 0) {
            break;
         }
         // A connection accepted here goes to the end of conns and has no entry in this round's
         // poll set. The loop below runs to the size of that set, so the newcomer is first read in
         // the next round.
         if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
               conns.push_back({fd, "", false});
            }
         }
         for (size_t i = 2; i < fds.size(); i++) {
            // Any event counts, a hang-up or an error too: the read in Step then returns 0 or -1,
            // and the connection is dropped.
            if (fds[i].revents != 0 && !Step(&conns[i - 2])) {
               close(conns[i - 2].fd);
               // Marked here and erased after the loop; erasing at once would shift the later
               // connections away from their poll entries.
               conns[i - 2].fd = -1;
            }
         }
         std::erase_if(conns, [](const Connection &c) { return c.fd < 0; });
      }
      for (const Connection &c : conns) {
         close(c.fd);
      }
   }

   /* Reads what is there and answers every whole request; false at the end of the stream. */
   bool Step(Connection *c)
   {
      char buf[8192];
      ssize_t n = read(c->fd, buf, sizeof buf);
      if (n <= 0) {
         return false;
      }
      c->in.append(buf, (size_t)n);
      // One read can complete several requests, or none, so this goes on until the buffer holds no
      // whole request.
      while (true) {
         size_t end = c->in.find("\r\n\r\n");
         if (end == std::string::npos) {
            return true;
         }
         // Keeps the CRLF of the last header line but not the blank line, so that the header loop
         // finds an end for each line.
         std::string head = c->in.substr(0, end + 2);
         size_t length = 0;
         bool expect = false;
         // The request line "POST /admin/ HTTP/1.1" gives "/admin/": the text between the first
         // and the second space.
         std::string resource = head.substr(head.find(' ') + 1);
         resource = resource.substr(0, resource.find(' '));
         for (size_t at = 0; at < head.size();) {
            size_t eol = head.find("\r\n", at);
            std::string line = head.substr(at, eol - at);
            at = eol + 2;
            if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
               length = strtoul(line.c_str() + 15, nullptr, 10);
            } else if (strncasecmp(line.c_str(), "Expect:", 7) == 0) {
               expect = true;
            }
         }
         // A request takes its header, the four bytes of the blank line and the body. With the
         // blank line at 200 and a length of 150, it is whole at 354 bytes.
         if (c->in.size() < end + 4 + length) {
            // A client that sends "Expect: 100-continue" may hold the body back until it gets this
            // interim answer. The flag keeps it to one per request, though this point is reached
            // again for each further piece of the body.
            if (expect && !c->continued) {
               Send(c->fd, "HTTP/1.1 100 Continue\r\n\r\n");
               c->continued = true;
            }
            return true;
         }
         // The next request on this connection may need an interim answer of its own.
         c->continued = false;
         std::string body = c->in.substr(end + 4, length);
         c->in.erase(0, end + 4 + length);
         std::string reply = Answer(resource, body);
         Send(c->fd, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                        std::to_string(reply.size()) + "\r\n\r\n" + reply);
      }
   }

   static void Send(int fd, const std::string &bytes)
   {
      (void)!write(fd, bytes.data(), bytes.size());
   }

   /* Adds a queue's attributes as one printer group. */
   static void AddQueue(ipp_t *response, const FakeQueue &q)
   {
      // A class has its URI under "classes/" and a printer under "printers/". The change requests
      // expected in the test carry the same two forms.
      std::string uri = "ipp://localhost/" +
                        std::string((q.type & CUPS_PRINTER_CLASS) ? "classes/" : "printers/") +
                        q.name;
      ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr,
                   q.name.c_str());
      ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr,
                   q.info.c_str());
      ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-make-and-model", nullptr,
                   q.model.c_str());
      ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr,
                   q.deviceUri.c_str());
      ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-uri-supported", nullptr,
                   uri.c_str());
      // The type bits tell the client a class or a remote queue from a plain local printer.
      ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-type", q.type);
      ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
      ippAddBoolean(response, IPP_TAG_PRINTER, "printer-is-shared", q.shared ? 1 : 0);
      ippAddBoolean(response, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
   }

   // Ignores case. The pointer goes into queues_, so the caller must hold lock_ while using it, as
   // Answer does.
   FakeQueue *Find(const std::string &name)
   {
      for (FakeQueue &q : queues_) {
         if (strcasecmp(q.name.c_str(), name.c_str()) == 0) {
            return &q;
         }
      }
      return nullptr;
   }

   /* The IPP response to one request body. */
   std::string Answer(const std::string &resource, const std::string &body)
   {
      ipp_t *request = ippNew();
      ByteSource src = {&body, 0};
      // Blocking mode with no parent message; ReadBytes supplies the body until the message is
      // complete.
      ippReadIO(&src, ReadBytes, 1, nullptr, request);
      // Built from the request, because the reply must carry its request id.
      ipp_t *response = ippNewResponse(request);
      ipp_attribute_t *uriAttr = ippFindAttribute(request, "printer-uri", IPP_TAG_URI);
      std::string uri = uriAttr != nullptr ? ippGetString(uriAttr, 0, nullptr) : "";
      std::string name = uri.substr(uri.rfind('/') + 1);
      ipp_attribute_t *nameAttr = ippFindAttribute(request, "printer-name", IPP_TAG_NAME);
      if (nameAttr != nullptr) {
         name = ippGetString(nameAttr, 0, nullptr);
      }
      // Held to the end of the function: the cases below read and change the queues and add to the
      // log while the test thread may call Changes.
      std::lock_guard<std::mutex> g(lock_);
      int op = ippGetOperation(request);
      switch (op) {
      case IPP_OP_CUPS_GET_PRINTERS:
         for (size_t i = 0; i < queues_.size(); i++) {
            // The separator starts a new printer group; without it the attributes of all queues
            // would run together. None goes before the first queue.
            if (i > 0) {
               ippAddSeparator(response);
            }
            AddQueue(response, queues_[i]);
         }
         break;
      case IPP_OP_CUPS_GET_DEFAULT:
         if (Find(default_) != nullptr) {
            AddQueue(response, *Find(default_));
         } else {
            ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND);
         }
         break;
      case IPP_OP_GET_PRINTER_ATTRIBUTES:
         if (Find(name) != nullptr) {
            AddQueue(response, *Find(name));
         } else {
            ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND);
         }
         break;
      case IPP_OP_CUPS_ADD_MODIFY_PRINTER:
      case IPP_OP_CUPS_ADD_MODIFY_CLASS: {
         // Absent when the request changes something else. The log then shows "-" and the queue
         // keeps its value.
         ipp_attribute_t *shared = ippFindAttribute(request, "printer-is-shared", IPP_TAG_BOOLEAN);
         FakeQueue *q = Find(name);
         // Logged before the outcome is decided, so a refused or unknown queue leaves its entry
         // too. The step for "Locked" relies on this.
         changes_.push_back(std::string(ippOpString((ipp_op_t)op)) + " " + resource + " " + uri +
                            " printer-is-shared=" +
                            (shared == nullptr ? "-" : ippGetBoolean(shared, 0) ? "1" : "0"));
         if (q == nullptr) {
            ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND);
         } else if (q->refuses) {
            ippSetStatusCode(response, IPP_STATUS_ERROR_FORBIDDEN);
         } else if (shared != nullptr) {
            q->shared = ippGetBoolean(shared, 0) != 0;
         }
         break;
      }
      default:
         ippSetStatusCode(response, IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED);
         break;
      }
      std::string out;
      // In the idle state ippWriteIO begins with the message header, so the whole reply is
      // written.
      ippSetState(response, IPP_STATE_IDLE);
      ippWriteIO(&out, AppendBytes, 1, nullptr, response);
      ippDelete(request);
      ippDelete(response);
      return out;
   }

   int listen_ = -1;
   // Read end, then write end. The byte written by the destructor is not read, as Serve ends on
   // the event itself.
   int stop_[2] = {-1, -1};
   std::thread thread_;
   std::mutex lock_;
   std::vector<FakeQueue> queues_;       /* under lock_ */
   std::string default_;
   std::vector<std::string> changes_;    /* under lock_ */
};

/* Opens name for administration and asks for sharing on or off: 0 or the error. */
uint32_t
Share(const char16_t *name, bool on)
{
   // Administer access, which SetPrinter requires.
   PlatPrinterDefaults all = {nullptr, nullptr, PLATSPOOLER_ALL_ACCESS};
   PlatPrinter *printer = nullptr;
   if (!PlatSpooler_OpenPrinter(name, &printer, &all)) {
      return PlatError_GetLast();
   }
   uint32_t needed = 0;
   // Meant to fail: without a buffer the call just reports the size needed. The second call's
   // result is the one that counts.
   PlatSpooler_GetPrinter(printer, 2, nullptr, 0, &needed);
   // Words of 64 bits align the buffer for the pointers in the record. The size is rounded up: 100
   // bytes give 13 words, or 104 bytes, and 0 still gives one word.
   std::vector<uint64_t> buffer(needed / 8 + 1);
   uint8_t *bytes = reinterpret_cast<uint8_t *>(buffer.data());
   uint32_t error = 0;
   if (!PlatSpooler_GetPrinter(printer, 2, bytes, needed, &needed)) {
      error = PlatError_GetLast();
   } else {
      auto *info = reinterpret_cast<PlatPrinterInfo2 *>(bytes);
      // Changes the one bit in the record just read and hands the rest back as it came, since
      // SetPrinter rejects other differences.
      info->attributes = on ? info->attributes | PLATSPOOLER_ATTRIBUTE_SHARED
                            : info->attributes & ~PLATSPOOLER_ATTRIBUTE_SHARED;
      if (!PlatSpooler_SetPrinter(printer, 2, bytes, 0)) {
         error = PlatError_GetLast();
      }
   }
   PlatSpooler_ClosePrinter(printer);
   return error;
}

// Lists the queues, changes their sharing step by step while comparing the server's log, then
// lists them again to see that the changes arrived.
TEST(PlatSpoolerCupsTest, TheServersQueuesAreListedAndSharedThroughIpp)
{
   TempRoot root;
   std::string socketPath = root.path("cupsd.sock");
   const int kClass = CUPS_PRINTER_CLASS, kRemote = CUPS_PRINTER_REMOTE;
   // One queue for each case, deliberately not in name order. The two flags at the end of each
   // entry are shared and refuses.
   FakeCupsd server(socketPath,
                    {
                       {"Office", "Second floor", "Laser 9000", "socket://10.0.0.5", 0, false,
                        false},
                       {"Lab", "", "Ink 3", "usb://ink", 0, true, false},
                       {"Team", "Both of them", "", "", kClass, false, false},
                       {"Far", "Elsewhere", "", "ipp://far/printers/x", kRemote, false, false},
                       {"Locked", "", "", "", 0, false, true},
                    },
                    "Office");
   ASSERT_TRUE(server.Running());
   /* CUPS keeps its client settings per thread: each new thread reads these. */
   ScopedEnv cupsServer("CUPS_SERVER", socketPath.c_str());
   // An empty home directory keeps the user's own CUPS settings and default printer out of the
   // test.
   ScopedEnv home("HOME", root.path().c_str());
   // LPDEST and PRINTER can each choose the default destination of CUPS, which here must come from
   // the server.
   ScopedEnv lpdest("LPDEST", nullptr);
   ScopedEnv printer("PRINTER", nullptr);
   // Joins before it returns, so results written through captured references can be read on the
   // next line.
   auto inThread = [](auto fn) { std::thread(fn).join(); };

   std::vector<std::string> local, connections;
   std::string defaultName;
   inThread([&] {
      local = SpoolerTestList(PLATSPOOLER_ENUM_LOCAL);
      connections = SpoolerTestList(PLATSPOOLER_ENUM_CONNECTIONS);
      char buffer[64];
      uint32_t size = sizeof buffer;
      defaultName = PlatSpooler_GetDefaultPrinter(buffer, &size) ? buffer : "(none)";
   });
   // Each text is name, attributes, share name and comment, then driver and port after bars. 72 is
   // local 64 plus shared 8, and 68 is local 64 plus default 4. The list comes in name order,
   // although the server sent Office first.
   EXPECT_EQ(local, (std::vector<std::string>{
                       "Lab 72 Lab |Ink 3|usb://ink",
                       "Locked 64 Locked ||",
                       "Office 68 Office Second floor|Laser 9000|socket://10.0.0.5",
                       "Team 64 Team Both of them||",
                    }));
   // 16 is the connection bit alone; the remote queue is missing from the local list above.
   EXPECT_EQ(connections, std::vector<std::string>{"Far 16 Far Elsewhere||ipp://far/printers/x"});
   EXPECT_EQ(defaultName, "Office");

   // The steps run in order and build on each other: the second finds Office shared by the first.
   const struct {
      const char16_t *name;
      bool on;
      uint32_t error;
      const char *change;   /* the request the server received, or nullptr */
   } steps[] = {
      {u"office", true, 0,
       "CUPS-Add-Modify-Printer /admin/ ipp://localhost/printers/Office printer-is-shared=1"},
      {u"Office", true, 0, nullptr},   /* already shared: nothing asked */
      {u"Lab", false, 0,
       "CUPS-Add-Modify-Printer /admin/ ipp://localhost/printers/Lab printer-is-shared=0"},
      {u"Team", true, 0,
       "CUPS-Add-Modify-Class /admin/ ipp://localhost/classes/Team printer-is-shared=1"},
      {u"Locked", true, ERROR_ACCESS_DENIED,
       "CUPS-Add-Modify-Printer /admin/ ipp://localhost/printers/Locked printer-is-shared=1"},
      {u"Far", true, ERROR_NOT_SUPPORTED, nullptr},
      {u"Ghost", true, PLATSPOOLER_ERROR_INVALID_PRINTER_NAME, nullptr},
   };
   std::vector<std::string> wantChanges;
   for (const auto &s : steps) {
      SCOPED_TRACE(SpoolerTestUtf8(s.name));
      // Starts at a value that no step expects, so a call that stored nothing would show.
      uint32_t error = 1;
      inThread([&] { error = Share(s.name, s.on); });
      EXPECT_EQ(error, s.error);
      if (s.change != nullptr) {
         wantChanges.push_back(s.change);
      }
      // Compares the whole log after each step, so a step without a change also proves that no
      // request was sent.
      EXPECT_EQ(server.Changes(), wantChanges);
   }
   inThread([&] { local = SpoolerTestList(PLATSPOOLER_ENUM_LOCAL); });
   // Against the first list, Lab went from 72 to 64, Office from 68 to 76 and Team from 64 to 72.
   // Locked stays at 64 because the server refused.
   EXPECT_EQ(local, (std::vector<std::string>{
                       "Lab 64 Lab |Ink 3|usb://ink",
                       "Locked 64 Locked ||",
                       "Office 76 Office Second floor|Laser 9000|socket://10.0.0.5",
                       "Team 72 Team Both of them||",
                    }));
}

}  // namespace
