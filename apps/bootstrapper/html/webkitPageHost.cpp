/*
 * webkitPageHost.cpp --
 *
 *    The page host over WebKitGTK (webkitPageHost.h): the window, loads
 *    and their completion, the navigation rule, page-function calls and
 *    the click bridge through prompt().
 */
#include "bootstrapper/html/webkitPageHost.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bootstrapper/CHtmlDialog.h"
#include "bootstrapper/CLog.h"
#include "platform/platEnv.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"

namespace {

/* The message of the bridge's prompt; the default text carries the
 * element as JSON {"id": ..., "attributes": {...}}, the answer the
 * attributes to write. */
const char kBridgeMarker[] = "\x01pelqar-bridge";
/* How long a page-function call may take before it is given up. */
const guint kCallMs = 10000;
/* The script error code the call failures report. */
const int32_t kScriptError = static_cast<int32_t>(0x80020009u);

const char kBridgeScript[] =
   "(function () {\n"
   "  var ids = {DEX_GetSetting: 1, DEX_SaveSetting: 1, DEX_GetDriveList: 1,\n"
   "             DEX_GetFolderList: 1, DEX_SignalComplete: 1, DEX_RunCode: 1,\n"
   "             DEX_Log: 1, DEX_SetWindowTitle: 1};\n"
   "  document.addEventListener('click', function (event) {\n"
   "    var element = event.target;\n"
   "    if (!element || !element.id || !ids.hasOwnProperty(element.id)) return;\n"
   "    var attributes = {};\n"
   "    for (var i = 0; i < element.attributes.length; i++)\n"
   "      attributes[element.attributes[i].name] = element.attributes[i].value;\n"
   "    var answer = window.prompt('\\u0001pelqar-bridge',\n"
   "                               JSON.stringify({id: element.id, attributes: attributes}));\n"
   "    if (answer === null) return;\n"
   "    var written = JSON.parse(answer);\n"
   "    for (var name in written) element.setAttribute(name, written[name]);\n"
   "  }, true);\n"
   "})();\n";

/* A JavaScript string literal of text. */
std::string
JsLiteral(const CString &text)
{
   std::string out = "\"";
   for (char16_t c : text) {
      if (c == u'"' || c == u'\\') {
         out += '\\';
         out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x2028 || c == 0x2029 || c == 0x7F) {
         char escaped[8];
         snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
         out += escaped;
      } else {
         out += CStr::ToUtf8(std::u16string_view(&c, 1));
      }
   }
   return out + "\"";
}

/* The result of one evaluation; shared by the waiting call and the
 * callback, which may come after the call gave up. */
struct Evaluation {
   int refs = 2;
   bool done = false;
   bool ok = false;
   bool truth = false;
   std::string error;
   GCancellable *cancellable = g_cancellable_new();
};

void
Release(Evaluation *e)
{
   if (--e->refs == 0) {
      g_object_unref(e->cancellable);
      delete e;
   }
}

/*
 * The bridge's JSON, as JSON.stringify writes it and JSON.parse reads
 * it: an object of strings and of objects of strings. Read returns false
 * for anything else.
 */
class BridgeJson {
public:
   explicit BridgeJson(const std::string &text) : text_(text) {}

   /* Reads {"id": text, "attributes": {name: text, ...}}. */
   bool ReadClick(std::string &id, std::map<std::string, std::string> &attributes)
   {
      bool ok = Object([&](const std::string &key) {
         if (key == "attributes") {
            return Object([&](const std::string &name) {
               return String(attributes[name]);
            });
         }
         std::string value;
         if (!String(value)) {
            return false;
         }
         if (key == "id") {
            id = value;
         }
         return true;
      });
      Blanks();
      return ok && at_ == text_.size();
   }

   static std::string Quote(const std::string &utf8)
   {
      std::string out = "\"";
      for (unsigned char c : utf8) {
         if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
         } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
         } else {
            out += static_cast<char>(c);
         }
      }
      return out + "\"";
   }

