// Selects the log-softmax kernels of "softmax.cl", which follows this file in the program.
#define LOG_SOFTMAX
