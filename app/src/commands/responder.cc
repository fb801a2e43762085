/*
 * Answers a held call at most once: resolve passes its JSON on as given, reject quotes its
 * sentence, and destroying or assigning over a still unanswered responder rejects.
 */
#include "commands/commands.h"
#include "util/json.h"

namespace pelgo {

namespace {

constexpr std::string_view dropped_unanswered = "The command ended without an answer.";

}  // namespace

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (settle_) reject(dropped_unanswered);
    settle_ = std::exchange(other.settle_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (settle_) reject(dropped_unanswered);
}

void Responder::resolve(std::string json) {
  if (!settle_) return;
  // Emptied before the call, so a settle that comes back to this responder finds nothing left to
  // answer.
  Settle settle = std::exchange(settle_, nullptr);
  settle(true, std::move(json));
}

void Responder::reject(std::string_view sentence) {
  if (!settle_) return;
  Settle settle = std::exchange(settle_, nullptr);
  settle(false, json_quote(sentence));
}

}  // namespace pelgo
