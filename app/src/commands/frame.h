// commands/frame.h: the steps every asynchronous command shares: read the
// arguments in the task, hand one job to the blocking pool, answer with its
// value or sentence. Private to the command layer.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "commands/args.h"
#include "commands/commands.h"
#include "commands/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace pelgo {

// Whose words open the answer of a job that did not finish.
enum class Family {
  mail_service,       // "The mail service stopped: "
  task,               // "The task could not be sent: "
  sign_in,            // "the sign-in task failed: "
  description_alone,  // the runtime's words alone
};

std::string failed_job_sentence(Family family, std::string_view description);

// Answers `responder` with a value's JSON text, or "JSON error: " and the
// writer's words when writing throws. The writer, and the value it holds,
// is released before the answer goes.
void answer_written(Responder& responder, AnswerWriter& writer);

// Runs `job` on the runtime's pool and answers `responder` with its outcome.
void answer_job(CommandRuntime& runtime, Family family, Responder responder, PoolJob job);

// An answer from a value and its JSON writer (OrderedJson or text). The
// text is written here, in the job, on the thread that made the value and
// while it is still in that core's cache; the value is freed with the
// argument, on the same thread, before the answer goes. A writer that
// throws gives an AnswerWriter that throws the same, for answer_written.
template <class T, class Write>
JobResult written(Result<T> value, Write write) {
  if (!value) return fail(std::move(value.error()));
  std::string text;
  std::exception_ptr fault;
  try {
    if constexpr (std::is_same_v<std::decay_t<decltype(write(*value))>, std::string>)
      text = write(*value);
    else
      text = json_compact(write(*value));
  } catch (...) {
    fault = std::current_exception();
  }
  return AnswerWriter([text = std::move(text), fault]() mutable -> std::string {
    if (fault) std::rethrow_exception(fault);
    return std::move(text);
  });
}

// The answer `null`, or the sentence.
JobResult written_null(Status status);

// The Service's shared reference, as the job that runs it holds it.
std::shared_ptr<Service> service_of(CommandHost& host);

// A job of the mail service: `op(Service&)` with the job's own reference,
// released as soon as `op` returns.
template <class Op>
PoolJob service_job(CommandHost& host, Op op) {
  return [service = service_of(host), op = std::move(op)]() mutable -> JobResult {
    auto held = std::move(service);
    JobResult result = op(*held);
    held.reset();
    return result;
  };
}

}  // namespace pelgo
