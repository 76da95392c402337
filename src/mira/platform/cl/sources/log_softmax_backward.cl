// Selects the log-softmax gradient kernels of "softmax_backward.cl", which follows this file.
#define LOG_SOFTMAX_BACKWARD
