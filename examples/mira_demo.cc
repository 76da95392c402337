// The smallest honest program: open a session on the OpenCL device and report what it is.
#include <iostream>

#include "mira/mira.h"

int main() {
  try {
    mira::Session session(0);
    std::cout << "mira: opened an OpenCL session on device 0" << std::endl;
    for (auto t : {mira::DataType::kHalf, mira::DataType::kFloat, mira::DataType::kDouble}) {
      std::cout << "  supports " << t << ": " << (session.SupportType(t) ? "yes" : "no") << "\n";
    }
  } catch (const std::exception& e) {
    std::cout << "mira: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
