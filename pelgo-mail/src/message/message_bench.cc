// Records per second over a corpus of real messages, against the MIME
// parser alone (parse, no record) on the same bytes. The ratio of the two
// is what matters: building a record should cost little beyond the parse.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "message/message.h"

namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> messages = [] {
    std::vector<std::string> out;
    std::vector<std::filesystem::path> files;
    for (const char* dir : {PYTHON_EMAIL_CORPUS, MESSAGE_TESTDATA}) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().extension() == ".txt" || entry.path().extension() == ".eml") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }();
  return messages;
}

void BM_records(benchmark::State& state) {
  const auto& messages = corpus();
  for (auto _ : state)
    for (const std::string& raw : messages) benchmark::DoNotOptimize(pelgo::parse_message_record(raw, "a1"));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}

void BM_parser_alone(benchmark::State& state) {
  const auto& messages = corpus();
  (void)pelgo::parse_message_record("Subject: x\r\n\r\n", "a1");  // initialises the parser library
  for (auto _ : state) {
    for (const std::string& raw : messages) {
      GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
      benchmark::DoNotOptimize(message);
      if (message) g_object_unref(message);
      g_object_unref(parser);
      g_object_unref(stream);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}

}  // namespace

BENCHMARK(BM_records)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parser_alone)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
