// shell/answer_delta.h: a large answer told as pieces of the one before.
// The page reads the whole list again on every change, and most of it is
// what it was; carrying only what is new spares the copies and fresh pages
// that a few megabytes cost on their way into the web process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelgo {

// `text` as a JSON array of pieces, in order: a string stands for itself,
// [offset, length] for that part of `base`. None when too little of
// `text` is found in `base` for the pieces to be worth it. Both ASCII.
std::optional<std::string> text_delta(std::string_view base, std::string_view text);

// The large answers one load of the page keeps, one for each of the last
// few calls that had one: the next answer to the same call can go as
// pieces of it. The slots are numbered alike on both sides.
class KeptAnswers {
 public:
  struct Answer {
    std::string call;  // the command's name and argument text
    std::string id;
    std::shared_ptr<const std::string> text;
  };
  // The slot for this answer to `call`: the call's own, else the one used
  // longest ago. None for a call that has no key or an answer too large to
  // keep. Only lists are kept: they are what the page reads again, while a
  // message's detail, pictures and all, is read once.
  std::optional<std::size_t> slot_for(std::string_view call, std::string_view text) const;
  // The answer `slot` holds for `call`, if it holds one for that call.
  const Answer* base(std::size_t slot, std::string_view call) const;
  void keep(std::size_t slot, Answer answer);
  // Forgets `slot` if it still holds answer `id`: the page did not take it,
  // so the next cannot build on it.
  void drop(std::size_t slot, std::string_view id);
  void clear();

 private:
  static constexpr std::size_t count = 4;
  static constexpr std::size_t largest = 16 * 1024 * 1024;
  struct Slot {
    Answer answer;
    std::uint64_t used = 0;
  };
  std::array<Slot, count> slots_;
  std::uint64_t uses_ = 0;
};

}  // namespace pelgo
