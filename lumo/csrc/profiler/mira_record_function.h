#pragma once

namespace torch {
namespace mira {
namespace profiler {

// The profiler scope that every operator wrapper opens. While `use_simple` is set, opening
// switches the framework's record-function state to `enable` and closing switches it back.
class MiraRecordFunction {
 public:
  explicit MiraRecordFunction(bool enable = false);
  ~MiraRecordFunction();

  MiraRecordFunction(const MiraRecordFunction&) = delete;
  MiraRecordFunction& operator=(const MiraRecordFunction&) = delete;

  static bool use_simple;

 private:
  bool enable;
};

}  // namespace profiler
}  // namespace mira
}  // namespace torch
