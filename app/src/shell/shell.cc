#include "shell/shell.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "app_lib/titlebar.h"
#include "bridge/setup.h"
#include "commands/args.h"
#include "service/service.h"
#include "shell/answer_delta.h"
#include "shell/ascii_json.h"
#include "shell/automation.h"
#include "shell/frame_extents.h"
#include "shell/owned.h"
#include "shell/user_data.h"
#include "signin_account/settings.h"
#include "update/update.h"
#include "util/app_folder.h"
#include "util/codec.h"
#include "util/log.h"

namespace pelgo {
namespace {

constexpr std::string_view refused_sender = "Only the program's own page may call its commands.";
constexpr std::string_view bad_event_name = "An event name may hold only letters, digits and \"-/:_\".";
constexpr std::string_view bad_payload = "An event's payload must be UTF-8 JSON text.";
constexpr std::string_view token_marker = "@PELGO_LOAD_TOKEN@";
// The updater's page module stands aside unless this reads "on".
constexpr std::string_view updater_marker = "@PELGO_UPDATER@";
// Stands, quotes and all, for the shell's refusals of a command, with
// "{name}" for the command's name: the page tells them from other errors.
constexpr std::string_view refusals_marker = "\"@PELGO_REFUSALS@\"";
constexpr std::string_view no_updater = "This build cannot update itself.";
constexpr std::string_view bad_download_args = "A download needs the update's number and a channel number.";
// Every download event and its end go to the page under this name, in order.
constexpr std::string_view download_event = "updater://download";
constexpr char handler_name[] = "pelgo";
constexpr guint map_wait_ms = 5000;
// How long a close of the window waits for the page to save the message
// being written; the page gives up on its own save sooner.
constexpr guint close_save_wait_ms = 45000;
constexpr std::string_view no_press = "No mouse button is held on the window.";
constexpr std::string_view bad_edge = "A window is resized only from \"North\", \"NorthWest\" or \"NorthEast\".";
constexpr std::string_view bad_colour = "A background colour is three or four numbers from 0 to 255.";

struct EventFree {
  void operator()(GdkEvent* e) const { gdk_event_free(e); }
};
using EventCopy = std::unique_ptr<GdkEvent, EventFree>;

std::optional<GdkWindowEdge> top_edge(std::string_view name) {
  if (name == "North") return GDK_WINDOW_EDGE_NORTH;
  if (name == "NorthWest") return GDK_WINDOW_EDGE_NORTH_WEST;
  if (name == "NorthEast") return GDK_WINDOW_EDGE_NORTH_EAST;
  return std::nullopt;
}

Result<GdkRGBA> colour_of(const Json& value) {
  if (!value.is_array() || value.size() < 3 || value.size() > 4) return fail(std::string(bad_colour));
  double part[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_number() || !(value[i].get<double>() >= 0 && value[i].get<double>() <= 255))
      return fail(std::string(bad_colour));
    part[i] = value[i].get<double>();
  }
  return GdkRGBA{part[0] / 255, part[1] / 255, part[2] / 255, part[3] / 255};
}
// Answers from this size on take the cheaper road to the page.
constexpr std::size_t large_answer_bytes = 64 * 1024;

// Runs `fn` on the main loop later, never inline, so an answer given inside
// a command still leaves the command first. At G_PRIORITY_DEFAULT_IDLE it
// runs once the events already waiting there (the page's messages among
// them) have been seen to.
void post_to_main(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT) {
  using Job = std::function<void()>;
  g_idle_add_full(
      priority,
      [](gpointer p) -> gboolean {
        (*static_cast<Job*>(p))();
        return G_SOURCE_REMOVE;
      },
      lend_user_data<Job>(std::move(fn)), drop_user_data<Job>);
}

std::string own_page_prefix() { return std::string(app_scheme) + "://" + std::string(app_host) + "/"; }

// What any frame may navigate to; the top frame's document is then always
// one of our pages, and a frame inside it only the reader's srcdoc or blank.
bool allowed_frame_uri(std::string_view uri) {
  return uri.starts_with(own_page_prefix()) || uri == "about:blank" || uri == "about:srcdoc";
}

bool allowed_subframe_uri(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

std::string hex_token() {
  auto bytes = random_bytes(16);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes.value_or(std::string(16, '\0'))) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

using GText = Owned<char, g_free>;
using MessageReply = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// A value's text, its own conversion of what is not a string.
std::string text_of(JSCValue* value) {
  const GText text(jsc_value_to_string(value));
  return text ? text.get() : "";
}

std::string property_string(JSCValue* object, const char* name) {
  const Owned<JSCValue> v(jsc_value_object_get_property(object, name));
  return v && jsc_value_is_string(v.get()) ? text_of(v.get()) : std::string();
}

struct ReplyBox {
  ReplyBox(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), jsc(JSC_CONTEXT(g_object_ref(c))) {}
  MessageReply reply;
  Owned<JSCContext> jsc;
};

void reply_with(ReplyBox& box, const std::string& text) {
  const Owned<JSCValue> v(jsc_value_new_string(box.jsc.get(), text.c_str()));
  webkit_script_message_reply_return_value(box.reply.get(), v.get());
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// The window's own commands ("plugin:..."): true when `call` was one of
// them, answered or to be answered.
bool run_window_command(App::Impl& impl, CommandCall& call);

// Where the page waits for the answer to one of its calls: the reply, the
// load of the page that asked, and the key its large answers are kept by.
struct PageReply {
  std::shared_ptr<ReplyBox> box;
  std::string load, key;
};

// An answer as the page gets it. A large one's text is checked and written
// as ASCII where the answer is given, on the command's thread, so that the
// main loop only hands it over.
struct ReadyAnswer {
  bool ok = false;
  std::string json;                          // unless large
  std::shared_ptr<const std::string> large;  // large and valid UTF-8
};

ReadyAnswer ready_answer(bool ok, std::string json) {
  if (ok && json.size() >= large_answer_bytes && g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr))
    return {true, {}, std::make_shared<const std::string>(ascii_json(std::move(json)))};
  return {ok, std::move(json), nullptr};
}

}  // namespace

struct App::Impl {
  ApplicationContext context;
  CommandHandler handler;
  SetupHook setup;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Owned<WebKitUserContentManager> content;
  Owned<WebKitWebContext> web_context;
  std::string token;  // of the current load of the top frame
  bool page_ready = false;
  std::unique_ptr<App> app;
  std::weak_ptr<Impl> self;
  std::unique_ptr<Automation> automation;  // only in automation mode
  // Taken by the runtime's threads to record an answer, and by the main
  // thread to end the automation while commands may still be answered.
  std::mutex automation_mu;
  bool integrated = false;  // the frame chosen at start, for the whole run
  EventCopy last_press;     // the view's last button press, for drags
  int last_width = 0, last_height = 0;
  std::filesystem::path program;           // this program's file, read at start
  std::shared_ptr<UpdaterSession> updater;  // none in a build without the updater's key
  bool relaunch = false;                    // the page asked for a fresh start
  // A close of the window waits for the page's save of the message being
  // written (one at a time, counted so that a late answer is known).
  bool closing = false, close_saved = false;
  std::uint64_t close_asks = 0;
  guint close_timer = 0;
  std::uint64_t answers_handed = 0;         // large answers sent so far
  KeptAnswers kept;  // the large answers this load of the page keeps
  std::uint64_t taken_as_pieces = 0;
  // The page loads beside the setup hook; what it asks meanwhile waits
  // for the hook, whose service most commands need.
  bool set_up = false;
  struct HeldMessage {
    Owned<JSCValue> value;
    MessageReply reply;
  };
  std::vector<HeldMessage> held;

