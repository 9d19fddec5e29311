// End to end: the service's descriptor table has room for the connections its descriptor limit
// allows from the start, so a storm of connections on a fresh process never waits for it to grow.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/e2e/service.hpp"

namespace heartbeat::e2e {
namespace {

// The size of the process's descriptor table, as /proc/PID/status reports it.
unsigned long descriptorTableSize(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "FDSize:") {
      unsigned long size = 0;
      status >> size;
      return size;
    }
  }
  return 0;
}

TEST(DescriptorTable, GrownToTheLimitAtStartAndTheServiceServes) {
  // The kernel sizes a table in powers of two: one more than a power of two needs the next one.
  for (const unsigned long limit : {300ul, 4096ul, 4097ul}) {
    Service service({.fileLimit = limit});
    EXPECT_GE(descriptorTableSize(service.pid()), limit) << "limit " << limit;
    EXPECT_EQ(maskDates(exchange("GET / HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 204 No Content\r\nDate: <date>\r\n\r\n")
        << "limit " << limit;
  }
}

}  // namespace
}  // namespace heartbeat::e2e
