#ifndef TESTS_PROCESSTREE_PARENT_SUPPORT_H
#define TESTS_PROCESSTREE_PARENT_SUPPORT_H

// A front-end node on the test network, with children the test plays.

#include <cstdlib>
#include <memory>
#include <string>

#include "processtree/rshfrontendnode.h"
#include "scoped_env.h"
#include "test_network.h"

namespace parenttest {

using TestSupport::ScopedEnv;

// The front-end node the network makes, with the start of its children
// open to the tests.
class TestFrontEnd : public TVL::RSHFrontEndNode {
public:
    TestFrontEnd(TVL::Network& network, const std::string& host, TVL::Rank rank)
        : CommunicationNode(host, TVL::UnknownPort, rank),
          ParentNode(network, host, rank, -1, TVL::UnknownPort),
          RSHFrontEndNode(network, host, rank)
    {
    }
    using ParentNode::skip_Child;
    using ParentNode::start_Child;
};

// A front-end of rank 0 on host "alpha" whose topology is the text given,
// with "%p" standing for its listening port. Waits last a second per level.
struct FrontEndTree {
    explicit FrontEndTree(const std::string& tree)
    {
        auto made = std::make_unique<TestFrontEnd>(net, "alpha", 0);
        node = made.get();
        net.adopt_LocalNode(std::move(made));
        std::string text = tree;
        size_t at = text.find("%p");
        if (at != std::string::npos)
            text.replace(at, 2, std::to_string(net.get_LocalPort()));
        net.set_Topology(text);
    }
    // No delete request goes to children that the test would have to answer.
    ~FrontEndTree() { net.replace_Topology(""); }

    ScopedEnv timeout{"TAVLO_STARTUP_TIMEOUT", "1"};
    testnet::TestNetwork net{testnet::NoRole, 0, "alpha"};
    TestFrontEnd* node = nullptr;
};

}  // namespace parenttest

#endif