  // Calls the first page will make, asked as soon as the service is open;
  // its first call of the same name and argument text takes the answer,
  // ready or on its way, instead of asking again. News that comes between
  // reaches the page as events, which it reads again for.
  struct EarlyAnswer {
    std::string name, args;
    std::optional<ReadyAnswer> settled;
    std::optional<PageReply> waiting;  // the page's, when it asked before the answer came
  };
  std::vector<std::shared_ptr<EarlyAnswer>> early;
  int loads = 0;

  void ask_early(std::string name, std::string args) {
    auto answer = std::make_shared<EarlyAnswer>(EarlyAnswer{name, args, std::nullopt, std::nullopt});
    early.push_back(answer);
    // The answer is made ready where it is given, off the main thread.
    Responder keep([answer, weak = self](bool ok, std::string json) mutable {
      post_to_main([answer, weak, ready = ready_answer(ok, std::move(json))]() mutable {
        auto impl = weak.lock();
        if (!answer->waiting) return (void)answer->settled.emplace(std::move(ready));
        if (impl) impl->give_early(*answer, *std::exchange(answer->waiting, std::nullopt), std::move(ready));
      });
    });
    CommandCall call{std::move(name), std::move(args), std::move(keep), *app, *app};
    if (!handler || !handler(call)) std::erase(early, answer);
  }

  // True when the call took an early answer. A call of the same name with
  // other arguments means the page asks otherwise: that answer goes. A
  // large answer ready already goes after what the main loop holds, so
  // that the page's next calls, small ones sent right behind it, are
  // answered first.
  bool take_early(const std::string& name, const std::string& args, PageReply& reply) {
    for (auto it = early.begin(); it != early.end(); ++it) {
      if ((*it)->name != name) continue;
      auto answer = *it;
      early.erase(it);
      if (answer->args != args) return false;
      if (!answer->settled) {
        answer->waiting.emplace(std::move(reply));
      } else if (answer->settled->large) {
        post_to_main(
            [weak = self, answer, reply = std::move(reply)]() mutable {
              if (auto impl = weak.lock()) impl->give_early(*answer, std::move(reply), std::move(*answer->settled));
            },
            G_PRIORITY_DEFAULT_IDLE);
      } else {
        give_early(*answer, std::move(reply), std::move(*answer->settled));
      }
      return true;
    }
    return false;
  }

  void give_early(const EarlyAnswer& early_answer, PageReply reply, ReadyAnswer ready) {
    note_start_step("answered " + early_answer.name);
    if (automation) automation->record(early_answer.name, "answered", "");
    answer_page(std::move(reply), std::move(ready));
  }

  void take_or_hold(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (set_up) return take_message(value, reply);
    held.push_back({Owned<JSCValue>(JSC_VALUE(g_object_ref(value))), MessageReply(webkit_script_message_reply_ref(reply))});
  }

  // Once the hook has answered: its success lets the held messages in, in
  // the order they came; a failure leaves them unanswered with the page.
  void release_held(bool take) {
    set_up = take;
    for (const HeldMessage& m : std::exchange(held, {}))
      if (take) take_message(m.value.get(), m.reply.get());
  }

  std::mutex events_mu;
  std::vector<std::pair<std::string, std::string>> events;  // guarded by events_mu
  bool flush_posted = false;                                // guarded by events_mu

  void install_page_scripts() {
    webkit_user_content_manager_remove_all_scripts(content.get());
    token = hex_token();
    kept.clear();
    // Early answers are for the first page only.
    if (loads++ > 0) early.clear();
    const std::string allow = own_page_prefix() + "*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    const std::string refusals = json_compact(Json::array({command_not_found("{name}"), command_not_allowed("{name}")}));
    for (std::string_view script : context.page_scripts) {
      std::string source(script);
      for (auto at = source.find(token_marker); at != std::string::npos; at = source.find(token_marker))
        source.replace(at, token_marker.size(), token);
      for (auto at = source.find(updater_marker); at != std::string::npos; at = source.find(updater_marker))
        source.replace(at, updater_marker.size(), updater ? "on" : "off");
      for (auto at = source.find(refusals_marker); at != std::string::npos; at = source.find(refusals_marker))
        source.replace(at, refusals_marker.size(), refusals);
      const Owned<WebKitUserScript, webkit_user_script_unref> s(webkit_user_script_new(
          source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
          allow_list, nullptr));
      webkit_user_content_manager_add_script(content.get(), s.get());
    }
  }

  void flush_events() {
    std::vector<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lock(events_mu);
      flush_posted = false;
      if (!page_ready || !view) return;
      batch.swap(events);
    }
    if (batch.empty()) return;
    std::string text = "[";
    for (const auto& [name, payload] : batch) {
      if (text.size() > 1) text += ",";
      text += "[" + json_quote(name) + "," + payload + "]";
    }
    text += "]";
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "batch", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(view, "window.__pelgoShellDeliver(batch);", -1,
                                                   g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }

  void schedule_flush() {
    {
      std::lock_guard lock(events_mu);
      if (flush_posted) return;
      flush_posted = true;
    }
    post_to_main([weak = self] {
      if (auto impl = weak.lock()) impl->flush_events();
    });
  }

