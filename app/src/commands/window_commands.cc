// The synchronous commands of the window's chrome: each reads its keys and
// calls one function, on the window's thread.
#include "app_account/account.h"
#include "app_lib/browser.h"
#include "app_lib/identity.h"
#include "app_lib/titlebar.h"
#include "bridge/setup.h"
#include "commands/bodies.h"
#include "commands/result_records.h"
#include "signin_account/settings.h"

namespace pelgo {

namespace {

// The about box's short name for this program, and the fact it answers.
constexpr std::string_view about_app_name = "Mail";

// The writer holds its own copy of the bool, so the answer is fixed when the command runs, however
// late the text is made.
JobResult answer_bool(bool value) {
  return AnswerWriter([value] { return std::string(value ? "true" : "false"); });
}

}  // namespace

// The record is wrapped in a Result that has already succeeded, so that it goes through the same
// written call as functions that can fail.
JobResult about_info_command(CommandHost& host, CommandWindow&, Args&) {
  return written(Result<AboutInfo>(build_about_info(about_app_name, suite_version, host.web_view_version())),
                 [](const AboutInfo& about) { return record_json(about); });
}

JobResult titlebar_appearance_command(CommandHost&, CommandWindow&, Args&) {
  return written(Result<TitlebarAppearance>(build_titlebar_appearance()),
                 [](const TitlebarAppearance& appearance) { return record_json(appearance); });
}

JobResult titlebar_install_command(CommandHost&, CommandWindow& window, Args&) {
  return written_null(window.install_titlebar());
}

// Reads the keys in a fixed order and returns at the first failure, so the error names the
// earliest bad key. The window is not touched until all four numbers are in hand.
JobResult titlebar_set_max_button_command(CommandHost&, CommandWindow& window, Args& args) {
  auto x = args.number("x");
  if (!x) return fail(x.error());
  auto y = args.number("y");
  if (!y) return fail(y.error());
  auto width = args.number("width");
  if (!width) return fail(width.error());
  auto height = args.number("height");
  if (!height) return fail(height.error());
  return written_null(window.set_max_button(*x, *y, *width, *height));
}

// The hover state comes from a free function and not from the window argument.
JobResult titlebar_max_hovered_command(CommandHost&, CommandWindow&, Args&) {
  return answer_bool(max_button_hovered());
}

// The integrated caption is the default style, and this build may replace
// itself in place.
JobResult titlebar_default_command(CommandHost&, CommandWindow&, Args&) { return answer_bool(true); }
JobResult can_update_in_place_command(CommandHost&, CommandWindow&, Args&) { return answer_bool(true); }

JobResult package_managed_command(CommandHost&, CommandWindow&, Args&) { return answer_bool(is_package_managed()); }

// Which keys the window may read is decided inside get_window_setting; a refusal comes back as its
// error.
JobResult get_setting_command(CommandHost&, CommandWindow&, Args& args) {
  auto key = args.text("key");
  if (!key) return fail(key.error());
  return written(get_window_setting(*key), [](const Json& value) { return json_compact(value); });
}

JobResult set_setting_command(CommandHost&, CommandWindow&, Args& args) {
  auto key = args.text("key");
  if (!key) return fail(key.error());
  // Taken as any JSON, so an explicit null is passed on as a value, while a missing key fails.
  // Both keys are read before anything is stored, so a malformed call changes nothing.
  auto value = args.any("value");
  if (!value) return fail(value.error());
  return written_null(set_window_setting(*key, *value));
}

// The opener is handed to open_secure_url, which calls for a secure address before using it: an
// http link is refused here, yet mail_open_link_command accepts it.
JobResult open_in_browser_command(CommandHost&, CommandWindow&, Args& args) {
  auto url = args.text("url");
  if (!url) return fail(url.error());
  return written_null(open_secure_url(*url, open_in_default_browser));
}

// Goes straight to the opener, whose own check still limits it to web addresses, so mailto is
// refused.
JobResult mail_open_link_command(CommandHost&, CommandWindow&, Args& args) {
  auto url = args.text("url");
  if (!url) return fail(url.error());
  return written_null(open_in_default_browser(*url));
}

// The running program's path is passed along because the bridge host is looked for beside it.
// Success yields a plain sentence, which json_quote makes into a JSON value.
JobResult mail_thunderbird_setup_command(CommandHost& host, CommandWindow&, Args&) {
  return written(install_thunderbird_addon(running_program_path(), host.downloads_folder(), host.data_folder()),
                 [](const std::string& sentence) { return json_quote(sentence); });
}

JobResult account_signed_in_command(CommandHost&, CommandWindow&, Args&) {
  return answer_bool(is_account_signed_in());
}

}  // namespace pelgo
