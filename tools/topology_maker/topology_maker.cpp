// topology_maker: writes a topology file for a balanced, k-nomial or generic
// tree built from one host list (all processes) or two (back-ends, internal).

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <string>

#include "host_list.h"
#include "tree.h"
#include "zeplo/netutils.h"

namespace {

// The shell sees only the low eight bits of the status, so -1 shows up there as 255.
const int ExitFailure = -1;
// A colon after a letter means the option takes a value; scan_ShortOption looks at the character
// behind the letter it found.
const char* const OptionLetters = "b:c:f:h:o:p:q:r:t:";
// UsageText states this number twice over as the default for -p, so a change here needs one there.
const int32_t DefaultMaxProcs = 1024;

// This is a printf format whose single %s takes the program's name; a literal percent sign added
// to the text must be doubled.
const char* const UsageText =
    "\nUsage: %s [OPTION ...] TOPOLOGY_SPEC\n\n"
    "Create a Tavlo topology from the host list(s) given on the command line and\n"
    "write it as a topology file for a front-end. The host list is read from\n"
    "standard input unless -h or -b names a file; the topology is written to\n"
    "standard output unless -o names a file.\n\n"
    "Each host list specification is of the form \"host[:num-processors]\"; entries\n"
    "are separated by white space, a host without a count has one processor, and\n"
    "the counts of a host listed more than once are added.\n\n"
    "Options:\n"
    "  -b be-hosts-file, --behosts     hosts for the back-end processes\n"
    "  -c cp-hosts-file, --cphosts     hosts for the internal processes (with -b)\n"
    "  -f fe-host, --fehost            host of the front-end (default: this host)\n"
    "  -h hosts-file, --hosts          hosts for all processes\n"
    "  -o output-file, --output        file to write the topology to\n"
    "  -p max-host-procs, --maxprocs   most processes per host (default 1024)\n"
    "  -q max-be-procs, --beprocs      most back-end processes per host (with -b)\n"
    "  -r max-cp-procs, --cpprocs      most internal processes per host (with -b)\n"
    "  -t, --topology                  the tree to build, one of:\n"
    "      b:SPEC  balanced: Fanout^Depth, e.g. \"16^3\", or the fan-out of every\n"
    "              level, e.g. \"2x4x8\"\n"
    "      k:SPEC  k-nomial: K@NumNodes with K at least 2, e.g. \"2@128\" or \"3@27\";\n"
    "              a full tree has (N/K)*(K-1) leaves\n"
    "      g:SPEC  generic: levels separated by \":\", each the child counts of the\n"
    "              nodes of the level above separated by \",\", \"NxC\" for N nodes\n"
    "              with C children, e.g. \"2:8,4\" or \"2:2x6\"\n\n";

void print_Usage(const char* program)
{
    std::fprintf(stderr, UsageText, program);
}

// The position in the words carried between calls of scan_ShortOption.
struct OptionScan {
    int position = 1;  // the program's name is never an option
    // Points into argv, so it stays usable between calls; null when the letter has no value.
    const char* value = nullptr;
    // Kept for the error message: on a missing value the scan returns ScanMissingValue in place of
    // the letter.
    char letter = 0;
};

const int ScanEnd = -1;
// Cannot be mistaken for an option, because the scan refuses ':' as a letter.
const int ScanMissingValue = ':';

// Returns the next option letter with its value, ScanMissingValue for a last
// word that needs a value it lacks, or ScanEnd. Words not beginning with "-"
// are passed over; one whose letter is not an option ends the scan.
int scan_ShortOption(int argc, char* const argv[], const char* options, OptionScan& scan)
{
    for (int pos = scan.position; pos < argc; ++pos) {
        const char* word = argv[pos];
        if (word[0] != '-')
            continue;
        scan.position = pos + 1;
        char letter = word[1];
        // strchr also finds the terminating null, so a lone "-" must be ruled out first, and ':'
        // would match the marks between the letters.
        const char* spec = letter && letter != ':' ? std::strchr(options, letter) : nullptr;
        if (!spec)
            return ScanEnd;
        scan.letter = letter;
        // Cleared so that a value from an earlier option cannot be taken for this one's. "-p64"
        // then yields "64" from the same word, "-p 64" yields it from the next word.
        scan.value = nullptr;
        if (spec[1] != ':')
            return letter;
        // A separate value word is looked at again by the next call.
        if (word[2])
            scan.value = word + 2;
        else if (pos + 1 < argc)
            scan.value = argv[pos + 1];
        else
            return ScanMissingValue;
        return letter;
    }
    scan.position = argc;
    return ScanEnd;
}

// An option's text together with whether it was given, so that an empty value still counts as
// given. Setting it again replaces the earlier text.
struct Setting {
    std::string value;
    bool given = false;
    void set(const char* text)
    {
        value = text;
        given = true;
    }
};

// The parsed command line. kind and spec mean something only once topology.given is set, which
// check_Options demands before main uses them.
struct Options {
    Setting fe_host, hosts_file, be_hosts_file, cp_hosts_file, output_file, topology;
    TVL::TreeKind kind = TVL::BALANCED;
    std::string spec;
    int32_t max_procs = DefaultMaxProcs;
    int32_t max_be_procs = DefaultMaxProcs;
    int32_t max_cp_procs = DefaultMaxProcs;
    // The number alone cannot tell whether -q was used, since 1024 may be typed or be the default;
    // check_Options needs to know.
    bool max_be_given = false;
    bool max_cp_given = false;
};

// Raises zero and negative numbers to 1, so "-5" gives 1. Main converts the result to uint32_t,
// where a negative number would turn into a huge maximum.
int32_t read_Maximum(const char* text)
{
    int32_t value = TVL::read_SignedDecimal(text);
    return value < 1 ? 1 : value;
}

// Records one option; false (message printed) when it is unusable.
bool record_Option(char letter, const char* value, Options& options)
{
    switch (letter) {
    case 'b': options.be_hosts_file.set(value); break;
    case 'c': options.cp_hosts_file.set(value); break;
    case 'f': options.fe_host.set(value); break;
    case 'h': options.hosts_file.set(value); break;
    case 'o': options.output_file.set(value); break;
    case 'p': options.max_procs = read_Maximum(value); break;
    case 'q':
        options.max_be_procs = read_Maximum(value);
        options.max_be_given = true;
        break;
    case 'r':
        options.max_cp_procs = read_Maximum(value);
        options.max_cp_given = true;
        break;
    case 't':
        options.topology.set(value);
        // Splits at the two-character prefix only: "b:2x4" gives BALANCED and "2x4". Whether "2x4"
        // makes sense is found out later, when the tree is built.
        if (!TVL::read_TreeKind(options.topology.value, options.kind, options.spec)) {
            std::fprintf(stderr, "Error: invalid topology specification '%s'\n", value);
            return false;
        }
        break;
    }
    return true;
}

bool scan_Options(int argc, char* argv[], Options& options)
{
    OptionScan scan;
    for (;;) {
        int letter = scan_ShortOption(argc, argv, OptionLetters, scan);
        if (letter == ScanEnd)
            return true;
        if (letter == ScanMissingValue) {
            std::fprintf(stderr, "Error: option -%c needs a value\n", scan.letter);
            return false;
        }
        if (!record_Option(char(letter), scan.value, options))
            return false;
    }
}

// Checks combinations after the whole scan, so the order of the options does not matter. Only the
// first conflict found is printed.
bool check_Options(const Options& options)
{
    const char* error = nullptr;
    if (options.hosts_file.given && (options.be_hosts_file.given || options.cp_hosts_file.given))
        error = "Error: cannot specify --hosts and --behosts,--cphosts\n";
    else if (options.hosts_file.given && (options.max_be_given || options.max_cp_given))
        error = "Error: cannot specify --hosts and --beprocs,--cpprocs, perhaps you want "
                "--maxprocs??\n";
    else if (!options.topology.given)
        error = "Error: --topology option must be provided\n";
    if (error)
        std::fputs(error, stderr);
    return !error;
}

bool read_HostListFile(const std::string& path, TVL::HostList& hosts)
{
    std::FILE* in = std::fopen(path.c_str(), "re");
    if (!in) {
        std::fprintf(stderr, "Error: open of %s failed with '%s'\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    // The reader prints its own message on failure, so only a failed open is reported here.
    bool read = TVL::read_HostListStream(in, path, hosts);
    std::fclose(in);
    return read;
}

// One list (be_hosts) unless -b selects the two-list mode.
bool read_HostLists(const Options& options, TVL::HostList& be_hosts, TVL::HostList& cp_hosts)
{
    // check_Options has already refused -h together with -b or -c, so this test cannot hide
    // another list.
    if (options.hosts_file.given)
        return read_HostListFile(options.hosts_file.value, be_hosts);
    if (!options.be_hosts_file.given)
        return TVL::read_HostListStream(stdin, "standard input", be_hosts);
    // Without -c the internal list stays empty. A balanced or generic tree then builds only if it
    // has a single level, as deeper ones need internal hosts.
    if (options.cp_hosts_file.given && !read_HostListFile(options.cp_hosts_file.value, cp_hosts))
        return false;
    return read_HostListFile(options.be_hosts_file.value, be_hosts);
}

// One write may take only part of the text: if 60 of 100 bytes are accepted, the next call starts
// at byte 60 with 40 left. A call interrupted by a signal before writing anything is repeated.
bool write_All(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Closes fd in any case; errno tells the first failure.
bool write_AndClose(int fd, const std::string& text)
{
    bool written = write_All(fd, text);
    // close may overwrite errno, so the value left by a failed write is kept for the caller's
    // message.
    int saved = errno;
    // Some file systems report a failed write only at close, so a close error counts as a failure
    // even when every write succeeded.
    if (::close(fd) != 0 && written)
        return false;
    errno = saved;
    return written;
}

// The permissions an ordinary open with 0666 would give, e.g. 0644 under a mask of 022. The mask
// can only be read by setting it, so it is zero for a moment for the whole process; no other
// thread should create files meanwhile.
mode_t creation_Mode()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Must be called before anything else changes errno. Returns false so that callers can return its
// result directly, as does report_WriteFailure.
bool report_OpenFailure(const std::string& path)
{
    std::fprintf(stderr, "Error: open of %s for writing failed with '%s'\n", path.c_str(),
                 std::strerror(errno));
    return false;
}

bool report_WriteFailure(const std::string& path)
{
    std::fprintf(stderr, "Error: write of %s failed with '%s'\n", path.c_str(),
                 std::strerror(errno));
    return false;
}

// Devices, pipes and symbolic links are written in place (through the link).
bool write_InPlace(const std::string& path, const std::string& text)
{
    // The old content is gone as soon as this open succeeds, so a later write error leaves a
    // regular target cut short.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return report_OpenFailure(path);
    return write_AndClose(fd, text) || report_WriteFailure(path);
}

// A regular file is replaced whole: the text goes to a new file beside it,
// which is then renamed, so a failure leaves no partial or new file behind.
bool write_Output(const std::string& path, const std::string& text)
{
    struct stat existing;
    // lstat looks at a symbolic link itself; stat would report its target, and the rename below
    // would then replace the link with a regular file.
    bool exists = ::lstat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return write_InPlace(path, text);

    // The same directory keeps both names on one file system in the usual case, which rename
    // requires. mkostemp overwrites the X's in this string with the name it chose.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)  // no new file can be made beside an existing one: write that one
        return exists ? write_InPlace(path, text) : report_OpenFailure(path);
    // mkostemp creates the file with mode 0600, so the old file's permission bits, or the usual
    // ones for a new file, have to be put on explicitly.
    mode_t mode = exists ? existing.st_mode & 07777 : creation_Mode();
    // The order matters: the rename comes last, so the path shows the new file only when its text
    // is complete and its mode is set.
    if (write_AndClose(fd, text) && ::chmod(temp.c_str(), mode) == 0 &&
        ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    // unlink may change errno, which must still describe the step that failed.
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return report_WriteFailure(path);
}

bool write_Stdout(const std::string& text)
{
    // fwrite may only fill the buffer, so an error such as a full disk can first appear at the
    // flush.
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
        std::fflush(stdout) == 0)
        return true;
    std::fprintf(stderr, "Error: write to standard output failed with '%s'\n",
                 std::strerror(errno));
    return false;
}

std::string front_EndHost(const Options& options)
{
    if (options.fe_host.given)
        return options.fe_host.value;
    std::string name;
    Zeplo::NetUtils::GetLocalHostName(name);
    return name;
}

}  // namespace

int main(int argc, char* argv[])
{
    Options options;
    // The operands run left to right: options are checked only after a successful scan, and any
    // message of theirs comes before the usage text.
    if (argc < 2 || !scan_Options(argc, argv, options) || !check_Options(options)) {
        print_Usage(argc > 0 ? argv[0] : "topology_maker");
        return ExitFailure;
    }

    // A single list goes into be_hosts, whichever processes it serves; cp_hosts is filled only in
    // two-list mode.
    TVL::HostList be_hosts, cp_hosts;
    if (!read_HostLists(options, be_hosts, cp_hosts))
        return ExitFailure;

    const bool two_lists = options.be_hosts_file.given;
    // A null internal list tells the builder to place all processes from be_hosts; it then ignores
    // the last argument. read_Maximum keeps the maxima at 1 or more, so the casts do not alter
    // them.
    std::unique_ptr<TVL::Tree> tree = TVL::build_Tree(
        options.kind, options.spec, front_EndHost(options), be_hosts,
        two_lists ? &cp_hosts : nullptr,
        uint32_t(two_lists ? options.max_be_procs : options.max_procs),
        uint32_t(options.max_cp_procs));
    // build_Tree returns an object even when building failed, so validity has to be asked for.
    // emit_Topology writes nothing for an invalid tree and still returns true.
    if (!tree->is_Valid()) {
        std::fputs("Generated tree is not valid. Please check your topology specification and "
                   "options.\n",
                   stderr);
        return ExitFailure;
    }

    // The whole text first: nothing is written unless all of it can be.
    std::ostringstream text;
    tree->emit_Topology(text);
    bool written = options.output_file.given ? write_Output(options.output_file.value, text.str())
                                             : write_Stdout(text.str());
    return written ? 0 : ExitFailure;
}
