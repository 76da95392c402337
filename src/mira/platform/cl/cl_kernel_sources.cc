/*
 * Binds the name of each embedded OpenCL text to the pointer through which that text is reached,
 * and hands the pairs to a source manager. The table is constant data local to this file, so it
 * keeps no state between calls, and the manager passed in receives everything. Program sources
 * (.cl) and the headers (.h) they may include share one table and one registration call, with no
 * mark that tells them apart. Control enters through the single registration function, which walks
 * the table from top to bottom.
 */
#include "mira/platform/cl/cl_kernel_sources.h"

#include "mira/platform/cl/source_manager.h"

namespace mira {
namespace cl {

namespace {

// One pairing of a source name with its text. Nothing checks that the two belong together: a
// misspelled pointer fails to compile, but a name set beside the wrong pointer builds and
// registers the wrong text under that name.
struct SourceRow {
  // Handed to the manager exactly as written, including the folder, as in
  // "tensorcore/tc_common.h". A string literal, so it stays valid for the whole run of the
  // program.
  const char* name;
  // The address of the exported pointer, not the pointer's value. An address is a link-time
  // constant, so the table needs no code at start-up and does not depend on whether another source
  // file has already initialised its pointers. The row for copy.cl holds &_copy_CL, and one
  // dereference gives the characters.
  const char* const* text;
};

// Registration order is fixed: a new source goes in at its own place in this table, with the file
// under sources/ that the build embeds as its text.
// clang-format off
const SourceRow kSourceTable[] = {
    {"groupnorm_backward.cl", &_groupnorm_backward_CL},
    {"nlllossbackward.cl", &_nlllossbackward_CL},
    {"index.cl", &_index_CL},
    {"gather.cl", &_gather_CL},
    {"random_uniform.cl", &_random_uniform_CL},
    {"broadcast_to.cl", &_broadcast_to_CL},
    {"argmin.cl", &_argmin_CL},
    {"where.cl", &_where_CL},
    {"permute.cl", &_permute_CL},
    {"bitonicsort_noloop.cl", &_bitonicsort_noloop_CL},
    {"stridedcopy.cl", &_stridedcopy_CL},
    {"relu_backward.cl", &_relu_backward_CL},
    {"repeat.cl", &_repeat_CL},
    {"bitonicsort.cl", &_bitonicsort_CL},
    {"bernoulli.cl", &_bernoulli_CL},
    {"nllloss.cl", &_nllloss_CL},
    {"masked_fill.cl", &_masked_fill_CL},
    {"logit.cl", &_logit_CL},
    {"renorm.cl", &_renorm_CL},
    {"batchnormbackward.cl", &_batchnormbackward_CL},
    {"ternary.cl", &_ternary_CL},
    {"clamp.cl", &_clamp_CL},
    {"reduce.cl", &_reduce_CL},
    {"mishbackward.cl", &_mishbackward_CL},
    {"activation.cl", &_activation_CL},
    {"tile.cl", &_tile_CL},
    {"mseloss.cl", &_mseloss_CL},
    {"glu_backward.cl", &_glu_backward_CL},
    {"index_put_array_indices.cl", &_index_put_array_indices_CL},
    {"dropout.cl", &_dropout_CL},
    {"cumsum.cl", &_cumsum_CL},
    {"mselossbackward.cl", &_mselossbackward_CL},
    {"select_backward.cl", &_select_backward_CL},
    {"nargs.h", &_nargs_H},
    {"log_softmax_backward.cl", &_log_softmax_backward_CL},
    {"max_norm.cl", &_max_norm_CL},
    {"logit_backward.cl", &_logit_backward_CL},
    {"unary.cl", &_unary_CL},
    {"random_normal.cl", &_random_normal_CL},
    {"common.h", &_common_H},
    {"copy.cl", &_copy_CL},
    {"permute_2d.cl", &_permute_2d_CL},
    {"broadcast.h", &_broadcast_H},
    {"elementwise.h", &_elementwise_H},
    {"loss.h", &_loss_H},
    {"norm_common.h", &_norm_common_H},
    {"static_assert.h", &_static_assert_H},
    {"logsoftmax.cl", &_logsoftmax_CL},
    {"gcd.cl", &_gcd_CL},
    {"hardtanh_backward.cl", &_hardtanh_backward_CL},
    {"gather_element.cl", &_gather_element_CL},
    {"batchnormtrain.cl", &_batchnormtrain_CL},
    {"index_put.cl", &_index_put_CL},
    {"atomic_update.h", &_atomic_update_H},
    {"softmarginlossbackward.cl", &_softmarginlossbackward_CL},
    {"digamma.cl", &_digamma_CL},
    {"im2col.cl", &_im2col_CL},
    {"threshold.cl", &_threshold_CL},
    {"argmax.cl", &_argmax_CL},
    {"softmarginloss.cl", &_softmarginloss_CL},
    {"gelu_backward.cl", &_gelu_backward_CL},
    {"col2im.cl", &_col2im_CL},
    {"index_array_indices.cl", &_index_array_indices_CL},
    {"silu_backward.cl", &_silu_backward_CL},
    {"tanh_backward.cl", &_tanh_backward_CL},
    {"pad.cl", &_pad_CL},
    {"log_normal.cl", &_log_normal_CL},
    {"threshold_backward.cl", &_threshold_backward_CL},
    {"arange.cl", &_arange_CL},
    {"rmsnorm.cl", &_rmsnorm_CL},
    {"binary.cl", &_binary_CL},
    {"math.h", &_math_H},
    {"softmax.cl", &_softmax_CL},
    {"instancenorm.cl", &_instancenorm_CL},
    {"swish_backward.cl", &_swish_backward_CL},
    {"maxpool2d.cl", &_maxpool2d_CL},
    {"elu_backward.cl", &_elu_backward_CL},
    {"select_scatter.cl", &_select_scatter_CL},
    {"linspace.cl", &_linspace_CL},
    {"groupnorm.cl", &_groupnorm_CL},
    {"flip.cl", &_flip_CL},
    {"layernorm.cl", &_layernorm_CL},
    {"srelu_backward.cl", &_srelu_backward_CL},
    {"roll.cl", &_roll_CL},
    {"l1loss.cl", &_l1loss_CL},
    {"matmul.cl", &_matmul_CL},
    {"random_int_uniform.cl", &_random_int_uniform_CL},
    {"hardswish_backward.cl", &_hardswish_backward_CL},
    {"slice.cl", &_slice_CL},
    {"leakyrelu_backward.cl", &_leakyrelu_backward_CL},
    {"slicescatter.cl", &_slicescatter_CL},
    {"batchnorm.cl", &_batchnorm_CL},
    {"eye.cl", &_eye_CL},
    {"layernorm_backward.cl", &_layernorm_backward_CL},
    {"log_sigmoid_backward.cl", &_log_sigmoid_backward_CL},
    {"max_pool2d_with_indices_backward.cl", &_max_pool2d_with_indices_backward_CL},
    {"sigmoid_backward.cl", &_sigmoid_backward_CL},
    {"random.h", &_random_H},
    {"random_flat.h", &_random_flat_H},
    {"hardsigmoid_backward.cl", &_hardsigmoid_backward_CL},
    {"exponential.cl", &_exponential_CL},
    {"softmax_backward.cl", &_softmax_backward_CL},
    {"tensorcore/tc_common.h", &tensorcore_tc_common_H},
    {"tensorcore/sdpa_common.h", &tensorcore_sdpa_common_H},
    {"tensorcore/scaled_dot_product_attention_backward_transpose.cl",
     &tensorcore_scaled_dot_product_attention_backward_transpose_CL},
    {"tensorcore/scaled_dot_product_attention_backward_kv.cl",
     &tensorcore_scaled_dot_product_attention_backward_kv_CL},
    {"tensorcore/scaled_dot_product_transpose.cl", &tensorcore_scaled_dot_product_transpose_CL},
    {"tensorcore/scaled_dot_product_attention_backward_split.cl",
     &tensorcore_scaled_dot_product_attention_backward_split_CL},
    {"tensorcore/scaled_dot_product_attention_backward.cl",
     &tensorcore_scaled_dot_product_attention_backward_CL},
    {"tensorcore/paged_attention_v1.cl", &tensorcore_paged_attention_v1_CL},
    {"tensorcore/scaled_dot_product_attention.cl", &tensorcore_scaled_dot_product_attention_CL},
};
// clang-format on

}  // namespace

void RegisterClKernelSource(SourceManager& manager) {
  // The exported pointer is read here, at the time of the call, and not when the table is set up.
  // An exception from AddClSource would end the loop with the earlier rows already handed over.
  for (const auto& row : kSourceTable) manager.AddClSource(row.name, *row.text);
}

}  // namespace cl
}  // namespace mira
