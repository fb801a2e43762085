/*
 * Hands a call's outcome to its callback at most once, as JSON text; a responder destroyed or
 * overwritten while unanswered fails with dropped_answer.
 */
#include "shell/shell.h"

#include <nlohmann/json.hpp>

namespace pelgo {

Responder::Responder(Settle settle) : settle_(std::make_unique<Settle>(std::move(settle))) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (settle_) (*settle_)(false, nlohmann::json(std::string(dropped_answer)).dump());
    settle_ = std::move(other.settle_);
  }
  return *this;
}

Responder::~Responder() {
  if (settle_) (*settle_)(false, nlohmann::json(std::string(dropped_answer)).dump());
}

void Responder::resolve(std::string json) {
  if (!settle_) return;
  // Emptied before the call, so a second answer or the destructor finds null.
  auto settle = std::move(settle_);
  (*settle)(true, std::move(json));
}

void Responder::reject(std::string_view sentence) {
  if (!settle_) return;
  // Invalid UTF-8 becomes U+FFFD; dump's default handler would throw.
  auto settle = std::move(settle_);
  (*settle)(false, nlohmann::json(std::string(sentence)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace pelgo
