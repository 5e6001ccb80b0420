#include "tree.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "topology/parsedgraph.h"
#include "topology/topology_names.h"
#include "zeplo/assert.h"

namespace TVL {

namespace {

// Processes already placed on each host, by its key; the front-end's host
// starts at 1.
typedef std::map<std::string, uint64_t> Usage;

const size_t MaxGenericItem = 199;

uint64_t add_Saturated(uint64_t a, uint64_t b)
{
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t mul_Saturated(uint64_t a, uint64_t b)
{
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

bool is_Digit(char c) { return c >= '0' && c <= '9'; }
bool is_Space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The digits from p on as one number, saturating; p moves past them.
uint64_t read_Digits(const char*& p)
{
    uint64_t value;
    p += read_Decimal(p, std::strlen(p), UINT64_MAX, value).digits;
    return value;
}

// One "%u" field: blanks, an optional "+", at least one digit.
bool scan_Unsigned(const char*& p, uint64_t& value)
{
    while (is_Space(*p))
        ++p;
    if (*p == '+')
        ++p;
    if (!is_Digit(*p))
        return false;
    value = read_Digits(p);
    return true;
}

// The form "%u<separator>%u"; text after the second number is ignored.
bool scan_UnsignedPair(const std::string& text, char separator, uint64_t& first, uint64_t& second)
{
    const char* p = text.c_str();
    if (!scan_Unsigned(p, first) || *p != separator)
        return false;
    ++p;
    return scan_Unsigned(p, second);
}

// How many locations a host offers: its count and the maximum, compared unsigned.
uint64_t location_Limit(int32_t count, uint32_t max)
{
    return std::min<uint64_t>(uint32_t(count), max);
}

void print_SizeRefusal(const std::string& spec)
{
    std::fprintf(stderr,
                 "Bad topology specification \"%s\": the tree would have more than %" PRIu64
                 " processes.\n",
                 spec.c_str(), Tree::MaxProcesses);
}

struct Location {
    const std::string& host;
    uint64_t number;
};

// The names the front-end's parser files hosts under: a host's network
// name, or the name as written when the resolver knows none. Each name is
// looked up once.
class HostKeys {
public:
    const std::string& of(const std::string& host)
    {
        auto found = keys.find(host);
        if (found != keys.end())
            return found->second;
        return keys.emplace(host, ParsedGraph::canonical_Name(host)).first->second;
    }

private:
    std::map<std::string, std::string> keys;
};

// One host of a list as the placement reads it: the name written into the
// topology, the key its processes are counted under, its processor count.
struct Host {
    std::string name;
    std::string key;
    int32_t count;
};
typedef std::vector<Host> Hosts;

// A host list in name order, the names of one host merged into the first
// and their counts added, as the counts of one name are.
Hosts list_Hosts(const HostList& list, HostKeys& keys)
{
    Hosts hosts;
    std::map<std::string, size_t> by_key;
    for (const auto& entry : list) {
        const std::string& key = keys.of(entry.first);
        auto found = by_key.emplace(key, hosts.size());
        if (found.second) {
            hosts.push_back(Host{entry.first, key, entry.second});
            continue;
        }
        int32_t& count = hosts[found.first->second].count;
        count = add_ProcessorCounts(count, entry.second);
    }
    return hosts;
}

enum Role { INTERNAL, BACKEND };

// One value for each role. With one list for all processes the back-ends use
// the internal processes' value, so that they read on where those stopped.
template <class T>
struct ByRole {
    T internal;
    T backend;
    bool two_lists;

    T& operator[](Role role) { return two_lists && role == BACKEND ? backend : internal; }
    const T& operator[](Role role) const
    {
        return two_lists && role == BACKEND ? backend : internal;
    }
};

// Role of the children a level of the tree makes: the last level's are the back-ends.
Role role_OfLevel(size_t level, size_t num_levels)
{
    return level + 1 == num_levels ? BACKEND : INTERNAL;
}

// Places the balanced builders' processes on the fly: each one is named after
// the current host and its usage count; the cursor moves on once that count
// reaches the host's count or the maximum, so a host it reaches always gets one.
class HostCursor {
public:
    HostCursor(const Hosts& hosts, uint32_t max, Usage& usage)
        : current(hosts.begin()), end(hosts.end()), max(max), usage(&usage)
    {
    }

    bool at_End() const { return current == end; }

    Location take()
    {
        ZEPLO_ASSERT(!at_End());
        const Host& host = *current;
        uint64_t& used = (*usage)[host.key];
        uint64_t number = used++;
        move_OnWhenUsedUp(used);
        return Location{host.name, number};
    }

    // What n takes would do, without names; returns how many it could take.
    uint64_t skip(uint64_t n)
    {
        uint64_t taken = 0;
        while (taken < n && !at_End()) {
            uint64_t& used = (*usage)[current->key];
            uint64_t limit = location_Limit(current->count, max);
            uint64_t step = std::min(used < limit ? limit - used : 1, n - taken);
            used += step;
            taken += step;
            move_OnWhenUsedUp(used);
        }
        return taken;
    }

private:
    void move_OnWhenUsedUp(uint64_t used)
    {
        if (used >= location_Limit(current->count, max))
            ++current;
    }

    Hosts::const_iterator current;
    Hosts::const_iterator end;
    uint32_t max;
    Usage* usage;
};

// The location slots of the k-nomial and generic builders, kept as runs of
// consecutive numbers per host so that large counts cost nothing.
class SlotList {
public:
    struct Run {
        std::string host;
        uint64_t first;
        uint64_t count;
    };

    void add(const std::string& host, uint64_t first, uint64_t count)
    {
        runs.push_back(Run{host, first, count});
        total += count;
    }

    // Each host's numbers from its usage count on, below its count and the maximum.
    void add_Hosts(const Hosts& hosts, uint32_t max, Usage& usage)
    {
        for (const Host& host : hosts) {
            uint64_t& used = usage[host.key];
            uint64_t limit = location_Limit(host.count, max);
            if (used < limit) {
                add(host.name, used, limit - used);
                used = limit;
            }
        }
    }

    uint64_t size() const { return total; }
    const std::vector<Run>& get_Runs() const { return runs; }

private:
    std::vector<Run> runs;
    uint64_t total = 0;
};

class SlotCursor {
public:
    explicit SlotCursor(const SlotList& list) : runs(&list.get_Runs()) {}

    bool at_End() const { return run == runs->size(); }

    Location take()
    {
        ZEPLO_ASSERT(!at_End());
        const SlotList::Run& current = (*runs)[run];
        Location location{current.host, current.first + offset};
        if (++offset == current.count) {
            ++run;
            offset = 0;
        }
        return location;
    }

private:
    const std::vector<SlotList::Run>* runs;
    size_t run = 0;
    uint64_t offset = 0;
};

void print_EmptyHosts(const char* which, const std::string& spec)
{
    std::fprintf(stderr, "%s. Not enough hosts for topology %s\n", which, spec.c_str());
}

void print_NotEnoughHosts(uint64_t slots, const std::string& spec)
{
    std::fprintf(stderr, "Not enough hosts(%" PRIu64 ") for topology %s\n", slots, spec.c_str());
}

// Fan-outs of a list specification: pieces between "x" and line ends.
std::vector<int32_t> split_Fanouts(const std::string& spec)
{
    std::vector<int32_t> fanouts;
    size_t start = 0;
    while (start <= spec.size()) {
        size_t end = spec.find_first_of("x\n", start);
        if (end == std::string::npos)
            end = spec.size();
        if (end > start)
            fanouts.push_back(read_SignedDecimal(spec.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return fanouts;
}

// Reads a generic specification character by character. Child counts are
// stored only while they stay within what the tree can hold; a level that
// lists too many is refused once the whole text has been read.
class GenericSpecReader {
public:
    GenericSpecReader(const std::string& spec, std::vector<std::vector<int32_t>>& levels)
        : spec(spec), levels(levels)
    {
    }

    bool read()
    {
        levels.assign(1, std::vector<int32_t>());
        for (char c : spec) {
            if (!read_Char(c))
                return false;
        }
        if (!end_Item() || !end_Level(true))
            return false;
        if (overfull.found) {
            std::fprintf(stderr,
                         "Error: Bad topology \"%s\". Level %zu lists %" PRIu64
                         " child specs but the level before it made only %" PRIu64 " nodes\n",
                         spec.c_str(), overfull.level, overfull.items, overfull.row);
            return false;
        }
        if (too_big) {
            print_SizeRefusal(spec);
            return false;
        }
        return true;
    }

private:
    bool read_Char(char c)
    {
        if (is_Digit(c)) {
            if (digits.size() == MaxGenericItem) {
                std::fprintf(stderr,
                             "Error: Bad topology \"%s\". An item is longer than %zu characters\n",
                             spec.c_str(), MaxGenericItem);
                return false;
            }
            digits += c;
            return true;
        }
        if (c == 'x') {
            repeat = take_Number();
            return true;
        }
        if (c == ',')
            return end_Item();
        if (c == ':')
            return end_Item() && end_Level(false);
        std::fprintf(stderr, "Invalid character '%c' in topology specification \"%s\".\n", c,
                     spec.c_str());
        return false;
    }

    uint64_t take_Number()
    {
        const char* p = digits.c_str();
        uint64_t value = read_Digits(p);
        digits.clear();
        return value;
    }

    bool end_Item()
    {
        std::string text = digits;
        uint64_t count = take_Number();
        if (count > INT32_MAX) {
            std::fprintf(stderr, "Error: Bad topology \"%s\". Child count %s is too large\n",
                         spec.c_str(), text.c_str());
            return false;
        }
        items = add_Saturated(items, repeat);
        made = add_Saturated(made, mul_Saturated(count, repeat));
        if (items <= row && !too_big)
            levels.back().insert(levels.back().end(), repeat, int32_t(count));
        repeat = 1;
        return true;
    }

    bool end_Level(bool last)
    {
        if (levels.size() == 1 && items != 1) {
            std::fprintf(stderr,
                         "Error: Bad topology \"%s\". First level of topology tree should only "
                         "have one child spec\n",
                         spec.c_str());
            return false;
        }
        if (items > row && !overfull.found)
            overfull = Overfull{true, levels.size() - 1, items, row};
        total = add_Saturated(total, made);
        too_big = too_big || total > Tree::MaxProcesses;
        if (!last) {
            row = made;
            made = 0;
            items = 0;
            levels.emplace_back();
        }
        return true;
    }

    struct Overfull {
        bool found;
        size_t level;
        uint64_t items;
        uint64_t row;
    };

    const std::string& spec;
    std::vector<std::vector<int32_t>>& levels;
    std::string digits;
    uint64_t repeat = 1;
    uint64_t items = 0;  // child counts listed in the current level
    uint64_t row = 1;    // nodes of the row those counts belong to
    uint64_t made = 0;   // children the current level makes
    uint64_t total = 1;
    bool too_big = false;
    Overfull overfull = Overfull{false, 0, 0, 0};
};

}  // namespace

int32_t add_ProcessorCounts(int32_t a, int32_t b)
{
    int32_t sum;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b < 0 ? INT32_MIN : INT32_MAX;
}

int32_t read_SignedDecimal(const char* text)
{
    const char* p = text;
    while (is_Space(*p))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    uint64_t magnitude = read_Digits(p);
    if (negative)
        return magnitude > uint64_t(INT32_MAX) ? INT32_MIN : -int32_t(magnitude);
    return magnitude > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(magnitude);
}

// The host lists a builder places its processes on: one for all processes,
// or the internal list and the back-end list with a maximum each. Processes
// are counted per host as the front-end's parser knows it, so that no name
// of a host, the front-end's among them, repeats another's numbers.
class Placement {
public:
    Placement(const std::string& fe_host, const HostList& be_hosts, const HostList* cp_hosts,
              uint32_t max_be, uint32_t max_cp)
        : fe_host(fe_host),
          hosts{Hosts(), Hosts(), cp_hosts != nullptr},
          max{max_cp, max_be, cp_hosts != nullptr}
    {
        HostKeys keys;
        fe_key = keys.of(fe_host);
        hosts.internal = list_Hosts(cp_hosts ? *cp_hosts : be_hosts, keys);
        if (cp_hosts)
            hosts.backend = list_Hosts(be_hosts, keys);
    }

    bool has_TwoLists() const { return hosts.two_lists; }
    const Hosts& get_Hosts(Role role) const { return hosts[role]; }

    // One usage count per host across all lists; the front-end holds number 0.
    Usage initial_Usage() const
    {
        Usage usage;
        usage[fe_key] = 1;
        return usage;
    }

    ByRole<HostCursor> host_Cursors(Usage& usage) const
    {
        return ByRole<HostCursor>{cursor_On(INTERNAL, usage), cursor_On(BACKEND, usage),
                                  has_TwoLists()};
    }

    // The location slots of each role, the front-end's own first when asked.
    // The internal slots come first, so that a host in both lists gets its
    // back-end numbers after its internal ones and within the same count.
    ByRole<SlotList> make_Slots(bool front_end_first) const
    {
        ByRole<SlotList> slots{SlotList(), SlotList(), has_TwoLists()};
        if (front_end_first)
            slots[INTERNAL].add(fe_host, 0, 1);
        Usage usage = initial_Usage();
        slots[INTERNAL].add_Hosts(hosts[INTERNAL], max[INTERNAL], usage);
        if (has_TwoLists())
            slots[BACKEND].add_Hosts(hosts[BACKEND], max[BACKEND], usage);
        return slots;
    }

    // With two lists, every level but the last is placed on the internal hosts.
    bool lacks_InternalHosts(size_t num_levels, const std::string& spec) const
    {
        if (!has_TwoLists() || !hosts[INTERNAL].empty() || num_levels < 2)
            return false;
        print_EmptyHosts("Input internal host list is empty", spec);
        return true;
    }

private:
    HostCursor cursor_On(Role role, Usage& usage) const
    {
        return HostCursor(hosts[role], max[role], usage);
    }

    std::string fe_host;
    std::string fe_key;
    ByRole<Hosts> hosts;
    ByRole<uint32_t> max;
};

namespace {

ByRole<SlotCursor> slot_Cursors(const ByRole<SlotList>& slots)
{
    return ByRole<SlotCursor>{SlotCursor(slots.internal), SlotCursor(slots.backend),
                              slots.two_lists};
}

}  // namespace

// ---- Tree::Node ----

Tree::Node::Node(const std::string& name, uint64_t serial)
    : name(name), serial(serial), visited(false)
{
}

// Walks with an explicit stack: a deep chain must not exhaust the call stack.
uint64_t Tree::Node::count_Subtree()
{
    std::vector<Node*> pending{this};
    uint64_t count = 0;
    while (!pending.empty()) {
        Node* node = pending.back();
        pending.pop_back();
        if (node->visited)
            return 0;
        node->visited = true;
        ++count;
        pending.insert(pending.end(), node->children.begin(), node->children.end());
    }
    return count;
}

void Tree::Node::emit_Entry(std::ostream& out) const
{
    std::vector<const Node*> pending{this};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        if (node->children.empty())
            continue;
        out << node->name << " =>";
        for (const Node* child : node->children)
            out << "\n\t" << child->name;
        out << " ;\n\n";
        pending.insert(pending.end(), node->children.rbegin(), node->children.rend());
    }
}

// ---- Tree ----

Tree::Tree(const std::string& fe_host, const std::string& spec, uint32_t max_be_procs,
           uint32_t max_cp_procs)
    : root(nullptr),
      fe_host(fe_host),
      spec(spec),
      cycle(false),
      unreachable(false),
      valid(false),
      info{0, 0},
      max_BEProcs(max_be_procs),
      max_CPProcs(max_cp_procs)
{
    root = add_Location(fe_host, 0);
}

Tree::~Tree() {}

bool Tree::emit_Topology(std::ostream& out) const
{
    if (!valid)
        return true;
    // An empty text is no topology: the front-end alone is written as "fe:0 ;".
    if (root->get_Children().empty())
        out << root->get_Name() << " ;\n\n";
    else
        root->emit_Entry(out);
    return true;
}

Tree::Node* Tree::find_OrAddNode(const std::string& name)
{
    auto found = nodes.find(name);
    if (found != nodes.end())
        return found->second.get();
    Node* node = new Node(name, nodes.size());
    nodes.emplace(node->get_Name(), std::unique_ptr<Node>(node));
    return node;
}

bool Tree::name_Location(const std::string& host, uint64_t number, std::string& name)
{
    if (!is_TopologyHostName(host)) {
        std::fprintf(stderr, "Host name \"%s\" cannot be written in a topology file\n",
                     host.c_str());
        return false;
    }
    name = host + ":" + std::to_string(number);
    if (name.size() > MaxLocationName) {
        std::fprintf(stderr, "Location name %s is longer than %zu characters\n", name.c_str(),
                     MaxLocationName);
        return false;
    }
    return true;
}

Tree::Node* Tree::add_Location(const std::string& host, uint64_t number)
{
    std::string name;
    return name_Location(host, number, name) ? find_OrAddNode(name) : nullptr;
}

bool Tree::check_Shape()
{
    uint64_t reached = root->count_Subtree();
    cycle = reached == 0;
    unreachable = reached != nodes.size();
    return !cycle && !unreachable;
}

bool Tree::check_Entries() const
{
    size_t entries = 0;
    for (const auto& entry : nodes)
        entries += entry.second->get_Children().empty() ? 0 : 1;
    if (entries <= MaxEntries)
        return true;
    std::fprintf(stderr,
                 "Bad topology specification \"%s\": the tree has %zu processes with children, "
                 "more than the %zu entries a topology file may hold.\n",
                 spec.c_str(), entries, MaxEntries);
    return false;
}

void Tree::build(const HostList& be_hosts, const HostList* cp_hosts)
{
    valid = root && read_Spec() &&
            place_Processes(Placement(fe_host, be_hosts, cp_hosts, max_BEProcs, max_CPProcs)) &&
            check_Shape() && check_Entries();
}

template <class Cursors>
bool Tree::place_Rows(const std::vector<std::vector<int32_t>>& levels, Cursors& cursors)
{
    std::vector<Node*> row{root};
    for (size_t level = 0; level < levels.size(); ++level) {
        auto& cursor = cursors[role_OfLevel(level, levels.size())];
        ZEPLO_ASSERT(levels[level].size() <= row.size());
        std::vector<Node*> next;
        for (size_t i = 0; i < levels[level].size(); ++i) {
            for (int32_t c = 0; c < levels[level][i]; ++c) {
                Location location = cursor.take();
                Node* child = add_Location(location.host, location.number);
                if (!child)
                    return false;
                row[i]->attach_Child(child);
                next.push_back(child);
            }
        }
        row.swap(next);
    }
    return true;
}

namespace {

// Whether the hosts offer the processes of every level, without naming them.
bool has_Locations(const std::vector<int32_t>& fanouts, const Placement& hosts,
                   const std::string& spec)
{
    Usage usage = hosts.initial_Usage();
    ByRole<HostCursor> cursors = hosts.host_Cursors(usage);
    uint64_t width = 1;
    for (size_t level = 0; level < fanouts.size(); ++level) {
        Role role = role_OfLevel(level, fanouts.size());
        width *= uint64_t(fanouts[level]);  // bounded by read_Spec
        if (cursors[role].skip(width) == width)
            continue;
        std::fprintf(stderr,
                     role == INTERNAL
                         ? "After using all procs on CP, not enough hosts for topology %s\n"
                         : "Ran out of locations while placing BEs, not enough hosts for "
                           "topology %s\n",
                     spec.c_str());
        return false;
    }
    return true;
}

// Every node of a level has that level's fan-out.
std::vector<std::vector<int32_t>> balanced_Rows(const std::vector<int32_t>& fanouts)
{
    std::vector<std::vector<int32_t>> rows;
    uint64_t width = 1;
    for (int32_t fanout : fanouts) {
        rows.emplace_back(width, fanout);
        width *= uint64_t(fanout);  // bounded by read_Spec
    }
    return rows;
}

}  // namespace

// ---- BalancedTree ----

BalancedTree::BalancedTree(const std::string& spec, const std::string& fe_host,
                           const HostList& hosts, uint32_t max_procs)
    : Tree(fe_host, spec, max_procs, max_procs)
{
    build(hosts, nullptr);
}

BalancedTree::BalancedTree(const std::string& spec, const std::string& fe_host,
                           const HostList& be_hosts, const HostList& cp_hosts,
                           uint32_t max_be_procs, uint32_t max_cp_procs)
    : Tree(fe_host, spec, max_be_procs, max_cp_procs)
{
    build(be_hosts, &cp_hosts);
}

bool BalancedTree::read_Spec()
{
    if (spec.find('^') == std::string::npos) {
        fanouts = split_Fanouts(spec);
    } else {
        uint64_t fanout, depth;
        if (!scan_UnsignedPair(spec, '^', fanout, depth)) {
            std::fprintf(stderr,
                         "Bad topology specification: \"%s\".Should be of format Fanout^Depth.\n",
                         spec.c_str());
            return false;
        }
        if (depth > MaxProcesses) {
            std::fprintf(stderr,
                         "Bad topology specification \"%s\": more than %" PRIu64 " levels.\n",
                         spec.c_str(), MaxProcesses);
            return false;
        }
        if (depth > 0 && fanout > MaxProcesses) {
            print_SizeRefusal(spec);
            return false;
        }
        fanouts.assign(depth, int32_t(fanout));
        info[1] = int32_t(depth);
    }
    if (fanouts.empty()) {
        std::fprintf(stderr, "Bad topology specification: \"%s\" gives no level.\n",
                     spec.c_str());
        return false;
    }
    uint64_t width = 1, total = 1;
    for (int32_t fanout : fanouts) {
        if (fanout < 0) {
            std::fprintf(stderr, "Bad topology specification: \"%s\" has a negative fan-out.\n",
                         spec.c_str());
            return false;
        }
        width = mul_Saturated(width, uint64_t(fanout));
        total = add_Saturated(total, width);
    }
    if (total > MaxProcesses) {
        print_SizeRefusal(spec);
        return false;
    }
    return true;
}

bool BalancedTree::place_Processes(const Placement& hosts)
{
    // With one list both roles read it.
    if (hosts.get_Hosts(INTERNAL).empty() && hosts.get_Hosts(BACKEND).empty()) {
        print_EmptyHosts(hosts.has_TwoLists() ? "Input host lists are empty"
                                              : "Input host list is empty",
                         spec);
        return false;
    }
    if (hosts.lacks_InternalHosts(fanouts.size(), spec))
        return false;
    // A dry run first, so that a shortage is found before any node is made.
    if (!has_Locations(fanouts, hosts, spec))
        return false;
    Usage usage = hosts.initial_Usage();
    ByRole<HostCursor> cursors = hosts.host_Cursors(usage);
    return place_Rows(balanced_Rows(fanouts), cursors);
}

// ---- KnomialTree ----

KnomialTree::KnomialTree(const std::string& spec, const std::string& fe_host,
                         const HostList& hosts, uint32_t max_procs)
    : Tree(fe_host, spec, max_procs, max_procs), K(0), N(0)
{
    build(hosts, nullptr);
}

KnomialTree::KnomialTree(const std::string& spec, const std::string& fe_host,
                         const HostList& be_hosts, const HostList& cp_hosts,
                         uint32_t max_be_procs, uint32_t max_cp_procs)
    : Tree(fe_host, spec, max_be_procs, max_cp_procs), K(0), N(0)
{
    build(be_hosts, &cp_hosts);
}

bool KnomialTree::read_Spec()
{
    uint64_t k, n;
    if (!scan_UnsignedPair(spec, '@', k, n)) {
        std::fprintf(stderr,
                     "Bad topology specification: \"%s\". Should be of format K@NumNodes.\n",
                     spec.c_str());
        return false;
    }
    if (k < 2) {
        std::fprintf(stderr, "Bad topology specification: \"%s\". K must be at least 2.\n",
                     spec.c_str());
        return false;
    }
    if (n > MaxProcesses) {
        print_SizeRefusal(spec);
        return false;
    }
    // A K beyond N changes nothing: no node can take more than N children.
    K = uint32_t(std::min<uint64_t>(k, UINT32_MAX));
    N = uint32_t(n);
    return true;
}

bool KnomialTree::place_Processes(const Placement& hosts)
{
    ByRole<SlotList> slots = hosts.make_Slots(true);
    const uint64_t num_slots = slots.internal.size() + slots.backend.size();
    if (num_slots < N) {
        print_NotEnoughHosts(num_slots, spec);
        return false;
    }

    // Growth steps: every node placed so far takes up to K-1 new children.
    std::vector<std::string> placed{root->get_Name()};
    std::map<std::string, std::vector<std::string>> children;
    ByRole<SlotCursor> cursors = slot_Cursors(slots);
    Role role = INTERNAL;
    cursors[role].take();
    int32_t steps = 0;
    while (!cursors[role].at_End() && placed.size() < N) {
        // The step that completes the tree takes back-ends.
        if (uint64_t(placed.size()) * K >= N)
            role = BACKEND;
        SlotCursor& cursor = cursors[role];
        const size_t parents = placed.size();
        for (size_t p = 0; p < parents && placed.size() < N; ++p) {
            const std::string parent = placed[p];
            uint32_t got = 0;
            for (; got < K - 1 && placed.size() < N && !cursor.at_End(); ++got) {
                Location location = cursor.take();
                std::string name;
                if (!name_Location(location.host, location.number, name))
                    return false;
                children[parent].push_back(name);
                placed.push_back(name);
            }
            if (hosts.has_TwoLists() && cursor.at_End() && got < K - 1 && placed.size() < N) {
                std::fprintf(stderr, "Not enough %s hosts(%" PRIu64 ") for topology %s\n",
                             role == BACKEND ? "back-end" : "internal", slots[role].size(),
                             spec.c_str());
                return false;
            }
        }
        ++steps;
    }
    if (hosts.has_TwoLists() && placed.size() < N) {
        std::fprintf(stderr,
                     "Not enough internal(%" PRIu64 ") and back-end(%" PRIu64
                     ") hosts for topology %s\n",
                     slots.internal.size(), slots.backend.size(), spec.c_str());
        return false;
    }
    info[0] = int32_t(N - children.size());
    info[1] = steps;

    for (const auto& entry : children) {
        Node* parent = find_OrAddNode(entry.first);
        for (const std::string& child : entry.second)
            parent->attach_Child(find_OrAddNode(child));
    }
    return true;
}

// ---- GenericTree ----

GenericTree::GenericTree(const std::string& spec, const std::string& fe_host,
                         const HostList& hosts, uint32_t max_procs)
    : Tree(fe_host, spec, max_procs, max_procs)
{
    build(hosts, nullptr);
}

GenericTree::GenericTree(const std::string& spec, const std::string& fe_host,
                         const HostList& be_hosts, const HostList& cp_hosts,
                         uint32_t max_be_procs, uint32_t max_cp_procs)
    : Tree(fe_host, spec, max_be_procs, max_cp_procs)
{
    build(be_hosts, &cp_hosts);
}

bool GenericTree::read_Spec()
{
    return GenericSpecReader(spec, levels).read();
}

bool GenericTree::place_Processes(const Placement& hosts)
{
    if (hosts.lacks_InternalHosts(levels.size(), spec))
        return false;
    ByRole<SlotList> slots = hosts.make_Slots(false);
    ByRole<uint64_t> need{0, 0, hosts.has_TwoLists()};
    for (size_t level = 0; level < levels.size(); ++level) {
        for (int32_t count : levels[level])
            need[role_OfLevel(level, levels.size())] += uint64_t(count);  // bounded by read_Spec
    }
    if (need[INTERNAL] > slots[INTERNAL].size() || need[BACKEND] > slots[BACKEND].size()) {
        print_NotEnoughHosts(slots.internal.size() + slots.backend.size(), spec);
        return false;
    }
    ByRole<SlotCursor> cursors = slot_Cursors(slots);
    return place_Rows(levels, cursors);
}

// ---- Choosing a builder ----

bool read_TreeKind(const std::string& value, TreeKind& kind, std::string& spec)
{
    static const struct {
        const char* prefix;
        TreeKind kind;
    } kinds[] = {{"b:", BALANCED}, {"k:", KNOMIAL}, {"g:", GENERIC}};
    for (const auto& candidate : kinds) {
        if (value.compare(0, 2, candidate.prefix) == 0) {
            kind = candidate.kind;
            spec = value.substr(2);
            return true;
        }
    }
    return false;
}

namespace {

template <class Builder>
std::unique_ptr<Tree> build_Kind(const std::string& spec, const std::string& fe_host,
                                 const HostList& be_hosts, const HostList* cp_hosts,
                                 uint32_t max_be_procs, uint32_t max_cp_procs)
{
    if (!cp_hosts)
        return std::make_unique<Builder>(spec, fe_host, be_hosts, max_be_procs);
    return std::make_unique<Builder>(spec, fe_host, be_hosts, *cp_hosts, max_be_procs,
                                     max_cp_procs);
}

}  // namespace

std::unique_ptr<Tree> build_Tree(TreeKind kind, const std::string& spec,
                                 const std::string& fe_host, const HostList& be_hosts,
                                 const HostList* cp_hosts, uint32_t max_be_procs,
                                 uint32_t max_cp_procs)
{
    switch (kind) {
    case KNOMIAL:
        return build_Kind<KnomialTree>(spec, fe_host, be_hosts, cp_hosts, max_be_procs,
                                       max_cp_procs);
    case GENERIC:
        return build_Kind<GenericTree>(spec, fe_host, be_hosts, cp_hosts, max_be_procs,
                                       max_cp_procs);
    case BALANCED:
        break;
    }
    return build_Kind<BalancedTree>(spec, fe_host, be_hosts, cp_hosts, max_be_procs,
                                    max_cp_procs);
}

}  // namespace TVL
