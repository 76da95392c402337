#include "mira/platform/cl/buffer_commands.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/platform/cl/platform_layer.h"
#include "mira/platform/cl/source_manager.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// The program and its full option text (its key in the program cache).
const char kProgramSource[] = "buffer_commands.cl";
const char kProgramOptions[] = "-DSTREAM_STORES=1";

// Tuning for CPU devices. Below kMinKernelBytes the buffer command, on one thread, ends sooner
// than a kernel launch would start; copies of rows always take the kernel. An item moves one
// span: at least kMinSpan bytes (a launch's share of small work goes to few threads), at most
// kMaxSpan, and about kItemsPerUnit items per compute unit in between so that the runtime's
// threads share the work evenly.
constexpr size_t kMinKernelBytes = size_t{256} << 10;
constexpr size_t kMinSpan = size_t{64} << 10;
constexpr size_t kMaxSpan = size_t{1} << 20;
constexpr size_t kItemsPerUnit = 4;
// From this size on, stores bypass the caches: the destination would not stay in them anyway, and
// writing past them spares reading each line in before it is overwritten.
constexpr size_t kStreamBytes = size_t{16} << 20;
// What the kernel path answers when it leaves a request to the buffer command: a status that no
// OpenCL call gives.
constexpr cl_int kNotTaken = 1;

struct DeviceFacts {
  bool cpu = false;
  cl_uint units = 1;
};

DeviceFacts FactsOf(cl_device_id device) {
  static std::mutex mutex;
  static std::map<cl_device_id, DeviceFacts> known;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = known.find(device);
  if (it != known.end()) return it->second;
  DeviceFacts facts;
  cl_device_type type = 0;
  if (clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof(type), &type, nullptr) == CL_SUCCESS &&
      clGetDeviceInfo(device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof(facts.units), &facts.units,
                      nullptr) == CL_SUCCESS) {
    facts.cpu = (type & CL_DEVICE_TYPE_CPU) != 0;
    facts.units = std::max<cl_uint>(facts.units, 1);
  }
  known.emplace(device, facts);
  return facts;
}

// The program of the layer's kernels for the queue's device, with one reference of the caller's;
// null when no session over the context is open to keep it.
cl_program KeptProgram(cl_context context, cl_device_id device) {
  ProgramCache& cache = ProgramCache::singleton();
  const std::vector<std::string> sources = {kProgramSource};
  if (!cache.Keeps(context)) return nullptr;
  if (cl_program kept = cache.Find(context, device, kProgramOptions, sources)) {
    clRetainProgram(kept);
    return kept;
  }
  std::vector<const char*> texts = SourceManager::singleton().Load(sources);
  cl_int status = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(context, static_cast<cl_uint>(texts.size()),
                                                 texts.data(), nullptr, &status);
  if (status != CL_SUCCESS) {
    throw std::runtime_error(MakeMessage("Create CL program ", kProgramSource,
                                         " fail, reason: ", StrErrcode(status)));
  }
  const std::string options = std::string(kProgramOptions) + " -w";
  status = clBuildProgram(program, 1, &device, options.c_str(), nullptr, nullptr);
  cache.CountBuild();
  RenewExitHandler();
  if (status != CL_SUCCESS) {
    clReleaseProgram(program);
    throw std::runtime_error(MakeMessage("Compile CL program ", kProgramSource,
                                         " fail, reason: ", StrErrcode(status)));
  }
  cl_program kept = cache.Insert(context, device, kProgramOptions, sources, program);
  if (kept != program) {
    clRetainProgram(kept);
    clReleaseProgram(program);
  }
  return kept;
}

size_t SizeOf(cl_mem mem) {
  size_t size = 0;
  if (clGetMemObjectInfo(mem, CL_MEM_SIZE, sizeof(size), &size, nullptr) != CL_SUCCESS) return 0;
  return size;
}

