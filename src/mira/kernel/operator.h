#pragma once

// Declarations shared by the operator classes' headers. Each operator is a class without data
// whose static Create overloads ask the queue's backend for one kernel by name.

#include <memory>
#include <vector>

namespace mira {

class Buffer;
class IQueueImpl;
class Kernel;
class Tensor;
class TensorOption;

}  // namespace mira
