// Runs the real topology_maker as a child process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "topology_check.h"

// POSIX leaves the declaration of environ to the program that uses it. run() walks this list to
// build the environment of the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Before the first name look-up: the parser keeps every name as written.
const int NoResolving = setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);

// The path comes from the build as a macro. It serves both as the file to start and as the child's
// argv[0], which is why the usage text is expected to contain it.
const std::string Maker = TOPOLOGY_MAKER_PATH;
// Last line of standard error when the tree itself is refused, after the builder's own message.
// Errors in options or in opening files end without it.
const std::string NotValid =
    "Generated tree is not valid. Please check your topology specification and options.\n";

// What one run left behind, with both streams held whole so that tests can compare them byte for
// byte.
struct Result {
    int status;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, the same as an empty file; tests that care about the difference look at files().
std::string read_File(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// child can open the file. Existing content is replaced.
void write_File(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Gives every test a directory of its own, in which the host lists, the outputs and the redirected
// streams of the child are kept. Tests can therefore run side by side, and files() shows what a
// run left.
class TopologyMaker : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "topology_maker_test.XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters in place, so it needs the
        // writable buffer of the string. The name is copied to dir only after it has succeeded.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
    }

    void TearDown() override { fs::remove_all(dir); }

    // Runs the program with the words given and input as its standard input;
    // host names are resolved only when asked.
    Result run(const std::vector<std::string>& words, const std::string& input = "",
               bool resolve = false)
    {
        // The three streams are plain files, not pipes, so a child with much output cannot block
        // on a full pipe while the test waits for it to end.
        const fs::path in = dir / ".stdin", out = dir / ".stdout", err = dir / ".stderr";
        write_File(in, input);
        std::vector<std::string> env_text;
        // ZEPLO_RESOLVE_HOSTS=0 is either set once or absent. This process has set it to 0 for its
        // own parser, so a child would inherit it even with resolve true if the loop below did not
        // drop it.
        if (!resolve)
            env_text.push_back("ZEPLO_RESOLVE_HOSTS=0");
        for (char** e = environ; *e; ++e) {
            // 20 is the length of the name with its equals sign, so a longer name that merely
            // begins the same way is still passed on.
            if (std::strncmp(*e, "ZEPLO_RESOLVE_HOSTS=", 20) != 0)
                env_text.push_back(*e);
        }
        // The first word is argv[0], followed by the words under test in their order.
        std::vector<std::string> arg_text{Maker};
        arg_text.insert(arg_text.end(), words.begin(), words.end());

        // The actions are carried out in the child before the program starts: each opens a file
        // directly as descriptor 0, 1 or 2. The parent's own streams are not touched.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid;
        // Both arrays point into arg_text and env_text, so these vectors must not change or go
        // away before posix_spawn has returned.
        std::vector<char*> args = pointers(arg_text), env = pointers(env_text);
        // posix_spawn takes a path and does no PATH search. It returns an error number instead of
        // setting errno, so zero is the value for success.
        int spawned = posix_spawn(&pid, Maker.c_str(), &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        // An ASSERT would not compile here, because it returns without a value and this method
        // returns a Result.
        EXPECT_EQ(spawned, 0);
        int status = 0;
        // Waiting comes before the output is read: only after the child has ended are the two
        // files complete. Without a child there is no pid to wait for.
        if (spawned == 0)
            waitpid(pid, &status, 0);
        Result result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_File(out), read_File(err)};
        // The stream files go before the return, so that files() lists what the program or the
        // test itself created.
        fs::remove(in);
        fs::remove(out);
        fs::remove(err);
        return result;
    }

    // Only forms the name and creates nothing, so it also serves for files that must be missing.
    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Writes the file and returns its path in the form an option takes. Tests use it for old
    // output files as well as for host lists.
    std::string host_File(const std::string& name, const std::string& text)
    {
        write_File(dir / name, text);
        return path(name);
    }

    // The text is fetched by one run without arguments and kept for the rest of the process. It
    // can be shared between tests because it depends on the program's path and not on the test
    // directory.
    std::string usage()
    {
        static const std::string text = run({}).err;
        return text;
    }

    // Files the program left in the test directory.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives no fixed order; sorting lets tests compare with a literal list,
        // which must itself be in alphabetical order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;

private:
    // Builds the null-terminated array that posix_spawn expects for arguments and environment. It
    // takes the vector by non-const reference because the array holds char*, and the strings must
    // outlive the result. For an empty word, &word[0] points at the terminating null, which is a
    // valid empty argument.
    static std::vector<char*> pointers(std::vector<std::string>& words)
    {
        std::vector<char*> list;
        for (std::string& word : words)
            list.push_back(&word[0]);
        list.push_back(nullptr);
        return list;
    }
};

TEST_F(TopologyMaker, NoArgumentPrintsUsage)
{
    Result r = run({});
    // An exit status keeps the low eight bits, so a program that ends with -1 is seen here as 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    const std::string head = "\nUsage: " + Maker + " [OPTION ...] TOPOLOGY_SPEC\n\n";
    // Only the head is compared exactly. The rest is checked by fragments, so the wording between
    // them may change without breaking the test.
    EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
    for (const char* text : {"host[:num-processors]", "-b be-hosts-file, --behosts",
                             "-c cp-hosts-file, --cphosts", "-f fe-host, --fehost",
                             "-h hosts-file, --hosts", "-o output-file, --output",
                             "-p max-host-procs, --maxprocs", "-q max-be-procs, --beprocs",
                             "-r max-cp-procs, --cpprocs", "-t, --topology", "16^3", "2x4x8",
                             "2@128", "3@27", "(N/K)*(K-1)", "2:8,4", "2:2x6"})
        EXPECT_NE(r.err.find(text), std::string::npos) << text;
}

TEST_F(TopologyMaker, ErrorsEndWithStatus255AndWriteNothing)
{
    const std::string hosts = host_File("hosts", "a:4");
    const std::string missing = path("missing");
    const std::string no_dir_output = path("no-such-dir/out.top");
    // The middle word has 256 characters, one more than the 255 a host name may have.
    const std::string long_token = host_File("long", "a:1 " + std::string(256, 'h') + " b");
    // A count of -1 stands for a very large one. Together with -p 99999 it gives the 32766
    // processes below the root of b:2^14 enough room, so that row meets the limit on entries and
    // not a shortage of hosts.
    const std::string many = host_File("many", "a:-1");
    // Errors in the options are followed by the usage text; errors from files or from building the
    // tree are not. After -z or a lone - the following -t goes unread, so those rows report a
    // missing topology, and the word --topology does not set it either.
    const struct {
        std::vector<std::string> words;
        std::string message;
        bool usage_follows;
    } cases[] = {
        {{"-t", "x:3"}, "Error: invalid topology specification 'x:3'\n", true},
        {{"-t", "b"}, "Error: invalid topology specification 'b'\n", true},
        {{"-h", hosts, "-b", hosts, "-t", "b:2"},
         "Error: cannot specify --hosts and --behosts,--cphosts\n", true},
        {{"-h", hosts, "-c", hosts, "-t", "b:2"},
         "Error: cannot specify --hosts and --behosts,--cphosts\n", true},
        {{"-h", hosts, "-q", "4", "-t", "b:2"},
         "Error: cannot specify --hosts and --beprocs,--cpprocs, perhaps you want --maxprocs??\n",
         true},
        {{"-h", hosts, "-r", "4", "-t", "b:2"},
         "Error: cannot specify --hosts and --beprocs,--cpprocs, perhaps you want --maxprocs??\n",
         true},
        {{"-h", hosts, "-f", "fe"}, "Error: --topology option must be provided\n", true},
        {{"-z", "-t", "b:2"}, "Error: --topology option must be provided\n", true},
        {{"-", "-t", "b:2"}, "Error: --topology option must be provided\n", true},
        {{"--topology", "b:2"}, "Error: --topology option must be provided\n", true},
        {{"-t", "b:2", "-o"}, "Error: option -o needs a value\n", true},
        {{"-h", missing, "-t", "b:2"},
         "Error: open of " + missing + " failed with 'No such file or directory'\n", false},
        {{"-b", missing, "-t", "b:2"},
         "Error: open of " + missing + " failed with 'No such file or directory'\n", false},
        {{"-b", hosts, "-c", missing, "-t", "b:2"},
         "Error: open of " + missing + " failed with 'No such file or directory'\n", false},
        {{"-h", dir.string(), "-t", "b:2"},
         "Error: read of " + dir.string() + " failed with 'Is a directory'\n", false},
        {{"-h", long_token, "-t", "b:2"},
         "Error: a host in " + long_token + " is longer than 255 characters\n", false},
        {{"-h", hosts, "-f", "fe", "-t", "b:2", "-o", no_dir_output},
         "Error: open of " + no_dir_output + " for writing failed with 'No such file or "
         "directory'\n",
         false},
        {{"-h", hosts, "-f", "fe", "-t", "b:2", "-o", dir.string()},
         "Error: open of " + dir.string() + " for writing failed with 'Is a directory'\n", false},
        {{"-h", hosts, "-f", "fe", "-t", "b:8"},
         "Ran out of locations while placing BEs, not enough hosts for topology 8\n" + NotValid,
         false},
        {{"-h", hosts, "-f", "fe", "-t", "k:1@3"},
         "Bad topology specification: \"1@3\". K must be at least 2.\n" + NotValid, false},
        {{"-h", many, "-f", "fe", "-p", "99999", "-t", "b:2^14"},
         "Bad topology specification \"2^14\": the tree has 16383 processes with children, more "
         "than the 9993 entries a topology file may hold.\n" + NotValid,
         false},
    };
    for (const auto& c : cases) {
        Result r = run(c.words);
        // The words are joined to name the failing row in the messages.
        std::string words;
        for (const std::string& w : c.words)
            words += w + " ";
        EXPECT_EQ(r.status, 255) << words;
        EXPECT_EQ(r.out, "") << words;
        EXPECT_EQ(r.err, c.message + (c.usage_follows ? usage() : "")) << words;
    }
    // Only the host lists made above may remain: no row may leave an output file behind, even
    // where -o was given.
    EXPECT_EQ(files(), (std::vector<std::string>{"hosts", "long", "many"}));
}

TEST_F(TopologyMaker, WritesToStandardOutput)
{
    // Newlines and tabs separate hosts just as blanks do.
    const std::string hosts = host_File("hosts", "a:2\nb:2\n\tc:2");
    // 2^2 needs two inner processes and four leaves. a's two slots take the inner level, b's two
    // go to a:0 and c's two to a:1; with the root that makes 7 processes.
    Result r = run({"-h", hosts, "-f", "fe", "-t", "b:2^2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "fe:0 =>\n\ta:0\n\ta:1 ;\n\na:0 =>\n\tb:0\n\tb:1 ;\n\na:1 =>\n\tc:0\n\tc:1 ;\n\n");
    // The parse below depends on names being kept as written, since a made-up host such as fe may
    // not resolve. setenv returned 0 if that setting took effect.
    ASSERT_EQ(NoResolving, 0);
    EXPECT_TRUE(parses_AsTree(r.out, 7));
}

// The front-end's parser refuses an empty file: a tree of the front-end
// alone is written as its one entry.
TEST_F(TopologyMaker, RootOnlyTreeIsTheFrontEndAlone)
{
    // k:2@1 counts the front-end as its one node; the others ask for zero children at the first
    // level. The host a is offered but must not appear.
    for (const char* topology : {"k:2@1", "b:0^3", "b:0", "g:0"}) {
        Result r = run({"-f", "fe", "-t", topology}, "a:4");
        EXPECT_EQ(r.status, 0) << topology << r.err;
        EXPECT_EQ(r.out, "fe:0 ;\n\n") << topology;
        EXPECT_TRUE(parses_AsTree(r.out, 1)) << topology;
    }
}

TEST_F(TopologyMaker, MaximumBelowOneBecomesOne)
{
    const std::string hosts = host_File("hosts", "a:4 b:4");
    // With one process per host the two children must go to a and b. If 0 or -5 were used as
    // given, there would be no slot at all.
    for (const char* max : {"0", "-5", "1"}) {
        Result r = run({"-h", hosts, "-f", "fe", "-t", "g:2", "-p", max});
        EXPECT_EQ(r.status, 0) << max << r.err;
        EXPECT_EQ(r.out, "fe:0 =>\n\ta:0\n\tb:0 ;\n\n") << max;
        EXPECT_TRUE(parses_AsTree(r.out, 3));
    }
    // -p is given twice, once with its value attached. With 2 in force both children fit on a,
    // with 1 the second would go to b.
    Result r = run({"-h", hosts, "-f", "fe", "-t", "g:2", "-p", "1", "-p2"});
    EXPECT_EQ(r.out, "fe:0 =>\n\ta:0\n\ta:1 ;\n\n");  // the later value counts
    EXPECT_TRUE(parses_AsTree(r.out, 3));
}

TEST_F(TopologyMaker, TwoListsUseTheirOwnMaxima)
{
    const std::string be = host_File("be", "h:4 b:4");
    const std::string cp = host_File("cp", "h:4 i:4");
    // -r 1 leaves one inner slot on each of h and i, and -q 3 cuts b from four to three. The five
    // leaves take b:0 to b:2 first; h, being in both lists, comes after b although listed before
    // it, and numbers on from its inner process h:0.
    Result r = run({"-b", be, "-c", cp, "-f", "fe", "-t", "g:2:2,3", "-r", "1", "-q", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fe:0 =>\n\th:0\n\ti:0 ;\n\n"
                     "h:0 =>\n\tb:0\n\tb:1 ;\n\ni:0 =>\n\tb:2\n\th:1\n\th:2 ;\n\n");
    EXPECT_TRUE(parses_AsTree(r.out, 8));
}

TEST_F(TopologyMaker, HostCountsOfOneHostAreAdded)
{
    // A host without a count has one slot. The two entries for a add up to 2 + 3 = 5, so there are
    // 6 slots in all: g:6 just fits and g:7 does not.
    Result r = run({"-f", "fe", "-t", "g:6"}, "a:2 b a:3");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fe:0 =>\n\ta:0\n\ta:1\n\ta:2\n\ta:3\n\ta:4\n\tb:0 ;\n\n");
    EXPECT_TRUE(parses_AsTree(r.out, 7));
    r = run({"-f", "fe", "-t", "g:7"}, "a:2 b a:3");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Not enough hosts(6) for topology 7\n" + NotValid);
}

// localhost and 127.0.0.1 are one host to the front-end's parser: their
// counts are added and their processes numbered once, after the front-end's.
TEST_F(TopologyMaker, NamesOfOneHostAreOneHost)
{
    // The two names give 2 + 2 slots on one host, and the front-end has already taken number 0,
    // which leaves 1, 2 and 3. All three are written under one name.
    Result r = run({"-f", "localhost", "-t", "g:3"}, "localhost:2 127.0.0.1:2", true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "localhost:0 =>\n\t127.0.0.1:1\n\t127.0.0.1:2\n\t127.0.0.1:3 ;\n\n");
    EXPECT_TRUE(parses_AsTree(r.out, 4));  // unresolved here; tree_names_test resolves
    // One process more than the three that are left.
    r = run({"-f", "localhost", "-t", "g:4"}, "localhost:2 127.0.0.1:2", true);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Not enough hosts(3) for topology 4\n" + NotValid);
}

TEST_F(TopologyMaker, EmptyCountGivesNoSlot)
{
    // A colon with nothing after it means zero slots, while a name without a colon means one. Only
    // d can take a process.
    Result r = run({"-f", "fe", "-t", "g:1"}, "c: d");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fe:0 =>\n\td:0 ;\n\n");
    EXPECT_TRUE(parses_AsTree(r.out, 2));
    r = run({"-f", "fe", "-t", "g:2"}, "c: d");
    EXPECT_EQ(r.err, "Not enough hosts(1) for topology 2\n" + NotValid);
}

TEST_F(TopologyMaker, StandardInputIsTheHostListAndCAloneIsIgnored)
{
    // The list given with -c does not exist, so the run would fail if it were opened. -q 1 must
    // not count either: one slot on n would be too few for the seven processes below the root.
    Result r = run({"-t", "k:2@8", "-f", "fe", "-c", path("missing"), "-q", "1"}, "n:8\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // Each step gives every process one more child: first n:0, then n:1 and n:2, then n:3 to n:6
    // under fe, n:0, n:1 and n:2. Entries are written depth first, so n:2 comes before n:1.
    EXPECT_EQ(r.out, "fe:0 =>\n\tn:0\n\tn:1\n\tn:3 ;\n\nn:0 =>\n\tn:2\n\tn:4 ;\n\n"
                     "n:2 =>\n\tn:6 ;\n\nn:1 =>\n\tn:5 ;\n\n");
    EXPECT_TRUE(parses_AsTree(r.out, 8));
}

TEST_F(TopologyMaker, OutputFileAttachedOrSeparate)
{
    const std::string hosts = host_File("hosts", "a:3");
    const std::string expected = "fe:0 =>\n\ta:0\n\ta:1\n\ta:2 ;\n\n";
    Result r = run({"-h", hosts, "-f", "fe", "-t", "b:3", "-o" + path("attached.top")});
    EXPECT_EQ(r.status, 0) << r.err;
    // With -o nothing goes to standard output.
    EXPECT_EQ(r.out, "");
    r = run({"-h", hosts, "-f", "fe", "-t", "b:3", "-o", path("separate.top")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_File(dir / "attached.top"), expected);
    EXPECT_EQ(read_File(dir / "separate.top"), expected);
    EXPECT_TRUE(parses_AsTree(expected, 4));
    // The list also shows that no temporary file stays beside the outputs.
    EXPECT_EQ(files(), (std::vector<std::string>{"attached.top", "hosts", "separate.top"}));
}

TEST_F(TopologyMaker, ReplacesAnExistingFileKeepingItsMode)
{
    const std::string hosts = host_File("hosts", "a:3");
    // The old text is longer than the new, so a write that did not cut the file would leave its
    // tail and fail the comparison.
    const std::string output = host_File("out.top", "old text that is longer than the new one\n");
    // The mode is set explicitly so that it does not depend on the umask. A new file put in place
    // of the old one would be unlikely to have it.
    fs::permissions(output, fs::perms(0640));
    Result r = run({"-h", hosts, "-f", "fe", "-t", "b:1", "-o", output});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_File(output), "fe:0 =>\n\ta:0 ;\n\n");
    EXPECT_TRUE(parses_AsTree(read_File(output), 2));
    EXPECT_EQ(fs::status(output).permissions(), fs::perms(0640));
    EXPECT_EQ(files(), (std::vector<std::string>{"hosts", "out.top"}));
}

TEST_F(TopologyMaker, WritesThroughASymbolicLink)
{
    const std::string hosts = host_File("hosts", "a:3");
    const std::string target = host_File("target.top", "old\n");
    fs::create_symlink(target, dir / "link.top");
    Result r = run({"-h", hosts, "-f", "fe", "-t", "b:1", "-o", path("link.top")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Renaming a finished file over the name would turn the link into a plain file and leave the
    // target old. The link must stay and the target must change.
    EXPECT_TRUE(fs::is_symlink(dir / "link.top"));
    EXPECT_EQ(read_File(target), "fe:0 =>\n\ta:0 ;\n\n");
    EXPECT_TRUE(parses_AsTree(read_File(target), 2));
}

TEST_F(TopologyMaker, FailureCreatesNoFileAndLeavesAnOldOne)
{
    // One slot is too few for b:4 and also for g:1:1, which needs two. The x:4 run fails earlier,
    // on its specification.
    const std::string hosts = host_File("hosts", "a:1");
    Result r = run({"-h", hosts, "-f", "fe", "-t", "b:4", "-o", path("new.top")});
    EXPECT_EQ(r.status, 255);
    r = run({"-h", hosts, "-f", "fe", "-t", "x:4", "-o", path("new.top")});
    EXPECT_EQ(r.status, 255);
    const std::string old_file = host_File("old.top", "kept\n");
    r = run({"-h", hosts, "-f", "fe", "-t", "g:1:1", "-o", old_file});
    EXPECT_EQ(r.status, 255);
    // The old content survives only if the output is left alone until the tree is known to be
    // good; opening it with truncation at the start would already have emptied it.
    EXPECT_EQ(read_File(old_file), "kept\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"hosts", "old.top"}));
}

TEST_F(TopologyMaker, WordAfterScanEndIsNotSeen)
{
    // -z ends the scan after -t b:1 has been read. If the second -t were seen, x:3 would replace
    // the topology and the run would end with an error.
    Result r = run({"-f", "fe", "-t", "b:1", "-z", "-t", "x:3"}, "a");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fe:0 =>\n\ta:0 ;\n\n");
    EXPECT_TRUE(parses_AsTree(r.out, 2));
}

TEST_F(TopologyMaker, FrontEndDefaultsToThisHost)
{
    // The array is zeroed and gethostname is told of one byte less, so the name ends in a null
    // even if it had to be cut.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    Result r = run({"-t", "b:1"}, "a");
    EXPECT_EQ(r.status, 0) << r.err;
    // The name is expected exactly as gethostname gives it; run() has look-ups switched off here.
    EXPECT_EQ(r.out, std::string(name) + ":0 =>\n\ta:0 ;\n\n");
    EXPECT_TRUE(parses_AsTree(r.out, 2));
}

}  // namespace
