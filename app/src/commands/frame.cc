#include "commands/frame.h"

#include <exception>
#include <variant>

namespace pelgo {

namespace {

constexpr std::string_view mail_service_stopped = "The mail service stopped: ";
constexpr std::string_view task_not_sent = "The task could not be sent: ";
constexpr std::string_view sign_in_task_failed = "the sign-in task failed: ";
constexpr std::string_view json_error = "JSON error: ";

}  // namespace

std::string failed_job_sentence(Family family, std::string_view description) {
  std::string_view head;
  switch (family) {
    case Family::mail_service: head = mail_service_stopped; break;
    case Family::task: head = task_not_sent; break;
    case Family::sign_in: head = sign_in_task_failed; break;
    case Family::description_alone: break;
  }
  return std::string(head) + std::string(description);
}

// The writer, and any value it holds, goes before the answer: freeing
// thousands of rows after it would run beside the window's next call, whose
// job allocates its own rows from the same memory arena and would queue on
// its lock.
void answer_written(Responder& responder, AnswerWriter& writer) {
  std::string text;
  std::string failure;
  try {
    text = writer();
  } catch (const std::exception& e) {
    failure = std::string(json_error) + e.what();
  } catch (...) {
    failure = std::string(json_error) + "the value could not be written";
  }
  writer = nullptr;
  if (!failure.empty()) responder.reject(failure);
  else responder.resolve(std::move(text));
}

void answer_job(CommandRuntime& runtime, Family family, Responder responder, PoolJob job) {
  runtime.spawn_blocking(std::move(job), [family, responder = std::move(responder)](JobOutcome outcome) mutable {
    if (auto* failure = std::get_if<JobFailure>(&outcome)) {
      responder.reject(failed_job_sentence(family, failure->description));
      return;
    }
    JobResult& result = std::get<JobResult>(outcome);
    if (!result) {
      responder.reject(result.error());
      return;
    }
    answer_written(responder, *result);
  });
}

JobResult written_null(Status status) {
  if (!status) return fail(std::move(status.error()));
  return AnswerWriter([] { return std::string("null"); });
}

std::shared_ptr<Service> service_of(CommandHost& host) { return host.service(); }

}  // namespace pelgo
