/*
 * Switches the framework's record-function state at both ends of a scope, but only while the
 * static `use_simple`, false at start, is set.
 */
#include "profiler/mira_record_function.h"

#include <ATen/record_function.h>

namespace torch {
namespace mira {
namespace profiler {

bool MiraRecordFunction::use_simple = false;

MiraRecordFunction::MiraRecordFunction(bool enable) : enable(enable) {
  if (use_simple) at::enableRecordFunction(enable);
}

MiraRecordFunction::~MiraRecordFunction() {
  if (use_simple) at::enableRecordFunction(!enable);
}

}  // namespace profiler
}  // namespace mira
}  // namespace torch
