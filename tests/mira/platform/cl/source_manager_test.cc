/*
 * Checks the registry that maps the names of OpenCL program texts to the texts embedded in the
 * library. Each embedded text is reached in two ways, through SourceManager::Load and through its
 * exported symbol found with dlsym, and both must lead to the same pointer. SymbolName links the
 * two by working out the symbol from the source name. The later tests cover the rules of Load and
 * AddClSource: order, repeats, exact names and duplicates. Most use the process-wide singleton, so
 * a text added there would stay for the tests that follow.
 */
#include "mira/platform/cl/source_manager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/platform/cl/cl_kernel_sources.h"

namespace mira {
namespace cl {
namespace {

// The exported symbol of a source name, by the naming rule written out independently of the
// build script: folder parts joined by "_" or a leading "_", the extension upper-cased.
std::string SymbolName(const std::string& source_name) {
  // For "tensorcore/matmul.cl" the folder is "tensorcore" and the rest "matmul.cl", which gives
  // "tensorcore_matmul_CL". Without a folder, "binary.cl" gives "_binary_CL".
  std::string name = source_name;
  const size_t slash = name.rfind('/');
  std::string folder;
  if (slash != std::string::npos) {
    // The folder is cut off first, because the next line overwrites the name it is taken from.
    folder = name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  for (auto& c : folder) c = c == '/' ? '_' : c;
  // The name must contain a dot: the parts before and after the last one are joined by "_" below.
  const size_t dot = name.rfind('.');
  std::string extension = name.substr(dot + 1);
  for (auto& c : extension) c = static_cast<char>(toupper(c));
  return (folder.empty() ? "_" : folder + "_") + name.substr(0, dot) + "_" + extension;
}

// Returns the message of the refusal, or "no error" when all names load, so that a test can
// compare it as a string. Exceptions other than runtime_error pass through and fail the test.
std::string LoadError(const std::vector<std::string>& names) {
  try {
    SourceManager::singleton().Load(names);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// Checks the helper itself against fixed names, since the tests below rely on it for their dlsym
// lookups.
TEST(SourceManagerTest, SymbolRuleMatchesTheExportedNames) {
  EXPECT_EQ(SymbolName("binary.cl"), "_binary_CL");
  EXPECT_EQ(SymbolName("common.h"), "_common_H");
  EXPECT_EQ(SymbolName("tensorcore/tc_common.h"), "tensorcore_tc_common_H");
  EXPECT_EQ(SymbolName("tensorcore/matmul.cl"), "tensorcore_matmul_CL");
}

TEST(SourceManagerTest, EveryEmbeddedTextIsRegisteredAndExported) {
  std::set<std::string> names;
  size_t count = 0;
  const EmbeddedClSource* sources = GetEmbeddedClSources(&count);
  for (size_t i = 0; i < count; ++i) {
    const auto& source = sources[i];
    // Noted before the load, so the header check at the end is about what is embedded, whether or
    // not it is registered.
    names.insert(source.name);
    // The table holds the address of the exported pointer variable, so one dereference gives the
    // text.
    const char* text = *source.text;
    std::vector<const char*> loaded;
    // A missing registration is recorded and the loop goes on, so one run lists all such names.
    try {
      loaded = SourceManager::singleton().Load({source.name});
    } catch (const std::runtime_error&) {
      ADD_FAILURE() << source.name << " is embedded but has no row in the registration table";
      continue;
    }
    // The vectors hold const char*, so this compares addresses: Load must hand out the embedded
    // text itself, not a copy with equal content.
    EXPECT_EQ(loaded, std::vector<const char*>{text}) << source.name;
    // Looked up in the loaded library by name: the symbol must be visible and hold the same text.
    void* symbol = dlsym(RTLD_DEFAULT, SymbolName(source.name).c_str());
    ASSERT_NE(symbol, nullptr) << SymbolName(source.name);
    // dlsym returns the address of the pointer variable, not of the characters, hence the
    // dereference before comparing.
    EXPECT_EQ(*static_cast<const char* const*>(symbol), text) << source.name;
    // Plain ASCII, lines ended by a line feed alone, the last one included.
    const size_t length = strlen(text);
    // Stops the test on an empty text, where length - 1 below would wrap around and index far
    // outside it.
    ASSERT_GT(length, 0u) << source.name;
    EXPECT_EQ(text[length - 1], '\n') << source.name;
    for (size_t k = 0; k < length; ++k) {
      // The cast is needed where char is signed: a byte such as 0xC3 would be negative there and
      // pass the comparison with 0x80. ASSERT stops at the first bad byte instead of reporting
      // each one.
      ASSERT_TRUE(text[k] != '\r' && static_cast<unsigned char>(text[k]) < 0x80)
          << source.name << " byte " << k;
    }
  }
  for (const char* header :
       {"nargs.h", "common.h", "static_assert.h", "math.h", "random.h", "tensorcore/tc_common.h"}) {
    EXPECT_EQ(names.count(header), 1u) << header;
  }
}

// The program texts that the kernel families build (and the two of the partitioned paged
// attention, which only tests build) are registered under their names, with their symbols.
TEST(SourceManagerTest, KernelProgramTextsAreRegistered) {
  // The list is written out by hand instead of taken from the embedded table, so a text that
  // vanishes from both the table and the registry is still noticed. A renamed text must be renamed
  // here too.
  for (const char* name :
       {"groupnorm_backward.cl", "nlllossbackward.cl", "index.cl", "gather.cl",
        "random_uniform.cl", "broadcast_to.cl", "argmin.cl", "where.cl", "permute.cl",
        "bitonicsort_noloop.cl", "stridedcopy.cl", "shuffle.cl", "relu_backward.cl",
        "scatter.cl", "maxpool3d.cl", "repeat.cl", "bitonicsort.cl", "bernoulli.cl",
        "space2depth.cl", "nllloss.cl", "masked_fill.cl", "reducewithindices.cl", "logit.cl",
        "renorm.cl", "avgpool3d_backward.cl", "adaptive_avgpool3d.cl",
        "batchnormbackward.cl", "index_reduce.cl", "ternary.cl", "clamp.cl", "reduce.cl",
        "avgpool2d_backward.cl", "ctclossbackward_pre.cl", "mishbackward.cl",
        "scattermean_mean.cl", "activation.cl", "tile.cl", "mseloss.cl", "glu_backward.cl",
        "bce_loss.cl", "adaptive_maxpool2d.cl", "index_put_array_indices.cl", "dropout.cl",
        "cumsum.cl", "mselossbackward.cl", "upsample_nearest_backward.cl",
        "cross_entropy_loss.cl", "select_backward.cl", "nargs.h", "log_softmax_backward.cl",
        "max_norm.cl", "logit_backward.cl", "scatter_pre.cl", "unary.cl", "random_normal.cl",
        "ctcloss.cl", "common.h", "copy.cl", "permute_2d.cl", "static_assert.h",
        "logsoftmax.cl", "scatter_nd.cl", "gcd.cl", "embedding_bag_backward.cl",
        "hardtanh_backward.cl", "gather_element.cl", "batchnormtrain.cl", "index_put.cl",
        "softmarginlossbackward.cl", "digamma.cl", "im2col.cl", "embedding_bag.cl",
        "threshold.cl", "topk.cl", "argmax.cl", "adaptive_avgpool2d_backward.cl",
        "softmarginloss.cl", "gelu_backward.cl", "gelu_tanh_backward.cl", "col2im.cl",
        "index_array_indices.cl",
        "silu_backward.cl", "tanh_backward.cl", "pad.cl", "log_normal.cl",
        "threshold_backward.cl", "arange.cl", "rmsnorm.cl", "binary.cl", "math.h",
        "avgpool3d.cl", "softmax.cl", "instancenorm.cl", "ctclossbackward.cl",
        "swish_backward.cl", "reducewithindicesmedian.cl", "maxpool2d.cl",
        "adaptive_avgpool2d.cl", "avgpool2d.cl", "elu_backward.cl", "select_scatter.cl",
        "linspace.cl", "groupnorm.cl", "depth2space.cl", "flip.cl", "layernorm.cl",
        "srelu_backward.cl", "linalg_vector_norm.cl", "roll.cl", "l1loss.cl", "matmul.cl",
        "binary_cross_entropy_backward.cl", "random_int_uniform.cl", "hardswish_backward.cl",
        "slice.cl", "adaptive_avgpool3d_backward.cl", "resize.cl", "scattermean_add.cl",
        "max_pool3d_with_indices_backward.cl", "leakyrelu_backward.cl", "slicescatter.cl",
        "batchnorm.cl", "eye.cl", "bce_with_logits_loss.cl", "layernorm_backward.cl",
        "scattermean_pre.cl", "log_sigmoid_backward.cl",
        "max_pool2d_with_indices_backward.cl", "sigmoid_backward.cl",
        "embedding_bag_backward_pre.cl", "random.h", "hardsigmoid_backward.cl",
        "softmax_backward.cl", "exponential.cl", "tensorcore/tc_common.h",
        "tensorcore/paged_attention_v2.cl",
        "tensorcore/scaled_dot_product_attention_backward_transpose.cl",
        "tensorcore/scaled_dot_product_attention_backward_kv.cl",
        "tensorcore/scaled_dot_product_transpose.cl",
        "tensorcore/scaled_dot_product_attention_backward_split.cl",
        "tensorcore/paged_attention_v2_reduce.cl",
        "tensorcore/scaled_dot_product_attention_backward.cl",
        "tensorcore/paged_attention_v1.cl", "tensorcore/scaled_dot_product_attention.cl"}) {
    // ASSERT ends the test at the first name that does not load, while a missing symbol is only
    // recorded and the loop goes on.
    ASSERT_NO_THROW(SourceManager::singleton().Load({name})) << name;
    EXPECT_NE(dlsym(RTLD_DEFAULT, SymbolName(name).c_str()), nullptr) << name;
  }
}

TEST(SourceManagerTest, LoadKeepsListOrderAndRepeats) {
  auto& manager = SourceManager::singleton();
  EXPECT_TRUE(manager.Load({}).empty());
  // The repeated header comes back twice, at its places in the list: Load does not merge
  // duplicates or sort. The expected values are the exported pointers, compared by address.
  EXPECT_EQ(manager.Load({"random.h", "common.h", "random.h"}),
            (std::vector<const char*>{_random_H, _common_H, _random_H}));
}

TEST(SourceManagerTest, LoadRefusesNamesThatAreNotExact) {
  // Names are matched whole: case, folder, a leading "./" and a trailing space all count.
  // "tc_common.h" is refused because it is registered with its folder, "tensorcore/tc_common.h".
  for (const std::string name : {"Common.h", "COMMON.H", "tc_common.h", "sources/common.h",
                                 "./common.h", "common.h ", "", "binary_cl"}) {
    // "common.h" comes first and does load, so the message has to name the entry that failed, not
    // simply the first one.
    EXPECT_EQ(LoadError({"common.h", name}), "Source \"" + name + "\" was not found.");
  }
}

TEST(SourceManagerTest, SecondAddOfANameIsRefusedAndKeepsTheFirstText) {
  auto& manager = SourceManager::singleton();
  // Static, because the registry hands back the pointer it was given and the singleton outlives
  // this test.
  static const char kOther[] = "// other\n";
  try {
    manager.AddClSource("common.h", kOther);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Source \"common.h\" has been added.");
  }
  // Comparing addresses shows that the refused call left the first text in place.
  EXPECT_EQ(manager.Load({"common.h"}), std::vector<const char*>{_common_H});
}

TEST(SourceManagerTest, FreshRegistryHoldsTheTableAndAcceptsNewNames) {
  // A registry of its own, so that "extra.cl" does not stay behind in the singleton.
  SourceManager manager;
  static const char kText[] = "// extra\n";
  manager.AddClSource("extra.cl", kText);
  // The second name was never added here: a new registry already holds the embedded texts.
  EXPECT_EQ(manager.Load({"extra.cl", "tensorcore/tc_common.h"}),
            (std::vector<const char*>{kText, tensorcore_tc_common_H}));
  // The singleton does not know the new name, so additions belong to one registry and are not
  // shared.
  EXPECT_THROW(SourceManager::singleton().Load({"extra.cl"}), std::runtime_error);
}

}  // namespace
}  // namespace cl
}  // namespace mira