private:
   void Blanks()
   {
      while (at_ < text_.size() && strchr(" \t\r\n", text_[at_]) != nullptr) {
         at_++;
      }
   }
   bool Take(char c)
   {
      Blanks();
      if (at_ < text_.size() && text_[at_] == c) {
         at_++;
         return true;
      }
      return false;
   }
   template <typename Member>
   bool Object(Member member)
   {
      if (!Take('{')) {
         return false;
      }
      if (Take('}')) {
         return true;
      }
      do {
         std::string key;
         if (!String(key) || !Take(':') || !member(key)) {
            return false;
         }
      } while (Take(','));
      return Take('}');
   }
   bool Hex4(uint32_t &unit)
   {
      if (at_ + 4 > text_.size()) {
         return false;
      }
      unit = 0;
      for (int i = 0; i < 4; i++) {
         char c = text_[at_++];
         int digit = isdigit(static_cast<unsigned char>(c)) ? c - '0'
                     : isxdigit(static_cast<unsigned char>(c)) ? (tolower(c) - 'a' + 10)
                                                                : -1;
         if (digit < 0) {
            return false;
         }
         unit = unit * 16 + static_cast<uint32_t>(digit);
      }
      return true;
   }
   bool String(std::string &out)
   {
      if (!Take('"')) {
         return false;
      }
      std::u16string units;
      while (at_ < text_.size() && text_[at_] != '"') {
         char c = text_[at_++];
         if (c != '\\') {
            /* UTF-8 bytes pass through: gather them as they come. */
            out += CStr::ToUtf8(units);
            units.clear();
            out += c;
            continue;
         }
         if (at_ >= text_.size()) {
            return false;
         }
         char e = text_[at_++];
         const char *plain = strchr("\"\\/bfnrt", e);
         if (plain == nullptr || e == '\0') {
            uint32_t unit = 0;
            if (e != 'u' || !Hex4(unit)) {
               return false;
            }
            units.push_back(static_cast<char16_t>(unit));
            continue;
         }
         out += CStr::ToUtf8(units);
         units.clear();
         out += "\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"];
      }
      out += CStr::ToUtf8(units);
      return Take('"');
   }

   const std::string &text_;
   size_t at_ = 0;
};

