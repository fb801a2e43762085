/*
 * Turns each request of a Thunderbird-backed account into an add-on method name with JSON
 * parameters, then refuses it. The builders depend on nothing but their arguments, so their output
 * can be compared as data. The request functions call the matching builder and hand the result to
 * no_channel, whose sentence goes back as a plain error or, for update and move, inside a
 * RemoteFailure. Update has the one path to success: a change with nothing to send answers before
 * no_channel is reached. Saving and sending a draft share draft_bridge_json and differ in the
 * method and in replyTo.
 */
#include <utility>

#include "bridge/bridge.h"
#include "util/codec.h"
#include "util/white_space.h"

namespace pelgo {
namespace {

// RFC 5322's specials: a name holding one would be split or misread by
// Thunderbird's address parser ("Smith, John" as two recipients).
constexpr std::string_view name_specials = "()<>[]:;@\\,.\"";

// Inside the quotes only the quote and the backslash are escaped; every other byte, UTF-8
// sequences included, is copied as it is. The name a"b comes out as "a\"b".
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Keeps order and duplicates. Starting from an array makes an empty vector [] rather than null,
// and pushing unsigned values keeps 4294967295 from turning into -1.
Json id_list(const std::vector<std::uint32_t>& ids) {
  Json list = Json::array();
  for (std::uint32_t id : ids) list.push_back(id);
  return list;
}

Json recipient_list(const std::vector<Person>& people) {
  Json list = Json::array();
  for (const Person& person : people) list.push_back(bridge_recipient(person));
  return list;
}

// Where a channel to the add-on would carry the call. There is none yet:
// the call is dropped and the caller hears why.
std::string no_channel(const BridgeRequest&) { return std::string(bridge_not_available_sentence); }

// Update and move answer with a RemoteStatus, whose error carries a kind beside the sentence, so
// the plain string of no_channel is wrapped here.
RemoteFailure no_channel_failure(const BridgeRequest& request) {
  return RemoteFailure{.kind = RemoteFailure::Kind::failed, .sentence = no_channel(request)};
}

}  // namespace

// The trimmed name decides both whether there is a name at all and what is written, so a name of
// blanks alone gives the bare address. The address is copied without trimming or checking.
std::string bridge_recipient(const Person& person) {
  std::string_view name = trim_white_space(person.name);
  if (name.empty()) return person.address;
  std::string out =
      name.find_first_of(name_specials) == std::string_view::npos ? std::string(name) : quoted_name(name);
  out += " <";
  out += person.address;
  out += '>';
  return out;
}

// Attachments come from `files` alone; the draft's own files, account and in_reply_to are not read
// here.
Json draft_bridge_json(std::string_view identity_id, const Draft& draft,
                       const std::vector<OutgoingAttachment>& files) {
  Json attachments = Json::array();
  for (const OutgoingAttachment& file : files) {
    // JSON strings hold text while a file may hold any bytes, hence base64: the two bytes "ab"
    // travel as "YWI=".
    attachments.push_back({{"name", file.name}, {"type", file.type}, {"data", base64_encode(file.data)}});
  }
  Json params = Json::object();
  params["identityId"] = std::string(identity_id);
  params["to"] = recipient_list(draft.to);
  params["cc"] = recipient_list(draft.cc);
  params["bcc"] = recipient_list(draft.bcc);
  params["subject"] = draft.subject;
  params["text"] = draft.text;
  // The key is written in both cases: null means the draft has no HTML body, which stays distinct
  // from an empty one.
  params["html"] = draft.html ? Json(*draft.html) : Json(nullptr);
  params["attachments"] = std::move(attachments);
  return params;
}

BridgeRequest bridge_accounts_request() { return {.method = "accounts"}; }

BridgeRequest bridge_folders_request(const BridgeConnection& connection) {
  return {.method = "folders", .params = {{"accountId", connection.account_id}}};
}

BridgeRequest bridge_list_request(const std::string& folder_id, std::uint32_t limit) {
  return {.method = "list", .params = {{"folderId", folder_id}, {"limit", limit}}};
}

BridgeRequest bridge_raw_request(std::uint32_t id) { return {.method = "raw", .params = {{"id", id}}}; }

std::optional<BridgeRequest> bridge_update_request(const std::vector<std::uint32_t>& ids, const FlagChange& change) {
  Json params = {{"ids", id_list(ids)}};
  // An edit of leave adds no key, set adds true and clear adds false, so an absent key and false
  // mean different things.
  if (change.seen != FlagEdit::leave) params["read"] = change.seen == FlagEdit::set;
  if (change.flagged != FlagEdit::leave) params["flagged"] = change.flagged == FlagEdit::set;
  // An empty list is still a change and is sent as []; only an unset optional leaves the key out.
  if (change.labels) params["labels"] = *change.labels;
  // The ids are in the object from the start, so a size of 1 means that no edit was added. A
  // change of answered alone ends here.
  if (params.size() <= 1) return std::nullopt;
  return BridgeRequest{.method = "update", .params = std::move(params)};
}

BridgeRequest bridge_move_request(const std::vector<std::uint32_t>& ids, const std::string& destination) {
  // The comparison is exact: "@Archive" or "@archive " with a trailing blank goes out as an
  // ordinary folder id. The archive call carries no folderId.
  if (destination == bridge_archive_destination) return {.method = "archive", .params = {{"ids", id_list(ids)}}};
  return {.method = "move", .params = {{"folderId", destination}, {"ids", id_list(ids)}}};
}

BridgeRequest bridge_remove_request(const std::vector<std::uint32_t>& ids) {
  return {.method = "remove", .params = {{"ids", id_list(ids)}}};
}

BridgeRequest bridge_save_draft_request(std::string_view identity_id, const Draft& draft,
                                        const std::vector<OutgoingAttachment>& files) {
  Json params = draft_bridge_json(identity_id, draft, files);
  // Written as null rather than left out, so that saveDraft and send carry the same set of keys.
  params["replyTo"] = nullptr;
  return {.method = "saveDraft", .params = std::move(params)};
}

BridgeRequest bridge_send_request(std::string_view identity_id, const Draft& draft,
                                  const std::vector<OutgoingAttachment>& files,
                                  std::optional<std::uint32_t> reply_to) {
  Json params = draft_bridge_json(identity_id, draft, files);
  params["replyTo"] = reply_to ? Json(*reply_to) : Json(nullptr);
  return {.method = "send", .params = std::move(params)};
}

Result<BridgeAccount> bridge_account(std::string_view) { return fail(no_channel(bridge_accounts_request())); }

Result<std::vector<RemoteFolder>> bridge_folders(BridgeConnection& connection) {
  return fail(no_channel(bridge_folders_request(connection)));
}

Result<FolderFetch> bridge_list(BridgeConnection&, const std::string& path,
                                const std::map<std::uint32_t, RemoteFlags>&, std::uint32_t window, std::string_view) {
  return fail(no_channel(bridge_list_request(path, window)));
}

Result<std::string> bridge_raw(BridgeConnection&, const std::string&, std::uint32_t id) {
  return fail(no_channel(bridge_raw_request(id)));
}

RemoteStatus bridge_update(BridgeConnection&, const std::string&, const std::vector<std::uint32_t>& ids,
                           const FlagChange& change) {
  std::optional<BridgeRequest> request = bridge_update_request(ids, change);
  // The default status is success. This has to come before the dereference below, which needs a
  // request to be present.
  if (!request) return {};
  return std::unexpected(no_channel_failure(*request));
}

RemoteStatus bridge_move(BridgeConnection&, const std::string&, const std::vector<std::uint32_t>& ids,
                         const std::string& destination) {
  return std::unexpected(no_channel_failure(bridge_move_request(ids, destination)));
}

Status bridge_remove(BridgeConnection&, const std::vector<std::uint32_t>& ids) {
  return fail(no_channel(bridge_remove_request(ids)));
}

Status bridge_save_draft(BridgeConnection&, std::string_view identity_id, const Draft& draft,
                         const std::vector<OutgoingAttachment>& files) {
  return fail(no_channel(bridge_save_draft_request(identity_id, draft, files)));
}

Status bridge_send(BridgeConnection&, std::string_view identity_id, const Draft& draft,
                   const std::vector<OutgoingAttachment>& files, std::optional<std::uint32_t> reply_to) {
  return fail(no_channel(bridge_send_request(identity_id, draft, files, reply_to)));
}

}  // namespace pelgo
