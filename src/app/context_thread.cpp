/*
 * Runs a construction function on a thread with a stack size of its own and blocks until it ends.
 * The two threads share one Job on the caller's stack: the new thread fills in the result or the
 * failure text, and the caller reads it after the join.
 */
#include "app/context_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace quorvin {
namespace {

struct Job {
  const std::function<shell::Context()>* construct;
  std::optional<shell::Context> result;
  std::string failure;  // the exception's text when there is no result
};

void* construct_context(void* data) {
  auto* job = static_cast<Job*>(data);
  // The name is 15 characters, the longest Linux accepts; a longer one would not be set.
  pthread_setname_np(pthread_self(), "quorvin-context");
  // An exception leaving a thread's start function would end the process, so each is turned into
  // text here.
  try {
    job->result = (*job->construct)();
  } catch (const std::exception& error) {
    job->result.reset();
    job->failure = error.what();
  } catch (...) {
    job->result.reset();
    job->failure = "an exception of no standard type";
  }
  return nullptr;
}

std::unexpected<ContextThreadFault> cannot_start(int error) {
  return std::unexpected(ContextThreadFault{
      ContextThreadError::CannotStart,
      "cannot start the thread that builds the application context", std::strerror(error)});
}

}  // namespace

std::expected<shell::Context, ContextThreadFault> build_on_context_thread(
    const std::function<shell::Context()>& construct) {
  Job job{&construct, std::nullopt, {}};
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) return cannot_start(error);
  pthread_t thread;
  // The pthread calls return their error code instead of setting errno. Both failures meet below,
  // after the attributes are destroyed.
  int error = pthread_attr_setstacksize(&attributes, kContextThreadStack);
  if (error == 0) error = pthread_create(&thread, &attributes, construct_context, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) return cannot_start(error);
  // The join must come before job is read or goes out of scope, since the thread writes to it.
  pthread_join(thread, nullptr);
  if (!job.result) {
    return std::unexpected(ContextThreadFault{ContextThreadError::ConstructionFailed,
                                              "constructing the application context failed",
                                              std::move(job.failure)});
  }
  return std::move(*job.result);
}

}  // namespace quorvin
