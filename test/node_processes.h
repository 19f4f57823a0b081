// Serving processes of the quorvantis executable (serve or node) over one
// object store, for tests of the executables: the filesystem store in the
// test's directory, or a bucket of its own on the shared moto_server,
// chosen by the test's parameter ("filesystem" or "s3").
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test/executable_testing.h"
#include "test/testing.h"

namespace qvtest {

// One serving process and what its start-up line said.
struct NodeProcess {
  std::string name;
  Child child;
  std::string errPath;
  std::string line;
  std::string address;                        // listening=
  std::map<std::string, std::string> fields;  // the line's other key=value pairs
  std::shared_ptr<grpc::Channel> channel;
};

class NodeProcesses : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override;
  // Kills every process still running.
  void TearDown() override;

  bool s3() const { return std::string(GetParam()) == "s3"; }
  // args with the object store's flags.
  std::vector<std::string> with(std::vector<std::string> args) const;
  // Starts a serving process and waits for its start-up line; without a
  // listening= address the process failed (why says how).
  NodeProcess& start(const std::string& name, const std::vector<std::string>& args);
  // The process's start-up line and standard error.
  std::string why(const NodeProcess& s) const;

  TempDir dir_;
  std::vector<std::string> store_;
  std::deque<NodeProcess> servers_;  // stable references
};

}  // namespace qvtest
