// Checks a tree started partly through the remote-shell stand-in against
// what its back-ends were really given.
//
//   remote_start_check <stand-in log> <argv dir> <remote starts> <back-ends> [own arguments...]
//
// The stand-in log holds one record per remote start (its arguments: the
// host, then the remote command as one line of single-quoted words); the
// argv directory one record per back-end (e2e_back writes its argument
// vector there when E2E_ARGV_DIR is set). Every back-end must have got its
// own arguments unchanged before the five start values; a back-end started
// remotely must have got exactly the words of its record, and its host must
// be the record's; an internal node's record holds the program and the five
// values; every back-end on another host was started remotely, every local
// one directly.
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "rsh_standin_log.h"

namespace {

using RshStandIn::Arguments;

const size_t StartValues = 5;
const char LocalHost[] = "127.0.0.1";
int failures = 0;

void fail(const std::string& what)
{
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    ++failures;
}

std::string joined(const Arguments& args)
{
    std::string line;
    for (const std::string& arg : args)
        line += "[" + arg + "]";
    return line;
}

// The words a POSIX shell makes of a line of quoted words.
Arguments shell_Words(const std::string& line)
{
    Arguments words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) {
                fail("unbalanced quote in " + line);
                return words;
            }
            word += line.substr(i + 1, close - i - 1);
            i = close;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else {
            word += c;
        }
    }
    if (in_word)
        words.push_back(word);
    return words;
}

std::vector<Arguments> read_Dumps(const std::string& dir)
{
    std::vector<Arguments> dumps;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return dumps;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.')
            continue;
        std::vector<Arguments> one;
        if (!RshStandIn::ReadStarts(dir + "/" + entry->d_name, one) || one.size() != 1)
            fail(std::string("unreadable argument dump ") + entry->d_name);
        else
            dumps.push_back(one[0]);
    }
    closedir(d);
    return dumps;
}

const std::string& child_Host(const Arguments& args) { return args[args.size() - 2]; }

bool is_CommNode(const Arguments& words)
{
    const std::string& program = words[0];
    return program.size() >= 14 && program.compare(program.size() - 14, 14, "tavlo_commnode") == 0;
}

void check_Dump(const Arguments& dump, const Arguments& own)
{
    if (dump.size() != 1 + own.size() + StartValues) {
        fail("back-end arguments " + joined(dump));
        return;
    }
    for (size_t i = 0; i < own.size(); ++i)
        if (dump[1 + i] != own[i])
            fail("own argument " + std::to_string(i) + " is [" + dump[1 + i] + "], not [" +
                 own[i] + "]");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <stand-in log> <argv dir> <remote starts> <back-ends> [own arguments...]\n", argv[0]);
        return 2;
    }
    std::vector<Arguments> starts;
    if (!RshStandIn::ReadStarts(argv[1], starts))
        fail(std::string("no stand-in log at ") + argv[1]);
    std::vector<Arguments> dumps = read_Dumps(argv[2]);
    Arguments own(argv + 5, argv + argc);
    if (starts.size() != std::strtoul(argv[3], nullptr, 10))
        fail("remote starts: " + std::to_string(starts.size()) + ", expected " + argv[3]);
    if (dumps.size() != std::strtoul(argv[4], nullptr, 10))
        fail("back-ends: " + std::to_string(dumps.size()) + ", expected " + argv[4]);
    for (const Arguments& dump : dumps)
        check_Dump(dump, own);

    std::set<size_t> started_remotely;
    for (const Arguments& start : starts) {
        if (start.size() != 2) {
            fail("stand-in record " + joined(start));
            continue;
        }
        const std::string& host = start[0];
        Arguments words = shell_Words(start[1]);
        if (words.empty()) {
            fail("empty remote command");
            continue;
        }
        if (is_CommNode(words)) {
            if (words.size() != 1 + StartValues || child_Host(words) != host)
                fail("internal-node command " + joined(words) + " on " + host);
            continue;
        }
        size_t match = 0;
        while (match < dumps.size() && dumps[match] != words)
            ++match;
        if (match == dumps.size())
            fail("no back-end got " + joined(words));
        else if (child_Host(words) != host)
            fail("started on " + host + " as " + child_Host(words));
        else
            started_remotely.insert(match);
    }
    for (size_t i = 0; i < dumps.size(); ++i) {
        if (dumps[i].size() < 1 + StartValues)
            continue;
        bool local = child_Host(dumps[i]) == LocalHost;
        if (local == (started_remotely.count(i) != 0))
            fail(std::string(local ? "local back-end started remotely: "
                                   : "remote back-end not started remotely: ") +
                 joined(dumps[i]));
    }
    if (failures == 0)
        std::printf("%zu remote starts, %zu back-ends: all arguments match\n", starts.size(),
                    dumps.size());
    return failures == 0 ? 0 : 1;
}
