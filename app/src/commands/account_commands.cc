// The account commands: add, change, remove an account, or give it a new
// password, each one operation of the mail service.
#include "app_lib/browser.h"
#include "commands/bodies.h"
#include "commands/from_window.h"
#include "commands/result_records.h"
#include "service/accounts.h"

namespace pelgo {

namespace {

// Holds no state: one opener serves every sign-in.
const OpenUrlFn browser_opener = open_in_default_browser;

}  // namespace

// A bad argument returns before service_job is called, so the service never sees the request.
Result<PoolJob> mail_add_account_command(CommandHost& host, Args& args) {
  auto config = args.record("config", from_window::account_config_from_value);
  if (!config) return fail(config.error());
  // The job owns its config and does not rely on args still existing when it runs. It is mutable
  // because the config is moved out, so it can do its work only once.
  return service_job(host, [config = std::move(*config)](Service& service) mutable {
    return written(add_account(service, std::move(config), browser_opener),
                   [](const std::string& id) { return json_quote(id); });
  });
}

Result<PoolJob> mail_update_account_command(CommandHost& host, Args& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  // Read after the id, so when both are wrong the error names the id.
  auto patch = args.record("patch", from_window::account_patch_from_value);
  if (!patch) return fail(patch.error());
  return service_job(host, [id = std::move(*id), patch = std::move(*patch)](Service& service) {
    return written(update_account(service, id, patch), [](const AccountSummary& a) { return record_json(a); });
  });
}

Result<PoolJob> mail_remove_account_command(CommandHost& host, Args& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  // Success carries no data, so the answer is a JSON null.
  return service_job(host, [id = std::move(*id)](Service& service) { return written_null(remove_account(service, id)); });
}

Result<PoolJob> mail_set_password_command(CommandHost& host, Args& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  // Read with secret_text and not text: its type error names the kind of value received but does
  // not repeat the value.
  auto password = args.secret_text("password");
  if (!password) return fail(password.error());
  return service_job(host, [id = std::move(*id), password = std::move(*password)](Service& service) {
    return written_null(set_account_password(service, id, password));
  });
}

}  // namespace pelgo
