#include "app/context_thread.hpp"

#include <pthread.h>

#include <optional>

namespace quorvin {
namespace {

struct Job {
  const std::function<shell::Context()>* construct;
  std::optional<shell::Context> result;
};

void* construct_context(void* data) {
  auto* job = static_cast<Job*>(data);
  pthread_setname_np(pthread_self(), "quorvin-context");
  try {
    job->result = (*job->construct)();
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

}  // namespace

std::expected<shell::Context, ContextThreadError> build_on_context_thread(
    const std::function<shell::Context()>& construct) {
  Job job{&construct, std::nullopt};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::unexpected(ContextThreadError::CannotStart);
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attributes, kContextThreadStack) == 0 &&
                       pthread_create(&thread, &attributes, construct_context, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return std::unexpected(ContextThreadError::CannotStart);
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(ContextThreadError::ConstructionFailed);
  return std::move(*job.result);
}

}  // namespace quorvin
