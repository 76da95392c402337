#pragma once

// The public programming interface of libmira's core.
#include "mira/array_ref.h"
#include "mira/buffer.h"
#include "mira/event.h"
#include "mira/function_parameters.h"
#include "mira/kernel.h"
#include "mira/module.h"
#include "mira/queue.h"
#include "mira/session.h"
#include "mira/shape.h"
#include "mira/tensor.h"
#include "mira/tensor_option.h"
#include "mira/tensor_partitioner.h"
#include "mira/type_traits.h"
#include "mira/util.h"
