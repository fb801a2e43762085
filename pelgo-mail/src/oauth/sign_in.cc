/*
 * Runs one browser sign-in, from opening a loopback listener to holding the tokens. The listener
 * comes first because its port is part of the redirect address, and a fresh state and verifier tie
 * the returning browser and the code to this attempt. Each failed step ends the sign-in with its
 * own error.
 */
#include "oauth/oauth.h"

namespace pelgo {

Result<TokenResponse> oauth_sign_in(const OAuthProvider& provider, std::string_view login_hint,
                                    const OpenUrlFn& open_url, RedirectWait wait) {
  auto bound = bind_loopback_listener();
  if (!bound) return std::unexpected(bound.error());
  const std::string redirect = "http://127.0.0.1:" + std::to_string(bound->port) + "/";
  auto state = random_urlsafe(16);
  if (!state) return std::unexpected(state.error());
  auto verifier = random_urlsafe(48);
  if (!verifier) return std::unexpected(verifier.error());

  const std::string address = build_authorize_url(provider, redirect, *state, *verifier, login_hint);
  // The listener is closed when `bound` goes out of scope on failure.
  if (auto opened = open_url(address); !opened) return std::unexpected(opened.error());

  auto result = await_redirect(std::move(bound->listener), wait);
  if (!result) return std::unexpected(result.error());
  // A reported error is handled before the state is compared, so a refusal that carries no state
  // still gets its own sentence.
  if (result->error) {
    if (*result->error == "access_denied") return fail("The sign-in was cancelled.");
    return fail(provider.display_name + " stopped the sign-in: " + *result->error);
  }
  if (!result->state || *result->state != *state) {
    return fail("The sign-in came back from somewhere it was not sent, so it was ignored.");
  }
  if (!result->code) return fail("The sign-in came back without a code.");

  // The redirect address must equal the one in the authorize address, or the provider refuses the
  // code.
  auto answer = request_token(provider, {{"grant_type", "authorization_code"},
                                         {"code", *result->code},
                                         {"redirect_uri", redirect},
                                         {"code_verifier", *verifier}});
  if (!answer) return std::unexpected(answer.error());
  auto token = parse_token_response(*answer, std::nullopt);
  if (!token) return token;
  if (!token->refresh_token) {
    return fail(provider.display_name + " gave no refresh token, so PelgoMail could not stay signed in.");
  }
  return token;
}

}  // namespace pelgo
