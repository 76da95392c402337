// Device tests of the kernel headers nargs.h and static_assert.h: argument counting, the
// one-argument test and per-argument expansion as the kernel sources use them.

#include <string>
#include <vector>

#include "mira/platform/cl/cl_header_test.h"

namespace mira {
namespace test {
namespace {

// Order matters: nargs.h does not build unless static_assert.h comes before it, as the last test
// checks.
const std::vector<std::string> kListHeaders = {"static_assert.h", "nargs.h", "common.h"};

// "first, first + 1, ..., first + count - 1"
std::string NumberList(int first, int count) {
  std::string list;
  // The separator goes before each number but the first, so a count of 0 gives an empty string.
  for (int i = 0; i < count; ++i) list += (i ? ", " : "") + std::to_string(first + i);
  return list;
}

using NargsHeaderTest = ClHeaderTest;

TEST_F(NargsHeaderTest, CountsAndTestsForOneArgument) {
  // Commas inside parentheses do not separate arguments, an empty list counts as one argument, and
  // LIST is expanded to 4,5,6 before it is counted. IFONEARG_ yields its first argument when
  // exactly one follows the first two, otherwise its second.
  const struct {
    std::string expression;
    int value;
  } cases[] = {
      {"NARG(a)", 1},
      {"NARG()", 1},
      {"NARG(a, b)", 2},
      {"NARG(f(1, 2), (3, 4), 5)", 3},
      {"NARG(" + NumberList(0, 99) + ")", 99},
      {"NARG(" + NumberList(0, 100) + ")", 100},
      {"NARG(LIST)", 3},
      {"ISONEARG_(x)", 1},
      {"ISONEARG_(x, y)", 0},
      {"ISONEARG_(" + NumberList(0, 100) + ")", 0},
      {"IFONEARG_(1, 0, 1)", 1},
      {"IFONEARG_(1, 0, 1, 2)", 0},
      {"IFONEARG_(SUM2(10, 20), SUM2(1, 2), x)", 30},
      {"IFONEARG_(SUM2(10, 20), SUM2(1, 2), x, y)", 3},
  };
  std::string kernel = "#define SUM2(a, b) ((a) + (b))\n__kernel void count(__global int* out) {\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    // All expressions go into one kernel, each with its own output slot, so a single build covers
    // the whole table.
    kernel += "  out[" + std::to_string(i) + "] = " + cases[i].expression + ";\n";
  }
  kernel += "}\n";
  // Slots start at -1, a value no case expects, so one the kernel failed to write cannot pass.
  const std::vector<int> out =
      RunOnBuffer(Build(kListHeaders, kernel, "-DLIST=4,5,6"), "count",
                  std::vector<int>(std::size(cases), -1), ::cl::NDRange(1));
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(out[i], cases[i].value) << cases[i].expression;
  }
}

TEST_F(NargsHeaderTest, ForArgsExpandsEachArgumentWithItsPosition) {
  // FORARGS(out, STORE, list) writes out[k] = item k; a list from a build definition is split
  // after it is expanded.
  const struct {
    std::string list;
    std::vector<int> values;
  } cases[] = {
      {"42", {42}},
      {"10, 20, 30", {10, 20, 30}},
      {"LIST", {4, 5, 6}},
      {"1, LIST, 7", {1, 4, 5, 6, 7}},
      {"SUM2(1, 2), (7)", {3, 7}},
  };
  for (const auto& c : cases) {
    const std::string kernel =
        "#define SUM2(a, b) ((a) + (b))\n"
        "#define STORE(I, k, x) I[k] = x;\n"
        "__kernel void each(__global int* out) { FORARGS(out, STORE, " +
        c.list + ") }\n";
    // Eight slots exceed the longest list of five, so an expansion beyond the list would overwrite
    // a -1.
    const std::vector<int> out = RunOnBuffer(Build(kListHeaders, kernel, "-DLIST=4,5,6"), "each",
                                             std::vector<int>(8, -1), ::cl::NDRange(1));
    std::vector<int> expected = c.values;
    // Pads with the buffer's initial value: "42" expects 42 followed by seven times -1.
    expected.resize(8, -1);
    EXPECT_EQ(out, expected) << c.list;
  }
}

TEST_F(NargsHeaderTest, ForArgsCoversTheFullRangeAndTheEmptyList) {
  // A hundred items; an empty list is one empty item at position 0.
  const std::string kernel =
      "#define STORE(I, k, x) I[k] = x;\n"
      "#define MARK_EMPTY(I, k, x) I[100 + k] = 7 x;\n"
      "__kernel void each(__global int* out) {\n"
      "  FORARGS(out, STORE, " +
      NumberList(1000, 100) +
      ")\n"
      "  FORARGS(out, MARK_EMPTY, )\n"
      "}\n";
  // Slots 0 to 99 take the long list, 100 takes the mark of the empty list, and 101 must stay
  // untouched.
  const std::vector<int> out =
      RunOnBuffer(Build(kListHeaders, kernel), "each", std::vector<int>(102, -1), ::cl::NDRange(1));
  ASSERT_EQ(out.size(), 102u);
  for (int k = 0; k < 100; ++k) EXPECT_EQ(out[k], 1000 + k) << k;
  // MARK_EMPTY writes "7 x", which compiles to a plain 7 only if x is empty; any number there
  // would break the build.
  EXPECT_EQ(out[100], 7);
  EXPECT_EQ(out[101], -1);
}

// DECL_INDEX puts a comma before each parameter, so the list can directly follow out in the
// signature. The listed numbers 0, 10 and 20 become the x values, while the names index_0 to
// index_2 come from the positions.
TEST_F(NargsHeaderTest, ForArgsNamesNumberedKernelParameters) {
  // As the index-array sources do: a parameter per listed index tensor, named by position.
  const std::string kernel = R"CLC(
#define DECL_INDEX(I, k, x) , __global int* I##k
#define COPY_INDEX(I, k, x) out[k] = I##k[0] + x;
__kernel void gather(__global int* out FORARGS(index_, DECL_INDEX, INDEX_NUMBERS)) {
  FORARGS(index_, COPY_INDEX, INDEX_NUMBERS)
}
)CLC";
  ::cl::Program program = Build(kListHeaders, kernel, "-DINDEX_NUMBERS=0,10,20");
  cl_int status = CL_SUCCESS;
  ::cl::Kernel k(program, "gather", &status);
  ASSERT_EQ(status, CL_SUCCESS);
  ::cl::Buffer out = cl().Upload(std::vector<int>(3, 0));
  // Setting a kernel argument does not retain the memory object, so this vector keeps the buffers
  // alive until the run.
  std::vector<::cl::Buffer> indices;
  k.setArg(0, out);
  for (int i = 0; i < 3; ++i) {
    indices.push_back(cl().Upload(std::vector<int>{100 * (i + 1)}));
    // Argument 0 is out, so the index buffers start at 1.
    k.setArg(1 + i, indices.back());
  }
  ASSERT_EQ(cl().Run(k, ::cl::NDRange(1)), CL_SUCCESS);
  // Each slot is the buffer's value plus its listed number: 100 + 0, 200 + 10 and 300 + 20.
  EXPECT_EQ(cl().Download<int>(out, 3), (std::vector<int>{100, 210, 320}));
}