// Whether a kernel may read (`write` false) or write `mem` over [offset, offset + bytes): a
// buffer of the context that the kernel may access so.
bool KernelMayUse(cl_mem mem, cl_context context, size_t offset, size_t bytes, bool write) {
  cl_context owner = nullptr;
  cl_mem_flags flags = 0;
  if (mem == nullptr ||
      clGetMemObjectInfo(mem, CL_MEM_CONTEXT, sizeof(owner), &owner, nullptr) != CL_SUCCESS ||
      clGetMemObjectInfo(mem, CL_MEM_FLAGS, sizeof(flags), &flags, nullptr) != CL_SUCCESS) {
    return false;
  }
  if (owner != context || (flags & (write ? CL_MEM_READ_ONLY : CL_MEM_WRITE_ONLY)) != 0) {
    return false;
  }
  const size_t size = SizeOf(mem);
  return offset <= size && bytes <= size - offset;
}

// The queue's context and device, and what the device is.
bool QueueOf(cl_command_queue queue, cl_context* context, cl_device_id* device,
             DeviceFacts* facts) {
  if (queue == nullptr ||
      clGetCommandQueueInfo(queue, CL_QUEUE_CONTEXT, sizeof(*context), context, nullptr) !=
          CL_SUCCESS ||
      clGetCommandQueueInfo(queue, CL_QUEUE_DEVICE, sizeof(*device), device, nullptr) !=
          CL_SUCCESS) {
    return false;
  }
  *facts = FactsOf(*device);
  return true;
}

bool RunsAsKernel(const DeviceFacts& facts, size_t row_bytes, size_t rows) {
  return facts.cpu && row_bytes > 0 && rows > 0 && (rows > 1 || row_bytes >= kMinKernelBytes);
}

size_t SpanFor(size_t bytes, cl_uint units) {
  const size_t share = (bytes + kItemsPerUnit * units - 1) / (kItemsPerUnit * units);
  const size_t span = std::clamp(share, kMinSpan, kMaxSpan);
  return (span + 127) / 128 * 128;
}

template <typename T>
cl_int SetArg(cl_kernel kernel, cl_uint index, const T& value) {
  return clSetKernelArg(kernel, index, sizeof(T), &value);
}

// Launches `name` of the layer's program over `rows` rows of `bytes` bytes, in spans, rows
// shorter than a span taken several to an item, after `wait` and the queue's gate;
// `set_args(kernel, span, group_rows)` binds the arguments. Answers the launch's status, or
// kNotTaken when no program is kept (the caller then runs the buffer command).
template <typename SetArgs>
cl_int Launch(cl_command_queue queue, cl_context context, cl_device_id device,
              const DeviceFacts& facts, const char* name, size_t bytes, size_t rows,
              SetArgs set_args, cl_uint wait_count, const cl_event* wait, cl_event* event) {
  cl_program program = KeptProgram(context, device);
  if (program == nullptr) return kNotTaken;
  cl_int status = CL_SUCCESS;
  cl_kernel kernel = clCreateKernel(program, name, &status);
  clReleaseProgram(program);
  if (status != CL_SUCCESS) return status;
  const size_t span = SpanFor(bytes * rows, facts.units);
  const size_t group_rows = bytes >= span ? 1 : std::min(rows, span / bytes);
  const size_t global[2] = {(bytes + span - 1) / span, (rows + group_rows - 1) / group_rows};
  const size_t local[2] = {1, 1};
  status = set_args(kernel, static_cast<cl_ulong>(span), static_cast<cl_ulong>(group_rows));
  if (status == CL_SUCCESS) {
    std::vector<cl_event> waits(wait, wait + wait_count);
    cl_event gate = HoldLaunch(queue);
    if (gate != nullptr) waits.push_back(gate);
    status = clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, local,
                                    static_cast<cl_uint>(waits.size()),
                                    waits.empty() ? nullptr : waits.data(), event);
    if (gate != nullptr) clReleaseEvent(gate);
  }
  clReleaseKernel(kernel);
  return status;
}

// The last byte past row `rows` - 1 of a range, or SIZE_MAX when it overflows.
size_t RowsEnd(size_t offset, size_t row_bytes, size_t rows, size_t pitch) {
  size_t end = 0;
  if (__builtin_mul_overflow(rows - 1, pitch, &end) || __builtin_add_overflow(end, offset, &end) ||
      __builtin_add_overflow(end, row_bytes, &end)) {
    return SIZE_MAX;
  }
  return end;
}

