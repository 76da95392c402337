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
  std::string name = source_name;
  const size_t slash = name.rfind('/');
  std::string folder;
  if (slash != std::string::npos) {
    folder = name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  for (auto& c : folder) c = c == '/' ? '_' : c;
  const size_t dot = name.rfind('.');
  std::string extension = name.substr(dot + 1);
  for (auto& c : extension) c = static_cast<char>(toupper(c));
  return (folder.empty() ? "_" : folder + "_") + name.substr(0, dot) + "_" + extension;
}

std::string LoadError(const std::vector<std::string>& names) {
  try {
    SourceManager::singleton().Load(names);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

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
    names.insert(source.name);
    const char* text = *source.text;
    std::vector<const char*> loaded;
    try {
      loaded = SourceManager::singleton().Load({source.name});
    } catch (const std::runtime_error&) {
      ADD_FAILURE() << source.name << " is embedded but has no row in the registration table";
      continue;
    }
    EXPECT_EQ(loaded, std::vector<const char*>{text}) << source.name;
    // Looked up in the loaded library by name: the symbol must be visible and hold the same text.
    void* symbol = dlsym(RTLD_DEFAULT, SymbolName(source.name).c_str());
    ASSERT_NE(symbol, nullptr) << SymbolName(source.name);
    EXPECT_EQ(*static_cast<const char* const*>(symbol), text) << source.name;
    // Plain ASCII, lines ended by a line feed alone, the last one included.
    const size_t length = strlen(text);
    ASSERT_GT(length, 0u) << source.name;
    EXPECT_EQ(text[length - 1], '\n') << source.name;
    for (size_t k = 0; k < length; ++k) {
      ASSERT_TRUE(text[k] != '\r' && static_cast<unsigned char>(text[k]) < 0x80)
          << source.name << " byte " << k;
    }
  }
  for (const char* header :
       {"nargs.h", "common.h", "static_assert.h", "math.h", "random.h", "tensorcore/tc_common.h"}) {
    EXPECT_EQ(names.count(header), 1u) << header;
  }
}

TEST(SourceManagerTest, LoadKeepsListOrderAndRepeats) {
  auto& manager = SourceManager::singleton();
  EXPECT_TRUE(manager.Load({}).empty());
  EXPECT_EQ(manager.Load({"random.h", "common.h", "random.h"}),
            (std::vector<const char*>{_random_H, _common_H, _random_H}));
}

TEST(SourceManagerTest, LoadRefusesNamesThatAreNotExact) {
  for (const std::string name : {"Common.h", "COMMON.H", "tc_common.h", "sources/common.h",
                                 "./common.h", "common.h ", "", "binary_cl"}) {
    EXPECT_EQ(LoadError({"common.h", name}), "Source \"" + name + "\" was not found.");
  }
}

TEST(SourceManagerTest, SecondAddOfANameIsRefusedAndKeepsTheFirstText) {
  auto& manager = SourceManager::singleton();
  static const char kOther[] = "// other\n";
  try {
    manager.AddClSource("common.h", kOther);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Source \"common.h\" has been added.");
  }
  EXPECT_EQ(manager.Load({"common.h"}), std::vector<const char*>{_common_H});
}

TEST(SourceManagerTest, FreshRegistryHoldsTheTableAndAcceptsNewNames) {
  SourceManager manager;
  static const char kText[] = "// extra\n";
  manager.AddClSource("extra.cl", kText);
  EXPECT_EQ(manager.Load({"extra.cl", "tensorcore/tc_common.h"}),
            (std::vector<const char*>{kText, tensorcore_tc_common_H}));
  EXPECT_THROW(SourceManager::singleton().Load({"extra.cl"}), std::runtime_error);
}

}  // namespace
}  // namespace cl
}  // namespace mira
