// Starts and stops the moto_server that a whole ctest run shares:
//   qv_moto_fixture start|stop <state-file>
// A start that fails is reported but succeeds, so that the S3 tests each try
// a server of their own and say themselves what is missing.
#include <cstdio>
#include <string_view>

#include "test/moto_server.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[1]) != "start" && std::string_view(argv[1]) != "stop")) {
    std::fprintf(stderr, "usage: qv_moto_fixture start|stop <state-file>\n");
    return 2;
  }
  if (std::string_view(argv[1]) == "start") {
    if (base::Error err = qvtest::StartFixtureServer(argv[2]); err) {
      std::printf("no shared moto_server: %s\n", err.Message().c_str());
    }
    return 0;
  }
  if (base::Error err = qvtest::StopFixtureServer(argv[2]); err) {
    std::fprintf(stderr, "stop moto_server: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
