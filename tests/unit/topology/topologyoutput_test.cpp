/*
 * Compares the text a topology writes, as a topology file, a DOT graph and a debug print, with the
 * exact expected output. Each test starts from the same four-process tree and an empty temporary
 * file, has the topology print to it, and reads the file back whole. The tests also cover a lone
 * process, an orphaned node, the output level and a file that cannot be opened.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "fake_topology_host.h"
#include "topology/networktopology.h"
#include "packets/utils.h"

using TVL::NetworkTopology;

namespace {

// fe (2) => cp (1), be (0) ; cp => be2 (3)
const char* const Tree = "[fe:1:2:1[be:1:0:0][cp:1:1:1[be2:1:3:0]]]";

struct OutputTest : ::testing::Test {
    FakeTopologyHost net{"fe", 1, 2};
    NetworkTopology topo{&net, "fe", 1, 2, false};
    std::string path;

    void SetUp() override
    {
        // mkstemp replaces the X characters in place, so the name must be a writable array.
        char name[] = "/tmp/topology_output_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        // Only the name is needed, because the tests open the file again by its path.
        close(fd);
        path = name;
        ASSERT_TRUE(topo.reset(Tree, false));
    }
    void TearDown() override { unlink(path.c_str()); }

    std::string contents() const
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(OutputTest, TopologyFileListsParentsInRankOrder)
{
    // Rank orders the entries: cp has rank 1 and precedes fe with rank 2, although fe is the root.
    // The leaves get no entry of their own.
    topo.print_TopologyFile(path.c_str());
    EXPECT_EQ("cp:1 => \n\tbe2:3\n\t;\n\n"
              "fe:2 => \n\tbe:0\n\tcp:1\n\t;\n\n",
              contents());
    // A lone process is no parent, so its file ends up empty and the earlier content is gone.
    NetworkTopology alone(&net, "fe", 1, 2, false);
    alone.print_TopologyFile(path.c_str());
    EXPECT_EQ("", contents());
}

TEST_F(OutputTest, DOTGraphWritesTheTreeThenTheOrphans)
{
    topo.print_DOTGraph(path.c_str());
    EXPECT_EQ("digraph G{\n"
              "\"fe:2\" -> \"be:0\";\n\"be:0\";\n"
              "\"fe:2\" -> \"cp:1\";\n\"cp:1\" -> \"be2:3\";\n\"be2:3\";\n"
              "}\n",
              contents());
    // Without cp, be2 has no parent and is written as a line of its own after the tree.
    ASSERT_TRUE(topo.remove_Node(1, false));
    topo.print_DOTGraph(path.c_str());
    EXPECT_EQ("digraph G{\n\"fe:2\" -> \"be:0\";\n\"be:0\";\n\"be2:3\";\n}\n", contents());
}

TEST_F(OutputTest, DebugPrintOnlyAtDetailLevel)
{
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, file);
    // The output level is shared by the whole process, so it is put back after the test.
    int saved = TVL::OutputLevel.load();
    TVL::OutputLevel = 4;
    topo.print(file);
    fflush(file);
    EXPECT_EQ("", contents());
    TVL::OutputLevel = 5;
    testing::internal::CaptureStderr();  // the level-5 traces of others
    topo.print(file);
    testing::internal::GetCapturedStderr();
    TVL::OutputLevel = saved;
    fclose(file);
    EXPECT_EQ("\n***NetworkTopology***\n"
              "cp:1 =>\n\tbe2:3\n\n"
              "fe:2 =>\n\tbe:0\n\tcp:1\n\n",
              contents());
}

TEST_F(OutputTest, UnopenableFileIsReportedAndNothingIsWritten)
{
    const char* missing = "/nonexistent-directory/topology.out";
    testing::internal::CaptureStderr();
    topo.print_TopologyFile(missing);
    topo.print_DOTGraph(missing);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("System/library call failure: fopen()\n"
              "System/library call failure: fopen()\n",
              err);
    // The failure can also be read from the topology afterwards, not just from standard error.
    EXPECT_EQ(TVL::ERR_SYSTEM, topo.get_Error());
    EXPECT_NE(0, access(missing, F_OK));
}

}  // namespace