  // Tells the page of a new size in device pixels; (-1, -1) when the size
  // may be the same but the maximised state changed.
  void note_size(int width, int height) {
    if (width >= 0 && width == last_width && height == last_height) return;
    if (width >= 0) last_width = width, last_height = height;
    const int scale = gtk_widget_get_scale_factor(window);
    (void)emit("shell://resized", Json{{"width", last_width * scale}, {"height", last_height * scale}}.dump());
  }

  // A drag the window manager takes over needs the press that began it:
  // its button, place and time, or it ignores the request. The page asks
  // a moment after the press; when the button is up by then (a quick
  // click), no drag begins, or the window manager would keep the window
  // on the pointer until the next press.
  Status begin_drag(const std::function<void(int button, int x, int y, guint32 time)>& begin) {
    if (!last_press) return fail(std::string(no_press));
    gdouble x = 0, y = 0;
    guint button = 1;
    gdk_event_get_root_coords(last_press.get(), &x, &y);
    gdk_event_get_button(last_press.get(), &button);
    if (button < 1 || button > 5 || !button_held(button)) return {};
    begin(static_cast<int>(button), static_cast<int>(x), static_cast<int>(y), gdk_event_get_time(last_press.get()));
    return {};
  }

  bool button_held(guint button) const {
    GdkWindow* g = gtk_widget_get_window(window);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!g || !pointer) return false;
    GdkModifierType mask{};
    gdk_window_get_device_position(g, pointer, nullptr, nullptr, &mask);
    return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
  }

  // Runs `job` on the command runtime's pool and settles `responder` with
  // the JSON text it answers, or its sentence.
  void settle_later(Responder responder, std::move_only_function<Result<std::string>()> job) {
    app->runtime().spawn_blocking(
        [job = std::move(job)]() mutable -> JobResult {
          Result<std::string> answer = job();
          if (!answer) return fail(answer.error());
          return AnswerWriter([text = std::move(*answer)]() mutable { return std::move(text); });
        },
        [responder = std::move(responder)](JobOutcome outcome) mutable {
          if (auto* failure = std::get_if<JobFailure>(&outcome)) return responder.reject(failure->description);
          JobResult& result = std::get<JobResult>(outcome);
          if (!result) return responder.reject(result.error());
          responder.resolve((*result)());
        });
  }

  Status emit(std::string_view event, std::string payload_json) {
    if (!valid_event_name(event)) return fail(std::string(bad_event_name));
    if (payload_json.empty() ||
        !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr))
      return fail(std::string(bad_payload));
    {
      std::lock_guard lock(events_mu);
      events.emplace_back(std::string(event), std::move(payload_json));
    }
    schedule_flush();
    return {};
  }

  // A responder that also notes the call's outcome for the automation.
  Responder recorded(const std::string& name, Responder inner) {
    return Responder([inner = std::move(inner), name, weak = self](bool ok, std::string json) mutable {
      std::string reason;
      if (!ok) {
        auto j = Json::parse(json, nullptr, false);
        reason = j.is_string() ? j.get<std::string>() : json;
      }
      if (auto impl = weak.lock()) {
        std::lock_guard lock(impl->automation_mu);
        const bool refused = !ok && (reason == command_not_found(name) ||
                                     reason == command_not_allowed(name));
        if (impl->automation) impl->automation->record(name, refused ? "refused" : "answered", refused ? reason : "");
      }
      if (ok) inner.resolve(std::move(json));
      else inner.reject(reason);
    });
  }

  // A large answer goes to the page as an argument of a function call,
  // which WebKit carries far more cheaply than a reply of the same size;
  // the reply that follows names it. Should the call fail (the page moved
  // on, say), the reply carries the answer itself as small ones do. When
  // most of it is the page's kept answer to the same call (the list read
  // again after news), only the pieces that differ go, and the page builds
  // the rest from what it kept.
  void hand_over(std::shared_ptr<ReplyBox> box, const std::string& load, const std::string& call,
                 std::shared_ptr<const std::string> text) {
    const std::string id = std::to_string(++answers_handed);
    // Nothing is kept for a load the page has left.
    const std::optional<std::size_t> slot = load == token ? kept.slot_for(call, *text) : std::nullopt;
    const KeptAnswers::Answer* base = slot ? kept.base(*slot, call) : nullptr;
    std::optional<std::string> pieces;
    if (base) pieces = text_delta(*base->text, *text);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "load", g_variant_new_string(load.c_str()));
    g_variant_builder_add(&b, "{sv}", "id", g_variant_new_string(id.c_str()));
    g_variant_builder_add(&b, "{sv}", "slot", g_variant_new_string(slot ? std::to_string(*slot).c_str() : ""));
    if (pieces) {
      g_variant_builder_add(&b, "{sv}", "text", g_variant_new_string(""));
      g_variant_builder_add(&b, "{sv}", "base", g_variant_new_string(base->id.c_str()));
      g_variant_builder_add(&b, "{sv}", "pieces", g_variant_new_string(pieces->c_str()));
    } else {
      // The variant reads the text where it lies, its end the string's NUL.
      using Text = std::shared_ptr<const std::string>;
      const Owned<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
          text->data(), text->size() + 1, drop_user_data<Text>, lend_user_data<Text>(text)));
      g_variant_builder_add(&b, "{sv}", "text", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes.get(), TRUE));
      g_variant_builder_add(&b, "{sv}", "base", g_variant_new_string(""));
      g_variant_builder_add(&b, "{sv}", "pieces", g_variant_new_string(""));
    }
    if (slot) kept.keep(*slot, {call, id, text});
    struct Pending {
      std::shared_ptr<ReplyBox> box;
      std::weak_ptr<Impl> impl;
      std::optional<std::size_t> slot;
      std::string id;
      std::shared_ptr<const std::string> text;
      bool pieces;
    };
    webkit_web_view_call_async_javascript_function(
        view, "return window.__pelgoShellAnswer(load, id, text, slot, base, pieces);", -1,
        g_variant_builder_end(&b), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          auto pending = take_user_data<Pending>(p);
          const Owned<JSCValue> done(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
          const bool taken = done && jsc_value_is_boolean(done.get()) && jsc_value_to_boolean(done.get());
          auto impl = pending->impl.lock();
          if (taken) {
            if (impl && pending->pieces) ++impl->taken_as_pieces;
            return reply_with(*pending->box, "{\"at\":\"" + pending->id + "\"}");
          }
          if (impl && pending->slot) impl->kept.drop(*pending->slot, pending->id);
          reply_with(*pending->box, "{\"ok\":" + *pending->text + "}");
        },
        lend_user_data(Pending{std::move(box), self, slot, id, std::move(text), pieces.has_value()}));
  }

  // Main thread: the answer goes to the page that asked.
  void answer_page(PageReply reply, ReadyAnswer answer) {
    if (answer.large && view) return hand_over(std::move(reply.box), reply.load, reply.key, std::move(answer.large));
    if (answer.large) return reply_with(*reply.box, "{\"ok\":" + *answer.large + "}");
    reply_with(*reply.box, (answer.ok ? "{\"ok\":" : "{\"err\":") + answer.json + "}");
  }

  void take_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    const std::string name = jsc_value_is_object(value) ? property_string(value, "cmd") : std::string();
    std::string args = jsc_value_is_object(value) ? property_string(value, "args") : std::string();
    // A large answer is kept by the call that asked for it; a call with long
    // arguments (a draft, say) is not one the page makes again.
    PageReply page{std::make_shared<ReplyBox>(reply, jsc_value_get_context(value)), token,
                   args.size() <= 1024 ? name + '\n' + args : std::string()};
    const std::string mail = name.starts_with("mail_") ? name : std::string();
    if (!jsc_value_is_object(value) || property_string(value, "token") != token || token.empty()) {
      if (automation) automation->record(name, "refused", std::string(refused_sender));
      return reply_with(*page.box, "{\"err\":" + json_quote(refused_sender) + "}");
    }
    if (!mail.empty()) note_start_step("asked " + mail);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string at = uri ? uri : "";
    const std::string origin = at.starts_with(own_page_prefix()) ? context.local_origin : at;
    auto allowed = check_permission(context, name, context.window.label, origin);
    if (allowed && !name.starts_with("plugin:") && take_early(name, args, page)) return;
    Responder responder([page = std::move(page), weak = self, mail](bool ok, std::string json) mutable {
      if (!mail.empty()) note_start_step("answered " + mail);
      post_to_main([page = std::move(page), weak = std::move(weak), ready = ready_answer(ok, std::move(json))]() mutable {
        if (auto impl = weak.lock()) impl->answer_page(std::move(page), std::move(ready));
      });
    });
    if (automation) responder = recorded(name, std::move(responder));
    CommandCall call{name, std::move(args), std::move(responder), *app, *app};
    if (!allowed) {
      call.responder.reject(allowed.error());
      return;
    }
    if (run_window_command(*this, call)) return;
    if (!handler || !handler(call)) {
      if (call.responder) call.responder.reject(command_not_found(call.name));
    }
  }
};

