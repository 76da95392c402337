// #include "common.h"
// Followed by "bce_loss.cl", which holds the kernels: this file switches them to logits.

#define WITH_LOGITS
#define BCE_NONE bce_with_logits_loss
#define BCE_MEAN bce_with_logits_mean
