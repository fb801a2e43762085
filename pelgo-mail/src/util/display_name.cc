/*
 * Composes the display name from a name and a version, and holds one finished name for the whole
 * process. Composing stores nothing: the text takes effect once it is passed to
 * apply_display_name, which filters it again. Readers get a copy, so they need no lock.
 */
#include "util/display_name.h"

#include <atomic>

#include "util/white_space.h"

namespace pelgo {

namespace {

// Published once and never freed: readers may hold it for the life of the
// process, and a release store of a finished string means a reader sees
// either nothing or all of it.
std::atomic<const std::string*> stored_name{nullptr};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string keep_name_chars(std::string_view text, std::string_view extra) {
  std::string kept;
  for (char c : text) {
    if (ascii_alnum(c) || extra.find(c) != std::string_view::npos) kept += c;
  }
  return kept;
}

std::string sanitize_name(std::string_view text) { return keep_name_chars(text, " +-."); }

std::string compose_display_name(std::string_view name, std::string_view version) {
  constexpr std::string_view word = "Pelgo";
  name = trim_white_space(name);
  // "PelgoMail" becomes "Mail", while "Pelgo" alone and "Pelgos" stay whole. The size test comes
  // first so that the index after the word is in range.
  if (name.size() > word.size() && name.starts_with(word) && name[word.size()] >= 'A' && name[word.size()] <= 'Z') {
    name.remove_prefix(word.size());
  }
  const std::string name_part = keep_name_chars(name, "");
  const std::string version_part = keep_name_chars(trim_white_space(version), ".+-");
  std::string composed = "PelgoWorks";
  // Without a name the version is dropped too, so it never follows "PelgoWorks" directly.
  if (name_part.empty()) return composed;
  composed += ' ';
  composed += name_part;
  if (version_part.empty()) return composed;
  composed += ' ';
  composed += version_part;
  return composed;
}

void apply_display_name(std::string_view composed) {
  if (stored_name.load(std::memory_order_acquire) != nullptr) return;
  // Trimming comes after the filter because dropped characters can leave a blank at the end: "Mail
  // 1.0 <ü>" filters to "Mail 1.0 ".
  auto* name = new std::string(trim_white_space(sanitize_name(composed)));
  const std::string* expected = nullptr;
  // Two threads may both pass the test above; the exchange lets one win, and the loser frees its
  // own string, which no reader has seen.
  if (!stored_name.compare_exchange_strong(expected, name, std::memory_order_acq_rel)) delete name;
}

std::optional<std::string> app_display_name() {
  const std::string* name = stored_name.load(std::memory_order_acquire);
  if (name == nullptr) return std::nullopt;
  return *name;
}

std::string display_name_or_default() {
  auto n = app_display_name();
  if (n && !n->empty()) return *n;
  return std::string(default_display_name);
}

}  // namespace pelgo