namespace {

// ---- The window's own commands -------------------------------------------
//
// One row a command: answered at once with JSON text, or later through the
// call's responder (the updater's and the process's commands).

using AnswerNow = Result<std::string> (*)(App::Impl& impl, Args& args);
using AnswerLater = void (*)(App::Impl& impl, CommandCall& call);

struct WindowCommand {
  std::string_view name;
  std::variant<AnswerNow, AnswerLater> body;
};

GtkWindow* window_of(App::Impl& impl) { return GTK_WINDOW(impl.window); }

const std::string null_answer = "null";

Result<std::string> close_window(App::Impl& impl, Args&) {
  gtk_window_close(window_of(impl));
  return null_answer;
}

Result<std::string> minimize_window(App::Impl& impl, Args&) {
  gtk_window_iconify(window_of(impl));
  return null_answer;
}

Result<std::string> toggle_maximize(App::Impl& impl, Args&) {
  GtkWindow* w = window_of(impl);
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
  else gtk_window_maximize(w);
  return null_answer;
}

Result<std::string> is_maximized(App::Impl& impl, Args&) {
  return std::string(gtk_window_is_maximized(window_of(impl)) ? "true" : "false");
}

Result<std::string> is_focused(App::Impl& impl, Args&) {
  return std::string(gtk_window_is_active(window_of(impl)) ? "true" : "false");
}

Result<std::string> window_title(App::Impl& impl, Args&) {
  const char* title = gtk_window_get_title(window_of(impl));
  return json_quote(title ? title : "");
}

Result<std::string> start_dragging(App::Impl& impl, Args&) {
  GtkWindow* w = window_of(impl);
  auto begun = impl.begin_drag([w](int button, int x, int y, guint32 time) {
    gtk_window_begin_move_drag(w, button, x, y, time);
  });
  if (!begun) return fail(begun.error());
  return null_answer;
}

Result<std::string> start_resize_dragging(App::Impl& impl, Args& args) {
  GtkWindow* w = window_of(impl);
  auto direction = args.text("value");
  if (!direction) return fail(direction.error());
  const auto edge = top_edge(*direction);
  if (!edge) return fail(std::string(bad_edge));
  auto begun = impl.begin_drag([w, edge](int button, int x, int y, guint32 time) {
    gtk_window_begin_resize_drag(w, *edge, button, x, y, time);
  });
  if (!begun) return fail(begun.error());
  return null_answer;
}

Result<std::string> set_background_color(App::Impl& impl, Args& args) {
  auto value = args.any("value");
  if (!value) return fail(value.error());
  auto colour = colour_of(*value);
  if (!colour) return fail(colour.error());
  webkit_web_view_set_background_color(impl.view, &*colour);
  return null_answer;
}

Result<std::string> set_title(App::Impl& impl, Args& args) {
  auto title = args.text("value");
  if (!title) return fail(title.error());
  gtk_window_set_title(window_of(impl), title->c_str());
  return null_answer;
}

Result<std::string> app_version(App::Impl& impl, Args&) { return json_quote(impl.context.version_text); }
Result<std::string> app_name(App::Impl& impl, Args&) { return json_quote(impl.context.product_name); }
Result<std::string> app_identifier(App::Impl& impl, Args&) { return json_quote(impl.context.identifier); }
Result<std::string> shell_version(App::Impl& impl, Args&) { return json_quote(impl.app->web_view_version()); }

// Listening is the page's own business: every event goes to the page.
Result<std::string> listening(App::Impl&, Args&) { return null_answer; }

void check_for_update(App::Impl& impl, CommandCall& call) {
  // A build without the updater's key has no updater: never an update.
  if (!impl.updater) return call.responder.resolve("null");
  impl.settle_later(std::move(call.responder), [session = impl.updater]() -> Result<std::string> {
    Result<Json> found = session->check();
    if (!found) return fail(found.error());
    return json_compact(*found);
  });
}

void download_and_install(App::Impl& impl, CommandCall& call) {
  if (!impl.updater) return call.responder.reject(no_updater);
  const Result<Json> args = json_parse(call.args);
  const Json* rid = args && args->is_object() && args->contains("rid") ? &args->at("rid") : nullptr;
  const Json* channel = args && args->is_object() && args->contains("channel") ? &args->at("channel") : nullptr;
  if (!rid || !channel || !rid->is_number_unsigned() || !channel->is_number_unsigned())
    return call.responder.reject(bad_download_args);
  impl.settle_later(std::move(call.responder), [session = impl.updater, sink = impl.app->event_sink(),
                                                rid = rid->get<std::uint64_t>(),
                                                channel = channel->get<std::uint64_t>()]() -> Result<std::string> {
    // From this one thread, so the page sees the events in order and the
    // end after the last of them.
    const Status done = session->download_and_install(rid, [&](const DownloadEvent& e) {
      (void)sink(download_event, json_compact(Json{{"channel", channel}, {"message", download_event_json(e)}}));
    });
    Json end = {{"channel", channel}, {"done", true}, {"error", nullptr}};
    if (!done) end["error"] = done.error();
    (void)sink(download_event, json_compact(end));
    if (!done) return fail(done.error());
    return std::string("null");
  });
}

void restart(App::Impl& impl, CommandCall& call) {
  if (Status ok = check_relaunch(impl.program); !ok) return call.responder.reject(ok.error());
  // The new program starts once this one has let go of its window, its
  // automation socket and its store.
  impl.relaunch = true;
  call.responder.resolve("null");
  gtk_window_close(window_of(impl));
}

const WindowCommand window_commands[] = {
    {"plugin:window|close", close_window},
    {"plugin:window|minimize", minimize_window},
    {"plugin:window|toggle_maximize", toggle_maximize},
    {"plugin:window|internal_toggle_maximize", toggle_maximize},
    {"plugin:window|is_maximized", is_maximized},
    {"plugin:window|is_focused", is_focused},
    {"plugin:window|title", window_title},
    {"plugin:window|start_dragging", start_dragging},
    {"plugin:window|start_resize_dragging", start_resize_dragging},
    {"plugin:window|set_background_color", set_background_color},
    {"plugin:window|set_title", set_title},
    {"plugin:app|version", app_version},
    {"plugin:app|name", app_name},
    {"plugin:app|identifier", app_identifier},
    {"plugin:app|shell_version", shell_version},
    {"plugin:event|listen", listening},
    {"plugin:event|unlisten", listening},
    {"plugin:updater|check", check_for_update},
    {"plugin:updater|download_and_install", download_and_install},
    {"plugin:process|restart", restart},
};

bool run_window_command(App::Impl& impl, CommandCall& call) {
  if (!call.name.starts_with("plugin:")) return false;
  const auto row = std::ranges::find(window_commands, call.name, &WindowCommand::name);
  if (row == std::end(window_commands)) {
    call.responder.reject(command_not_found(call.name));
    return true;
  }
  if (const auto* later = std::get_if<AnswerLater>(&row->body)) {
    (*later)(impl, call);
    return true;
  }
  Args args(call.name, call.args);
  auto answer = std::get<AnswerNow>(row->body)(impl, args);
  if (answer) call.responder.resolve(*answer);
  else call.responder.reject(answer.error());
  return true;
}

}  // namespace

