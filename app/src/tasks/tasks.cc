/*
 * Adds one task to the user's PelgoList account. The title, priority and due date are checked and
 * tidied first, so bad input is refused before the settings are read or anything is sent. The
 * stored account token and site then make up a single POST, and the answer's status decides
 * whether the caller gets the returned JSON or a sentence to show. Nothing is kept between calls.
 */
#include "tasks/tasks.h"

#include "signin_account/settings.h"
#include "signin_account/site.h"
#include "util/white_space.h"

namespace pelgo {

namespace {

constexpr std::string_view task_user_agent = "PelgoMail/0.8.0";
constexpr std::string_view no_title = "A task needs a title.";
constexpr std::string_view bad_priority = "A task's priority is 1 (low), 2 (medium) or 3 (high).";
constexpr std::string_view bad_due_date = "A due date is written year-month-day, such as 2026-10-30.";
constexpr std::string_view not_signed_in = "Sign in with your PelgoWorks account to add tasks.";
constexpr std::string_view sign_in_again = "Sign in again with your PelgoWorks account.";
constexpr std::string_view not_accepted_account = "PelgoList would not accept this account.";
constexpr std::string_view service_down = "The PelgoWorks account service cannot be reached. Try again shortly.";
constexpr std::string_view task_refused = "PelgoList did not accept that task.";
constexpr std::size_t title_limit = 255;  // code points

// Reads the length of a UTF-8 sequence from its first byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives
// 4. ASCII, stray continuation bytes and other invalid leads give 1, so the caller's loop moves on
// whatever the input.
std::size_t sequence_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Words joined by single spaces, cut to the first 255 code points.
std::string normalise_title(std::string_view text) {
  std::string out;
  std::size_t points = 0;
  // A space is held back until another word follows, so "  a \t b " becomes "a b" and white space
  // ending the input adds nothing.
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t space = white_space_prefix(text.substr(i)); space > 0) {
      pending_space = !out.empty();
      i += space;
      continue;
    }
    if (pending_space) {
      // The joining space counts towards the limit like any other code point.
      if (points == title_limit) break;
      out += ' ';
      ++points;
      pending_space = false;
    }
    if (points == title_limit) break;
    // A sequence cut off by the end of the text takes only what is left: a final 0xE2 claims 3
    // bytes but gives 1.
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    out.append(text.substr(i, n));
    ++points;
    i += n;
  }
  return out;
}

// Accepts ASCII digits only and exactly count of them, which lets the caller compute with c - '0'
// and fixed indexes.
bool digits(std::string_view s, std::size_t count) {
  if (s.size() != count) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Needs exactly two dashes and widths of 4, 2 and 2, so 2026-1-5 is refused. The day's range is 1
// to 31 whatever the month.
bool valid_due_date(std::string_view date) {
  const auto first = date.find('-');
  if (first == std::string_view::npos) return false;
  const auto second = date.find('-', first + 1);
  if (second == std::string_view::npos || date.find('-', second + 1) != std::string_view::npos) return false;
  const auto year = date.substr(0, first), month = date.substr(first + 1, second - first - 1),
             day = date.substr(second + 1);
  if (!digits(year, 4) || !digits(month, 2) || !digits(day, 2)) return false;
  const int m = (month[0] - '0') * 10 + (month[1] - '0');
  const int d = (day[0] - '0') * 10 + (day[1] - '0');
  return m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// The first member (in key order) of a 400 answer names what was wrong.
std::string refusal_text(const Json& body) {
  if (!body.is_object() || body.empty()) return std::string(task_refused);
  const auto first = body.begin();
  std::string text;
  if (first->is_string()) text = first->get<std::string>();
  else if (first->is_array() && !first->empty() && (*first)[0].is_string()) text = (*first)[0].get<std::string>();
  else return std::string(task_refused);
  // These two keys concern the request as a whole, so their text stands alone. Other keys are put
  // in front: {"title": ["Too long."]} becomes "title: Too long."
  if (first.key() == "detail" || first.key() == "non_field_errors") return text;
  return first.key() + ": " + text;
}

}  // namespace

Result<Json> add_task(const std::filesystem::path& settings, const std::string& title, const std::string& notes,
                      std::optional<std::uint8_t> priority, const std::optional<std::string>& due_date,
                      HttpLimits limits) {
  Json task = Json::object();
  const std::string normalised = normalise_title(title);
  if (normalised.empty()) return fail(std::string(no_title));
  task["title"] = normalised;
  // Blank notes are left out of the request; others go as typed, untrimmed.
  if (!is_blank(notes)) task["notes"] = notes;
  if (priority) {
    if (*priority < 1 || *priority > 3) return fail(std::string(bad_priority));
    task["priority"] = *priority;
  }
  if (due_date) {
    // A due date of nothing but white space counts as none given, not as an error.
    const std::string_view trimmed = trim_white_space(*due_date);
    if (!trimmed.empty()) {
      if (!valid_due_date(trimmed)) return fail(std::string(bad_due_date));
      task["due_date"] = std::string(trimmed);
    }
  }

  // Loaded on each call, so a changed token or site applies to the next task. It must outlive the
  // iterators into it, which are used until the request is built.
  const Json stored = load_settings(settings);
  const auto token = stored.find("accountToken");
  if (token == stored.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return fail(std::string(not_signed_in));
  // A missing site is passed on as null, leaving account_site_url to choose or refuse.
  const auto setting = stored.find("accountSite");
  auto site = account_site_url(setting == stored.end() ? Json(nullptr) : *setting);
  if (!site) return fail(site.error());
  auto client = http_client(std::string(task_user_agent), limits);
  if (!client) return fail("Could not start a connection: " + client.error());
  auto answer = client->send({.method = "POST",
                              .url = *site + "/api/todos/",
                              .headers = {{"Content-Type", "application/json"},
                                          {"Authorization", "Bearer " + token->get<std::string>()}},
                              .body = json_compact(task)});
  // No answer arrived at all; answers with an error status are handled in the switch.
  if (!answer) return fail(site_error_text(answer.error()));
  // Done before the status is looked at, so a body that fails here is reported whatever the status
  // was.
  auto read = json_body_or_null(answer->body, default_account_host);
  if (!read) return fail(read.error());
  Json& body = *read;
  switch (answer->status) {
    case 200:
    case 201:
      return body;
    case 400:
      return fail(refusal_text(body));
    case 401:
      return fail(std::string(sign_in_again));
    case 403:
      // The server's own reason is preferred, but only as a string; a null body or another shape
      // falls through to the fixed sentence.
      if (body.is_object() && body.contains("detail") && body["detail"].is_string())
        return fail(body["detail"].get<std::string>());
      return fail(std::string(not_accepted_account));
    case 503:
      return fail(std::string(service_down));
    default:
      return fail("PelgoList answered with status " + std::to_string(answer->status) + ".");
  }
}

}  // namespace pelgo
