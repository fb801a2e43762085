// A call's argument text as the window sends it, read by every argument
// reader and every record reader the commands use. Nothing may crash, and
// a reader answers a value or a sentence, never an empty error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/args.h"
#include "commands/from_window.h"

namespace {

template <class T>
void expect_sentence(const pelgo::Result<T>& read) {
  if (!read && read.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelgo;
  using namespace pelgo::from_window;
  std::string text(reinterpret_cast<const char*>(data), size);

  Args args("fuzz", text);
  expect_sentence(args.text("text"));
  expect_sentence(args.text_list("list"));
  expect_sentence(args.number("number"));
  expect_sentence(args.unsigned_integer("count"));
  expect_sentence(args.time_or_null("time"));
  expect_sentence(args.small_number_or_null("priority"));
  expect_sentence(args.text_or_null("maybe"));
  expect_sentence(args.any("any"));
  expect_sentence(args.secret_text("password"));
  expect_sentence(args.record("scope", scope_from_value));
  expect_sentence(args.record("person", from_window::person_from_value));
  expect_sentence(args.record("view", view_from_value));
  expect_sentence(args.record("server", server_from_value));
  expect_sentence(args.record("config", account_config_from_value));
  expect_sentence(args.record("target", target_from_value));
  expect_sentence(args.record("flags", flags_from_value));
  expect_sentence(args.record("file", draft_file_from_value));
  expect_sentence(args.record("draft", draft_from_value));
  expect_sentence(args.record("patch", account_patch_from_value));

  // The same text as one record, whatever its key would be.
  if (auto value = json_parse(text)) {
    expect_sentence(scope_from_value(*value));
    expect_sentence(from_window::person_from_value(*value));
    expect_sentence(view_from_value(*value));
    expect_sentence(server_from_value(*value));
    expect_sentence(account_config_from_value(*value));
    expect_sentence(target_from_value(*value));
    expect_sentence(flags_from_value(*value));
    expect_sentence(draft_file_from_value(*value));
    expect_sentence(draft_from_value(*value));
    expect_sentence(account_patch_from_value(*value));
  }
  return 0;
}