const ApplicationContext& App::context() const { return impl_.context; }

std::shared_ptr<Service> App::service() { return state<Service>(); }

void App::manage_service(std::shared_ptr<Service> service) { manage(std::move(service)); }

SetupWindow* App::window(std::string_view label) {
  return impl_.window && label == impl_.context.window.label ? this : nullptr;
}

PendingSignIn& App::pending_sign_in() {
  std::lock_guard lock(state_mu_);
  auto& slot = state_[std::type_index(typeid(PendingSignIn))];
  if (!slot) slot = std::make_shared<PendingSignIn>();
  return *static_cast<PendingSignIn*>(slot.get());
}

Status App::emit(std::string_view event, std::string payload_json) {
  return impl_.emit(event, std::move(payload_json));
}

EventSink App::event_sink() const {
  return [weak = impl_.self](std::string_view event, std::string payload_json) -> Status {
    if (!valid_event_name(event)) return fail(std::string(bad_event_name));
    if (auto impl = weak.lock()) return impl->emit(event, std::move(payload_json));
    return {};
  };
}

void App::release_state() {
  std::unordered_map<std::type_index, std::shared_ptr<void>> old;
  {
    std::lock_guard lock(state_mu_);
    old.swap(state_);
  }
}

Result<std::filesystem::path> App::data_folder() const { return app_data_folder_path(); }

std::optional<std::filesystem::path> App::downloads_folder() const {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

std::string App::web_view_version() const {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

namespace {

std::optional<std::filesystem::path> run_save_dialog(GtkWindow* parent, const std::string& name,
                                                     const std::optional<std::filesystem::path>& folder) {
  const Owned<GtkFileChooserNative> dialog(
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) == GTK_RESPONSE_ACCEPT) {
    if (const GText file{gtk_file_chooser_get_filename(chooser)}) chosen = std::filesystem::path(file.get());
  }
  return chosen;
}

}  // namespace

std::optional<std::filesystem::path> App::ask_save_path(const std::string& name,
                                                        const std::optional<std::filesystem::path>& folder) {
  if (g_main_context_is_owner(g_main_context_default()))
    return run_save_dialog(GTK_WINDOW(impl_.window), name, folder);
  auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto future = answer->get_future();
  post_to_main([weak = impl_.self, answer, name, folder] {
    auto impl = weak.lock();
    answer->set_value(impl ? run_save_dialog(GTK_WINDOW(impl->window), name, folder) : std::nullopt);
  });
  return future.get();
}

namespace {

Result<MonitorInfo> monitor_info(GdkMonitor* monitor) {
  if (!monitor) return fail("No monitor was found.");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return MonitorInfo{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                     static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)};
}

}  // namespace