TEST_F(NargsHeaderTest, StaticAssertStopsTheBuildOnlyOnAFalseCheck) {
  // Repeating a tag builds on separate lines but not on the same line, where the tags have to
  // differ.
  const struct {
    std::string source;
    std::string options;
    bool builds;
  } cases[] = {
      {"static_assert(1 + 1 == 2, sums);\n", "", true},
      {"static_assert(sizeof(int) == 3, int_size);\n", "", false},
      {"static_assert(1, twice);\nstatic_assert(1, twice);\n", "", true},
      {"static_assert(1, twice); static_assert(1, twice);\n", "", false},
      {"static_assert(1, one); static_assert(1, other);\n", "", true},
      // A compiler's own static_assert is left in place.
      {"static_assert(0, ignored)\n", "-D\"static_assert(c,m)=\"", true},
  };
  for (const auto& c : cases) {
    const std::string kernel = c.source + "__kernel void probe() {}\n";
    // An empty result means the build succeeded; otherwise the text is printed with the source if
    // the outcome is unexpected.
    const std::string failure = BuildFailure({"static_assert.h"}, kernel, c.options);
    EXPECT_EQ(failure.empty(), c.builds) << c.source << failure;
  }
  // The tag has to appear in the build output, since it tells the reader which check failed.
  EXPECT_NE(BuildFailure({"static_assert.h"}, "static_assert(0, my_tag);\n").find("my_tag"),
            std::string::npos);
}

TEST_F(NargsHeaderTest, NargsNeedsStaticAssertInFront) {
  // Same headers as kListHeaders except static_assert.h, so its absence is what makes the build
  // fail.
  EXPECT_NE(BuildFailure({"nargs.h", "common.h"}, "__kernel void probe() {}\n"), "");
}

}  // namespace
}  // namespace test
}  // namespace mira
