#pragma once

// Checks that the front-end makes where a kernel would otherwise read or write outside its
// operands. Only for the front-end's own .cc files.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace mira {
class Buffer;
class IQueueImpl;
class Tensor;
class TensorOption;
}  // namespace mira

namespace mira::detail {

// The queue a request goes to; refuses an empty one, naming the operator `op`.
IQueueImpl& CheckedQueue(const std::shared_ptr<IQueueImpl>& queue, const char* op);

// Refuses an operand `operand` of `op` that the queue's backend cannot use: a buffer of another
// backend or context. An empty buffer or tensor stands for an absent operand and passes; the
// kernel refuses it where the operand is required.
void CheckOperand(const IQueueImpl& queue, const char* op, const char* operand,
                  const Buffer& buffer);

// The operands of one request, checked as they are named and then together. Each operand is
// refused when its buffer belongs to another backend or context (CheckOperand) or when its
// shape has a negative size; CheckOverlaps then refuses an output that shares bytes with an
// input, unless it is that very input (the same bytes, laid out alike, of one element size),
// the input is not one read across elements (an "apart" input: the kernel reads it at places
// other than the one it writes, or after it has written, so writing over it would change what
// is still to be read), and neither is an entry of a list taken entry by entry with another
// index. An input may name the one output that may be written over it (`writer`): the kernel
// reads it only where and before it writes that output. Buffers are compared by their bytes
// (root and offset), never by handle: a second view of the same bytes is the same operand.
// Bytes are compared element by element where the spans of two operands meet, so that an output
// in the gaps of a strided input is apart from it. Only buffers of one root can share bytes, so
// the check costs a comparison per output and input, and a walk over the runs of the smaller one
// where their spans meet.
class RequestOperands {
 public:
  RequestOperands(const IQueueImpl& queue, const char* op) : queue_(queue), op_(op) {}

  void In(const char* name, const TensorOption& option, const Buffer& buffer, bool apart = false);
  // An input that only the output `writer` may be written over.
  void InFor(const char* name, const char* writer, const TensorOption& option,
             const Buffer& buffer);
  void Out(const char* name, const TensorOption& option, const Buffer& buffer);
  // Each entry of a list, named name[i].
  void In(const char* name, const std::vector<TensorOption>& options,
          const std::vector<Buffer>& buffers, bool apart = false);
  void Out(const char* name, const std::vector<TensorOption>& options,
           const std::vector<Buffer>& buffers);
  // A view's elements lie at its storage offset; an empty tensor stands for an absent operand.
  void In(const char* name, const Tensor& tensor);
  void Out(const char* name, const Tensor& tensor);

  void CheckOverlaps() const;

 private:
  struct Span {
    std::string name;
    const void* root;
    __int128 lo;
    __int128 hi;
    const TensorOption* option;
    bool written;
    bool apart;
    const char* writer;  // the one output that may be written over an apart input, or null
    int64_t entry;       // index in its list, or -1
  };
  void Add(std::string name, const TensorOption& option, const Buffer& buffer, int64_t offset,
           bool written, bool apart, const char* writer = nullptr, int64_t entry = -1);
  void AddList(const char* name, const std::vector<TensorOption>& options,
               const std::vector<Buffer>& buffers, bool written, bool apart);

  const IQueueImpl& queue_;
  const char* op_;
  std::vector<Span> spans_;
};

// Scratch extent of the bitonic sort for n elements: the smallest power of two not below n,
// and at least 2.
int64_t SortScratchSize(int64_t n);

// Refuses a scratch extent other than SortScratchSize(n); `what` names it in the message.
void CheckSortScratch(const char* what, int64_t n, int64_t extent);

// The scratch pair of a sort over n elements viewed flat (Shuffle, RandPerm); `op` names it.
void CheckFlatSortScratch(const char* op, int64_t n, const TensorOption& temp_indices,
                          const TensorOption& temp);

// Extent of `option` along `axis`, a negative axis counting from the end.
int64_t ExtentAt(const TensorOption& option, int32_t axis);

// Refuses an input of rank below 2, then a group count that is not positive or does not divide
// the channels (axis 1).
void CheckNumGroups(int32_t num_groups, const TensorOption& input);

// Lists taken entry by entry must all have one length.
void CheckSameListSizes(const char* op, std::initializer_list<size_t> sizes);

}  // namespace mira::detail