class WebKitPageHost : public IHtmlPageHost {
public:
   explicit WebKitPageHost(CHtmlDialog &dialog) : dialog_(dialog) {}
   CString GetOpenFailure() override { return failure_; }
   ~WebKitPageHost() override
   {
      if (window_ != nullptr) {
         gtk_widget_destroy(window_);
      }
      if (context_ != nullptr) {
         g_object_unref(context_);
      }
      for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); i++) {
      }
   }

   bool Open(const CString &caption, int width, int height) override
   {
      static bool ready = false;
      if (!ready && !gtk_init_check(nullptr, nullptr)) {
         GetLog()->LogError(u"%s: No X display can be opened for the installer's window",
                            u"WebKitPageHost::Open");
         char *display = PlatEnv_Get("DISPLAY");
         failure_ = display == nullptr || *display == '\0'
                       ? CString(u"No X display for the installer's window: DISPLAY is not set")
                       : u"No X display for the installer's window: DISPLAY " +
                            CStr::FromUtf8(display) + u" cannot be opened";
         failure_ += u" (a silent run, /s, needs none)";
         free(display);
         return false;
      }
      ready = true;
      WebKitUserContentManager *content = webkit_user_content_manager_new();
      WebKitUserScript *bridge = webkit_user_script_new(
         kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, bridge);
      webkit_user_script_unref(bridge);
      /* A context of our own, ended here on the UI thread with the view
       * (the engine's default one would be ended at the process's exit,
       * on a thread the engine does not accept), and ephemeral: the
       * installer leaves no web cache or storage behind. */
      context_ = webkit_web_context_new_ephemeral();
      view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", content, nullptr));
      g_object_unref(content);
      WebKitSettings *settings = webkit_web_view_get_settings(view_);
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
      g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
      g_signal_connect(view_, "script-dialog", G_CALLBACK(OnScriptDialog), this);
      g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnProcessEnded), this);

      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window_), CStr::ToUtf8(caption).c_str());
      gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
      gtk_widget_set_size_request(window_, width, height);
      gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
      gtk_window_set_deletable(GTK_WINDOW(window_), FALSE);
      g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_true), nullptr);
      gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
      return true;
   }

   void LoadHtml(const CString &html, const CString &baseDirectory) override
   {
      std::string directory = CStr::ToUtf8(baseDirectory);
      if (!directory.empty() && directory.back() != '/') {
         directory += '/';
      }
      gchar *base = directory.empty() ? nullptr : g_filename_to_uri(directory.c_str(), nullptr, nullptr);
      webkit_web_view_load_html(view_, CStr::ToUtf8(html).c_str(), base);
      g_free(base);
   }

   void LoadFile(const CString &address) override
   {
      std::string text = CStr::ToUtf8(address);
      size_t query = text.find('?');
      gchar *uri = g_filename_to_uri(text.substr(0, query).c_str(), nullptr, nullptr);
      if (uri == nullptr) {
         GetLog()->LogError(u"%s: %s is no file path", u"WebKitPageHost::LoadFile", address.c_str());
         return;
      }
      std::string full = uri + (query == std::string::npos ? std::string() : text.substr(query));
      g_free(uri);
      webkit_web_view_load_uri(view_, full.c_str());
   }

   CString GetAddress() override
   {
      const gchar *uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
      return uri != nullptr ? CStr::FromUtf8(uri) : CString();
   }

   bool HasFunction(const CString &function) override
   {
      Evaluation *e = Evaluate("typeof window[" + JsLiteral(function) + "] === 'function'");
      bool found = e->ok && e->truth;
      Release(e);
      return found;
   }

   bool Call(const CString &function, const std::vector<CString> &arguments,
             int32_t &error) override
   {
      std::string script = CStr::ToUtf8(function) + "(";
      for (size_t i = 0; i < arguments.size(); i++) {
         script += (i > 0 ? ", " : "") + JsLiteral(arguments[i]);
      }
      Evaluation *e = Evaluate(script + ")");
      bool ok = e->ok;
      if (!ok) {
         GetLog()->LogError(u"%s: %S", u"WebKitPageHost::Call", e->error.c_str());
         error = kScriptError;
      }
      Release(e);
      return ok;
   }

   void SetVisible(bool visible) override
   {
      if (visible) {
         gtk_widget_show_all(window_);
      } else {
         gtk_widget_hide(window_);
      }
   }
   void SetTitle(const CString &title) override
   {
      gtk_window_set_title(GTK_WINDOW(window_), CStr::ToUtf8(title).c_str());
   }
   void Raise() override { gtk_window_present(GTK_WINDOW(window_)); }
   void Redraw() override { gtk_widget_queue_draw(GTK_WIDGET(view_)); }
   void Pump() override
   {
      for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); i++) {
      }
   }

