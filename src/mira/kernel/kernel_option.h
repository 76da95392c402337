#pragma once

namespace mira {

// Empty base of every operator option record. Records are plain values copied whole by the
// kernels that read them, so their field order, widths and enumerator values are a contract.
struct KernelOption {};

}  // namespace mira