Result<MonitorInfo> App::current_monitor() const {
  GdkWindow* w = gtk_widget_get_window(impl_.window);
  if (!w) return fail("The window is not shown.");
  return monitor_info(gdk_display_get_monitor_at_window(gtk_widget_get_display(impl_.window), w));
}

Result<MonitorInfo> App::primary_monitor() const {
  return monitor_info(gdk_display_get_primary_monitor(gtk_widget_get_display(impl_.window)));
}

Result<PixelSize> App::inner_size() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(impl_.window), &w, &h);
  const int scale = gtk_widget_get_scale_factor(impl_.window);
  return PixelSize{static_cast<unsigned>(w * scale), static_cast<unsigned>(h * scale)};
}

Result<PixelSize> App::outer_size() const {
  GdkWindow* w = gtk_widget_get_window(impl_.window);
  if (!w) return fail("The window is not shown.");
  GdkRectangle frame;
  gdk_window_get_frame_extents(w, &frame);
  const int scale = gtk_widget_get_scale_factor(impl_.window);
  return PixelSize{static_cast<unsigned>(frame.width * scale), static_cast<unsigned>(frame.height * scale)};
}

Status App::set_inner_size(PixelSize size) {
  const int scale = gtk_widget_get_scale_factor(impl_.window);
  gtk_window_resize(GTK_WINDOW(impl_.window), static_cast<int>(size.width) / scale,
                    static_cast<int>(size.height) / scale);
  return {};
}

Status App::set_outer_position(int x, int y) {
  const int scale = gtk_widget_get_scale_factor(impl_.window);
  // GTK places a window that draws its own frame by what lies inside the
  // frame's margins, which are as wide on either side.
  int dx = 0, dy = 0;
  if (impl_.integrated) {
    const auto inner = inner_size();
    const auto outer = outer_size();
    if (inner && outer) {
      dx = static_cast<int>(outer->width > inner->width ? outer->width - inner->width : 0) / 2;
      dy = static_cast<int>(outer->height > inner->height ? outer->height - inner->height : 0) / 2;
    }
  }
  gtk_window_move(GTK_WINDOW(impl_.window), (x + dx) / scale, (y + dy) / scale);
  return {};
}

Status App::maximize() {
  gtk_window_maximize(GTK_WINDOW(impl_.window));
  return {};
}

bool App::is_maximized() const { return gtk_window_is_maximized(GTK_WINDOW(impl_.window)); }

void App::close() { gtk_window_close(GTK_WINDOW(impl_.window)); }

std::uint64_t App::answers_taken_as_pieces() const { return impl_.taken_as_pieces; }

void App::ask_early(std::string name, std::string args_json) { impl_.ask_early(std::move(name), std::move(args_json)); }

Status App::install_titlebar() {
  if (!impl_.integrated) return fail(std::string(no_integrated_caption));
  return {};
}

Status App::set_max_button(double x, double y, double width, double height) {
  set_max_button_rect(static_cast<double>(gtk_widget_get_scale_factor(impl_.window)), x, y, width, height);
  return {};
}

void App::evaluate(const std::string& body, const std::string& args_json,
                   std::function<void(Result<std::string>)> done) {
  const std::string wrapped =
      "return (async function (args) {\n" + body +
      "\n}).call(null, JSON.parse(argsText)).then((v) => { const t = JSON.stringify(v); return t === undefined ? "
      "\"null\" : t; });";
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "argsText", g_variant_new_string(args_json.c_str()));
  using Done = std::function<void(Result<std::string>)>;
  webkit_web_view_call_async_javascript_function(
      impl_.view, wrapped.c_str(), -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto done = take_user_data<Done>(p);
        GError* error = nullptr;
        const Owned<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
        const Owned<GError, g_error_free> failure(error);
        if (!value) return (*done)(fail(failure ? failure->message : "The script failed."));
        const GText text(jsc_value_to_string(value.get()));
        (*done)(std::string(text ? text.get() : "null"));
      },
      lend_user_data<Done>(std::move(done)));
}

namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto refuse = [request](const char* why) {
    const Owned<GError, g_error_free> e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why));
    webkit_uri_scheme_request_finish_error(request, e.get());
  };
  if (!uri || !std::string_view(uri).starts_with(own_page_prefix()))
    return refuse("Only this program's own pages are served.");
  // The path as the request wrote it, escapes and all: the lookup decodes.
  std::string_view path = std::string_view(uri).substr(own_page_prefix().size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  auto served = serve_file(impl->context, path);
  if (!served) return refuse(served.error().c_str());
  const gsize length = served->bytes.size();
  const Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(served->bytes.data(), length));
  const Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const Owned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  const std::string type(served->content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (served->policy) soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && allowed_frame_uri(uri)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    // A navigation's request does not say which frame it is for; its
    // response does. Refused there, a frame's load never commits: the
    // reader's frame keeps the message it showed.
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(r));
      const std::string_view u = uri ? uri : "";
      const bool ok = webkit_response_policy_decision_is_main_frame_main_resource(r) ? u.starts_with(own_page_prefix())
                                                                                      : allowed_subframe_uri(u);
      if (ok) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    note_start_step("page asked");
    // A new document gets a new token before it can run a line.
    std::lock_guard lock(impl->events_mu);
    impl->page_ready = false;
    impl->install_page_scripts();
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    note_start_step("page committed");
  } else if (event == WEBKIT_LOAD_FINISHED) {
    note_start_step("page loaded");
    {
      std::lock_guard lock(impl->events_mu);
      impl->page_ready = true;
    }
    impl->schedule_flush();
  }
}

