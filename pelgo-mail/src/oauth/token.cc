/*
 * Talks to a provider's token endpoint and turns its JSON into a TokenResponse with an absolute
 * expiry time. request_token posts the form and reports transport trouble, and
 * parse_token_response judges the content. oauth_refresh chains the two, as oauth_sign_in does for
 * the first exchange. No state is kept between calls: the caller stores the tokens and passes the
 * refresh token back in.
 */
#include <chrono>
#include <limits>

#include "http/http.h"
#include "oauth/oauth.h"
#include "oauth/scopes.h"
#include "util/white_space.h"

namespace pelgo {

namespace {

// A token answer is a few kilobytes; a peer sending more is not one.
constexpr std::size_t answer_limit = 1 << 20;
constexpr std::string_view cannot_set_up = "Could not set up the sign-in connection: ";

std::int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 counts as 0, which keeps the subtraction max - now in
  // parse_token_response from overflowing.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

// The client's identity is added here, after the caller's pairs, so callers pass just the fields
// of their grant.
Result<Json> request_token(const OAuthProvider& provider, FormPairs pairs, std::chrono::milliseconds limit) {
  pairs.emplace_back("client_id", provider.client_id);
  if (provider.client_secret) pairs.emplace_back("client_secret", *provider.client_secret);
  const std::string& who = provider.display_name;

  // No User-Agent, and no connect limit apart from the whole request's.
  auto client = http_client("", {.connect = limit, .total = limit, .body = answer_limit});
  if (!client) return fail(std::string(cannot_set_up) + "the HTTP client could not be made");
  // The form carries the code and the verifier: the client follows no
  // redirect with it.
  auto answer = client->send({.method = "POST",
                              .url = provider.token_url,
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                          {"Accept", "application/json"}},
                              .body = form_encode(pairs)});
  if (!answer) {
    const HttpFailure& failure = answer.error();
    // The stage picks the sentence: nothing sent yet, no answer begun, or an answer that broke off
    // while it was being read.
    if (failure.stage == HttpFailure::Stage::unsent) return fail(std::string(cannot_set_up) + failure.text);
    if (failure.stage == HttpFailure::Stage::before_head)
      return fail("Could not reach " + who + " to sign in: " + failure.text);
    // The size in this sentence is answer_limit written out, so the two must change together.
    if (failure.too_large) return fail(who + "'s answer could not be read: it is larger than 1 MiB");
    return fail(who + "'s answer could not be read: " + failure.text);
  }
  auto parsed = json_parse_strict(answer->body);
  if (!parsed) return fail(who + "'s answer could not be read: " + parsed.error());
  return std::move(*parsed);
}

Result<TokenResponse> parse_token_response(const Json& answer, const std::optional<std::string>& fallback_refresh) {
  // An error member decides the outcome even if an access token stands beside it.
  if (answer.is_object() && answer.contains("error")) {
    const Json& error = answer.at("error");
    const std::string text = error.is_string() ? error.get<std::string>() : "error";
    const auto desc = answer.find("error_description");
    const std::string description = desc != answer.end() && desc->is_string() ? desc->get<std::string>() : "";
    const std::string sentence = "The sign-in was refused: " + text + " " + description;
    // Without a description the sentence ends in a space, which the trim removes. The error code
    // stays in the text because oauth_refresh searches it for invalid_grant.
    return fail(std::string(trim_white_space(sentence)));
  }
  if (!answer.is_object() || !answer.contains("access_token") || !answer.at("access_token").is_string()) {
    return fail("The sign-in gave no access token.");
  }
  // One hour stands when expires_in is missing, is not an integer (such as the string "120") or
  // exceeds the signed 64-bit range. With the minute taken off below, 120 becomes 60 seconds; 61,
  // zero and negative values become 1.
  std::int64_t expires_in = 3600;
  const auto e = answer.find("expires_in");
  if (e != answer.end()) {
    // The JSON library counts unsigned numbers as integers too, so the second test leaves just the
    // negative or signed ones for this branch.
    if (e->is_number_integer() && !e->is_number_unsigned()) {
      expires_in = e->get<std::int64_t>();
    } else if (e->is_number_unsigned() &&
               e->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      expires_in = static_cast<std::int64_t>(e->get<std::uint64_t>());
    }
  }
  // A minute early, so that a token is never used in its last seconds.
  const std::int64_t lifetime = expires_in >= 62 ? expires_in - 60 : 1;
  // An absurd lifetime saturates rather than wrapping into the past.
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = now_ms();
  // Dividing the room that is left, instead of multiplying the lifetime first, makes the
  // comparison itself free of overflow.
  const std::int64_t expires_at = lifetime > (max - now) / 1000 ? max : now + lifetime * 1000;

  TokenResponse out;
  out.access_token = answer.at("access_token").get<std::string>();
  const auto r = answer.find("refresh_token");
  // A provider that rotates refresh tokens sends a new one, which replaces the old; otherwise the
  // caller's fallback is kept.
  if (r != answer.end() && r->is_string()) out.refresh_token = r->get<std::string>();
  else out.refresh_token = fallback_refresh;
  out.expires_at = expires_at;
  return out;
}

Result<TokenResponse> oauth_refresh(const OAuthProvider& provider, const std::string& refresh_token,
                                    std::chrono::milliseconds limit) {
  auto answer = request_token(provider,
                              {{"grant_type", "refresh_token"},
                               {"refresh_token", refresh_token},
                               {"scope", joined_scopes(provider)}},
                              limit);
  if (!answer) return std::unexpected(answer.error());
  // The token just used is the fallback, so a refresh whose answer names no new one does not lose
  // it.
  auto token = parse_token_response(*answer, refresh_token);
  // Errors are plain text here, so the code is found by searching the sentence. Other failures,
  // such as an unreachable server, pass through and do not tell the user to remove the account.
  if (!token && token.error().find("invalid_grant") != std::string::npos) {
    return fail(provider.display_name +
                " has signed PelgoMail out of this account. Remove it and add it again to sign in.");
  }
  return token;
}

}  // namespace pelgo