private:
   /* The element of one bridge click: its attributes, and those written. */
   class Element : public IHtmlElement {
   public:
      std::map<std::string, std::string> attributes;
      std::map<std::string, std::string> written;
      /* HTML attribute names are ASCII case-insensitive: the page's
       * "luaCode" arrives as "luacode". */
      CString GetAttribute(const CString &name) override
      {
         auto it = attributes.find(Lower(name));
         return it != attributes.end() ? CStr::FromUtf8(it->second) : CString();
      }
      void SetAttribute(const CString &name, const CString &value) override
      {
         attributes[Lower(name)] = CStr::ToUtf8(value);
         written[Lower(name)] = CStr::ToUtf8(value);
      }
      static std::string Lower(const CString &name)
      {
         std::string out = CStr::ToUtf8(name);
         for (char &c : out) {
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
         }
         return out;
      }
   };

   /* Evaluates script and waits, iterating the main context, until it
    * has returned or the call's time is up. */
   Evaluation *Evaluate(const std::string &script)
   {
      auto *e = new Evaluation;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr,
                                          e->cancellable, OnEvaluated, e);
      bool late = false;
      guint timer = g_timeout_add(kCallMs, OnLate, &late);
      while (!e->done && !late) {
         g_main_context_iteration(nullptr, TRUE);
      }
      if (!late) {
         g_source_remove(timer);
      } else if (!e->done) {
         g_cancellable_cancel(e->cancellable);
         e->error = "the page did not return in time";
      }
      return e;
   }

   static gboolean OnLate(gpointer late)
   {
      *static_cast<bool *>(late) = true;
      return G_SOURCE_REMOVE;
   }

   static void OnEvaluated(GObject *view, GAsyncResult *result, gpointer data)
   {
      auto *e = static_cast<Evaluation *>(data);
      GError *error = nullptr;
      JSCValue *value =
         webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
      if (value != nullptr) {
         e->ok = true;
         e->truth = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
         g_object_unref(value);
      } else {
         e->error = error != nullptr ? error->message : "the call failed";
         g_clear_error(&error);
      }
      e->done = true;
      Release(e);
   }

   static gboolean OnDecidePolicy(WebKitWebView *, WebKitPolicyDecision *decision,
                                  WebKitPolicyDecisionType type, gpointer self)
   {
      if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
         return FALSE;
      }
      WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(
         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      CString address = CStr::FromUtf8(uri != nullptr ? uri : "");
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
         GetLog()->LogWarning(u"%s: Refused to open a new window for %s",
                              u"WebKitPageHost::DecidePolicy", address.c_str());
         webkit_policy_decision_ignore(decision);
      } else if (static_cast<WebKitPageHost *>(self)->dialog_.AllowNavigation(address)) {
         webkit_policy_decision_use(decision);
      } else {
         webkit_policy_decision_ignore(decision);
      }
      return TRUE;
   }

   static void OnLoadChanged(WebKitWebView *view, WebKitLoadEvent event, gpointer self)
   {
      auto *host = static_cast<WebKitPageHost *>(self);
      if (event == WEBKIT_LOAD_STARTED) {
         host->dialog_.OnNavigationStarted();
      } else if (event == WEBKIT_LOAD_FINISHED) {
         const gchar *uri = webkit_web_view_get_uri(view);
         host->dialog_.OnDocumentComplete(CStr::FromUtf8(uri != nullptr ? uri : ""));
      }
   }

   static gboolean OnScriptDialog(WebKitWebView *, WebKitScriptDialog *dialog, gpointer self)
   {
      if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_PROMPT &&
          strcmp(webkit_script_dialog_get_message(dialog), kBridgeMarker) == 0) {
         static_cast<WebKitPageHost *>(self)->Bridge(dialog);
      }
      return TRUE;   /* nothing is shown */
   }

   static gboolean OnProcessEnded(WebKitWebView *, WebKitWebProcessTerminationReason, gpointer)
   {
      GetLog()->LogError(u"%s: The page's process ended; the UI ends",
                         u"WebKitPageHost::OnProcessEnded");
      PlatMsg_PostThreadMessage(PlatThread_GetCurrentId(), WM_QUIT, 0, 0);
      return FALSE;
   }

   /* One click of a bridge element: the dialog's handler answers. */
   void Bridge(WebKitScriptDialog *dialog)
   {
      const gchar *text = webkit_script_dialog_prompt_get_default_text(dialog);
      std::string json = text != nullptr ? text : "";
      std::string id;
      Element element;
      if (!BridgeJson(json).ReadClick(id, element.attributes)) {
         GetLog()->LogError(u"%s: The page's click could not be read", u"WebKitPageHost::Bridge");
         return;
      }
      dialog_.OnClick(CStr::FromUtf8(id), element);
      std::string answer = "{";
      for (const auto &[name, value] : element.written) {
         answer += (answer.size() > 1 ? "," : "") + BridgeJson::Quote(name) + ":" +
                   BridgeJson::Quote(value);
      }
      webkit_script_dialog_prompt_set_text(dialog, (answer + "}").c_str());
   }

   CHtmlDialog &dialog_;
   CString failure_;   /* why Open failed */
   GtkWidget *window_ = nullptr;
   WebKitWebView *view_ = nullptr;
   WebKitWebContext *context_ = nullptr;
};

}  // namespace

std::unique_ptr<IHtmlPageHost>
CreateWebKitPageHost(CHtmlDialog &dialog)
{
   return std::make_unique<WebKitPageHost>(dialog);
}