// Closing the window while a message is being written saves it to Drafts
// first, as the composer's Close does. A save that fails keeps the window
// open with the page's toast, and a second close then leaves the message
// unsaved (the page says so). A page that cannot answer holds nothing up.
void end_close(App::Impl& impl, std::uint64_t ask, bool close) {
  if (!impl.closing || impl.close_asks != ask) return;
  impl.closing = false;
  if (impl.close_timer) g_source_remove(impl.close_timer);
  impl.close_timer = 0;
  if (!close) return;
  impl.close_saved = true;
  gtk_window_close(GTK_WINDOW(impl.window));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // The update path has saved already.
  if (impl->close_saved || impl->relaunch) return FALSE;
  {
    std::lock_guard lock(impl->events_mu);
    if (!impl->page_ready) return FALSE;
  }
  if (impl->closing) return TRUE;
  impl->closing = true;
  const std::uint64_t ask = ++impl->close_asks;
  impl->close_timer = g_timeout_add(close_save_wait_ms, [](gpointer p) -> gboolean {
    auto* impl = static_cast<App::Impl*>(p);
    impl->close_timer = 0;
    end_close(*impl, impl->close_asks, true);
    return G_SOURCE_REMOVE;
  }, impl);
  impl->app->evaluate(
      "const mail = window.PelgoMail;\n"
      "if (!mail || !mail.saveBeforeClose) return true;\n"
      "return mail.saveBeforeClose().then(() => true, () => false);",
      "{}", [weak = impl->self, ask](Result<std::string> answer) {
        if (auto impl = weak.lock()) end_close(*impl, ask, !answer || *answer != "false");
      });
  return TRUE;
}


// The first fit, before the window is first shown: a window shown larger
// than the work area is cut to it by the window manager, and would then
// measure as fitting, uncentred. The window manager gets the fitted size
// and place with the map; the setup hook's fit afterwards finds the same.
void fit_before_show(App& app, GtkWindow* window) {
  gtk_widget_realize(GTK_WIDGET(window));
  learn_frame_before_map(window);
  fit_first_window(app, is_wayland());
}

// The window manager frames the window before it maps it; the setup hook
// measures that frame. A display without a window manager maps at once.
void wait_until_mapped(GtkWindow* window) {
  bool mapped = false, late = false;
  const gulong on_map = g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                                           *static_cast<bool*>(p) = true;
                                           return FALSE;
                                         }),
                                         &mapped);
  const guint timer = g_timeout_add(
      map_wait_ms,
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  while (!mapped && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(timer);
  g_signal_handler_disconnect(window, on_map);
}

// The frame GTK draws itself (its resize border) lies inside the window
// the window manager sizes, so the minimum size grows by it, or the page
// gets less than the minimum.
void keep_minimum_inside_frame(GtkWindow* window, GdkGeometry hints) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
  if (!g) return;
  GdkRectangle frame{0, 0, 0, 0};
  gdk_window_get_frame_extents(g, &frame);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  if (frame.width <= width && frame.height <= height) return;
  hints.min_width += std::max(0, frame.width - width);
  hints.min_height += std::max(0, frame.height - height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// Every size of the program's icon: the window manager and the panels each
// take the one that fits them.
void set_window_icons(GtkWindow* window, WindowIcons pngs) {
  GList* icons = nullptr;
  for (const auto& [side, png] : pngs) {
    const Owned<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) continue;
    const bool written =
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    if (gdk_pixbuf_loader_close(loader.get(), nullptr) && written) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
        icons = g_list_append(icons, g_object_ref(pixbuf));
    }
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

void look_for_session_bus_in_its_place() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if ((address && *address) || !runtime || !*runtime) return;
  const std::string bus = std::string(runtime) + "/bus";
  if (g_file_test(bus.c_str(), G_FILE_TEST_EXISTS)) return;
  if (const GText launcher{g_find_program_in_path("dbus-launch")}) return;
  const GText escaped(g_dbus_address_escape_value(bus.c_str()));
  g_setenv("DBUS_SESSION_BUS_ADDRESS", (std::string("unix:path=") + escaped.get()).c_str(), TRUE);
}

namespace {

bool no_gpu = false;  // set once, before any other thread starts

// The engine asks the GL vendor library for a display in this process too,
// which loads the software driver (some 50 MiB). The library reads its
// vendors once, at its first call: made here with a list naming none, it
// has none in this process, and the engine then shows the web process's
// frames from shared memory. The web process, started later, reads the
// usual list: it cannot start without a display.
void find_no_gl_vendor_here() {
  using QueryString = const char* (*)(void* display, int name);
  auto query = reinterpret_cast<QueryString>(dlsym(RTLD_DEFAULT, "eglQueryString"));
  if (!query) return;
  constexpr const char* vendors = "__EGL_VENDOR_LIBRARY_DIRS";
  const char* given = g_getenv(vendors);
  const std::optional<std::string> kept = given ? std::optional<std::string>(given) : std::nullopt;
  g_setenv(vendors, "/dev/null", TRUE);
  constexpr int egl_extensions = 0x3055;
  (void)query(nullptr, egl_extensions);
  if (kept) g_setenv(vendors, kept->c_str(), TRUE);
  else g_unsetenv(vendors);
}

}  // namespace

void paint_on_the_processor_without_a_gpu(const char* render_nodes) {
  constexpr const char* choice = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  if (g_getenv(choice)) return;
  const char* software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  bool gpu = false;
  if (!software || !*software || std::string_view(software) == "0" || std::string_view(software) == "false") {
    if (GDir* dir = g_dir_open(render_nodes, 0, nullptr)) {
      while (const char* name = g_dir_read_name(dir))
        if ((gpu = std::string_view(name).starts_with("renderD"))) break;
      g_dir_close(dir);
    }
  }
  if (gpu) return;
  g_setenv(choice, "1", FALSE);
  // Nor is GL loaded in this process: GTK draws the window with cairo.
  no_gpu = true;
  g_setenv("GDK_GL", "disable", FALSE);
  find_no_gl_vendor_here();
}

void choose_painting(WebKitSettings* settings) {
  if (no_gpu) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

namespace {

// The web view, with the page already loading: the web process starts,
// and the page loads, while the window is made and fitted, the window
// manager frames it and the hook runs; the page is laid out at the
// window's size once it has one.
void make_view(App::Impl& impl) {
  impl.web_context.reset(webkit_web_context_new());
  webkit_web_context_register_uri_scheme(impl.web_context.get(), std::string(app_scheme).c_str(), serve_request,
                                         &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());

  impl.content.reset(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(impl.content.get(), handler_name, nullptr);
  g_signal_connect(impl.content.get(), "script-message-with-reply-received::pelgo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     static_cast<App::Impl*>(data)->take_or_hold(value, reply);
                     return TRUE;
                   }),
                   &impl);

  const Owned<WebKitSettings> settings(webkit_settings_new());
  choose_painting(settings.get());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_javascript(settings.get(), !impl.context.window.javascript_disabled);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  // Under automation the page's console, policy refusals included, goes to
  // standard output for the test to read.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), impl.automation != nullptr);

  // Floating: the window takes it.
  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context.get(),
                                           "user-content-manager", impl.content.get(), "settings", settings.get(),
                                           nullptr));
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(impl.view, "permission-request", G_CALLBACK(on_permission), &impl);
  g_signal_connect(impl.view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                             WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(impl.view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer)
                                                       -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(impl.view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer data) -> gboolean {
                     static_cast<App::Impl*>(data)->last_press.reset(gdk_event_copy(event));
                     return FALSE;
                   }),
                   &impl);
  note_start_step("view made");
  webkit_web_view_load_uri(impl.view, (own_page_prefix() + impl.context.window.url).c_str());
  note_start_step("page load begun");
}

