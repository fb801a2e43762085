#include "commands/from_window.h"

#include <array>

#include "commands/record_reader.h"
#include "commands/value_kinds.h"

namespace pelgo::from_window {

namespace {

Result<std::uint16_t> read_port(const Json& v) { return read_unsigned<std::uint16_t>(v, u16_word); }

const std::array<Field<Scope>, 3> scope_fields{{
    {"role", [](Scope& r, const Json& v) { return into(r.role, read_text_or_none(v)); }},
    {"folder", [](Scope& r, const Json& v) { return into(r.folder, read_text_or_none(v)); }},
    {"accounts", [](Scope& r, const Json& v) { return into(r.accounts, read_text_list_or_none(v)); }},
}};

const std::array<Field<Person>, 2> person_fields{{
    {"name", [](Person& r, const Json& v) { return into(r.name, read_text(v)); }, false, true},
    {"address", [](Person& r, const Json& v) { return into(r.address, read_text(v)); }, true},
}};

const std::array<Field<View>, 5> view_fields{{
    {"id", [](View& r, const Json& v) { return into(r.id, read_text(v)); }, true},
    {"name", [](View& r, const Json& v) { return into(r.name, read_text(v)); }, true},
    {"icon", [](View& r, const Json& v) { return into(r.icon, read_text_or_none(v)); }, false, true},
    {"color", [](View& r, const Json& v) { return into(r.color, read_text_or_none(v)); }, false, true},
    {"query", [](View& r, const Json& v) { return into(r.query, read_text(v)); }, true},
}};

const std::array<Field<Server>, 3> server_fields{{
    {"host", [](Server& r, const Json& v) { return into(r.host, read_text(v)); }, true},
    {"port", [](Server& r, const Json& v) { return into(r.port, read_port(v)); }, true},
    {"security", [](Server& r, const Json& v) { return into(r.security, read_text(v)); }, false, true},
}};

using Config = AccountConfig;
const std::array<Field<Config>, 13> account_config_fields{{
    {"email", [](Config& r, const Json& v) { return into(r.email, read_text(v)); }, true},
    {"name", [](Config& r, const Json& v) { return into(r.name, read_text(v)); }, false, true},
    {"label", [](Config& r, const Json& v) { return into(r.label, read_text(v)); }, false, true},
    {"color", [](Config& r, const Json& v) { return into(r.color, read_text(v)); }, false, true},
    {"backend", [](Config& r, const Json& v) { return into(r.backend, read_text(v)); }, false, true},
    {"imap", [](Config& r, const Json& v) { return into(r.imap, server_from_value(v)); }, false, true},
    {"smtp", [](Config& r, const Json& v) { return into(r.smtp, server_from_value(v)); }, false, true},
    {"user", [](Config& r, const Json& v) { return into(r.user, read_text(v)); }, false, true},
    {"password", [](Config& r, const Json& v) { return into(r.password, read_secret_text(v)); }, false, true},
    {"auth", [](Config& r, const Json& v) { return into(r.auth, read_text(v)); }, false, true},
    {"provider", [](Config& r, const Json& v) { return into(r.provider, read_text_or_none(v)); }, false, true},
    {"thunderbird", [](Config& r, const Json& v) { return into(r.thunderbird, read_text_or_none(v)); }, false, true},
    {"identity", [](Config& r, const Json& v) { return into(r.identity, read_text_or_none(v)); }, false, true},
}};

}  // namespace

Result<Scope> scope_from_value(const Json& value) { return read_record(value, "Scope", scope_fields); }

Result<Person> person_from_value(const Json& value) { return read_record(value, "Person", person_fields); }

Result<View> view_from_value(const Json& value) { return read_record(value, "View", view_fields); }

Result<Server> server_from_value(const Json& value) { return read_record(value, "Server", server_fields); }

Result<AccountConfig> account_config_from_value(const Json& value) {
  return read_record(value, "AccountConfig", account_config_fields);
}

}  // namespace pelgo::from_window
