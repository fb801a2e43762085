// Writing the window's records: the all-accounts message list of the store
// benchmark's data beside the store query that reads it, and a message
// with ten 8 MiB pictures with the memory its writing takes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "commands/result_records.h"
#include "store/store_bench_data.h"
#include "util/codec.h"

namespace {

// Live and peak heap bytes, to see what writing a record holds at once.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocated(std::size_t n) {
  const std::size_t now = live_bytes.fetch_add(n) + n;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Each block carries its size in front, so delete can count it back. The
// compiler takes free() here for a mismatch with the new it replaces.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  auto* block = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (!block) throw std::bad_alloc();
  *block = n;
  note_allocated(n);
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  live_bytes.fetch_sub(*block);
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace pelgo {
namespace {

using namespace bench_data;

void BM_StoreListAllAccounts(benchmark::State& state) {
  Store& store = *bench_store().store;
  for (auto _ : state) {
    auto list = store_list_messages(store, {}, message_list_limit);
    if (!list) state.SkipWithError(list.error().c_str());
    benchmark::DoNotOptimize(list);
  }
}

void BM_WriteAllAccountsList(benchmark::State& state) {
  auto list = store_list_messages(*bench_store().store, {}, message_list_limit);
  if (!list) {
    state.SkipWithError(list.error().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = record_json(*list);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["rows"] = static_cast<double>(list->size());
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The list's rows as the store hands them over, each text copied out so
// that writing them can be timed without the query.
struct HeldRows {
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<ListedMessage> rows;

  std::string_view hold(std::string_view text) {
    texts.push_back(std::make_unique<std::string>(text));
    return *texts.back();
  }
  std::optional<std::string_view> hold(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    return hold(*text);
  }
  template <class Record>
  void hold(ListedJson<Record>& json) {
    if (json.as_written) json.text = hold(json.text);
  }
};

HeldRows& held_rows() {
  static HeldRows held = [] {
    HeldRows h;
    auto listed = store_each_listed_message(*bench_store().store, {}, message_list_limit, [&](const ListedMessage& row) {
      ListedMessage m = row;
      m.account = h.hold(m.account);
      m.role = h.hold(m.role);
      m.folder = h.hold(m.folder);
      h.hold(m.from);
      h.hold(m.to);
      h.hold(m.cc);
      m.subject = h.hold(m.subject);
      m.preview = h.hold(m.preview);
      h.hold(m.labels);
      m.message_id = h.hold(m.message_id);
      h.rows.push_back(std::move(m));
    });
    if (!listed) std::abort();
    return h;
  }();
  return held;
}

// mail_list's own writing: the rows into one answer, with room made once.
void BM_WriteListedRows(benchmark::State& state) {
  const HeldRows& held = held_rows();
  // One answer's room for every round: the program's allocator keeps freed
  // memory for the next answer, so its pages are not faulted in again.
  std::string json;
  for (auto _ : state) {
    json.clear();
    json += '[';
    for (const ListedMessage& row : held.rows) {
      if (json.size() > 1) json += ',';
      append_json(json, row);
    }
    json += ']';
    benchmark::DoNotOptimize(json);
  }
  state.counters["rows"] = static_cast<double>(held.rows.size());
  state.counters["bytes"] = static_cast<double>(json.size());
}

MessageDetail ten_pictures() {
  std::mt19937 rng(7);
  std::string picture(max_embedded_picture_bytes, '\0');
  for (char& c : picture) c = static_cast<char>(rng());
  const std::string url = "data:image/png;base64," + base64_encode(picture);
  MessageDetail detail;
  detail.summary = {.id = "a1:1:1", .account = "a1", .folder = "INBOX", .subject = "Pictures"};
  detail.html = "<p>Ten pictures</p>";
  for (int i = 0; i < 10; ++i)
    detail.files.push_back({.id = "f" + std::to_string(i), .name = "p" + std::to_string(i) + ".png",
                            .type = "image/png", .size = picture.size(), .is_inline = true, .url = url});
  return detail;
}

void BM_WriteDetailTenPictures(benchmark::State& state) {
  const MessageDetail detail = ten_pictures();
  std::size_t bytes = 0;
  std::size_t held = 0;
  for (auto _ : state) {
    const std::size_t before = live_bytes.load();
    peak_bytes.store(before);
    std::string json = record_json(detail);
    bytes = json.size();
    held = peak_bytes.load() - before;
    benchmark::DoNotOptimize(json);
  }
  state.counters["answer_MiB"] = static_cast<double>(bytes) / 1048576.0;
  state.counters["peak_extra_MiB"] = static_cast<double>(held) / 1048576.0;
}

// For comparison: the pictures' data URLs alone copied into one answer.
void BM_CopyTenPictureUrls(benchmark::State& state) {
  const MessageDetail detail = ten_pictures();
  for (auto _ : state) {
    std::string out;
    out.reserve(detail.files.size() * detail.files[0].url->size());
    for (const AttachmentInfo& f : detail.files) out += *f.url;
    benchmark::DoNotOptimize(out);
  }
}

constexpr int repetitions = 15;
BENCHMARK(BM_StoreListAllAccounts)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly();
BENCHMARK(BM_WriteAllAccountsList)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly();
BENCHMARK(BM_WriteListedRows)->Unit(benchmark::kMillisecond)->Repetitions(repetitions)->ReportAggregatesOnly();
BENCHMARK(BM_WriteDetailTenPictures)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_CopyTenPictureUrls)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
}  // namespace pelgo

BENCHMARK_MAIN();
