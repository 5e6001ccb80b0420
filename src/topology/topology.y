%{
// Parser of topology texts: lines "host:n => host:n ... ;" and "host:n ;".
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "topology.tab.h"
#include "topology/topologyinput.h"
#include "topology/topologyparser.h"

int tvllex();
static void tvlerror(const char*);

namespace TVL {

std::unique_ptr<ParsedGraph> CurrentParsedGraph;

namespace {

// Entries that are no one's child so far. A set: a line may list any number
// of children, and each must leave it without a scan of all the others.
std::unordered_set<ParsedGraph::Node*> PotentialRoots;
// The children of the line being read.
std::vector<ParsedGraph::Node*> LineChildren;
// The canonical names of the hosts the parse has met, by host text: a host
// goes to the resolver once per parse however often the text names it (an
// unknown host costs a resolver time-out per look-up).
std::unordered_map<std::string, std::string> CanonicalNames;

// Emptied whenever a parse ends: the lists never outlive the graph whose
// nodes they name, and no name outlives the parse.
void forget_Parse()
{
    PotentialRoots.clear();
    LineChildren.clear();
    CanonicalNames.clear();
}

void start_Parse()
{
    reset_TopologyScanner();
    CurrentParsedGraph.reset();
    forget_Parse();
}

const std::string& canonical_Name(const std::string& host)
{
    std::unordered_map<std::string, std::string>::iterator found = CanonicalNames.find(host);
    if (found == CanonicalNames.end())
        found = CanonicalNames.emplace(host, ParsedGraph::canonical_Name(host)).first;
    return found->second;
}

ParsedGraph::Node* find_OrCreate(const std::string& host, uint32_t number)
{
    if (!CurrentParsedGraph) {
        forget_Parse();
        CurrentParsedGraph.reset(new ParsedGraph);
    }
    const std::string& canonical = canonical_Name(host);
    ParsedGraph::Node* node = CurrentParsedGraph->find_CanonicalNode(canonical, number);
    if (!node) {
        node = CurrentParsedGraph->add_Node(ParsedGraph::Node::of_CanonicalHost(canonical, number));
        PotentialRoots.insert(node);
    }
    return node;
}

void attach_Children(ParsedGraph::Node* parent)
{
    for (ParsedGraph::Node* child : LineChildren) {
        PotentialRoots.erase(child);
        parent->add_Child(child);
        child->set_Parent(parent);
    }
    LineChildren.clear();
}

bool set_OnlyRoot()
{
    size_t count = PotentialRoots.size();
    if (count == 1)
        CurrentParsedGraph->set_Root(*PotentialRoots.begin());
    else
        fprintf(stderr, "graph is not connected, found %d potential roots\n", static_cast<int>(count));
    forget_Parse();
    return count == 1;
}

}  // namespace
}  // namespace TVL

// Called on a syntax error (the error rules then report it and end the
// parse) and when the stack is exhausted; prints nothing itself.
static void tvlerror(const char*)
{
    TVL::forget_Parse();
}
%}

%code requires {
#include <cstdint>
#include <string>
#include "topology/parsedgraph.h"
}

%define api.prefix {tvl}

%union {
    std::string* hostname;
    uint32_t uval;
    TVL::ParsedGraph::Node* node;
}

%token <hostname> HOSTNAME
%token <uval> TVL_UINT
%token COLON SEMI ARROW STAR
/* A token longer than a host name may be; no rule accepts it. */
%token TOO_LONG
%type <node> host

%destructor { delete $$; } <hostname>
%initial-action { TVL::start_Parse(); }

%%

config: line config
      | line                      { if (!TVL::set_OnlyRoot()) YYABORT; }
      ;

line: host ARROW hosts SEMI       { TVL::attach_Children($1); }
    | host SEMI
    | error                       {
                                      fprintf(stderr, "line parse error on line %d\n", TVL::TopologyLineNum - 1);
                                      YYABORT;
                                  }
    ;

hosts: hosts host                 { TVL::LineChildren.push_back($2); }
     | host                       { TVL::LineChildren.push_back($1); }
     ;

host: HOSTNAME COLON TVL_UINT     {
                                      $$ = TVL::find_OrCreate(*$1, $3);
                                      delete $1;
                                  }
    | error                       {
                                      fprintf(stderr, "host parse error on line %d\n", TVL::TopologyLineNum);
                                      YYABORT;
                                  }
    ;

%%
