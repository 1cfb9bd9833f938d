// Where an exception that leaves an executor task goes. Executor runs every task inside a
// guard: a throw ends that task only, its text goes to the reporter and the worker carries on
// (submit() hands the exception to its future instead). Until one is set the text goes to
// stderr; the logger sets itself when it is linked in.
#pragma once

#include <string_view>

namespace kt {

using TaskFailureReporter = void (*)(std::string_view what);
// Thread-safe. Returns the previous reporter; nullptr restores the stderr one.
TaskFailureReporter set_task_failure_reporter(TaskFailureReporter reporter);

}  // namespace kt