// Where `mem` lies: the buffer that is no sub-buffer, and the byte of it where `mem` starts.
struct Placement {
  cl_mem root = nullptr;
  size_t offset = 0;
};

Placement PlacementOf(cl_mem mem) {
  Placement at{mem, 0};
  cl_mem parent = nullptr;
  if (clGetMemObjectInfo(mem, CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parent), &parent, nullptr) ==
          CL_SUCCESS &&
      parent != nullptr &&
      clGetMemObjectInfo(mem, CL_MEM_OFFSET, sizeof(at.offset), &at.offset, nullptr) ==
          CL_SUCCESS) {
    at.root = parent;
  }
  return at;
}

// Whether the bytes [src_begin, src_end) of `src` and [dst_begin, dst_end) of `dst` share a byte
// of one root buffer: a buffer and its views, and views of one buffer, share its bytes.
bool Overlap(cl_mem src, size_t src_begin, size_t src_end, cl_mem dst, size_t dst_begin,
             size_t dst_end) {
  if (src == nullptr || dst == nullptr || src_begin >= src_end || dst_begin >= dst_end) {
    return false;
  }
  const Placement s = PlacementOf(src);
  const Placement d = PlacementOf(dst);
  return s.root == d.root && s.offset + src_begin < d.offset + dst_end &&
         d.offset + dst_begin < s.offset + src_end;
}

// A copy of rows as a kernel, where the queue's device takes one and the request is one that the
// buffer command would run; kNotTaken otherwise.
cl_int KernelCopy(cl_command_queue queue, cl_mem src, cl_mem dst, size_t src_offset,
                  size_t dst_offset, size_t row_bytes, size_t rows, size_t src_pitch,
                  size_t dst_pitch, cl_uint wait_count, const cl_event* wait, cl_event* event) {
  cl_context context = nullptr;
  cl_device_id device = nullptr;
  DeviceFacts facts;
  if (!QueueOf(queue, &context, &device, &facts) || !RunsAsKernel(facts, row_bytes, rows)) {
    return kNotTaken;
  }
  const size_t src_end = RowsEnd(src_offset, row_bytes, rows, src_pitch);
  const size_t dst_end = RowsEnd(dst_offset, row_bytes, rows, dst_pitch);
  if (src_end == SIZE_MAX || dst_end == SIZE_MAX ||
      !KernelMayUse(src, context, src_offset, src_end - src_offset, /*write=*/false) ||
      !KernelMayUse(dst, context, dst_offset, dst_end - dst_offset, /*write=*/true)) {
    return kNotTaken;
  }
  const char* name = row_bytes * rows >= kStreamBytes ? "copy_bytes_stream" : "copy_bytes";
  auto set_args = [&](cl_kernel kernel, cl_ulong span, cl_ulong group_rows) {
    cl_int status = SetArg(kernel, 0, dst);
    if (status == CL_SUCCESS) status = SetArg(kernel, 1, static_cast<cl_ulong>(dst_offset));
    if (status == CL_SUCCESS) status = SetArg(kernel, 2, src);
    if (status == CL_SUCCESS) status = SetArg(kernel, 3, static_cast<cl_ulong>(src_offset));
    if (status == CL_SUCCESS) status = SetArg(kernel, 4, static_cast<cl_ulong>(row_bytes));
    if (status == CL_SUCCESS) status = SetArg(kernel, 5, span);
    if (status == CL_SUCCESS) status = SetArg(kernel, 6, static_cast<cl_ulong>(dst_pitch));
    if (status == CL_SUCCESS) status = SetArg(kernel, 7, static_cast<cl_ulong>(src_pitch));
    if (status == CL_SUCCESS) status = SetArg(kernel, 8, static_cast<cl_ulong>(rows));
    if (status == CL_SUCCESS) status = SetArg(kernel, 9, group_rows);
    return status;
  };
  return Launch(queue, context, device, facts, name, row_bytes, rows, set_args, wait_count, wait,
                event);
}

