#pragma once

// Platform layer: copies and fills of device memory. Some OpenCL runtimes run their buffer
// commands for a CPU device on one thread (PoCL: about 6 GB/s); a kernel spread over the compute
// units moves the same bytes at the memory's speed. Every copy and fill between device buffers
// (the queue's, the kernel classes' and the extension's) goes through these two functions.

#include <CL/cl.h>

#include <cstddef>

namespace mira {
namespace cl {

// The one place that chooses whether a copy or fill of `rows` rows of `row_bytes` bytes on
// `device` runs as a kernel of this layer (true) or stays the runtime's buffer command: kernels
// on CPU devices, for rows always and for one range from the size at which the buffer command,
// on one thread, would end later than a kernel launch.
bool RunsAsKernel(cl_device_id device, size_t row_bytes, size_t rows);

// clEnqueueCopyBuffer and clEnqueueFillBuffer, with the same arguments, results, event and queue
// order. Valid requests for which RunsAsKernel run as a kernel of the layer's program (kept by
// the process-wide program cache while a session over the queue's context is open; without one,
// the buffer command runs); requests that the buffer command would refuse go to it, so that they
// fail with its status. The kernel launch joins the queue's held run (see
// HoldLaunch). `event` may be null.
cl_int EnqueueCopy(cl_command_queue queue, cl_mem src, cl_mem dst, size_t src_offset,
                   size_t dst_offset, size_t bytes, cl_uint wait_count, const cl_event* wait,
                   cl_event* event);
// Rows of `row_bytes` bytes, as clEnqueueCopyBufferRect copies them (a region of {row_bytes,
// rows, 1} between origins {offset, 0, 0}); row r starts r pitches after the offset.
cl_int EnqueueCopyRows(cl_command_queue queue, cl_mem src, cl_mem dst, size_t src_offset,
                       size_t dst_offset, size_t row_bytes, size_t rows, size_t src_pitch,
                       size_t dst_pitch, cl_uint wait_count, const cl_event* wait,
                       cl_event* event);
cl_int EnqueueFill(cl_command_queue queue, cl_mem dst, const void* pattern, size_t pattern_size,
                   size_t offset, size_t bytes, cl_uint wait_count, const cl_event* wait,
                   cl_event* event);
// Rows of `row_bytes` bytes filled with the pattern, row r from r pitches after `offset` (the
// offset, row length and pitch whole patterns; rows apart). Where no kernel runs, a scratch
// buffer filled by the buffer command is copied into place by the rectangle command.
cl_int EnqueueFillRows(cl_command_queue queue, cl_mem dst, const void* pattern,
                       size_t pattern_size, size_t offset, size_t row_bytes, size_t rows,
                       size_t pitch, cl_uint wait_count, const cl_event* wait, cl_event* event);

}  // namespace cl
}  // namespace mira
