// commands/from_window.h: the records the window puts under a command's
// key, each read by one strict reader from its object or array form. The
// store's readers of the stored forms keep their own words; these live in
// a namespace of their own.
//
// The readers check kinds only: they trim nothing and check no address,
// host, role or id. A password never appears in an error text.
#pragma once

#include "service/window_records.h"
#include "smtp/smtp.h"
#include "store/records.h"
#include "util/json.h"
#include "util/result.h"

namespace pelgo::from_window {

Result<Scope> scope_from_value(const Json& value);
Result<Person> person_from_value(const Json& value);
Result<View> view_from_value(const Json& value);
Result<Server> server_from_value(const Json& value);
Result<AccountConfig> account_config_from_value(const Json& value);
Result<Target> target_from_value(const Json& value);
Result<Flags> flags_from_value(const Json& value);
Result<DraftFile> draft_file_from_value(const Json& value);
Result<Draft> draft_from_value(const Json& value);
Result<AccountPatch> account_patch_from_value(const Json& value);

}  // namespace pelgo::from_window