// Rows filled where no kernel runs: the buffer command fills a scratch buffer of the rows end to
// end, and the rectangle command copies it into place. `valid` tells whether the pattern and the
// rows' places are ones the kernel takes.
cl_int FillRowsThroughScratch(cl_command_queue queue, cl_mem dst, const void* pattern,
                              size_t pattern_size, size_t offset, size_t row_bytes, size_t rows,
                              size_t pitch, bool valid, cl_uint wait_count, const cl_event* wait,
                              cl_event* event) {
  cl_context context = nullptr;
  if (dst == nullptr ||
      clGetMemObjectInfo(dst, CL_MEM_CONTEXT, sizeof(context), &context, nullptr) != CL_SUCCESS) {
    return CL_INVALID_MEM_OBJECT;
  }
  // No bytes at all are refused, as the buffer command refuses them.
  size_t bytes = 0;
  if (!valid || __builtin_mul_overflow(row_bytes, rows, &bytes) || bytes == 0 ||
      RowsEnd(offset, row_bytes, rows, pitch) > SizeOf(dst)) {
    return CL_INVALID_VALUE;
  }
  cl_int status = CL_SUCCESS;
  cl_mem scratch = clCreateBuffer(context, CL_MEM_READ_WRITE, bytes, nullptr, &status);
  if (status != CL_SUCCESS) return status;
  cl_event filled = nullptr;
  status = clEnqueueFillBuffer(queue, scratch, pattern, pattern_size, 0, bytes, wait_count, wait,
                               &filled);
  if (status == CL_SUCCESS) {
    const size_t src_origin[3] = {0, 0, 0};
    const size_t dst_origin[3] = {offset, 0, 0};
    const size_t region[3] = {row_bytes, rows, 1};
    status = clEnqueueCopyBufferRect(queue, scratch, dst, src_origin, dst_origin, region,
                                     row_bytes, 0, pitch, 0, 1, &filled, event);
    clReleaseEvent(filled);
  }
  // The runtime keeps the scratch until the commands that use it have run.
  clReleaseMemObject(scratch);
  return status;
}

}  // namespace

bool RunsAsKernel(cl_device_id device, size_t row_bytes, size_t rows) {
  return device != nullptr && RunsAsKernel(FactsOf(device), row_bytes, rows);
}

cl_int EnqueueCopy(cl_command_queue queue, cl_mem src, cl_mem dst, size_t src_offset,
                   size_t dst_offset, size_t bytes, cl_uint wait_count, const cl_event* wait,
                   cl_event* event) {
  // Overlapping ranges of one buffer's bytes are refused by the buffer command, whichever
  // handles name them.
  if (!Overlap(src, src_offset, src_offset + bytes, dst, dst_offset, dst_offset + bytes)) {
    const cl_int status = KernelCopy(queue, src, dst, src_offset, dst_offset, bytes, 1, 0, 0,
                                     wait_count, wait, event);
    if (status != kNotTaken) return status;
  }
  return clEnqueueCopyBuffer(queue, src, dst, src_offset, dst_offset, bytes, wait_count, wait,
                             event);
}

cl_int EnqueueCopyRows(cl_command_queue queue, cl_mem src, cl_mem dst, size_t src_offset,
                       size_t dst_offset, size_t row_bytes, size_t rows, size_t src_pitch,
                       size_t dst_pitch, cl_uint wait_count, const cl_event* wait,
                       cl_event* event) {
  // Rows within one buffer's bytes may interleave, and rows that overlap themselves are refused:
  // the rectangle command tells both.
  const size_t src_end = RowsEnd(src_offset, row_bytes, rows, src_pitch);
  const size_t dst_end = RowsEnd(dst_offset, row_bytes, rows, dst_pitch);
  if (src_pitch >= row_bytes && dst_pitch >= row_bytes && rows > 0 &&
      !Overlap(src, src_offset, src_end, dst, dst_offset, dst_end)) {
    const cl_int status = KernelCopy(queue, src, dst, src_offset, dst_offset, row_bytes, rows,
                                     src_pitch, dst_pitch, wait_count, wait, event);
    if (status != kNotTaken) return status;
  }
  if (rows == 1) {
    return clEnqueueCopyBuffer(queue, src, dst, src_offset, dst_offset, row_bytes, wait_count,
                               wait, event);
  }
  const size_t src_origin[3] = {src_offset, 0, 0};
  const size_t dst_origin[3] = {dst_offset, 0, 0};
  const size_t region[3] = {row_bytes, rows, 1};
  return clEnqueueCopyBufferRect(queue, src, dst, src_origin, dst_origin, region, src_pitch, 0,
                                 dst_pitch, 0, wait_count, wait, event);
}