// The window "main" around the view, shown, mapped and fitted.
void make_window(App::Impl& impl) {
  const WindowConfig& config = impl.context.window;
  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl.window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(config.min_width);
  hints.min_height = static_cast<int>(config.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  // The frame is chosen once, before the first show: a change of the
  // setting shows at the next start. GTK then draws the frame itself around
  // a titlebar that never shows, so the window manager adds no caption and
  // the page's top row reaches the window's top edge.
  impl.integrated = config.decorations && integrated_caption_chosen(read_window_setting("titlebar"));
  if (impl.integrated) {
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_window_set_titlebar(window, bar);
  }
  set_window_icons(window, impl.context.icons);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl.view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  // What comes after the window (a late raise, the automation) finds none.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_widget_destroyed), &impl.window);
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
                     static_cast<App::Impl*>(data)->note_size(event->width, event->height);
                     return FALSE;
                   }),
                   &impl);
  g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                     if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) static_cast<App::Impl*>(data)->note_size(-1, -1);
                     return FALSE;
                   }),
                   &impl);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                     const bool active = gtk_window_is_active(GTK_WINDOW(object));
                     (void)static_cast<App::Impl*>(data)->emit("shell://focus", active ? "true" : "false");
                   }),
                   &impl);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &impl);
  gtk_widget_add_events(impl.window, GDK_PROPERTY_CHANGE_MASK);
  if (!config.maximized) fit_before_show(*impl.app, window);
  gtk_widget_show_all(impl.window);
  if (config.maximized) gtk_window_maximize(window);
  wait_until_mapped(window);
  note_start_step("window mapped");
  if (impl.integrated) keep_minimum_inside_frame(window, hints);
}

// Once the main loop has ended (or never began, after a failed hook).
void tear_down(App::Impl& impl) {
  if (impl.close_timer) g_source_remove(impl.close_timer);
  impl.close_timer = 0;
  {
    std::lock_guard lock(impl.automation_mu);
    impl.automation.reset();
  }
  impl.last_press.reset();
  // A download left running would keep its half file beside the program.
  if (impl.updater) impl.updater->cancel();
  // Commands still running may use the managed state: they end first.
  impl.app->runtime().shutdown(command_exit_grace);
  impl.app->release_state();
  {
    std::lock_guard lock(impl.events_mu);
    impl.view = nullptr;
  }
  impl.content.reset();
  impl.web_context.reset();
}

}  // namespace

Status run_app(ApplicationContext context, CommandHandler handler, SetupHook setup, InstanceClaim* claim) {
  // The window's class under X and its application id under Wayland are
  // the application identifier, which also names the desktop entry: the
  // launcher and the running window are then one.
  g_set_prgname(context.identifier.c_str());
  // The name people read, where GTK names the program (a dialog with no
  // title of its own, as the save dialog is); once a process, as GLib asks.
  static std::once_flag named;
  std::call_once(named, [&] { g_set_application_name(context.window.title.c_str()); });
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("error while running PelgoMail: cannot open display: ") + (display ? display : ""));
  }
  note_start_step("display open");
  auto impl = std::make_shared<App::Impl>();
  impl->self = impl;
  impl->context = std::move(context);
  impl->handler = std::move(handler);
  impl->setup = std::move(setup);
  impl->app = std::make_unique<App>(*impl);
  gdk_set_program_class(impl->context.identifier.c_str());
  if (auto program = running_program_path()) impl->program = *program;
  if (!impl->context.updater.pubkey.empty() && !impl->program.empty()) {
    impl->updater = std::make_shared<UpdaterSession>(
        UpdaterConfig{.endpoints = impl->context.updater.endpoints,
                      .pubkey = impl->context.updater.pubkey,
                      .program = impl->program,
                      .current_version = impl->context.version_text,
                      .user_agent = impl->context.product_name + "/" + impl->context.version_text});
  }
  impl->automation = Automation::start({[weak = std::weak_ptr<App::Impl>(impl)](
                                            const Json& request, std::function<void(Result<Json>)> done) {
    post_to_main([weak, request, done = std::move(done)]() mutable {
      if (auto impl = weak.lock(); impl && (impl->window || request.value("op", "") == "dialogs"))
        run_automation_op({*impl->app, GTK_WINDOW(impl->window), impl->view, impl->integrated}, request, std::move(done));
      else done(fail("The window has closed."));
    });
  }});
  make_view(*impl);
  make_window(*impl);
  if (claim) {
    claim->on_raise([weak = std::weak_ptr<App::Impl>(impl)] {
      if (auto impl = weak.lock(); impl && impl->window) gtk_window_present(GTK_WINDOW(impl->window));
    });
  }

  Status status;
  std::string failure;
  if (impl->setup) {
    if (auto ok = impl->setup(*impl->app); !ok) {
      failure = ok.error();
      status = fail(std::string(setup_failed_prefix) + failure);
    }
  }
  note_start_step("setup done");
  impl->release_held(static_cast<bool>(status));
  if (status) {
    gtk_main();
  } else {
    // The window goes from the screen at once; the automation still sees
    // it, and the dialog, until the user has read why.
    g_signal_handlers_disconnect_by_data(impl->window, nullptr);
    gtk_widget_hide(impl->window);
    auto folder = impl->app->data_folder();
    show_start_failure(impl->context.window.title, failure,
                       folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt);
    gtk_widget_destroy(impl->window);
  }
  if (claim) claim->leave_bus();
  tear_down(*impl);
  if (claim && impl->relaunch) *claim = InstanceClaim();
  if (status && impl->relaunch) {
    const std::vector<std::string> args = {impl->program.string()};
    if (Status started = relaunch_program(impl->program, args); !started) notice(started.error());
  }
  return status;
}

}  // namespace pelgo
