// The cost of a large answer: a 5,000-row mail list (about 3 MB of JSON) from
// the native responder to a parsed value in the page, against the page's own
// JSON.parse of the same text. Runs its own virtual X server; prints medians
// of wall time and of the processor time this program and its WebKit
// processes spent, which a loaded machine stretches far less.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "shell/shell.h"
#include "support/process_tree.h"
#include "support/xvfb.h"

namespace pelgo {
EmbeddedFiles shell_fixture_files();
}

namespace {

using nlohmann::json;

std::string mail_list(int rows) {
  json list = json::array();
  for (int i = 0; i < rows; ++i) {
    list.push_back(json{
        {"id", "a1b2c3:" + std::to_string(i % 7) + ":" + std::to_string(100000 + i)},
        {"account", "a1b2c3"},
        {"role", "inbox"},
        {"folder", "INBOX"},
        {"from", {{"name", "Sender Number " + std::to_string(i)}, {"address", "sender" + std::to_string(i) + "@example.com"}}},
        {"to", json::array({{{"name", "Reader"}, {"address", "reader@example.com"}}})},
        {"cc", json::array()},
        {"subject", "Quarterly figures and the plan for week " + std::to_string(i % 52)},
        {"preview", std::string(260, 'p')},
        {"date", 1760000000000LL - i * 60000LL},
        {"seen", i % 3 == 0},
        {"flagged", i % 11 == 0},
        {"answered", false},
        {"draft", false},
        {"attachments", i % 5},
        {"list", i % 4 == 0},
        {"labels", json::array({"work"})},
        {"snoozedUntil", nullptr},
        {"messageId", "<" + std::to_string(i) + ".message@example.com>"},
    });
  }
  return list.dump();
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Bench {
  std::string text = mail_list(5000);
  double resolved_at = 0;
  std::vector<double> answer, bare, answer_cpu, bare_cpu;
};
Bench* bench = nullptr;

pelgo::Result<json> eval(pelgo::App& app, const std::string& body) {
  std::optional<pelgo::Result<std::string>> r;
  app.evaluate(body, "{}", [&](pelgo::Result<std::string> x) { r = std::move(x); });
  while (!r) g_main_context_iteration(nullptr, TRUE);
  if (!*r) return std::unexpected(r->error());
  return json::parse(**r);
}

gboolean measure(gpointer p) {
  auto& app = *static_cast<pelgo::App*>(p);
  while (eval(app, "return typeof shell === 'object';").value_or(false) != true)
    g_main_context_iteration(nullptr, FALSE);
  (void)eval(app, "window.benchText = await shell.core.invoke('bench_text'); return benchText.length;");
  for (int run = 0; run < 21; ++run) {
    const double cpu0 = pelgo::testing::tree_cpu_ms(getpid());
    auto got = eval(app,
                    "const r = await shell.core.invoke('bench_list');"
                    "return {t: performance.timeOrigin + performance.now(), n: r.length};");
    if (!got || (*got)["n"] != 5000) {
      std::fprintf(stderr, "bench_list failed: %s\n", got ? got->dump().c_str() : got.error().c_str());
      break;
    }
    bench->answer.push_back((*got)["t"].get<double>() - bench->resolved_at);
    const double cpu1 = pelgo::testing::tree_cpu_ms(getpid());
    bench->answer_cpu.push_back(cpu1 - cpu0);
    auto parsed = eval(app,
                       "const t0 = performance.now(); const v = JSON.parse(benchText);"
                       "return {d: performance.now() - t0, n: v.length};");
    if (parsed) bench->bare.push_back((*parsed)["d"].get<double>());
    bench->bare_cpu.push_back(pelgo::testing::tree_cpu_ms(getpid()) - cpu1);
  }
  app.close();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  pelgo::testing::Xvfb xvfb;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  Bench state;
  bench = &state;
  auto context = pelgo::generate_context(pelgo::shell_fixture_files());
  auto handler = [&](pelgo::CommandCall& call) {
    if (call.name == "bench_list") {
      state.resolved_at = now_ms();
      call.responder.resolve(state.text);
    } else if (call.name == "bench_text") {
      call.responder.resolve(json(state.text).dump());
    } else {
      return false;
    }
    return true;
  };
  auto status = pelgo::run_app(std::move(*context), handler, [](pelgo::App& app) -> pelgo::Status {
    g_idle_add(measure, &app);
    return {};
  });
  if (!status || state.answer.empty()) {
    std::fprintf(stderr, "the bench did not run: %s\n", status ? "no answers" : status.error().c_str());
    return 1;
  }
  std::printf("answer of %zu bytes, %zu runs\n", state.text.size(), state.answer.size());
  std::printf("responder to parsed value in the page: median %.1f ms wall, %.1f ms processor\n", median(state.answer),
              median(state.answer_cpu));
  std::printf("the page's bare JSON.parse:             median %.1f ms wall, %.1f ms processor\n", median(state.bare),
              median(state.bare_cpu));
  return 0;
}
