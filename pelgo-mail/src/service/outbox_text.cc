/*
 * Words the notice that a message went out but its copy did not reach a folder, in one of two
 * forms chosen by whether the copy is parked.
 */
#include <string>

#include "service/outbox.h"
#include "util/sentence.h"

namespace pelgo {

std::string sent_copy_failure_text(std::string_view path, std::string_view failure, std::int64_t tries,
                                   bool parked) {
  const std::string reason = as_sentence(failure);
  // Without a reason the sentences close up rather than leave a double space.
  const std::string said = reason.empty() ? std::string(" ") : " " + reason + " ";
  // Only this form states the number of tries; the other ignores it.
  if (parked)
    return "A message was sent, but its copy could not be put in " + std::string(path) + " after " +
           std::to_string(tries) + " tries." + said + "The copy is kept and tried again the next time Mail starts.";
  return "A message was sent, but its copy could not be put in " + std::string(path) + " yet." + said +
         "It is kept and tried again with the next sync.";
}

}  // namespace pelgo