cl_int EnqueueFill(cl_command_queue queue, cl_mem dst, const void* pattern, size_t pattern_size,
                   size_t offset, size_t bytes, cl_uint wait_count, const cl_event* wait,
                   cl_event* event) {
  return EnqueueFillRows(queue, dst, pattern, pattern_size, offset, bytes, 1, bytes, wait_count,
                         wait, event);
}

cl_int EnqueueFillRows(cl_command_queue queue, cl_mem dst, const void* pattern,
                       size_t pattern_size, size_t offset, size_t row_bytes, size_t rows,
                       size_t pitch, cl_uint wait_count, const cl_event* wait, cl_event* event) {
  // The pattern sizes that the buffer command takes: powers of two up to 128, which all divide
  // the 128 bytes of the kernel's repeated pattern. Every row starts on a whole pattern.
  const bool valid = pattern != nullptr && pattern_size > 0 && pattern_size <= 128 &&
                     (pattern_size & (pattern_size - 1)) == 0 && offset % pattern_size == 0 &&
                     row_bytes % pattern_size == 0 &&
                     (rows <= 1 || (pitch % pattern_size == 0 && pitch >= row_bytes));
  const size_t end = RowsEnd(offset, row_bytes, rows, pitch);
  cl_context context = nullptr;
  cl_device_id device = nullptr;
  DeviceFacts facts;
  if (valid && end != SIZE_MAX && QueueOf(queue, &context, &device, &facts) &&
      RunsAsKernel(facts, row_bytes, rows) &&
      KernelMayUse(dst, context, offset, end - offset, /*write=*/true)) {
    cl_ulong16 repeated;
    auto* repeated_bytes = reinterpret_cast<unsigned char*>(&repeated);
    for (size_t at = 0; at < sizeof(repeated); at += pattern_size) {
      std::memcpy(repeated_bytes + at, pattern, pattern_size);
    }
    const char* name = row_bytes * rows >= kStreamBytes ? "fill_bytes_stream" : "fill_bytes";
    auto set_args = [&](cl_kernel kernel, cl_ulong span, cl_ulong group_rows) {
      cl_int status = SetArg(kernel, 0, dst);
      if (status == CL_SUCCESS) status = SetArg(kernel, 1, static_cast<cl_ulong>(offset));
      if (status == CL_SUCCESS) status = SetArg(kernel, 2, static_cast<cl_ulong>(row_bytes));
      if (status == CL_SUCCESS) status = SetArg(kernel, 3, span);
      if (status == CL_SUCCESS) status = SetArg(kernel, 4, repeated);
      if (status == CL_SUCCESS) status = SetArg(kernel, 5, static_cast<cl_ulong>(pitch));
      if (status == CL_SUCCESS) status = SetArg(kernel, 6, static_cast<cl_ulong>(rows));
      if (status == CL_SUCCESS) status = SetArg(kernel, 7, group_rows);
      return status;
    };
    const cl_int status = Launch(queue, context, device, facts, name, row_bytes, rows, set_args,
                                 wait_count, wait, event);
    if (status != kNotTaken) return status;
  }
  if (rows == 1) {
    return clEnqueueFillBuffer(queue, dst, pattern, pattern_size, offset, row_bytes, wait_count,
                               wait, event);
  }
  return FillRowsThroughScratch(queue, dst, pattern, pattern_size, offset, row_bytes, rows, pitch,
                                valid && end != SIZE_MAX, wait_count, wait, event);
}

}  // namespace cl
}  // namespace mira
