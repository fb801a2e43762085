// commands/result_records.h: the JSON forms of the records the commands
// answer to the window. Each writer appends one record's compact JSON to
// the answer being built, keys in the record's declared order, nested
// records by their own writers; nothing builds a document first. Free-form
// values (the settings, the agenda objects, the caption's icons) keep their
// keys ascending at every depth.
//
// No writer fails: only '"', '\' and U+0000..U+001F are escaped, every
// other character goes out as UTF-8, and invalid UTF-8 becomes U+FFFD.
// SignInResult, AccountState and SiteResponse have their writers beside
// their records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_lib/identity.h"
#include "app_lib/titlebar.h"
#include "message/message.h"
#include "service/people.h"
#include "service/state.h"
#include "store/records.h"
#include "store/store.h"

namespace pelgo {

// A JSON string literal, quotes included.
void append_json_text(std::string& out, std::string_view text);
// Its characters alone, without the quotes.
void append_json_chars(std::string& out, std::string_view text);

void append_json(std::string& out, const Person& person);
void append_json(std::string& out, const Server& server);
void append_json(std::string& out, const AccountSummary& account);
void append_json(std::string& out, const FolderSummary& folder);
void append_json(std::string& out, const AccountFolders& folders);
void append_json(std::string& out, const MessageSummary& message);
// The same text as the summary the row reads as, stored JSON texts that
// are in their written form copied as they are.
void append_json(std::string& out, const ListedMessage& message);
void append_json(std::string& out, const MessageDetail& message);
void append_json(std::string& out, const AttachmentInfo& file);
void append_json(std::string& out, const InviteInfo& invite);
void append_json(std::string& out, const AttendeeInfo& attendee);
void append_json(std::string& out, const PersonSummary& person);
void append_json(std::string& out, const View& view);
void append_json(std::string& out, const MailState& state);
void append_json(std::string& out, const AboutInfo& about);
void append_json(std::string& out, const TitlebarAppearance& appearance);

void append_json(std::string& out, const std::vector<Person>& people);
void append_json(std::string& out, const std::vector<MessageSummary>& messages);
void append_json(std::string& out, const std::vector<PersonSummary>& people);

// The record's JSON text alone, with room reserved for it up front.
template <class Record>
std::string record_json(const Record& record) {
  std::string out;
  append_json(out, record);
  return out;
}
std::string record_json(const std::vector<MessageSummary>& messages);
std::string record_json(const MessageDetail& message);

}  // namespace pelgo
