/*
 * Turns JSON values from the window into the records that commands work with, using one constant
 * table of fields for each record. A row pairs a JSON key with a function that reads the value and
 * stores it in one member through into; each *_from_value function hands its table, with the
 * record's name, to read_record. Records nest when a row's function calls another *_from_value
 * function or read_records, as a draft does for its people and files. Failures travel back as the
 * error of a Result, and no state is kept between calls.
 */
#include "commands/from_window.h"

#include <array>

#include "commands/record_reader.h"
#include "commands/value_kinds.h"

namespace pelgo::from_window {

namespace {

// Fixes the width at 16 bits, so 65535 is the largest port that fits; u16_word goes along to name
// the expected kind.
Result<std::uint16_t> read_port(const Json& v) { return read_unsigned<std::uint16_t>(v, u16_word); }

// Each row reads its own key and knows nothing of the others, so no rule here ties role, folder
// and accounts together.
const std::array<Field<Scope>, 3> scope_fields{{
    {"role", [](Scope& r, const Json& v) { return into(r.role, read_text_or_none(v)); }},
    {"folder", [](Scope& r, const Json& v) { return into(r.folder, read_text_or_none(v)); }},
    {"accounts", [](Scope& r, const Json& v) { return into(r.accounts, read_text_list_or_none(v)); }},
}};

// The flags after the function are positional: `true` alone sets the first, `false, true` only the
// second. Dropping the leading false would turn one into the other and still compile.
const std::array<Field<Person>, 2> person_fields{{
    {"name", [](Person& r, const Json& v) { return into(r.name, read_text(v)); }, false, true},
    {"address", [](Person& r, const Json& v) { return into(r.address, read_text(v)); }, true},
}};

// The three text rows carry the first flag; icon and color, read as optional text, carry the
// second.
const std::array<Field<View>, 5> view_fields{{
    {"id", [](View& r, const Json& v) { return into(r.id, read_text(v)); }, true},
    {"name", [](View& r, const Json& v) { return into(r.name, read_text(v)); }, true},
    {"icon", [](View& r, const Json& v) { return into(r.icon, read_text_or_none(v)); }, false, true},
    {"color", [](View& r, const Json& v) { return into(r.color, read_text_or_none(v)); }, false, true},
    {"query", [](View& r, const Json& v) { return into(r.query, read_text(v)); }, true},
}};

// Both account_config_fields and account_patch_fields reach this table through server_from_value,
// so a change here alters what adding and updating an account accept.
const std::array<Field<Server>, 3> server_fields{{
    {"host", [](Server& r, const Json& v) { return into(r.host, read_text(v)); }, true},
    {"port", [](Server& r, const Json& v) { return into(r.port, read_port(v)); }, true},
    {"security", [](Server& r, const Json& v) { return into(r.security, read_text(v)); }, false, true},
}};

using Config = AccountConfig;
// The array's size has to follow the rows: one row too many does not compile, while a size left
// too large can leave empty rows at the end. The password goes through read_secret_text, unlike
// the plain text beside it, and a new secret belongs on that reader too.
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

// Has the same two keys as the start of scope_fields but fills a type of its own, so a change to
// one does not reach the other.
const std::array<Field<Target>, 2> target_fields{{
    {"role", [](Target& r, const Json& v) { return into(r.role, read_text_or_none(v)); }},
    {"folder", [](Target& r, const Json& v) { return into(r.folder, read_text_or_none(v)); }},
}};

// The optional readers keep three states apart: true, false and none. With a plain bool, a flag
// left out could not be told from one sent as false.
const std::array<Field<Flags>, 4> flags_fields{{
    {"seen", [](Flags& r, const Json& v) { return into(r.seen, read_bool_or_none(v)); }},
    {"flagged", [](Flags& r, const Json& v) { return into(r.flagged, read_bool_or_none(v)); }},
    {"answered", [](Flags& r, const Json& v) { return into(r.answered, read_bool_or_none(v)); }, false, true},
    {"labels", [](Flags& r, const Json& v) { return into(r.labels, read_text_list_or_none(v)); }},
}};

// Takes the full 64-bit range, up to 18446744073709551615.
Result<std::uint64_t> read_size(const Json& v) { return read_unsigned<std::uint64_t>(v, u64_word); }

// Keys are spelled as the window sends them and members in this code's style: "fromMessage" fills
// from_message, "fileId" fills file_id. The key string is the contract with the window, so
// renaming a member must leave it alone.
const std::array<Field<DraftFile>, 6> draft_file_fields{{
    {"name", [](DraftFile& r, const Json& v) { return into(r.name, read_text(v)); }, true},
    {"type", [](DraftFile& r, const Json& v) { return into(r.type, read_text(v)); }, false, true},
    {"size", [](DraftFile& r, const Json& v) { return into(r.size, read_size(v)); }, false, true},
    {"data", [](DraftFile& r, const Json& v) { return into(r.data, read_text_or_none(v)); }},
    {"fromMessage", [](DraftFile& r, const Json& v) { return into(r.from_message, read_text_or_none(v)); }},
    {"fileId", [](DraftFile& r, const Json& v) { return into(r.file_id, read_text_or_none(v)); }},
}};

// Gives to, cc and bcc one reader, so the three lists accept the same people.
Result<std::vector<Person>> read_people(const Json& v) { return read_records<Person>(v, person_from_value); }

// Lists go through read_records with a reader for one element, here and in read_people. Of the two
// reply keys only draftOf carries the second flag; inReplyTo has none.
const std::array<Field<Draft>, 10> draft_fields{{
    {"account", [](Draft& r, const Json& v) { return into(r.account, read_text(v)); }, true},
    {"to", [](Draft& r, const Json& v) { return into(r.to, read_people(v)); }, false, true},
    {"cc", [](Draft& r, const Json& v) { return into(r.cc, read_people(v)); }, false, true},
    {"bcc", [](Draft& r, const Json& v) { return into(r.bcc, read_people(v)); }, false, true},
    {"subject", [](Draft& r, const Json& v) { return into(r.subject, read_text(v)); }, false, true},
    {"text", [](Draft& r, const Json& v) { return into(r.text, read_text(v)); }, false, true},
    {"html", [](Draft& r, const Json& v) { return into(r.html, read_text_or_none(v)); }, false, true},
    {"files", [](Draft& r, const Json& v) { return into(r.files, read_records<DraftFile>(v, draft_file_from_value)); },
     false, true},
    {"inReplyTo", [](Draft& r, const Json& v) { return into(r.in_reply_to, read_text_or_none(v)); }},
    {"draftOf", [](Draft& r, const Json& v) { return into(r.draft_of, read_text_or_none(v)); }, false, true},
}};

// Three outcomes stay distinct: null succeeds with an empty optional, a good object succeeds with
// a server, and a bad object fails. A malformed server is therefore never taken for one that was
// left out.
Result<std::optional<Server>> read_server_or_none(const Json& v) {
  // Null has to be caught first, since server_from_value would try to read it as a record.
  if (v.is_null()) return std::optional<Server>();
  auto server = server_from_value(v);
  // The error moves on unchanged, so the caller sees the server's own words.
  if (!server) return fail(std::move(server.error()));
  return std::optional(std::move(*server));
}

using Patch = AccountPatch;
// Every row uses an optional reader, where account_config_fields reads most of the same keys as
// plain values. Email, backend and auth have no row, so a patch has no way to carry them.
const std::array<Field<Patch>, 7> account_patch_fields{{
    {"label", [](Patch& r, const Json& v) { return into(r.label, read_text_or_none(v)); }},
    {"color", [](Patch& r, const Json& v) { return into(r.color, read_text_or_none(v)); }},
    {"name", [](Patch& r, const Json& v) { return into(r.name, read_text_or_none(v)); }},
    {"user", [](Patch& r, const Json& v) { return into(r.user, read_text_or_none(v)); }},
    {"imap", [](Patch& r, const Json& v) { return into(r.imap, read_server_or_none(v)); }},
    {"smtp", [](Patch& r, const Json& v) { return into(r.smtp, read_server_or_none(v)); }},
    {"password", [](Patch& r, const Json& v) { return into(r.password, read_secret_text_or_none(v)); }},
}};

}  // namespace

// The quoted name travels with the table into read_record; this function and those below differ
// only in that pair.
Result<Scope> scope_from_value(const Json& value) { return read_record(value, "Scope", scope_fields); }

// Also handed to read_records as the reader of one element, so its signature must stay as that
// call expects.
Result<Person> person_from_value(const Json& value) { return read_record(value, "Person", person_fields); }

Result<View> view_from_value(const Json& value) { return read_record(value, "View", view_fields); }

// The tables above call this from inside their row functions, which run only when a value is read,
// so its place after them does no harm.
Result<Server> server_from_value(const Json& value) { return read_record(value, "Server", server_fields); }

Result<AccountConfig> account_config_from_value(const Json& value) {
  return read_record(value, "AccountConfig", account_config_fields);
}

Result<Target> target_from_value(const Json& value) { return read_record(value, "Target", target_fields); }

Result<Flags> flags_from_value(const Json& value) { return read_record(value, "Flags", flags_fields); }

// Serves as the element reader for a draft's files as well as on its own.
Result<DraftFile> draft_file_from_value(const Json& value) {
  return read_record(value, "DraftFile", draft_file_fields);
}

Result<Draft> draft_from_value(const Json& value) { return read_record(value, "Draft", draft_fields); }

// Succeeding says only that each value was readable; whether the patch changes anything is not
// looked at here.
Result<AccountPatch> account_patch_from_value(const Json& value) {
  return read_record(value, "AccountPatch", account_patch_fields);
}

}  // namespace pelgo::from_window
